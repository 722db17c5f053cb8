// Runs `git diff | tavro diff review` on a small indexed repository with Go,
// Python and SQL files that the test then changes in every way git prints:
// edits, new, deleted and renamed files, mode and binary changes, CRLF, a
// missing final newline, quoted and spaced paths.

#include <gtest/gtest.h>
#include "tavro/store/session.hpp"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "index_fixture.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::read_file;
using testing::kTavro;
using namespace std::string_literals;
using testing::ProcessResult;
using testing::StdoutMode;

// The environment for the tavro runs is built with this key, and sql and scalar open the store
// with the same one, so changes made by the test show up in the reviews.
const std::string kKey = std::string(63, '0') + "7";

// The files of the first commit, by path.
const std::map<std::string, std::string> kFiles = {
    {"go.mod", "module example.com/demo\n\ngo 1.21\n"},
    {"calc/calc.go", "package calc\n\n// Sum adds two numbers.\nfunc Sum(a, b int) int {\n\treturn a + b\n}\n\n"
                     "func Twice(n int) int {\n\treturn Sum(n, n)\n}\n"},
    {"calc/old_name.go", "package calc\n\nfunc Named() int {\n\treturn 1\n}\n\nfunc Other() int {\n\treturn 3\n}\n"},
    {"calc/tail.go", "package calc\n\nfunc Tail() int {\n\treturn 1\n}"},
    {"tools/cart.py", "class Cart:\n    def __init__(self):\n        self.items = []\n\n    def total(self):\n"
                      "        return sum(self.items)\n"},
    {"tools/old.py", "def gone():\n    return 1\n"},
    {"tools/util.py", "def util():\n    return 0\n"},
    {"r s.go", "package demo\n\nfunc Rs() int {\n\treturn 1\n}\n"},
    {"dir name/a.go", "package dirname\n\nfunc Spaced() int {\n\treturn 1\n}\n"},
    {"\xC3\xA4.go", "package demo\n\nfunc Umlaut() int {\n\treturn 1\n}\n"},
    {"win/crlf.go", "package win\r\n\r\nfunc Crlf() int {\r\n\treturn 1\r\n}\r\n"},
    {"plat/open_linux.go", "//go:build linux\n\npackage plat\n\nfunc Open() int {\n\treturn 1\n}\n"},
    {"plat/open_windows.go", "//go:build windows\n\npackage plat\n\nfunc Open() int {\n\treturn 2 + 0\n}\n"},
    {"db/schema.sql", "-- note\ncreate table t (x int);\n-- keep\n"},
    {"assets/logo.bin", std::string("\x89PNG\0\0\x01", 7)},
    {"many/many.go", [] {
       std::string text = "package many\n\n";  // function i on line 3 + i
       for (int i = 0; i < 60; ++i) text += "func F" + std::to_string(i) + "() int { return " + std::to_string(i) + " }\n";
       return text;
     }()},
};

// Holds one repository with one index for the tests of the suite. The index is built from the
// first commit and is not rebuilt when a test edits the work tree, so a review matches its diff
// against the files as they were first written.
class E2eDiff : public ::testing::Test {
 protected:
  // Runs once per process, before the first test in it. What a test changes in the repository or
  // the store therefore stays for the tests that run after it. The files must be written before
  // the commit, because that commit is the base change_everything diffs against.
  static void SetUpTestSuite() {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends the process.
    // When it is ignored, the write fails with an error instead and the test can go on to check
    // the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    root_dir_.emplace("e2e-diff");
    root_ = root_dir_->path();
    home_ = root_ / "home";
    repo_ = root_ / "repo";
    env_ = testing::program_env(root_, kKey);
    for (const auto& [path, text] : kFiles) write_file(repo_ / path, text);
    git({"init", "-q"});
    git({"add", "."});
    git({"commit", "-q", "-m", "init"});
    const auto index = tavro({"index", "."});
    ASSERT_EQ(index.status, 0) << index.err;
  }
  static void TearDownTestSuite() { root_dir_.reset(); }

  // Checks with EXPECT because ASSERT needs a function that returns void. After a failed git
  // command the test is marked as failed but goes on with whatever was printed.
  static std::string git(std::vector<std::string> args) {
    const auto run = ::tavro::testing::git(repo_, std::move(args), env_);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  // Runs the program in the repository root with input as its standard input. The status is left
  // to the caller, since several tests expect a failure.
  static ProcessResult tavro(std::vector<std::string> args, std::string input = "") {
    return testing::run_process({kTavro, std::move(args), env_, repo_, StdoutMode::Pipe, {}, std::move(input)});
  }

  // Opens the store for this call only and closes it on return, so it is not held when the next
  // tavro process starts. A failed ASSERT leaves only this function; the calling test goes on.
  static void sql(const std::vector<std::string>& statements) {
    auto store = testing::open_store_in(home_, kKey);
    ASSERT_TRUE(store) << store.error().display();
    for (const std::string& statement : statements) {
      auto result = store->session().run_script(statement);
      ASSERT_TRUE(result) << statement << ": " << result.error().display();
    }
  }

  // Returns -1 when the store cannot be opened or the query fails, and 0 when the query succeeds
  // without a value. A count of 0 can thus be told from a store that was out of reach.
  static std::int64_t scalar(const std::string& statement) {
    auto store = testing::open_store_in(home_, kKey);
    if (!store) return -1;
    auto result = store->session().query_one<std::int64_t>(statement);
    return !result ? -1 : result->value_or(0);
  }

  // Every kind of change, staged, as `git diff --cached -M` prints it.
  static std::string change_everything() {
    const auto edit = [](const std::string& path, const std::string& from, const std::string& to) {
      std::string text = read_file(repo_ / path);
      const auto at = text.find(from);
      EXPECT_NE(at, std::string::npos) << path;
      text.replace(at, from.size(), to);
      write_file(repo_ / path, text);
    };
    edit("tools/cart.py", "return sum(self.items)", "return sum(self.items) + 0");  // inside a method of a class
    edit("calc/calc.go", "package calc\n\n", "package calc\n// outside any symbol\n");
    write_file(repo_ / "calc/new_file.go", "package calc\n\nfunc Fresh() {}\n");
    fs::remove(repo_ / "tools/old.py");
    // A rename without an edit has no hunk and no ---/+++ lines. The parser has to take both
    // names, here with spaces in them, from the lines above.
    fs::rename(repo_ / "r s.go", repo_ / "t u.go");
    // The rename comes first because the edit below opens the file under its new name. The small
    // edit leaves the two versions similar enough for -M to report a rename and not a deletion
    // plus a new file.
    fs::rename(repo_ / "calc/old_name.go", repo_ / "calc/new_name.go");
    edit("calc/new_name.go", "return 1", "return 2");
    ::chmod((repo_ / "tools/util.py").c_str(), 0755);
    // The length is passed because the literal holds NUL bytes, at which a plain C string would
    // end. Those bytes also make git treat the file as binary and print no hunk.
    write_file(repo_ / "assets/logo.bin", std::string("\x89PNG\0\0\x02", 7));
    edit("win/crlf.go", "return 1\r", "return 2\r");
    edit("calc/tail.go", "return 1", "return 2");
    // The deleted line is itself "-- note", so with the diff's minus in front it prints as "---
    // note" and looks like a file header. The parser must take it as hunk content.
    edit("db/schema.sql", "-- note\n", "");
    edit("dir name/a.go", "return 1", "return 2");
    edit("\xC3\xA4.go", "return 1", "return 2");
    edit("plat/open_windows.go", "return 2 + 0", "return 2");
    // Staging comes first because a plain diff leaves out untracked files. With everything in
    // git's index, --cached shows the new files and can pair the old and new names of the renames.
    git({"add", "-A"});
    return git({"diff", "--cached", "-M"});
  }

  // Joins the files of the log folder, in whatever order the folder lists them, so the text is
  // good for counting but not for order. Gives an empty text while there is no log folder.
  static std::string log_text() {
    std::string text;
    if (!fs::exists(home_ / "logs")) return text;
    for (const auto& entry : fs::directory_iterator(home_ / "logs")) text += read_file(entry.path());
    return text;
  }

  // The search resumes one character after each match, so overlapping matches would count
  // separately.
  static std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // An optional, so that SetUpTestSuite decides when the folder is created and TearDownTestSuite
  // when its owner is destroyed, rather than static initialization and exit.
  static inline std::optional<testing::TempDir> root_dir_;
  static inline fs::path root_;
  static inline fs::path home_;
  static inline fs::path repo_;
  static inline std::map<std::string, std::string> env_;
};

// A wrong status is only recorded, and parsing goes on. If the program printed no valid JSON, the
// parser throws and the test fails there, with the program's error text already reported.
nlohmann::ordered_json parse(const ProcessResult& result) {
  EXPECT_EQ(result.status, 0) << result.err;
  return nlohmann::ordered_json::parse(result.out);
}

TEST_F(E2eDiff, ReviewsEveryKindOfChangeGitPrints) {
  // Gives total known values, a churn of 3 and a risk of 0.25, which the JSON and the prose are
  // both checked for further down. The pattern starts with % because the stored paths are
  // absolute.
  sql({"INSERT OR REPLACE INTO git_signals (file_id, project_id, changes_90d) SELECT id, project_id, 3 FROM files "
       "WHERE path LIKE '%/tools/cart.py'",
       "UPDATE scores SET risk = 0.25 WHERE symbol_id = (SELECT id FROM symbols WHERE name = 'total')"});
  // From here on the work tree differs from the index. The new names are not in the index, while
  // tools/old.py still is.
  const std::string diff = change_everything();
  // The forms the parser must read are really there.
  for (const char* form : {"--- note", "diff --git a/r s.go b/t u.go", "\"b/\\303\\244.go\"", "old mode 100644",
                           "Binary files", "\\ No newline at end of file", "+++ b/dir name/a.go\t", "\r\n"}) {
    EXPECT_NE(diff.find(form), std::string::npos) << form << "\n" << diff;
  }

  const auto doc = parse(tavro({"--json", "diff", "review"}, diff));
  EXPECT_EQ(doc["command"], "diff review");
  // An empty indexed_path or skipped stands for a field the review leaves out, because the checks
  // read those fields with an empty default.
  struct File {
    std::string path;
    std::string old_path;
    std::string indexed_path;
    std::vector<std::uint32_t> lines;
    std::vector<std::string> touched;
    std::string skipped;
  };
  const std::vector<File> expected = {
      {"assets/logo.bin", "assets/logo.bin", "", {}, {}, "file assets/logo.bin"},
      {"calc/calc.go", "calc/calc.go", "calc/calc.go", {2}, {}, ""},
      {"calc/new_file.go", "/dev/null", "", {1, 2, 3}, {}, "file calc/new_file.go"},
      {"calc/new_name.go", "calc/old_name.go", "", {4}, {}, "file calc/new_name.go"},
      {"calc/tail.go", "calc/tail.go", "calc/tail.go", {4}, {"example.com/demo/calc.Tail"}, ""},
      {"db/schema.sql", "db/schema.sql", "", {1}, {}, "file db/schema.sql"},
      {"dir name/a.go", "dir name/a.go", "dir name/a.go", {4}, {"example.com/demo/dir name.Spaced"}, ""},
      {"plat/open_windows.go", "plat/open_windows.go", "plat/open_windows.go", {6}, {"example.com/demo/plat.Open"}, ""},
      {"t u.go", "r s.go", "", {}, {}, "file t u.go"},
      {"tools/cart.py", "tools/cart.py", "tools/cart.py", {6}, {"tools.cart.Cart.total"}, ""},
      {"tools/old.py", "tools/old.py", "tools/old.py", {}, {}, ""},
      {"tools/util.py", "tools/util.py", "tools/util.py", {}, {}, ""},
      {"win/crlf.go", "win/crlf.go", "win/crlf.go", {4}, {"example.com/demo/win.Crlf"}, ""},
      {"\xC3\xA4.go", "\xC3\xA4.go", "\xC3\xA4.go", {4}, {"example.com/demo.Umlaut"}, ""},
  };
  const auto& files = doc["data"]["files"];
  // Must stop the test on a mismatch, because the loop below indexes files by the positions of
  // expected.
  ASSERT_EQ(files.size(), expected.size()) << files.dump(2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const File& want = expected[i];
    const auto& got = files[i];
    EXPECT_EQ(got["path"], want.path);
    EXPECT_EQ(got.value("old_path", ""), want.old_path) << want.path;
    // The index stores each file under its absolute path; the review names
    // it relative to the project root.
    EXPECT_EQ(got.value("indexed_path", ""), want.indexed_path) << want.path;
    EXPECT_EQ(got["changed_lines"].get<std::vector<std::uint32_t>>(), want.lines) << want.path;
    EXPECT_EQ(got["touched_symbols"].get<std::vector<std::string>>(), want.touched) << want.path;
    EXPECT_EQ(got.value("skipped", ""), want.skipped) << want.path;
  }

  // Keyed by object path, so the comparison does not depend on the order of the entries. Two files
  // define plat.Open but only the Windows one was edited, so the entry must name that file.
  std::map<std::string, std::string> symbol_files;
  for (const auto& symbol : doc["data"]["symbols"]) {
    symbol_files[symbol["symbol"]["object_path"].get<std::string>()] = symbol["file"].get<std::string>();
    EXPECT_EQ(symbol["changed_lines"].size(), 1U) << symbol.dump(2);
  }
  EXPECT_EQ(symbol_files, (std::map<std::string, std::string>{
                              {"example.com/demo/calc.Tail", "calc/tail.go"},
                              {"example.com/demo/dir name.Spaced", "dir name/a.go"},
                              {"example.com/demo/plat.Open", "plat/open_windows.go"},
                              {"tools.cart.Cart.total", "tools/cart.py"},
                              {"example.com/demo/win.Crlf", "win/crlf.go"},
                              {"example.com/demo.Umlaut", "\xC3\xA4.go"},
                          }));
  for (const auto& symbol : doc["data"]["symbols"]) {
    if (symbol["symbol"]["name"] != "total") continue;
    // Comparing for equality works because 0.25 has an exact binary form.
    EXPECT_EQ(symbol["risk"], 0.25);
    EXPECT_EQ(symbol["churn_changes_90d"], 3);
    EXPECT_EQ(symbol["impact"].size(), 5U);
  }

  // The prose: files in diff order, then one line per symbol in id order.
  const auto text = tavro({"diff", "review"}, diff);
  EXPECT_EQ(text.status, 0) << text.err;
  // The 14 includes the five skipped files.
  std::string want = "diff review: 14 changed file(s) matched to index data\n";
  for (const File& file : expected) {
    want += file.skipped.empty() ? "  " + file.path + " (" + std::to_string(file.touched.size()) + " symbol(s) touched)\n"
                                 : "  " + file.path + " (skipped: " + file.skipped + ")\n";
  }
  // ASSERT, because substr below would throw if the output were shorter than the expected
  // beginning.
  ASSERT_TRUE(text.out.starts_with(want)) << text.out;
  std::vector<std::string> symbol_lines;
  std::istringstream rest(text.out.substr(want.size()));
  // What follows the file list is one line per symbol, so the six touched symbols must give
  // exactly six lines.
  for (std::string line; std::getline(rest, line);) symbol_lines.push_back(line);
  ASSERT_EQ(symbol_lines.size(), 6U) << text.out;
  // The combined value and the churn are the ones written by the SQL at the start of the test.
  EXPECT_NE(std::find(symbol_lines.begin(), symbol_lines.end(),
                      "    tools.cart.Cart.total (combined=0.250 complexity=1 cognitive=0 churn=3 lines changed=1)"),
            symbol_lines.end())
      << text.out;
}

TEST_F(E2eDiff, MalformedInputGivesTheParseErrorOrASoundReview) {
  struct File {
    std::string path;
    std::vector<std::uint32_t> lines;
    std::string skipped;
  };
  // A non-empty error selects the failure checks in the loop; otherwise the review must succeed
  // and files is compared.
  struct Case {
    const char* name;
    std::string input;
    std::string error;         // the whole standard error when the review must fail
    std::vector<File> files;   // otherwise the review's files
  };
  const std::string a_go = "--- a/dir name/a.go\n+++ b/dir name/a.go\n";
  const Case cases[] = {
      {"truncated hunk header", a_go + "@@ -1\n", "tavro: diff parse error: bad hunk header: @@ -1\n", {}},
      {"range cut after its comma", a_go + "@@ -1, +1 @@\n", "tavro: diff parse error: bad hunk range \"-1,\"\n", {}},
      {"range without its marker", a_go + "@@ 1 +1 @@\n", "tavro: diff parse error: bad hunk range: 1\n", {}},
      {"ESC in a hunk header", a_go + "@@ -1\x1b[2J\n", "tavro: diff parse error: bad hunk header: @@ -1\\x1b[2J\n", {}},
      {"counts too small", a_go + "@@ -1,1 +1,1 @@\n-a\n+b\n+c\n+d\n", "", {{"dir name/a.go", {1, 2, 3}, ""}}},
      {"counts too large",
       a_go + "@@ -1,50 +1,50 @@\n-a\n+b\ndiff --git a/x.go b/x.go\n--- a/x.go\n+++ b/x.go\n@@ -3 +3 @@\n-a\n+b\n",
       "",
       {{"dir name/a.go", {1}, ""}, {"x.go", {3}, "file x.go"}}},
      {"a hunk before any file header", "@@ -1 +1 @@\n-a\n+b\n", "", {{"", {1}, "deleted file has no current indexed path"}}},
      {"NUL in a path", "--- a/a.go\0x\n+++ b/a.go\0x\n@@ -1 +1 @@\n-a\n+b\n"s, "",
       {{"a.go\0x"s, {1}, "file a.go\0x"s}}},
      {"NUL in content", a_go + "@@ -4 +4 @@\n-\treturn 1\n+\tret\0urn 2\n"s, "", {{"dir name/a.go", {4}, ""}}},
      {"bytes that are not UTF-8 in content", a_go + "@@ -4 +4 @@\n-\treturn 1\n+\treturn \xff\xfe\n", "",
       {{"dir name/a.go", {4}, ""}}},
      {"bytes that are not UTF-8 in a path", "--- a/\xe4.go\n+++ b/\xe4.go\n@@ -1 +1 @@\n-a\n+b\n", "",
       {{"\xEF\xBF\xBD.go", {1}, "file \xEF\xBF\xBD.go"}}},
      {"empty input", "", "", {}},
  };
  for (const Case& c : cases) {
    // The log grows over the runs, so each case compares with the count taken just before it.
    const std::size_t warnings = count_of(log_text(), "query failed");
    const auto result = tavro({"--json", "diff", "review"}, c.input);
    if (!c.error.empty()) {
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_EQ(result.out, "") << c.name;
      // Compares the whole text, which also shows that an ESC from the input reaches the terminal
      // only as the four characters \x1b.
      EXPECT_EQ(result.err, c.error) << c.name;
      EXPECT_EQ(count_of(log_text(), "query failed"), warnings + 1) << c.name;
      continue;
    }
    ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
    const auto doc = nlohmann::ordered_json::parse(result.out);
    const auto& files = doc["data"]["files"];
    ASSERT_EQ(files.size(), c.files.size()) << c.name << ": " << result.out;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(files[i]["path"], c.files[i].path) << c.name;
      EXPECT_EQ(files[i]["changed_lines"].get<std::vector<std::uint32_t>>(), c.files[i].lines) << c.name;
      EXPECT_EQ(files[i].value("skipped", ""), c.files[i].skipped) << c.name;
    }
    // Without any file the symbols must still be an empty array, not null or a missing field.
    if (c.files.empty()) {
      EXPECT_EQ(doc["data"]["symbols"], nlohmann::ordered_json::array()) << c.name;
    }
  }
}

TEST_F(E2eDiff, ProseWritesControlCharactersOfPathsAsEscapes) {
  const struct {
    std::string input;
    std::string out;
  } cases[] = {
      {"", "diff review: 0 changed file(s) matched to index data\n"},
      {"--- a/\x1b[31mred.go\n+++ b/\x1b[31mred\x07.go\n@@ -1 +1 @@\n-a\n+b\n",
       "diff review: 1 changed file(s) matched to index data\n"
       "  \\x1b[31mred\\x07.go (skipped: file \\x1b[31mred\\x07.go)\n"},
      {"--- a/tools/old.py\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-def gone():\n-    return 1\n"
       "--- a/dir name/a.go\n+++ b/dir name/a.go\n@@ -2 +2 @@\n-\n+// x\n",
       "diff review: 2 changed file(s) matched to index data\n  tools/old.py (0 symbol(s) touched)\n"
       "  dir name/a.go (0 symbol(s) touched)\n"},
  };
  for (const auto& c : cases) {
    const auto result = tavro({"diff", "review"}, c.input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

TEST_F(E2eDiff, PathsOutsideTheWorkspaceAreSkippedUnread) {
  // The function name occurs nowhere else, so finding it in the output would show that the review
  // had read the file.
  const fs::path outside = root_ / "elsewhere" / "outside.go";
  write_file(outside, "package elsewhere\n\nfunc ZqxOnlyOutside() int {\n\treturn 1\n}\n");
  // This copy is what "../outside.go" means when seen from the repository root. Both paths thus
  // lead to real files, and a skip cannot come from a file that does not exist.
  write_file(root_ / "outside.go", read_file(outside));
  std::string input;
  for (const std::string& path : {std::string("../outside.go"), outside.string()}) {
    input += "--- " + path + "\n+++ " + path + "\n@@ -4 +4 @@\n-\treturn 1\n+\treturn 2\n";
  }
  // The JSON and the prose are both checked, since either could quote source text.
  for (const bool json : {true, false}) {
    const auto result = tavro(json ? std::vector<std::string>{"--json", "diff", "review"}
                                   : std::vector<std::string>{"diff", "review"},
                              input);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("ZqxOnlyOutside"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("ZqxOnlyOutside"), std::string::npos);
    EXPECT_NE(result.out.find("file ../outside.go"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("file " + outside.string()), std::string::npos) << result.out;
  }
}

TEST_F(E2eDiff, TheFiftyRiskiestTouchedSymbolsGetAnEntryInAscendingId) {
  // The slice drops the F, so F42 gets a risk of 0.42. The pattern has to match the whole name, so
  // Fresh or other names starting with F keep their score.
  sql({"UPDATE scores SET risk = CAST(s.name[2:] AS INTEGER) / 100.0 FROM symbols s "
       "WHERE s.id = scores.symbol_id AND s.name SIMILAR TO 'F[0-9]+'"});
  std::string input = "--- a/many/many.go\n+++ b/many/many.go\n";
  for (int i = 0; i < 60; ++i) {
    const std::string line = std::to_string(3 + i);
    input += "@@ -" + line + " +" + line + " @@\n-old\n+new\n";
  }
  const auto doc = parse(tavro({"--json", "diff", "review"}, input));
  // The file's own list is not cut; the limit of 50 applies only to the detailed entries.
  EXPECT_EQ(doc["data"]["files"][0]["touched_symbols"].size(), 60U);
  const auto& symbols = doc["data"]["symbols"];
  ASSERT_EQ(symbols.size(), 50U);
  std::set<std::string> names;
  // Starts at the lowest value so that the first id passes. Strictly rising ids also rule out an
  // entry given twice.
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  for (const auto& symbol : symbols) {
    names.insert(symbol["symbol"]["name"].get<std::string>());
    EXPECT_GT(symbol["symbol"]["id"].get<std::int64_t>(), previous);
    previous = symbol["symbol"]["id"].get<std::int64_t>();
  }
  std::set<std::string> riskiest;
  // F0 to F9 have risks from 0.00 to 0.09 and are the ten that must drop out.
  for (int i = 10; i < 60; ++i) riskiest.insert("F" + std::to_string(i));
  EXPECT_EQ(names, riskiest);
  EXPECT_EQ(doc["meta"]["truncated"], true);
}

TEST_F(E2eDiff, BuildTaggedTwinsAreBothIndexedAndEachReviews) {
  // The two files define the same object path under different build tags, and the index must keep
  // both symbols.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM symbols WHERE object_path = 'example.com/demo/plat.Open'"), 2);
  for (const char* file : {"plat/open_linux.go", "plat/open_windows.go"}) {
    const std::string path(file);
    const auto doc = parse(tavro({"--json", "diff", "review"},
                                 "--- a/" + path + "\n+++ b/" + path + "\n@@ -6 +6 @@\n-a\n+b\n"));
    ASSERT_EQ(doc["data"]["symbols"].size(), 1U) << doc.dump(2);
    EXPECT_EQ(doc["data"]["symbols"][0]["file"], path);
    EXPECT_EQ(doc["data"]["symbols"][0]["symbol"]["object_path"], "example.com/demo/plat.Open");
  }
}

TEST_F(E2eDiff, AnIndexThatCannotBeReadAsksForANewIndexRun) {
  // The engine alters no table that an index depends on.
  sql({"DROP INDEX idx_git_signals_project", "ALTER TABLE git_signals DROP COLUMN changes_90d"});
  const auto result = tavro({"diff", "review"}, "--- a/dir name/a.go\n+++ b/dir name/a.go\n@@ -4 +4 @@\n-a\n+b\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tavro: diff review failed while reading the index; run `tavro index .` and try again\n");
}

// The review reads its input to the end before it opens the store, so a slow
// `git diff` never holds it, and then one open serves the lookup and the review.
TEST_F(E2eDiff, AReviewWaitingForItsInputHoldsNoStore) {
  const fs::path input = root_ / "slow.diff";
  write_file(input, "--- a/dir name/a.go\n+++ b/dir name/a.go\n@@ -4 +4 @@\n-a\n+b\n");
  // Written by the thread and read here only after the join.
  ProcessResult review;
  std::thread writer([&] {
    // After the script, "sh" becomes $0, the diff file $1 and the program $2. The shell returns
    // the status of the last command in the pipe, which is the review's.
    review = testing::run_process({"/bin/sh",
                                   {"-c", "{ sleep 2; cat \"$1\"; } | \"$2\" diff review", "sh", input.string(), kTavro},
                                   env_, repo_, StdoutMode::Pipe, {}, ""});
  });
  // Half a second is well inside the two seconds of sleep, so at this point the review has started
  // but its input has not ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // -1 when the store cannot be opened.
  EXPECT_GE(scalar("SELECT COUNT(*) FROM files"), 1);
  writer.join();
  EXPECT_EQ(review.status, 0) << review.err;
  EXPECT_TRUE(review.out.starts_with("diff review: 1 changed file(s) matched to index data\n"
                                     "  dir name/a.go (1 symbol(s) touched)\n"))
      << review.out;
}

TEST_F(E2eDiff, UnreadableInputIsAnIoErrorAndLeavesTheStoreAlone) {
  const fs::path sink = root_ / "write-only";
  write_file(sink, "");
  // Both redirections succeed in the shell and only the read fails: a folder can be opened but not
  // read as a file, and 0>> makes standard input a descriptor for appending only.
  const struct {
    const char* name;
    std::string redirect;
  } cases[] = {
      {"a folder", "< \"$1\""},
      {"a descriptor open only for writing", "0>> \"$2\""},
  };
  for (const auto& c : cases) {
    // A data folder of its own: an open of the store would create it.
    auto env = env_;
    // Takes six characters after the "a ", so the folders are untouched-folder and
    // untouched-descri and the cases do not share one.
    const fs::path home = root_ / ("untouched-" + std::string(c.name).substr(2, 6));
    env["TAVRO_HOME"] = home.string();
    // In the script $1 is the repository folder, $2 the write-only file and $3 the program.
    const auto result = testing::run_process(
        {"/bin/sh", {"-c", "\"$3\" diff review " + c.redirect, "sh", repo_.string(), sink.string(), kTavro}, env,
         repo_, StdoutMode::Pipe, {}, ""});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, "tavro: tavro ran into an i/o problem\n") << c.name;
    EXPECT_FALSE(fs::exists(home / "data")) << c.name;
  }
}

// 100 MB of diff: read whole, parsed without keeping line texts.
TEST_F(E2eDiff, AHundredMegabyteDiffIsReviewedInBoundedMemory) {
  // 101 bytes with the plus sign and the newline. 10,000 of them in each of 100 sections make
  // 101,000,000 bytes before the headers, just over the size asserted below.
  const std::string line = "+" + std::string(99, 'x') + "\n";
  std::string section = "diff --git a/dir name/a.go b/dir name/a.go\n--- a/dir name/a.go\n+++ b/dir name/a.go\n"
                        "@@ -1,0 +1,10000 @@\n";
  for (int i = 0; i < 10000; ++i) section += line;
  std::string input;
  input.reserve(section.size() * 100);
  for (int i = 0; i < 100; ++i) input += section;
  ASSERT_GE(input.size(), 100'000'000U);

  // A steady clock is not moved by changes to the system time. The span covers starting the
  // program and feeding it the input as well as the review.
  const auto started = std::chrono::steady_clock::now();
  const auto result = tavro({"diff", "review"}, input);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(result.status, 0) << result.err;
  // Each section names the same file, and each counts as a changed file of its own.
  EXPECT_TRUE(result.out.starts_with("diff review: 100 changed file(s) matched to index data\n")) << result.out;
  EXPECT_LT(seconds, 30.0);
  // Allows three times the input plus 200 MB, about 503 MB here. Keeping a separate string for
  // each of the million lines on top of the input could go past that.
  EXPECT_LT(static_cast<double>(result.max_rss_kb) * 1024.0, 3.0 * static_cast<double>(input.size()) + 200e6)
      << result.max_rss_kb << " KiB";
}

}  // namespace
}  // namespace tavro::cli
