/*
 * Checks the chart of functions above a score threshold in three steps: the plain functions that
 * count, label and cache, then pointer events on a drawn dashboard, then painted pixels. The event
 * tests share one loop: put a window or selection into the overview state, draw, look up an
 * element's rectangle by id, send an event to that frame and read the state back. State lives in
 * the dashboard and geometry in the frame, so tests draw again after a change. Many expected
 * numbers can be worked out from the 40 commits of the shared fixture.
 */
#include <gtest/gtest.h>

#include <charconv>

#include <cmath>
#include <limits>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "threshold_fixture.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/threshold_history.hpp"

namespace tavro::desktop {
namespace {

using testing::draw;
using testing::FakeData;
using testing::rect_of;

using testing::forty_commits;
using testing::function;
using testing::open_with;
using testing::series;

// Three results must stay apart: no score at a commit gives nullopt, scores that are not above
// give 0, others give the number strictly above. At 0.4 and commit 12, f0 (0.9), f2 (0.5), f3
// (0.41) and f4 (0.6) are above and f1 (0.3) is not, so the count is 4.
TEST(ThresholdCounts, CountStrictlyAboveFromTheRuns) {
  const OverviewData data = forty_commits();
  struct Case {
    float threshold;
    std::size_t commit;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {0.4f, 0, 1},  {0.4f, 3, std::nullopt}, {0.4f, 4, 2},  {0.4f, 5, 3},  {0.4f, 12, 4},
      {0.4f, 20, 4}, {0.4f, 26, 4} /* NaN not above */, {0.4f, 30, 3} /* f4 ended */, {0.4f, 39, 3},
      {0.9f, 0, 0} /* equal is not above */, {0.05f, 26, 4}, {0.05f, 12, 5}, {0.95f, 12, 0},
  };
  for (const Case& c : cases) {
    const auto counted = overview::threshold_counts(data, c.threshold);
    ASSERT_EQ(counted.counts.size(), 40u);
    EXPECT_EQ(counted.counts[c.commit], c.want) << c.threshold << " at " << c.commit;
    // Commits with at least one score: all 40 but commit 3. The threshold has no influence on it,
    // so the same number is expected in each case.
    EXPECT_EQ(counted.scored, 39u);
  }
  // Every commit agrees with reading each history value one at a time.
  for (const float t : {0.05f, 0.3f, 0.4f, 0.5f, 0.95f}) {
    const auto counted = overview::threshold_counts(data, t);
    // Goes through at(k), so a slip at a run's edge shows: runs are half open, and f1 leaves {4,
    // 20} for 0.7 exactly at commit 20. NaN > t is false, so f2 adds nothing to `above` from 25 to
    // 34.
    for (std::size_t k = 0; k < 40; ++k) {
      std::uint32_t scored = 0, above = 0;
      for (const auto& row : *data.functions)
        if (auto v = row.history_for(app::QualityDimension::Combined).at(k)) {
          ++scored;
          above += *v > t ? 1 : 0;
        }
      EXPECT_EQ(counted.counts[k], scored ? std::optional<std::uint32_t>(above) : std::optional<std::uint32_t>()) << t << " at " << k;
    }
  }
  // A history longer than the commit list counts only what the list holds.
  OverviewData shorter = data;
  // The rows keep runs up to commit 40 while 10 commits are left, so counting has to stop at the
  // commit list instead of reaching past the ten results.
  shorter.commits.resize(10);
  EXPECT_EQ(overview::threshold_counts(shorter, 0.4f).counts.size(), 10u);
  EXPECT_TRUE(overview::threshold_counts(OverviewData{}, 0.4f).counts.empty());
}

// Results come back as pointers, so equality here means the stored result was returned, not merely
// that a recount gave equal numbers.
TEST(ThresholdCounts, TheCacheRecountsForAnotherThresholdOrAnotherOverview) {
  overview::ThresholdHistoryCache cache;
  auto data = std::make_unique<OverviewData>(forty_commits());
  const auto first = cache.counts(*data, 0.4f);
  EXPECT_EQ(cache.counts(*data, 0.4f), first);
  OverviewData copy = *data;  // shares the rows: the same overview
  EXPECT_EQ(cache.counts(copy, 0.4f), first);
  EXPECT_NE(cache.counts(*data, 0.9f), first);
  EXPECT_EQ(cache.counts(*data, 0.9f)->counts[0], 0u);
  // Commit 39 changed 39 * 37 mod 50 = 43 lines and touched 4 files. The activity is 43, so the
  // files are not added to it.
  const auto activity = cache.activity(*data);
  EXPECT_EQ((*activity)[39], 43u);
  EXPECT_EQ(cache.labels(*data, 0, 40)->size(), 6u);
  // The range is half open: commits 4 to 8 run from 7 February to 7 March. Taken as a start and a
  // length, 4 and 9 would reach 4 April and give a third label.
  EXPECT_EQ(cache.labels(*data, 4, 9)->size(), 2u);  // February and March
  EXPECT_EQ(cache.activity(*data), activity);
  // A new load of the same size whose rows may land where the old ones were.
  data.reset();
  // The copy shares the rows, so it has to be cleared as well before their memory can be used
  // again.
  copy = OverviewData{};
  // Old and new overview both have 40 commits and six functions, and the last threshold asked for
  // was 0.9 too, so neither sizes nor threshold tell them apart. A stale result would give no
  // count at commit 3 instead of 6, and 43 instead of 7 for commit 39.
  OverviewData next = forty_commits();
  next.commits[39].lines_changed = 7;
  next.functions = std::make_shared<const std::vector<app::FunctionQualityRow>>(
      std::vector<app::FunctionQualityRow>(6, function("all", series(40, {{0, 40, 0.95f}}))));
  EXPECT_EQ(cache.counts(next, 0.9f)->counts[3], 6u);
  EXPECT_EQ((*cache.activity(next))[39], 7u);
}

// Count and caption describe the selected commit, or the latest one when nothing is selected.
// Where scores or commits are missing, the caption becomes an explanation, and a commit without
// scores shows a dash because 0 would claim that functions were scored and none was above.
TEST(ThresholdHistory, CaptionsCountsAndSelectionFollowTheWindow) {
  const OverviewData data = forty_commits();
  OverviewData one_scored = data;
  // A single scored commit in the whole history is what brings up the "not materialized yet"
  // caption, even though commit 7 itself has a proper count of 1.
  one_scored.functions = std::make_shared<const std::vector<app::FunctionQualityRow>>(
      std::vector<app::FunctionQualityRow>{function("f", series(40, {{7, 8, 0.8f}}))});
  // Commit 39 tries the shortened numbers and the cut subject, commit 38 the empty subject. The 3
  // and 6 expected for commit 38 are 38 mod 7 and 38 * 37 mod 50.
  OverviewData big = data;
  big.commits[39].files_changed = 12500;
  big.commits[39].lines_changed = 3400000;
  big.commits[39].subject = std::string(90, 'x');
  big.commits[38].subject.clear();
  using Window = std::optional<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    const OverviewData* data;
    std::optional<std::size_t> selected;
    Window zoom;
    std::string count, caption;
  };
  const Case cases[] = {
      {"latest commit by default", &data, std::nullopt, std::nullopt, "3", "change 39 \u00b7 4 touched \u00b7 43 changed"},
      {"selection clamped into the zoom", &data, 2, Window{{4, 12}}, "2", "change 4 \u00b7 4 touched \u00b7 48 changed"},
      {"a commit nothing scored", &data, 3, std::nullopt, "\u2014",
       "Quality scores were not materialized for this commit."},
      {"one scored commit", &one_scored, 7, std::nullopt, "1",
       "Historical quality scores are not materialized yet; showing the latest indexed snapshot."},
      {"no commits", nullptr, std::nullopt, std::nullopt, "\u2014",
       "Time series available after the first re-index of a git repository."},
      {"large numbers and a long subject", &big, 39, std::nullopt, "3",
       std::string(80, 'x') + " \u00b7 12.5k touched \u00b7 3.4M changed"},
      {"an empty subject", &big, 38, std::nullopt, "3", "(no commit message) \u00b7 3 touched \u00b7 6 changed"},
  };
  // Each of these characters takes three bytes in UTF-8, so 80 of them are 240 bytes. A cut at 80
  // bytes would keep 26 whole characters and split the next.
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "\u6f22";
  EXPECT_EQ(overview::short_subject(cjk), cjk.substr(0, 80 * 3));  // cut between characters
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = open_with(f, c.data ? *c.data : OverviewData{});
    // Both values go straight into the state, without an event handler that could adjust them, so
    // drawing itself has to cope with selection 2 outside the window 4 to 12 and show commit 4.
    d->overview()->selected_commit = c.selected;
    d->overview()->history_window = c.zoom;
    auto drawn = draw(d);
    EXPECT_TRUE(testing::shows(drawn.frame, "Functions above threshold")) << c.name;
    EXPECT_TRUE(testing::shows(drawn.frame, c.count)) << c.name;
    EXPECT_TRUE(testing::shows(drawn.frame, c.caption)) << c.name;
    EXPECT_TRUE(testing::shows(drawn.frame, "0.40")) << c.name;
    EXPECT_EQ(drawn.frame.find("overview-history-zoom-reset") != nullptr, c.zoom.has_value()) << c.name;
  }
}

// A label marks the first commit of a month, placed at index / (count - 1). Ten months are thinned
// to six with the first and last kept: i * 9 / 5 rounded down for i = 0 to 5 gives the indices
// listed below.
TEST(ThresholdHistory, MonthLabelsMarkEachNewMonthAndKeepSixAtMost) {
  std::vector<app::CommitTick> ticks(40);
  for (std::size_t i = 0; i < ticks.size(); ++i)
    ticks[i].committed_at = 1736467200 + static_cast<std::int64_t>(i) * 7 * 86400;
  // With commit 0 skipped, January starts at commit 1, which moves its label from 0 to 1/39.
  ticks[0].committed_at = 0;  // unknown: skipped
  const auto labels = overview::month_axis_labels(ticks);
  // Ten months from January to October 2025, reduced to indices 0, 1, 3, 5, 7, 9.
  std::vector<std::string> texts;
  for (const auto& l : labels) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"January 2025", "February 2025", "April 2025", "June 2025",
                                             "August 2025", "October 2025"}));
  EXPECT_FLOAT_EQ(labels[0].fraction, 1.0f / 39);
  EXPECT_FLOAT_EQ(labels[1].fraction, 4.0f / 39);  // 31 January is commit 3, 7 February commit 4

  struct Case {
    std::int64_t at;
    std::string text;
  };
  const Case cases[] = {
      {951782400, "February 2000"},       // 29 February 2000
      {-86400, ""},                        // before 1970: skipped like an unknown time
      {4102444800, "January 2100"},
      {std::numeric_limits<std::int64_t>::max(), "January 1970"},  // the year overflows
  };
  for (const Case& c : cases) {
    app::CommitTick one;
    one.committed_at = c.at;
    const auto got = overview::month_axis_labels(std::span(&one, 1));
    if (c.text.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.text;
    // The year, the last four characters, is compared in each case that yields a label. The full
    // text is compared only for times in range, so the month of the overflowing time is left open.
    EXPECT_EQ(got[0].text.substr(got[0].text.size() - 4), c.text.substr(c.text.size() - 4)) << got[0].text;
    if (c.at != std::numeric_limits<std::int64_t>::max()) {
      EXPECT_EQ(got[0].text, c.text);
    }
    // With one commit, count - 1 is 0. The fraction must still be 0 and not the NaN of 0 / 0.
    EXPECT_EQ(got[0].fraction, 0.0f);
  }
}

// Window coordinates of the pointer over commit `i` of a chart showing `n`.
float commit_x(const ui::Rect& chart, std::size_t i, std::size_t n) {
  // The plot loses 44 px to the gutter on the left and 8 px on the right, 52 in all. `i` counts
  // from the start of the window, and the added half reaches the column's middle: in a chart 452
  // px wide with 40 commits, u is 10 and commit 3 lies at 44 + 35 = 79.
  const float u = (chart.w - 52) / static_cast<float>(n);
  return chart.x + 44 + u * (static_cast<float>(i) + 0.5f);
}

// The slider maps a position to 0.05 + 0.9 * position^2.2, which gives low thresholds more of its
// length: halfway is about 0.246. A press sets the value and starts the drag, and the setting is
// written on release.
TEST(ThresholdHistory, SliderPressDragAndRelease) {
  struct Case {
    float at;  // along the slider
    float want;
  };
  const Case cases[] = {{0, 0.05f}, {1, 0.95f}, {0.5f, 0.05f + 0.9f * std::pow(0.5f, 2.2f)}};
  // The stored text is the shortest that reads back to the very same float.
  auto expect_stored = [](const FakeData& f, float threshold, const char* exact) {
    // ASSERT leaves only this lambda. That is enough to guard the access to the first write below,
    // while the calling test goes on.
    ASSERT_EQ(f.setting_writes.size(), 1u);
    const std::string prefix = "overview.threshold=";
    ASSERT_EQ(f.setting_writes[0].rfind(prefix, 0), 0u);
    const std::string text = f.setting_writes[0].substr(prefix.size());
    if (exact) {
      EXPECT_EQ(text, exact);
    }
    float back = 0;
    // The comparison after this is exact on purpose: a text rounded too far would read back as a
    // neighbouring float.
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, threshold) << text;
    EXPECT_LE(text.size(), 11u) << text;  // "0." and at most nine digits
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = open_with(f, forty_commits());
    auto drawn = draw(d);
    const auto slider = rect_of(drawn.frame, "OVERVIEW-ThresholdSlider");
    ASSERT_TRUE(slider);
    EXPECT_TRUE(drawn.frame.press(slider->x + c.at * slider->w, slider->y + 8, false));
    EXPECT_NEAR(d->overview()->threshold, c.want, 1e-5) << c.at;
    EXPECT_TRUE(d->overview()->threshold_dragging);
    // Released at the window's corner: a drag begun on the slider ends wherever the pointer is.
    EXPECT_TRUE(drawn.frame.release(0, 0, std::nullopt));
    expect_stored(*f, d->overview()->threshold, c.at == 0 ? "0.05" : c.at == 1 ? "0.95" : nullptr);
  }
  EXPECT_NEAR(0.05f + 0.9f * std::pow(0.5f, 2.2f), 0.2459f, 1e-4);

  // A drag while zoomed leaves the window; the release stores the value once
  // as its shortest text; a release without a press stores nothing.
  auto f = std::make_shared<FakeData>();
  auto d = open_with(f, forty_commits());
  // A window gives the scroll bar something to pan, so the move across it below would shift {10,
  // 20} if the drag did not belong to the slider.
  d->overview()->history_window = std::pair<std::size_t, std::size_t>{10, 20};
  auto drawn = draw(d);
  const auto slider = *rect_of(drawn.frame, "OVERVIEW-ThresholdSlider");
  const auto bar = *rect_of(drawn.frame, "OVERVIEW-HistoryScrollbar");
  EXPECT_FALSE(drawn.frame.release(slider.x + 5, slider.y + 8, std::nullopt));
  EXPECT_TRUE(f->setting_writes.empty());
  // Each event goes to a newly drawn frame, so the drag has to be remembered in the overview state
  // and not in the frame that took the press.
  drawn.frame.press(slider.x + 10, slider.y + 8, false);
  drawn = draw(d);
  drawn.frame.move(slider.x + 0.3f * slider.w, 600, true);  // anywhere in the window
  drawn = draw(d);
  drawn.frame.move(slider.x + 0.7f * slider.w, bar.y + 10, true);  // over the scroll bar
  drawn = draw(d);
  EXPECT_TRUE(drawn.frame.release(slider.x + 0.7f * slider.w, bar.y + 10, std::nullopt));
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{10, 20}));
  // 0.7^2.2 is about 0.456, so the drag ends near 0.461.
  const float moved = 0.05f + 0.9f * std::pow(0.7f, 2.2f);
  EXPECT_NEAR(d->overview()->threshold, moved, 1e-5);
  expect_stored(*f, d->overview()->threshold, nullptr);
  EXPECT_FALSE(draw(d).frame.release(0, 0, std::nullopt));
  EXPECT_EQ(f->setting_writes.size(), 1u);
}

TEST(ThresholdHistory, HoverSelectsTheCommitUnderThePointer) {
  auto f = std::make_shared<FakeData>();
  auto d = open_with(f, forty_commits());
  struct Case {
    std::optional<std::pair<std::size_t, std::size_t>> zoom;
    float at;  // commits along the plot, or a side
    std::size_t want;
  };
  // Positions off the plot take the nearest end: -2 is tried 10 px into the gutter and picks
  // commit 0, 45 is tried 2 px from the right edge and picks 39. In the window from 10, column 3
  // is commit 13. Neighbouring cases want different commits, so a move without effect fails.
  const Case cases[] = {
      {std::nullopt, 0, 0},   {std::nullopt, 17, 17},  {std::nullopt, 39, 39}, {std::nullopt, -2, 0} /* gutter */,
      {std::nullopt, 45, 39} /* margin */, {std::pair<std::size_t, std::size_t>{10, 20}, 3, 13},
  };
  for (const Case& c : cases) {
    d->overview()->history_window = c.zoom;
    auto drawn = draw(d);
    const auto chart = *rect_of(drawn.frame, "overview-threshold-chart");
    const std::size_t n = c.zoom ? c.zoom->second - c.zoom->first : 40;
    const float x = c.at < 0                           ? chart.x + 10
                    : c.at >= static_cast<float>(n) ? chart.x + chart.w - 2
                                                     : commit_x(chart, static_cast<std::size_t>(c.at), n);
    EXPECT_TRUE(drawn.frame.move(x, chart.y + 40, false));
    EXPECT_EQ(d->overview()->selected_commit, c.want) << c.at;
  }
}

TEST(ThresholdHistory, ControlWheelZoomsAroundThePointerCommit) {
  auto f = std::make_shared<FakeData>();
  auto d = open_with(f, forty_commits());
  auto drawn = draw(d);
  auto chart = *rect_of(drawn.frame, "overview-threshold-chart");
  // Without Control the event passes on and nothing zooms.
  EXPECT_FALSE(drawn.frame.wheel(commit_x(chart, 20, 40), chart.y + 40, 360, false));
  EXPECT_FALSE(d->overview()->history_window);
  EXPECT_TRUE(drawn.frame.wheel(commit_x(chart, 20, 40), chart.y + 40, 360, true));
  ASSERT_TRUE(d->overview()->history_window);
  const auto [start, end] = *d->overview()->history_window;
  EXPECT_EQ(end - start, 31u);
  // 20 - 20/39 * 30 is 4.6, rounded to 5. Commit 20 then lies 15/30 along the new window, as near
  // to its old place as whole commits allow.
  EXPECT_EQ(start, 5u);  // commit 20 keeps its place: 20/39 of the way
  EXPECT_EQ(d->overview()->selected_commit, 20u);
  // Zooming on never shows fewer than eight commits.
  for (int i = 0; i < 12; ++i) {
    drawn = draw(d);
    chart = *rect_of(drawn.frame, "overview-threshold-chart");
    const auto [s, e] = *d->overview()->history_window;
    // Keeps the pointer on commit 20, whose column is 20 - s: in the window 5 to 36 that is column
    // 15 of 31. The subtraction is unsigned and would wrap if a zoom left commit 20 before the
    // window.
    drawn.frame.wheel(commit_x(chart, 20 - s, e - s), chart.y + 40, 360, true);
  }
  const auto [s, e] = *d->overview()->history_window;
  EXPECT_EQ(e - s, 8u);
  EXPECT_TRUE(s <= 20 && 20 < e);
  // Zooming out far enough shows the whole history again.
  for (int i = 0; i < 12; ++i) draw(d).frame.wheel(chart.x + 100, chart.y + 40, -360, true);
  // The whole history is an unset window, not {0, 40}. The reset button is shown by the same test,
  // whether a window is set.
  EXPECT_FALSE(d->overview()->history_window);
}

TEST(ThresholdHistory, ScrollBarPressAndDragPanAndResetKeepsTheSelection) {
  auto f = std::make_shared<FakeData>();
  auto d = open_with(f, forty_commits());
  // Unzoomed, the bar has nothing to pan.
  auto drawn = draw(d);
  auto bar = *rect_of(drawn.frame, "OVERVIEW-HistoryScrollbar");
  EXPECT_FALSE(drawn.frame.press(bar.x + bar.w / 2, bar.y + 10, false));
  drawn.frame.release(bar.x + bar.w / 2, bar.y + 10, std::nullopt);
  EXPECT_FALSE(d->overview()->history_window);

  d->overview()->history_window = std::pair<std::size_t, std::size_t>{0, 10};
  d->overview()->selected_commit = 5;
  drawn = draw(d);
  bar = *rect_of(drawn.frame, "OVERVIEW-HistoryScrollbar");
  // The track starts after 44 px, in line with the chart's plot, and stops 72 px before the right
  // end, where the reset button lives.
  const float track = bar.w - 44 - 72;
  // A press places the window: the track's fraction times the 30 free commits.
  EXPECT_TRUE(drawn.frame.press(bar.x + 44 + track / 2, bar.y + 10, false));
  // Half the track gives 0.5 * 30 = 15. The selected commit 5 is now outside the window and moves
  // to its nearest commit, 15.
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{15, 25}));
  EXPECT_EQ(d->overview()->selected_commit, 15u);
  drawn = draw(d);
  // 0.8 * 30 = 24. The next move goes left of the track, where the fraction stops at 0. Both keep
  // the window ten commits wide.
  EXPECT_TRUE(drawn.frame.move(bar.x + 44 + track * 0.8f, 10, true));  // the drag follows anywhere
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{24, 34}));
  drawn = draw(d);
  EXPECT_TRUE(drawn.frame.move(bar.x - 50, 10, true));
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{0, 10}));
  drawn.frame.release(0, 10, std::nullopt);
  drawn = draw(d);
  // If the drag were still on, the track's end would give {30, 40}.
  EXPECT_FALSE(drawn.frame.move(bar.x + 44 + track, 10, true));  // released: no pan
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{0, 10}));

  // Reset lives at the bar's right end: its press does not pan first.
  d->overview()->history_window = std::pair<std::size_t, std::size_t>{10, 20};
  // A press that reached the bar would pan to the end and pull the selection out of 10 to 19, so
  // finding commit 12 still selected after the reset shows that it did not.
  d->overview()->selected_commit = 12;
  drawn = draw(d);
  const auto reset = *rect_of(drawn.frame, "overview-history-zoom-reset");
  const QPointF at(reset.x + reset.w / 2, reset.y + reset.h / 2);
  drawn.frame.press(static_cast<float>(at.x()), static_cast<float>(at.y()), false);
  EXPECT_TRUE(drawn.frame.release(static_cast<float>(at.x()), static_cast<float>(at.y()), at));
  EXPECT_FALSE(d->overview()->history_window);
  EXPECT_EQ(d->overview()->selected_commit, 12u);
  EXPECT_FALSE(draw(d).frame.find("overview-history-zoom-reset"));
}

// Pixels against the data: each expected colour is the theme colour at its
// alpha over the section's background.
QColor over(QColor top, float alpha, QColor under) {
  // Blends one channel and rounds it: at alpha 0.1, 200 over 20 gives 20 + 18 = 38.
  auto mix = [&](int a, int b) {
    return static_cast<int>(std::lround(alpha * static_cast<float>(a) + (1 - alpha) * static_cast<float>(b)));
  };
  return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

// Reads the pixel that contains the point, so x = 145.5 means column 145. Two steps of difference
// per channel leave room for rounding while blending.
void expect_pixel(const QImage& image, float x, float y, QColor want, const std::string& what) {
  const QColor got = image.pixelColor(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
  const bool close = std::abs(got.red() - want.red()) <= 2 && std::abs(got.green() - want.green()) <= 2 &&
                     std::abs(got.blue() - want.blue()) <= 2;
  EXPECT_TRUE(close) << what << " at " << x << "," << y << ": got " << got.name().toStdString() << ", want "
                     << want.name().toStdString();
}

// Repeats the layout's arithmetic from the data and samples points just inside and just outside
// each shape, so a shape that is a few pixels off fails.
TEST(ThresholdHistory, BarsKnobThumbAndLabelsSitWhereTheDataSays) {
  auto f = std::make_shared<FakeData>();
  const OverviewData data = forty_commits();
  auto d = open_with(f, data);
  d->overview()->history_window = std::pair<std::size_t, std::size_t>{4, 24};
  d->overview()->selected_commit = 12;
  const design::Theme t = design::Theme::dark_theme();
  const QColor bg = color(t.raised);
  auto drawn = draw(d);
  const QImage& img = drawn.image;

  // Bars: window commits 4..23 with their counts; the selected one opaque.
  const auto chart = *rect_of(drawn.frame, "overview-threshold-chart");
  const auto counts = overview::threshold_counts(data, 0.4f).counts;
  // Each commit gets u px, of which 1 px stays free between bars, so (u - 1) / 2 below is the
  // middle of a bar.
  const float w = chart.w - 52, h = 90, top = chart.y + 8, u = w / 20;
  std::uint32_t peak = 0;
  // Starts at 1 so that the share below has no zero divisor when the window holds no activity.
  std::uint64_t busiest = 1;
  for (std::size_t k = 4; k < 24; ++k) {
    peak = std::max(peak, counts[k].value_or(0));
    busiest = std::max(busiest, overview::commit_activity(data.commits[k]));
  }
  for (std::size_t i = 0; i < 20; ++i) {
    const std::size_t k = 4 + i;
    ASSERT_TRUE(counts[k]);
    // Height follows the count: commit 4 has 2 against a peak of 4, so 45 of 90 px. Opacity
    // follows the activity, from 0.18 for none to 0.90 for the busiest commit of the window,
    // except that the selected one has 0.95.
    const float height = std::max(h * static_cast<float>(*counts[k]) / static_cast<float>(peak), 1.0f);
    const float share = static_cast<float>(overview::commit_activity(data.commits[k])) / static_cast<float>(busiest);
    const float alpha = k == 12 ? 0.95f : 0.18f + 0.72f * share;
    const float x = chart.x + 44 + u * static_cast<float>(i) + (u - 1) / 2;
    expect_pixel(img, x, top + h - 3, over(color(t.red), alpha, bg), "bar " + std::to_string(k));
    expect_pixel(img, x, top + h - height - 2, bg, "above bar " + std::to_string(k));
  }

  // The knob of 0.40 sits 0.651 along the slider.
  const auto slider = *rect_of(drawn.frame, "OVERVIEW-ThresholdSlider");
  // The slider's curve backwards: (0.35 / 0.9)^(1 / 2.2) is 0.651.
  EXPECT_NEAR(overview::slider_position(0.4f), 0.651f, 0.001f);
  const float cx = slider.x + 0.651f * slider.w, cy = slider.y + 10;
  // These samples hold for a knob that reaches beyond 4 px from its centre but not to 9 px. The
  // fill on its left must be thinner than the knob, as 4 px above the centre line is already
  // background.
  expect_pixel(img, cx + 4, cy, color(t.accent), "knob right");
  expect_pixel(img, cx, cy - 4, color(t.accent), "knob top");
  expect_pixel(img, cx + 9, cy, over(color(t.ink), 0.1f, bg), "track past the knob");
  expect_pixel(img, cx - 9, cy - 4, bg, "above the fill");

  // The thumb covers 20 of 40 commits from commit 4 of the track.
  const auto bar = *rect_of(drawn.frame, "OVERVIEW-HistoryScrollbar");
  const float track = bar.w - 44 - 72, left = bar.x + 44 + track * 4 / 40, right = left + track * 20 / 40;
  const QColor empty = over(color(t.ink), 0.1f, bg);
  expect_pixel(img, left - 3, bar.y + 10, empty, "track before the thumb");
  expect_pixel(img, left + 3, bar.y + 10, color(t.accent), "thumb start");
  expect_pixel(img, right - 3, bar.y + 10, color(t.accent), "thumb end");
  expect_pixel(img, right + 3, bar.y + 10, empty, "track after the thumb");

  // Month labels: ink only around their fractions of the strip.
  const auto labels = overview::month_axis_labels(std::span(data.commits).subspan(4, 20));
  // Fractions count within the window: March begins at commit 8, the fifth of the 20 shown, so its
  // label belongs at 4/19.
  ASSERT_EQ(labels.size(), 5u);  // February to June 2025
  const float sx = chart.x + 44, sw = chart.w - 52, sy = chart.y + chart.h - 16;
  // One flag for each pixel column of the 16 px strip at the chart's foot. A column has ink when a
  // pixel differs from the background by more than 30 over the three channels together, which
  // passes over faint differences.
  std::vector<bool> ink(static_cast<std::size_t>(sw), false);
  for (int x = 0; x < static_cast<int>(sw); ++x)
    for (int y = 0; y < 16; ++y) {
      const QColor c = img.pixelColor(static_cast<int>(sx) + x, static_cast<int>(sy) + y);
      if (std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) + std::abs(c.blue() - bg.blue()) > 30)
        ink[static_cast<std::size_t>(x)] = true;
    }
  std::vector<std::pair<float, float>> runs;  // ink clusters, split by gaps of 20 px
  for (std::size_t x = 0; x < ink.size(); ++x) {
    if (!ink[x]) continue;
    // Gaps between letters and words stay within 20 px and join one cluster, so the count of
    // clusters matches the labels only if neighbouring labels are further apart than that.
    if (runs.empty() || static_cast<float>(x) - runs.back().second > 20) runs.push_back({float(x), float(x)});
    runs.back().second = static_cast<float>(x);
  }
  ASSERT_EQ(runs.size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Labels near the ends are pushed inward to stay whole: up to 0.04 the text starts at the left
    // edge, from 0.96 it ends at the right edge, and between them it is centred on its fraction.
    // February, at 0, starts at the edge.
    const float at = labels[i].fraction;
    if (at <= 0.04f) {
      EXPECT_NEAR(runs[i].first, 0, 2) << labels[i].text;
    } else if (at >= 0.96f) {
      EXPECT_NEAR(runs[i].second, sw - 1, 2) << labels[i].text;
    } else {
      EXPECT_NEAR((runs[i].first + runs[i].second) / 2, at * sw, 3) << labels[i].text;
    }
  }
}

TEST(ThresholdHistory, ManyCommitsPaintOneBarPerColumnAndKeepTheSelected) {
  // 2,000 commits over 200 columns; only column 100 (commits 1000 to 1009)
  // has counts: 4, with 9 at commit 1003 and 1 at commit 1005.
  std::vector<std::optional<std::uint32_t>> counts(2000);
  for (std::size_t i = 1000; i < 1010; ++i) counts[i] = 4;
  counts[1003] = 9;
  counts[1005] = 1;
  std::vector<std::uint64_t> activity(2000, 1);
  const design::Theme t = design::Theme::dark_theme();
  const QColor bg = color(t.raised);
  QImage img(300, 124, QImage::Format_ARGB32_Premultiplied);
  // Wipes the image on each call, so a bar from the call before cannot be sampled. The width of
  // 252 leaves 200 px of plot, ten commits to a column.
  auto paint = [&](std::optional<std::size_t> selected) {
    img.fill(bg);
    QPainter p(&img);
    overview::paint_threshold_chart(p, {0, 0, 252, 124}, counts, 2000, activity, selected, t);
  };
  // The tallest stands for its column, 90 px high at x = 44 + 0.1 * 1003.
  paint(std::nullopt);
  // All activities are equal, so the share is 1 and the opacity 0.18 + 0.72 = 0.9.
  expect_pixel(img, 145.5f, 8 + 90 - 3, over(color(t.red), 0.9f, bg), "tallest bar");
  expect_pixel(img, 145.5f, 8 + 10, over(color(t.red), 0.9f, bg), "tallest bar top");
  expect_pixel(img, 147.5f, 8 + 90 - 3, bg, "nothing beside it");
  // Selected, commit 1005 stands for the column instead, at its own height.
  paint(1005);
  expect_pixel(img, 145.5f, 8 + 90 - 3, over(color(t.red), 0.95f, bg), "selected bar");
  // The 9 of commit 1003 still sets the scale although its bar is not drawn: a count of 1 is 90 /
  // 9 = 10 px high, so 3 px above the base is bar and 12 px above it is background.
  expect_pixel(img, 145.5f, 8 + 90 - 12, bg, "above the selected bar");
}

}  // namespace
}  // namespace tavro::desktop
