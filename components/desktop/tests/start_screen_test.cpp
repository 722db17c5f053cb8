/*
 * Checks the start screen from the text and colour helpers up to the drawn rows. The helper tests
 * call plain functions with fixed inputs. The fixture tests build a Dashboard over FakeData, put
 * hand-made tiles into its route, draw a frame and then look for texts, element ids or captured
 * nodes in it. A frame shows the state at the time of drawing, so tiles are set before each draw.
 */
#include <gtest/gtest.h>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/start_screen.hpp"

namespace tavro::desktop {
namespace {

using testing::draw;
using testing::FakeData;
using testing::shows;
using Kind = ProjectRebuildState::Kind;

TEST(StartScreenText, CountsAndAgesFollowTheirRules) {
  // Numbers below 10000 are printed whole, and larger ones get one decimal and a unit. The unit is
  // chosen before rounding: 999999 is still under a million, so 999.999 thousand rounds to
  // "1000.0k" rather than "1.0M".
  const std::pair<std::uint64_t, const char*> counts[] = {
      {0, "0"}, {9999, "9999"}, {10000, "10.0k"}, {12345, "12.3k"}, {999999, "1000.0k"}, {1000000, "1.0M"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(tile_count_text(n), text) << n;

  // A fixed clock keeps the expected ages and dates the same on every run.
  const std::int64_t now = 2'000'000'000;
  // The pairs sit on both sides of each switch of unit, and partial units are cut off: 3599
  // seconds is 59 whole minutes. A negative age means a time later than now, which reads as "just
  // now".
  const std::pair<std::int64_t, const char*> ages[] = {
      {59, "just now"},     {60, "1 min ago"},    {3599, "59 min ago"}, {3600, "1 hr ago"},
      {86399, "23 hr ago"}, {86400, "yesterday"}, {172799, "yesterday"}, {172800, "2 days ago"},
      {-30, "just now"},
  };
  for (const auto& [age, text] : ages) EXPECT_EQ(relative_index_time(now - age, now), text) << age;
  // 14 days or more: a date of 365-day years and 30-day months.
  EXPECT_EQ(relative_index_time(now - 1209600, now), "2033-05-20");
  // Day 45 is one 30-day month and 15 days after 1 January 1970, hence 16 February. The real
  // calendar would give 15 February.
  EXPECT_EQ(relative_index_time(86400 * 45, now), "1970-02-16");
  // A stored time of zero counts as no time at all, just like an absent one.
  EXPECT_EQ(relative_index_time(0, now), "never");
  EXPECT_EQ(relative_index_time(std::nullopt, now), "never");
}

TEST(StartScreenText, LanguagesKeepTheirColourAndOthersTakeTheirPosition) {
  const auto t = design::Theme::dark_theme();
  // Neither letter case nor position matters for a language that has its own colour.
  EXPECT_EQ(language_colour(t, "TypeScript", 4), language_colour(t, "typescript", 0));
  EXPECT_EQ(language_colour(t, "tsx", 1), t.blue);
  EXPECT_EQ(language_colour(t, "Rust", 3), t.red);
  EXPECT_EQ(language_colour(t, "js", 3), t.orange);
  EXPECT_EQ(language_colour(t, "go", 0), t.purple);
  EXPECT_EQ(language_colour(t, "python", 0), t.green);
  // Haskell has no colour of its own, so the position passed as the last argument picks one: 0, 2
  // and 11 give red, purple and cyan.
  EXPECT_EQ(language_colour(t, "haskell", 2), t.purple);
  EXPECT_EQ(language_colour(t, "haskell", 0), t.red);
  EXPECT_EQ(language_colour(t, "haskell", 11), t.cyan);
}

// Depth-first search that tests a node before its children and returns the first match, or null
// when nothing matches.
const ui::Node* by_capture(const ui::Node& n, std::string_view capture) {
  if (n.capture == capture) return &n;
  for (const auto& c : n.children)
    if (const ui::Node* found = by_capture(*c, capture)) return found;
  return nullptr;
}

// The result points into the frame's tree, so the caller must keep the drawn frame alive while
// using it.
const ui::Node* find_capture(const ui::Frame& frame, std::string_view capture) {
  return by_capture(*frame.root().node(), capture);
}

// A tile for an indexed project. Its numbers are picked to reach the shortened forms, and its
// index time is old enough to be shown as a fixed date instead of an age that changes with the
// clock. The last language has a zero share to exercise the minimum segment width.
ProjectTile ready_tile(std::string name, std::string root) {
  ProjectTile tile;
  tile.entry = {std::move(name), std::move(root), 1, 0};
  tile.summary = Summary{12345, 3, 1000000, 42};
  store::ProjectIndexStatus st;
  st.index_state = "ready";
  st.last_indexed_at = 86400 * 45;
  tile.index_status = st;
  tile.languages = {{"Go", 60}, {"python", 30}, {"TypeScript", 8}, {"rust", 2}, {"haskell", 0}};
  tile.ready = true;
  return tile;
}

// A tile with a rebuild job but no summary, index status or languages. Each call makes its own
// flag, so tiles never share one.
ProjectTile job_tile(std::string name, std::string root, Kind kind, float progress, std::string status) {
  ProjectTile tile;
  tile.entry = {std::move(name), std::move(root), 2, 0};
  tile.rebuild = ProjectRebuildState{std::move(status), std::make_shared<std::atomic<bool>>(false), progress, kind};
  return tile;
}

class StartScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    f = std::make_shared<FakeData>();
    d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  }
  // Replaces the whole route, so the rows come from these tiles and not from the projects in
  // FakeData.
  void set_tiles(std::vector<ProjectTile> tiles) { d->route = StartRoute{std::move(tiles), std::nullopt}; }

  std::shared_ptr<FakeData> f;
  std::shared_ptr<Dashboard> d;
};

TEST_F(StartScreen, NoProjectsShowsTheHeadersAndTheHint) {
  auto drawn = draw(d);
  for (const char* text : {"Projects", "Add project", "Files", "Symbols", "Calls", "Languages", "Last indexed",
                           "No projects yet. Click + Add project to point tavro at a folder."})
    EXPECT_TRUE(shows(drawn.frame, text)) << text;
  EXPECT_TRUE(drawn.frame.find("start-scroll"));
}

TEST_F(StartScreen, ARowShowsCountsLanguagesStateAndAge) {
  set_tiles({ready_tile("Shop", "/src/shop")});
  auto drawn = draw(d);
  auto texts = testing::texts_of(drawn.frame);
  for (const char* text : {"sh", "Shop", "/src/shop", "12.3k", "1.0M", "42", "indexed", "1970-02-16", "Go 60%",
                           "python 30%", "TypeScript 8%", "rust 2%"})
    EXPECT_TRUE(shows(drawn.frame, text)) << text;
  // Five segments, four legend entries; an empty share still gets half a percent.
  EXPECT_FALSE(shows(drawn.frame, "haskell 0%"));
  const ui::Node* cell = find_capture(drawn.frame, "CELL-Languages-/src/shop");
  ASSERT_NE(cell, nullptr);
  // The bar is the first child of the cell's first child; a change to that nesting breaks this
  // lookup.
  const ui::Node& bar = *cell->children.at(0)->children.at(0);
  ASSERT_EQ(bar.children.size(), 5u);
  // The bar is 416 wide, so 60% is 249.6. The empty share is raised to 0.5%, which is 2.08,
  // without shrinking the first segment.
  EXPECT_NEAR(bar.children[0]->rect.w, 416 * 0.6, 0.01);
  EXPECT_NEAR(bar.children[4]->rect.w, 416 * 0.005, 0.01);
}

TEST_F(StartScreen, TileStatesShowTheirBadgeCountsAndActions) {
  ProjectTile unavailable;
  unavailable.entry = {"broken", "/src/broken", 3, 0};
  unavailable.note = std::make_shared<const std::string>("index unavailable");
  // This tile keeps its summary, so its count cells hold numbers. The other five rows have none,
  // which makes the 15 dashes counted below.
  ProjectTile empty = ready_tile("empty", "/src/empty");
  empty.languages.clear();
  empty.ready = false;
  set_tiles({unavailable, empty, job_tile("q", "/src/q", Kind::Queued, 0, "Waiting to index"),
             job_tile("r", "/src/r", Kind::Running, 0.4f, "Parsing"),
             job_tile("s", "/src/s", Kind::Stopped, 0, "Indexing stopped. Retry when you're ready."),
             job_tile("x", "/src/x", Kind::Failed, 0, "It broke.")});
  auto drawn = draw(d);
  auto texts = testing::texts_of(drawn.frame);
  // No summary, or an active job: a dash in each count cell.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "\u2014"), 5 * 3);
  for (const char* text : {"unavailable", "not indexed", "(empty)", "queued", "indexing", "stopped", "failed",
                           "Parsing", "It broke.", "never"})
    EXPECT_TRUE(shows(drawn.frame, text)) << text;
  // The actions depend on the job: idle rows can be deleted, queued and running ones cancelled,
  // and a stopped one retried or removed.
  for (const char* id : {"del-/src/broken", "del-/src/empty", "rebuild-cancel-/src/q", "rebuild-cancel-/src/r",
                         "rebuild-retry-/src/s", "rebuild-remove-/src/s", "rebuild-actions-/src/x"})
    EXPECT_TRUE(drawn.frame.find(id)) << id;
  EXPECT_FALSE(drawn.frame.find("del-/src/q"));
  // None of these rows opens.
  for (const char* row : {"proj-/src/broken", "proj-/src/empty", "proj-/src/q", "proj-/src/r", "proj-/src/s",
                          "proj-/src/x"}) {
    // The click's own result is ignored, because only the route afterwards matters.
    testing::click(d, row);
    EXPECT_FALSE(d->is_project()) << row;
  }
}

TEST_F(StartScreen, TheProgressBarFillsAtLeastTwoPercentAndAtMostAll) {
  // The fill is limited at both ends: 0 still gives 2% of 416, or 8.32, and 1.7 is cut to the full
  // 416.
  for (const auto& [progress, fill] : {std::pair{0.0f, 416 * 0.02f}, std::pair{1.7f, 416.0f}, std::pair{0.5f, 208.0f}}) {
    set_tiles({job_tile("r", "/src/r", Kind::Running, progress, "Parsing")});
    auto drawn = draw(d);
    const ui::Node* cell = find_capture(drawn.frame, "CELL-Languages-/src/r");
    ASSERT_NE(cell, nullptr);
    const ui::Node& track = *cell->children.at(0)->children.at(0);
    EXPECT_NEAR(track.children.at(0)->rect.w, fill, 0.01) << progress;
  }
}

TEST_F(StartScreen, TheDeleteIconOpensTheConfirmationNotTheProject) {
  f->projects = {{"shop", "/", 1, 0}};
  // SetUp built its dashboard while the project list was empty, so a new one is needed to pick up
  // the project added above.
  d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  EXPECT_TRUE(testing::click(d, "del-/"));
  EXPECT_FALSE(d->is_project());
  auto drawn = draw(d);
  EXPECT_TRUE(shows(drawn.frame, "Remove /?"));  // the file-system root is named by its whole path
  EXPECT_TRUE(drawn.frame.find("confirm-delete"));
}

}  // namespace
}  // namespace tavro::desktop
