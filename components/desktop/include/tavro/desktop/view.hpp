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
// The body of a file tab while no tab view draws it.
ui::El file_tab_placeholder(const design::Theme& theme, std::uint8_t tab);

}  // namespace tavro::desktop
