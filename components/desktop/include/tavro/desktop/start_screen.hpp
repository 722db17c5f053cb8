#pragma once
// The start screen: the table of registered projects with their counts,
// languages, index state and last index time, the row actions, and the
// confirmation before a project is removed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavro/desktop/dashboard.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

ui::El start_view(const Dashboard& d, const StartRoute& start, const std::weak_ptr<Dashboard>& self);
ui::El project_row(const Dashboard& d, const ProjectTile& tile, const std::weak_ptr<Dashboard>& self);
// A 416 px cell with a progress bar (at least 2 % filled) and its label.
ui::El indexing_progress_cell(const design::Theme& theme, float progress, const std::string& label);

// 9999, 10.0k, 1000.0k, 1.0M.
std::string tile_count_text(std::uint64_t n);
// "never", "just now", "5 min ago", "3 hr ago", "yesterday", "4 days ago" or
// a date of a 365-day calendar, for the last index at `t` seen at `now`
// (unix seconds).
std::string relative_index_time(std::optional<std::int64_t> t, std::int64_t now);
// A language's colour: fixed for the known languages, else the chart colour
// of its position in the tile's list.
std::uint32_t language_colour(const design::Theme& theme, const std::string& language, std::size_t position);

}  // namespace tavro::desktop
