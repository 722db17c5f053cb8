#pragma once
// The dashboard's drawing: title bar, body by route, status bar and the
// palette or keymap overlay, with the listeners that act on the dashboard.

#include <memory>

#include "tavro/desktop/dashboard.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

// One frame of the dashboard. Listeners hold `self` weakly and do nothing
// once the dashboard is gone.
ui::El render(const std::shared_ptr<Dashboard>& self);
// One folder row of the sidebar tree: "folder-row-{id}" inside the bounds
// capture "FOLDER-{id}", indented by depth, with the open or closed folder icon.
ui::El folder_row(const design::Theme& theme, const std::string& row_id, const std::string& name, std::uint16_t depth,
                  bool collapsed, ui::PointerHandler on_click);

}  // namespace tavro::desktop
