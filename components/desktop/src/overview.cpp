// The overview's function table: a text filter, language pills, a header
// that sorts by any dimension and a virtualised list of every function.

#include "tavro/desktop/overview.hpp"

#include <QString>

#include <algorithm>
#include <cmath>

#include "tavro/desktop/color.hpp"
#include "fonts.hpp"

namespace tavro::desktop::overview {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;

// The sum of the columns and the side padding: 32 + 48 + 420 + 6 * 104 + 32 = 1156. table_header,
// sort_cell, function_row and score_cell repeat these widths, so a change to one column has to be
// made in all of them and here.
constexpr float kTableWidth = 1156;
// Used both for the row itself and for the height given to uniform_list, which places rows by it;
// the two must stay equal.
constexpr float kRowHeight = 36;

// Changes the bytes a-z alone, so multi-byte UTF-8 characters pass through whole.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Runs `change` on the overview's controls while the overview is shown;
// redraws either way.
template <class F>
ui::PointerHandler on_controls(const Weak& self, F change) {
  // The lambda is not mutable, so `change` is called as const and must not alter its own captures.
  // The weak reference keeps the element tree from holding the dashboard alive.
  return [self, change](ui::PointerEvent& e) {
    auto d = self.lock();
    if (!d) return;
    if (OverviewControls* o = d->overview()) change(*o);
    e.request_redraw();
  };
}

// Displays the filter but takes no input itself: the text is edited by Dashboard::handle_key while
// view 6 is shown.
El filter_box(const design::Theme& t, const std::string& filter, const Weak& self) {
  El box = ui::row()
               .id("overview-function-filter")
               .capture("OVERVIEW-Filter")
               .w(280)
               .h(32)
               .shrink(0)
               .pad(0, 12)
               .items(Align::Center)
               .radius(6)
               .border(color(t.border))
               .bg(color(t.panel))
               .family(mono())
               .font_size(12);
  // Tests the normalised text, which is also what filters the rows, so a filter that normalises to
  // nothing shows the hint and no clear button. Below, the text appears as it was typed.
  if (normalised_query(filter).empty()) {
    box.child(ui::text(QStringLiteral("type to filter")).color(color(t.ink_faint)));
    return box;
  }
  box.child(ui::text(filter).color(color(t.ink)));
  box.child(ui::spacer());
  box.child(ui::text(QStringLiteral("x"))
                .shrink(0)
                .id("overview-filter-clear")
                .capture("OVERVIEW-FilterClear")
                .color(color(t.ink_muted))
                .on_click(on_controls(self, [](OverviewControls& o) { o.filter.clear(); })));
  return box;
}

El filter_row(const design::Theme& t, const std::vector<std::pair<std::string, std::size_t>>& languages,
              const OverviewControls& controls, const Weak& self) {
  // Pills that don't fit the row are cut off instead of widening it.
  El pills = ui::row().items(Align::Center).gap(8).clip();
  // "All" carries no value, so clicking it clears the language filter, and it is active when none
  // is set.
  pills.child(language_pill(t, "All", !controls.language_filter, std::nullopt, self));
  for (const auto& [language, count] : languages)
    pills.child(language_pill(t, language + " " + std::to_string(count), controls.language_filter == language,
                              language, self));
  return ui::row()
      .h(56)
      .shrink(0)
      .items(Align::Center)
      .gap(16)
      .pad(0, 32)
      .border(color(t.border), ui::Edges{0, 0, 1, 0})
      .bg(color(t.panel))
      .child(ui::text(QStringLiteral("FILTER")).shrink(0).font_size(11).weight(600).color(color(t.ink_muted)))
      .child(filter_box(t, controls.filter, self))
      .child(pills);
}

// One clickable column heading. The dimension indexes kDimensionLabels directly, so it must be
// below app::kQualityDimensionCount.
El sort_cell(const design::Theme& t, std::uint8_t dimension, const OverviewControls& controls, const Weak& self) {
  const std::string label = kDimensionLabels[dimension];
  El cell = ui::row()
                .id("overview-sort-" + ascii_lower(label))
                .capture("OVERVIEW-Sort-" + label)
                .w(104)
                .shrink(0)
                .items(Align::Center)
                .justify(Justify::End)
                .gap(4)
                .pad(0, 4)
                .radius(4)
                .hover_bg(color(t.hover))
                .on_click(on_controls(self, [dimension](OverviewControls& o) {
                  // A click on the active column reverses the order; a click on another one
                  // selects it and starts descending, with the highest scores first.
                  if (o.sort_dimension == dimension) {
                    o.sort_descending = !o.sort_descending;
                  } else {
                    o.sort_dimension = dimension;
                    o.sort_descending = true;
                  }
                }))
                .child(ui::row().size(8).shrink(0).radius(9999).bg(color(dimension_colour(t, dimension))))
                .child(ui::text(upper_ascii(label)).shrink(0));
  if (controls.sort_dimension == dimension) {
    cell.color(color(t.ink));
    cell.child(ui::text(QString::fromUtf8(controls.sort_descending ? "\u2193" : "\u2191")).shrink(0));
  }
  return cell;
}

El table_header(const design::Theme& t, const OverviewControls& controls, const Weak& self) {
  El header = ui::row()
                  .w(kTableWidth)
                  .h(32)
                  .shrink(0)
                  .items(Align::Center)
                  .pad(0, 32)
                  .border(color(t.border), ui::Edges{0, 0, 1, 0})
                  .bg(color(t.surface))
                  .font_size(10)
                  .weight(600)
                  .color(color(t.ink_muted))
                  .child(ui::text(QStringLiteral("#")).w(48).shrink(0))
                  .child(ui::text(QStringLiteral("FUNCTION")).w(420).shrink(0));
  // Runs through the dimensions in the same order as function_row, which keeps each heading above
  // its scores.
  for (std::uint8_t d = 0; d < app::kQualityDimensionCount; ++d) header.child(sort_cell(t, d, controls, self));
  return header;
}

// Draws a small history chart and the score at the cursor as a tinted percentage.
El score_cell(const design::Theme& t, const app::FunctionQualityRow& row, std::uint8_t dimension,
              std::optional<std::size_t> cursor) {
  const std::uint32_t word = dimension_colour(t, dimension);
  const double v = row_value(row, dimension, cursor);
  // NaN is treated as 0 before it reaches the tint and percent(), because std::clamp would pass it
  // on and std::lround has no defined result for it.
  const double c = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
  El cell = ui::row().w(104).shrink(0).items(Align::Center).justify(Justify::End).gap(8);
  const app::TickSeries& history = row.history_for(static_cast<app::QualityDimension>(dimension));
  // A single value makes no useful chart. The empty box in the other branch has the same size, so
  // the scores stay in line from row to row.
  if (has_two_values(history)) {
    const QColor bar = color(word), baseline = color(t.border, 0.4f);
    // Captured by value because the canvas paints later, when the row and the theme passed in may
    // be gone.
    cell.child(ui::canvas([history, bar, baseline](QPainter& p, const ui::Rect& r, ui::PaintContext&) {
                 paint_bar_spark(p, r, history, bar, baseline);
               }).w(40).h(16).shrink(0));
  } else {
    cell.child(ui::row().w(40).h(16).shrink(0));
  }
  cell.child(ui::row()
                 .w(36)
                 .h(20)
                 .shrink(0)
                 .items(Align::Center)
                 .justify(Justify::Center)
                 .radius(4)
                 .family(mono())
                 .font_size(10)
                 .bg(color(word, static_cast<float>(0.06 + 0.24 * c)))
                 .color(color(t.ink))
                 .child(ui::text(std::to_string(percent(c))).shrink(0)));
  return cell;
}

}  // namespace

// Each dimension has a fixed theme colour, in the order of the dimensions. An index past the end
// takes the last colour instead of reading outside the array.
std::uint32_t dimension_colour(const design::Theme& t, std::uint8_t dimension) {
  const std::uint32_t words[app::kQualityDimensionCount] = {t.red, t.orange, t.purple, t.blue, t.green, t.cyan};
  return words[std::min<std::size_t>(dimension, app::kQualityDimensionCount - 1)];
}

long percent(double value) { return std::lround(100.0 * std::clamp(value, 0.0, 1.0)); }

// Counts the ticks covered by runs without reading their values, and stops at the second.
bool has_two_values(const app::TickSeries& series) {
  if (!series.runs) return false;
  std::size_t present = 0;
  for (const app::SeriesRun& r : *series.runs) {
    // A run may reach past the series, so its end is cut to the length: with length 6, the run [5,
    // 9) counts as one tick, and a run starting at 6 or later counts as none.
    const std::size_t end = std::min<std::size_t>(r.end, series.length);
    if (r.begin < end) present += end - r.begin;
    if (present >= 2) return true;
  }
  return false;
}

// Shortens a path to the file and its parent directory: "src/app/main.cpp" gives "app/main.cpp",
// while "main.cpp" stays as it is.
std::string location_text(std::string_view path) {
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::string(path);
  // With the slash at index 0, last - 1 would wrap to npos and the search would find that same
  // slash again, turning "/main.cpp" into "main.cpp". The test keeps such a path whole.
  const auto before = last == 0 ? std::string_view::npos : path.rfind('/', last - 1);
  return std::string(before == std::string_view::npos ? path : path.substr(before + 1));
}

// Draws a history as at most 20 bars over a thin baseline, with the height and the opacity of each
// bar following its value.
void paint_bar_spark(QPainter& p, const ui::Rect& b, const app::TickSeries& history, QColor bar, QColor baseline) {
  const std::size_t n = history.size();
  if (n == 0 || b.w <= 0 || b.h <= 0) return;
  p.fillRect(QRectF(b.x, b.y + b.h - 1, b.w, 1), baseline);
  // Both divisions round up. For n = 50, step is 69 / 20 = 3 and samples is 52 / 3 = 17, so the
  // last bar reads tick 16 * 3 = 48, still inside the series. Each bar shows the first tick of its
  // step, not an average.
  const std::size_t step = std::max<std::size_t>((n + 19) / 20, 1);
  const std::size_t samples = (n + step - 1) / step;
  const float slot = samples >= 2 ? b.w / static_cast<float>(samples) : b.w;
  const float width = std::max(slot - 0.5f, 1.0f);
  // Bars under 3 px wide (a row's sparkline has 1.5 px bars) are filled
  // square: a 1 px corner does not show on them and costs a path each.
  const bool rounded = width >= 3;
  // Paired with restore() below, so the pen and the antialiasing setting don't carry over to
  // whatever this painter draws next.
  p.save();
  p.setRenderHint(QPainter::Antialiasing, rounded);
  p.setPen(Qt::NoPen);
  for (std::size_t j = 0; j < samples; ++j) {
    const auto v = history.at(j * step);
    // A missing or NaN tick leaves a gap in which just the baseline shows.
    if (!v || std::isnan(*v)) continue;
    const float c = std::clamp(*v, 0.0f, 1.0f);
    // At least 1 px high, so a score of 0 still differs from a gap. In a box 16 high, 0.5 gives a
    // bar of 7.5 px with an opacity of 0.32 + 0.29 = 0.61.
    const float height = std::max((b.h - 1) * c, 1.0f);
    QColor fill = bar;
    fill.setAlphaF(0.32f + 0.58f * c);
    const QRectF r(b.x + slot * static_cast<float>(j), b.y + b.h - height, width, height);
    if (rounded) {
      p.setBrush(fill);
      p.drawRoundedRect(r, 1, 1);
    } else {
      p.fillRect(r, fill);
    }
  }
  p.restore();
}

// One language button. `label` is the text shown, with the count in it, while `value` is what a
// click stores as the filter; an empty value means no filter. Clicking the active pill stores the
// same value again and does not switch it off.
ui::El language_pill(const design::Theme& t, const std::string& label, bool active, std::optional<std::string> value,
                     const Weak& self) {
  std::string id = label;
  // Spaces in the label become dashes in the id: "Rust 12" gives "overview-language-rust-12". The
  // id therefore changes when the count does.
  std::replace(id.begin(), id.end(), ' ', '-');
  El pill = ui::row()
                .id("overview-language-" + ascii_lower(id))
                .h(24)
                .shrink(0)
                .pad(0, 12)
                .items(Align::Center)
                .radius(6)
                .font_size(11)
                .on_click(on_controls(self, [value](OverviewControls& o) { o.language_filter = value; }))
                .child(ui::text(label).shrink(0));
  if (active)
    return pill.bg(color(t.accent, 0.14f)).border(color(t.accent, 0.32f)).color(color(t.accent)).weight(600);
  return pill.bg(color(t.panel)).border(color(t.border)).color(color(t.ink, 0.7f)).hover_bg(color(t.hover));
}

// Builds one table row. `position` is the index in the filtered and sorted list, counted from 0
// and shown from 1, so a function's number changes with the sort order. The id uses the qualified
// name, which stays the same when the row moves.
ui::El function_row(const design::Theme& t, std::size_t position, const app::FunctionQualityRow& row,
                    std::optional<std::size_t> cursor, const Weak& self) {
  // Copied so that the click handler has its own string and doesn't refer to `row`, which belongs
  // to the function list.
  const std::string name = row.qualified_name;
  El out = ui::row()
               .id("quality-row-" + name)
               .capture("ROW-QUALITY-" + name)
               .w(kTableWidth)
               .h(kRowHeight)
               .pad(0, 32)
               .items(Align::Center)
               .border(color(t.border, 0.72f), ui::Edges{0, 0, 1, 0})
               .font_size(12)
               .hover_bg(color(t.hover))
               .on_click([self, name](ui::PointerEvent& e) {
                 if (auto d = self.lock()) {
                   // navigate_to either opens the function's file or sets a notice, so a redraw is
                   // requested in both cases.
                   d->navigate_to(name);
                   e.request_redraw();
                 }
               });
  out.child(ui::text(std::to_string(position + 1)).w(48).shrink(0).family(mono()).font_size(10).color(color(t.ink_faint)));
  // The fixed width and the clipping cut off long names and paths, which would otherwise push the
  // score columns out of line with the header.
  out.child(ui::row()
                .w(420)
                .shrink(0)
                .items(Align::Center)
                .gap(8)
                .clip()
                .child(ui::text(row.display_name).family(mono()).weight(600))
                .child(ui::text(location_text(row.relative_path)).family(mono()).font_size(10).color(color(t.ink_faint)))
                .child(ui::row()
                           .h(20)
                           .shrink(0)
                           .pad(0, 8)
                           .items(Align::Center)
                           .radius(4)
                           .bg(color(t.surface))
                           .font_size(9)
                           .color(color(t.ink_muted))
                           .child(ui::text(row.language).shrink(0))));
  for (std::uint8_t d = 0; d < app::kQualityDimensionCount; ++d) out.child(score_cell(t, row, d, cursor));
  return out;
}

// Builds the whole tab: threshold history on top, then the filter row, the header and the list.
// The controls become a cache key, the cache supplies row indices in display order, and the list
// turns an index into a row when it needs one, so filtering and sorting don't rerun for each row
// drawn.
ui::El render_overview_tab(const design::Theme& t, const app::OverviewData& data, std::uint64_t data_id,
                           const OverviewControls& controls, OverviewTableCache& cache,
                           const std::shared_ptr<ui::ScrollHandle>& scroll, ThresholdHistoryCache& history,
                           const Weak& self) {
  static const std::vector<app::FunctionQualityRow> kNoRows;
  // When there is no data, an aliasing shared_ptr with no owner points to the static empty vector.
  // Nothing is freed through it, and the rest of the function can use `functions` without a null
  // test.
  const auto functions = data.functions ? data.functions
                                        : std::shared_ptr<const std::vector<app::FunctionQualityRow>>(
                                              std::shared_ptr<void>(), &kNoRows);
  // Holds the inputs that decide which rows appear and in what order. A new control that affects
  // either must be added here, or the cache can't tell that its rows are out of date. The cursor
  // is included because a score depends on the selected commit. The sort index is capped at the
  // last dimension, and the language is lower-cased so that a difference in case makes no new key.
  OverviewTableCacheKey key{.data_id = data_id,
                            .function_count = functions->size(),
                            .cursor = controls.selected_commit,
                            .sort_desc = controls.sort_descending,
                            .sort = std::min<std::uint8_t>(controls.sort_dimension, app::kQualityDimensionCount - 1),
                            .language_filter = controls.language_filter
                                                   ? std::optional(ascii_lower(*controls.language_filter))
                                                   : std::nullopt,
                            .query = normalised_query(controls.filter)};
  // refresh returns a record when it has timing to report, and logs_rebuild decides from the time
  // and the row count whether it is logged.
  if (auto rebuild = cache.refresh(*functions, std::move(key)); rebuild && logs_rebuild(rebuild->elapsed_ms, rebuild->functions))
    log_table_rebuild(*rebuild);
  // Taken after refresh(), and held by shared_ptr so that the list keeps this set of indices even
  // if the cache later replaces its own.
  const std::shared_ptr<const std::vector<std::size_t>> rows = cache.rows;

  El tab = ui::column().flex1().min_w(980).clip().bg(color(t.panel));
  tab.child(render_threshold_history(t, data, controls.selected_commit, controls.history_window, self,
                                     controls.threshold, history));
  // Counted over the full function list, not the filtered rows, so the other languages stay
  // available while one is selected.
  tab.child(filter_row(t, cache.language_counts(*functions, data_id), controls, self));
  El body = ui::column().w(kTableWidth).flex1().min_h(0).child(table_header(t, controls, self));
  if (rows->empty()) {
    // Tells a project without scores from a filter that matches nothing.
    const char* message = functions->empty() ? "No function scores yet. Re-index this project to populate the overview."
                                             : "No functions match the current filter.";
    body.child(ui::row()
                   .h(96)
                   .shrink(0)
                   .pad(0, 32)
                   .items(Align::Center)
                   .font_size(12)
                   .color(color(t.ink_muted))
                   .child(ui::text(QString::fromUtf8(message))));
  } else {
    // The list calls back for rows by index, so the callback owns its theme, cursor and data
    // instead of referring to this call's parameters.
    const design::Theme theme = t;
    const std::optional<std::size_t> cursor = controls.selected_commit;
    body.child(ui::uniform_list(
                   rows->size(), kRowHeight,
                   [theme, rows, functions, cursor, self](std::size_t i) {
                     // Each entry of rows is an index into functions. The two are captured
                     // together because the indices are valid for the vector they were computed
                     // from and no other.
                     return function_row(theme, i, (*functions)[(*rows)[i]], cursor, self);
                   },
                   scroll)
                   .id("quality-function-rows")
                   .flex1()
                   .w(kTableWidth)
                   .bg(color(t.panel)));
  }
  tab.child(ui::column().id("overview-table-scroll").flex1().min_h(0).clip().child(body));
  return tab;
}

}  // namespace tavro::desktop::overview
