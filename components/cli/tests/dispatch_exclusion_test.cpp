// What an index run leaves out of a workspace and which languages it finds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/dispatch.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

// A source tree for one test. The folder it scans lies one level below the temporary folder, so a
// test can choose the root's own name, as the one with "build" does.
class Workspace {
 public:
  explicit Workspace(const std::string& name = "ws") : parent_("dispatch"), root_(parent_ / name) {
    fs::create_directories(root_);
  }
  // Creates the parent folders first, since an output stream never creates any. The stream is a
  // temporary that closes at the end of the statement, so the text is on disk before a scan
  // starts. The text itself is arbitrary: these tests turn on names and places.
  void add(const std::string& rel, const std::string& text = "x\n") const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  ::tavro::testing::TempDir parent_;
  // Must stay declared below parent_: members are initialised in declaration order, and this path
  // is built from that one.
  fs::path root_;
};

// Keeps the order of the input, so comparing the result also checks the order in which languages
// are reported.
std::vector<std::string> names(const std::vector<DetectedLanguage>& languages) {
  std::vector<std::string> out;
  for (DetectedLanguage language : languages) out.emplace_back(language_name(language));
  return out;
}

TEST(ExcludeSet, BuiltInNamesFirstThenIgnoreLinesThenFlagsEachOnce) {
  const auto set = build_exclude_set({"gen", "", "vendor"}, {"gen", "tmp", ""});
  // "vendor" adds nothing because it is a built-in name already, and the second "gen" is dropped
  // as a duplicate.
  ASSERT_EQ(set.size(), DEFAULT_EXCLUDED_NAMES.size() + 3);
  for (std::size_t i = 0; i < DEFAULT_EXCLUDED_NAMES.size(); ++i) EXPECT_EQ(set[i], DEFAULT_EXCLUDED_NAMES[i]);
  EXPECT_EQ(std::vector<std::string>(set.end() - 3, set.end()), (std::vector<std::string>{"gen", "", "tmp"}));
}

// Built-in names match whole components; ignore-file lines and --exclude
// values match as substrings of the path below the root.
TEST(ExcludeSet, BuiltInNamesByComponentOtherEntriesBySubstring) {
  const auto exclude = build_exclude_set({"gen/out", "/proto/", "_gen"}, {"", "Tmp", ".pb.go"});
  struct Case {
    const char* path;
    bool excluded;
  };
  // Case matters: "dist" is excluded and "Dist" is not. "gen/out" also hits gen/outer because it
  // is only a substring, while "/proto/" needs a slash on both sides and so misses proto/a.go at
  // the top of the tree.
  const Case cases[] = {
      {"src/distance.go", false},       {"pkg/rebuild.go", false},       {"internal/targets/t.go", false},
      {"mydist/x.go", false},           {".github/workflows/ci.py", false}, {"dist/x.go", true},
      {"web/dist/bundle.ts", true},     {"a/node_modules/b/c.ts", true}, {"Dist/x.go", false},
      {"gen/out/x.go", true},           {"a/gen/out/y.go", true},        {"gen/outer/x.go", true},
      {"x/proto/a.go", true},           {"proto/a.go", false},           {"tmp/a.go", false},
      {"Tmp/a.go", true},               {"src/main.go", false},          {"api/user.pb.go", true},
      {"api/user.go", false},           {"internal/api_gen/x.go", true}, {"internal/apigen/x.go", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_is_excluded(c.path, exclude), c.excluded) << c.path;
}

TEST(ExcludeSet, TheRootsOwnNameNeverExcludesIt) {
  const auto exclude = build_exclude_set({}, {});
  // A folder above the root carries an excluded name, yet only what lies below the root may count.
  // Nothing is created on disk; each entry brings its own file type.
  const fs::path root = "/work/build/app";
  EXPECT_FALSE(entry_is_excluded(root, {root, fs::file_type::directory}, exclude));
  EXPECT_FALSE(entry_is_excluded(root, {root / "main.go", fs::file_type::regular}, exclude));
  EXPECT_TRUE(entry_is_excluded(root, {root / "build", fs::file_type::regular}, exclude)) << "a file named build";
  EXPECT_TRUE(entry_is_excluded(root, {root / "pkg/vendor", fs::file_type::directory}, exclude));
}

TEST(DetectLanguages, ByExactExtensionOutsideExcludedFolders) {
  Workspace ws;
  ws.add("main.GO");
  ws.add("App.TS");
  ws.add("vendor/lib/x.go");
  ws.add("types.d.ts");
  ws.add("node_modules/y.rs");
  const auto exclude = build_exclude_set({}, {});
  // main.GO and App.TS do not count because extensions are compared by exact case, and the Go and
  // Rust files sit in excluded folders. That leaves types.d.ts.
  EXPECT_EQ(names(detect_languages_with_excludes(ws.root(), exclude)), (std::vector<std::string>{"typescript"}));

  ws.add("tool/run.py");
  ws.add("ui/App.tsx");
  ws.add("src/lib.rs");
  ws.add("cmd/main.go");
  // The languages come back in an order of their own, neither that of the files added above nor
  // the alphabet.
  EXPECT_EQ(names(detect_languages_with_excludes(ws.root(), exclude)),
            (std::vector<std::string>{"go", "rust", "python", "typescript"}));
  // The ignore line "cmd" takes away the only Go file that counted and the flag "src" the only
  // Rust file, so both languages vanish.
  EXPECT_EQ(names(detect_languages_with_excludes(ws.root(), build_exclude_set({"cmd"}, {"src"}))),
            (std::vector<std::string>{"python", "typescript"}));
}

TEST(DetectLanguages, AWorkspaceInAFolderNamedBuildStillIndexes) {
  Workspace ws("build");
  ws.add("main.go");
  const auto exclude = build_exclude_set({}, {});
  EXPECT_EQ(names(detect_languages_with_excludes(ws.root(), exclude)), (std::vector<std::string>{"go"}));
  auto counts = scan_workspace(ws.root(), exclude, {DetectedLanguage::Go}, false);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->join(), (std::vector<LanguageCount>{{"go", 1}}));
}

TEST(ScanWorker, CountsFilesPerLanguageWithTheTestRule) {
  Workspace ws;
  ws.add("a.go");
  ws.add("a_test.go");
  ws.add("pkg/tests/b.go");
  ws.add("dist/c.go");
  ws.add("tool.py");
  ws.add("test_tool.py");
  const auto exclude = build_exclude_set({}, {});
  const std::vector<DetectedLanguage> languages = {DetectedLanguage::Go, DetectedLanguage::Python};
  auto without_tests = scan_workspace(ws.root(), exclude, languages, false);
  auto with_tests = scan_workspace(ws.root(), exclude, languages, true);
  ASSERT_TRUE(without_tests && with_tests);
  EXPECT_EQ(without_tests->join(), (std::vector<LanguageCount>{{"go", 1}, {"python", 1}}));
  // The three Go files are a.go, a_test.go and pkg/tests/b.go. Counting tests does not bring back
  // dist/c.go, which stays excluded either way.
  EXPECT_EQ(with_tests->join(), (std::vector<LanguageCount>{{"go", 3}, {"python", 2}}));
}

}  // namespace
}  // namespace tavro::cli
