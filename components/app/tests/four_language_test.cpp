// The query library against what a real `tavro index` run stores, on a small
// repository in four languages with a CRLF file and one without a final line
// feed. Expected lines, offsets and texts are worked out from the fixture's
// bytes by hand.

#include <gtest/gtest.h>
#include "tavro/store/db.hpp"
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "tavro/app/data.hpp"
#include "tavro/app/overview.hpp"
#include "tavro/testing/git.hpp"
#include "tavro/testing/home.hpp"

namespace fs = std::filesystem;
using namespace tavro::app;

namespace {

// Creates the missing parent directories first, so a fixture can name a nested path directly. An
// existing file is truncated, which the later tests use to change indexed files.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes are on disk before any index run starts. Binary mode keeps the CRLF pairs as written.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Line starts of a.go: 0 11 13 31 52 63 66 68 89 107; Helper spans [31, 64),
// Caller [68, 108) and calls Helper at byte 97 (line 9).
const std::string kGo =
    "package m\r\n\r\n// Helper helps.\r\nfunc Helper() int {\r\n\treturn 1\r\n}\r\n\r\n"
    "func Caller() int {\r\n\treturn Helper()\r\n}\r\n";
const std::string kPython = "def h():\n    return 1\n\n\ndef g():\n    \"\"\"Calls h.\"\"\"\n    return h()\n";
const std::string kRust = "fn c() -> u8 {\n    1\n}\n\npub fn d() -> u8 {\n    c()\n}";
const std::string kTypeScript =
    "export function u(): number {\n  return 1;\n}\n\nexport function t(): number {\n  return u();\n}\n";

// Indexes the repository once for the whole suite, and the tests share that repository and store.
// Two static values record how far the set-up got: a null home_ means the program is not built,
// and a zero id_ means a later step failed. SetUp turns the first into a skip and the second into
// a failure.
class FourLanguageProject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This local variable does not hide the namespace of the same name: a name before :: is looked
    // up only among namespaces, types and templates, so tavro::testing still resolves below.
    const fs::path tavro = fs::path(TAVRO_BINARY_DIR) / "programs" / "tavro" / "tavro";
    // Returning before home_ is set is what SetUp later reads as "not built".
    if (!fs::exists(tavro)) return;
    temp_home_ = new tavro::testing::TempHome("four", "home");
    home_ = new fs::path(temp_home_->root());
    repo_ = new fs::path(*home_ / "repo");
    const fs::path& r = *repo_;
    write(r / "go.mod", "module example.com/m\n\ngo 1.19\n");
    write(r / "m/a.go", kGo);
    write(r / "m/asm.go", "package m\n\nfunc asm(x int) int\n");
    // The three files differ only in their package clause, so their f functions have the same body
    // and form the clone cluster that the siblings check expects.
    for (const char* p : {"p1", "p2", "p3"}) write(r / p / "f.go", std::string("package ") + p + "\n\nfunc f() {}\n");
    write(r / "py/mod.py", kPython);
    write(r / "rs/src/lib.rs", kRust);
    write(r / "ts/x.ts", kTypeScript);
    // No ignored.go exists yet when the index runs. The freshness test writes one later and
    // expects it to be reported as not indexed.
    write(r / ".gitignore", "ignored.go\n");
    // The date is fixed so that the expected timestamp and day boundaries can be written as
    // constants. It also puts the commit outside the 90-day churn window.
    const tavro::testing::Commit commit{.message = "one", .date = "2024-01-02T10:00:00Z", .branch = "main"};
    // The commit has to exist before the index run, because the history tests read what that run
    // stored about it. On failure id_ stays 0.
    if (tavro::testing::init_and_commit(r, {}, commit, {"Ann", "a@example.invalid"}).status != 0) return;
    // The single quotes keep a path with spaces as one shell argument. A non-zero exit leaves id_
    // at 0, so each test fails in SetUp with a clear message.
    if (std::system(("'" + tavro.string() + "' index '" + r.string() + "' >/dev/null 2>&1").c_str()) != 0) return;
    auto s = tavro::store::Store::open_default();
    if (!s) return;
    auto found = s->project_id_for(r);
    // The outer test is for a failed query, the inner one for a root the store does not know.
    // Either way id_ stays 0.
    if (found && *found) id_ = **found;
  }
  // Deleting a null pointer does nothing, so this also holds when the set-up returned early.
  static void TearDownTestSuite() {
    delete temp_home_;
    delete home_;
    delete repo_;
  }
  void SetUp() override {
    // This has to come before the id_ check: without the program id_ is 0 as well, and the suite
    // would fail instead of being skipped.
    if (!home_) GTEST_SKIP() << "tavro is not built";
    ASSERT_NE(id_, 0) << "the index run failed";
  }

  // Gives the absolute form in which the index stores paths. It dereferences repo_, which is set
  // right after home_, so it may be used only once SetUp has passed.
  static std::string abs(const std::string& rel) { return (*repo_ / rel).string(); }

  // Held through pointers so that nothing is created on disk when the test binary is loaded, only
  // when this suite starts.
  static inline tavro::testing::TempHome* temp_home_ = nullptr;
  static inline fs::path* home_ = nullptr;
  static inline fs::path* repo_ = nullptr;
  static inline std::int64_t id_ = 0;
};

TEST_F(FourLanguageProject, FilesSourcesAndSymbolsLandOnTheirTrueLines) {
  auto tree = file_tree(id_);
  ASSERT_TRUE(tree) << tree.error().display();
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& f : *tree) files.emplace_back(f.path, f.language);
  // Eight source files come back in path order under absolute paths. go.mod and .gitignore are
  // committed too but are not listed.
  EXPECT_EQ(files, (decltype(files){{abs("m/a.go"), "go"},
                                    {abs("m/asm.go"), "go"},
                                    {abs("p1/f.go"), "go"},
                                    {abs("p2/f.go"), "go"},
                                    {abs("p3/f.go"), "go"},
                                    {abs("py/mod.py"), "python"},
                                    {abs("rs/src/lib.rs"), "rust"},
                                    {abs("ts/x.ts"), "typescript"}}));

  auto go = file_source(id_, "m/a.go");
  ASSERT_TRUE(go && *go);
  EXPECT_EQ((*go)->lines, (std::vector<std::string>{"package m", "", "// Helper helps.", "func Helper() int {",
                                                    "\treturn 1", "}", "", "func Caller() int {", "\treturn Helper()",
                                                    "}"}));
  auto rust = file_source(id_, abs("rs/src/lib.rs"));
  ASSERT_TRUE(rust && *rust);
  EXPECT_EQ((*rust)->lines, (std::vector<std::string>{"fn c() -> u8 {", "    1", "}", "", "pub fn d() -> u8 {",
                                                      "    c()", "}"}));
  auto missing = file_source(id_, "ignored.go");
  // A file the index lacks is a successful call with an empty result, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto outline = file_outline(id_, "m/a.go");
  ASSERT_TRUE(outline);
  std::vector<std::tuple<std::string, std::string, std::optional<std::int64_t>>> rows;
  for (const auto& o : *outline) rows.emplace_back(o.display_name, o.kind, o.start_byte);
  // The offsets count the carriage returns. Three lines precede Helper and seven precede Caller,
  // so with bare line feeds they would be 28 and 61 instead of 31 and 68.
  EXPECT_EQ(rows, (decltype(rows){{"Helper", "function", 31}, {"Caller", "function", 68}}));

  auto languages = language_breakdown(id_);
  ASSERT_TRUE(languages);
  std::vector<std::pair<std::string, std::uint64_t>> slices;
  for (const auto& l : *languages) slices.emplace_back(l.language, l.file_count);
  // Largest count first: a.go, asm.go and the three f.go files make up the five for Go.
  EXPECT_EQ(slices, (decltype(slices){{"go", 5}, {"python", 1}, {"rust", 1}, {"typescript", 1}}));

  auto symbols = project_symbols(id_);
  ASSERT_TRUE(symbols);
  std::map<std::string, std::uint32_t> lines;
  // Maps the short key to the stored object path, so the checks below can look up a symbol without
  // spelling out each language's naming scheme.
  std::map<std::string, std::string> qname;
  for (const auto& sym : *symbols) {
    auto loc = resolve_symbol(id_, sym.object_path);
    // There are three layers to open: the call may fail, the symbol may be unknown, and a known
    // symbol may lack a line. Each is asserted before it is dereferenced.
    ASSERT_TRUE(loc && *loc) << sym.object_path;
    ASSERT_TRUE((*loc)->line) << sym.object_path;
    // Only the file name goes into the key, so the three f.go files share "f.go:f". That is why
    // the map below has 10 entries while the symbol count is 12.
    const std::string key = fs::path((*loc)->relative_path).filename().string() + ":" + sym.display_name;
    lines[key] = *(*loc)->line;
    qname[key] = sym.object_path;
  }
  EXPECT_EQ(lines, (std::map<std::string, std::uint32_t>{{"a.go:Helper", 4},
                                                         {"a.go:Caller", 8},
                                                         {"asm.go:asm", 3},
                                                         {"f.go:f", 3},
                                                         {"mod.py:h", 1},
                                                         {"mod.py:g", 5},
                                                         {"lib.rs:c", 1},
                                                         {"lib.rs:d", 5},
                                                         {"x.ts:u", 1},
                                                         {"x.ts:t", 5}}));
  EXPECT_EQ(symbols->size(), 12U);  // f three times

  // Call markers at the calls' own lines, in each language.
  struct Marker {
    const char* file;
    const char* callee;
    std::uint32_t line;
  };
  for (const Marker& m : {Marker{"m/a.go", "a.go:Helper", 9}, Marker{"py/mod.py", "mod.py:h", 7},
                          Marker{"rs/src/lib.rs", "lib.rs:c", 6}, Marker{"ts/x.ts", "x.ts:u", 6}}) {
    auto out = file_outbound_calls(id_, m.file);
    ASSERT_TRUE(out) << m.file;
    // Exactly one call for each file. For mod.py this also shows that the docstring naming h is
    // not taken for a call.
    ASSERT_EQ(out->size(), 1U) << m.file;
    EXPECT_EQ((*out)[0].callee, qname[m.callee]) << m.file;
    EXPECT_EQ((*out)[0].line, m.line) << m.file;
  }

  struct Edge {
    const char* caller;
    const char* callee;
  };
  for (const Edge& e : {Edge{"a.go:Caller", "a.go:Helper"}, Edge{"mod.py:g", "mod.py:h"},
                        Edge{"lib.rs:d", "lib.rs:c"}, Edge{"x.ts:t", "x.ts:u"}}) {
    // Each edge is read from both ends, so a call stored for the caller but not found from the
    // callee would show up here.
    auto callees = callees_for(id_, qname[e.caller]);
    ASSERT_TRUE(callees);
    ASSERT_EQ(callees->size(), 1U) << e.caller;
    EXPECT_EQ((*callees)[0].qname, qname[e.callee]);
    auto callers = callers_for(id_, qname[e.callee]);
    ASSERT_TRUE(callers);
    ASSERT_EQ(callers->size(), 1U) << e.callee;
    EXPECT_EQ((*callers)[0].qname, qname[e.caller]);
  }

  auto counts = summary(id_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->files, 8U);
  EXPECT_EQ(counts->symbols, 12U);
  // One call in each of a.go, mod.py, lib.rs and x.ts. asm.go and the three f.go files have none.
  EXPECT_EQ(counts->calls, 4U);
}

TEST_F(FourLanguageProject, FlowGraphSiblingsAndHeat) {
  auto symbols = project_symbols(id_);
  ASSERT_TRUE(symbols);
  std::map<std::string, std::string> qname;
  std::vector<std::string> fs_;
  for (const auto& sym : *symbols) {
    // The key is built from the symbol's own relative_path here, without the resolve_symbol step
    // of the test above.
    qname[fs::path(sym.relative_path).filename().string() + ":" + sym.display_name] = sym.object_path;
    if (sym.display_name == "f") fs_.push_back(sym.object_path);
  }

  auto g = graph_for_symbol(id_, qname["a.go:Caller"]);
  ASSERT_TRUE(g && *g);
  ASSERT_EQ((*g)->calls.size(), 1U);
  EXPECT_EQ((*g)->calls[0].callee, qname["a.go:Helper"]);
  EXPECT_EQ((*g)->calls[0].offset, 97);
  // A function declared without a body still has a graph: its parameter is listed and its calls
  // are empty.
  auto body_less = graph_for_symbol(id_, qname["asm.go:asm"]);
  ASSERT_TRUE(body_less && *body_less);
  EXPECT_TRUE((*body_less)->calls.empty());
  ASSERT_EQ((*body_less)->params.size(), 1U);
  EXPECT_EQ((*body_less)->params[0].name, "x");

  // The same body in three packages: one Type-1 cluster, the selected first.
  ASSERT_EQ(fs_.size(), 3U);
  // The middle entry is selected on purpose of order: were the cluster simply returned in listing
  // order, fs_[0] would come first and the check on members[0] would fail.
  auto siblings = siblings_for(id_, fs_[1]);
  ASSERT_TRUE(siblings);
  ASSERT_EQ(siblings->size(), 1U);
  EXPECT_EQ((*siblings)[0].label, "Type-1");
  ASSERT_EQ((*siblings)[0].members.size(), 3U);
  EXPECT_EQ((*siblings)[0].members[0].qname, fs_[1]);

  // Seeded scores paint the symbols' true lines.
  {
    // The block closes this store handle before the library calls below read the scores.
    auto s = tavro::store::Store::open_default();
    ASSERT_TRUE(s);
    // $1 is Helper, $2 Caller and $3 the Rust function d. Helper gets coupling 0.25 and the other
    // two 0.5, while all three get churn 1.0, so a mix-up of the two columns or of the symbols
    // changes the painted values.
    auto r = s->session().execute(
        "UPDATE scores SET coupling_rank = CASE WHEN symbol_id = (SELECT id FROM symbols WHERE object_path = $1) "
        "THEN 0.25 ELSE 0.5 END, churn_rank = 1.0 WHERE symbol_id IN (SELECT id FROM symbols WHERE object_path "
        "IN ($1, $2, $3))",
        {qname["a.go:Helper"], qname["a.go:Caller"], qname["lib.rs:d"]});
    ASSERT_TRUE(r) << r.error().detail();
  }
  auto coupling = file_line_scores(id_, "m/a.go", 3);
  ASSERT_TRUE(coupling);
  EXPECT_EQ(*coupling, (std::vector<float>{0, 0, 0, 0.25F, 0.25F, 0.25F, 0, 0.5F, 0.5F, 0.5F}));
  auto churn = file_line_scores(id_, "rs/src/lib.rs", 4);
  ASSERT_TRUE(churn);
  EXPECT_EQ(*churn, (std::vector<float>{0, 0, 0, 0, 1.0F, 1.0F, 1.0F}));
}

TEST_F(FourLanguageProject, GitTabAndOverviewReadTheRunsHistory) {
  auto commits = file_recent_commits(id_, abs("m/a.go"), 10);
  ASSERT_TRUE(commits) << commits.error().display();
  ASSERT_EQ(commits->size(), 1U);
  EXPECT_EQ((*commits)[0].sha.size(), 8U);
  EXPECT_EQ((*commits)[0].author, "Ann");
  EXPECT_EQ((*commits)[0].subject, "one");
  EXPECT_EQ((*commits)[0].timestamp, 1704189600);  // 2024-01-02T10:00:00Z
  auto relative = file_recent_commits(id_, "m/a.go", 10);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->size(), 1U);
  // The two slots are the day before and the day of the given moment. One second before midnight
  // UTC the commit falls in the last slot; one second later the window has moved on by a day and
  // it falls in the first.
  auto last = file_activity_at(id_, "m/a.go", 2, 1704239999);  // 23:59:59 that day
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 2U);
  EXPECT_EQ((*last)[1].commits, 1U);
  auto next = file_activity_at(id_, "m/a.go", 2, 1704240000);  // 00:00:00 the day after
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)[0].commits, 1U);
  EXPECT_EQ((*next)[1].commits, 0U);
  // The churn signals only look 90 days back; this commit is older.
  auto author = file_last_author(id_, "m/a.go");
  ASSERT_TRUE(author);
  EXPECT_FALSE(*author);

  auto data = overview_data(id_, 25);
  ASSERT_TRUE(data) << data.error().display();
  ASSERT_EQ(data->commits.size(), 1U);
  // This list shortens the hash to 7 characters where the file's list keeps 8, so only the common
  // prefix can be compared.
  EXPECT_EQ(data->commits[0].sha, (*commits)[0].sha.substr(0, 7));
  EXPECT_EQ(data->commits[0].files_changed, 10U);  // .gitignore and go.mod too
  EXPECT_EQ(data->functions->size(), 12U);
  // The historical quality run wrote intervals under the functions' names.
  std::size_t with_history = 0;
  for (const auto& r : *data->functions) {
    EXPECT_NE(r.language, "other") << r.qualified_name;
    if (r.history_for(QualityDimension::Combined).at(0)) ++with_history;
  }
  EXPECT_GT(with_history, 0U);
}

// The run stored the files under the absolute root it was given; the
// callers tab, the leaderboards, the inspector and the function table show
// them relative to that root.
TEST_F(FourLanguageProject, CallSitesBoardsAndTheFunctionTableNameFilesRelativeToTheRoot) {
  // The name is made of the module path in go.mod, example.com/m, then the directory m, then the
  // function.
  auto callers = callers_for(id_, "example.com/m/m.Helper");
  ASSERT_TRUE(callers) << callers.error().display();
  ASSERT_EQ(callers->size(), 1U);
  EXPECT_EQ((*callers)[0].rel_path, "m/a.go");
  auto callees = callees_for(id_, "example.com/m/m.Caller");
  ASSERT_TRUE(callees);
  ASSERT_EQ(callees->size(), 1U);
  EXPECT_EQ((*callees)[0].rel_path, "m/a.go");

  auto data = overview_data(id_, 25);
  ASSERT_TRUE(data) << data.error().display();
  const std::set<std::string> files = {"m/a.go", "m/asm.go", "p1/f.go", "p2/f.go", "p3/f.go",
                                       "py/mod.py", "rs/src/lib.rs", "ts/x.ts"};
  for (const auto& row : *data->functions) EXPECT_TRUE(files.contains(row.relative_path)) << row.relative_path;
  for (const QualityDimension d : kQualityDimensions) {
    // Without this the loop below would pass on an empty list without checking a single path.
    ASSERT_FALSE(data->series_for(d).leaders.empty());
    for (const auto& leader : data->series_for(d).leaders) {
      EXPECT_TRUE(files.contains(leader.relative_path)) << leader.relative_path;
    }
    for (const auto& leader : leaderboard_at(*data, d, 0)) EXPECT_TRUE(files.contains(leader.relative_path));
  }
}

// This test changes the shared working tree and does not put it back. It stands last in the suite,
// and a test that needs the original files has to come before it.
TEST_F(FourLanguageProject, FreshnessOfEditedDeletedAndReplacedFiles) {
  write(*repo_ / "new.go", "package m\n");
  write(*repo_ / "ignored.go", "package m\n");
  const std::vector<std::string> paths = {"m/a.go", "m/asm.go", "p2/f.go", "p3/f.go", "ts/x.ts", "new.go",
                                          "ignored.go"};
  write(*repo_ / "m/asm.go", "package m\n\nfunc asm(x int) int \n");  // one byte more
  fs::remove(*repo_ / "ts/x.ts");
  // The file has to go first, since a directory cannot be created under a name that is in use. The
  // same holds for the pipe below.
  fs::remove(*repo_ / "p3/f.go");
  fs::create_directories(*repo_ / "p3/f.go");
  fs::remove(*repo_ / "p2/f.go");
  // Opening a pipe for reading normally blocks until a writer appears, and there is none here. The
  // status check must therefore reach its answer without waiting on this file.
  ASSERT_EQ(mkfifo((*repo_ / "p2/f.go").c_str(), 0600), 0);
  auto full = file_statuses_for(id_, *repo_, paths);
  ASSERT_TRUE(full) << full.error().display();
  // Files that were deleted or replaced by something else count as Modified, because the index
  // still has them. NotIndexed is kept for paths the index does not know, ignored or not.
  const std::map<std::string, FileStatus> expected = {
      {"m/a.go", FileStatus::Indexed},   {"m/asm.go", FileStatus::Modified}, {"p2/f.go", FileStatus::Modified},
      {"p3/f.go", FileStatus::Modified}, {"ts/x.ts", FileStatus::Modified},  {"new.go", FileStatus::NotIndexed},
      {"ignored.go", FileStatus::NotIndexed}};
  for (const auto& [path, status] : expected) EXPECT_EQ(full->at(path), status) << path;
  auto quick = file_statuses_for_quick(id_, paths);
  ASSERT_TRUE(quick);
  // The quick variant is given no root and still reports the deleted file as Indexed: its answer
  // follows the index, not the disk.
  EXPECT_EQ(quick->at("ts/x.ts"), FileStatus::Indexed);
  EXPECT_EQ(quick->at("new.go"), FileStatus::NotIndexed);
}

}  // namespace

namespace {

// Eight threads call the library in a loop while `tavro index` runs in
// another process: each call gives its result or the busy store as
// AppError::Store, and the index run ends ready.
TEST(IndexRace, CallsDuringAnIndexRunSeeResultsOrABusyStore) {
  const fs::path tavro = fs::path(TAVRO_BINARY_DIR) / "programs" / "tavro" / "tavro";
  if (!fs::exists(tavro)) GTEST_SKIP() << "tavro is not built";
  // Declared before everything that uses the store, so it is destroyed last.
  const tavro::testing::TempHome temp_home("race", "home");
  const fs::path repo = temp_home.root() / "repo";
  write(repo / "go.mod", "module example.com/m\n\ngo 1.19\n");
  for (int i = 0; i < 40; ++i)
    write(repo / ("m/f" + std::to_string(i) + ".go"),
          "package m\n\nfunc F" + std::to_string(i) + "(x int) int {\n\tif x > 0 {\n\t\treturn x\n\t}\n\treturn -x\n}\n");
  const std::string index = "'" + tavro.string() + "' index '" + repo.string() + "' >/dev/null 2>&1";
  // The first run has to finish before the threads start, since they need the project's id.
  ASSERT_EQ(std::system(index.c_str()), 0);
  std::int64_t id = 0;
  {
    // The handle is closed at the end of the block, before the second index run opens the same
    // store from another process.
    auto s = tavro::store::Store::open_default();
    ASSERT_TRUE(s);
    auto found = s->project_id_for(repo);
    ASSERT_TRUE(found && *found);
    id = **found;
  }
  // Changed files, so the second run does real work while the threads call.
  for (int i = 0; i < 40; i += 2) write(repo / ("m/f" + std::to_string(i) + ".go"), "package m\n\nfunc G" + std::to_string(i) + "() {}\n");

  // The main thread sets this once the index run has ended; until then the workers keep calling,
  // so their calls overlap the run.
  std::atomic<bool> done{false};
  std::atomic<int> results{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!done.load()) {
        // A generic lambda, because the two library calls return different result types.
        auto count = [&](const auto& r) {
          // Three outcomes are told apart: a result, a store error whose text also starts with
          // "store: ", and anything else. The last group must stay empty.
          if (r) {
            ++results;
          } else if (r.error().template is<AppError::Store>() && r.error().display().rfind("store: ", 0) == 0) {
            ++busy;
          } else {
            ++other;
          }
        };
        // Even-numbered threads list the files and odd-numbered ones load the overview, four
        // threads each.
        if (t % 2 == 0) count(file_tree(id));
        else count(overview_data(id, 25));
      }
    });
  // Blocks until the second run has exited. The checks wait until after the joins, because leaving
  // the test with a running std::thread object would end the whole process.
  const int rc = std::system(index.c_str());
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(other.load(), 0);
  // Guards against a run in which no thread got a single call in, which would make the zero above
  // meaningless.
  EXPECT_GT(results.load() + busy.load(), 0);
  auto status = project_index_status(id);
  // The conditional keeps error() from being called when the query succeeded but found no project.
  ASSERT_TRUE(status && *status) << (status ? "" : status.error().display());
  EXPECT_EQ((*status)->index_state, "ready");
  auto tree = file_tree(id);
  ASSERT_TRUE(tree);
  // Still 40: the 20 rewritten files replace their old rows instead of adding new ones.
  EXPECT_EQ(tree->size(), 40U);
}

// The file watcher's walk names a file by its bytes; a name that is not
// valid UTF-8 was indexed under its replaced text, and the statuses agree
// with the index that the file is there, and when it changed.
TEST(NonUtf8Names, TheWatchersStatusesAgreeWithTheIndex) {
  const fs::path tavro = fs::path(TAVRO_BINARY_DIR) / "programs" / "tavro" / "tavro";
  if (!fs::exists(tavro)) GTEST_SKIP() << "tavro is not built";
  const tavro::testing::TempHome temp_home("badname", "home");
  const fs::path repo = temp_home.root() / "repo";
  // The byte 0xFF cannot occur in valid UTF-8. The hex escape ends at the dot, which is not a hex
  // digit.
  const std::string bad = "b\xff.go";
  write(repo / "good.go", "package p\n\nfunc Good() {}\n");
  write(repo / bad, "package p\n\nfunc Bad() {}\n");
  const std::string index = "'" + tavro.string() + "' index '" + repo.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(index.c_str()), 0);
  std::int64_t id = 0;
  {
    auto s = tavro::store::Store::open_default();
    ASSERT_TRUE(s);
    auto found = s->project_id_for(repo);
    ASSERT_TRUE(found && *found);
    id = **found;
  }
  auto quick = file_statuses_for_quick(id, {bad, "good.go"});
  ASSERT_TRUE(quick) << quick.error().display();
  // The result is keyed by the bytes the caller passed in, not by the replaced text the index
  // holds.
  EXPECT_EQ(quick->at(bad), FileStatus::Indexed);
  auto exact = file_statuses_for(id, repo, {bad});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->at(bad), FileStatus::Indexed);
  // The index is not run again, so the new content has to show as a difference from what was
  // stored.
  write(repo / bad, "package p\n\nfunc Changed() {}\n");
  exact = file_statuses_for(id, repo, {bad});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->at(bad), FileStatus::Modified);
}

}  // namespace
