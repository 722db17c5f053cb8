/*
 * Tests the indexer from two sides: which files a scan lists, and which notifications in-memory
 * snapshots produce. The sinks write each callback they record as a line of text into a log owned
 * by the test, so order and content can be compared in one step. Scan tests build real folders,
 * while snapshot tests pass their content directly and need no files on disk.
 */
#include "tavro/indexer/native_indexer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extract_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using tavro::indexer::IndexerConfig;
using tavro::indexer::Language;
using tavro::indexer::NativeIndexer;
using tavro::indexer::testing::TempTree;
using tavro::protocol::SourceSnapshot;

// Records every notification as one line, in arrival order.
class RecordingSink : public tavro::indexer::IndexSink {
 public:
  // The sink is handed to the indexer as a temporary, so it keeps a pointer to the caller's log
  // rather than a log of its own. The log has to outlive the indexer.
  explicit RecordingSink(std::vector<std::string>& log) : log_(&log) {}

  void on_package(tavro::protocol::PackageNotification n) override {
    log_->push_back("package " + n.import_path + " " + n.module);
  }
  void on_file(tavro::protocol::FileNotification n) override {
    log_->push_back("file " + n.path + " " + n.language + " " + std::to_string(n.size_bytes) +
                    "B " + std::to_string(n.line_count) + "L " + n.encoding + " " + n.content_hash);
  }
  void on_symbol(tavro::protocol::SymbolNotification n) override {
    log_->push_back("symbol " + n.object_path + " in " + n.package_path);
  }
  void on_region(tavro::protocol::RegionNotification n) override {
    // A region without a parent, such as the function body, is shown with "-" in place of the
    // parent key.
    log_->push_back("region " + n.object_path + " " + n.region_key + " " +
                    n.parent_region_key.value_or("-"));
  }
  void on_idiom_event(tavro::protocol::IdiomEventNotification n) override {
    log_->push_back("idiom " + n.object_path + " " + n.idiom);
  }
  void on_symbol_body(tavro::protocol::SymbolBodyNotification n) override {
    log_->push_back("body " + n.object_path + " " + std::to_string(n.decisions.size()) + "d " +
                    std::to_string(n.calls.size()) + "c");
  }
  void on_call(tavro::protocol::CallNotification n) override {
    log_->push_back("call " + n.caller + " -> " + n.callee);
  }

 private:
  std::vector<std::string>* log_;
};

// Keeps the defaults for packages, files and regions.
class MinimalSink : public tavro::indexer::IndexSink {
 public:
  explicit MinimalSink(std::vector<std::string>& log) : log_(&log) {}
  void on_symbol(tavro::protocol::SymbolNotification n) override {
    log_->push_back("symbol " + n.object_path);
  }
  // Overridden with an empty body, so idioms and calls leave no trace in the log.
  void on_idiom_event(tavro::protocol::IdiomEventNotification) override {}
  void on_symbol_body(tavro::protocol::SymbolBodyNotification n) override {
    log_->push_back("body " + n.object_path);
  }
  void on_call(tavro::protocol::CallNotification) override {}

 private:
  std::vector<std::string>* log_;
};

// Returns sorted "path:language" entries, with paths relative to the first root. The config needs
// at least one root, and only files below the first give readable paths.
std::vector<std::string> scanned(const IndexerConfig& config) {
  std::vector<std::string> log;
  NativeIndexer indexer(config, MinimalSink(log));
  std::vector<std::string> out;
  const stdfs::path root = config.roots.front();
  for (const auto& file : indexer.scan_files()) {
    EXPECT_FALSE(file.content.has_value());
    out.push_back(stdfs::path(file.path).lexically_relative(root).generic_string() + ":" +
                  file.language);
  }
  // Sorting makes the result independent of the order in which folders are listed. Upper case
  // sorts before lower case, so Build/c.go comes before main.go.
  std::sort(out.begin(), out.end());
  EXPECT_TRUE(log.empty());  // scanning never touches the sink
  return out;
}

TEST(Scan, ExclusionLooksOnlyBelowTheRoot) {
  // The workspace itself lives below folders named build and vendor, which
  // must not matter.
  TempTree tree;
  const stdfs::path root = tree.root() / "build" / "vendor" / "ws";
  // TempTree::write expects a path below its own root, so the path is first joined to the nested
  // workspace and then made relative to the tree again.
  const auto write = [&](const std::string& relative) {
    return tree.write(stdfs::path(root / relative).lexically_relative(tree.root()).string(),
                      "package p\n");
  };
  for (const char* file : {"main.go", "src/distance.go", "dist/a.go", "web/dist/b.go",
                           "gen/out/x.go", "gen/outer/y.go", "Build/c.go", "build/d.go",
                           "vendor/e.go", "node_modules/f.go", "app/target/debug/g.go", "target.go",
                           "notes.md", "pkg/a_test.go", "tests/h.go", ".git/hooks/i.go",
                           "__pycache__/j.go"}) {
    write(file);
  }
  IndexerConfig config;
  config.roots = {root};
  config.language = Language::Go;
  // The entry "dist" matches a whole folder name and leaves src/distance.go in. The entry
  // "gen/out" is a plain substring and removes gen/outer/y.go along with gen/out/x.go. The empty
  // entry must match nothing, although an empty string is a substring of every path.
  config.exclude = {"dist", "gen/out", ""};
  EXPECT_EQ(scanned(config), (std::vector<std::string>{"Build/c.go:go", "main.go:go", "src/distance.go:go",
                                                       "target.go:go"}));

  config.include_tests = true;
  config.exclude = {};
  const auto with_tests = scanned(config);
  EXPECT_NE(std::find(with_tests.begin(), with_tests.end(), "pkg/a_test.go:go"), with_tests.end());
  EXPECT_NE(std::find(with_tests.begin(), with_tests.end(), "tests/h.go:go"), with_tests.end());
  EXPECT_NE(std::find(with_tests.begin(), with_tests.end(), "gen/out/x.go:go"), with_tests.end());
  // Clearing the exclude list does not bring back build/d.go: the skipped folder names apply
  // whatever the config says.
  EXPECT_EQ(std::find(with_tests.begin(), with_tests.end(), "build/d.go:go"), with_tests.end());
}

// Skipped names match whole components; every other entry is a substring of
// the path below the root.
TEST(Scan, ExclusionRule) {
  using tavro::indexer::path_is_excluded;
  // Paths are given relative to the root and have no leading slash, which is why "/gen/" matches
  // x/gen/a.go but not gen/a.go. Both kinds of match are case-sensitive, so Dist and Tmp are kept.
  struct Case {
    const char* path;
    std::vector<std::string> exclude;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"dist/a.go", {}, true},
      {"web/dist/b.ts", {"dist"}, true},
      {"src/distance.go", {"dist"}, false},
      {"pkg/rebuild.go", {"build"}, false},
      {"a/node_modules/b/c.ts", {}, true},
      {"Dist/a.go", {"dist"}, false},
      {"api/user.pb.go", {".pb.go"}, true},
      {"api/user.go", {".pb.go"}, false},
      {"internal/api_gen/x.go", {"_gen"}, true},
      {"gen/outer/x.go", {"gen/out"}, true},
      {"x/gen/a.go", {"/gen/"}, true},
      {"gen/a.go", {"/gen/"}, false},
      {"src/main.go", {"src/main.go"}, true},
      {"a.go", {""}, false},
      {"Tmp/a.go", {"tmp"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_excluded(c.path, c.exclude), c.excluded) << c.path;
  }
  EXPECT_TRUE(tavro::indexer::is_skipped_dir_name("node_modules"));
  EXPECT_FALSE(tavro::indexer::is_skipped_dir_name("Build"));
}

TEST(Scan, LanguagesLinksAndFileRoots) {
  TempTree tree;
  tree.write("a.ts");
  tree.write("b.tsx");
  tree.write("c.d.ts");
  tree.write("d.TS");
  tree.write("e.js");
  tree.write("real/f.ts");
  stdfs::create_symlink(tree.root() / "a.ts", tree.root() / "link.ts");
  stdfs::create_directory_symlink(tree.root() / "real", tree.root() / "linked");

  IndexerConfig config;
  config.roots = {tree.root()};
  config.language = Language::TypeScript;
  // The suffix test is case-sensitive, so d.TS is left out, as is e.js. Neither link is followed;
  // otherwise a.ts and real/f.ts would be listed a second time under another name.
  EXPECT_EQ(scanned(config), (std::vector<std::string>{"a.ts:typescript", "b.tsx:typescript",
                                                       "c.d.ts:typescript", "real/f.ts:typescript"}));

  // A root that is itself a file is listed when it passes the tests.
  config.roots = {tree.root() / "b.tsx"};
  std::vector<std::string> log;
  // Calls scan_files directly instead of the helper, because a file root taken relative to itself
  // would come out as ".".
  NativeIndexer indexer(config, MinimalSink(log));
  const auto files = indexer.scan_files();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].path, (tree.root() / "b.tsx").string());
}

TEST(Snapshots, NotificationOrderAndCounters) {
  TempTree tree;
  IndexerConfig config;
  config.roots = {tree.root()};
  config.language = Language::Go;
  std::vector<std::string> log;
  NativeIndexer indexer(config, RecordingSink(log));

  SourceSnapshot snapshot;
  snapshot.path = "cart/cart.go";
  snapshot.content = "package cart\n\ntype Cart struct{}\n\nfunc (c *Cart) Add() {\n\tdefer c.unlock()\n\tif ok { save() }\n}\n";
  snapshot.content_hash = "abc";
  // The same snapshot is passed twice to separate what is reported once from what is repeated. The
  // file and its package count once, while the 2 symbols and 2 calls are delivered for each copy
  // and add up to 4 and 4.
  const auto stats = indexer.index_snapshots({snapshot, snapshot});
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 1U);
  EXPECT_EQ(stats->symbols, 4U);
  EXPECT_EQ(stats->calls, 4U);
  EXPECT_EQ(stats->failed, 0U);

  const std::string file = (tree.root() / "cart/cart.go").string();
  // The order within one snapshot: first the symbols, then for the method its regions, idioms,
  // body and calls. The if gives the single decision and region r1; the defer is an idiom and a
  // call but not a decision.
  const std::vector<std::string> once = {
      "symbol cart.Cart in cart",
      "symbol cart.Cart.Add in cart",
      "region cart.Cart.Add r0 -",
      "region cart.Cart.Add r1 r0",
      "idiom cart.Cart.Add defer",
      "body cart.Cart.Add 1d 2c",
      "call cart.Cart.Add -> c.unlock",  // a Go receiver is not spelled self
      "call cart.Cart.Add -> cart.save",
  };
  std::vector<std::string> expected = {"package cart cart",
                                       "file " + file + " go 95B 8L utf8 abc"};
  expected.insert(expected.end(), once.begin(), once.end());
  expected.insert(expected.end(), once.begin(), once.end());
  // Compares the whole log, so an additional, absent or reordered notification fails the test.
  EXPECT_EQ(log, expected);
}

TEST(Snapshots, PathsGrammarsAndFailures) {
  TempTree tree;
  IndexerConfig config;
  config.roots = {tree.root()};
  config.language = Language::TypeScript;
  std::vector<std::string> log;
  NativeIndexer indexer(config, RecordingSink(log));

  std::vector<SourceSnapshot> snapshots(4);
  snapshots[0].path = "notes.md";  // no grammar: skipped, counted nowhere
  snapshots[0].content = "function a() {}";
  snapshots[1].path = "ui/view.tsx";
  snapshots[1].content = "export const View = () => <div/>;\n";
  snapshots[1].encoding = "latin1";
  snapshots[2].path = "/abs/broken.ts";
  snapshots[2].content = "function ok() {}\nfunction (\n";
  snapshots[3].path = "";
  snapshots[3].content = "";
  const auto stats = indexer.index_snapshots(snapshots);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 2U);  // the empty path maps to snapshot.rs, not TypeScript
  // The syntax error in broken.ts counts as a failure, yet the file is still indexed: its intact
  // function ok is reported below.
  EXPECT_EQ(stats->failed, 1U);
  EXPECT_GE(stats->symbols, 2U);

  const auto has = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  // The line ends in a space because the snapshot carries no content hash and the field stays
  // empty.
  EXPECT_TRUE(has("file " + (tree.root() / "ui/view.tsx").string() + " typescript 34B 1L latin1 "));
  EXPECT_TRUE(has("symbol ui.view.View in ui.view"));
  // The absolute path lies outside the root, so only the file name remains in the package path,
  // whereas ui/view.tsx keeps its folder as ui.view.
  EXPECT_TRUE(has("symbol broken.ok in broken"));
  EXPECT_TRUE(has("package ui.view ui"));

  // A Go indexer takes the empty path as snapshot.rs under the first root.
  config.language = Language::Go;
  std::vector<std::string> go_log;
  NativeIndexer go(config, RecordingSink(go_log));
  SourceSnapshot empty;
  empty.content = "package z\n";
  ASSERT_TRUE(go.index_snapshots({empty}).has_value());
  // A source with only a package clause gives one package line and one file line, and no symbols.
  // The language is reported as go despite the .rs name.
  ASSERT_EQ(go_log.size(), 2U);
  EXPECT_EQ(go_log[1], "file " + (tree.root() / "snapshot.rs").string() + " go 10B 1L utf8 ");
}

TEST(Snapshots, DefaultCallbacksDropPackagesFilesAndRegions) {
  IndexerConfig config;
  config.language = Language::Python;
  std::vector<std::string> log;
  NativeIndexer indexer(config, MinimalSink(log));
  SourceSnapshot snapshot;
  snapshot.path = "m.py";
  snapshot.content = "def f():\n    return 1\n";
  const auto stats = indexer.index_snapshots({snapshot});
  ASSERT_TRUE(stats.has_value());
  // The file is counted even though the sink ignores file notifications, so the statistics do not
  // depend on what a sink does with them.
  EXPECT_EQ(stats->files, 1U);
  EXPECT_EQ(log, (std::vector<std::string>{"symbol m.f", "body m.f"}));
}

}  // namespace
