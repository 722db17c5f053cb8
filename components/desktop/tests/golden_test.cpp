/*
 * Draws the desktop dashboard in many posed states and compares the frames, pixel by pixel, with
 * stored PNG files. A test fills a FakeData, builds a Dashboard over it, sets route, scope, scroll
 * or hover state directly, and hands the drawn image to expect_matches_golden. ViewsFixture adds a
 * real folder and answers for the code tab, and HistoryTabsFixture extends it with git and sibling
 * answers. Fakes have to be filled before the call that loads from them, and git times are set
 * relative to the current time so that their ages read the same on later runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/testing/temp_dir.hpp"
#include "threshold_fixture.hpp"
#include "overview_fixture.hpp"
#include "tavro/desktop/code_tab.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

// Goldens live in the source tree, so updated frames show up as changed files there; the images
// written on a mismatch go to the build tree instead.
const std::filesystem::path kGoldens = std::filesystem::path(TAVRO_SOURCE_DIR) / "components/desktop/tests/golden";

// A pixel differs when one channel moves by more than 16; a frame may differ
// in at most 10 pixels (font rasterising jitter). TAVRO_UPDATE_GOLDENS=1
// writes the frames instead.
void expect_matches_golden(const QImage& frame, const std::string& name) {
  const auto path = kGoldens / (name + ".png");
  const QString file = QString::fromStdString(path.string());
  const char* update = std::getenv("TAVRO_UPDATE_GOLDENS");
  // The value must be exactly "1"; anything else compares as usual. When updating, nothing is
  // compared, so the test passes with whatever was drawn.
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(kGoldens);
    ASSERT_TRUE(frame.save(file, "PNG")) << path;
    return;
  }
  QImage golden(file);
  ASSERT_FALSE(golden.isNull()) << "missing golden " << path << " (TAVRO_UPDATE_GOLDENS=1 writes it)";
  // Both images are brought to plain ARGB32, because the loops read scan lines as QRgb and the
  // drawn frame may have premultiplied colours.
  golden = golden.convertToFormat(QImage::Format_ARGB32);
  const QImage got = frame.convertToFormat(QImage::Format_ARGB32);
  // The loops take their bounds from `got` and index the golden with them, so a smaller golden
  // would be read past its end without this check.
  ASSERT_EQ(got.size(), golden.size()) << name;
  int changed = 0;
  for (int y = 0; y < got.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(got.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
    for (int x = 0; x < got.width(); ++x) {
      // The test is strict: a channel that moves by 16 passes and one that moves by 17 counts. A
      // pixel adds one to the count however many of its channels moved.
      if (std::abs(qRed(a[x]) - qRed(b[x])) > 16 || std::abs(qGreen(a[x]) - qGreen(b[x])) > 16 ||
          std::abs(qBlue(a[x]) - qBlue(b[x])) > 16 || std::abs(qAlpha(a[x]) - qAlpha(b[x])) > 16)
        ++changed;
    }
  }
  // Ten changed pixels still pass; the eleventh fails the frame and leaves two images behind to
  // look at.
  if (changed > 10) {
    const auto actual = std::filesystem::path(TAVRO_BINARY_DIR) / (name + ".actual.png");
    frame.save(QString::fromStdString(actual.string()), "PNG");
    // The differing pixels in red over a faded copy of the golden.
    QImage diff = golden.copy();
    // Writes into a copy while reading from the golden, so the comparison still sees the original
    // pixels.
    for (int y = 0; y < got.height(); ++y) {
      auto* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
      const auto* a = reinterpret_cast<const QRgb*>(got.constScanLine(y));
      const auto* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
      for (int x = 0; x < got.width(); ++x) {
        const bool differs = std::abs(qRed(a[x]) - qRed(b[x])) > 16 || std::abs(qGreen(a[x]) - qGreen(b[x])) > 16 ||
                             std::abs(qBlue(a[x]) - qBlue(b[x])) > 16;
        // Fading maps grey 0 to 170 and grey 255 to 85 + 170 = 255, which keeps the picture light
        // enough for the red to stand out.
        d[x] = differs ? qRgb(255, 0, 0) : qRgb(qGray(b[x]) / 3 + 170, qGray(b[x]) / 3 + 170, qGray(b[x]) / 3 + 170);
      }
    }
    const auto diff_path = std::filesystem::path(TAVRO_BINARY_DIR) / (name + ".diff.png");
    diff.save(QString::fromStdString(diff_path.string()), "PNG");
    ADD_FAILURE() << name << ": " << changed << " pixels differ from " << path << "; this frame: " << actual
                  << "; differences: " << diff_path;
  }
}

TEST(Goldens, StartScreenWithTwoProjects) {
  auto f = std::make_shared<FakeData>();
  f->projects = {{"shop", "/home/dev/src/shop", 1, 0}, {"net-http", "/home/dev/src/net-http", 2, 0}};
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  expect_matches_golden(testing::draw(d).image, "start-screen");
}

// The running and failed tiles are placed into the route by hand, so no rebuild runs and the frame
// does not depend on timing. The ready tile comes from the fake's project list.
TEST(Goldens, StartScreenWithAReadyARunningAndAFailedProject) {
  auto f = std::make_shared<FakeData>();
  f->projects = {{"shop", "/home/dev/src/shop", 1, 0}};
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  // This is a reference into the route's current alternative, so it stays valid as long as the
  // route is not replaced.
  auto& tiles = std::get<StartRoute>(d->route).tiles;
  // Makes a fresh flag per call, so the two tiles share no state.
  const auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  using Kind = ProjectRebuildState::Kind;
  tiles.push_back({.rebuild = ProjectRebuildState{"Starting\u2026", flag(), 0.0f, Kind::Running},
                   .entry = {"net-http", "/home/dev/src/net-http", 2, 0}});
  tiles.push_back({.rebuild = ProjectRebuildState{"tavro could not save the project list.", flag(), 0.0f, Kind::Failed},
                   .entry = {"billing", "/home/dev/src/billing", 3, 0}});
  expect_matches_golden(testing::draw(d).image, "start-screen-three-tiles");
}

TEST(Goldens, EmptyFileViewWithItsPlaceholder) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->navigate_to("shop.A");
  expect_matches_golden(testing::draw(d).image, "file-placeholder");
}

TEST(Goldens, OverviewWithTheShortcutCard) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->keymap_open = true;
  expect_matches_golden(testing::draw(d).image, "keymap");
}

// The palette is opened first, so that the key typed next goes to its query.
TEST(Goldens, PaletteOverTheOverview) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->open_palette();
  d->handle_key({.key = "a", .text = "a"});
  expect_matches_golden(testing::draw(d).image, "palette");
}

// A project on a real folder with the code tab's answers set by the test:
// heat on some lines, calls on others, an outline with scores.
struct ViewsFixture {
  // Members are initialised in this order before the constructor body runs, so the folder and the
  // fake exist by the time they are filled; the dashboard is created last, in the body.
  std::filesystem::path root = tavro::testing::make_temp_dir("views");
  std::shared_ptr<FakeData> f = std::make_shared<FakeData>();
  std::shared_ptr<Dashboard> d;

  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before the dashboard reads it. Binary mode keeps line breaks and odd bytes as given.
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // `shown_root`: the project's root as registered, for frames that draw it
  // (the files are then not found there, the tree shows the indexed ones).
  explicit ViewsFixture(bool dark = true, std::optional<std::string> shown_root = std::nullopt) {
    write(root / "cmd/shop/main.go",
          "package main\n\nimport \"fmt\"\n\n// Checkout totals the cart.\nfunc Checkout(items []int) int {\n"
          "\ttotal := 0\n\tfor _, n := range items {\n\t\ttotal += price(n)\n\t}\n\treturn total\n}\n\n"
          "func price(n int) int { return n * 2 }\n\nfunc main() {\n\tfmt.Println(Checkout([]int{1, 2}))\n}\n");
    write(root / "README.md",
          "# Shop\n\nA small *shop* with a checkout.\n\n```mermaid\ngraph TD\n  A[Cart] --> B[Checkout]\n```\n\n"
          "- one\n- two\n\n```go\nfunc main() {}\n```\n");
    std::string big;
    for (int i = 1; i <= 10000; ++i) big += "var v" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
    write(root / "gen/big.go", big);
    write(root / "lib/\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.py", "def \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d():\n    return 1\n");
    write(root / "lib/\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7.ts", "export const x = 1;\n");
    write(root / "lib/\xe4\xbd\xa0\xe5\xa5\xbd.rs", "fn ni_hao() {}\n");
    // The name is 203 bytes long, under the usual limit of 255 for one path component, and far too
    // wide for the tree.
    write(root / "lib" / (std::string(200, 'n') + ".go"), "package lib\n");
    write(root / "lib/odd\xff.txt", "a walked name that is not UTF-8\n");
    write(root / "scratch/notes.txt", "untracked\n");
    // With `shown_root` the project is registered under a path that reads the same on every run,
    // whereas the temporary folder serves tests that need the files on disk.
    f->projects = {{"shop", shown_root ? std::filesystem::path(*shown_root) : root, 1, 0}};
    // Three files are indexed. The others written above exist only on disk, so the tree has both
    // sorts to show.
    f->files = {{"cmd/shop/main.go", "go"}, {"README.md", ""}, {"gen/big.go", "go"}};
    f->symbols = {{"main.price", {"cmd/shop/main.go", "main.price"}}};
    f->outlines["cmd/shop/main.go"] = {
        {.start_byte = 52, .score = 0.82, .object_path = "main.Checkout", .display_name = "Checkout",
         .kind = "function", .doc = "Checkout totals the cart.", .signature = "func Checkout(items []int) int"},
        {.start_byte = 160, .score = 0.45, .object_path = "main.price", .display_name = "price", .kind = "function"},
        {.start_byte = 200, .score = 0.1, .object_path = "main.main", .display_name = "main", .kind = "function"}};
    // These entries leave out score, doc and signature, so the outline is drawn from default
    // values, with names in several scripts and one of 200 letters.
    f->outlines["lib/\xe4\xbd\xa0\xe5\xa5\xbd.rs"] = {
        {.object_path = "lib.\xe4\xbd\xa0\xe5\xa5\xbd", .display_name = "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c", .kind = "function"},
        {.object_path = "lib.\xd7\xa9", .display_name = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d_\xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d", .kind = "function"},
        {.object_path = "lib.long", .display_name = std::string(200, 's'), .kind = "function"}};
    // The theme has to be in the settings before with_persisted_theme reads it below.
    f->settings["theme"] = dark ? "dark" : "light";
    DataAccess access = testing::access(f);
    // Answers with a present but default FileSource, which is different from both a failure and an
    // empty optional.
    access.file_source = [](std::int64_t, std::string_view) -> DataResult<std::optional<app::FileSource>> {
      return std::optional(app::FileSource{});
    };
    access.file_line_scores = [](std::int64_t, std::string_view, std::uint8_t) -> DataResult<std::vector<float>> {
      return std::vector<float>{0, 0, 0, 0, 0.3f, 0.9f, 0.9f, 0.9f, 1.0f, 0.9f, 0.6f, 0.2f, 0, 0.4f};
    };
    access.file_outbound_calls = [](std::int64_t, std::string_view) -> DataResult<std::vector<app::OutboundCall>> {
      return std::vector<app::OutboundCall>{{"main.price", 9}, {"fmt.Println", 17}, {"main.Checkout", 17}};
    };
    // The access object is passed on after its callbacks are replaced. The dashboard shares `f` by
    // pointer, so a test can still change the fake after construction, provided it does so before
    // loading a file.
    d = Dashboard::with_persisted_theme(access, TabBuilders::defaults());
    d->open_project(f->projects[0]);
  }
};

TEST(Goldens, ViewsOverviewHeaderWithTheTree) {
  for (bool dark : {true, false}) {
    ViewsFixture v(dark, "/home/dev/src/shop");
    expect_matches_golden(testing::draw(v.d).image, dark ? "views-overview-dark" : "views-overview-light");
  }
}

// Selecting Checkout and hovering it in the outline puts the heat, the call markers, the notice
// and the doc card into one frame. The hover is written through the pointer, so no mouse event is
// needed.
TEST(Goldens, ViewsFileWithHeatMarkersOutlineAndNotice) {
  for (bool dark : {true, false}) {
    ViewsFixture v(dark);
    // The third argument picks the tab: 0 is the code, 1 the graph, 2 the callers, 3 the siblings
    // and 4 the git history in these tests.
    v.d->set_file_scope_with_symbol_loading("cmd/shop/main.go", std::string("main.Checkout"), 0, true);
    v.d->notice = std::make_shared<const std::string>("Couldn't find main.gone.");
    *v.d->hovered_outline_symbol = "main.Checkout";
    expect_matches_golden(testing::draw(v.d).image, dark ? "views-file-dark" : "views-file-light");
  }
}

// Each row sets all three flags, so the frames do not depend on the order of the rows even though
// they share one dashboard.
TEST(Goldens, ViewsPanelCombinations) {
  ViewsFixture v;
  v.d->set_file_scope_with_symbol_loading("cmd/shop/main.go", std::nullopt, 0, true);
  const std::tuple<bool, bool, bool, const char*> combos[] = {
      {false, true, true, "views-panels-no-sidebar"},
      {true, false, false, "views-panels-no-right"},
      {false, false, false, "views-panels-none"}};
  for (const auto& [sidebar, outline, inspector, name] : combos) {
    v.d->show_sidebar = sidebar;
    v.d->show_outline = outline;
    v.d->show_inspector = inspector;
    expect_matches_golden(testing::draw(v.d).image, name);
  }
}

TEST(Goldens, ViewsErrorPageAndEmptyTree) {
  auto f = std::make_shared<FakeData>();
  const auto root = tavro::testing::make_temp_dir("viewserror");
  f->projects = {{"broken", root, 1, 0}};
  f->settings["theme"] = "dark";
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  // The store fails just while the project is opened. It works again before drawing, so the error
  // page in the frame comes from the failed opening and not from a query made while rendering.
  f->store_fails = true;
  d->open_project(f->projects[0]);
  f->store_fails = false;
  expect_matches_golden(testing::draw(d).image, "views-error-page");
}

// One dashboard goes through the bodies one after another. README.md has to stay last, because the
// source toggle after the loop acts on the file that is then open.
TEST(Goldens, ViewsBodyMessagesAndMarkdown) {
  ViewsFixture v;
  v.write(v.root / "huge.log", std::string(6000000, 'x'));
  // The explicit length is needed: the literal starts with a zero byte, so without it the string
  // would be empty and the file would not look binary.
  v.write(v.root / "blob.bin", std::string("\0\1\2", 3));
  v.write(v.root / "empty.txt", "");
  // gone.txt is never written, which gives the unreadable case.
  const std::pair<const char*, const char*> bodies[] = {{"huge.log", "views-body-too-large"},
                                                        {"blob.bin", "views-body-binary"},
                                                        {"empty.txt", "views-body-empty"},
                                                        {"gone.txt", "views-body-unreadable"},
                                                        {"README.md", "views-readme-rendered"}};
  v.d->show_outline = v.d->show_inspector = false;
  for (const auto& [path, name] : bodies) {
    v.d->set_file_scope_with_symbol_loading(path, std::nullopt, 0, true);
    expect_matches_golden(testing::draw(v.d).image, name);
  }
  // The toggle is keyed by the preview's own path, so the file must already have loaded a preview.
  v.d->md_view_source_toggle(v.d->file_scope()->code.preview->path);
  expect_matches_golden(testing::draw(v.d).image, "views-readme-source");
}

TEST(Goldens, ViewsLongFileZoomedNearItsEnd) {
  ViewsFixture v;
  v.d->set_file_scope_with_symbol_loading("gen/big.go", std::nullopt, 0, true);
  auto& code = v.d->file_scope()->code;
  code.zoom = 1.8f;
  code.scroll->y = -(9989 * 20 * 1.8f);
  expect_matches_golden(testing::draw(v.d).image, "views-big-file-9990-zoom");
}

TEST(Goldens, ViewsRtlCjkAndLongNames) {
  ViewsFixture v;
  v.d->set_file_scope_with_symbol_loading("lib/\xe4\xbd\xa0\xe5\xa5\xbd.rs", std::nullopt, 0, true);
  expect_matches_golden(testing::draw(v.d).image, "views-names");
}

// Typed one character at a time, as a user would, so the query grows through the key handler. The
// registered root is a fixed path because the overview lies behind the palette.
TEST(Goldens, ViewsPaletteWithoutMatches) {
  ViewsFixture v(true, "/home/dev/src/shop");
  v.d->open_palette();
  for (char c : std::string("zzzz")) v.d->handle_key({.key = std::string(1, c), .text = std::string(1, c)});
  expect_matches_golden(testing::draw(v.d).image, "views-palette-no-matches");
}

TEST(Goldens, ViewsPaletteWithRowsAndTheKeymap) {
  ViewsFixture v;
  // Over a file view without the quality panel, drawn elsewhere.
  v.d->show_inspector = false;
  v.d->set_file_scope_with_symbol_loading("cmd/shop/main.go", std::nullopt, 0, true);
  // The list is filled before the palette opens, so that its search has symbols to match "ma"
  // against.
  v.f->symbol_list = {{"main.Checkout", "Checkout", "function", "cmd/shop/main.go"},
                      {"main.main", "main", "function", "cmd/shop/main.go"},
                      {"main.price", "price", "function", "cmd/shop/main.go"}};
  v.d->open_palette();
  for (char c : std::string("ma")) v.d->handle_key({.key = std::string(1, c), .text = std::string(1, c)});
  // Stops here if nothing matched; otherwise an update run could store a frame of an empty palette
  // under this name.
  ASSERT_FALSE(v.d->palette.rows.empty());
  expect_matches_golden(testing::draw(v.d).image, "views-palette-rows");
  // The palette is closed before the shortcut card opens, so the second frame shows the card over
  // the plain file view.
  v.d->palette.close();
  v.d->keymap_open = true;
  expect_matches_golden(testing::draw(v.d).image, "views-keymap");
}

// The extra symbol is added before the file is loaded, so it becomes the fourth row, and its card
// has to line up with that row instead of the first.
TEST(Goldens, ViewsDocCardOfTheFourthOutlineRow) {
  ViewsFixture v;
  v.f->outlines["cmd/shop/main.go"].push_back({.start_byte = 220,
                                               .score = 0.67,
                                               .object_path = "main.Total",
                                               .display_name = "Total",
                                               .kind = "function",
                                               .doc = "Total sums the prices of a cart.",
                                               .signature = "func Total(items []int) int"});
  v.d->set_file_scope_with_symbol_loading("cmd/shop/main.go", std::nullopt, 0, true);
  *v.d->hovered_outline_symbol = "main.Total";
  expect_matches_golden(testing::draw(v.d).image, "views-card-row-4");
}

TEST(Goldens, ViewsTreeOfFiftyThousandFilesMidScroll) {
  // 50,000 files in 2,000 folders up to 8 deep; the first 5,000 indexed, the
  // rest only found on disk.
  std::vector<std::string> folders;
  for (int i = 0; i < 2000; ++i) {
    std::string f = "pkg" + std::to_string(i % 40);
    // Adds i % 8 nested folders. For i = 83 the start is pkg3, then sub3, sub4 and sub5 follow,
    // and the result is pkg3/sub3/sub4/sub5/leaf83. The number in the leaf keeps all 2,000 folders
    // distinct, while the upper levels are shared.
    for (int depth = 1; depth < 1 + i % 8; ++depth) f += "/sub" + std::to_string((i / 40 + depth) % 7);
    folders.push_back(f + "/leaf" + std::to_string(i));
  }
  auto f = std::make_shared<FakeData>();
  f->settings["theme"] = "dark";
  f->projects = {{"big", "/home/dev/src/big", 1, 0}};
  std::vector<tavro::fs::FsNode> walked;
  std::set<std::string> dirs;
  for (int i = 0; i < 50000; ++i) {
    // Files go round the folders in turn, so each of the 2,000 gets 25 of them, and the first
    // 5,000 already touch every folder.
    const std::string path = folders[static_cast<std::size_t>(i) % folders.size()] + "/file_" + std::to_string(i) + ".go";
    if (i < 5000) {
      f->files.push_back({path, "go"});
      continue;
    }
    walked.push_back({path, true});
    // Collects every ancestor by cutting the path at each slash. For a/b/c.go that gives a and
    // a/b, and the set drops the repeats that come from files sharing folders.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      dirs.insert(path.substr(0, slash));
  }
  // Folders are added once each, with the flag false where files have true.
  for (const auto& dir : dirs) walked.push_back({dir, false});
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  d->open_project(f->projects[0]);
  *d->walked_files = walked;
  (void)testing::draw(d);
  // The row count comes from the cache built by the draw just above, after the walked files were
  // replaced. More than 50,000 rows means that the files inside the folders have rows too, so the
  // scroll below really lands in a long list.
  const std::size_t rows = d->tree_cache->rows->size();
  ASSERT_GT(rows, 50000u);
  // A file view without side panels: the frame is the tree's.
  d->show_outline = d->show_inspector = false;
  d->set_file_scope_with_symbol_loading(f->files[0].path, std::nullopt, 0, true);
  // Rows are 22 pixels high. Halving the count as an integer puts a whole row at the offset, so
  // the frame does not start in the middle of one.
  d->sidebar_scroll->y = -static_cast<float>(rows / 2) * 22;
  expect_matches_golden(testing::draw(d).image, "views-tree-50000-mid-scroll");
}

// The callers, graph and doc-card frames draw over the views fixture with
// these answers for main.Checkout, with long, RTL and CJK names.
const std::string kLongName = "example.com/shop/internal/" + std::string(250, 'q') + ".VeryLongFunctionName";

// Fills the callers, callees and graphs that the callers and graph tabs read. It has to run before
// the file scope is loaded, and any change a test makes to one of these graphs must come after it,
// since it overwrites the entries.
void seed_calls(FakeData& f) {
  // The entries cover the odd cases as well: empty display names, a caller without a file and a
  // score of 1.4, above the usual range. They are not in score order.
  f.callers["main.Checkout"] = {
      {"main.main", "main", "cmd/shop/main.go", 0.1f},
      {kLongName, "VeryLongFunctionName", "internal/" + std::string(120, 'p') + "/long.go", 0.85f},
      {"lib.\u0645\u0631\u062d\u0628\u0627", "", "lib/\u0645\u0631\u062d\u0628\u0627.ts", 0.65f},
      {"lib.\u4f60\u597d\u4e16\u754c", "", "lib/\u4f60\u597d.rs", 0.45f},
      {"lib.\u05e9\u05dc\u05d5\u05dd", "", std::nullopt, 1.4f}};
  f.callees["main.Checkout"] = {{"main.price", "price", "cmd/shop/main.go", 0.45f}, {"fmt.Println", "Println", std::nullopt, 0}};
  app::FlowGraph g{.qname = "main.Checkout", .display_name = "Checkout", .kind = "function",
                   .signature = "func Checkout(items []int) int", .params = {{"items", "[]int", "the prices to add"}},
                   .returns = "int",
                   .doc = "Checkout totals the cart.\n\nEach item is priced through price and the sum is returned; an "
                          "empty cart totals zero.",
                   .calls = {{"main.price", 40, "price doubles n.\nIt is the only rule.\nNo discounts.\nNone."},
                             {kLongName, 60, std::nullopt},
                             {"lib.\u4f60\u597d\u4e16\u754c\u7684\u4e00\u4e2a\u975e\u5e38\u957f\u7684\u51fd\u6570\u540d",
                              80, "\u4f60\u597d\u4e16\u754c"}}};
  f.graphs["main.Checkout"] = g;
  // A copy of the first graph with its calls, doc and parameter description emptied; the signature
  // stays that of Checkout.
  app::FlowGraph none = g;
  none.qname = "main.price";
  none.display_name = "price";
  none.params = {{"n", "int", ""}};
  none.doc = "";
  none.calls = {};
  f.graphs["main.price"] = none;
  app::FlowGraph many = g;
  many.qname = "main.main";
  many.display_name = "main";
  many.params = {};
  many.returns = "";
  many.signature = "func main()";
  many.calls = {};
  // Two thousand steps with numbered names and docs, so that a scrolled frame shows which part of
  // the chain is visible.
  for (int i = 0; i < 2000; ++i) many.calls.push_back({"main.step" + std::to_string(i), i, "Step " + std::to_string(i) + "."});
  f.graphs["main.main"] = many;
}

// A fixture is built per case, so the failure flag and the seeded calls do not carry over. In the
// empty case the fake is left unseeded, and in the hint case the calls are seeded but the query
// fails.
TEST(Goldens, CallersTabListsEmptyTextsAndHint) {
  struct Case {
    const char* name;
    bool empty, fail;
  };
  const Case cases[] = {{"callers-both-lists", false, false}, {"callers-empty", true, false}, {"callers-hint", false, true}};
  for (const Case& c : cases) {
    ViewsFixture v;
    if (!c.empty) seed_calls(*v.f);
    v.f->calls_fail = c.fail;
    v.d->set_file_scope_with_symbol_loading("cmd/shop/main.go", std::string("main.Checkout"), 2, true);
    expect_matches_golden(testing::draw(v.d).image, c.name);
  }
}

TEST(Goldens, DocCardsWithALongAndACjkDoc) {
  std::string cjk;
  // Thirty repeats of a ten-character sentence give 300 characters without a space or line break,
  // so the card has to wrap the text between characters.
  for (int i = 0; i < 30; ++i) cjk += "\u8fd9\u4e2a\u51fd\u6570\u8ba1\u7b97\u8d2d\u7269\u8f66\u3002";
  const std::pair<std::string, const char*> docs[] = {
      {"Checkout totals the cart by pricing every item through price and adding the results together.\n"
       "An empty cart totals zero; negative quantities are rejected before pricing.\n"
       "The result is in cents, never rounded, and fits an int for any realistic cart.\n"
       "This fourth line is left out of the card.",
       "tooltip-long-doc"},
      {cjk, "tooltip-cjk-doc"}};
  for (const auto& [doc, name] : docs) {
    ViewsFixture v;
    // Replaces the doc of the first outline entry before loading. The selected symbol is price
    // while Checkout is hovered, so the card has to follow the hover and not the selection.
    v.f->outlines["cmd/shop/main.go"][0].doc = doc;
    v.d->set_file_scope_with_symbol_loading("cmd/shop/main.go", std::string("main.price"), 0, true);
    *v.d->hovered_outline_symbol = "main.Checkout";
    expect_matches_golden(testing::draw(v.d).image, name);
  }
}

// The git and siblings tabs of main.go with answers set by the test; times
// are relative to now so that their ages read the same on every run.
struct HistoryTabsFixture : ViewsFixture {
  std::string failing;
  bool history = true;
  std::vector<app::SiblingCluster> clusters;

  // The base constructor has already opened the project, so these callbacks are replaced on the
  // live dashboard. Several capture `this` and read the members when called, so a test may change
  // `failing`, `history` or `clusters` afterwards, but the fixture must not be copied or moved.
  HistoryTabsFixture() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string long_path = "internal/" + std::string(120, 'p') + "/deep.go";
    d->data.project_has_git_history = [this](std::int64_t) -> DataResult<bool> {
      if (failing == "history") return unexpected(testing::failure());
      return history;
    };
    // The ages run from two hours to 39 days, which crosses into months. The rows also hold a
    // missing author and a subject of 300 characters.
    d->data.file_recent_commits = [now](std::int64_t, std::string_view, std::uint32_t) -> DataResult<std::vector<app::CommitRow>> {
      return std::vector<app::CommitRow>{
          {"9f8e7d6c", "\xd7\xa9\xd7\xa8\xd7\x94 \xd7\x9c\xd7\x95\xd7\x99", now - 7200, "Fix the cart total"},
          {"1a2b3c4d", "\xe6\x9d\x8e\xe4\xbc\x9f", now - 3 * 86400, "\xe4\xbf\xae\xe5\xa4\x8d\xe8\xb4\xad\xe7\x89\xa9\xe8\xbd\xa6\xe7\x9a\x84\xe6\x80\xbb\xe4\xbb\xb7"},
          {"0badc0de", std::nullopt, now - 12 * 86400, "Seeded without an author"},
          {"77777777", "Ann Example", now - 39 * 86400, std::string(300, 's')}};
    };
    d->data.file_activity = [](std::int64_t, std::string_view, std::uint32_t days) -> DataResult<std::vector<app::ActivityBucket>> {
      // The buckets start at zero and three of them are filled. Index 29 needs at least 30 days to
      // be asked for, which is the number the git tab uses.
      std::vector<app::ActivityBucket> out(days);
      const std::pair<std::size_t, std::uint32_t> busy[] = {{17, 1}, {26, 3}, {29, 1}};
      for (const auto& [day, n] : busy) out[day].commits = n;
      return out;
    };
    d->data.file_co_change = [this, now, long_path](std::int64_t, std::string_view,
                                                    std::uint32_t) -> DataResult<std::vector<app::CoChangeFile>> {
      if (failing == "co-change") return unexpected(testing::failure());
      return std::vector<app::CoChangeFile>{{"README.md", 0.82, now - 3 * 86400},
                                            {"lib/\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.py", 0.4, std::nullopt},
                                            {long_path, 0.125, now - 40 * 86400}};
    };
    const std::string long_name = "main." + std::string(294, 'q');
    // Main.Checkout is in both clusters. Their closing values, 0.97 and 0.64, decide which of them
    // the thresholds in the siblings test leave out.
    clusters = {
        {"c1", "Type-1", {{"main.Checkout", "Checkout", "cmd/shop/main.go", 0.82f},
                          {"lib.\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "lib/\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.py", 0.61f},
                          {"lib.\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xbd\xa0\xe5\xa5\xbd", "lib/\xe4\xbd\xa0\xe5\xa5\xbd.rs", 0.45f},
                          {long_name, "long", std::nullopt, 0.1f}}, 0.97f},
        {"c2", "Semantic", {{"main.Checkout", "Checkout", "cmd/shop/main.go", 0.82f},
                            {"main.price", "price", long_path, 0.3f}}, 0.64f}};
    d->data.siblings_for = [this](std::int64_t, std::string_view) -> DataResult<std::vector<app::SiblingCluster>> {
      if (failing == "siblings") return unexpected(testing::failure());
      return clusters;
    };
  }

  // Loads the file again on the given tab, so a changed answer or failure takes effect with the
  // next call.
  void show(std::uint8_t tab) {
    d->set_file_scope_with_symbol_loading("cmd/shop/main.go", std::string("main.Checkout"), tab, true);
  }
};

// The failure and history settings are made before show, because that call runs the queries.
TEST(Goldens, GitTabLoadedWithoutHistoryAndFailed) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"", true, "views-git-loaded"}, {"", false, "views-git-no-history"}, {"co-change", true, "views-git-failed"}};
  for (const auto& [failing, history, name] : cases) {
    HistoryTabsFixture v;
    v.failing = failing;
    v.history = history;
    v.show(4);
    expect_matches_golden(testing::draw(v.d).image, name);
  }
}

// The cases vary the symbol, theme, hover and scroll over the same seeded graphs. Hovering index 1
// in the three-call graph picks the long name without a doc; in the large graph index 1001 picks
// "Step 1001.".
TEST(Goldens, GraphTabChainsBannerClassAndHoverCard) {
  struct Case {
    const char* name;
    std::optional<std::string> symbol;  // none: the primary function
    bool dark;
    std::optional<std::size_t> hovered;
    float scroll;
    const char* kind;
  };
  const Case cases[] = {
      {"graph-zero-calls", "main.price", true, std::nullopt, 0, "function"},
      {"graph-three-calls-card-dark", "main.Checkout", true, 1, 0, "function"},
      {"graph-three-calls-card-light", "main.Checkout", false, 1, 0, "function"},
      {"graph-2000-calls-dark", "main.main", true, 1001, -64000, "function"},
      {"graph-2000-calls-light", "main.main", false, std::nullopt, -64000, "function"},
      {"graph-auto-banner", std::nullopt, true, std::nullopt, 0, "function"},
      {"graph-class", "main.Checkout", true, std::nullopt, 0, "class"},
  };
  for (const Case& c : cases) {
    ViewsFixture v(c.dark);
    seed_calls(*v.f);
    // Changed after seeding and before loading. It touches Checkout's graph alone, so it has no
    // effect on the cases that open another symbol.
    v.f->graphs["main.Checkout"].kind = c.kind;
    // Used by the banner case, which passes no symbol and so falls back to the file's primary
    // function.
    v.f->primary["cmd/shop/main.go"] = "main.Checkout";
    v.d->set_file_scope_with_symbol_loading("cmd/shop/main.go", c.symbol, 1, true);
    // This reference belongs to the current file scope and is taken after the load that created
    // it. Both the hover and the scroll offset are set on it before the first draw.
    GraphTabState& g = v.d->file_scope()->graph;
    *g.hovered_call = c.hovered;
    g.scroll->y = c.scroll;
    (void)testing::draw(v.d);  // measures the header and the view
    expect_matches_golden(testing::draw(v.d).image, c.name);
  }
}

// One fixture goes through the frames in order, and each step builds on the state the last one
// left.
TEST(Goldens, SiblingsTabKindsFilterEmptyTextsAndHint) {
  HistoryTabsFixture v;
  v.show(3);
  expect_matches_golden(testing::draw(v.d).image, "views-siblings-two-kinds");
  SiblingsTabState& s = v.d->file_scope()->siblings;
  s.kind_filter = "Semantic";
  expect_matches_golden(testing::draw(v.d).image, "views-siblings-filtered");
  // The Semantic filter is still set here, and that cluster's 0.64 lies below 0.8, so nothing
  // remains. The Type-1 cluster would pass the threshold but is filtered out.
  s.threshold = 0.8f;
  expect_matches_golden(testing::draw(v.d).image, "views-siblings-empty-filtered");
  s.kind_filter.reset();
  // With the filter gone, 1.0 is above both 0.97 and 0.64, so the list is empty because of the
  // threshold alone.
  s.threshold = 1.0f;
  expect_matches_golden(testing::draw(v.d).image, "views-siblings-empty-threshold");
  // Swaps in an empty list without a query, which gives the text for a symbol that has no siblings
  // at all.
  s.clusters = std::make_shared<const std::vector<app::SiblingCluster>>();
  expect_matches_golden(testing::draw(v.d).image, "views-siblings-empty");
  v.failing = "siblings";
  // Loads the scope again so that the failure is seen; `s` is not used after this point.
  v.show(3);
  expect_matches_golden(testing::draw(v.d).image, "views-siblings-hint");
}

TEST(Goldens, ThresholdHistory) {
  auto one_scored = testing::forty_commits();
  // The function list is shared and const, so it is replaced as a whole instead of edited in
  // place.
  one_scored.functions = std::make_shared<const std::vector<app::FunctionQualityRow>>(
      std::vector<app::FunctionQualityRow>{testing::function("f", testing::series(40, {{7, 8, 0.8f}}))});
  struct Case {
    const char* name;
    OverviewData data;
    std::optional<std::pair<std::size_t, std::size_t>> zoom;
    std::optional<std::size_t> selected;
  };
  // In the zoomed case the selected commit, 15, lies within the window from 10 to 22.
  const Case cases[] = {
      {"threshold-history", testing::forty_commits(), std::nullopt, 12},
      {"threshold-history-zoomed", testing::forty_commits(), std::pair<std::size_t, std::size_t>{10, 22}, 15},
      {"threshold-history-no-commits", OverviewData{}, std::nullopt, std::nullopt},
      {"threshold-history-one-scored", one_scored, std::nullopt, 7},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = testing::open_with(f, c.data);
    d->overview()->history_window = c.zoom;
    d->overview()->selected_commit = c.selected;
    expect_matches_golden(testing::draw(d).image, c.name);
  }
}

// Each case opens its own dashboard and changes the controls through its callback, so a filter or
// sort order does not leak into the next frame.
TEST(Goldens, OverviewTableFilteredByTextLanguageAndSort) {
  struct Case {
    const char* name;
    std::function<void(OverviewControls&)> set;
  };
  const Case cases[] = {
      {"overview-table-filtered", [](OverviewControls& o) { o.filter = "parse"; }},
      {"overview-table-language", [](OverviewControls& o) { o.language_filter = "go"; }},
      {"overview-table-side-effects-ascending",
       [](OverviewControls& o) {
         o.sort_dimension = 4;
         o.sort_descending = false;
       }},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = testing::open_overview_fixture(f);
    c.set(*d->overview());
    expect_matches_golden(testing::draw(d).image, c.name);
  }
}

// Two reasons for an empty table are drawn in both themes: a project without any functions, and a
// filter that matches none of the sample's functions.
TEST(Goldens, OverviewTableEmptyTexts) {
  for (bool dark : {true, false}) {
    auto f = std::make_shared<FakeData>();
    app::OverviewData none;
    none.functions = std::make_shared<const std::vector<app::FunctionQualityRow>>();
    auto d = testing::open_overview_fixture(f, none, dark);
    expect_matches_golden(testing::draw(d).image, dark ? "overview-table-no-scores-dark" : "overview-table-no-scores-light");
    d = testing::open_overview_fixture(f, testing::sample_overview(), dark);
    d->overview()->filter = "nothing like it";
    expect_matches_golden(testing::draw(d).image, dark ? "overview-table-no-match-dark" : "overview-table-no-match-light");
  }
}

// The dashboard is opened again for each view, because the views need different data. The last one
// clears the series but keeps the function list, so an empty leaderboard comes from missing scores
// and not from missing functions.
TEST(Goldens, DimensionViews) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_overview_fixture(f);
  d->overview()->view = 0;
  d->overview()->selected_commit = 12;
  expect_matches_golden(testing::draw(d).image, "dimension-view-history");
  d = testing::open_overview_fixture(f, testing::sample_overview(0));
  d->overview()->view = 5;
  expect_matches_golden(testing::draw(d).image, "dimension-view-no-ticks");
  auto data = testing::sample_overview();
  for (auto& s : data.series) s = {};
  d = testing::open_overview_fixture(f, data);
  d->overview()->view = 4;
  expect_matches_golden(testing::draw(d).image, "dimension-view-empty-leaderboard");
}

TEST(Goldens, QualityInspector) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_overview_fixture(f);
  // The outline is filled before navigate_to loads the file; the first entry has a doc and
  // signature for the hover card, the second has neither.
  f->outlines["cmd/shop/parse.go"] = {
      {.score = 0.91, .object_path = "shop.ParseOrder", .display_name = "ParseOrder", .kind = "function",
       .doc = "Parses one order line by line.", .signature = "func ParseOrder(r io.Reader) (Order, error)"},
      {.score = 0.72, .object_path = "shop.parseLine", .display_name = "parseLine", .kind = "function"}};
  d->navigate_to("shop.ParseOrder");
  *d->hovered_outline_symbol = "shop.ParseOrder";
  expect_matches_golden(testing::draw(d).image, "quality-inspector");
}

}  // namespace
}  // namespace tavro::desktop

namespace tavro::desktop {
namespace {

// Draws the dashboard at a chosen size, for tests where the window width is the point. The image
// is filled first because a new QImage has undefined pixels, and the layout gets the same width
// and height as the image.
QImage draw_at(const std::shared_ptr<Dashboard>& d, int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  ui::Frame frame(render(d), {static_cast<float>(width), static_cast<float>(height), std::nullopt});
  QPainter p(&image);
  frame.paint(p);
  return image;
}

// Holds one block of each kind that has to wrap: paragraph, bullet, numbered item, quote and table
// cell. The blank lines inside the code fence have to survive, and the footnote text at the end
// should not appear.
constexpr const char* kWrappingDoc =
    "# Wrapping\n\n"
    "A paragraph long enough to wrap at any window width this view is drawn at: the words go on past the right "
    "edge of the column, so the layout breaks the line between two words and carries the rest below, where it "
    "can be read in full instead of ending in an ellipsis. It has *emphasis*, **strong words**, `inline code`, "
    "~~struck words~~ and a [link to the guide](guide.md) in the middle of its lines.\n\n"
    "- A list item whose text is long enough to wrap too, so its second line starts under its first and not under "
    "the bullet on its left.\n"
    "- A short item\n\n"
    "1. First numbered item\n"
    "2. Second numbered item, long enough to wrap onto a second line under the first one, beside its number.\n"
    "3. Third\n\n"
    "> A quoted paragraph that is long enough to wrap inside the quote's border, keeping its own left padding on "
    "every line it takes.\n\n"
    "| Name | Description |\n|---|---|\n"
    "| wrap | A table cell with a long description that wraps inside its half of the table's width. |\n\n"
    "```go\nfunc a() {}\n\n\nfunc b() {}\n```\n\n"
    "A footnote reference[^1].\n\n[^1]: The note itself is not drawn.\n";

// Both frames come from the same loaded document, so the line breaks have to be worked out from
// the width at drawing time. The narrow window is taller because the same text takes more lines.
TEST(Goldens, MarkdownWrapsAtTwoWindowWidths) {
  ViewsFixture v;
  v.write(v.root / "wrap.md", kWrappingDoc);
  v.d->show_outline = v.d->show_inspector = false;
  v.d->set_file_scope_with_symbol_loading("wrap.md", std::nullopt, 0, true);
  expect_matches_golden(draw_at(v.d, 1500, 1100), "markdown-wrap-wide");
  expect_matches_golden(draw_at(v.d, 900, 1300), "markdown-wrap-narrow");
}

TEST(Goldens, TheRemoveDialogAndTheEmptyStartScreen) {
  auto f = std::make_shared<FakeData>();
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  expect_matches_golden(testing::draw(d).image, "start-screen-empty");
  f->projects = {{"shop", "/home/dev/src/shop", 1, 0}};
  // The project list was changed after the first dashboard was made, so a new one is created to
  // show it.
  d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  // The dialog is opened by storing the root path of the project it asks about, which matches the
  // tile above.
  std::get<StartRoute>(d->route).delete_confirmation = "/home/dev/src/shop";
  expect_matches_golden(testing::draw(d).image, "start-screen-remove-dialog");
}

TEST(Goldens, GraphDocLinesJoinWithSpaces) {
  ViewsFixture v;
  seed_calls(*v.f);
  // Set after seed_calls, which would otherwise overwrite it. Single line breaks should turn into
  // spaces, while the blank line keeps two paragraphs apart.
  v.f->graphs["main.Checkout"].doc =
      "Checkout writes it\nto the body\nthat the caller gave, one line of the\nsource comment after another.\n\n"
      "A second paragraph\nafter a blank line.";
  v.d->set_file_scope_with_symbol_loading("cmd/shop/main.go", std::string("main.Checkout"), 1, true);
  expect_matches_golden(testing::draw(v.d).image, "graph-doc-line-breaks");
}

// None of the three files has an entry in the fake's outlines, so the rows drawn have to come from
// the text on disk. They are written after the fixture opened the project but before their scope
// is loaded.
TEST(Goldens, OutlinesReadFromTheTextOfCPhpAndGoTests) {
  ViewsFixture v;
  v.write(v.root / "native/point.c",
          "#include <stdio.h>\n\nstruct point { int x, y; };\n\nstatic int add(int a, int b) { return a + b; }\n\n"
          "int main(void) { return add(1, 2); }\n");
  v.write(v.root / "web/cart.php",
          "<?php\nnamespace Shop;\n\nclass Cart {\n  public function total() { return 0; }\n  "
          "private function tax() { return 0; }\n}\n\nfunction helper() {}\n");
  v.write(v.root / "cmd/shop/main_test.go",
          "package main\n\nimport \"testing\"\n\ntype fakeCart struct{}\n\nfunc (fakeCart) Total() int { return 0 }\n\n"
          "func TestCheckout(t *testing.T) {}\n");
  const std::pair<const char*, const char*> files[] = {{"native/point.c", "outline-extracted-c"},
                                                       {"web/cart.php", "outline-extracted-php"},
                                                       {"cmd/shop/main_test.go", "outline-extracted-go-test"}};
  for (const auto& [path, name] : files) {
    v.d->set_file_scope_with_symbol_loading(path, std::nullopt, 0, true);
    expect_matches_golden(testing::draw(v.d).image, name);
  }
}

}  // namespace
}  // namespace tavro::desktop
