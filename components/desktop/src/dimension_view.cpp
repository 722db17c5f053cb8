// The view of one quality dimension: its top function, the commit axis that
// moves the history cursor, and the leaderboard at that commit.

#include <QPainterPath>
#include <QString>

#include <algorithm>
#include <cmath>
#include <map>

#include "tavro/desktop/color.hpp"
#include "tavro/desktop/listeners.hpp"
#include "tavro/desktop/overview.hpp"

namespace tavro::desktop::overview {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;

// Limits the rows drawn, not the rows ranked: bar lengths still follow the largest score of the
// whole list.
constexpr std::size_t kLeaderRows = 25;

// Decodes to whole code points, so that cutting by count cannot split a character of several
// bytes.
std::u32string scalars(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU32String();
}

std::string utf8(const std::u32string& text) { return QString::fromStdU32String(text).toStdString(); }

// Indexes the label and caption tables without a check, so dimension must already be in range;
// render_dimension_tab sees to that. The top function comes from the series' own leaders and does
// not follow the commit cursor.
El header(const design::Theme& t, const app::DimensionSeries& series, std::uint8_t dimension) {
  const QColor colour = color(dimension_colour(t, dimension));
  El left = ui::column()
                .gap(4)
                .child(ui::row()
                           .items(Align::Center)
                           .gap(12)
                           .child(ui::row().size(16).shrink(0).radius(9999).bg(colour))
                           .child(ui::text(std::string(kDimensionLabels[dimension])).font_size(20).weight(700)))
                .child(ui::text(std::string(kDimensionCaptions[dimension])).font_size(13).color(color(t.ink_muted)));
  // Guards the two uses of front() below, which is undefined on an empty list.
  const bool empty = series.leaders.empty();
  El right = ui::column()
                 .items(Align::End)
                 .gap(4)
                 .child(ui::text(QStringLiteral("#1 result")).font_size(11).color(color(t.ink_faint)))
                 .child(ui::text(empty ? std::string("(no symbols)") : short_qname(series.leaders.front().name))
                            .font_size(14)
                            .color(color(t.ink)))
                 .child(ui::text(std::to_string(empty ? 0 : percent(series.leaders.front().score)))
                            .font_size(22)
                            .weight(700)
                            .color(colour));
  return ui::row().items(Align::Start).justify(Justify::SpaceBetween).shrink(0).child(left).child(right);
}

El commit_axis(const design::Theme& t, const app::OverviewData& data, std::optional<std::size_t> selected,
               const Weak& self) {
  const std::size_t n = data.commits.size();
  // Shared by two parts of the axis: the canvas records where it was laid out, and the move
  // handler gets the same cell to relate a pointer position to one of the n commits.
  const auto bounds = ui::new_bounds_cell();
  const QColor marker = color(t.red);
  // Painted only within the frame built from this state, while the project holds the ticks.
  const std::vector<app::CommitTick>* commits = &data.commits;
  El axis = ui::row()
                .id("dimension-commit-axis")
                .h(32)
                .shrink(0)
                .on_move(listeners::commit_axis_move(self, bounds, n))
                .child(ui::canvas([commits, selected, marker](QPainter& p, const ui::Rect& r, ui::PaintContext&) {
                         paint_commit_axis(p, r, *commits, selected, marker);
                       })
                           .record_bounds(bounds)
                           .absolute(0, 0, 0, 0))
                .child(ui::text("newest \u00b7 " + std::to_string(n) + " commits")
                           .absolute(std::nullopt, std::nullopt, 8, 4)
                           .font_size(10)
                           .color(color(t.ink_faint)))
                .child(ui::text(QStringLiteral("oldest"))
                           .absolute(8, std::nullopt, std::nullopt, 4)
                           .font_size(10)
                           .color(color(t.ink_faint)));
  return axis;
}

// Draws the sparkline, or a thin flat line when there is no history or too few values. Both forms
// are 40 by 16, so the cells after it stay in line.
El trend_cell(const design::Theme& t, const app::TickSeries* history, QColor colour) {
  if (history && has_two_values(*history)) {
    // Worked out once when the cell is built, not on each paint.
    const auto scale = sparkline_scale(*history);
    const double low = scale.first, range = scale.second;
    // The painter gets its own copy, so it does not depend on the map entry that history points
    // to.
    const app::TickSeries h = *history;
    return ui::canvas([h, low, range, colour](QPainter& p, const ui::Rect& r, ui::PaintContext&) {
             paint_leader_sparkline(p, r, h, low, range, colour);
           })
        .w(40)
        .h(16)
        .shrink(0);
  }
  return ui::row().w(40).h(16).shrink(0).items(Align::Center).child(ui::row().w(40).h(1).bg(color(t.ink, 0.1f)));
}

// Builds one line of the board. top is the largest absolute score of the list and must be above 0,
// because the bar length is divided by it.
El leader_row(const design::Theme& t, std::uint8_t dimension, std::size_t rank, const app::LeaderRow& r,
              const app::DimensionSeries& series, double top, const Weak& self) {
  const std::string label = kDimensionLabels[dimension];
  const std::string name = r.qualified_name;
  const std::uint32_t word = dimension_colour(t, dimension);
  // Found by qualified name. A function without a recorded series gets a null history and so the
  // flat line.
  const auto found = series.series_by_name.find(name);
  const app::TickSeries* history = found == series.series_by_name.end() ? nullptr : &found->second;
  // Bar length within the 96 pixel track: with top 0.8, a score of 0.4 fills 48 pixels. The
  // absolute value lets a negative score show by its size.
  const float fill = static_cast<float>(96.0 * std::min(std::fabs(r.score) / top, 1.0));
  return ui::row()
      .id("leader-" + ascii_lower(label) + "-" + name)
      .capture("ROW-LEADER-" + label + "-" + name)
      .h(28)
      .shrink(0)
      .items(Align::Center)
      .gap(12)
      .pad(0, 12)
      .font_size(12)
      .border(color(t.border, 0.3f), ui::Edges{0, 0, 1, 0})
      .hover_bg(color(t.hover))
      .on_click([self, name](ui::PointerEvent& e) {
        // The row holds its owner weakly, so a click that arrives after the owner is gone does
        // nothing.
        if (auto d = self.lock()) {
          d->navigate_to(name);
          e.request_redraw();
        }
      })
      .child(ui::text(std::to_string(rank + 1)).w(28).shrink(0).color(color(t.ink_faint)))
      .child(trend_cell(t, history, color(word)))
      .child(ui::text(short_qname(r.name)).w(280).shrink(0))
      .child(ui::text(r.package).w(220).shrink(0).color(color(t.ink_muted)))
      .child(ui::text(r.relative_path).flex1().color(color(t.ink_faint)))
      .child(ui::row()
                 .w(140)
                 .shrink(0)
                 .items(Align::Center)
                 .gap(8)
                 .child(ui::row()
                            .w(96)
                            .h(8)
                            .shrink(0)
                            .radius(9999)
                            .clip()
                            .bg(color(t.border, 0.45f))
                            .child(ui::row().w(fill).shrink(0).bg(color(word))))
                 .child(ui::text(leader_score_text(dimension, r.score)).w(36).shrink(0).color(color(t.ink, 0.78f))));
}

// Ranks by the scores at the selected commit, or by the series' own leaders when none is selected.
// The trend cells get the full history in both cases.
El leaderboard(const design::Theme& t, const app::OverviewData& data, std::uint8_t dimension,
               std::optional<std::size_t> selected, const Weak& self) {
  const app::DimensionSeries& series = data.series_for(static_cast<app::QualityDimension>(dimension));
  const std::vector<app::LeaderRow> rows =
      selected ? app::leaderboard_at(data, static_cast<app::QualityDimension>(dimension), *selected) : series.leaders;
  // Starts just above 0, so that a list whose scores are all 0 gives empty bars instead of a
  // division by zero.
  double top = 0.000000001;
  for (const auto& r : rows) top = std::max(top, std::fabs(r.score));
  El header_row = ui::row()
                      .h(28)
                      .shrink(0)
                      .items(Align::Center)
                      .gap(12)
                      .pad(0, 12)
                      .font_size(11)
                      .color(color(t.ink_faint))
                      .border(color(t.border), ui::Edges{0, 0, 1, 0})
                      .child(ui::text(QStringLiteral("rank")).w(28).shrink(0))
                      .child(ui::text(QStringLiteral("trend")).w(48).shrink(0))
                      .child(ui::text(QStringLiteral("function")).w(280).shrink(0))
                      .child(ui::text(QStringLiteral("package")).w(220).shrink(0))
                      .child(ui::text(QStringLiteral("file")).flex1())
                      .child(ui::text(QStringLiteral("score")).w(140).shrink(0));
  El board = ui::column().shrink(0).bg(color(t.raised)).radius(8).border(color(t.border)).clip().child(header_row);
  // The rank shown is the position in this list, counted from 1 in leader_row.
  for (std::size_t k = 0; k < rows.size() && k < kLeaderRows; ++k)
    board.child(leader_row(t, dimension, k, rows[k], series, top, self));
  return board;
}

}  // namespace

// Keeps the end of a long name, which is where a qualified name is most specific. 48 characters
// stay as they are; 60 become an ellipsis and the last 46, 47 in all.
std::string short_qname(std::string_view text) {
  const std::u32string s = scalars(text);
  if (s.size() <= 48) return std::string(text);
  return "\u2026" + utf8(s.substr(s.size() - 46));
}

// Keeps the beginning instead, with no ellipsis: a subject of 100 characters becomes its first 80.
std::string short_subject(std::string_view text) {
  const std::u32string s = scalars(text);
  if (s.size() <= 80) return std::string(text);
  return utf8(s.substr(0, 80));
}

// Turns an author name into a hue from 0 to 359 that depends on its bytes alone, so an author
// keeps one colour between runs. Two authors may share a hue. An empty name has a fixed hue of its
// own.
int author_hue(std::string_view author) {
  if (author.empty()) return 61;
  std::uint32_t hash = 2166136261u;
  for (const char c : author) {
    // The cast matters for bytes above 127: where char is signed they would be sign-extended and
    // change the upper bits, giving another hue than on platforms where it is unsigned.
    hash ^= static_cast<std::uint8_t>(c);
    // Unsigned arithmetic wraps on overflow, which the hash relies on.
    hash *= 16777619u;
  }
  return static_cast<int>(hash % 360);
}

// Draws a base line, one small mark per visible commit in its author's hue, and the cursor line on
// top. Index 0 is at the left edge and the last commit at the right edge. An empty list draws
// nothing, and the code below relies on n being at least 1.
void paint_commit_axis(QPainter& p, const ui::Rect& b, const std::vector<app::CommitTick>& commits,
                       std::optional<std::size_t> selected, QColor marker) {
  const std::size_t n = commits.size();
  if (n == 0) return;
  const float line_y = b.y + b.h - 8;
  auto x_of = [&](std::size_t i) {
    // A single commit sits in the middle, as n - 1 would be a zero divisor. With 5 commits on a
    // width of 400, commit 1 is at 0.25, so 100 pixels from the left.
    const float t = n == 1 ? 0.5f : static_cast<float>(i) / static_cast<float>(n - 1);
    return b.x + b.w * t;
  };
  p.save();
  // Crisp one- and two-pixel strokes: every mark lands on whole pixels.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(QColor::fromHslF(0, 0, 0.6f, 0.35f), 1));
  p.drawLine(QPointF(b.x, line_y), QPointF(b.x + b.w, line_y));
  // Where commits crowd, each pixel column shows the last commit painted there.
  const auto columns = static_cast<std::size_t>(std::max(std::ceil(b.w), 0.0f)) + 1;
  std::vector<std::size_t> shown;
  if (n <= columns) {
    shown.resize(n);
    for (std::size_t i = 0; i < n; ++i) shown[i] = i;
  } else {
    // n is no valid index, so it marks a column that no commit has reached.
    std::vector<std::size_t> last(columns, n);
    for (std::size_t i = 0; i < n; ++i) {
      // The clamp keeps rounding from pushing an index out of the array. With 1001 commits on a
      // width of 100, about ten commits share a column, and column 100 holds just the last one.
      const auto column = static_cast<std::size_t>(std::clamp(std::floor(x_of(i) - b.x), 0.0f, static_cast<float>(columns - 1)));
      last[column] = i;
    }
    for (const std::size_t i : last)
      if (i < n) shown.push_back(i);
  }
  // Marks of one author are drawn together; with flat ends no two marks
  // share a pixel column, so the order of the groups does not show.
  std::map<int, std::vector<QLineF>> by_hue;
  for (const std::size_t i : shown) {
    const float cx = x_of(i);
    // A line one pixel long drawn with a pen two wide, so a mark is one pixel across and two high.
    by_hue[author_hue(commits[i].author)].emplace_back(QPointF(cx - 0.5f, line_y), QPointF(cx + 0.5f, line_y));
  }
  for (const auto& [hue, marks] : by_hue) {
    QPen pen(QColor::fromHslF(static_cast<float>(hue) / 360.0f, 0.45f, 0.55f, 0.85f), 2);
    // The default square cap would lengthen the mark by half the pen width, one pixel, at both
    // ends and run into the neighbouring columns.
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.drawLines(marks.data(), static_cast<int>(marks.size()));
  }
  if (selected) {
    // A cursor beyond the list, for instance one kept from a longer history, is shown on the last
    // commit.
    const float mx = x_of(std::min(*selected, n - 1));
    p.setPen(QPen(marker, 1));
    p.drawLine(QPointF(mx, b.y), QPointF(mx, b.y + b.h));
  }
  p.restore();
}

std::pair<double, double> sparkline_scale(const app::TickSeries& history) {
  double hi = 0;
  std::optional<double> lo;
  if (history.runs)
    for (const app::SeriesRun& r : *history.runs) {
      // Run ends are exclusive and may lie past the length of the history. A run with nothing left
      // inside that length does not count.
      if (r.begin >= std::min<std::size_t>(r.end, history.length)) continue;
      const double v = r.value;
      // NaN compares false with everything, so as the first value it would stay in lo and hide the
      // real minimum.
      if (std::isnan(v)) continue;
      hi = std::max(hi, v);
      lo = lo ? std::min(*lo, v) : v;
    }
  hi = std::max(hi, 0.000001);
  // Without a usable lowest value the scale starts at 0.
  const double low = lo && std::isfinite(*lo) ? *lo : 0.0;
  // The floor on the range keeps a constant history from causing a division by zero when it is
  // painted.
  return {low, std::max(hi - low, 0.000001)};
}

void paint_leader_sparkline(QPainter& p, const ui::Rect& b, const app::TickSeries& history, double low, double range,
                            QColor colour) {
  // The code below dereferences runs and divides by n - 1 without checks of its own, so it depends
  // on this guard.
  if (!has_two_values(history)) return;
  const std::size_t n = history.size();
  // Each point is drawn on the whole pixel it falls in, kept inside the
  // canvas, so the newest value and the lowest level (on the right and
  // bottom edges) stay visible.
  auto pixel = [](double v, float from, float size) {
    // For a canvas from 10 with size 40 the pixels are 10 to 49, so a value at 50 is pulled back
    // to 49 and drawn at its centre, 49.5. The max keeps the bounds in order for a canvas under
    // one pixel, as std::clamp is undefined when they cross.
    const double first = std::ceil(from), last = std::max(first, std::floor(static_cast<double>(from + size)) - 1);
    return std::clamp(std::floor(v), first, last) + 0.5;
  };
  auto point = [&](std::size_t i, double v) {
    // The vertical axis is flipped because y grows downwards: low lies on the bottom edge and low
    // + range on the top.
    return QPointF(pixel(b.x + b.w * static_cast<double>(i) / static_cast<double>(n - 1), b.x, b.w),
                   pixel(b.y + b.h - b.h * (v - low) / range, b.y, b.h));
  };
  // A run of one value is a level stretch; a run that starts where the
  // previous one ended continues its line.
  QPainterPath path;
  std::optional<std::size_t> previous_end;
  for (const app::SeriesRun& r : *history.runs) {
    const std::size_t end = std::min<std::size_t>(r.end, n);
    if (r.begin >= end) continue;
    // For runs 0 to 3 and 3 to 6 the line is level up to point 2, slopes to point 3 and is level
    // up to point 5. A run starting at 8 would leave a gap and begin a new piece. The first run
    // also starts a piece, since an empty optional equals no value.
    if (previous_end == r.begin) path.lineTo(point(r.begin, r.value));
    else path.moveTo(point(r.begin, r.value));
    // Drawn to the last point inside the run, as end is exclusive. A run of one point has no level
    // stretch.
    if (end - 1 > r.begin) path.lineTo(point(end - 1, r.value));
    previous_end = end;
  }
  p.save();
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(colour, 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  p.restore();
}

// Dimension 5 is shown as a word and the others as a percentage. After clamping, 0.33 reads low,
// 0.34 mid and 0.67 high.
std::string leader_score_text(std::uint8_t dimension, double score) {
  const double c = std::clamp(score, 0.0, 1.0);
  if (dimension == 5) return c < 0.34 ? "low" : c < 0.67 ? "mid" : "high";
  return std::to_string(percent(c));
}

ui::El render_dimension_tab(const design::Theme& t, const app::OverviewData& data, std::uint8_t dimension,
                            std::optional<std::size_t> selected_commit, const Weak& self) {
  // Must come before dimension is used as an index: a value past the last dimension shows the last
  // one.
  dimension = std::min<std::uint8_t>(dimension, app::kQualityDimensionCount - 1);
  const app::DimensionSeries& series = data.series_for(static_cast<app::QualityDimension>(dimension));
  El view = ui::column().flex1().min_w(980).clip().pad(24, 32).gap(16).bg(color(t.panel));
  view.child(header(t, series, dimension));
  const std::size_t n = data.commits.size();
  if (n == 0) {
    view.child(ui::text(QStringLiteral("Time series available after the first re-index of a git repository."))
                   .shrink(0)
                   .font_size(12)
                   .color(color(t.ink_muted)));
    // An empty row takes the place of the axis, so both branches add two children and what follows
    // keeps its position in the column.
    view.child(ui::row().h(0).shrink(0));
  } else {
    // A selection past the end falls back to the latest commit, at n - 1. The subtraction cannot
    // wrap, since n is above 0 in this branch.
    const std::size_t tick = selected_commit && *selected_commit <= n - 1 ? *selected_commit : n - 1;
    const std::string& subject = data.commits[tick].subject;
    view.child(ui::row()
                   .shrink(0)
                   .items(Align::Center)
                   .gap(12)
                   .font_size(11)
                   .color(color(t.ink_muted))
                   .child(ui::text(std::string(selected_commit ? "Showing: " : "Latest commit: ") +
                                   (subject.empty() ? std::string("(no message)") : short_subject(subject)))));
    view.child(commit_axis(t, data, selected_commit, self));
  }
  // Decided by the series' own leaders, whatever commit is selected.
  if (series.leaders.empty()) {
    view.child(ui::text(QStringLiteral("No symbols available for this dimension yet."))
                   .shrink(0)
                   .font_size(13)
                   .color(color(t.ink_muted)));
  } else {
    view.child(leaderboard(t, data, dimension, selected_commit, self));
  }
  return view;
}

}  // namespace tavro::desktop::overview
