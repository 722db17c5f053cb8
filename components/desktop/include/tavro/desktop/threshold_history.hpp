#pragma once
// The overview's threshold history: how many functions scored above a chosen
// Combined threshold at each commit of the main lineage, as a bar chart with
// a threshold slider, a month axis and a scroll bar over a zoomed window.

#include <QPainter>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavro/design/theme.hpp"
#include "tavro/desktop/data.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {
class Dashboard;
}

namespace tavro::desktop::overview {

struct ThresholdCounts {
  // Per commit: the functions whose Combined score there is strictly above
  // the threshold, or none when no function has a score at that commit.
  std::vector<std::optional<std::uint32_t>> counts;
  // Commits with a count.
  std::size_t scored = 0;
};

// Every function's Combined runs in one list, cut to the commit list, and
// how many functions have a score at each commit: what counting needs of an
// overview, whatever the threshold.
struct CombinedRuns {
  std::vector<app::SeriesRun> runs;
  std::vector<std::uint32_t> scored;  // one per commit
};
CombinedRuns combined_runs(const OverviewData& data);

// Each run adds to the commits it covers in one step, so a count costs the
// number of runs plus the number of commits.
ThresholdCounts threshold_counts(const CombinedRuns& runs, float threshold);
ThresholdCounts threshold_counts(const OverviewData& data, float threshold);

// The commits [start, end) the chart shows and the commit it selects.
struct HistoryWindow {
  std::size_t start = 0, end = 0;
  bool zoomed = false;
  std::optional<std::size_t> selected;  // none without commits
};
HistoryWindow history_window_of(std::size_t commits, std::optional<std::pair<std::size_t, std::size_t>> zoom,
                                std::optional<std::size_t> selected_commit);

struct MonthAxisLabel {
  std::string text;  // "March 2025"
  float fraction = 0;  // 0 at the window's first commit, 1 at its last
};
// Labels where the month changes along the window's ticks, at most six.
std::vector<MonthAxisLabel> month_axis_labels(std::span<const app::CommitTick> window);

// What the chart derives from the overview drawn last, kept while frames
// change neither the overview nor what each part depends on: hovering,
// zooming and panning do not count again, a threshold drag counts from the
// gathered runs alone, and the month labels follow the window.
class ThresholdHistoryCache {
 public:
  std::shared_ptr<const ThresholdCounts> counts(const OverviewData& data, float threshold);
  // One per commit of the whole list.
  std::shared_ptr<const std::vector<std::uint64_t>> activity(const OverviewData& data);
  std::shared_ptr<const std::vector<MonthAxisLabel>> labels(const OverviewData& data, std::size_t start,
                                                            std::size_t end);

 private:
  // Forgets everything derived from another overview.
  void follow(const OverviewData& data);

  // The row list is held weakly: its control block cannot be reused while the
  // key holds it, so a later overview never passes for this one.
  std::weak_ptr<const std::vector<app::FunctionQualityRow>> functions_;
  std::size_t commits_ = 0;
  bool followed_ = false;
  std::optional<CombinedRuns> runs_;
  float threshold_ = 0;
  std::shared_ptr<const ThresholdCounts> counts_;
  std::shared_ptr<const std::vector<std::uint64_t>> activity_;
  std::pair<std::size_t, std::size_t> labels_window_;
  std::shared_ptr<const std::vector<MonthAxisLabel>> labels_;
};

// The caption under the chart's title.
std::string threshold_caption(std::span<const app::CommitTick> commits, std::size_t scored,
                              std::optional<std::size_t> selected, std::optional<std::uint32_t> selected_count);
// The subject cut to its first 80 characters, or "(no commit message)".
std::string short_subject(const std::string& subject);

// Where the slider's knob sits along its track (0 to 1) for a threshold.
float slider_position(float threshold);

// A commit's activity: the larger of its files and lines changed.
std::uint64_t commit_activity(const app::CommitTick& tick);

// Paints the bars of a window of commits into `bounds`: one per commit with a
// count, or one per pixel column (the selected commit's, else the tallest)
// when the window holds more commits than the plot has columns. `activity`
// and `counts` hold one entry per commit of the window; `selected` counts
// from the window's start.
void paint_threshold_chart(QPainter& p, const ui::Rect& bounds, std::span<const std::optional<std::uint32_t>> counts,
                           std::size_t scored, std::span<const std::uint64_t> activity,
                           std::optional<std::size_t> selected, const design::Theme& theme);

// The whole section: header with the count and the slider, the chart, the
// month axis and the history scroll bar.
ui::El render_threshold_history(const design::Theme& theme, const OverviewData& data,
                                std::optional<std::size_t> selected_commit,
                                std::optional<std::pair<std::size_t, std::size_t>> history_window,
                                const std::weak_ptr<Dashboard>& self, float threshold, ThresholdHistoryCache& cache);

}  // namespace tavro::desktop::overview
