/*
 * Draws the history of how many functions score above a chosen threshold, with a slider, a bar
 * chart, month labels and a zoom scrollbar. Score runs are first merged into per-commit totals by
 * combined_runs, then counted against the threshold by threshold_counts. ThresholdHistoryCache
 * keeps these results between renders and drops them when the data changes. history_window_of
 * turns the zoom and selection into valid indices, which render_threshold_history uses to slice
 * the cached arrays for the paint callbacks. Those callbacks share the results through shared
 * pointers and reach the dashboard through a weak one.
 */
#include "tavro/desktop/threshold_history.hpp"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tavro/desktop/color.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/listeners.hpp"
#include "tavro/ui/text.hpp"
#include "fonts.hpp"

namespace tavro::desktop::overview {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;

// The range a threshold is clamped to. slider_position divides by 0.9, the distance between these
// two, so the three values must change together.
constexpr float kThresholdMin = 0.05f;
constexpr float kThresholdMax = 0.95f;
// Of the 124 px, 8 above and 26 below are kept free, leaving 90 for the bars. The 16 px row of
// month labels lies in the space below.
constexpr float kChartHeight = 124;
constexpr float kPlotTop = 8;
constexpr float kPlotBottom = 26;
// Width of the box a month label is placed and shortened in.
constexpr float kLabelWidth = 104;
constexpr std::size_t kSmoothBars = 64;

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Below 10,000 as is, then thousands or millions with one decimal.
std::string compact_count(std::uint64_t n) {
  // 9999 stays "9999", 12345 becomes "12.3k" and 2500000 becomes "2.5M".
  char buf[32];
  if (n < 10000) return std::to_string(n);
  if (n < 1000000) std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(n) / 1000.0);
  else std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1000000.0);
  return buf;
}

// The UTC calendar year and month (1 to 12) of a unix time.
std::pair<std::int64_t, unsigned> year_month(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  // Integer division rounds toward zero, so times before 1970 need a step down: second -1 has
  // quotient 0 but belongs to day -1.
  if (seconds % 86400 < 0) --days;
  // Counts days from 1 March of year 0. With years starting in March the leap day comes last, so
  // month lengths follow one formula. Day 0 of unix time gives z 719468, era 4, day 135080 of the
  // era, year 369 and day 306 of that year, which is January 1970.
  const std::int64_t z = days + 719468;
  // Eras are 400 years, or 146097 days. The shift for negative z makes the division round down,
  // which keeps doe from going negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  // mp counts from March as 0, so 10 and 11 are January and February. They belong to the next
  // calendar year, hence the extra 1 added below.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // A year outside the 32-bit range is replaced by 1970; the month is kept.
  if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max()) year = 1970;
  return {year, month};
}

// The month labels are painted at one fixed size, with the platform's hinting.
ui::FontSpec label_font() { return {.family = sans(), .size = 10, .hinted = true}; }

// The knob's centre at y + 10 is the middle of the 4 px track, and its radius of 6 reaches the
// bottom of the 16 px canvas. At the lowest threshold the filled part has no width and is left
// out.
void paint_slider(QPainter& p, const ui::Rect& r, float threshold, const design::Theme& t) {
  const float at = slider_position(threshold) * r.w;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(color(t.ink, 0.1f));
  p.drawRoundedRect(QRectF(r.x, r.y + 8, r.w, 4), 2, 2);
  p.setBrush(color(t.accent));
  if (at > 0) p.drawRoundedRect(QRectF(r.x, r.y + 8, at, 4), 2, 2);
  p.drawEllipse(QPointF(r.x + at, r.y + 10), 6, 6);
  p.restore();
}

// The inset must match the one given to register_history_scrollbar, or the drawn thumb and the
// area that reacts to the pointer drift apart. With 200 commits, a window from 50 to 100 and a 400
// px track, the thumb starts at 100 and is 100 wide.
void paint_scrollbar(QPainter& p, const ui::Rect& r, const HistoryWindow& w, std::size_t total, float inset,
                     const design::Theme& t) {
  const float track = std::max(r.w - listeners::kChartGutter - inset, 0.0f);
  const float x = r.x + listeners::kChartGutter, y = r.y + 8;
  const float n = static_cast<float>(total);
  const float left = total <= 1 ? 0.0f : static_cast<float>(w.start) / n * track;
  // The thumb keeps at least 2 percent of the track, so a very narrow window can still be seen: 1
  // commit of 200 gets 8 px of 400 instead of 2.
  const float width =
      total == 0 ? track : std::clamp(static_cast<float>(w.end - w.start) / n, 0.02f, 1.0f) * track;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(color(t.ink, 0.1f));
  p.drawRoundedRect(QRectF(x, y, track, 4), 2, 2);
  p.setBrush(w.zoomed ? color(t.accent) : color(t.ink, 0.2f));
  p.drawRoundedRect(QRectF(x + left, y, width, 4), 2, 2);
  p.restore();
}

void paint_month_axis(QPainter& p, const ui::Rect& r, const std::vector<MonthAxisLabel>& labels,
                      const design::Theme& t) {
  const ui::FontSpec font = label_font();
  p.save();
  p.setFont(ui::font(font));
  p.setPen(color(t.ink_faint));
  for (const MonthAxisLabel& l : labels) {
    float left = r.x + l.fraction * r.w - kLabelWidth / 2;
    Qt::Alignment align = Qt::AlignHCenter;
    // Labels near either end are aligned to that edge instead of centred on their point, since
    // half of the box would otherwise fall outside the axis.
    if (l.fraction <= 0.04f) {
      left = r.x;
      align = Qt::AlignLeft;
    } else if (l.fraction >= 0.96f) {
      left = r.x + r.w - kLabelWidth;
      align = Qt::AlignRight;
    }
    const QString text = ui::elided(font, QString::fromStdString(l.text), kLabelWidth);
    p.drawText(QRectF(left, r.y, kLabelWidth, r.h), static_cast<int>(align | Qt::AlignVCenter), text);
  }
  p.restore();
}

// A listener that acts on the dashboard while it exists.
template <class F>
ui::PointerHandler act(const std::weak_ptr<Dashboard>& weak, F f) {
  // The handler holds no ownership, so it cannot keep a closed dashboard alive; an event that
  // arrives afterwards is ignored.
  return [weak, f](ui::PointerEvent& e) {
    if (auto d = weak.lock()) f(*d, e);
  };
}

}  // namespace

// Collects the runs of combined scores, clipped to the known commits, and counts how many
// functions have a score at each commit. Runs [0,3) and [2,5) over five commits add up to 1, 1, 2,
// 1, 1. Without commits or functions the totals stay zero and the run list empty.
CombinedRuns combined_runs(const OverviewData& data) {
  const std::size_t n = data.commits.size();
  CombinedRuns out;
  out.scored.assign(n, 0);
  if (n == 0 || !data.functions) return out;
  // Differences between neighbouring commits: a run adds one at its start
  // and takes it back at its end.
  std::vector<std::int64_t> scored(n + 1, 0);
  for (const app::FunctionQualityRow& row : *data.functions) {
    const app::TickSeries& h = row.history_for(app::QualityDimension::Combined);
    if (!h.runs) continue;
    // A series may be longer than the commit list; the part past it is cut off so the indices
    // below stay within the arrays.
    const std::size_t limit = std::min(h.size(), n);
    for (const app::SeriesRun& run : *h.runs) {
      // Stopping here relies on the runs of a series being ordered by their start.
      if (run.begin >= limit) break;
      const auto end = static_cast<std::uint32_t>(std::min<std::size_t>(run.end, limit));
      if (run.begin >= end) continue;
      out.runs.push_back({run.begin, end, run.value});
      ++scored[run.begin];
      // An end equal to n is valid, which is why the array has n + 1 slots.
      --scored[end];
    }
  }
  std::int64_t s = 0;
  for (std::size_t k = 0; k < n; ++k) out.scored[k] = static_cast<std::uint32_t>(s += scored[k]);
  return out;
}

// Repeats the difference count for runs above the threshold only. Each run must end at or before
// the number of commits, as combined_runs ensures by clipping. The comparison is strict, so a
// score equal to the threshold is not counted.
ThresholdCounts threshold_counts(const CombinedRuns& runs, float threshold) {
  const std::size_t n = runs.scored.size();
  ThresholdCounts out;
  out.counts.assign(n, std::nullopt);
  std::vector<std::int64_t> above(n + 1, 0);
  for (const app::SeriesRun& run : runs.runs)
    if (run.value > threshold) {  // never for NaN
      ++above[run.begin];
      --above[run.end];
    }
  std::int64_t a = 0;
  for (std::size_t k = 0; k < n; ++k) {
    a += above[k];
    // A commit without scores stays empty, while one whose scores are all at or below the
    // threshold gets 0. The chart and the caption treat the two differently.
    if (runs.scored[k] > 0) {
      out.counts[k] = static_cast<std::uint32_t>(a);
      ++out.scored;
    }
  }
  return out;
}

ThresholdCounts threshold_counts(const OverviewData& data, float threshold) {
  return threshold_counts(combined_runs(data), threshold);
}

// Clears the cached values when the function rows or the number of commits change. The methods
// below call it first, so they never mix results from two data sets.
void ThresholdHistoryCache::follow(const OverviewData& data) {
  const std::weak_ptr<const std::vector<app::FunctionQualityRow>> rows = data.functions;
  // Compares ownership, not contents. The weak pointer keeps the old control block allocated, so
  // new rows cannot be mistaken for the old ones even if the vector reuses the same address.
  const bool same_rows = !rows.owner_before(functions_) && !functions_.owner_before(rows);
  // followed_ matters on the first call: data without rows has the same empty ownership as a fresh
  // cache.
  if (followed_ && same_rows && commits_ == data.commits.size()) return;
  *this = ThresholdHistoryCache{};
  functions_ = rows;
  commits_ = data.commits.size();
  followed_ = true;
}

// Works in two levels: the merged runs last as long as the data, while the counts are redone when
// the threshold changes. Dragging the slider therefore does not walk the function rows again. A
// replaced result stays valid for paint callbacks that still hold it.
std::shared_ptr<const ThresholdCounts> ThresholdHistoryCache::counts(const OverviewData& data, float threshold) {
  follow(data);
  if (!runs_) runs_ = combined_runs(data);
  if (!counts_ || threshold_ != threshold) {
    counts_ = std::make_shared<const ThresholdCounts>(threshold_counts(*runs_, threshold));
    threshold_ = threshold;
  }
  return counts_;
}

std::shared_ptr<const std::vector<std::uint64_t>> ThresholdHistoryCache::activity(const OverviewData& data) {
  follow(data);
  if (!activity_) {
    std::vector<std::uint64_t> all(data.commits.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = commit_activity(data.commits[i]);
    activity_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(all));
  }
  return activity_;
}

// Keeps the labels of one window, so zooming or scrolling rebuilds them. The range must satisfy
// start <= end <= number of commits, as history_window_of provides.
std::shared_ptr<const std::vector<MonthAxisLabel>> ThresholdHistoryCache::labels(const OverviewData& data,
                                                                                 std::size_t start, std::size_t end) {
  follow(data);
  if (!labels_ || labels_window_ != std::pair{start, end}) {
    labels_ = std::make_shared<const std::vector<MonthAxisLabel>>(
        month_axis_labels(std::span(data.commits).subspan(start, end - start)));
    labels_window_ = {start, end};
  }
  return labels_;
}

// Turns a requested zoom and selection into indices valid for the current history, since both may
// date from a longer one. The window is half open and holds at least one commit whenever there are
// any.
HistoryWindow history_window_of(std::size_t commits, std::optional<std::pair<std::size_t, std::size_t>> zoom,
                                std::optional<std::size_t> selected_commit) {
  HistoryWindow w;
  w.end = commits;
  if (commits > 1 && zoom) {
    w.start = std::min(zoom->first, commits - 1);
    // With 100 commits a zoom of 120 to 150 becomes 99 to 100, so the window never ends up empty.
    w.end = std::max(std::min(zoom->second, commits), w.start + 1);
    // A zoom that covers everything does not count as one, so no Reset button appears for it.
    w.zoomed = !(w.start == 0 && w.end == commits);
  }
  // Defaults to the window's last commit and pulls an outside selection to the nearest edge: 80 in
  // a window of 20 to 60 becomes 59.
  if (commits > 0) w.selected = std::clamp(selected_commit.value_or(w.end - 1), w.start, w.end - 1);
  return w;
}

std::vector<MonthAxisLabel> month_axis_labels(std::span<const app::CommitTick> window) {
  std::vector<MonthAxisLabel> all;
  std::optional<std::pair<std::int64_t, unsigned>> last;
  for (std::size_t i = 0; i < window.size(); ++i) {
    // Commits without a positive time get no label but still take their place on the axis.
    if (window[i].committed_at <= 0) continue;
    const auto ym = year_month(window[i].committed_at);
    // Compared with the last labelled month only, so a month can appear again if the commits are
    // not in time order.
    if (last && *last == ym) continue;
    last = ym;
    // The position follows the commit's index, not its date, to match the evenly spaced bars. A
    // single commit would divide by zero, so it gets 0.
    const float fraction =
        window.size() == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(window.size() - 1);
    all.push_back({std::string(kMonths[ym.second - 1]) + " " + std::to_string(ym.first), fraction});
  }
  const std::size_t m = all.size();
  if (m <= 6) return all;
  std::vector<MonthAxisLabel> kept;
  std::optional<std::size_t> previous;
  for (std::size_t k = 0; k <= 5; ++k) {
    // Picks six evenly spread labels, including the first and the last: of 13, those at 0, 2, 4,
    // 7, 9 and 12.
    const std::size_t i = k == 5 ? m - 1 : (m - 1) * k / 5;
    if (previous && *previous == i) continue;
    previous = i;
    kept.push_back(all[i]);
  }
  return kept;
}

std::string short_subject(const std::string& subject) {
  if (subject.empty()) return "(no commit message)";
  // Cut before the 81st character: the 81st byte that does not continue a
  // UTF-8 sequence.
  std::size_t characters = 0;
  // The && keeps continuation bytes out of the count, so a two-byte letter counts once and is
  // never split. A subject of exactly 80 characters is returned whole.
  for (std::size_t i = 0; i < subject.size(); ++i)
    if ((static_cast<unsigned char>(subject[i]) & 0xC0) != 0x80 && ++characters > 80) return subject.substr(0, i);
  return subject;
}

// The checks go from general to specific: no commits, too few scored commits for a history, then
// the selected commit. The last text is for a commit without a count.
std::string threshold_caption(std::span<const app::CommitTick> commits, std::size_t scored,
                              std::optional<std::size_t> selected, std::optional<std::uint32_t> selected_count) {
  if (commits.empty()) return "Time series available after the first re-index of a git repository.";
  if (scored < 2) return "Historical quality scores are not materialized yet; showing the latest indexed snapshot.";
  if (selected && selected_count && *selected < commits.size()) {
    const app::CommitTick& c = commits[*selected];
    return short_subject(c.subject) + " \u00b7 " + compact_count(c.files_changed) + " touched \u00b7 " +
           compact_count(c.lines_changed) + " changed";
  }
  return "Quality scores were not materialized for this commit.";
}

float slider_position(float threshold) {
  // The curve gives low thresholds more of the track: 0.14 is a tenth of the way through the range
  // but sits at about 0.35, and 0.5 sits at about 0.73.
  const float t = std::clamp(threshold, kThresholdMin, kThresholdMax);
  return std::pow(std::clamp((t - kThresholdMin) / 0.9f, 0.0f, 1.0f), 1.0f / 2.2f);
}

// The larger of the two numbers, so a commit that touches many files with few changed lines still
// registers. It sets how strong the commit's bar is drawn.
std::uint64_t commit_activity(const app::CommitTick& tick) { return std::max(tick.files_changed, tick.lines_changed); }

// Bar height shows the count and opacity the commit's activity. counts, activity and selected must
// all refer to the same window, while scored is the total over the whole history.
void paint_threshold_chart(QPainter& p, const ui::Rect& b, std::span<const std::optional<std::uint32_t>> counts,
                           std::size_t scored, std::span<const std::uint64_t> activity,
                           std::optional<std::size_t> selected, const design::Theme& t) {
  const std::size_t n = counts.size();
  if (b.w <= 0 || b.h <= 0 || n == 0) return;
  const float left = b.x + listeners::kChartGutter, top = b.y + kPlotTop;
  const float w = std::max(b.w - listeners::kChartGutter - listeners::kChartMargin, 1.0f);
  const float h = std::max(b.h - kPlotTop - kPlotBottom, 1.0f);
  std::uint32_t max_count = 0;
  // Starts at 1 so that a window without activity does not divide by zero.
  std::uint64_t max_activity = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i]) max_count = std::max(max_count, *counts[i]);
    if (i < activity.size()) max_activity = std::max(max_activity, activity[i]);
  }
  p.save();
  const QColor grid = color(t.border, 0.75f);
  p.fillRect(QRectF(left, top + h - 1, w, 1), grid);
  p.fillRect(QRectF(left, top + std::floor(h / 2), w, 1), grid);
  p.fillRect(QRectF(left, top, w, 1), grid);
  if (scored < 2) p.fillRect(QRectF(left, top + h - 1, w, 1), color(t.ink_muted, 0.22f));

  // An antialiased rounded bar costs a hundred times a plain one (its spans
  // go through the painter's thread pool), so only a window of few, wide
  // bars, where the rounding shows, is drawn smooth.
  p.setRenderHint(QPainter::Antialiasing, n <= kSmoothBars);
  p.setPen(Qt::NoPen);
  const float u = w / static_cast<float>(n);
  // At least 1, for a window where all counts are zero.
  const float peak = static_cast<float>(std::max<std::uint32_t>(max_count, 1));
  auto bar = [&](std::size_t i) {
    // A count of zero still gets 1 px, which sets it apart from an unscored commit, where nothing
    // is drawn.
    const float d = std::max(h * static_cast<float>(*counts[i]) / peak, 1.0f);
    const float share = i < activity.size() ? static_cast<float>(activity[i]) / static_cast<float>(max_activity) : 0.0f;
    // Opacity runs from 0.18 to 0.90 with activity: half the window's maximum gives 0.54. The
    // selected bar gets 0.95, above any other.
    const float alpha = selected == i ? 0.95f : 0.18f + 0.72f * std::min(share, 1.0f);
    p.setBrush(color(t.red, alpha));
    // Leaves a 1 px gap between bars, but never goes below 2 px wide, so bars closer than 3 px
    // lose the gap.
    p.drawRoundedRect(QRectF(left + u * static_cast<float>(i), top + (h - d), std::max(u - 1, 2.0f), d), 4, 4);
  };
  if (u >= 1) {
    for (std::size_t i = 0; i < n; ++i)
      if (counts[i]) bar(i);
  } else {
    // More commits than columns: each column shows one bar, the selected
    // commit's when it falls there, else the tallest (the first of equals).
    std::optional<std::size_t> best;
    // No real column is -1, so the first commit always opens one. With 250 px for 500 commits u is
    // 0.5, and commits 0 and 1 share column 0.
    long column = -1;
    for (std::size_t i = 0; i < n; ++i) {
      const long c = static_cast<long>(std::floor(u * static_cast<float>(i)));
      if (c != column) {
        if (best) bar(*best);
        best.reset();
        column = c;
      }
      if (!counts[i]) continue;
      if (!best || (best != selected && (i == selected || *counts[i] > *counts[*best]))) best = i;
    }
    // A bar is drawn when the next column begins, so the last column has to be drawn after the
    // loop.
    if (best) bar(*best);
  }
  p.restore();
}

// Builds the whole section for one render. Indices into the counts refer to the full history, and
// are shifted by the window's start where the chart needs them.
ui::El render_threshold_history(const design::Theme& t, const OverviewData& data,
                                std::optional<std::size_t> selected_commit,
                                std::optional<std::pair<std::size_t, std::size_t>> history_window,
                                const std::weak_ptr<Dashboard>& self, float threshold, ThresholdHistoryCache& cache) {
  // The counts, the printed value and the slider all use the clamped value, so they agree even
  // when the stored threshold is out of range.
  const float value = std::clamp(threshold, kThresholdMin, kThresholdMax);
  const std::shared_ptr<const ThresholdCounts> counted = cache.counts(data, value);
  const std::size_t total = data.commits.size();
  const HistoryWindow win = history_window_of(total, history_window, selected_commit);
  const std::size_t visible = win.end - win.start;
  // Empty when nothing is selected or the commit has no scores; the header then shows a dash.
  const std::optional<std::uint32_t> count = win.selected ? counted->counts[*win.selected] : std::nullopt;
  const QString mono = desktop::mono();

  char value_text[16];
  std::snprintf(value_text, sizeof value_text, "%.2f", static_cast<double>(value));
  El header =
      ui::row()
          .items(Align::Start)
          .justify(Justify::SpaceBetween)
          .gap(24)
          .child(ui::column()
                     .gap(4)
                     .child(ui::row()
                                .items(Align::Center)
                                .gap(12)
                                .font_size(13)
                                .weight(600)
                                .child(ui::text(QStringLiteral("Functions above threshold")).shrink(0))
                                .child(ui::text(count ? std::to_string(*count) : std::string("\u2014"))
                                           .shrink(0)
                                           .font_size(18)
                                           .line_height(24)
                                           .family(mono)
                                           .color(color(t.red))))
                     .child(ui::text(threshold_caption(data.commits, counted->scored, win.selected, count))
                                .font_size(11)
                                .line_height(16)
                                .color(color(t.ink_muted))))
          .child(ui::column()
                     .w(180)
                     .shrink(0)
                     .gap(8)
                     .child(ui::row()
                                .items(Align::Center)
                                .justify(Justify::SpaceBetween)
                                .font_size(11)
                                .color(color(t.ink_muted))
                                .child(ui::text(QStringLiteral("Threshold")).shrink(0))
                                .child(ui::text(std::string(value_text)).shrink(0).family(mono).color(color(t.ink))))
                     .child(ui::canvas([self, value, t](QPainter& p, const ui::Rect& r, ui::PaintContext& ctx) {
                              paint_slider(p, r, value, t);
                              // Registered while painting, because the slider's final rectangle is
                              // known only then.
                              listeners::register_threshold_slider(ctx, self, r);
                            })
                                .id("OVERVIEW-ThresholdSlider")
                                .capture("OVERVIEW-ThresholdSlider")
                                .h(16)));

  // The paint steps share what they draw (the counts, the activity and the
  // labels) instead of copying it, and never hold the ticks themselves.
  const auto activity = cache.activity(data);
  const auto labels = cache.labels(data, win.start, win.end);
  const std::size_t first = win.start;
  const std::size_t scored = counted->scored;
  // The chart sees just the window's slice, so the selection has to count from its start.
  const std::optional<std::size_t> selected_in_window =
      win.selected ? std::optional(*win.selected - win.start) : std::nullopt;
  // Shared by the chart, which records its bounds here, and by the move and wheel listeners, which
  // receive the same cell.
  ui::BoundsCell chart_bounds = ui::new_bounds_cell();
  El chart = ui::column()
                 .id("overview-threshold-chart")
                 .h(kChartHeight)
                 .shrink(0)
                 .record_bounds(chart_bounds)
                 .on_move(listeners::threshold_chart_move(self, chart_bounds, visible, first))
                 .on_wheel(listeners::threshold_chart_wheel(self, chart_bounds, visible, first, total))
                 .child(ui::canvas([counted, first, visible, scored, activity, selected_in_window, t](
                                    QPainter& p, const ui::Rect& r, ui::PaintContext&) {
                          // Only the visible slice is passed, so zooming rescales height and
                          // opacity to the largest values in view.
                          paint_threshold_chart(p, r, std::span(counted->counts).subspan(first, visible), scored,
                                                std::span(*activity).subspan(first, visible), selected_in_window, t);
                        }).absolute(0, 0, 0, 0))
                 .child(ui::canvas([labels, t](QPainter& p, const ui::Rect& r, ui::PaintContext&) {
                          paint_month_axis(p, r, *labels, t);
                        })
                            .absolute(listeners::kChartGutter, std::nullopt, listeners::kChartMargin, 0)
                            .h(16));

  // Unzoomed, the track has the same width as the chart's plot area. Zoomed, 72 px stay free on
  // the right for the Reset button.
  const float inset = win.zoomed ? 72.0f : listeners::kChartMargin;
  El scrollbar = ui::column()
                     .id("OVERVIEW-HistoryScrollbar")
                     .capture("OVERVIEW-HistoryScrollbar")
                     .h(24)
                     .shrink(0)
                     .child(ui::canvas([self, win, total, inset, t](QPainter& p, const ui::Rect& r,
                                                                    ui::PaintContext& ctx) {
                              paint_scrollbar(p, r, win, total, inset, t);
                              listeners::register_history_scrollbar(ctx, self, r, win.end - win.start, total, inset);
                            }).absolute(0, 0, 0, 0));
  if (win.zoomed) {
    scrollbar.child(ui::row()
                        .id("overview-history-zoom-reset")
                        .absolute(std::nullopt, 1, 0, std::nullopt)
                        .pad(2, 8)
                        .radius(4)
                        .bg(color(t.accent, 0.08f))
                        .hover_bg(color(t.accent, 0.14f))
                        .font_size(10)
                        .line_height(14)
                        .color(color(t.accent))
                        .child(ui::text(QStringLiteral("Reset")).shrink(0))
                        .on_click(act(self, [](Dashboard& d, ui::PointerEvent& e) {
                          OverviewControls* o = d.overview();
                          // The overview may be gone or the zoom already cleared by the time of
                          // the click; no redraw is requested then.
                          if (!o || !o->history_window) return;
                          o->history_window.reset();
                          e.request_redraw();
                        })));
  }

  return ui::column()
      .shrink(0)
      .pad(ui::Edges{16, 32, 16, 32})
      .bg(color(t.raised))
      .border(color(t.border), ui::Edges{0, 0, 1, 0})
      .child(header)
      .child(ui::row().h(12).shrink(0))
      .child(chart)
      .child(ui::row().h(4).shrink(0))
      .child(scrollbar);
}

}  // namespace tavro::desktop::overview
