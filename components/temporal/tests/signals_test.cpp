/*
 * Checks how commit history becomes rows in git_signals: how often a file changed in the last 90
 * days, who touched it last and when. The tests build a history relative to the current time,
 * register a project and its files in a store, run populate_git_signals, then read the rows back
 * with SQL. File rows are added before the run, since signals are tied to them by file id.
 */
#include "tavro/temporal/signals.hpp"

#include <map>
#include <sstream>

#include "history_fixture.hpp"

namespace tavro::temporal::testing {
namespace {

using store::testing::exec;
using store::testing::scalar;

constexpr std::int64_t kDay = 86'400;

class SignalsTest : public HistoryTest {
 protected:
  std::int64_t project(store::Store& store) {
    auto id = store.ensure_project("repo", repo_);
    EXPECT_TRUE(id);
    return *id;
  }
  void add_file(store::Store& store, std::int64_t project_id, const std::string& path) {
    exec(store, "INSERT INTO files (project_id, path) VALUES ($1, $2)", {project_id, path});
  }
  // Folds a row into one string such as "3 C 1700000000": count, last author, last time. COALESCE
  // is needed because joining NULL with || would make the whole string NULL.
  std::string signal_of(store::Store& store, const std::string& path) {
    return scalar(store,
                  "SELECT changes_90d || ' ' || COALESCE(last_author, 'NULL') || ' ' || COALESCE(last_touched_at, -1) "
                  "FROM git_signals g JOIN files f ON f.id = g.file_id WHERE f.path = $1",
                  {path});
  }
};

TEST_F(SignalsTest, CountsTheWindowsCommitsAndKeepsTheNewestAuthor) {
  const std::int64_t now = HistoryTest::now();
  write("a.go", "0\n");
  write("b.go", "0\n");
  // At 100 days old this commit falls outside the window. It is the only one touching b.go, so
  // three of the four commits are scanned and b.go gets no row.
  commit(now - 100 * kDay, "old", "Old");
  write("a.go", "1\n");
  commit(now - 30 * kDay, "one", "A");
  write("a.go", "2\n");
  commit(now - 20 * kDay, "two", "B");
  write("a.go", "3\n");
  sh("mkdir -p d && echo x > d/only.txt");
  // Touches a.go and d/only.txt together, so both report author C and this time, but with counts
  // of 3 and 1.
  commit(now - 10 * kDay, "three", "C");
  auto store = open_store();
  const std::int64_t id = project(store);
  add_file(store, id, "a.go");
  add_file(store, id, "b.go");
  add_file(store, id, (repo_ / "d/only.txt").string());  // stored absolute: still matches
  auto counts = populate_git_signals(store, id, repo_);
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->commits_scanned, 3u);
  EXPECT_EQ(counts->files_with_signal, 2u);
  EXPECT_EQ(counts->window_days, 90u);
  EXPECT_EQ(signal_of(store, "a.go"), "3 C " + std::to_string(now - 10 * kDay));
  EXPECT_EQ(signal_of(store, (repo_ / "d/only.txt").string()), "1 C " + std::to_string(now - 10 * kDay));
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM git_signals"), "2");  // b.go changed only outside the window
}

TEST_F(SignalsTest, NothingInsideTheWindowOrNoCommitWritesNothing) {
  auto store = open_store();
  const std::int64_t id = project(store);
  add_file(store, id, "a.go");
  auto empty = populate_git_signals(store, id, repo_);  // no commits yet
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->commits_scanned, 0u);
  write("a.go", "0\n");
  // One day past the 90-day window, so the repository now has a commit and the result is still
  // zero.
  commit(HistoryTest::now() - 91 * kDay);
  auto old = populate_git_signals(store, id, repo_);
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_EQ(old->commits_scanned, 0u);
  EXPECT_EQ(old->files_with_signal, 0u);
  EXPECT_EQ(old->window_days, 90u);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM git_signals"), "0");

  auto outside = populate_git_signals(store, id, home_);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "git: open " + home_.string() + ": not a git repository");
}

// Per path, the counts equal those of git's own first-parent log over the
// same window, merges included.
TEST_F(SignalsTest, PerPathCountsMatchGitLogFirstParentNumstat) {
  const std::int64_t now = HistoryTest::now();
  // Starting 60 days back and adding 100 seconds per commit keeps the history inside the window
  // and in a strict time order.
  std::int64_t t = now - 60 * kDay;
  write("main.go", "0\n");
  write("lib/x.py", "0\n");
  commit(t += 100);
  sh("git checkout -q -b side");
  write("side.rs", "1\n");
  commit(t += 100);
  write("side.rs", "2\n");
  write("lib/x.py", "side\n");
  commit(t += 100);
  sh("git checkout -q main");
  write("main.go", "1\n");
  commit(t += 100);
  t += 100;
  sh("GIT_AUTHOR_DATE='@" + std::to_string(t) + " +0000' GIT_COMMITTER_DATE='@" + std::to_string(t) +
     " +0000' git merge -q --no-ff -m merge side");
  // A deletion counts as a change, so main.go reaches 3: added, edited, removed. lib/x.py also
  // reaches 3, through the first commit, the side commit and the merge.
  sh("git rm -q main.go");
  commit(t += 100);

  auto store = open_store();
  const std::int64_t id = project(store);
  for (const char* path : {"main.go", "lib/x.py", "side.rs"}) add_file(store, id, path);
  auto counts = populate_git_signals(store, id, repo_);
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->commits_scanned, 6u);

  // The empty format leaves only the numstat lines. Merges are compared with their first parent,
  // yet commits of the side branch are still walked. Unquoted paths match the stored ones.
  const std::string log = sh("git -c core.quotePath=false log --since=@" + std::to_string(now - 90 * kDay) +
                             " --diff-merges=first-parent --no-renames --numstat --format=");
  std::map<std::string, int> expected;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A numstat line is added, deleted and path, split by tabs: "1\t0\tside.rs" adds one to
    // side.rs.
    expected[line.substr(line.rfind('\t') + 1)] += 1;
  }
  // Without this check an empty log would let the loop below pass without comparing anything.
  ASSERT_EQ(expected.size(), 3u) << log;
  for (const auto& [path, n] : expected) {
    const std::string signal = signal_of(store, path);
    EXPECT_EQ(signal.substr(0, signal.find(' ')), std::to_string(n)) << path;
  }
}

}  // namespace
}  // namespace tavro::temporal::testing
