/*
 * Tests the project overview from stored rows to ranked boards. The store-backed tests write rows
 * with sql() into a store under a temporary home, call overview_data for a project id and a row
 * limit, and compare the counts, commits, function rows, histories and leaderboards with values
 * worked out by hand. The rows have to be in place before overview_data runs, since its result is
 * a snapshot that leaderboard_at then re-ranks for a chosen commit. score_fact and one
 * leaderboard_at case are driven directly with built values and need no store. Histories are held
 * as runs of equal values, which dense() expands when a test wants to compare them slot by slot.
 */
#include "tavro/app/overview.hpp"
#include "tavro/store/db.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "tavro/testing/home.hpp"
#include "tavro/testing/store.hpp"

namespace fs = std::filesystem;
using namespace tavro::app;

namespace {

using D = QualityDimension;
// Typed as an optional float so that it can stand beside plain floats in the expected series
// below.
constexpr std::optional<float> kNone = std::nullopt;

// Expands a run-based series into one optional per commit by asking at() for each index. An empty
// optional means the function had no value at that commit, which is different from a value of 0.
std::vector<std::optional<float>> dense(const TickSeries& s) {
  std::vector<std::optional<float>> out;
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.at(i));
  return out;
}

class OverviewTest : public ::testing::Test {
 protected:
  // The temporary home has to exist before the first sql() call, because the statements run
  // against the default store and not a handle the test passes in. root_ is only used as text in
  // stored paths; no directory is created for it.
  void SetUp() override {
    temp_home_.emplace("overview");
    home_ = temp_home_->home();
    root_ = home_ / "repo";
  }
  // Destroys the home between tests, so the fixed ids used in seed() do not collide with rows from
  // an earlier test.
  void TearDown() override { temp_home_.reset(); }

  // Runs the text against the same default store that overview_data later reads; params fill $1,
  // $2 and so on in order.
  void sql(const std::string& text, const tavro::store::Params& params = {}) {
    tavro::testing::exec_in_default_store(text, params);
  }

  // Five commits at ords 0 to 4 on "main" and intervals whose scores are
  // worked out by hand: the lineage's maxima are cyclomatic 10, fan-in 20 and
  // churn 10; every other metric is 0 everywhere and so left out.
  void seed() {
    // Project 2 gets a function and a score but no lineage, which makes it the case of a project
    // without history.
    sql("INSERT INTO projects(id, name, root_path) VALUES (1, 'p', $1), (2, 'q', '/q')", {root_.string()});
    // Branch 11 exists for two cases: m.X sits on both branches and so appears twice on a board,
    // while m.Off sits on this one alone and ends up with an empty path in the function table.
    sql("INSERT INTO branches(id, project_id, name, indexed_at) VALUES (10, 1, 'main', 100), (11, 1, 'old', 50)");
    sql("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'pkg'), (2, 2, 'q')");
    // The index stores absolute file paths; branch rows are relative.
    sql("INSERT INTO files(id, project_id, path, content_hash, language) VALUES (1, 1, $1, 'h', 'go'), "
        "(2, 1, 'y.py', 'h', 'python'), (3, 1, 'z.rs', 'h', '')",
        {(root_ / "x.go").string()});
    // The display names cover the fallback: NULL for m.Y and an empty string for m.Z both show the
    // plain name, while m.X keeps 'X()'. m.T is a test and m.K a type, so neither becomes a
    // function row, though both count among the project's 8 symbols.
    sql("INSERT INTO symbols(id, project_id, package_id, object_path, name, display_name, kind, is_test, body_hash) "
        "VALUES (1, 1, 1, 'm.Y', 'Y', NULL, 'function', 0, 'hy'), (2, 1, 1, 'm.X', 'X', 'X()', 'method', 0, ''), "
        "(3, 1, 1, 'm.Z', 'Z', '', 'function', 0, ''), (4, 1, 1, 'm.O', 'O', NULL, 'function', 0, ''), "
        "(5, 1, 1, 'm.T', 'T', NULL, 'function', 1, ''), (6, 1, 1, 'm.K', 'K', NULL, 'type', 0, ''), "
        "(7, 1, 1, 'm.N', 'N', NULL, 'function', 0, ''), (8, 1, 1, 'm.Off', 'Off', NULL, 'function', 0, ''), "
        "(9, 2, 2, 'q.F', 'F', NULL, 'function', 0, '')");
    sql("INSERT INTO branch_symbols(branch_id, project_id, symbol_id, rel_path) VALUES (10, 1, 1, 'x.go'), "
        "(10, 1, 2, 'y.py'), (11, 1, 2, 'y.py'), (10, 1, 3, 'z.rs'), (10, 1, 4, 'x.go'), (10, 1, 5, 'x.go'), "
        "(10, 1, 6, 'x.go'), (10, 1, 7, 'x.go'), (11, 1, 8, 'x.go')");
    // m.T has the highest combined score on purpose: it would lead the board if tests were not
    // filtered out. Combined scores run Y 0.9, Z 0.7, X 0.5, N 0.3, Off 0.2, O 0.1, which differs
    // from id order.
    sql("INSERT INTO scores(symbol_id, project_id, combined_score, complexity_rank, ambiguity_score) VALUES "
        "(1, 1, 0.9, 0.4, 0.5), (2, 1, 0.5, NULL, 0.5), (3, 1, 0.7, NULL, 0.5), (4, 1, 0.1, NULL, 0.0), "
        "(5, 1, 1.0, NULL, 0.0), (7, 1, 0.3, NULL, 0.0), (8, 1, 0.2, NULL, 0.0), (9, 2, 0.6, NULL, 0.0)");
    // Joined through body_hash: 'hy' is the hash of m.Y alone, so only m.Y gets a current
    // side-effect score.
    sql("INSERT INTO local_symbol_metrics(project_id, body_hash, side_effect_score) VALUES (1, 'hy', 0.75)");

    // The second lineage carries much larger metrics for m.X. If it leaked into the result, both
    // the commit list and the maxima would change.
    sql("INSERT INTO temporal_lineages(id, project_id, name) VALUES (100, 1, 'main'), (101, 1, 'other')");
    // Change 200 has a full 40-character hash to be shortened, 201 has no author or time, and 202
    // has no hash.
    sql("INSERT INTO temporal_changes(id, project_id, source, git_sha, actor_name, committed_at, subject) VALUES "
        "(200, 1, 'git', '0123456789abcdef0123456789abcdef01234567', 'ann', 1000, 'first'), "
        "(201, 1, 'git', 'abc', NULL, NULL, NULL), (202, 1, 'git', NULL, 'bo', 1002, 'third'), "
        "(203, 1, 'git', 'd3', 'bo', 1003, 'fourth'), (204, 1, 'git', 'e4', 'bo', 1004, 'fifth')");
    sql("INSERT INTO temporal_lineage_ticks(project_id, lineage_id, ord, change_id) VALUES (1, 100, 0, 200), "
        "(1, 100, 1, 201), (1, 100, 2, 202), (1, 100, 3, 203), (1, 100, 4, 204), (1, 101, 0, 200)");
    // Path 'a' appears twice for change 200, the second time as a rename without line counts.
    // Files are counted by distinct path, giving 3, and lines are 5+2 + 3+1 + 2+1 = 14.
    sql("INSERT INTO temporal_file_changes(project_id, change_id, path, old_path, status, additions, deletions) "
        "VALUES (1, 200, 'a', NULL, 'M', 5, 2), (1, 200, 'b', NULL, 'M', 3, 1), (1, 200, 'c', NULL, 'A', 2, 1), "
        "(1, 200, 'a', 'z', 'R', 0, 0)");
    constexpr auto null = std::nullopt;
    // The end ord is exclusive and null means still valid. The first m.Z interval therefore covers
    // ords 0 to 2, and the next one takes over at 3 without a gap or an overlap.
    interval(100, 1, "m.Y", 0, null, 10, 20, 10, 1.0, 1.0);        // every dimension 1.0
    interval(100, 2, "m.X", 2, null, 5, 5, 1, 1.5, -0.3);          // 0.5, 0.25, 0.1, 1.0, 0.0
    interval(100, 3, "m.Z", 0, 3, 2, 4, 2, 0.2, 0.2);              // all five 0.2
    interval(100, 3, "m.Z", 3, null, 10, 20, 10, 1.0, 1.0);
    interval(100, 4, "m.W", 4, 4, 10, 20, 10, 1.0, 1.0);           // empty
    interval(100, 4, "m.W", 7, 9, 10, 20, 10, 1.0, 1.0);           // after the last commit
    interval(100, 5, "m.V", 0, null, null, 900, 1000, 0, 0);       // no cyclomatic: never read
    interval(100, 6, "m.O", 0, null, 10, null, 0, 0, 0);           // complexity 1.0 alone
    interval(100, 7, "m.O", 1, 3, 5, null, 0, 0, 0);               // overlaps it, starting later
    interval(101, 2, "m.X", 0, null, 1000, 1000, 1000, 0, 0);      // another lineage
  }

  // An empty valid_to_ord, cyclomatic or fan_in is stored as NULL.
  void interval(int lineage, int origin, const std::string& qname, int from, std::optional<int> to,
                std::optional<int> cyclomatic, std::optional<int> fan_in, double churn, double side, double amb) {
    // Each interval stores symbol_id 1, and m.O uses origins 6 and 7 although its symbol id is 4.
    // Matching a history to its function therefore has to go through qname; a join on either id
    // would hand out the wrong series.
    sql("INSERT INTO temporal_symbol_intervals(project_id, lineage_id, symbol_origin_id, valid_from_ord, "
        "valid_to_ord, symbol_id, file_origin_id, qname, cyclomatic, fan_in, churn, side_effect_score, "
        "ambiguity_score) VALUES (1, $1, $2, $3, $4, 1, 1, $5, $6, $7, $8, $9, $10)",
        {lineage, origin, from, to, qname, cyclomatic, fan_in, churn, side, amb});
  }

  // Optional so that SetUp and TearDown decide when the home is created and destroyed, not the
  // fixture's own construction.
  std::optional<tavro::testing::TempHome> temp_home_;
  fs::path home_;
  fs::path root_;
};

// Returns a reference into the shared function list, so the data must outlive it. The first match
// wins.
const FunctionQualityRow& row_named(const OverviewData& d, const std::string& qname) {
  for (const auto& r : *d.functions)
    if (r.qualified_name == qname) return r;
  // Throwing ends the calling test at once; there is no row a reference could be returned to.
  throw std::runtime_error("no row " + qname);
}

TEST(ScoreFact, WorkedExamples) {
  // These are the divisors for the facts below. fan_out has a maximum of 0 and is not set in the
  // facts, so coupling rests on fan-in alone: 5 of 20 gives 0.25.
  RawTemporalQualityFact maxima;
  maxima.cyclomatic = 10;
  maxima.fan_in = 20;
  maxima.fan_out = 0;
  maxima.churn = 10;
  struct Case {
    const char* name;
    double cyclomatic;
    std::optional<double> fan_in;
    double churn, side, amb;
    // Index 0 is the combined score, followed by complexity, coupling, churn, side effects and
    // ambiguity.
    std::array<double, 6> expected;
  };
  // In the first row 5/10, 5/20 and 1/10 give 0.5, 0.25 and 0.1, while side effects and ambiguity
  // are taken as they are. In the last row 40/10 would be 4 and is capped at 1. A missing fan-in
  // yields coupling 0, not an absent value.
  const Case cases[] = {
      {"three strong of five", 5, 5.0, 1, 1.0, 0.0, {0.4725, 0.5, 0.25, 0.1, 1.0, 0.0}},
      {"all five at 0.2", 2, 4.0, 2, 0.2, 0.2, {0.36, 0.2, 0.2, 0.2, 0.2, 0.2}},
      {"all five at 1.0, capped", 10, 20.0, 10, 1.0, 1.0, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},
      {"absent fan-in is left out of coupling", 10, std::nullopt, 0, 0.0, 0.0, {0.25, 1.0, 0.0, 0.0, 0.0, 0.0}},
      {"above a maximum reads 1", 40, 5.0, 0, 0.0, 0.0, {0.375, 1.0, 0.25, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    RawTemporalQualityFact f;
    f.cyclomatic = c.cyclomatic;
    f.fan_in = c.fan_in;
    f.churn = c.churn;
    f.side_effect_score = c.side;
    f.ambiguity_score = c.amb;
    const auto got = score_fact(f, maxima);
    // The tolerance absorbs rounding in the double arithmetic; the table holds decimal values that
    // need not be exactly representable.
    for (std::size_t d = 0; d < 6; ++d) EXPECT_NEAR(got[d], c.expected[d], 1e-12) << c.name << " dimension " << d;
  }
  // Nothing to normalise against: every dimension but the two scores is 0.
  const auto none = score_fact(RawTemporalQualityFact{}, RawTemporalQualityFact{});
  // Exact comparison is intended: a division by a zero or missing maximum would show up here as
  // NaN or infinity.
  for (double v : none) EXPECT_EQ(v, 0.0);
}

TEST_F(OverviewTest, HistoriesLeaderboardsAndCommitsFromSeededRows) {
  seed();
  // 25 is more than the 7 rows a board can hold here, so nothing is cut off and the full order can
  // be checked.
  auto data = overview_data(1, 25);
  ASSERT_TRUE(data) << data.error().display();

  EXPECT_EQ(data->files, 3U);
  // Counts symbols 1 to 8 including the test and the type; the symbol of project 2 is not among
  // them.
  EXPECT_EQ(data->symbols, 8U);
  // x.go and y.py bring one language each, and the file with an empty language still forms a third
  // entry.
  ASSERT_EQ(data->languages.size(), 3U);

  // Five ticks belong to lineage 100 and one to lineage 101, so this also shows which lineage was
  // chosen.
  ASSERT_EQ(data->commits.size(), 5U);
  const CommitTick& first = data->commits[0];
  EXPECT_EQ(first.sha, "0123456");
  EXPECT_EQ(first.author, "ann");
  EXPECT_EQ(first.files_changed, 3U);
  EXPECT_EQ(first.lines_changed, 14U);
  EXPECT_EQ(data->commits[1].sha, "abc");
  // NULL author and time come back as an empty string and 0, and a commit without file rows counts
  // 0 files.
  EXPECT_EQ(data->commits[1].author, "");
  EXPECT_EQ(data->commits[1].committed_at, 0);
  EXPECT_EQ(data->commits[1].files_changed, 0U);
  EXPECT_EQ(data->commits[2].sha, "");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(data->commits[i].ord, static_cast<std::int64_t>(i));

  // Function rows: tests and types left out, by combined score; the one only
  // on the old branch has no path; languages found under either path form.
  std::vector<std::string> order;
  for (const auto& r : *data->functions) order.push_back(r.qualified_name);
  // m.T and m.K are missing, and m.X is listed once here although it is on two branches; the
  // leaderboard below differs in that.
  EXPECT_EQ(order, (std::vector<std::string>{"m.Y", "m.Z", "m.X", "m.N", "m.Off", "m.O"}));
  const auto& y = row_named(*data, "m.Y");
  EXPECT_EQ(y.display_name, "Y");
  EXPECT_EQ(y.package, "pkg");
  EXPECT_EQ(y.relative_path, "x.go");
  EXPECT_EQ(y.language, "go");
  // The score was stored in single precision, so the expected value is 0.4F widened to double. A
  // plain 0.4 would not match.
  EXPECT_DOUBLE_EQ(y.score(D::Complexity), static_cast<double>(0.4F));
  // No coupling rank was seeded for m.Y; a missing current score reads as 0.
  EXPECT_EQ(y.score(D::Coupling), 0.0);
  EXPECT_DOUBLE_EQ(y.score(D::SideEffects), 0.75);
  EXPECT_EQ(row_named(*data, "m.X").display_name, "X()");
  EXPECT_EQ(row_named(*data, "m.X").language, "python");
  EXPECT_EQ(row_named(*data, "m.Z").display_name, "Z");
  EXPECT_EQ(row_named(*data, "m.Z").language, "other");
  EXPECT_EQ(row_named(*data, "m.Off").relative_path, "");
  // Without a path there is no file to look a language up by, so the result is "other", the same
  // as for the empty language of z.rs.
  EXPECT_EQ(row_named(*data, "m.Off").language, "other");

  // Histories, one slot per commit.
  using S = std::vector<std::optional<float>>;
  EXPECT_EQ(dense(y.history_for(D::Combined)), (S{1.0F, 1.0F, 1.0F, 1.0F, 1.0F}));
  const auto& x = row_named(*data, "m.X");
  // m.X begins at ord 2, hence two empty slots. Its stored side effects of 1.5 and ambiguity of
  // -0.3 are clamped to 1 and 0 in the checks below, and the combined value matches the first row
  // of the score_fact examples.
  EXPECT_EQ(dense(x.history_for(D::Combined)), (S{kNone, kNone, 0.4725F, 0.4725F, 0.4725F}));
  EXPECT_EQ(dense(x.history_for(D::Coupling)), (S{kNone, kNone, 0.25F, 0.25F, 0.25F}));
  EXPECT_EQ(dense(x.history_for(D::SideEffects)), (S{kNone, kNone, 1.0F, 1.0F, 1.0F}));
  EXPECT_EQ(dense(x.history_for(D::Ambiguity)), (S{kNone, kNone, 0.0F, 0.0F, 0.0F}));
  const auto z = dense(row_named(*data, "m.Z").history_for(D::Combined));
  // Compared with float tolerance because 0.36 comes out of double arithmetic before it is
  // narrowed.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(*z[i], 0.36F) << i;
  EXPECT_EQ(z[3], 1.0F);
  EXPECT_EQ(z[4], 1.0F);
  // The later start holds the ticks it shares; the earlier one resumes after.
  const auto& o = row_named(*data, "m.O");
  // Complexity is 10/10 in the outer interval and 5/10 in the inner one, which covers ords 1 and
  // 2. With the other dimensions at 0 the combined value is a quarter of that: 0.25 outside and
  // 0.125 inside.
  EXPECT_EQ(dense(o.history_for(D::Combined)), (S{0.25F, 0.125F, 0.125F, 0.25F, 0.25F}));
  EXPECT_EQ(dense(o.history_for(D::Complexity)), (S{1.0F, 0.5F, 0.5F, 1.0F, 1.0F}));
  EXPECT_EQ(o.history_for(D::SideEffects).run_count(), 1U);  // equal neighbours are one run
  // m.N has no interval, so its own history is empty; its leader series further down is padded to
  // the number of commits instead.
  EXPECT_TRUE(row_named(*data, "m.N").history_for(D::Combined).empty());

  // Leaderboards: a symbol on two branches is listed once per branch.
  const DimensionSeries& combined = data->series_for(D::Combined);
  std::vector<std::string> leaders;
  for (const auto& l : combined.leaders) leaders.push_back(l.qualified_name);
  // The same name may appear twice, so code that looks up a leader by qualified name can't assume
  // uniqueness.
  EXPECT_EQ(leaders, (std::vector<std::string>{"m.Y", "m.Z", "m.X", "m.X", "m.N", "m.Off", "m.O"}));
  EXPECT_EQ(combined.leaders[0].package, "pkg");
  EXPECT_EQ(combined.leaders[0].relative_path, "x.go");
  // leader_series runs parallel to leaders: entry i is the history of leader i.
  ASSERT_EQ(combined.leader_series.size(), 7U);
  EXPECT_EQ(combined.leader_series[4].size(), 5U);  // m.N: no history, five empty slots
  EXPECT_FALSE(combined.leader_series[4].at(0));
  ASSERT_EQ(combined.totals.size(), 5U);
  // Totals add up the leaders' values at a commit and skip empty slots. At ord 0 only Y, Z and O
  // have values.
  EXPECT_DOUBLE_EQ(combined.totals[0], 1.0 + static_cast<double>(0.36F) + 0.25);
  // m.X counts twice because the sum runs over board entries, not distinct functions. m.O is back
  // at 0.25 after its inner interval.
  EXPECT_DOUBLE_EQ(combined.totals[3], 1.0 + 1.0 + 2 * static_cast<double>(0.4725F) + 0.25);
  // Keyed by qualified name, so the two m.X entries collapse and 7 leaders leave 6 series.
  EXPECT_EQ(combined.series_by_name.size(), 6U);
  EXPECT_EQ(dense(combined.series_by_name.at("m.X")), dense(x.history_for(D::Combined)));

  std::vector<std::string> ambiguity;
  for (const auto& l : data->series_for(D::Ambiguity).leaders) ambiguity.push_back(l.name);
  // X, Y and Z tie at 0.5 and the rest at 0. The ties come out in name order and not by id: m.Y
  // has id 1 yet follows m.X with id 2.
  EXPECT_EQ(ambiguity, (std::vector<std::string>{"X", "X", "Y", "Z", "N", "O", "Off"}));
  EXPECT_EQ(data->series_for(D::SideEffects).leaders[0].qualified_name, "m.Y");
  EXPECT_DOUBLE_EQ(data->series_for(D::SideEffects).leaders[0].score, 0.75);

  // As of a commit: values there, else the current score.
  auto names_at = [&](std::size_t tick) {
    // Scores are narrowed to float so that values widened from single precision compare equal to
    // the literals below.
    std::vector<std::pair<std::string, float>> out;
    for (const auto& l : leaderboard_at(*data, D::Combined, tick))
      out.emplace_back(l.qualified_name, static_cast<float>(l.score));
    return out;
  };
  using NS = std::vector<std::pair<std::string, float>>;
  // At ord 0 m.X has no value and uses its current 0.5, which puts it above m.Z with 0.36. m.O
  // rises over m.Off because its value there, 0.25, replaces its current 0.1.
  EXPECT_EQ(names_at(0), (NS{{"m.Y", 1.0F}, {"m.X", 0.5F}, {"m.X", 0.5F}, {"m.Z", 0.36F}, {"m.N", 0.3F},
                             {"m.O", 0.25F}, {"m.Off", 0.2F}}));
  EXPECT_EQ(names_at(3), (NS{{"m.Y", 1.0F}, {"m.Z", 1.0F}, {"m.X", 0.4725F}, {"m.X", 0.4725F}, {"m.N", 0.3F},
                             {"m.O", 0.25F}, {"m.Off", 0.2F}}));
  // A tick past the end is treated as the last commit.
  EXPECT_EQ(names_at(1000), names_at(4));

  // Copies share the function list.
  const OverviewData copy = *data;
  // Pointer equality shows that copying the data adds an owner to the list and does not duplicate
  // the rows.
  EXPECT_EQ(copy.functions.get(), data->functions.get());
}

// Scores order as the engine orders them: NaN above every number, -0 equal to
// 0 (then by symbol id on a board, by path in the function table).
TEST_F(OverviewTest, ScoresThatDoNotCompareKeepTheEnginesOrder) {
  sql("INSERT INTO projects(id, name, root_path) VALUES (1, 'p', '/p')");
  sql("INSERT INTO branches(id, project_id, name, indexed_at) VALUES (10, 1, 'main', 100)");
  sql("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'm')");
  sql("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind) VALUES "
      "(1, 1, 1, 'm.b', 'b', 'function'), (2, 1, 1, 'm.a', 'a', 'function'), (3, 1, 1, 'm.n', 'n', 'function'), "
      "(4, 1, 1, 'm.c', 'c', 'function')");
  sql("INSERT INTO branch_symbols(branch_id, project_id, symbol_id, rel_path) VALUES (10, 1, 1, 'f.go'), "
      "(10, 1, 2, 'f.go'), (10, 1, 3, 'f.go'), (10, 1, 4, 'f.go')");
  // b has id 1 and a has id 2, so id order and path order disagree. That makes the tie between -0
  // and 0 show which key decides on each list.
  sql("INSERT INTO scores(symbol_id, project_id, combined_score) VALUES (1, 1, '-0.0'::REAL), (2, 1, 0.0), "
      "(3, 1, 'NaN'::REAL), (4, 1, 0.5)");
  auto data = overview_data(1, 25);
  ASSERT_TRUE(data) << data.error().display();
  std::vector<std::string> board;
  for (const auto& l : data->series_for(QualityDimension::Combined).leaders) board.push_back(l.qualified_name);
  // NaN leads, then 0.5, then the tied zeros by id: b before a. The table below resolves the same
  // tie by path: a before b.
  EXPECT_EQ(board, (std::vector<std::string>{"m.n", "m.c", "m.b", "m.a"}));
  std::vector<std::string> table;
  for (const auto& f : *data->functions) table.push_back(f.qualified_name);
  EXPECT_EQ(table, (std::vector<std::string>{"m.n", "m.c", "m.a", "m.b"}));
}

TEST_F(OverviewTest, LimitsAndProjectsWithoutHistory) {
  seed();
  struct Case {
    std::int64_t limit;
    std::size_t leaders;
  };
  // A limit of 0 is raised to 1, a negative one lifts the limit, and one above the row count
  // returns the 7 available rows.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{-5, 7}, Case{40, 7}}) {
    auto data = overview_data(1, c.limit);
    ASSERT_TRUE(data) << data.error().display();
    for (const D d : kQualityDimensions) EXPECT_EQ(data->series_for(d).leaders.size(), c.leaders) << c.limit;
  }

  auto none = overview_data(2, 25);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->commits.empty());
  const DimensionSeries& s = none->series_for(D::Combined);
  ASSERT_EQ(s.leaders.size(), 1U);
  // Without commits there are no parallel series, so leader_series can be shorter than leaders and
  // must not be indexed blindly.
  EXPECT_TRUE(s.leader_series.empty());
  EXPECT_TRUE(s.totals.empty());
  // The name is still a key, with an empty series behind it, so a lookup by leader name works for
  // projects without history too.
  ASSERT_EQ(s.series_by_name.count("q.F"), 1U);
  EXPECT_TRUE(s.series_by_name.at("q.F").empty());
  for (const auto& r : *none->functions)
    for (const D d : kQualityDimensions) EXPECT_TRUE(r.history_for(d).empty());
  // The tick has no commit to refer to, so the board falls back to the current scores.
  const auto at = leaderboard_at(*none, D::Combined, 7);
  ASSERT_EQ(at.size(), 1U);
  EXPECT_DOUBLE_EQ(at[0].score, static_cast<double>(0.6F));

  // A project id without rows.
  auto empty = overview_data(99, 25);
  // An unknown project is a success with nothing in it, not an error, and functions still points
  // to a list.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->functions->empty());
  EXPECT_EQ(empty->files, 0U);
}

TEST(LeaderboardAt, RanksByValuesAtTheTickAndKeepsUncomparableScores) {
  // Builds a 12-slot series from the given runs. A run {3, 4, v} gives v at tick 3 and nothing at
  // tick 2.
  auto series = [](std::vector<SeriesRun> runs) {
    return TickSeries{12, std::make_shared<const std::vector<SeriesRun>>(std::move(runs))};
  };
  OverviewData data;
  // Must agree with the 12 slots of the series, because ticks past the end are limited by the
  // commit count.
  data.commits.resize(12);
  DimensionSeries& s = data.series[0];
  // NaN is neither less than nor greater than a number, so an ordinary comparison sort has no
  // consistent order to work with once it is among the scores.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  s.leaders = {{"a", "a", "", "", 0.9}, {"b", "b", "", "", 0.5}, {"n", "n", "", "", nan}, {"c", "c", "", "", 0.6}};
  // Aligned with leaders by index; n and c have no runs and keep their current scores at each
  // tick.
  s.leader_series = {series({{3, 4, 0.2F}}), series({{3, 4, 0.7F}}), series({}), series({})};
  auto names = [&](std::size_t tick) {
    std::string out;
    for (const auto& l : leaderboard_at(data, D::Combined, tick)) out += l.qualified_name;
    return out;
  };
  // n keeps its third place; the others rank around it.
  EXPECT_EQ(names(3), "bcna");  // b 0.7, c 0.6, a 0.2
  EXPECT_EQ(names(2), "acnb");  // current scores: a 0.9, c 0.6, b 0.5
  EXPECT_EQ(names(1000), "acnb");
}

TEST_F(OverviewTest, DroppedIntervalColumnIsAQueryError) {
  seed();
  // Rebuilds the table without churn, so that the query over the intervals fails while the rest of
  // the store stays intact.
  sql("CREATE TABLE t AS SELECT * EXCLUDE (churn) FROM temporal_symbol_intervals; "
      "DROP TABLE temporal_symbol_intervals; ALTER TABLE t RENAME TO temporal_symbol_intervals");
  auto data = overview_data(1, 25);
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().is<AppError::Query>());
  // rfind with position 0 is a prefix test: the message must begin with "query: ".
  EXPECT_EQ(data.error().display().rfind("query: ", 0), 0U) << data.error().display();
  // Without history the intervals are never read.
  EXPECT_TRUE(overview_data(2, 25));
}

// 20,000 functions over 20,000 commits kept one value per slot would need
// gigabytes; the runs cost what the stored intervals cost.
TEST_F(OverviewTest, LongHistoryOfManyFunctionsStaysProportionalToItsIntervals) {
  // One slot per commit would mean 100,000 * 1,000 * 6 = 600 million optionals, against at most
  // 48,000 runs.
  constexpr int kTicks = 100000;
  constexpr int kFunctions = 1000;
  constexpr int kIntervalsEach = 8;
  sql("INSERT INTO projects(id, name, root_path) VALUES (1, 'p', '/p')");
  sql("INSERT INTO branches(id, project_id, name, indexed_at) VALUES (10, 1, 'main', 1)");
  sql("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'pkg')");
  sql("INSERT INTO temporal_lineages(id, project_id, name) VALUES (1, 1, 'main')");
  sql("INSERT INTO temporal_changes(id, project_id, source, git_sha, committed_at) "
      "SELECT 10 + i, 1, 'git', lpad(i::VARCHAR, 40, '0'), i FROM range($1) t(i)",
      {kTicks});
  sql("INSERT INTO temporal_lineage_ticks(project_id, lineage_id, ord, change_id) "
      "SELECT 1, 1, i, 10 + i FROM range($1) t(i)",
      {kTicks});
  sql("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind) "
      "SELECT f, 1, 1, 'f' || f, 'f' || f, 'function' FROM range($1) t(f)",
      {kFunctions});
  sql("INSERT INTO branch_symbols(branch_id, project_id, symbol_id, rel_path) "
      "SELECT 10, 1, f, 'a.go' FROM range($1) t(f)",
      {kFunctions});
  // Each function changes kIntervalsEach times over the whole history.
  const int span = kTicks / kIntervalsEach;
  // With span = 12,500, interval k covers k * 12,500 up to but not including the next multiple,
  // and the last one stays open. The maxima are cyclomatic 9, fan-in 6 and churn 7.
  sql("INSERT INTO temporal_symbol_intervals(project_id, lineage_id, symbol_origin_id, valid_from_ord, valid_to_ord, "
      "symbol_id, file_origin_id, qname, cyclomatic, fan_in, churn) "
      "SELECT 1, 1, f, k * $1, CASE WHEN k = $2 THEN NULL ELSE (k + 1) * $1 END, f, 1, 'f' || f, 1 + (f + k) % 9, "
      "f % 7, k FROM range($3) a(f), range($4) b(k)",
      {span, kIntervalsEach - 1, kFunctions, kIntervalsEach});

  auto data = overview_data(1, 25);
  ASSERT_TRUE(data) << data.error().display();
  ASSERT_EQ(data->commits.size(), static_cast<std::size_t>(kTicks));
  ASSERT_EQ(data->functions->size(), static_cast<std::size_t>(kFunctions));

  std::size_t runs = 0;
  // Run lists are identified by address, so a list shared by several series is counted once in the
  // memory sum.
  std::set<const void*> distinct;
  for (const auto& r : *data->functions) {
    for (const D d : kQualityDimensions) {
      const TickSeries& h = r.history_for(d);
      ASSERT_EQ(h.size(), static_cast<std::size_t>(kTicks));
      // Neighbouring equal values may merge, which is why the interval count is an upper bound and
      // not the exact number.
      EXPECT_LE(h.run_count(), static_cast<std::size_t>(kIntervalsEach));
      if (distinct.insert(h.runs.get()).second) runs += h.run_count();
    }
  }
  // Leaders share their functions' runs instead of copying them.
  for (const D d : kQualityDimensions)
    for (const auto& s : data->series_for(d).leader_series) EXPECT_TRUE(distinct.contains(s.runs.get()));
  EXPECT_LE(runs * sizeof(SeriesRun), std::size_t{256} << 20);
  EXPECT_LE(runs, static_cast<std::size_t>(kFunctions * kIntervalsEach * 6));

  // The values are the ones a slot-per-commit series would hold.
  const auto& f3 = row_named(*data, "f3");
  // One past the last commit yields an empty optional instead of reading out of range.
  EXPECT_FALSE(f3.history_for(D::Complexity).at(kTicks));
  EXPECT_EQ(f3.history_for(D::Churn).at(0), 0.0F);
  EXPECT_EQ(f3.history_for(D::Churn).at(kTicks - 1), 1.0F);
  // Commit 12,500 already belongs to interval 1, so churn is 1 of 7.
  EXPECT_EQ(f3.history_for(D::Churn).at(span), static_cast<float>(1.0 / 7.0));
  // For f3 the cyclomatic value is 1 + (3 + 0) % 9 = 4 up to commit 12,499 and 5 from 12,500 on.
  // The two checks pin the boundary between runs.
  EXPECT_EQ(f3.history_for(D::Complexity).at(span - 1), static_cast<float>(4.0 / 9.0));
  EXPECT_EQ(f3.history_for(D::Complexity).at(span), static_cast<float>(5.0 / 9.0));
}

}  // namespace
