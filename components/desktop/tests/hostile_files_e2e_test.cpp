// Hostile files opened in the real window (offscreen): deep nesting, a 4 MiB
// line and invalid UTF-8 in every highlighted language. Deep Markdown quotes
// once overran a grammar scanner's buffer and took the whole window down.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <set>

#include "tavro/testing/git.hpp"
#include "tavro/testing/process.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/desktop/code_tab.hpp"
#include "tavro/desktop/startup.hpp"
#include "tavro/desktop/view.hpp"
#include "tavro/highlight/highlight.hpp"
#include "tavro/ui/host.hpp"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;
using ::tavro::testing::git_command;
using ::tavro::testing::kTavro;
const auto& quoted = ::tavro::testing::shell_quoted;
const auto& run = ::tavro::testing::run_shell;

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// One file name per highlighted language.
constexpr std::string_view kNames[] = {
    "h.rs",   "h.go",   "h.py",   "h.ts",    "h.tsx",  "h.js",   "h.rb",   "H.java", "h.c",
    "h.cpp",  "h.cs",   "h.swift", "h.kt",   "h.php",  "h.html", "h.css",  "h.json", "h.yaml",
    "h.toml", "h.md",   "h.sh",   "h.sql",   "Dockerfile", "Makefile", "h.lua",
};

struct Hostile {
  const char* name;
  std::string text;
};

std::vector<Hostile> hostile_texts() {
  // Quotes for Markdown and the languages that quote with ">", brackets for
  // the rest: every file gets both.
  auto nested = [](std::size_t depth) {
    return repeated(">", depth) + " deep\n" + repeated("([{", depth / 3 + 1) + "\n";
  };
  std::string line = repeated("x = [1, \"s\", {k: 'v'}]; ", (4u << 20) / 24 + 1);
  return {{"300 nested quotes and brackets", nested(300)},
          {"10,000 nested quotes and brackets", nested(10000)},
          {"a 4 MiB single line", std::move(line)},
          {"invalid UTF-8", "\xff\xfe ok \xc3\x28 \xed\xa0\x80 \"\xf4\x90\x80\x80\"\n<\xc0\xaf>\n> \xe2\x82\n"}};
}

constexpr const char* kGoTest =
    "package main\n\nimport \"testing\"\n\ntype fake struct{}\n\nfunc (fake) Run() {}\n\n"
    "func TestMain(t *testing.T) {}\n";
constexpr const char* kC = "struct point { int x; };\n\nint add(int a, int b) { return a + b; }\n";
constexpr const char* kPhp = "<?php\nclass Cart {\n  function total() { return 1; }\n}\n\nfunction helper() {}\n";

class HostileFiles : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = home_.parent_path() / (home_.filename().string() + "-hostile");
    fs::create_directories(repo_);
    std::ofstream(repo_ / "go.mod") << "module example.com/h\n\ngo 1.19\n";
    std::ofstream(repo_ / "main.go") << "package main\n\nfunc main() {}\n";
    // Files the index leaves without an outline: a test file of an indexed
    // language, and two languages it does not index.
    std::ofstream(repo_ / "main_test.go") << kGoTest;
    std::ofstream(repo_ / "lib.c") << kC;
    std::ofstream(repo_ / "cart.php") << kPhp;
    const std::string git = git_command(repo_, {"t", "t@e"});
    ASSERT_EQ(run(git + "init -q -b main"), 0);
    ASSERT_EQ(run(git + "add -A"), 0);
    ASSERT_EQ(run(git + "commit -q -m first"), 0);
    ASSERT_EQ(run(quoted(kTavro) + " index " + quoted(repo_)), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(repo_, ec);
    StoreTest::TearDown();
  }
  fs::path repo_;
};

TEST_F(HostileFiles, EveryHighlightedLanguageOpensThemAndTheWindowKeepsDrawing) {
  std::set<std::string_view> languages;
  for (std::string_view name : kNames)
    if (auto lang = highlight::lang_from_filename(name)) languages.insert(*lang);
  ASSERT_EQ(languages.size(), highlight::all_languages().size()) << "a highlighted language has no file here";

  DashboardWindow window = open_dashboard_window(QRect(0, 0, 1200, 800), DataAccess::from_store(), TabBuilders::defaults());
  const auto tiles = std::get<StartRoute>(window.dashboard->route).tiles;
  ASSERT_EQ(tiles.size(), 1u);
  window.dashboard->open_project(tiles[0].entry);
  ASSERT_TRUE(window.dashboard->loaded_project());

  for (const Hostile& hostile : hostile_texts()) {
    for (std::string_view name : kNames) {
      const std::string file(name);
      std::ofstream(repo_ / file, std::ios::binary | std::ios::trunc) << hostile.text;
      window.dashboard->set_file_scope_with_symbol_loading(file, std::nullopt, 0, true);
      QCoreApplication::processEvents();
      // Two frames: the first after the load, the next from the state it left.
      for (int frame = 0; frame < 2; ++frame) {
        const QImage shot = window.host->grab_frame();
        ASSERT_FALSE(shot.isNull()) << file << ": " << hostile.name;
      }
      ASSERT_TRUE(window.host->frame().find("file-tab-code")) << file << ": " << hostile.name << " drew no code tab";
      fs::remove(repo_ / file);
    }
  }
  // And an ordinary file still opens and draws after all of them.
  window.dashboard->set_file_scope_with_symbol_loading("main.go", std::nullopt, 0, true);
  EXPECT_FALSE(window.host->grab_frame().isNull());
  ASSERT_TRUE(window.dashboard->file_scope());
  EXPECT_EQ(window.dashboard->file_scope()->code.preview->kind, code_tab::FileKind::Text);
}

TEST_F(HostileFiles, FilesWithoutAnIndexedOutlineShowTheOneReadFromTheirText) {
  DashboardWindow window = open_dashboard_window(QRect(0, 0, 1200, 800), DataAccess::from_store(), TabBuilders::defaults());
  const auto tiles = std::get<StartRoute>(window.dashboard->route).tiles;
  ASSERT_EQ(tiles.size(), 1u);
  window.dashboard->open_project(tiles[0].entry);
  const struct {
    const char* file;
    std::vector<std::string> rows;  // display name and kind
  } cases[] = {
      // Kinds and depths as the grammars' tags queries give them: a C
      // function is its declarator, one level inside its definition.
      {"main_test.go", {"fake type", "Run method", "TestMain function"}},
      {"lib.c", {"point class", "  add function"}},
      {"cart.php", {"Cart class", "  total function", "helper function"}},
  };
  for (const auto& c : cases) {
    window.dashboard->set_file_scope_with_symbol_loading(c.file, std::nullopt, 0, true);
    const FileScope* scope = window.dashboard->file_scope();
    ASSERT_TRUE(scope) << c.file;
    std::vector<std::string> rows;
    for (const OutlineRow& row : scope->outline) rows.push_back(row.display_name + " " + row.kind);
    EXPECT_EQ(rows, c.rows) << c.file;
    (void)window.host->grab_frame();
    ASSERT_FALSE(scope->outline.empty()) << c.file;
    EXPECT_TRUE(window.host->frame().find("outline-row-" + scope->outline.front().object_path)) << c.file;
  }
}

}  // namespace
}  // namespace tavro::desktop
