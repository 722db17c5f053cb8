/*
 * Runs the materialisation over small scripted repositories and checks the stored rows with SQL
 * and with the query functions. Most tests commit at fixed times, open the isolated store,
 * register the project and then materialise, since the later calls need the project id. Commits
 * get ords counted from 0, oldest first, and file, parse unit and symbol intervals run from the
 * ord that opened them up to, but not including, the ord that closed them; a NULL end means still
 * open. Runs over the same store share a marker with the last stored ord, from which the next run
 * goes on.
 */
#include "tavro/temporal/materialize.hpp"

#include <sstream>

#include "history_fixture.hpp"
#include "tavro/temporal/repo.hpp"

namespace tavro::temporal::testing {
namespace {

using store::testing::exec;
using store::testing::scalar;

constexpr std::int64_t kT0 = 1'700'000'000;

class MaterializeTest : public HistoryTest {
 protected:
  // The returned id is the project_id that the hand-written rows and the query calls must carry. A
  // gtest ASSERT cannot be used in a function that returns a value, hence the EXPECT.
  std::int64_t project(store::Store& store) {
    auto id = store.ensure_project("repo", repo_);
    EXPECT_TRUE(id);
    return *id;
  }
  // `count` commits, each changing f<i % 7>.txt, made quickly with one script.
  void many_commits(int count) {
    // Commit i is dated kT0 + i and writes i into its file, so every commit has a real change. The
    // first seven commits add f0.txt to f6.txt, and later ones modify them: commit 9 rewrites
    // f2.txt.
    sh("for i in $(seq 0 " + std::to_string(count - 1) + "); do echo $i > f$((i % 7)).txt; git add -A; "
       "GIT_AUTHOR_DATE=\"@$((" + std::to_string(kT0) + " + i)) +0000\" GIT_COMMITTER_DATE=\"@$((" +
       std::to_string(kT0) + " + i)) +0000\" git commit -qm c$i; done");
  }
  // Oldest first, so in a full run from an empty store the index of a sha equals its ord.
  std::vector<std::string> rev_list() {
    std::vector<std::string> out;
    std::istringstream in(sh("git rev-list --reverse HEAD"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Joins all ticks as "ord:sha" in ord order, so one comparison shows gaps, duplicates and wrong
  // order at once. Without rows string_agg gives NULL, which the tests see as the text "NULL".
  static std::string ticks_text(store::Store& store) {
    return scalar(store, "SELECT string_agg(ord || ':' || git_sha, ',' ORDER BY ord) FROM temporal_lineage_ticks");
  }
  // Leaves out the first `from` commits and numbers the rest from 0 again: with `from` 10 the text
  // begins with "0:" and shas[10].
  static std::string expected_ticks(const std::vector<std::string>& shas, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < shas.size(); ++i) {
      if (!out.empty()) out += ",";
      out += std::to_string(i - from) + ":" + shas[i];
    }
    return out;
  }
};

// Follows one store through a cancelled run, a run that resumes and a run with nothing left to do.
// With 250 commits and the default options the first checkpoint falls after 100 commits, so the
// cancellation at 150 lands in the middle of the second batch.
TEST_F(MaterializeTest, BatchesCheckpointResumeAfterCancelAndRerunWritesNothing) {
  many_commits(250);
  const std::vector<std::string> shas = rev_list();
  auto store = open_store();
  const std::int64_t id = project(store);

  // Cancelled in the second batch: the first batch and its marker stay.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  auto progress = [&](std::uint32_t done, std::uint32_t total) {
    calls.emplace_back(done, total);
    // The flag is raised from inside the progress callback, so the run is stopped at a known
    // commit and not by timing.
    if (done == 150) cancel->store(true);
  };
  auto stopped = materialize_with_progress_cancel_options(store, id, repo_, {}, progress, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<TemporalError::Cancelled>());
  // Ords start at 0, so 100 stored commits end at ord 99. The 50 commits already reported from the
  // second batch leave no ticks behind.
  EXPECT_EQ(scalar(store, "SELECT last_ord FROM temporal_materializations"), "99");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_lineage_ticks"), "100");
  // Progress is first reported with 0 done, before the first commit counts as finished.
  EXPECT_EQ(calls.front(), (std::pair<std::uint32_t, std::uint32_t>{0, 250}));

  auto stats = materialize(store, id, repo_);
  ASSERT_TRUE(stats) << stats.error().display();
  // The remainder is counted from the marker, 250 - 100, and not from the 150 that the cancelled
  // run had reported.
  EXPECT_EQ(stats->commits_processed, 150u);
  EXPECT_EQ(ticks_text(store), expected_ticks(shas));
  EXPECT_EQ(scalar(store, "SELECT last_ord FROM temporal_materializations"), "249");
  // The first commit listed its tree as added.
  EXPECT_EQ(scalar(store, "SELECT string_agg(status || path, ',' ORDER BY path) FROM temporal_file_changes fc "
                          "JOIN temporal_lineage_ticks t ON t.change_id = fc.change_id WHERE t.ord = 0"),
            "Af0.txt");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_changes WHERE subject IS NULL OR committed_at IS NULL"), "0");

  // Both counts are kept in one text, to be compared after a run that should add nothing.
  const std::string rows = scalar(store, "SELECT (SELECT count(*) FROM temporal_file_changes) || '/' || "
                                         "(SELECT count(*) FROM temporal_file_intervals)");
  // Puts a value in place that a real checkpoint time would replace, so a write of the marker by
  // the next run shows up.
  exec(store, "UPDATE temporal_materializations SET updated_at = 1");
  auto again = materialize(store, id, repo_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->commits_processed, 0u);
  EXPECT_EQ(scalar(store, "SELECT updated_at FROM temporal_materializations"), "1");  // no new checkpoint
  EXPECT_EQ(scalar(store, "SELECT (SELECT count(*) FROM temporal_file_changes) || '/' || "
                          "(SELECT count(*) FROM temporal_file_intervals)"),
            rows);
}

// Checks which commits a limit keeps, how batch sizes divide the work and how often progress is
// reported.
TEST_F(MaterializeTest, CommitLimitsAndProgress) {
  many_commits(20);
  const std::vector<std::string> shas = rev_list();
  struct Case {
    const char* name;
    std::optional<std::size_t> max_commits;
    std::size_t batch;
    std::string ticks;
    std::string first_tick_files;
  };
  // The newest 10 of 20 commits start at shas[10], when all seven files exist, so the first tick
  // lists 7 paths. A full run starts at the commit that adds only f0.txt, so it lists 1. The batch
  // size of 0 in the first case must still process every kept commit.
  const Case cases[] = {
      {"newest 10, oldest lists its whole tree", 10, 0, expected_ticks(shas, 10), "7"},
      {"none", 0, 3, "NULL", "0"},
      {"all in batches of 3", std::nullopt, 3, expected_ticks(shas), "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open_store();
    const std::int64_t id = project(store);
    // The store keeps its rows from case to case. Without this clean-up the marker of one case
    // would make the next one resume instead of starting at ord 0.
    exec(store, "DELETE FROM temporal_lineage_ticks; DELETE FROM temporal_file_changes; "
                "DELETE FROM temporal_materializations; DELETE FROM temporal_changes; DELETE FROM temporal_file_state;"
                "DELETE FROM temporal_file_intervals; DELETE FROM temporal_lineages");
    auto stats = materialize_with_progress_cancel_options(store, id, repo_, {c.max_commits, c.batch}, nullptr, nullptr);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(ticks_text(store), c.ticks);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_file_changes fc JOIN temporal_lineage_ticks t "
                            "ON t.change_id = fc.change_id WHERE t.ord = 0"),
              c.first_tick_files);
    // The lineage row is made even when the limit is 0 and no tick is written.
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_lineages"), "1");
  }

  // Progress of a 3-commit run.
  auto store = open_store();
  const std::int64_t id = project(store);
  // Only the marker is removed, so this run starts without a resume point while the rows of the
  // last case are still stored.
  exec(store, "DELETE FROM temporal_materializations");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  auto stats = materialize_with_progress_cancel_options(
      store, id, repo_, {3, std::nullopt}, [&](std::uint32_t d, std::uint32_t t) { calls.emplace_back(d, t); },
      nullptr);
  ASSERT_TRUE(stats);
  // A run of n commits reports n + 1 times: once at the start and once after each commit.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
}

// Checks a limit that leaves a gap between the resume commit and the first commit kept. Ords 0 to
// 9 come from the first run; of the 30 new commits only shas[30] to shas[39] are kept.
TEST_F(MaterializeTest, ALimitAfterTheResumeCommitDiffsAgainstIt) {
  many_commits(10);
  auto store = open_store();
  const std::int64_t id = project(store);
  ASSERT_TRUE(materialize(store, id, repo_));
  // 30 more commits, each changing one of the seven files.
  sh("for i in $(seq 10 39); do echo $i > f$((i % 7)).txt; git add -A; git commit -qm c$i; done");
  const std::vector<std::string> shas = rev_list();
  auto stats = materialize_with_progress_cancel_options(store, id, repo_, {10, std::nullopt}, nullptr, nullptr);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->commits_processed, 10u);
  // The ords go on without a gap although 20 commits were skipped: shas[30] gets ord 10 and the
  // last commit gets ord 19.
  EXPECT_EQ(scalar(store, "SELECT git_sha FROM temporal_lineage_ticks WHERE ord = 10"), shas[30]);
  EXPECT_EQ(scalar(store, "SELECT max(ord) FROM temporal_lineage_ticks"), "19");
  // The first kept commit carries the changes of the 20 skipped ones.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_file_changes fc JOIN temporal_lineage_ticks t "
                          "ON t.change_id = fc.change_id WHERE t.ord = 10 AND fc.status = 'M'"),
            "7");
}

// One history covers the life of a file (added, modified, deleted, added again) next to a Go unit
// of two files and a Python unit that returns to earlier content.
TEST_F(MaterializeTest, FileOriginsIntervalsAndParseUnitsFollowTheCommits) {
  // ord: 0..2 filler, 3 add, 7 modify, 9 delete, 12 re-add; Go and Python units alongside.
  write("pkg/a.go", "package pkg // 1\n");
  write("pkg/b.go", "package pkg\n");
  write("tool.py", "x = 1\n");
  commit(kT0);                         // 0
  write("filler.txt", "1\n");
  commit(kT0 + 1);                     // 1
  write("pkg/a.go", "package pkg // 2\n");
  write("pkg/b.go", "package pkg // 2\n");
  commit(kT0 + 2);                     // 2: two files of one Go unit
  write("f.txt", "v1\n");
  commit(kT0 + 3);                     // 3
  write("filler.txt", "4\n");
  commit(kT0 + 4);                     // 4
  write("tool.py", "x = 2\n");
  commit(kT0 + 5);                     // 5
  write("filler.txt", "6\n");
  commit(kT0 + 6);                     // 6
  write("f.txt", "v2\n");
  commit(kT0 + 7);                     // 7
  write("tool.py", "x = 1\n");
  commit(kT0 + 8);                     // 8: back to the first version
  sh("git rm -q f.txt pkg/a.go pkg/b.go");
  commit(kT0 + 9);                     // 9: last Go file of pkg gone
  write("filler.txt", "10\n");
  commit(kT0 + 10);                    // 10
  write("filler.txt", "11\n");
  commit(kT0 + 11);                    // 11
  write("f.txt", "v3\n");
  commit(kT0 + 12);                    // 12

  auto store = open_store();
  const std::int64_t id = project(store);
  // Materialised in two runs, so the second one works from the loaded maps.
  auto first = materialize_with_progress_cancel_options(store, id, repo_, {std::nullopt, 2}, nullptr, nullptr);
  ASSERT_TRUE(first) << first.error().display();
  // The single call handles all 13 commits in batches of two. The interval of f.txt opened at ord
  // 3, in the second batch, is closed at ord 7, in the fourth, so open intervals must carry over
  // between batches.
  EXPECT_EQ(first->commits_processed, 13u);
  // COALESCE writes an open end as -1, so "12--1" means opened at 12 and still open. The gap
  // between 9 and 12 is the time the file was deleted.
  EXPECT_EQ(scalar(store, "SELECT string_agg(valid_from_ord || '-' || COALESCE(valid_to_ord, -1), ',' "
                          "ORDER BY valid_from_ord) FROM temporal_file_intervals WHERE rel_path = 'f.txt'"),
            "3-7,7-9,12--1");
  // Deleting a path and adding it again keeps its origin: three intervals share one id, and the
  // path has one state row.
  EXPECT_EQ(scalar(store, "SELECT count(DISTINCT file_origin_id) FROM temporal_file_intervals WHERE rel_path = 'f.txt'"),
            "1");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_file_state WHERE path = 'f.txt'"), "1");
  EXPECT_EQ(scalar(store, "SELECT string_agg(status, '' ORDER BY t.ord) FROM temporal_file_changes fc "
                          "JOIN temporal_lineage_ticks t ON t.change_id = fc.change_id WHERE fc.path = 'f.txt'"),
            "AMDA");
  // Origins in first-seen order.
  EXPECT_EQ(scalar(store, "SELECT string_agg(path, ',' ORDER BY origin_entity_id) FROM temporal_file_state"),
            "pkg/a.go,pkg/b.go,tool.py,filler.txt,f.txt");
  // The Go unit: opened at 0, replaced at 2 (one interval for two files), closed at 9.
  EXPECT_EQ(scalar(store, "SELECT string_agg(valid_from_ord || '-' || COALESCE(valid_to_ord, -1), ',' "
                          "ORDER BY valid_from_ord) FROM temporal_parse_unit_intervals WHERE language = 'go'"),
            "0-2,2-9");
  // The Go package has two parse units, one for its content at ord 0 and one for ord 2, with two
  // files each.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_parse_unit_files f JOIN temporal_parse_units p "
                          "ON p.id = f.parse_unit_id WHERE p.language = 'go'"),
            "4");
  // The Python unit reused at 8: same parse unit as at 0.
  EXPECT_EQ(scalar(store, "SELECT string_agg(valid_from_ord || '-' || COALESCE(valid_to_ord, -1) || '#' || "
                          "(parse_unit_id = (SELECT parse_unit_id FROM temporal_parse_unit_intervals "
                          "WHERE unit_key = 'tool.py' AND valid_from_ord = 0)), ',' ORDER BY valid_from_ord) "
                          "FROM temporal_parse_unit_intervals WHERE unit_key = 'tool.py'"),
            "0-5#true,5-8#false,8--1#true");
  // Two Go units and two versions of tool.py make four. The .txt files belong to no unit, and the
  // return of tool.py to its first content adds none.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_parse_units"), "4");

  // A limit of 0 still returns one unit, and it is one that first appeared at the oldest commit.
  auto pending = pending_parse_units(store, id, 0);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].first_ord, 0);
  EXPECT_EQ((*pending)[0].commit_sha, rev_list().front());
  auto all = pending_parse_units(store, id, 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // A Go and a Python unit both start at ord 0, so this check accepts either of them in first
  // place.
  EXPECT_EQ((*all)[0].files.size(), (*all)[0].language == "go" ? 2u : 1u);
  // A unit marked "done" is no longer pending, which leaves three of the four.
  ASSERT_TRUE(mark_parse_unit_status(store, (*all)[0].parse_unit_id, "done"));
  auto rest = pending_parse_units(store, id, 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 3u);
}

// A move and a file turned into a link end the old path's intervals.
TEST_F(MaterializeTest, MovedOrLinkedFilesCloseTheirOldIntervals) {
  // Python files are used because each is a parse unit of its own, so file intervals and unit
  // intervals must come out the same.
  write("old.py", "x = 1\n");
  write("linked.py", "y = 1\n");
  commit(kT0);
  sh("git mv old.py new.py && rm linked.py && ln -s new.py linked.py");
  commit(kT0 + 1);
  auto store = open_store();
  const std::int64_t id = project(store);
  auto stats = materialize(store, id, repo_);
  ASSERT_TRUE(stats) << stats.error().display();
  // The link at linked.py opens no new interval, although the path still exists in the tree. The
  // move closes old.py and opens new.py at the same ord.
  EXPECT_EQ(scalar(store, "SELECT string_agg(rel_path || ':' || valid_from_ord || '-' || COALESCE(valid_to_ord, -1), "
                          "',' ORDER BY rel_path) FROM temporal_file_intervals"),
            "linked.py:0-1,new.py:1--1,old.py:0-1");
  EXPECT_EQ(scalar(store, "SELECT string_agg(unit_key || ':' || valid_from_ord || '-' || COALESCE(valid_to_ord, -1), "
                          "',' ORDER BY unit_key) FROM temporal_parse_unit_intervals"),
            "linked.py:0-1,new.py:1--1,old.py:0-1");
}

// Symbols are taken from the current index tables and not parsed from old commits, so the test
// fills those tables by hand before the first run.
TEST_F(MaterializeTest, HeadSeedingOpensCurrentSymbolsOnceAndClosesThemWithTheirFile) {
  write("a.go", "package a // 1\n");
  write("b.go", "package a\n");
  commit(kT0);
  auto store = open_store();
  const std::int64_t id = project(store);
  exec(store, "INSERT INTO branches (id, project_id, name, indexed_at) VALUES (1, $1, 'main', 10)", {id});
  exec(store, "INSERT INTO symbols (id, project_id, package_id, object_path, name, body_hash) VALUES "
              "(11, $1, 1, 'a.F', 'F', 'h1'), (12, $1, 1, 'a.G', 'G', 'h2'), "
              "(13, $1, 1, 'a.Untracked', 'Untracked', 'h3')",
       {id});
  exec(store, "INSERT INTO branch_symbols (branch_id, project_id, symbol_id, rel_path) VALUES "
              "(1, $1, 11, 'a.go'), (1, $1, 12, $2), (1, $1, 13, 'gen.go')",
       {id, (repo_ / "b.go").string()});  // b.go as the index run stores it: under the full root
  // Only h1, the body of F, gets metrics; the history query at the end reads them back.
  exec(store, "INSERT INTO local_symbol_metrics (project_id, body_hash, cyclomatic, loc_physical) VALUES "
              "($1, 'h1', 4, 9)",
       {id});
  auto first = materialize(store, id, repo_);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->symbol_intervals_opened, 2u);
  // Each origin is the symbol's id past the base historical quality uses as
  // well; the untracked file's symbol gets none.
  EXPECT_EQ(scalar(store, "SELECT string_agg(symbol_origin_id::TEXT, ',' ORDER BY symbol_origin_id) || ' ' || "
                          "string_agg(qname, ',' ORDER BY qname) FROM temporal_symbol_intervals "
                          "WHERE valid_to_ord IS NULL"),
            "1000000011,1000000012 a.F,a.G");

  // Seeding again at a new HEAD opens nothing new; a.go's change closes F's
  // interval, which the seeding then reopens at the new tick.
  write("a.go", "package a // 2\n");
  commit(kT0 + 1);
  auto second = materialize(store, id, repo_);
  ASSERT_TRUE(second) << second.error().display();
  // Only the symbol in the changed file is closed. G lives in b.go, so its interval from ord 0
  // stays open and is not opened a second time.
  EXPECT_EQ(second->symbol_intervals_closed, 1u);
  EXPECT_EQ(second->symbol_intervals_opened, 1u);
  write("c.txt", "x\n");
  commit(kT0 + 2);
  auto third = materialize(store, id, repo_);
  ASSERT_TRUE(third);
  // The new commit touches neither Go file, so both symbols still have open intervals and the
  // seeding finds nothing to do.
  EXPECT_EQ(third->symbol_intervals_opened, 0u);

  auto history = history_for_symbol(store, id, "a.F", 200);
  ASSERT_TRUE(history) << history.error().display();
  // F has one interval from ord 0 and one from ord 1, returned newest first. Both show h1 because
  // the symbols row was not changed between the runs.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].commit_ord, 1u);
  EXPECT_EQ((*history)[1].commit_ord, 0u);
  EXPECT_EQ((*history)[0].cyclomatic, 4);  // from the current body's metrics
  EXPECT_EQ((*history)[0].loc_physical, 9);
  EXPECT_EQ((*history)[0].body_hash, "h1");
  // A limit of 0 is treated as 1 here too and gives the newest entry.
  auto newest = history_for_symbol(store, id, "a.F", 0);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].commit_ord, 1u);
}

// Uses rows written by hand in place of a repository, so the interval borders are known exactly.
TEST_F(MaterializeTest, SnapshotQueriesPickTheIntervalValidAtTheCommit) {
  auto store = open_store();
  const std::int64_t id = project(store);
  // An unknown symbol is no error: the history is empty, and the lookup at a commit succeeds
  // without a value.
  auto none = history_for_symbol(store, id, "x.F", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto none_at = metrics_at_commit(store, id, "x.F", std::string(40, 'a'));
  ASSERT_TRUE(none_at);
  EXPECT_FALSE(*none_at);

  exec(store, "INSERT INTO temporal_lineages (id, project_id, name) VALUES (500, $1, 'main')", {id});
  // Each sha is its ord padded with zeros to 40 characters, so a test can name the commit at ord
  // 40 by ending 38 zeros with "40".
  exec(store, "INSERT INTO temporal_lineage_ticks SELECT $1, 500, i, 1000 + i, lpad(i::TEXT, 40, '0') "
              "FROM range(0, 100) t(i)",
       {id});
  exec(store, "INSERT INTO symbols (id, project_id, package_id, object_path, name, body_hash) VALUES "
              "(7, $1, 1, 'x.F', 'F', 'cur')",
       {id});
  // The three bodies cover ords 0 to 39, 40 to 89, and 90 onwards.
  exec(store, "INSERT INTO temporal_symbol_intervals (project_id, lineage_id, symbol_origin_id, valid_from_ord, "
              "valid_to_ord, symbol_id, file_origin_id, qname, cyclomatic, body_hash) VALUES "
              "($1, 500, 1, 0, 40, 7, 1, 'x.F', 1, 'b0'), ($1, 500, 1, 40, 90, 7, 1, 'x.F', 2, 'b40'), "
              "($1, 500, 1, 90, NULL, 7, 1, 'x.F', 3, 'b90')",
       {id});
  auto history = history_for_symbol(store, id, "x.F", 200);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].commit_ord, 90u);
  EXPECT_EQ((*history)[1].commit_ord, 40u);
  EXPECT_EQ((*history)[2].commit_ord, 0u);
  struct Case {
    std::string sha;
    std::optional<std::string> body;
  };
  // Ord 40 ends one interval and starts the next, and must give the later body; 89 is the last ord
  // of that body and 90 the first of the open one. The seven-character sha finds nothing, so a
  // shortened sha is not matched as a prefix.
  const Case cases[] = {{std::string(38, '0') + "40", "b40"},
                        {std::string(38, '0') + "89", "b40"},
                        {std::string(38, '0') + "90", "b90"},
                        {std::string(38, '0').substr(0, 7), std::nullopt},
                        {std::string(40, 'f'), std::nullopt}};
  for (const Case& c : cases) {
    auto at = metrics_at_commit(store, id, "x.F", c.sha);
    ASSERT_TRUE(at) << c.sha;
    // Stops the test on a mismatch, so the value read below is known to exist.
    ASSERT_EQ(at->has_value(), c.body.has_value()) << c.sha;
    if (c.body) {
      EXPECT_EQ((*at)->body_hash, *c.body) << c.sha;
    }
  }
}

TEST_F(MaterializeTest, ARewrittenHistoryStartsTheLineageOver) {
  write("a.txt", "1\n");
  commit(kT0);
  write("a.txt", "2\n");
  commit(kT0 + 1);
  auto store = open_store();
  const std::int64_t id = project(store);
  ASSERT_TRUE(materialize(store, id, repo_));
  // Amending replaces the commit that the marker points to. Expiring the reflog and pruning then
  // remove the old commit object itself, so the next run cannot find its resume commit in the
  // repository.
  sh("GIT_COMMITTER_DATE='@" + std::to_string(kT0 + 5) + " +0000' git commit -q --amend -m amended && "
     "git reflog expire --expire=now --all && git gc -q --prune=now");
  auto again = materialize(store, id, repo_);
  ASSERT_TRUE(again) << again.error().display();
  // Both commits are processed again, although the first one did not change. The counts below show
  // that the old rows were cleared: keeping the replaced commit would leave three changes instead
  // of two.
  EXPECT_EQ(again->commits_processed, 2u);
  EXPECT_EQ(ticks_text(store), expected_ticks(rev_list()));
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_changes"), "2");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM temporal_file_intervals"), "2");
}

// Checks the path rule alone, without a store. The extension is matched in any letter case while
// the key keeps the path as written. A Go file maps to its directory, "." when the path has no
// slash and an empty key for "/top.go". Only the last path component counts, so dir.go/Makefile
// has no unit.
TEST(ParseUnitRule, PathsMapToTheirUnits) {
  struct Case {
    const char* path;
    std::optional<ParseUnit> unit;
  };
  const Case cases[] = {{"src/Lib.RS", ParseUnit{"rust", "src/Lib.RS"}},
                        {"a/b/c.go", ParseUnit{"go", "a/b"}},
                        {"main.go", ParseUnit{"go", "."}},
                        {"/top.go", ParseUnit{"go", ""}},
                        {"web/app.TSX", ParseUnit{"typescript", "web/app.TSX"}},
                        {"x.py", ParseUnit{"python", "x.py"}},
                        {"README.md", std::nullopt},
                        {"dir.go/Makefile", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_unit_for_path(c.path), c.unit) << c.path;
}

}  // namespace
}  // namespace tavro::temporal::testing
