/*
 * Tests the file tree in the sidebar: how rows are built from indexed and walked paths, how the
 * scrollbar fades and drags, and what clicks on the rows do. Plain functions are checked with
 * tables of cases, the rest on a dashboard over a temporary folder, with events sent to drawn
 * frames. The rows are cached in tree_cache between draws, while sidebar_scroll and
 * sidebar_scrollbar carry position and fade from one frame to the next. The tests write to that
 * state directly and shift last_activity back instead of waiting for time to pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/testing/temp_dir.hpp"
#include "tavro/desktop/sidebar.hpp"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;
using sidebar_scrollbar::Clock;

// Each row as "depth kind label" ("2 F b.rs", "1 D src"), "+" for a
// collapsed folder and the status after files.
std::vector<std::string> shape(const std::vector<TreeRow>& rows) {
  std::vector<std::string> out;
  for (const TreeRow& r : rows) {
    std::string s = std::to_string(r.depth) + (r.kind == TreeRow::Kind::File ? " F " : r.collapsed ? " D+ " : " D ") + *r.label;
    // The status is printed as its number: in the cases below 0 is Stale, 1 Current, 2 NotIndexed,
    // and 3 a file for which no status was given. A star marks the open file.
    if (r.kind == TreeRow::Kind::File) s += " " + std::to_string(r.status) + (r.selected ? " *" : "");
    out.push_back(s);
  }
  return out;
}

// Indexed paths may be absolute under the root or relative to it, and the folders above an indexed
// file get rows even when no walk has listed them.
TEST(Tree, RowsMergeIndexedAndWalkedPaths) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    TreeInputs in;
    V rows;
  };
  // The flag is true for a file. One case also gives docs as an indexed path, and there the walk's
  // false makes it a folder row.
  const std::vector<tavro::fs::FsNode> walked = {{"docs", false}, {"src", false}, {"src/a", false}, {"src/a/b.rs", true}};
  // In plain byte order a-b.txt would come between a and a/x, because '-' sorts before '/'. The
  // second case makes sure that the entries of a stay directly below it.
  const Case cases[] = {
      {"indexed only, folders made", {.root = "/p", .root_label = "p", .indexed = {{"/p/src/a/b.rs", "rust"}}},
       V{"0 D p", "1 D src", "2 D a", "3 F b.rs 3"}},
      {"a folder's entries follow it",
       {.root = "/p", .root_label = "p", .indexed = {{"a-b.txt", ""}, {"a/x", ""}}},
       V{"0 D p", "1 D a", "2 F x 3", "1 F a-b.txt 3"}},
      {"walked empty folder, one row for both sources, walked flag wins",
       {.root = "/p", .root_label = "p", .indexed = {{"src/a/b.rs", "rust"}, {"docs", ""}}, .walked = walked,
        .statuses = {{"src/a/b.rs", FileStatus::Current}}},
       V{"0 D p", "1 D docs", "1 D src", "2 D a", "3 F b.rs 1"}},
      {"collapsed src",
       {.root = "/p", .root_label = "p", .indexed = {{"src/a/b.rs", ""}, {"top.go", ""}}, .collapsed = {"src"}},
       V{"0 D p", "1 D+ src", "1 F top.go 3"}},
      {"collapsed root",
       {.root = "/p", .root_label = "p", .indexed = {{"src/a/b.rs", ""}}, .collapsed = {kTreeRootKey}},
       V{"0 D+ p"}},
      {"statuses and the open file",
       {.root = "/p", .root_label = "p", .indexed = {{"a.go", ""}, {"b.go", ""}, {"c.go", ""}},
        .statuses = {{"a.go", FileStatus::Stale}, {"c.go", FileStatus::NotIndexed}}, .open_path = "b.go"},
       V{"0 D p", "1 F a.go 0", "1 F b.go 3 *", "1 F c.go 2"}},
      {"failed project: walked entries only",
       {.root_label = "tavro", .walked = std::vector<tavro::fs::FsNode>{{"x.go", true}}}, V{"0 D tavro", "1 F x.go 3"}},
      {"nothing at all", {.root = "/p", .root_label = "p"}, V{}},
  };
  // With neither indexed nor walked entries given, not even the root gets a row.
  for (const Case& c : cases) EXPECT_EQ(shape(build_tree_rows(c.in)), c.rows) << c.name;
}

TEST(Tree, IconsAndRootStripping) {
  // The case of the extension does not matter, and a name without an extension, or with one that
  // has no icon of its own, gets the document icon.
  const std::pair<const char*, const char*> icons[] = {
      {"README.MD", "icons/markdown.svg"}, {"Makefile", "icons/document.svg"}, {"archive.tar.gz", "icons/document.svg"},
      {"a/b.TSX", "icons/typescript.svg"}, {"x.yml", "icons/yaml.svg"},         {"lib.rs", "icons/rust.svg"}};
  for (const auto& [key, icon] : icons) EXPECT_STREQ(file_icon_for(key), icon) << key;
  using O = std::optional<std::string>;
  // An empty optional means that the path is not under the root, and an empty root matches
  // nothing. A path equal to the root gives an empty string instead.
  const std::tuple<const char*, const char*, O> strips[] = {
      {"/p/app/src/x.rs", "/p/app/", O("src/x.rs")}, {"/p/app/src/x.rs", "/p/other", O()},
      {"/p/app/src/x.rs", "", O()},                  {"/p/app", "/p/app", O("")},
      {"/p/application/x", "/p/app", O("lication/x")}};
  for (const auto& [path, root, want] : strips) EXPECT_EQ(strip_project_root(path, root), want) << path << " " << root;
}

TEST(Scrollbar, FadesAfterActivityAndBrightensOnTheThumb) {
  // The scrollbar state reads its time through the callback, so the test moves the clock by
  // writing to this value.
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  auto handle = std::make_shared<ui::ScrollHandle>();
  auto s = sidebar_scrollbar::SidebarScrollbarState::create(handle, [now] { return *now; });
  EXPECT_EQ(sidebar_scrollbar::thumb_alpha(*s), 0.0f);  // starts faded
  s->last_activity = *now;                               // a scroll
  // Sets the clock to a distance from the last activity, so each call stands alone and may also go
  // back in time.
  auto at = [&](double seconds) {
    *now = s->last_activity + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return sidebar_scrollbar::thumb_alpha(*s);
  };
  EXPECT_FLOAT_EQ(at(0.0), 0.35f);
  EXPECT_FLOAT_EQ(at(0.69), 0.35f);
  // The values fit a hold of 0.7 s and a linear fade of 0.35 s: at 0.875 s half the fade is over,
  // which leaves 0.35 / 2 = 0.175, and at 1.05 s it ends.
  EXPECT_NEAR(at(0.875), 0.175f, 1e-4);
  EXPECT_EQ(at(1.06), 0.0f);
  s->list_hovered = true;
  EXPECT_FLOAT_EQ(at(5.0), 0.35f);
  s->thumb_hovered = true;
  EXPECT_FLOAT_EQ(at(5.0), 0.55f);
  s->list_hovered = s->thumb_hovered = false;
  // A drag keeps the thumb bright with both hover flags off, as when the pointer slips out of the
  // list.
  s->drag_anchor = 3;
  EXPECT_FLOAT_EQ(at(9.0), 0.55f);

  const ui::Rect list{0, 100, 276, 500};
  // 20 rows of 22 are 440 high and fit into the list's 500, so there is no thumb.
  EXPECT_FALSE(sidebar_scrollbar::thumb_layout(list, 20, 22, 0));
  // 50000 rows of 22 are 1,100,000 high. A thumb in proportion would be 500 * 500 / 1100000, about
  // 0.23 high and impossible to grab, so a minimum of 24 applies.
  const auto huge = sidebar_scrollbar::thumb_layout(list, 50000, 22, -1e9f);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->thumb.h, 24.0f);
  EXPECT_EQ(huge->thumb.y + huge->thumb.h, 600.0f);  // clamped to the end
  EXPECT_EQ(huge->thumb.x, 268.0f);
}

// A dashboard on a real folder, so the walk and the file opening are real.
struct TreeFixture {
  fs::path root = tavro::testing::make_temp_dir("tree");
  std::shared_ptr<testing::FakeData> fake = std::make_shared<testing::FakeData>();
  std::shared_ptr<Dashboard> d;

  // extra_files makes the tree taller than its list when a test needs a scrollbar: 200 rows of 22
  // alone take 4400.
  explicit TreeFixture(int extra_files = 0) {
    auto write = [&](const fs::path& p, const std::string& text) {
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
    };
    write(root / "src/a.go", "package src\n");
    write(root / "src/b.go", "package src\n");
    // The byte 0xff cannot occur in UTF-8, and the name is missing from fake->files, so this row
    // can come only from the walk.
    write(root / "bad\xff name.txt", "not utf-8 named\n");
    for (int i = 0; i < extra_files; ++i) write(root / "many" / ("f" + std::to_string(i) + ".txt"), "x\n");
    fake->projects = {{"shop", root, 1, 0}};
    fake->files = {{"src/a.go", "go"}, {"src/b.go", "go"}};
    d = Dashboard::with_persisted_theme(testing::access(fake), TabBuilders::defaults());
    // The files have to be on disk by now, since the tree also shows what the walk of the folder
    // finds.
    d->open_project(fake->projects[0]);
  }
};

TEST(Scrollbar, AScrollAsksForTheFrameThatStartsTheFadeAndNoneBefore) {
  TreeFixture f(200);
  auto drawn = testing::draw(f.d);
  EXPECT_FALSE(drawn.frame.frame_due_in());  // faded: nothing is due
  // The next draw sees that the offset has changed and takes it as activity.
  f.d->sidebar_scroll->y = -200;
  drawn = testing::draw(f.d);
  // The hold: the thumb shows, the window sleeps until the hold ends.
  EXPECT_FALSE(drawn.frame.wants_frame());
  ASSERT_TRUE(drawn.frame.frame_due_in());
  // What is left of the 0.7 s hold after the time that drawing took.
  EXPECT_GT(*drawn.frame.frame_due_in(), 0.5f);
  EXPECT_LE(*drawn.frame.frame_due_in(), 0.7f);
  // The fade: frames follow one another until it ends.
  f.d->sidebar_scrollbar->last_activity -= std::chrono::milliseconds(800);
  // 0.8 s after the activity lies between the end of the hold at 0.7 s and the end of the fade.
  EXPECT_TRUE(testing::draw(f.d).frame.wants_frame());
  f.d->sidebar_scrollbar->last_activity -= std::chrono::milliseconds(400);
  // Now 1.2 s have passed in all, so the fade is over and no further frame is asked for.
  drawn = testing::draw(f.d);
  EXPECT_FALSE(drawn.frame.wants_frame());
  EXPECT_FALSE(drawn.frame.frame_due_in());
}

TEST(Tree, ClicksCollapseFoldersAndOpenFilesByTheirBytes) {
  TreeFixture f;
  auto& d = f.d;
  auto drawn = testing::draw(d);
  ASSERT_TRUE(drawn.frame.find("file-row-src/a.go"));
  EXPECT_TRUE(testing::click(d, "folder-row-src"));
  EXPECT_FALSE(testing::draw(d).frame.find("file-row-src/a.go"));
  EXPECT_TRUE(testing::click(d, "folder-row-src"));
  EXPECT_TRUE(testing::draw(d).frame.find("file-row-src/a.go"));

  EXPECT_TRUE(testing::click(d, "file-row-src/b.go"));
  ASSERT_TRUE(d->file_scope());
  EXPECT_EQ(d->file_scope()->path, "src/b.go");
  EXPECT_EQ(d->file_scope()->tab, 0);
  // Brings tree_cache up to date with the file just opened before its rows are read.
  testing::draw(d);
  const auto rows = d->tree_cache->rows;
  const auto selected = std::find_if(rows->begin(), rows->end(), [](const TreeRow& r) { return r.selected; });
  ASSERT_NE(selected, rows->end());
  EXPECT_EQ(*selected->key, "src/b.go");

  // The walked name that is not UTF-8 opens: its key keeps the bytes.
  EXPECT_TRUE(testing::click(d, "file-row-bad\xff name.txt"));
  ASSERT_TRUE(d->file_scope());
  EXPECT_EQ(d->file_scope()->code.preview->kind, code_tab::FileKind::Text);
  // Only the label is made readable: the bad byte shows as U+FFFD, while the id clicked above has
  // the raw byte.
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "bad\xef\xbf\xbd name.txt"));

  // The tree is rebuilt only when what it shows changes.
  const auto builds = d->tree_cache->builds;
  testing::draw(d);
  testing::draw(d);
  EXPECT_EQ(d->tree_cache->builds, builds);
  d->toggle_collapsed_dir("src");
  testing::draw(d);
  EXPECT_EQ(d->tree_cache->builds, builds + 1);
}

TEST(Tree, ThePaletteOffersWalkedFilesByTheirBytes) {
  TreeFixture f;
  auto& d = f.d;
  // A walked name with a backslash is offered with a forward slash.
  d->walked_files->value().push_back({"win\\path.go", true});
  const auto files = d->palette_files();
  EXPECT_EQ(std::count(files.begin(), files.end(), "src/a.go"), 1);  // indexed and walked
  EXPECT_EQ(std::count(files.begin(), files.end(), "bad\xff name.txt"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "win/path.go"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "src"), 0);  // folders are not offered
}

TEST(Tree, TheThumbDragsAndAReleaseAnywhereEndsTheDrag) {
  TreeFixture f(200);
  auto& d = f.d;
  *d->sidebar_scroll = {0, -100, 0, 0};
  auto drawn = testing::draw(d);  // the scroll counts as activity
  const auto list = testing::rect_of(drawn.frame, "sidebar-tree-rows");
  ASSERT_TRUE(list);
  // Repeats the layout with the same rows, row height and offset as the drawn frame, so the press
  // below hits the thumb and not the track, where it would make the list jump.
  const auto layout = sidebar_scrollbar::thumb_layout(*list, d->tree_cache->rows->size(), 22, d->sidebar_scroll->y);
  ASSERT_TRUE(layout);
  EXPECT_GT(sidebar_scrollbar::thumb_alpha(*d->sidebar_scrollbar), 0.0f);
  const float x = layout->thumb.x + 3, y = layout->thumb.y + 2;
  drawn.frame.press(x, y, false);
  EXPECT_TRUE(d->sidebar_scrollbar->drag_anchor.has_value());
  drawn.frame.move(x, y + 100, true);
  // Offsets grow more negative towards the end of the list, so pulling the thumb down must go
  // below -100.
  EXPECT_LT(d->sidebar_scroll->y, -100.0f);
  drawn.frame.release(900, 500, std::nullopt);  // far outside the list
  EXPECT_FALSE(d->sidebar_scrollbar->drag_anchor.has_value());

  // A press on the track below the thumb centres the thumb there.
  drawn = testing::draw(d);
  // Worked out again because the drag has moved the thumb.
  const auto l2 = sidebar_scrollbar::thumb_layout(*list, d->tree_cache->rows->size(), 22, d->sidebar_scroll->y);
  drawn.frame.press(l2->track.x + 3, l2->track.y + l2->track.h, false);
  // Centring on the very end of the track would go too far, so the offset stops at -max_scroll.
  EXPECT_NEAR(d->sidebar_scroll->y, -l2->max_scroll, 0.5);
}

TEST(Tree, ThePointerIsAHandOverWhatClicksAndAnArrowOverTheThumb) {
  TreeFixture f(200);
  auto& d = f.d;
  // An open file is needed for the axis chips, file tabs and breadcrumb looked up below.
  d->set_file_scope_with_symbol_loading("src/a.go", std::nullopt, 0, true);
  *d->sidebar_scroll = {0, -100, 0, 0};
  const auto drawn = testing::draw(d);  // the scroll shows the thumb
  // Gives the cursor at the middle of the element. A missing element fails the test and yields
  // Inherit, which none of the cases expects.
  auto at = [&](std::string_view id) {
    const auto r = testing::rect_of(drawn.frame, id);
    EXPECT_TRUE(r.has_value()) << id;
    return r ? drawn.frame.cursor_at(r->x + r->w / 2, r->y + r->h / 2) : ui::Cursor::Inherit;
  };
  const std::pair<const char*, ui::Cursor> cases[] = {
      {"code-axis-coupling", ui::Cursor::PointingHand}, {"file-tab-callers", ui::Cursor::PointingHand},
      {"breadcrumb-project", ui::Cursor::PointingHand}, {"status-toggle-outline", ui::Cursor::PointingHand},
      {"titlebar-theme", ui::Cursor::PointingHand},
      {"nav-forward", ui::Cursor::Arrow},  // disabled: nothing to click
      {"file-code-scroll", ui::Cursor::Arrow}};
  for (const auto& [id, want] : cases) EXPECT_EQ(at(id), want) << id;
  const auto list = testing::rect_of(drawn.frame, "sidebar-tree-rows");
  ASSERT_TRUE(list);
  const auto layout = sidebar_scrollbar::thumb_layout(*list, d->tree_cache->rows->size(), 22, d->sidebar_scroll->y);
  ASSERT_TRUE(layout);
  const float thumb_x = layout->thumb.x + 3, thumb_y = layout->thumb.y + layout->thumb.h / 2;
  EXPECT_EQ(drawn.frame.cursor_at(thumb_x - 20, thumb_y), ui::Cursor::PointingHand);  // the row beside it
  // The thumb lies over a row, and its arrow must win over the row's hand.
  EXPECT_EQ(drawn.frame.cursor_at(thumb_x, thumb_y), ui::Cursor::Arrow);
  // Each axis chip is also recorded by its group name.
  const auto chip = testing::rect_of(drawn.frame, "code-axis-side effects");
  ASSERT_TRUE(chip);
  const auto& captured = ui::captured_bounds();
  const auto pill = std::find_if(captured.begin(), captured.end(),
                                 [](const auto& entry) { return entry.first == "PILL-Side Effects"; });
  // Both names have to lead to the same rectangle.
  ASSERT_NE(pill, captured.end());
  EXPECT_EQ(pill->second, *chip);
}

TEST(Tree, EmptyProjectShowsTheRootRowAndTheHint) {
  auto fake = std::make_shared<testing::FakeData>();
  const fs::path root = tavro::testing::make_temp_dir("emptytree");
  fake->projects = {{"void", root, 1, 0}};
  auto d = Dashboard::with_persisted_theme(testing::access(fake), TabBuilders::defaults());
  d->open_project(fake->projects[0]);
  // Leftover depths from an earlier tree, which the draw has to clear when there are no entries.
  d->tree_row_depths->assign({1, 2, 3});
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "No files indexed yet."));
  // A walk that finds an empty folder still gives the root row, unlike build_tree_rows() without
  // any walk result.
  EXPECT_TRUE(drawn.frame.find(std::string("folder-row-") + kTreeRootKey));
  EXPECT_TRUE(d->tree_row_depths->empty());
  EXPECT_TRUE(testing::shows(drawn.frame, "no branch"));
}

}  // namespace
}  // namespace tavro::desktop
