#pragma once
// The project overview's bodies: the function table with its filter and
// sortable score columns, and the view of one quality dimension with its
// commit axis and leaderboard. Both read the overview data loaded with the
// project and the overview's controls; their listeners change the controls.

#include <QColor>
#include <QPainter>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/app/overview.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/overview_table.hpp"
#include "tavro/desktop/threshold_history.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop::overview {

using Weak = std::weak_ptr<Dashboard>;

// What each dimension measures, in dimension order.
inline constexpr const char* kDimensionCaptions[app::kQualityDimensionCount] = {
    "Where attention is most likely to pay off.",
    "How hard a function is to read or change.",
    "How tangled this is with the rest of the code.",
    "How recently and how often this is changing.",
    "How much this touches state, IO, or other observable effects.",
    "How hard the intent is to infer from names and documentation.",
};

// The theme's colour word of a dimension.
std::uint32_t dimension_colour(const design::Theme& theme, std::uint8_t dimension);
// 100 x the value clamped to 0..1, rounded half away from zero.
long percent(double value);
// Whether the series holds a value at two ticks or more.
bool has_two_values(const app::TickSeries& series);

// The function table (`view` 6): the threshold history, filter row, sort
// header and rows.
// `data_id` names the load the data came from.
ui::El render_overview_tab(const design::Theme& theme, const app::OverviewData& data, std::uint64_t data_id,
                           const OverviewControls& controls, OverviewTableCache& cache,
                           const std::shared_ptr<ui::ScrollHandle>& scroll, ThresholdHistoryCache& history,
                           const Weak& self);
// One table row; `position` is its 0-based place in the display order.
ui::El function_row(const design::Theme& theme, std::size_t position, const app::FunctionQualityRow& row,
                     std::optional<std::size_t> cursor, const Weak& self);
// A language pill; clicking stores `value` as the language filter.
ui::El language_pill(const design::Theme& theme, const std::string& label, bool active,
                     std::optional<std::string> value, const Weak& self);
// The last two "/"-separated parts of a relative path.
std::string location_text(std::string_view relative_path);
// Up to 20 bars sampled from the whole history over a 1 px baseline.
void paint_bar_spark(QPainter& painter, const ui::Rect& bounds, const app::TickSeries& history, QColor bar,
                     QColor baseline);

// One dimension (`view` 0..5): header, commit axis and leaderboard.
ui::El render_dimension_tab(const design::Theme& theme, const app::OverviewData& data, std::uint8_t dimension,
                            std::optional<std::size_t> selected_commit, const Weak& self);
// At most 48 characters: longer texts keep their last 46 after "…".
std::string short_qname(std::string_view text);
// The first 80 characters, without an ellipsis.
std::string short_subject(std::string_view text);
// An author's mark hue in degrees: FNV-1a of the name modulo 360, 61 when
// the name is empty.
int author_hue(std::string_view author);
// One mark per commit (one per pixel column where they crowd), and the
// selection line.
void paint_commit_axis(QPainter& painter, const ui::Rect& bounds, const std::vector<app::CommitTick>& commits,
                       std::optional<std::size_t> selected_commit, QColor marker);
// A line through the history's values scaled by `low` and `range`; absent
// values leave gaps.
void paint_leader_sparkline(QPainter& painter, const ui::Rect& bounds, const app::TickSeries& history, double low,
                            double range, QColor colour);
// The sparkline's scale: the lowest present value and the spread up to the
// largest of 0 and the values.
std::pair<double, double> sparkline_scale(const app::TickSeries& history);
// A leaderboard score as drawn: "low", "mid" or "high" for Ambiguity, a
// percentage for the others.
std::string leader_score_text(std::uint8_t dimension, double score);

}  // namespace tavro::desktop::overview
