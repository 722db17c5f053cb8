/*
 * Checks the scoring passes that turn resolved calls, body metrics and git signals into the
 * columns of the scores table. Each test seeds a small graph, runs the passes and compares single
 * columns with numbers worked out by hand. Ranks are fractions of the largest value in the
 * project, so adding or removing one symbol's calls can move the scores of others. The remaining
 * tests cover the shared column writer, rows left from earlier runs, and what stays in the table
 * when a pass fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "enrich_store.hpp"
#include "tavro/enrich/ambiguity.hpp"
#include "tavro/enrich/pagerank.hpp"
#include "tavro/enrich/resolve.hpp"
#include "tavro/enrich/score_column.hpp"

namespace tavro::enrich::testing {
namespace {

class ScoresTest : public EnrichStoreTest {
 protected:
  // The column name is joined into the SQL because a parameter can bind only values; callers pass
  // literals. An empty result stands for NULL, which the tests keep apart from a stored 0.
  std::optional<double> score(const char* column, std::int64_t id) {
    return number(std::string("SELECT ") + column + " FROM scores WHERE symbol_id = $1", {id});
  }
  // Edges are inserted directly, so the scores are tested without running the resolver. The site
  // keeps repeated calls between one pair apart.
  void call(std::int64_t caller, std::int64_t callee, int site) {
    exec("INSERT INTO calls_resolved(project_id, caller_id, callee_id, site_offset) VALUES (1, $1, $2, $3)",
         {caller, callee, site});
  }
  // Metrics belong to a body hash, not to a symbol id, so they reach a symbol only through the
  // hash it was created with.
  void metrics(const std::string& hash, int cyclomatic, int cognitive, double side_effect) {
    exec("INSERT INTO local_symbol_metrics(project_id, body_hash, cyclomatic, cognitive, side_effect_score) "
         "VALUES (1, $1, $2, $3, $4)",
         {hash, cyclomatic, cognitive, side_effect});
  }

  // Functions A..E (ids 1..5) and a type (6). A calls B at three sites and C
  // once; D calls B; B calls C and E. Degrees: A 2, B 4, C 2, D 1, E 1.
  void seed_graph() {
    exec("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'p')");
    const char* names[] = {"A", "B", "C", "D", "E"};
    for (int i = 0; i < 5; ++i) symbol(i + 1, 1, names[i], std::string("h") + names[i]);
    symbol(6, 1, "T", "", "", "type");
    call(1, 2, 1);
    call(1, 2, 2);
    call(1, 2, 3);
    call(1, 3, 4);
    call(4, 2, 5);
    call(2, 3, 6);
    call(2, 5, 7);
    // The degrees do count this call: it raises A's fan-out to 3 and gives the type a fan-in of 1.
    call(1, 6, 8);  // a call to a type: ignored by PageRank
    metrics("hA", 3, 5, 0.4);
    // B's 10 + 6 = 16 is the largest complexity in the project, so A's 3 + 5 = 8 ranks 0.5. C, D
    // and E have no metrics and rank 0.
    metrics("hB", 10, 6, 0);
  }

  // Degrees go first, since coupling and risk are fractions of degree and fan-in. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  void run_passes() {
    ASSERT_TRUE(resolve::compute_degrees(store(), 1));
    ASSERT_TRUE(resolve::compute_pagerank(store(), 1));
    ASSERT_TRUE(resolve::compute_scores(store(), 1));
    ASSERT_TRUE(ambiguity::compute_ambiguity(store(), 1));
    ASSERT_TRUE(resolve::compute_risk(store(), 1));
    ASSERT_TRUE(resolve::compute_churn(store(), 1));
  }
};

TEST_F(ScoresTest, DegreesRanksRiskFollowTheProjectsOwnScale) {
  seed_graph();
  run_passes();
  struct Case {
    const char* column;
    std::int64_t id;
    double expected;
  };
  // B's degree of 4 is two callers, A and D, plus two callees, C and E. D has neither callers nor
  // metrics, so its risk of 0.15 is the bare base. A negative expectation means that the column
  // must be NULL.
  const Case cases[] = {
      {"fan_out", 1, 3},  // B (three sites, counted once), C and the type
      {"fan_in", 2, 2},   {"degree", 1, 3},  {"degree", 2, 4}, {"fan_in", 6, 1},
      {"complexity_rank", 1, 0.5},           {"coupling_rank", 2, 1.0},
      {"hotspot", 1, 0.5},                   {"complexity_rank", 3, 0.0},
      {"risk", 2, 0.65F},                    {"risk", 4, 0.15F},
      {"risk", 3, 0.15 + 0.2 * 1.0},  // C: fan-in 2 of 2, hotspot 0
      {"churn_rank", 1, -1},          // no branch row: stays NULL
  };
  for (const Case& c : cases) {
    const auto value = score(c.column, c.id);
    if (c.expected < 0) {
      EXPECT_FALSE(value.has_value()) << c.column << " " << c.id;
      continue;
    }
    ASSERT_TRUE(value.has_value()) << c.column << " " << c.id;
    // Both sides are narrowed to float, because the columns do not keep the full double.
    EXPECT_FLOAT_EQ(static_cast<float>(*value), static_cast<float>(c.expected)) << c.column << " " << c.id;
  }
  // A: cyclomatic 3 + cognitive 5 of 16, degree 3 of 4 here; the worked
  // numbers use degree 2 of 4, checked directly below.
  EXPECT_FLOAT_EQ(static_cast<float>(*score("combined_score", 1)), static_cast<float>((0.5 + 0.75 + 0.4) / 3.0));
  // The type has a row too, so there are six and not five.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scores WHERE project_id = 1"), 6);
  EXPECT_FALSE(score("complexity_rank", 6).has_value());  // types get degrees only
}

TEST_F(ScoresTest, WorkedCombinedScoreAndFanInScaleOfOne) {
  exec("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'p')");
  // A (degree 2: calls B and C), Z (degree 4: called by B, C, D, E).
  const char* names[] = {"A", "B", "C", "D", "E", "Z"};
  for (int i = 0; i < 6; ++i) symbol(i + 1, 1, names[i], std::string("h") + names[i]);
  call(1, 2, 1);
  call(1, 3, 2);
  // Four different callers give Z a fan-in of 4 and make its degree the largest, which sets A's
  // coupling at 2/4.
  for (int caller = 2; caller <= 5; ++caller) call(caller, 6, 10 + caller);
  metrics("hA", 3, 5, 0.4);
  metrics("hZ", 10, 6, 0);
  // Z's fan-in 4 makes C's fan-in of 1 a quarter; without Z's callers the
  // scale would be 1.
  run_passes();
  EXPECT_FLOAT_EQ(static_cast<float>(*score("complexity_rank", 1)), 0.5F);
  EXPECT_FLOAT_EQ(static_cast<float>(*score("coupling_rank", 1)), 0.5F);
  // (0.5 + 0.5 + 0.4) / 3, rounded to four places, hence the tolerance.
  EXPECT_NEAR(*score("combined_score", 1), 0.4667, 1e-4);
  // Symbol 2 is called only by A: a fan-in of 1 against Z's 4 adds 0.2 * 0.25 to the base, giving
  // 0.20.
  EXPECT_FLOAT_EQ(static_cast<float>(*score("risk", 2)), static_cast<float>(0.15 + 0.2 * 0.25));

  exec("DELETE FROM calls_resolved WHERE callee_id = 6");
  // The rows have to go as well. A symbol that lost all its edges keeps its old counts, so Z's
  // fan-in of 4 would otherwise remain the scale.
  exec("DELETE FROM scores");
  run_passes();
  EXPECT_FLOAT_EQ(static_cast<float>(*score("risk", 2)), 0.35F);  // fan-in 1 of a largest 1
}

TEST_F(ScoresTest, ChurnKeepsTheLargestCountOfASymbolOnSeveralBranches) {
  seed_graph();
  exec("INSERT INTO files(id, project_id, path) VALUES (1, 1, 'a.go'), (2, 1, 'old/a.go'), (3, 1, 'b.go')");
  // Symbol 1 appears on two branches under different paths, and so meets two files with different
  // change counts. Symbols 2 and 3 share one file; symbol 4 is on no branch.
  exec("INSERT INTO branch_symbols(branch_id, project_id, symbol_id, rel_path) VALUES "
       "(1, 1, 1, 'a.go'), (2, 1, 1, 'old/a.go'), (1, 1, 2, 'b.go'), (1, 1, 3, 'b.go')");
  run_passes();
  // Being on a branch is enough for a value: without any signals the largest count is zero and the
  // rank is 0, whereas symbol 4 stays NULL.
  EXPECT_EQ(score("churn_rank", 1), 0.0);  // no git signals at all
  EXPECT_EQ(score("churn_rank", 2), 0.0);
  EXPECT_FALSE(score("churn_rank", 4).has_value());

  exec("INSERT INTO git_signals(file_id, project_id, changes_90d) VALUES (1, 1, 2), (2, 1, 8), (3, 1, 4)");
  ASSERT_TRUE(resolve::compute_churn(store(), 1));
  EXPECT_EQ(score("churn_rank", 1), 1.0);  // 8 of 8 (its other branch says 2)
  // 4 changes of the largest 8. Symbol 3 gets the same, being in the same file.
  EXPECT_EQ(score("churn_rank", 2), 0.5);
  EXPECT_EQ(score("churn_rank", 3), 0.5);
}

TEST_F(ScoresTest, PagerankIsStoredNarrowedAndOnlyForFunctions) {
  seed_graph();
  run_passes();
  std::vector<std::int64_t> nodes{1, 2, 3, 4, 5};
  // The third number is how many sites the pair has, so A to B carries 3. The edge to 6 points
  // outside the node list and must not disturb the ranks.
  std::vector<pagerank::EdgeRow> edges{{1, 2, 3}, {1, 3, 1}, {4, 2, 1}, {2, 3, 1}, {2, 5, 1}, {1, 6, 1}};
  auto ranks = pagerank::compute(nodes, edges);
  ASSERT_TRUE(ranks.has_value());
  for (const ScoreValue& rank : ranks->ranks) {
    // The expected rank is narrowed to float and widened again, the same loss the stored value
    // went through, so exact equality holds.
    EXPECT_EQ(*score("pagerank", rank.symbol_id), static_cast<double>(static_cast<float>(rank.value)))
        << rank.symbol_id;
  }
  EXPECT_EQ(*score("pagerank", 6), 0.0);
}

// A lone type leaves no function to score: the PageRank and ambiguity passes succeed with a count
// of 0, and the full run still leaves the type its row, with complexity NULL.
TEST_F(ScoresTest, AnEmptyProjectSeedsRowsAndWritesNothing) {
  exec("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'p')");
  symbol(1, 1, "T", "", "", "type");
  auto written = resolve::compute_pagerank(store(), 1);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 0U);
  auto scored = ambiguity::compute_ambiguity(store(), 1);
  ASSERT_TRUE(scored.has_value());
  EXPECT_EQ(*scored, 0U);
  run_passes();
  EXPECT_EQ(count("SELECT COUNT(*) FROM scores"), 1);
  EXPECT_FALSE(score("complexity_rank", 1).has_value());
}

TEST_F(ScoresTest, WriteScoreColumnRefusesUnknownColumnsAndNonFiniteValues) {
  exec("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'p')");
  symbol(1, 1, "a", "h1");
  store::Session conn = store().session();
  const std::vector<ScoreValue> none;
  const std::vector<ScoreValue> one{{1, 0.25}};
  // The column name is checked before the values are looked at, so even an empty list is refused.
  for (const auto* values : {&none, &one}) {
    auto refused = write_score_column(conn, 1, "health", *values);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "numeric: unsupported score column: health");
  }
  auto empty = write_score_column(conn, 1, "risk", none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scores"), 0);

  // Ids without a row get one, for the project given.
  auto written = write_score_column(conn, 3, "risk", std::vector<ScoreValue>{{1, 0.25}, {9, 0.5}});
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, 2U);
  EXPECT_EQ(score("risk", 9), 0.5);
  EXPECT_EQ(count("SELECT project_id FROM scores WHERE symbol_id = 9"), 3);

  const std::pair<double, const char*> bad[] = {{std::nan(""), "NaN"},
                                                {HUGE_VAL, "inf"},
                                                {-HUGE_VAL, "-inf"}};
  for (const auto& [value, text] : bad) {
    exec("BEGIN TRANSACTION");
    // A finite value comes before the bad one, and the error has to name symbol 7, the one that
    // owns the bad value.
    auto failed = write_score_column(conn, 1, "hotspot", std::vector<ScoreValue>{{1, 0.75}, {7, value}});
    exec("ROLLBACK");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), std::string("numeric: non-finite hotspot for symbol 7: ") + text);
  }
  // The row exists since the risk write above, so this reads the untouched 0 and not the 0.75 of
  // the failed calls.
  EXPECT_EQ(score("hotspot", 1), 0.0);
}

// A project's first scoring inserts the final degrees at once; with rows
// already there they are seeded and updated as before (a stale count of a
// symbol without edges stays). Another project's row is left as it was.
TEST_F(ScoresTest, DegreesWithAndWithoutEarlierRows) {
  seed_graph();
  exec("INSERT INTO scores(symbol_id, project_id, fan_in) VALUES (99, 2, 7)");
  struct Case {
    const char* name;
    const char* before;  // run after clearing project 1's rows
    const char* rows;    // symbol:fan_in/fan_out/degree
  };
  // In the second case C has incoming edges only: its fan-in becomes 2, the stale fan-out of 9
  // stays, and the degree is their sum, 11. In the third, symbol 5 gets its fan-in of 1, but the
  // row under project 2 keeps its degree of 9.
  const Case cases[] = {
      {"first scoring", "", "1:0/3/3,2:2/2/4,3:2/0/2,4:0/1/1,5:1/0/1,6:1/0/1,99:7/0/0"},
      {"one stale row", "INSERT INTO scores(symbol_id, project_id, fan_in, fan_out, degree) VALUES (3, 1, 9, 9, 9)",
       "1:0/3/3,2:2/2/4,3:2/9/11,4:0/1/1,5:1/0/1,6:1/0/1,99:7/0/0"},
      {"a row under another project for one of its symbols",
       "INSERT INTO scores(symbol_id, project_id, fan_in, fan_out, degree) VALUES (5, 2, 9, 9, 9)",
       "1:0/3/3,2:2/2/4,3:2/0/2,4:0/1/1,5:1/9/9,6:1/0/1,99:7/0/0"},
  };
  for (const Case& c : cases) {
    // Symbol 5 is named as well because the last case files its row under project 2, which the
    // project filter alone would miss. Row 99 stays throughout.
    exec("DELETE FROM scores WHERE project_id = 1 OR symbol_id = 5");
    if (*c.before != '\0') exec(c.before);
    ASSERT_TRUE(resolve::compute_degrees(store(), 1)) << c.name;
    // Joining the rows in id order into one string lets a single comparison cover every count, and
    // an extra or missing row shows too.
    auto rows = store().session().query_one<std::string>(
        "SELECT string_agg(symbol_id || ':' || fan_in || '/' || fan_out || '/' || degree, ',' ORDER BY symbol_id) "
        "FROM scores");
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(rows->value_or(""), c.rows) << c.name;
  }
}

TEST_F(ScoresTest, AFailingPassRollsBackItsColumnsAndKeepsEarlierPasses) {
  seed_graph();
  // B's side effect goes into its combined score, so the NaN surfaces there, in a column that is
  // written after complexity_rank.
  exec("UPDATE local_symbol_metrics SET side_effect_score = 'NaN'::REAL WHERE body_hash = 'hB'");
  ASSERT_TRUE(resolve::compute_degrees(store(), 1));
  auto failed = resolve::compute_scores(store(), 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "numeric: non-finite combined_score for symbol 2: NaN");
  EXPECT_FALSE(score("complexity_rank", 1).has_value());  // written before the failure, rolled back
  EXPECT_EQ(score("degree", 2), 4.0);                      // the earlier pass stays
  // Temporary tables last as long as their connection, so the rollback has to remove them too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM duckdb_tables() WHERE table_name IN ('temp_score_updates', "
                  "'temp_rank_updates')"),
            0);
  // The connection is usable again.
  ASSERT_TRUE(resolve::compute_risk(store(), 1));
}

}  // namespace
}  // namespace tavro::enrich::testing
