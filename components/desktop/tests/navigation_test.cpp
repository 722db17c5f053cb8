/*
 * Drives a Dashboard over in-memory FakeData and checks where it ends up after moves between the
 * overview and files. Each Navigation test opens a project through open_fixture, calls the
 * dashboard directly, then reads back the shown file, its tab, the notice and the two history
 * stacks. A NavStop holds what is needed to return to a place: commit and view for the overview,
 * or path, symbol and tab for a file. FakeData also counts tab builds by name, which shows what
 * was loaded and how often. The last test checks two free helpers without a dashboard.
 */
#include <gtest/gtest.h>

#include "fake_data.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

// Gives the same marker whenever no file is shown, so it also stands for a project in the error
// state, as the not-indexed test uses it.
std::string shown_path(Dashboard& d) { return d.file_scope() ? d.file_scope()->path : std::string("<overview>"); }
// No notice reads as an empty string, so comparing with "" checks that the notice is gone.
std::string notice_of(const Dashboard& d) { return d.notice ? **d.notice : std::string(); }

TEST(Navigation, GoingToSymbolsRecordsPlacesOnlyWhenTheFileChanges) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->overview()->selected_commit = 3;
  d->overview()->view = 2;

  d->navigate_to("shop.A");  // from the overview: Code tab, overview stop recorded
  EXPECT_EQ(shown_path(*d), "src/a.go");
  EXPECT_EQ(d->file_scope()->tab, 0);
  ASSERT_EQ(d->history.back.size(), 1u);
  EXPECT_EQ(d->history.back[0], (NavStop{NavStop::Overview{3, 2}}));
  // Comparing the whole map also proves what was not built: there is no "git" entry, so the git
  // tab was left for later.
  EXPECT_EQ((f->builds), (std::map<std::string, int>{{"code", 1}, {"graph", 1}, {"callers", 1}, {"siblings", 1}}));
  // The outline is ordered by kind rank, and the selected symbol is scrolled to.
  EXPECT_EQ(d->file_scope()->outline.front().object_path, "shop.T");
  EXPECT_EQ(d->file_scope()->code.scroll->y, -20.0f);

  d->file_scope()->tab = 2;
  // Puts a stop on the forward stack by hand; without it the checks below could not tell a stack
  // left alone from one that was emptied.
  d->history.forward.push_back(NavStop{NavStop::Overview{}});
  d->navigate_to("shop.A2");  // same file: selection only, nothing recorded
  EXPECT_EQ(d->file_scope()->symbol, "shop.A2");
  EXPECT_EQ(d->history.back.size(), 1u);
  EXPECT_EQ(d->history.forward.size(), 1u);
  EXPECT_EQ(d->file_scope()->code.scroll->y, -40.0f);

  d->navigate_to("shop.B");  // another file keeps the active tab; forward is emptied
  EXPECT_EQ(shown_path(*d), "src/b.go");
  EXPECT_EQ(d->file_scope()->tab, 2);
  EXPECT_TRUE(d->history.forward.empty());
  // The stop describes the file as it was left, with shop.A2 and tab 2, not as it was opened with
  // shop.A and tab 0.
  EXPECT_EQ(d->history.back.back(), (NavStop{NavStop::File{"src/a.go", "shop.A2", 2}}));

  // A failed lookup sets the notice but keeps the file and both earlier stops; the next successful
  // move takes the notice away again.
  d->navigate_to("shop.Missing");
  EXPECT_EQ(notice_of(*d), "Couldn't find shop.Missing.");
  EXPECT_EQ(shown_path(*d), "src/b.go");
  EXPECT_EQ(d->history.back.size(), 2u);
  d->navigate_to("shop.A");
  EXPECT_EQ(notice_of(*d), "");
}

TEST(Navigation, BackAndForwardMoveTheCurrentPlaceToTheOtherStack) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->go_back();  // empty: nothing
  d->go_forward();
  EXPECT_EQ(shown_path(*d), "<overview>");
  d->navigate_to("shop.A");
  d->navigate_to("shop.B");
  // Back holds overview, a.go here. The first step takes a.go and puts b.go on forward; the second
  // takes the overview and puts a.go on top, so two forward steps replay a.go and then b.go.
  d->go_back();
  EXPECT_EQ(shown_path(*d), "src/a.go");
  EXPECT_EQ(d->history.forward.back(), (NavStop{NavStop::File{"src/b.go", "shop.B", 0}}));
  d->go_back();
  EXPECT_EQ(shown_path(*d), "<overview>");
  d->go_forward();
  d->go_forward();
  EXPECT_EQ(shown_path(*d), "src/b.go");
  EXPECT_TRUE(d->history.forward.empty());
  EXPECT_EQ(d->history.back.size(), 2u);
}

TEST(Navigation, AStopWhoseFileLeftTheIndexSetsTheNoticeAndIsDropped) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->navigate_to("shop.A");
  // Replaces the recorded overview stop with a file the fake does not know, so the single step
  // back has nowhere to go.
  d->history.back = {NavStop{NavStop::File{"src/gone.go", std::nullopt, 0}}};
  d->go_back();
  EXPECT_EQ(notice_of(*d), "Couldn't find src/gone.go.");
  EXPECT_EQ(shown_path(*d), "src/a.go");
  EXPECT_TRUE(d->history.back.empty());
  // The current place is pushed on forward although the shown file did not change.
  ASSERT_EQ(d->history.forward.size(), 1u);
  EXPECT_EQ(d->history.forward[0], (NavStop{NavStop::File{"src/a.go", "shop.A", 0}}));
}

TEST(Navigation, RestoringAnOverviewStopReadsTheThresholdAgain) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->navigate_to("shop.A");
  // Changed while a file is shown, so the value can reach the overview only if returning to it
  // reads the settings anew. The stop itself carries just commit and view.
  f->settings["overview.threshold"] = "0.7";
  d->go_back();
  ASSERT_NE(d->overview(), nullptr);
  EXPECT_EQ(d->overview()->threshold, 0.7f);
  EXPECT_EQ(d->overview()->view, 6);
}

TEST(Navigation, LazyTabsAreBuiltWhenShownAndTheGitTabOnce) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  // Gives the file a primary function, which becomes the symbol when the caller passes none.
  f->primary["src/a.go"] = "shop.A";
  // The last argument selects the eager open. With false only the code tab is built, and
  // ensure_tab_loaded builds the others by index: 1 graph, 3 siblings, 4 git.
  d->set_file_scope_with_symbol_loading("src/a.go", std::nullopt, 0, false);
  EXPECT_EQ(d->file_scope()->symbol, "shop.A");
  EXPECT_EQ(f->builds, (std::map<std::string, int>{{"code", 1}}));
  d->ensure_tab_loaded(1);
  EXPECT_FALSE(d->file_scope()->graph.auto_selected);  // built later: never automatic
  // Set before the siblings tab exists, to show that building it keeps a threshold already chosen.
  d->file_scope()->siblings.threshold = 0.8f;
  d->ensure_tab_loaded(3);
  EXPECT_EQ(d->file_scope()->siblings.threshold, 0.8f);
  d->ensure_tab_loaded(4);
  d->ensure_tab_loaded(4);
  // An index with no tab behind it builds nothing and does not fail.
  d->ensure_tab_loaded(7);
  EXPECT_EQ(f->builds, (std::map<std::string, int>{{"code", 1}, {"graph", 1}, {"siblings", 1}, {"git", 1}}));

  // A file with neither a symbol nor a primary function builds no symbol tab.
  f->builds.clear();
  // Eager and opened on tab 2, yet only code is built, because there is no symbol to build the
  // others for.
  d->set_file_scope_with_symbol_loading("src/b.go", std::nullopt, 2, true);
  d->ensure_tab_loaded(1);
  d->ensure_tab_loaded(2);
  EXPECT_EQ(f->builds, (std::map<std::string, int>{{"code", 1}}));
  EXPECT_FALSE(d->file_scope()->symbol.has_value());

  // The eager open with the primary symbol marks the graph automatic.
  d->set_file_scope_with_symbol_loading("src/a.go", std::nullopt, 0, true);
  EXPECT_TRUE(d->file_scope()->graph.auto_selected);
}

TEST(Navigation, CoChangingFilesOpenOnTheGitTab) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->navigate_to("shop.A");
  d->file_scope()->tab = 1;
  d->git_cochange_clicked("src//a.go/");  // the shown file: nothing, not even the tab
  EXPECT_EQ(d->file_scope()->tab, 1);
  d->git_cochange_clicked("src/gone.go");
  EXPECT_EQ(notice_of(*d), "Couldn't find src/gone.go.");
  // Unlike navigate_to, which keeps the active tab, this opens the new file on tab 4 and loads it
  // at once, while the stop left behind keeps tab 1.
  d->git_cochange_clicked("src/b.go");
  EXPECT_EQ(shown_path(*d), "src/b.go");
  EXPECT_EQ(d->file_scope()->tab, 4);
  EXPECT_TRUE(d->file_scope()->git.loaded);
  EXPECT_EQ(notice_of(*d), "");
  EXPECT_EQ(d->history.back.back(), (NavStop{NavStop::File{"src/a.go", "shop.A", 1}}));
}

TEST(Navigation, OpeningAProjectEmptiesHistoryNoticeAndPalette) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->navigate_to("shop.A");
  d->navigate_to("shop.Missing");
  // Moves the shop.A stop to the forward stack, so there is history left for open_project to
  // empty.
  d->go_back();
  d->open_palette();
  d->keymap_open = true;
  d->open_project(f->projects[0]);
  EXPECT_TRUE(d->history.back.empty() && d->history.forward.empty());
  EXPECT_FALSE(d->notice.has_value());
  EXPECT_FALSE(d->palette.open);
  EXPECT_FALSE(d->keymap_open);
  EXPECT_FALSE(d->symbol_index.project_id.has_value());
  EXPECT_EQ(d->overview()->view, 6);
}

TEST(Navigation, SmallOperationsFlipTheirCells) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->md_view_source_toggle("README.md");
  EXPECT_TRUE(d->markdown_source_view->at("README.md"));
  d->md_view_source_toggle("README.md");
  // Reading with at() needs the key to exist, so the second toggle stores false instead of erasing
  // the entry. Collapsed directories differ: there the second toggle removes the name.
  EXPECT_FALSE(d->markdown_source_view->at("README.md"));
  d->toggle_collapsed_dir("__root__");
  EXPECT_EQ(d->collapsed_dirs->count("__root__"), 1u);
  d->toggle_collapsed_dir("__root__");
  EXPECT_TRUE(d->collapsed_dirs->empty());
}

TEST(Navigation, AProjectWithoutSymbolsIsShownAsNotIndexed) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  // Changed after the first open, so it takes effect at the open_project below. The route stays a
  // ProjectRoute whose state is FailedProject without a message.
  f->summary.symbols = 0;
  d->open_project(f->projects[0]);
  const auto& state = std::get<ProjectRoute>(d->route).state;
  ASSERT_TRUE(std::holds_alternative<FailedProject>(state));
  EXPECT_FALSE(std::get<FailedProject>(state).message.has_value());
  d->navigate_to("shop.A");  // nothing happens in the error state
  EXPECT_EQ(shown_path(*d), "<overview>");
}

TEST(Helpers, OutlineRanksAndCodeLines) {
  const std::pair<const char*, int> ranks[] = {{"struct", 0}, {"interface", 0}, {"method", 1}, {"namespace", 2},
                                               {"field", 3},  {"Type", 3},      {"macro", 4},  {"variable", 5}};
  for (const auto& [kind, rank] : ranks) EXPECT_EQ(outline_rank(kind), rank) << kind;
  CodeTabState code;
  code_tab::FilePreview preview;
  preview.text = std::make_shared<const std::string>("ab\ncd\nef");
  preview.line_starts = {0, 3, 6};
  code.preview = std::make_shared<const code_tab::FilePreview>(preview);
  const std::pair<std::int64_t, std::size_t> lines[] = {{-5, 0}, {0, 0}, {2, 0}, {3, 1}, {7, 2}, {1000, 2}};
  for (const auto& [offset, line] : lines) EXPECT_EQ(code_line_for_byte(code, offset), line) << offset;
  // Once a source is set its line starts win over the preview's: offset 15 lies between 10 and 20
  // and gives 1, where the preview would give 2. Offset 500 also gives 1, so the entry 20 does not
  // open a line of its own.
  app::FileSource source;
  source.line_starts = {0, 10, 20};
  code.source = std::make_shared<const app::FileSource>(source);
  EXPECT_EQ(code_line_for_byte(code, 15), 1u);
  EXPECT_EQ(code_line_for_byte(code, 500), 1u);
}

}  // namespace
}  // namespace tavro::desktop
