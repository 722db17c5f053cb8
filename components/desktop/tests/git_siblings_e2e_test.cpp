// The Git and Siblings tabs over a store filled by the real `tavro index` of
// a git repository the test makes, with the rows no indexer writes (clones,
// co-changing files, an empty author) added with tavro-sql, and the one that
// carries the test's clock through the store's session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
const fs::path kSql = fs::path(TAVRO_BINARY_DIR) / "tools/tavro-sql/tavro-sql";
const auto& quoted = ::tavro::testing::shell_quoted;
const auto& run = ::tavro::testing::run_shell;

// Whole seconds since the epoch, the unit of the git dates and of last_seen below.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// UTF-8 given as bytes, so it does not depend on the source file's encoding. One is used as a
// commit's author and the other as a subject, and both are compared again after indexing.
const char* const kHebrew = "\xd7\xa9\xd7\xa8\xd7\x94 \xd7\x9c\xd7\x95\xd7\x99";
const char* const kCjkSubject = "\xe4\xbf\xae\xe5\xa4\x8d\xe8\xb4\xad\xe7\x89\xa9\xe8\xbd\xa6";

// Gives each test its own repository and indexed store. SetUp commits first, then indexes, then
// edits the store with SQL, since the rows it edits or selects from exist only after indexing.
class GitSiblingsEndToEnd : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Beside the store's home folder and not inside it, which is why TearDown removes it
    // separately.
    repo_ = home_.parent_path() / (home_.filename().string() + "-shop");
    write("go.mod", "module example.com/shop\n\ngo 1.19\n");
    // Three packages with the same function f, which later become the members of the clone
    // clusters.
    for (const char* dir : {"x", "y", "z"})
      write(std::string(dir) + "/f.go", "package " + std::string(dir) + "\n\nfunc f() {}\n");
    write("pay/cart.go", "package pay\n\nfunc Total(n int) int { return n }\n");
    // git -C needs the folder to exist, which the writes above have seen to.
    ASSERT_EQ(run(git_command(repo_) + "init -q -b main"), 0);
    // The cart's history: 40 days, three authors (one seeded empty later).
    const std::int64_t now = now_seconds();
    // Oldest first. The commit of 40 days ago lies outside the 30 days the tab sums up, the other
    // four inside.
    const std::tuple<int, const char*, std::string> commits[] = {
        {40, "Ann", "first"}, {25, kHebrew, "split the cart"}, {10, "Li", kCjkSubject},
        {2, "Ann", "round the total"}, {1, "Nobody", "empty author"}};
    for (const auto& [days_ago, author, subject] : commits) {
      // Puts the subject into the file, so each commit has a change to record. The first one also
      // takes in go.mod and the three f.go files.
      write("pay/cart.go", "package pay\n\n// " + subject + "\nfunc Total(n int) int { return n }\n");
      // "@" marks seconds since the epoch for git. For 2 days ago this gives now - 172800 - 600,
      // so a commit is ten minutes older than its full days.
      const std::string when = "@" + std::to_string(now - days_ago * 86400 - 600) + " +0000";
      ASSERT_EQ(run(git_command(repo_) + "add -A"), 0);
      // Git keeps author and committer dates apart, so both are set.
      ASSERT_EQ(run("GIT_COMMITTER_DATE=" + quoted(when) + " GIT_AUTHOR_DATE=" + quoted(when) + " " +
                    git_command(repo_, {author, "a@e"}) + "commit -q -m " + quoted(subject)),
                0);
    }
    ASSERT_EQ(run(quoted(kTavro) + " index " + quoted(repo_)), 0);
    // Git refuses a commit with an empty author name, so the commit is made as "Nobody" and its
    // name emptied here.
    sql("UPDATE temporal_changes SET actor_name = '' WHERE subject = 'empty author'");
    // The store declares the symbol and file ids of these two tables INTEGER,
    // 32 bits in this engine, while the index's ids use 64: a writer of these
    // rows needs the wider columns this makes.
    sql({"DROP TABLE clones",
         "CREATE TABLE clones (project_id INTEGER NOT NULL, cluster_id TEXT NOT NULL, kind TEXT NOT NULL, "
        "symbol_id BIGINT NOT NULL, confidence REAL NOT NULL DEFAULT 1.0, start_token INTEGER NOT NULL DEFAULT 0, "
        "end_token INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (cluster_id, kind, symbol_id))"});
    sql({"DROP TABLE co_change_pairs",
         "CREATE TABLE co_change_pairs (project_id INTEGER NOT NULL, file_a_id BIGINT NOT NULL, "
        "file_b_id BIGINT NOT NULL, co_changes INTEGER NOT NULL DEFAULT 0, last_seen INTEGER, "
        "score REAL NOT NULL DEFAULT 0, PRIMARY KEY (file_a_id, file_b_id))"});
    // Clone rows of two kinds: all three f in one, two of them in the other.
    sql("INSERT INTO clones(project_id, cluster_id, kind, symbol_id, confidence) "
        "SELECT project_id, 'k1', 'type1', id, 0.97 FROM symbols WHERE name = 'f'");
    // Leaving out the f of package z gives this cluster two members, x and y.
    sql("INSERT INTO clones(project_id, cluster_id, kind, symbol_id, confidence) "
        "SELECT project_id, 'k2', 'embedding', id, 0.61 FROM symbols WHERE name = 'f' AND object_path NOT LIKE '%z%'");
    {
      auto store = store::testing::open_store();  // closed again before the tests open it
      // Pairs the cart with x/f.go. The bound time is three days before now and the score 0.75,
      // which the tab shows as "3 days ago" and "75%".
      store::testing::exec(store,
                           "INSERT INTO co_change_pairs(project_id, file_a_id, file_b_id, co_changes, last_seen, "
                           "score) SELECT a.project_id, a.id, b.id, 3, $1, 0.75 FROM files a, files b "
                           "WHERE a.path LIKE '%pay/cart.go' AND b.path LIKE '%x/f.go'",
                           {now - 3 * 86400});
    }
  }
  void TearDown() override {
    // With an error code, a folder that is missing or cannot be removed does not throw, and the
    // base class still cleans up.
    std::error_code ec;
    fs::remove_all(repo_, ec);
    StoreTest::TearDown();
  }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((repo_ / name).parent_path());
    std::ofstream(repo_ / name, std::ios::binary) << text;
  }

  // The statements run in one store open, one after another; while an open
  // project's background work has the store, they wait their turn.
  void sql(std::initializer_list<std::string> statements) {
    // Each statement is quoted into one argument of the tool.
    std::string command = quoted(kSql);
    for (const auto& s : statements) command += " " + quoted(s);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::string out;
      // Joins the error output to the normal one, so the lock message can be searched for in out.
      FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char buf[512];
      while (std::fgets(buf, sizeof buf, pipe)) out += buf;
      // Called after the output was read to its end, so the tool cannot block on a full pipe while
      // this waits for it.
      const int status = ::pclose(pipe);
      // Retries just a failure whose output mentions a lock, for up to 20 seconds; another failure
      // ends the test at once with the tool's output.
      if (status != 0 && out.find("lock") != std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ASSERT_EQ(status, 0) << command << "\n" << out;
      return;
    }
  }
  void sql(const std::string& statement) { sql({statement}); }

  // Opens the real store as the application does and takes the project from the start page's
  // tiles.
  std::shared_ptr<Dashboard> open() {
    auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
    // A copy, because opening the project can replace the route that holds the tiles.
    const auto tiles = std::get<StartRoute>(d->route).tiles;
    EXPECT_EQ(tiles.size(), 1u);
    // EXPECT_EQ does not stop the function, so this keeps tiles[0] from being read in an empty
    // list.
    if (tiles.empty()) return d;
    d->open_project(tiles[0].entry);
    return d;
  }

  std::string read_log() {
    // Drained first, so that lines just logged are in the files when they are read.
    drain_log();
    std::string log;
    for (const auto& e : fs::directory_iterator(home_ / "logs")) {
      std::ifstream in(e.path());
      log.append(std::istreambuf_iterator<char>(in), {});
    }
    return log;
  }

  fs::path repo_;
};

TEST_F(GitSiblingsEndToEnd, TheGitTabShowsTheIndexedHistoryAndOpensCoChangingFiles) {
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  // Tab 4 is the Git tab; the tests below use 3 for the Siblings tab.
  d->set_file_scope_with_symbol_loading("pay/cart.go", std::nullopt, 4, true);
  // Refers into the current file scope, so it is read only before the click that opens another
  // file.
  const GitTabState& git = d->file_scope()->git;
  ASSERT_TRUE(git.loaded);
  ASSERT_TRUE(git.has_history);
  // The content is either the lists or an error text; the text is fetched for the message just
  // when the lists are missing.
  const auto* lists = std::get_if<git_tab::GitLists>(&git.content);
  ASSERT_TRUE(lists) << std::get<std::string>(git.content);
  // Newest first: index 0 is the commit of 1 day ago, 1 that of 2 days, 2 that of 10 and 3 that of
  // 25.
  ASSERT_EQ(lists->commits.size(), 5u);
  EXPECT_FALSE(lists->commits[0].author.has_value());  // seeded empty
  EXPECT_EQ(lists->commits[1].author, std::optional<std::string>("Ann"));
  EXPECT_EQ(lists->commits[2].subject, kCjkSubject);
  EXPECT_EQ(lists->commits[3].author, std::optional<std::string>(kHebrew));
  // One entry for each day of the window, days without commits included.
  ASSERT_EQ(lists->activity.size(), 30u);
  std::uint32_t in_window = 0;
  for (const auto& day : lists->activity) in_window += day.commits;
  EXPECT_EQ(in_window, 4u);  // 40 days ago is outside the window
  ASSERT_EQ(lists->co_change.size(), 1u);
  EXPECT_EQ(lists->co_change[0].path, "x/f.go");

  auto drawn = testing::draw(d);
  for (const std::string& text : {std::string("last 30 days \u00b7 4 commits"), std::string("5 commits"),
                                 std::string("3 days ago"), std::string("75%"), std::string(kHebrew)})
    EXPECT_TRUE(testing::shows(drawn.frame, text)) << text;
  // Pressing the co-changing file opens it on the same tab, and going back returns to the cart.
  EXPECT_TRUE(testing::click(d, "git-cochange-0"));
  EXPECT_EQ(d->file_scope()->path, "x/f.go");
  EXPECT_EQ(d->file_scope()->tab, 4);
  d->go_back();
  EXPECT_EQ(d->file_scope()->path, "pay/cart.go");
}

TEST_F(GitSiblingsEndToEnd, TheSiblingsTabListsBothCloneKinds) {
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  // No symbol is passed; the check of s.symbol shows that one is chosen for the file.
  d->set_file_scope_with_symbol_loading("x/f.go", std::nullopt, 3, true);
  const SiblingsTabState& s = d->file_scope()->siblings;
  ASSERT_TRUE(s.symbol);
  ASSERT_TRUE(s.clusters);
  ASSERT_EQ(s.clusters->size(), 2u);
  EXPECT_EQ((*s.clusters)[0].label, "Type-1");
  EXPECT_EQ((*s.clusters)[0].members.size(), 3u);
  EXPECT_EQ((*s.clusters)[1].label, "Semantic");
  // "example.com/shop/" has 17 characters, so the character at 17 is the package letter:
  // example.com/shop/x... gives "x/f.go".
  for (const auto& m : (*s.clusters)[0].members) EXPECT_EQ(m.rel_path, m.qname.substr(17, 1) + "/f.go") << m.qname;
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "97% similar"));
  EXPECT_TRUE(testing::shows(drawn.frame, "61% similar"));
  // A member in another file opens there on its Siblings tab.
  std::string other;
  // Looks for a member other than the selected symbol, since that one is in the file already open.
  for (std::size_t i = 0; i < 3; ++i)
    if ((*s.clusters)[0].members[i].qname != *s.symbol) {
      // Copied before the click, which changes the scope that s refers into; the break then ends
      // the loop before s is read again.
      other = (*s.clusters)[0].members[i].qname;
      EXPECT_TRUE(testing::click(d, "siblings-cluster-0-member-" + std::to_string(i)));
      break;
    }
  ASSERT_FALSE(other.empty());
  EXPECT_NE(d->file_scope()->path, "x/f.go");
  EXPECT_EQ(d->file_scope()->tab, 3);
  EXPECT_EQ(d->file_scope()->siblings.symbol, std::optional(other));
}

TEST_F(GitSiblingsEndToEnd, AProjectWithoutGitShowsTheNoHistoryText) {
  // The commits in temporal_changes stay, so this shows that the tab judges history by the ticks
  // table. It is done before the project opens.
  sql("DELETE FROM temporal_lineage_ticks");
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  d->set_file_scope_with_symbol_loading("pay/cart.go", std::nullopt, 4, true);
  EXPECT_FALSE(d->file_scope()->git.has_history);
  EXPECT_TRUE(testing::shows(testing::draw(d).frame,
                             "This project has no git history. Re-index after creating a git repo to see history."));
}

TEST_F(GitSiblingsEndToEnd, AColumnOnlyTheCoChangeQueryReadsFailsTheTab) {
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  // Runs after opening but before the tab loads. The history check still succeeds, and the first
  // query to fail is the one that reads last_seen.
  sql("ALTER TABLE co_change_pairs DROP COLUMN last_seen");
  d->set_file_scope_with_symbol_loading("pay/cart.go", std::nullopt, 4, true);
  EXPECT_TRUE(d->file_scope()->git.has_history);
  // One failed query replaces the whole content with its text, so the commits are not shown
  // either.
  ASSERT_TRUE(std::holds_alternative<std::string>(d->file_scope()->git.content));
  EXPECT_EQ(std::get<std::string>(d->file_scope()->git.content), "Couldn't load co-changing files.");
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "Git history failed to load."));
  EXPECT_TRUE(testing::shows(drawn.frame, "Couldn't load co-changing files."));
}

TEST_F(GitSiblingsEndToEnd, AHeldStoreFailsTheGitTabForGoodAndTheSiblingsTabUntilTheNextShow) {
  init_logging();  // each test runs in a process of its own under CTest
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  // Opens on another tab and gets the symbol while the store is free, so the failures below come
  // from the two tabs' own loads.
  d->set_file_scope_with_symbol_loading("x/f.go", std::nullopt, 0, false);
  ASSERT_TRUE(d->file_scope()->symbol);
  ASSERT_TRUE(testing::hold_store(kSql, home_, 6));
  // Sets the tab and loads it directly, so each load is one separate attempt against the held
  // store.
  d->file_scope()->tab = 4;
  d->ensure_tab_loaded(4);
  d->file_scope()->tab = 3;
  d->ensure_tab_loaded(3);
  // A failed load leaves the clusters null, and the view then shows its text for nothing selected,
  // without an error.
  EXPECT_FALSE(d->file_scope()->siblings.clusters);
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Select a function in the outline to see its siblings."));
  d->file_scope()->tab = 4;
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "Git history failed to load."));
  EXPECT_TRUE(testing::shows(drawn.frame, "Couldn't check git history."));
  // False although commits exist, because the check itself failed. The content holds the error
  // text, so the tab draws the failure and not the no-history text.
  EXPECT_FALSE(d->file_scope()->git.has_history);

  const std::string log = read_log();
  const auto at = log.find("action=\"check git history\"");
  ASSERT_NE(at, std::string::npos) << log;
  // If the entry is on the log's first line, rfind gives npos, and npos + 1 wraps to 0, the start
  // of the text.
  const auto start = log.rfind('\n', at) + 1;
  const std::string line = log.substr(start, log.find('\n', at) - start);
  EXPECT_NE(line.find("git query failed"), std::string::npos) << line;
  EXPECT_NE(line.find("tavro_desktop::query"), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"store: "), std::string::npos) << line;
  // The entry must carry neither a file path field nor the engine's name.
  EXPECT_EQ(line.find("path="), std::string::npos) << line;
  EXPECT_EQ(line.find("DuckDB"), std::string::npos) << line;

  // Once the store is free, the siblings are asked again; the git tab keeps
  // its failure for this file.
  testing::wait_for_store(*d);
  // The failure text is still there after this call, so a tab that has failed is not loaded again
  // for the same file.
  d->ensure_tab_loaded(4);
  EXPECT_TRUE(std::holds_alternative<std::string>(d->file_scope()->git.content));
  d->file_scope()->tab = 3;
  // With null clusters this counts as not loaded, so the store is asked again and now returns both
  // clusters.
  d->ensure_tab_loaded(3);
  ASSERT_TRUE(d->file_scope()->siblings.clusters);
  EXPECT_EQ(d->file_scope()->siblings.clusters->size(), 2u);
}

}  // namespace
}  // namespace tavro::desktop
