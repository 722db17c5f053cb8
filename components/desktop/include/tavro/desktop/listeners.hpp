#pragma once
// Pointer listeners of the overview's charts and the code view, shared by
// the painters that draw them. Each holds the dashboard weakly and the values
// of the frame that drew it.

#include <cstddef>
#include <memory>
#include <optional>

#include "tavro/desktop/dashboard.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop::listeners {

using Weak = std::weak_ptr<Dashboard>;

// The threshold chart's plot starts this far right of its left edge and ends
// this far before its right edge; the history scroll bar's track starts at
// the same gutter.
inline constexpr float kChartGutter = 44;
inline constexpr float kChartMargin = 8;

// The commit under the pointer on a dimension view's axis of `commits`.
ui::PointerHandler commit_axis_move(Weak self, ui::BoundsCell bounds, std::size_t commits);
// The commit under the pointer on the threshold chart, whose window shows
// `window_commits` from `first`.
ui::PointerHandler threshold_chart_move(Weak self, ui::BoundsCell bounds, std::size_t window_commits, std::size_t first);
// Command + wheel zooms the history around the commit under the pointer.
ui::PointerHandler threshold_chart_wheel(Weak self, ui::BoundsCell bounds, std::size_t window_commits,
                                         std::size_t first, std::size_t total);
// Press inside the slider starts a drag; moves with the button held follow
// the pointer; the release stores the threshold.
void register_threshold_slider(const ui::PaintContext& ctx, Weak self, ui::Rect bounds);
// Press inside the bar, left of its track's right inset, places the window
// of commits; moves with the button held keep placing it until the button
// is released.
void register_history_scrollbar(const ui::PaintContext& ctx, Weak self, ui::Rect bounds, std::size_t visible,
                                std::size_t total, float right_inset);
// The first commit of the window for a pointer over the bar, whose track
// runs from the chart's gutter to `right_inset` before the bar's end.
std::optional<std::size_t> history_scrollbar_start(ui::Rect bar, std::size_t visible, std::size_t total, float x,
                                                   float right_inset);
// Command + wheel over the source view zooms its text, keeping the top line.
ui::PointerHandler code_zoom_wheel(Weak self);

}  // namespace tavro::desktop::listeners
