#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "index_fixture.hpp"
#include "overview_fixture.hpp"
#include "tavro/desktop/code_tab.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

const std::filesystem::path kGoldens = std::filesystem::path(TAVRO_SOURCE_DIR) / "components/desktop/tests/golden";

// A pixel differs when one channel moves by more than 16; a frame may differ
// in at most 10 pixels (font rasterising jitter). TAVRO_UPDATE_GOLDENS=1
// writes the frames instead.
void expect_matches_golden(const QImage& frame, const std::string& name) {
  const auto path = kGoldens / (name + ".png");
  const QString file = QString::fromStdString(path.string());
  const char* update = std::getenv("TAVRO_UPDATE_GOLDENS");
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(kGoldens);
    ASSERT_TRUE(frame.save(file, "PNG")) << path;
    return;
  }
  QImage golden(file);
  ASSERT_FALSE(golden.isNull()) << "missing golden " << path << " (TAVRO_UPDATE_GOLDENS=1 writes it)";
  golden = golden.convertToFormat(QImage::Format_ARGB32);
  const QImage got = frame.convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(got.size(), golden.size()) << name;
  int changed = 0;
  for (int y = 0; y < got.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(got.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
    for (int x = 0; x < got.width(); ++x) {
      if (std::abs(qRed(a[x]) - qRed(b[x])) > 16 || std::abs(qGreen(a[x]) - qGreen(b[x])) > 16 ||
          std::abs(qBlue(a[x]) - qBlue(b[x])) > 16 || std::abs(qAlpha(a[x]) - qAlpha(b[x])) > 16)
        ++changed;
    }
  }
  if (changed > 10) {
    const auto actual = std::filesystem::path(TAVRO_BINARY_DIR) / (name + ".actual.png");
    frame.save(QString::fromStdString(actual.string()), "PNG");
    // The differing pixels in red over a faded copy of the golden.
    QImage diff = golden.copy();
    for (int y = 0; y < got.height(); ++y) {
      auto* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
      const auto* a = reinterpret_cast<const QRgb*>(got.constScanLine(y));
      const auto* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
      for (int x = 0; x < got.width(); ++x) {
        const bool differs = std::abs(qRed(a[x]) - qRed(b[x])) > 16 || std::abs(qGreen(a[x]) - qGreen(b[x])) > 16 ||
                             std::abs(qBlue(a[x]) - qBlue(b[x])) > 16;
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

TEST(Goldens, StartScreenWithAReadyARunningAndAFailedProject) {
  auto f = std::make_shared<FakeData>();
  f->projects = {{"shop", "/home/dev/src/shop", 1, 0}};
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  auto& tiles = std::get<StartRoute>(d->route).tiles;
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
  std::filesystem::path root = cli::testing::make_temp_dir("views");
  std::shared_ptr<FakeData> f = std::make_shared<FakeData>();
  std::shared_ptr<Dashboard> d;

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
    write(root / "lib" / (std::string(200, 'n') + ".go"), "package lib\n");
    write(root / "lib/odd\xff.txt", "a walked name that is not UTF-8\n");
    write(root / "scratch/notes.txt", "untracked\n");
    f->projects = {{"shop", shown_root ? std::filesystem::path(*shown_root) : root, 1, 0}};
    f->files = {{"cmd/shop/main.go", "go"}, {"README.md", ""}, {"gen/big.go", "go"}};
    f->symbols = {{"main.price", {"cmd/shop/main.go", "main.price"}}};
    f->outlines["cmd/shop/main.go"] = {
        {.start_byte = 52, .score = 0.82, .object_path = "main.Checkout", .display_name = "Checkout",
         .kind = "function", .doc = "Checkout totals the cart.", .signature = "func Checkout(items []int) int"},
        {.start_byte = 160, .score = 0.45, .object_path = "main.price", .display_name = "price", .kind = "function"},
        {.start_byte = 200, .score = 0.1, .object_path = "main.main", .display_name = "main", .kind = "function"}};
    f->outlines["lib/\xe4\xbd\xa0\xe5\xa5\xbd.rs"] = {
        {.object_path = "lib.\xe4\xbd\xa0\xe5\xa5\xbd", .display_name = "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c", .kind = "function"},
        {.object_path = "lib.\xd7\xa9", .display_name = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d_\xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d", .kind = "function"},
        {.object_path = "lib.long", .display_name = std::string(200, 's'), .kind = "function"}};
    f->settings["theme"] = dark ? "dark" : "light";
    DataAccess access = testing::access(f);
    access.file_source = [](std::int64_t, std::string_view) -> DataResult<std::optional<app::FileSource>> {
      return std::optional(app::FileSource{});
    };
    access.file_line_scores = [](std::int64_t, std::string_view, std::uint8_t) -> DataResult<std::vector<float>> {
      return std::vector<float>{0, 0, 0, 0, 0.3f, 0.9f, 0.9f, 0.9f, 1.0f, 0.9f, 0.6f, 0.2f, 0, 0.4f};
    };
    access.file_outbound_calls = [](std::int64_t, std::string_view) -> DataResult<std::vector<app::OutboundCall>> {
      return std::vector<app::OutboundCall>{{"main.price", 9}, {"fmt.Println", 17}, {"main.Checkout", 17}};
    };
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

TEST(Goldens, ViewsFileWithHeatMarkersOutlineAndNotice) {
  for (bool dark : {true, false}) {
    ViewsFixture v(dark);
    v.d->set_file_scope_with_symbol_loading("cmd/shop/main.go", std::string("main.Checkout"), 0, true);
    v.d->notice = std::make_shared<const std::string>("Couldn't find main.gone.");
    *v.d->hovered_outline_symbol = "main.Checkout";
    expect_matches_golden(testing::draw(v.d).image, dark ? "views-file-dark" : "views-file-light");
  }
}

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
  const auto root = cli::testing::make_temp_dir("viewserror");
  f->projects = {{"broken", root, 1, 0}};
  f->settings["theme"] = "dark";
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  f->store_fails = true;
  d->open_project(f->projects[0]);
  f->store_fails = false;
  expect_matches_golden(testing::draw(d).image, "views-error-page");
}

TEST(Goldens, ViewsBodyMessagesAndMarkdown) {
  ViewsFixture v;
  v.write(v.root / "huge.log", std::string(6000000, 'x'));
  v.write(v.root / "blob.bin", std::string("\0\1\2", 3));
  v.write(v.root / "empty.txt", "");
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

TEST(Goldens, ViewsPaletteWithoutMatches) {
  ViewsFixture v(true, "/home/dev/src/shop");
  v.d->open_palette();
  for (char c : std::string("zzzz")) v.d->handle_key({.key = std::string(1, c), .text = std::string(1, c)});
  expect_matches_golden(testing::draw(v.d).image, "views-palette-no-matches");
}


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
