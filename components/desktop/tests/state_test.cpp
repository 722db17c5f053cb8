/*
 * Tests the Dashboard's state without drawing anything: how settings are read and stored, and how
 * the overview's history window is placed and zoomed. FakeData stands in for the store and records
 * each setting written, and two dashboards given the same instance show whether a value persists.
 * The tables of cases build a new dashboard per case, so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include "fake_data.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

TEST(DashboardState, AFreshStoreGivesTheLightThemeAllPanelsAndAnEmptyStartScreen) {
  auto f = std::make_shared<FakeData>();
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  EXPECT_FALSE(d->theme.dark);
  // With no stored value a panel is visible, so hiding one takes an explicit setting.
  EXPECT_TRUE(d->show_sidebar && d->show_outline && d->show_inspector);
  EXPECT_FALSE(d->keymap_open);
  ASSERT_TRUE(std::holds_alternative<StartRoute>(d->route));
  EXPECT_TRUE(std::get<StartRoute>(d->route).tiles.empty());
  EXPECT_TRUE(d->index_queue.waiting.empty());
  EXPECT_EQ(d->load_overview_threshold(), 0.4f);
}

TEST(DashboardState, StoredSettingsAreReadStrictly) {
  // One set of stored settings and the state expected from it. The name is printed when a check
  // fails.
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    bool dark, sidebar, outline, inspector;
    float threshold;
  };
  // Only the exact text "dark" selects the dark theme. A stored panel value other than the exact
  // "true" hides the panel in these cases, even "1" or "TRUE". A threshold must be a number in
  // full: 2 and -1 are limited to 0.95 and 0.05, while "x" and "0.5x" give the default 0.4.
  const Case cases[] = {
      {"dark", {{"theme", "dark"}}, true, true, true, true, 0.4f},
      {"capital Dark", {{"theme", "Dark"}}, false, true, true, true, 0.4f},
      {"trailing blank", {{"theme", "dark "}}, false, true, true, true, 0.4f},
      {"panel digit one", {{"panel.outline", "1"}}, false, true, false, true, 0.4f},
      {"panel TRUE", {{"panel.sidebar", "TRUE"}, {"panel.inspector", "false"}}, false, false, true, false, 0.4f},
      {"panel true", {{"panel.sidebar", "true"}}, false, true, true, true, 0.4f},
      {"threshold 2", {{"overview.threshold", "2"}}, false, true, true, true, 0.95f},
      {"threshold -1", {{"overview.threshold", "-1"}}, false, true, true, true, 0.05f},
      {"threshold x", {{"overview.threshold", "x"}}, false, true, true, true, 0.4f},
      {"threshold 0.55", {{"overview.threshold", "0.55"}}, false, true, true, true, 0.55f},
      {"threshold with junk", {{"overview.threshold", "0.5x"}}, false, true, true, true, 0.4f},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    // Settings are filled in before the dashboard is built, because they are read at that point.
    f->settings = c.settings;
    auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
    EXPECT_EQ(d->theme.dark, c.dark) << c.name;
    EXPECT_EQ(d->show_sidebar, c.sidebar) << c.name;
    EXPECT_EQ(d->show_outline, c.outline) << c.name;
    EXPECT_EQ(d->show_inspector, c.inspector) << c.name;
    EXPECT_EQ(d->load_overview_threshold(), c.threshold) << c.name;
  }
}

TEST(DashboardState, AnUnreadableStoreFallsBackToDefaultsAndTilesSayIndexUnavailable) {
  auto f = std::make_shared<FakeData>();
  // Both stored values differ from the defaults, so seeing defaults below proves that the failure
  // was handled and the values weren't used.
  f->settings = {{"theme", "dark"}, {"panel.sidebar", "false"}};
  f->store_fails = true;
  // The project list can still be read when the store fails, which is why a tile appears at all.
  f->projects = {{"a", "/a", 1, 0}};
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  EXPECT_FALSE(d->theme.dark);
  EXPECT_TRUE(d->show_sidebar);
  const auto& tiles = std::get<StartRoute>(d->route).tiles;
  ASSERT_EQ(tiles.size(), 1u);
  ASSERT_TRUE(tiles[0].note.has_value());
  EXPECT_EQ(**tiles[0].note, "index unavailable");
  EXPECT_FALSE(tiles[0].ready);
  // An unreadable store doesn't put its projects in line for indexing.
  EXPECT_TRUE(d->index_queue.waiting.empty());
}

TEST(DashboardState, TogglesAndAFinishedDragAreStoredAndReadByTheNextDashboard) {
  auto f = std::make_shared<FakeData>();
  // A project has to be open here, because the threshold and its drag belong to the overview.
  auto d = testing::open_fixture(f);
  d->toggle_theme();
  d->toggle_panel(0);
  // Toggling the same panel twice must write twice; the list below expects both outline values, in
  // order.
  d->toggle_panel(2);
  d->toggle_panel(2);
  EXPECT_FALSE(d->end_overview_threshold_drag());  // a drag that never started stores nothing
  d->overview()->threshold_dragging = true;
  d->overview()->threshold = 0.55f;
  EXPECT_TRUE(d->end_overview_threshold_drag());
  // The first call ended the drag, so a second one finds nothing to store.
  EXPECT_FALSE(d->end_overview_threshold_drag());
  // Comparing the whole list also catches extra writes, such as one from a drag that never began.
  EXPECT_EQ(f->setting_writes, (std::vector<std::string>{"theme=dark", "panel.sidebar=false", "panel.outline=false",
                                                         "panel.outline=true", "overview.threshold=0.55"}));
  auto next = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  EXPECT_TRUE(next->theme.dark);
  EXPECT_FALSE(next->show_sidebar);
  EXPECT_TRUE(next->show_outline);
  EXPECT_EQ(next->load_overview_threshold(), 0.55f);
  d->toggle_theme();
  // Toggling back must restore the complete light theme, not just its dark flag.
  EXPECT_EQ(d->theme, design::Theme::light_theme());
}

// Checks where a requested window ends up, what happens to the selected commit, and whether the
// call reports a change.
TEST(OverviewControls, HistoryWindowPlacement) {
  struct Case {
    const char* name;
    // A window is a pair of first commit and one past the last, so {2, 12} covers ten commits. No
    // value means the whole history.
    std::optional<std::pair<std::size_t, std::size_t>> window;
    std::optional<std::size_t> cursor;
    std::size_t start, visible, total;
    bool changed;
    std::optional<std::pair<std::size_t, std::size_t>> want_window;
    std::optional<std::size_t> want_cursor;
  };
  using W = std::pair<std::size_t, std::size_t>;
  // A window that would run past the end is moved back: start 5 with 10 visible of 12 becomes {2,
  // 12}, and a cursor at 0 rises to 2. Showing everything removes the window and leaves the cursor
  // as it was. Asking for the window already in place reports no change.
  const Case cases[] = {
      {"placed at the end", std::nullopt, 0, 5, 10, 12, true, W{2, 12}, 2},
      {"no cursor becomes the start", std::nullopt, std::nullopt, 5, 10, 12, true, W{2, 12}, 2},
      {"same window", W{2, 12}, 4, 5, 10, 12, false, W{2, 12}, 4},
      {"visible equals total removes", W{2, 12}, 4, 0, 12, 12, true, std::nullopt, 4},
      {"visible equals total without a window", std::nullopt, 4, 0, 12, 12, false, std::nullopt, 4},
      {"whole history removes", W{2, 12}, 4, 0, 11, 11, true, std::nullopt, 4},
      {"cursor clamped into the window", W{0, 4}, 1, 3, 4, 20, true, W{3, 7}, 3},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = testing::open_fixture(f);
    d->overview()->history_window = c.window;
    // The starting state is set directly, so each case tests a single call.
    d->overview()->selected_commit = c.cursor;
    EXPECT_EQ(d->set_overview_history_window(c.start, c.visible, c.total), c.changed) << c.name;
    EXPECT_EQ(d->overview()->history_window, c.want_window) << c.name;
    EXPECT_EQ(d->overview()->selected_commit, c.want_cursor) << c.name;
  }
}

TEST(OverviewControls, HistoryZoom) {
  using W = std::pair<std::size_t, std::size_t>;
  struct Case {
    const char* name;
    std::optional<W> window;
    std::size_t anchor, total;
    // A positive delta zooms in and a negative one zooms out.
    float delta;
    bool changed;
    std::optional<std::size_t> width;  // of the window afterwards; none = whole history
  };
  // The widths agree with old width times (1 - delta), with delta held between -0.6 and 0.35: 100
  // becomes 65 and 10 becomes 16. The result is at least 8, so 6 widened by a tenth gives 8. When
  // it reaches the total, as 40 times 1.6 = 64 does for 50 commits, the window is dropped.
  const Case cases[] = {
      {"8 commits never zoom", std::nullopt, 3, 8, 0.35f, false, std::nullopt},
      {"large zoom in on 100", std::nullopt, 50, 100, 5.0f, true, 65},
      {"large zoom out from 10", W{20, 30}, 25, 100, -5.0f, true, 16},
      {"6 widens to the minimum 8", W{0, 6}, 2, 100, -0.1f, true, 8},
      {"9 narrows to 8", W{0, 9}, 4, 100, 0.06f, true, 8},
      {"zoom out to everything", W{0, 40}, 10, 50, -0.6f, true, std::nullopt},
      {"out with no window", std::nullopt, 10, 50, -0.5f, false, std::nullopt},
      {"tiny delta", W{0, 20}, 10, 50, 1e-8f, false, 20},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = testing::open_fixture(f);
    d->overview()->history_window = c.window;
    EXPECT_EQ(d->adjust_overview_history_zoom(c.anchor, c.total, c.delta), c.changed) << c.name;
    const auto& w = d->overview()->history_window;
    if (c.width) {
      ASSERT_TRUE(w.has_value()) << c.name;
      EXPECT_EQ(w->second - w->first, *c.width) << c.name;
      // The cursor is checked only after a change, since a zoom that does nothing may leave it
      // unset and reading it would be invalid.
      if (c.changed) {
        EXPECT_LE(w->first, *d->overview()->selected_commit) << c.name;
        EXPECT_LT(*d->overview()->selected_commit, w->second) << c.name;
      }
    } else {
      EXPECT_FALSE(w.has_value()) << c.name;
    }
  }
}

TEST(OverviewControls, ZoomingKeepsTheAnchorInPlaceAndMovesTheCursorToIt) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  // The anchor is the last commit, so the 65 remaining commits are 35 to 99 and it stays at the
  // right edge.
  ASSERT_TRUE(d->adjust_overview_history_zoom(99, 100, 0.35f));
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{35, 100}));
  EXPECT_EQ(d->overview()->selected_commit, 99u);
  EXPECT_FALSE(d->adjust_overview_history_zoom(3, 1, 0.2f));  // one commit: nothing to zoom
}

TEST(OverviewControls, OperationsOutsideAnOverviewChangeNothing) {
  auto f = std::make_shared<FakeData>();
  // This dashboard is still on the start screen and has no overview to act on, so each call must
  // return false.
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  EXPECT_FALSE(d->set_overview_history_window(0, 5, 10));
  EXPECT_FALSE(d->adjust_overview_history_zoom(0, 10, 0.3f));
  EXPECT_FALSE(d->end_overview_threshold_drag());
}

}  // namespace
}  // namespace tavro::desktop
