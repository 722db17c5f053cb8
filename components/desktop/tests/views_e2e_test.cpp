// The project views over a store filled by the real `tavro index` of a git
// repository the test makes.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <fstream>
#include <thread>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "held_store.hpp"
#include "tavro/testing/git.hpp"
#include "tavro/testing/process.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/desktop/startup.hpp"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;
using ::tavro::testing::git_command;
using ::tavro::testing::kTavro;
// References give the helpers short names, which a using declaration cannot do as it keeps the
// original name.
const auto& quoted = ::tavro::testing::shell_quoted;
const auto& run = ::tavro::testing::run_shell;

// The tool runs each argument as one SQL statement, and with --hold it keeps the store open for a
// while. It comes from the build tree, so it must be built before these tests run.
const fs::path kSql = fs::path(TAVRO_BINARY_DIR) / "tools/tavro-sql/tavro-sql";

// Gives each test its own repository, indexed by the real program into a store of its own, so a
// test may change scores, history or branches without touching the others.
class ViewsEndToEnd : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base goes first because the next line needs home_. An ASSERT that fails further down
    // skips the test's body, but TearDown still runs.
    StoreTest::SetUp();
    // The repository lies beside home_ and not inside it, which keeps the store and the logs out
    // of the indexed tree.
    repo_ = home_.parent_path() / (home_.filename().string() + "-shop");
    fs::create_directories(repo_);
    auto write = [&](const char* name, const std::string& text) {
      // Binary mode writes the bytes as given, including the \r\n pairs and the invalid sequences.
      std::ofstream(repo_ / name, std::ios::binary) << text;
    };
    write("go.mod", "module example.com/shop\n\ngo 1.19\n");
    // Line ends of two bytes and invalid bytes before a function: its stored
    // offset must still find its line.
    write("crlf.go", "package main\r\n\r\n// one\r\n// two\r\nfunc AfterCrlf() int {\r\n\treturn helper()\r\n}\r\n");
    // The bytes ff, fe and fd never occur in UTF-8, and c3 must be followed by a continuation
    // byte, which 28 is not. So the file is not valid UTF-8, while its function is plain Go.
    write("bytes.go", "package main\n\n// \xff\xfe\xfd odd bytes\n// \xc3\x28 more\n\nfunc AfterBytes() int {\n\treturn 2\n}\n");
    write("main.go", "package main\n\nfunc helper() int { return 1 }\n\nfunc main() {\n\tAfterCrlf()\n\tAfterBytes()\n}\n");
    // Symbols after lines of Hebrew, CJK and Arabic text, where byte
    // offsets and characters part ways.
    write("hello.py", "# \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\ns = \"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\"\n\ndef after_hebrew():\n    return s\n");
    write("lib.rs", "// \xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c\nconst S: &str = \"\xe4\xbd\xa0\xe5\xa5\xbd\";\n\n"
                    "pub fn after_cjk() -> usize {\n    S.len()\n}\n");
    write("app.ts", "// \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7\nconst s = \"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7\";\n\n"
                    "export function afterArabic(): number {\n  return s.length;\n}\n");
    // The length is given because the data contains zero bytes: a plain C string would end after
    // the first eight. Eight bytes of signature, four of length and the four letters make 16.
    write("logo.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    std::string long_text;
    // Each line holds its own 1-based number and ends in a line feed, so the text has 130,000
    // lines and an empty one after them.
    for (int i = 1; i <= 130000; ++i) long_text += "line " + std::to_string(i) + " of a long text file\n";
    write("lines.txt", long_text);
    // Functions making 0, 1, 3 and 2,000 calls, with CJK and Arabic names.
    std::string flow =
        "package main\n\n// Leaf does nothing.\nfunc Leaf() {}\n\n// One calls Leaf.\nfunc One() { Leaf() }\n\n"
        "// Three calls three functions.\n//\n// Its second paragraph.\n"
        "func Three(path string, n int) bool {\n\tOne()\n\tLeaf()\n\t\u6c49\u5b57\u51fd\u6570()\n\treturn true\n}\n\n"
        "// \u6c49\u5b57\u51fd\u6570 calls an Arabic name.\nfunc \u6c49\u5b57\u51fd\u6570() { \u062f\u0627\u0644\u0629() }\n\n"
        "func \u062f\u0627\u0644\u0629() {}\n\nfunc Big() {\n";
    for (int i = 0; i < 2000; ++i) flow += "\tCallee" + std::to_string(i) + "()\n";
    flow += "}\n";
    // Each callee is also defined, so that Big's 2,000 calls lead to known symbols of the same
    // file.
    for (int i = 0; i < 2000; ++i) flow += "\nfunc Callee" + std::to_string(i) + "() {}\n";
    write("flow.go", flow);
    const std::string git = git_command(repo_, {"t", "t@e"});
    // The branch is named here so that a user's git settings cannot change it; later tests expect
    // "main".
    ASSERT_EQ(run(git + "init -q -b main"), 0);
    ASSERT_EQ(run(git + "add -A"), 0);
    // Both dates are fixed, so the commit's time does not depend on when the test runs.
    ASSERT_EQ(run("GIT_COMMITTER_DATE='2024-01-02T03:04:05Z' GIT_AUTHOR_DATE='2024-01-02T03:04:05Z' " + git +
                  "commit -q -m first"),
              0);
    // Indexing needs the commit to exist, and the score updates below need the rows that it
    // writes.
    ASSERT_EQ(run(quoted(kTavro) + " index " + quoted(repo_)), 0);
    // Known scores: coupling 0.9 and combined 0.7 on one function per
    // language, none on anything else.
    ASSERT_EQ(run(quoted(kSql) + " \"UPDATE scores SET coupling_rank = 0\" \"UPDATE scores SET coupling_rank = 0.9, "
                  "combined_score = 0.7 WHERE symbol_id IN (SELECT id FROM symbols WHERE name IN "
                  "('AfterCrlf', 'after_hebrew', 'after_cjk', 'afterArabic'))\""),
              0);
    // Kept for tests that run more git commands in the repository; a subcommand is appended
    // straight to it.
    git_ = git;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be removed does not stop the
    // base class from cleaning up.
    fs::remove_all(repo_, ec);
    StoreTest::TearDown();
  }

  // Opens the project as a user would, from its tile on the start screen. A helper that returns a
  // value cannot use ASSERT, so with no tile it records a failure and returns the dashboard
  // without a project. That is why callers check loaded_project() first.
  std::shared_ptr<Dashboard> open() {
    auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
    // The tiles are copied because open_project leaves the start route that holds them.
    const auto tiles = std::get<StartRoute>(d->route).tiles;
    EXPECT_EQ(tiles.size(), 1u);
    if (tiles.empty()) return d;
    d->open_project(tiles[0].entry);
    return d;
  }

  // The object path of the outline row of `file` shown as `name`.
  static std::string object_path_of(Dashboard& d, const std::string& file, const std::string& name) {
    // This query needs a free store, so a test must call the helper before it has the store held.
    // A missing name is recorded as a failure, and the plain name is returned to let the test go
    // on.
    auto rows = d.data.file_outline(d.loaded_project()->project_id, file);
    if (rows)
      for (const auto& row : *rows)
        if (row.display_name == name) return row.object_path;
    ADD_FAILURE() << name << " is not in the outline of " << file;
    return name;
  }

  // The top line of the code view after the outline row `name` is chosen.
  static float top_line_for(Dashboard& d, const std::string& file, const std::string& name) {
    d.set_file_scope_with_symbol_loading(file, std::nullopt, 0, true);
    const FileScope* scope = d.file_scope();
    if (!scope) return -1;
    for (const auto& row : scope->outline)
      if (row.display_name == name) {
        // The function returns right after the selection, so the loop never goes on over an
        // outline that the selection may have replaced. The scope is fetched again for the same
        // reason.
        d.outline_select_with_symbol_loading(row.object_path, false);
        return -d.file_scope()->code.scroll->y / 20.0f;
      }
    ADD_FAILURE() << name << " is not in the outline of " << file;
    return -1;
  }

  fs::path repo_;
  std::string git_;
};

TEST_F(ViewsEndToEnd, CodeTabReadsTheIndexAndScrollsToTrueLines) {
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  EXPECT_EQ(top_line_for(*d, "crlf.go", "AfterCrlf"), 4.0f);
  const CodeTabState& code = d->file_scope()->code;
  // The message dereferences the error only when the check fails, and then there is one.
  EXPECT_FALSE(code.error.has_value()) << *code.error;
  ASSERT_TRUE(code.source);
  // Heat is looked up by line, so there must be one score for each stored source line.
  EXPECT_EQ(code.line_scores->size(), code.source->lines.size());
  EXPECT_EQ(code.preview->kind, code_tab::FileKind::Text);
  // A file the indexer left out (its bytes are not UTF-8) still opens.
  d->set_file_scope_with_symbol_loading("bytes.go", std::nullopt, 0, true);
  EXPECT_EQ(d->file_scope()->code.preview->kind, code_tab::FileKind::Text);
  // The preview comes from the disk and the source from the index. Without the latter the file can
  // still be read, but has no stored lines.
  EXPECT_FALSE(d->file_scope()->code.source);

  d->set_file_scope_with_symbol_loading("main.go", std::nullopt, 0, true);
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "main"));  // the branch in the sidebar header
  EXPECT_TRUE(testing::click(d, "code-axis-coupling"));
  // Axis 3 is coupling; the next test uses the same number to choose it.
  EXPECT_EQ(d->file_scope()->code.axis, 3);
  EXPECT_FALSE(d->file_scope()->code.error.has_value()) << d->file_scope()->code.error.value_or("");
}

TEST_F(ViewsEndToEnd, SeededScoresReachTheOutlineAndHeatTheTrueLinesInEachLanguage) {
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  const struct {
    const char* file;
    const char* name;
    std::size_t first, last;  // 0-based lines of the function
  } cases[] = {{"crlf.go", "AfterCrlf", 4, 6},
               {"hello.py", "after_hebrew", 3, 4},
               {"lib.rs", "after_cjk", 3, 5},
               {"app.ts", "afterArabic", 3, 5}};
  for (const auto& c : cases) {
    // This call also opens the file, so the checks that follow read the scope it left behind.
    EXPECT_EQ(top_line_for(*d, c.file, c.name), static_cast<float>(c.first)) << c.file;
    const FileScope* file = d->file_scope();
    ASSERT_TRUE(file);
    bool scored = false;
    // Selecting the function must not only scroll: its outline row has to carry the seeded 0.7,
    // compared with a small tolerance as it is a floating-point value.
    for (const auto& row : file->outline)
      if (row.display_name == c.name) scored = row.score && std::fabs(*row.score - 0.7) < 1e-6;
    EXPECT_TRUE(scored) << c.file << ": the outline row lacks its combined score";
    const auto& spans = file->code.preview->spans;
    EXPECT_TRUE(std::any_of(spans.begin(), spans.end(),
                            [](const auto& s) { return s.kind != highlight::HighlightKind::None; }))
        << c.file << " is not highlighted";
    // The combined score is 0.7 and the coupling rank 0.9, so heat taken from the wrong axis would
    // show up in the numbers. The line scores are read after the switch, which changes them.
    d->set_code_axis(3);
    // The stored lines leave out the empty one after a final line feed,
    // which the view draws without heat.
    const std::vector<float>& heat = *d->file_scope()->code.line_scores;
    const std::size_t drawn = d->file_scope()->code.preview->line_count();
    // crlf.go, for example, has seven stored lines and eight drawn ones.
    ASSERT_EQ(heat.size() + 1, drawn) << c.file;
    // Lines outside the function must be exactly cold. An offset counted in characters instead of
    // bytes would shift the warm lines and fail on both edges.
    for (std::size_t i = 0; i < drawn; ++i)
      EXPECT_FLOAT_EQ(i < heat.size() ? heat[i] : 0.0f, i >= c.first && i <= c.last ? 0.9f : 0.0f)
          << c.file << " line " << i + 1;
  }
}

TEST_F(ViewsEndToEnd, FarLineNumbersOfALongFileDrawWholeAndABinaryFileSaysWhatItIs) {
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  d->set_file_scope_with_symbol_loading("lines.txt", std::nullopt, 0, true);
  CodeTabState& code = d->file_scope()->code;
  ASSERT_EQ(code.preview->kind, code_tab::FileKind::Text);
  EXPECT_EQ(code.preview->line_count(), 130001u);  // and the empty line after the last line feed
  code.scroll->y = -123455.0f * 20;
  const auto drawn = testing::draw(d);
  // The number's text lies inside its column, the column inside the row.
  std::function<bool(const ui::Node&, const ui::Node*)> whole = [&](const ui::Node& n, const ui::Node* parent) {
    if (n.kind == ui::Kind::Text && n.text == QStringLiteral("123456")) {
      EXPECT_TRUE(parent != nullptr);
      if (parent) {
        EXPECT_GE(n.rect.x, parent->rect.x);
        EXPECT_LE(n.rect.x + n.rect.w, parent->rect.x + parent->rect.w);
      }
      // A box narrower than the measured text would cut the number off. The 0.01 allows for
      // rounding in the layout.
      EXPECT_GE(n.rect.w + 0.01f, n.measured ? n.measured->first : 0.0f);
      return true;
    }
    for (const auto& child : n.children)
      if (whole(*child, &n)) return true;
    return false;
  };
  // Without this check a label that was never drawn would pass, since the size checks run only on
  // a match.
  EXPECT_TRUE(whole(*drawn.frame.root().node(), nullptr)) << "line 123456 is not drawn";
  d->set_file_scope_with_symbol_loading("logo.bin", std::nullopt, 0, true);
  EXPECT_EQ(d->file_scope()->code.preview->kind, code_tab::FileKind::Binary);
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "This is a binary file \u2014 tavro can only preview text."));
}

TEST_F(ViewsEndToEnd, AHeldStoreShowsTheIndexMessageAndLogsEachFailure) {
  init_logging();  // each test runs in a process of its own under CTest
  // The project is opened before the store is held, because loading it needs the store.
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  // Another process keeps the store open meanwhile.
  ASSERT_TRUE(testing::hold_store(kSql, home_, 6));
  // Confirms that the hold is in force; otherwise the queries below might succeed and the test
  // would prove nothing.
  ASSERT_FALSE(d->data.check_store());
  d->set_file_scope_with_symbol_loading("main.go", std::nullopt, 0, true);
  ASSERT_TRUE(d->file_scope());
  EXPECT_EQ(d->file_scope()->code.error, std::optional<std::string>("Couldn't load file index data."));
  EXPECT_EQ(d->file_scope()->code.preview->kind, code_tab::FileKind::Text);  // the disk still shows
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Couldn't load file index data."));
  // Log entries may still be waiting to be written, so they are flushed before the files are read.
  drain_log();
  std::string log;
  // All files in the folder are joined, so the test does not depend on how the logs are named or
  // split.
  for (const auto& e : fs::directory_iterator(home_ / "logs")) {
    std::ifstream in(e.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  // One warning per failed query: source, calls and author (no scores asked).
  for (const char* action : {"load file source", "load outbound calls", "load file author"}) {
    const auto at = log.find(std::string("action=\"") + action + "\"");
    ASSERT_NE(at, std::string::npos) << action << "\n" << log;
    // The piece runs from the action to the end of its line, so the fields checked below must
    // follow the action in the entry. Without a final line feed, substr stops at the end of the
    // log.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("path=\"main.go\""), std::string::npos) << line;
    EXPECT_NE(line.find("project_id="), std::string::npos) << line;
    EXPECT_NE(line.find("error=\"store: "), std::string::npos) << line;
    // Errors speak of "the store" and must not let the name of the database library through.
    EXPECT_EQ(line.find("DuckDB"), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("action=\"load line scores\""), std::string::npos);
  // The hold ends before the store's folder is removed.
  testing::wait_for_store(*d);
}

TEST_F(ViewsEndToEnd, CallersAndGraphTabsReadTheIndexAndTryAgainAfterAHeldStore) {
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  // The object paths are looked up now because each lookup queries the store, which is about to be
  // held.
  const std::string leaf = object_path_of(*d, "flow.go", "Leaf");
  const std::string one = object_path_of(*d, "flow.go", "One");
  const std::string three = object_path_of(*d, "flow.go", "Three");
  const std::string cjk = object_path_of(*d, "flow.go", "\u6c49\u5b57\u51fd\u6570");
  const std::string big = object_path_of(*d, "flow.go", "Big");

  // Held at the first show: the hint, and both lists are asked for again at
  // the next show.
  ASSERT_TRUE(testing::hold_store(kSql, home_, 3));
  // Opens the file with Three selected on tab 2, the callers tab, while the store cannot be read.
  d->set_file_scope_with_symbol_loading("flow.go", three, 2, false);
  ASSERT_TRUE(d->file_scope());
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Select a function in the outline to see its callers and callees."));
  ASSERT_TRUE(testing::wait_for_store(*d));
  // A failed load leaves the lists unset instead of empty, so showing the tab again asks for them
  // again. Stored empty lists would claim that nothing calls Three.
  d->ensure_tab_loaded(2);
  const CallersTabState& callers = d->file_scope()->callers;
  ASSERT_TRUE(callers.callers && callers.callees);
  EXPECT_TRUE(callers.callers->empty());
  std::vector<std::string> callees;
  for (const auto& c : *callers.callees) callees.push_back(c.qname);
  // Three calls One, then Leaf, then the CJK function. Sorting by name would put Leaf before One,
  // so the order of the calls is really tested.
  EXPECT_EQ(callees, (std::vector<std::string>{one, leaf, cjk}));  // by first call site
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "Top-level entry \u2014 nothing calls this."));
  EXPECT_TRUE(testing::shows(drawn.frame, "(3)"));

  // Leaf's callers, and its flow: no calls.
  d->outline_select_with_symbol_loading(leaf, false);
  ASSERT_TRUE(d->file_scope()->callers.callers);
  // The two callers are One and Three.
  EXPECT_EQ(d->file_scope()->callers.callers->size(), 2u);
  // Setting the tab loads nothing by itself, so ensure_tab_loaded has to follow.
  d->file_scope()->tab = 1;
  d->ensure_tab_loaded(1);
  ASSERT_TRUE(d->file_scope()->graph.graph);
  EXPECT_TRUE(d->file_scope()->graph.graph->calls.empty());
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "This function makes no outbound calls."));

  // Three's flow: its calls in order, then a click on the CJK callee keeps
  // the Graph tab.
  d->outline_select_with_symbol_loading(three, false);
  // With the Graph tab showing, choosing another symbol loads its graph at once, with no further
  // call to ensure_tab_loaded.
  ASSERT_TRUE(d->file_scope()->graph.graph);
  const auto& calls = d->file_scope()->graph.graph->calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].callee, cjk);
  EXPECT_TRUE(testing::click(d, "graph-call-2-node"));
  EXPECT_EQ(d->file_scope()->symbol, std::optional<std::string>(cjk));
  EXPECT_EQ(d->file_scope()->tab, 1);
  ASSERT_TRUE(d->file_scope()->graph.graph);
  // The click made the CJK function the selected one; the graph is now its own, with its single
  // call to the Arabic name.
  ASSERT_EQ(d->file_scope()->graph.graph->calls.size(), 1u);

  // Two thousand calls: every call is read, only the boxes in view are built.
  d->outline_select_with_symbol_loading(big, false);
  ASSERT_TRUE(d->file_scope()->graph.graph);
  EXPECT_EQ(d->file_scope()->graph.graph->calls.size(), 2000u);
  drawn = testing::draw(d);
  EXPECT_TRUE(drawn.frame.find("graph-call-0-node"));
  // Box 100 is outside the view and must not be built. The graph's data still holds all 2,000
  // calls, so only drawing is cut down.
  EXPECT_FALSE(drawn.frame.find("graph-call-100-node"));
}

TEST_F(ViewsEndToEnd, TheBranchFollowsCheckouts) {
  auto cache = std::make_shared<BranchCache>();
  const std::string root = repo_.string();
  EXPECT_EQ(detect_branch_for(cache, root, {}), std::optional<std::string>("main"));
  // Asks again every 20 ms, for two seconds at most, because the cache may give the old branch for
  // a moment after a checkout. On a timeout the last answer is returned, so the failing check
  // shows what was found.
  auto wait_for = [&](const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::optional<std::string> got;
    while (std::chrono::steady_clock::now() < end) {
      got = detect_branch_for(cache, root, {});
      if (got == want) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  };
  ASSERT_EQ(run(git_ + "checkout -q -b x"), 0);
  EXPECT_EQ(wait_for("x"), std::optional<std::string>("x"));
  ASSERT_EQ(run(git_ + "checkout -q --detach"), 0);
  // With a detached head there is no branch name, and git's own word HEAD stands in for it.
  EXPECT_EQ(wait_for("HEAD"), std::optional<std::string>("HEAD"));
  EXPECT_EQ(detect_branch_for(cache, home_.string(), {}), std::nullopt);  // not a work tree
}

TEST_F(ViewsEndToEnd, AProjectTileOverAHeldStoreSaysIndexUnavailableAndLogsEachQueryOnce) {
  init_logging();
  const DataAccess data = DataAccess::from_store();
  const auto entries = data.load_projects();
  ASSERT_EQ(entries.size(), 1u);
  // Loading the tile once with a free store shows that the later failures come from the hold and
  // not from the data.
  const ProjectTile before = ProjectTile::load(entries[0], data);
  EXPECT_TRUE(before.ready);
  EXPECT_FALSE(before.note.has_value());
  // Nothing else in this process has the store open, so the hold gets it at
  // once; its printed row says it has.
  FILE* holder = ::popen((quoted(kSql) + " --hold 3 \"SELECT 'held'\"").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[64] = {};
  // fgets blocks until the tool prints its row, and by then it has the store. No sleep is needed.
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  const ProjectTile tile = ProjectTile::load(entries[0], data);
  // The tile must be loaded before this line: pclose waits for the tool to end, and with it the
  // hold.
  EXPECT_EQ(::pclose(holder), 0);
  ASSERT_TRUE(tile.note.has_value());
  EXPECT_EQ(**tile.note, "index unavailable");
  EXPECT_FALSE(tile.summary.has_value());
  EXPECT_TRUE(tile.languages.empty());
  EXPECT_FALSE(tile.index_status.has_value());
  EXPECT_FALSE(tile.ready);
  // The entry was read before the hold, so the tile can still name its project when the queries
  // about it fail.
  EXPECT_EQ(tile.entry.root_path, entries[0].root_path);
  drain_log();
  std::string log;
  for (const auto& e : fs::directory_iterator(home_ / "logs")) {
    std::ifstream in(e.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  // The three queries all ran, each failure logged once with its action.
  for (const char* action : {"load project tile summary", "load project tile languages", "load project index status"}) {
    const std::string key = std::string("action=\"") + action + "\"";
    const auto at = log.find(key);
    ASSERT_NE(at, std::string::npos) << action << "\n" << log;
    // The search goes on one character after the first hit, so a second entry for the same action
    // is found.
    EXPECT_EQ(log.find(key, at + 1), std::string::npos) << action << " logged twice\n" << log;
    const std::string entry = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(entry.find("project_id=" + std::to_string(entries[0].id)), std::string::npos) << entry;
    EXPECT_NE(entry.find("project=\"" + entries[0].name + "\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("error=\"store: "), std::string::npos) << entry;
  }
}

// Scores and a 40-commit history seeded into the real index reach the
// overview's table, its dimension views and the inspector.
TEST_F(ViewsEndToEnd, TheOverviewShowsSeededScoresAndHistory) {
  // The statement goes to the shell inside double quotes, so it may use single quotes but no
  // double quotes, dollar signs or backquotes. ASSERT leaves only this lambda, so after a failure
  // the statements that follow still run.
  auto sql = [&](const std::string& statement) {
    const std::string command = quoted(kSql) + " \"" + statement + "\"";
    ASSERT_EQ(run(command), 0) << statement;
  };
  // helper gets the highest combined score, 0.9, which puts it first among the leaders and makes
  // its chip read 90.
  sql("UPDATE scores SET combined_score = CASE s.name WHEN 'helper' THEN 0.9 WHEN 'AfterCrlf' THEN 0.6 ELSE 0.3 END, "
      "complexity_rank = 0.5, coupling_rank = 0.4, churn_rank = 0.2, ambiguity_score = 0.7 FROM symbols s "
      "WHERE s.id = scores.symbol_id");
  // The history from the real commit is removed first, so that the forty seeded changes are the
  // only ones on the time line.
  sql("DELETE FROM temporal_symbol_intervals");
  sql("DELETE FROM temporal_lineage_ticks");
  sql("INSERT INTO temporal_lineages(id, project_id, name) SELECT 777, id, 'main' FROM projects "
      "WHERE NOT EXISTS (SELECT 1 FROM temporal_lineages WHERE name = 'main')");
  // The changes are a day, 86,400 seconds, apart, and the author goes round ann, empty and bo, so
  // a missing name is covered. Ids from 900000 up keep clear of the index's own rows.
  sql("INSERT INTO temporal_changes(id, project_id, source, git_sha, actor_name, committed_at, subject) "
      "SELECT 900000 + i, p.id, 'git', 'seeded' || i, CASE i % 3 WHEN 0 THEN 'ann' WHEN 1 THEN '' ELSE 'bo' END, "
      "1700000000 + i * 86400, 'seeded change ' || i FROM projects p, range(40) r(i)");
  // Places change i at position i of the main lineage, which makes change 39 the newest.
  sql("INSERT INTO temporal_lineage_ticks(project_id, lineage_id, ord, change_id) "
      "SELECT l.project_id, l.id, i, 900000 + i FROM temporal_lineages l, range(40) r(i) WHERE l.name = 'main'");
  // Each function gets four intervals of ten positions, starting at 0, 10, 20 and 30. The last has
  // no end, as it is still valid, and the values grow with each step, so there is a history to
  // draw.
  sql("INSERT INTO temporal_symbol_intervals(project_id, lineage_id, symbol_origin_id, valid_from_ord, valid_to_ord, "
      "symbol_id, file_origin_id, qname, cyclomatic, fan_in, churn, side_effect_score, ambiguity_score) "
      "SELECT l.project_id, l.id, s.id, k * 10, CASE WHEN k = 3 THEN NULL ELSE (k + 1) * 10 END, s.id, 1, "
      "s.object_path, 1 + k, k, k, 0.1 * k, 0.2 FROM temporal_lineages l, symbols s, range(4) r(k) "
      "WHERE l.name = 'main' AND s.kind = 'function'");
  // The dashboard is opened only after the seeding, so that the overview it loads already has
  // these rows.
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  const app::OverviewData& data = d->loaded_project()->overview;
  ASSERT_EQ(data.commits.size(), 40u);
  auto drawn = testing::draw(d);
  const ui::Node* rows = drawn.frame.find("quality-function-rows");
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->children.empty());
  // The table's first row must be the first function of the loaded data, so the view keeps the
  // data's order.
  EXPECT_EQ(rows->children.front()->id, "quality-row-" + data.functions->front().qualified_name);
  EXPECT_TRUE(testing::shows(drawn.frame, "helper"));
  EXPECT_TRUE(testing::shows(drawn.frame, "90"));  // helper's Combined chip
  // Each history of four levels draws a sparkline in its score cell.
  std::size_t canvases = 0;
  // Counts canvases at any depth below the row, because the sparkline sits somewhere inside a
  // score cell.
  std::function<void(const ui::Node&)> count = [&](const ui::Node& n) {
    if (n.kind == ui::Kind::Canvas) ++canvases;
    for (const auto& c : n.children) count(*c);
  };
  count(*rows->children.front());
  EXPECT_GE(canvases, 1u);

  // Switches to the dimension view by setting the state directly; the new frame shows it.
  d->overview()->view = 1;
  drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "newest \u00b7 40 commits"));
  EXPECT_TRUE(testing::shows(drawn.frame, "Latest commit: seeded change 39"));
  const ui::Node* axis = drawn.frame.find("dimension-commit-axis");
  ASSERT_TRUE(axis);
  // The pointer touches the left end of the axis, which is the oldest commit, number 0. A move
  // without a pressed button is enough to select it.
  EXPECT_TRUE(drawn.frame.move(axis->rect.x, axis->rect.y + 8, false));
  EXPECT_EQ(d->overview()->selected_commit, std::optional<std::size_t>(0));
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Showing: seeded change 0"));

  // The first leader of the first series is helper, and its qualified name is part of the button's
  // id below.
  const std::string helper = data.series[0].leaders.front().qualified_name;
  // The leader buttons belong to view 0, so it must be showing again before the click.
  d->overview()->view = 0;
  EXPECT_TRUE(testing::click(d, "leader-combined-" + helper));
  ASSERT_TRUE(d->file_scope());
  EXPECT_EQ(d->file_scope()->path, "main.go");
  // The click opened the leader's file, and the new frame must show the inspector with its quality
  // scores.
  drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "QUALITY"));
  EXPECT_TRUE(testing::shows(drawn.frame, "Complexity"));
}

}  // namespace
}  // namespace tavro::desktop
