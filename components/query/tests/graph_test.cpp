// Callers, callees and the transitive walks over seeded call edges.

#include <algorithm>
#include <chrono>
#include <limits>

#include "query_fixture.hpp"
#include "tavro/query/graph.hpp"
#include "tavro/query/impact.hpp"

namespace tavro::query {
namespace {

using testing::names_of;
using testing::QueryTest;

class Graph : public QueryTest {
 protected:
  // Drops the depths but keeps the order of the walk, so comparisons with it are sensitive to
  // order.
  std::vector<std::int64_t> ids_of(const std::vector<Reached>& reached) {
    std::vector<std::int64_t> out;
    for (const Reached& r : reached) out.push_back(r.id);
    return out;
  }
};

// Hub is the one caller placed in a file and the one with two calls, so it shows both the merging
// of sites and the file lookup. The callers without a placement must still be listed, with an
// empty file.
TEST_F(Graph, CallersComeMostCentralFirstOneRowPerCallerWithItsSites) {
  const auto app = package("example.com/app");
  const auto base = package("example.com/base");
  const auto target = symbol(app, "Target");
  const auto hub = symbol(base, "Hub", {.doc = "Hub routes.", .signature = "func Hub()"});
  const auto zed = symbol(app, "Zed");
  const auto alpha = symbol(app, "Alpha");
  const auto unscored = symbol(base, "Unscored");
  place(hub, "base/hub.go", 0, 90);
  call(hub, target, 40, 0.56);
  call(hub, target, 70, 0.9);
  call(zed, target, 5);
  call(alpha, target, 8);
  call(unscored, target, 3);
  // The order checks three rules: Hub's 0.5 leads, Alpha comes before Zed on equal rank by name
  // although Zed was created first, and a caller without any score comes last.
  pagerank(hub, 0.5);
  pagerank(zed, 0.1);
  pagerank(alpha, 0.1);

  auto rows = callers(store(), "example.com/app.Target", {.project_id = project_});
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(names_of(*rows), (std::vector<std::string>{"Hub", "Alpha", "Zed", "Unscored"}));
  EXPECT_FALSE(rows->truncated);
  const UsageRow& first = rows->rows[0];
  ASSERT_TRUE(first.enclosing);
  // For callers the other end of the edge is in "enclosing" and "target" stays empty; the callee
  // queries fill them the other way round.
  EXPECT_FALSE(first.target);
  EXPECT_EQ(first.enclosing->doc, "Hub routes.");
  EXPECT_EQ(first.file, "base/hub.go");
  EXPECT_EQ(first.start, 40U);
  EXPECT_EQ(first.confidence, 0.9F);  // the highest of its sites
  EXPECT_EQ(first.sites, (std::vector<CallSite>{{"base/hub.go", 40}, {"base/hub.go", 70}}));
  EXPECT_EQ(rows->rows[1].file, "");
  EXPECT_EQ(rows->rows[1].sites, (std::vector<CallSite>{{"", 8}}));
  for (const UsageRow& row : rows->rows) {
    EXPECT_EQ(row.roles, 128U);
    EXPECT_EQ(row.end, 0U);
    EXPECT_EQ(row.algorithm, model::Algorithm::Static);
  }
}

TEST_F(Graph, CallersListEveryFileOfTheCallerInItsOwnProjectOnly) {
  const auto app = package("example.com/app");
  const auto target = symbol(app, "Target");
  const auto both = symbol(app, "Both");
  const auto foreign = symbol(app, "Foreign");
  const auto same_rank = symbol(app, "Same");
  // Two branches place `Both` in two files, and a third repeats one of them.
  place(both, "z/both.go", 0, 10, 1);
  place(both, "a/both.go", 0, 10, 2);
  place(both, "z/both.go", 0, 10, 3);
  call(both, target, 9, 0.25);
  call(both, target, 4, 0.75);
  // A branch row and a score of another project are not the caller's.
  const std::int64_t other = project_ + 1;
  // These rows name the right symbol under the wrong project. Matching on the symbol id alone
  // would give Foreign the file "elsewhere.go", and the 0.9 score below would lift it to the top.
  exec("INSERT INTO branch_symbols (branch_id, project_id, symbol_id, rel_path, start_byte, end_byte) "
       "VALUES (1, $1, $2, 'elsewhere.go', 0, 1)",
       {other, foreign});
  exec("INSERT INTO scores (symbol_id, project_id, pagerank) VALUES ($1, $2, 0.9)", {foreign, other});
  call(foreign, target, 1);
  call(same_rank, target, 2);
  // An explicit rank of 0 and a missing score have to count as equal here, which leaves the name
  // to decide the order.
  pagerank(both, 0.0);

  auto rows = callers(store(), "example.com/app.Target", {.project_id = project_});
  ASSERT_TRUE(rows) << rows.error().display();
  struct Row {
    std::string name;
    std::string file;
    std::uint32_t start;
    float confidence;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> got;
  for (const UsageRow& row : rows->rows) got.push_back({row.enclosing->name, row.file, row.start, row.confidence});
  // All rank 0: by name; a caller's first site and file head its row.
  const std::vector<Row> want = {{"Both", "a/both.go", 4, 0.75F}, {"Foreign", "", 1, 1.0F}, {"Same", "", 2, 1.0F}};
  ASSERT_FALSE(rows->rows.empty());
  // Each call position is paired with each distinct file of the caller: positions 4 and 9 with two
  // files make four sites, sorted by position and then by file. The repeated placement adds none.
  EXPECT_EQ(rows->rows[0].sites,
            (std::vector<CallSite>{{"a/both.go", 4}, {"z/both.go", 4}, {"a/both.go", 9}, {"z/both.go", 9}}));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The row is printed by hand because the local struct has no stream operator for the test
    // library to use.
    EXPECT_TRUE(got[i] == want[i]) << i << ": " << got[i].name << " " << got[i].file << " " << got[i].start;
  }
}

TEST_F(Graph, TwinsAnswerAsOneNameCallersCalleesAndImpact) {
  const auto net = package("std/net");
  // The twins share one qualified name and differ in body hash, so a query by that name has to
  // start from both rows at once.
  const auto unix_twin = symbol(net, "setKeepAlivePeriod", {.body_hash = "u"});
  const auto windows_twin = symbol(net, "setKeepAlivePeriod", {.body_hash = "w"});
  place(unix_twin, "net/tcpsockopt_unix.go", 10, 90);
  place(windows_twin, "net/tcpsockopt_windows.go", 10, 90);
  const auto dial_unix = symbol(net, "dialUnix");
  const auto dial_windows = symbol(net, "dialWindows");
  const auto both = symbol(net, "setKeepAlive");
  const auto syscall_unix = symbol(net, "setsockoptUnix");
  const auto syscall_windows = symbol(net, "setsockoptWindows");
  const auto test = symbol(net, "TestKeepAlive", {.is_test = true});
  call(dial_unix, unix_twin, 5);
  call(dial_windows, windows_twin, 6);
  call(both, unix_twin, 7);
  // One function calls both twins. It must appear as one caller with two sites, not once for each
  // twin.
  call(both, windows_twin, 8);
  call(unix_twin, syscall_unix, 20);
  call(windows_twin, syscall_windows, 30);
  call(windows_twin, unix_twin, 40);  // never built together: not a caller
  call(test, both, 1);

  auto in = callers(store(), "std/net.setKeepAlivePeriod", {.project_id = project_});
  ASSERT_TRUE(in) << in.error().display();
  std::vector<std::string> names = names_of(*in);
  // Just the set of callers matters here, so sorting frees the check from the ranking.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dialUnix", "dialWindows", "setKeepAlive"}));
  for (const UsageRow& row : in->rows) {
    // The branch would be skipped silently if the caller were absent, but the name comparison
    // above has already established that it is there.
    if (row.enclosing->id == both) {
      EXPECT_EQ(row.sites.size(), 2U);
    }
  }

  auto out = callees(store(), "std/net.setKeepAlivePeriod", {.project_id = project_});
  ASSERT_TRUE(out) << out.error().display();
  std::vector<std::int64_t> targets;
  for (const UsageRow& row : out->rows) targets.push_back(row.target->id);
  // The edge from the Windows twin to the Unix twin is left out in this direction too; otherwise a
  // third target would appear.
  EXPECT_EQ(targets, (std::vector<std::int64_t>{syscall_unix, syscall_windows}));

  auto reach = impact(store(), "std/net.setKeepAlivePeriod", {.project_id = project_});
  ASSERT_TRUE(reach) << reach.error().display();
  EXPECT_EQ(reach->direct_callers.rows.size(), 3U);  // one row per caller
  std::vector<std::int64_t> transitive;
  for (const auto& symbol : reach->transitive_callers) transitive.push_back(symbol.id);
  std::sort(transitive.begin(), transitive.end());
  // The expected list is in creation order and matches the sorted one because ids rise with each
  // new symbol. The test function is two steps away, reached through setKeepAlive, while the two
  // callees of the twins must not show up.
  EXPECT_EQ(transitive, (std::vector<std::int64_t>{dial_unix, dial_windows, both, test}));
  ASSERT_EQ(reach->tests_reaching.size(), 1U);
  EXPECT_EQ(reach->tests_reaching[0].id, test);
}

TEST_F(Graph, ListsCutAtTheLimitSayTheyWereCut) {
  const auto app = package("example.com/app");
  const auto popular = symbol(app, "Popular");
  const auto busy = symbol(app, "Busy");
  for (int i = 0; i < 12; ++i) {
    // Starting at 100 gives all names the same width, so their text order agrees with their
    // numeric order.
    call(symbol(app, "F" + std::to_string(100 + i)), popular, i);
    call(busy, symbol(app, "G" + std::to_string(100 + i)), i);
  }
  struct Case {
    std::uint32_t limit;
    std::size_t rows;
    bool truncated;
  };
  // Truncation means that rows were really left out: a limit of 12 returns all 12 and reports no
  // cut, while 11 does. Zero stands for no limit. The largest 32-bit value is tried because adding
  // one to it at that width would wrap to 0.
  const Case cases[] = {{10, 10, true}, {12, 12, false}, {11, 11, true}, {0, 12, false},
                        {std::numeric_limits<std::uint32_t>::max(), 12, false}};
  for (const Case& c : cases) {
    auto in = callers(store(), "Popular", {.project_id = project_, .limit = c.limit});
    ASSERT_TRUE(in) << in.error().display();
    EXPECT_EQ(in->rows.size(), c.rows) << c.limit;
    EXPECT_EQ(in->truncated, c.truncated) << c.limit;
    // Depth 1 gives rows for direct calls and depth 2 goes by levels, and both have to cut and
    // report alike.
    for (std::uint32_t depth : {1U, 2U}) {
      auto out = callees(store(), "Busy", {.project_id = project_, .limit = c.limit, .depth = depth});
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(out->rows.size(), c.rows) << c.limit << " depth " << depth;
      EXPECT_EQ(out->truncated, c.truncated) << c.limit << " depth " << depth;
    }
  }
}

TEST_F(Graph, CalleesDirectAndByLevel) {
  const auto app = package("example.com/app");
  const auto root = symbol(app, "Root");
  const auto near = symbol(app, "Near");
  const auto both = symbol(app, "Both");
  const auto far = symbol(app, "Far");
  place(root, "app/root.go", 0, 500);
  // Both is called directly here and again through Near below, so a deeper query meets it at two
  // levels.
  call(root, both, 300, 0.4);
  call(root, near, 120, 0.5);
  call(root, near, 60, 0.8);
  call(near, both, 10, 0.9);
  call(near, far, 20, 0.7);
  // Beyond is three calls away from Root, so its absence shows that a depth of 2 really stops the
  // walk.
  call(far, symbol(app, "Beyond"), 1);

  // A depth of 0 is treated as direct calls, the same as 1, and not as an empty answer.
  for (std::uint32_t depth : {0U, 1U}) {
    auto direct = callees(store(), "Root", {.project_id = project_, .depth = depth});
    ASSERT_TRUE(direct) << direct.error().display();
    EXPECT_EQ(names_of(*direct), (std::vector<std::string>{"Near", "Both"})) << depth;
    EXPECT_EQ(direct->rows[0].start, 60U);
    // The two calls to Near are folded into one row, which takes the earliest position, 60 over
    // 120, and the highest confidence, 0.8 over 0.5.
    EXPECT_EQ(direct->rows[0].confidence, 0.8F);
    EXPECT_EQ(direct->rows[0].file, "app/root.go");
    EXPECT_FALSE(direct->rows[0].enclosing);
  }

  auto two = callees(store(), "Root", {.project_id = project_, .depth = 2});
  ASSERT_TRUE(two) << two.error().display();
  // Depth first, then id; Both is reached at 1 and again at 2 and listed once,
  // with the highest confidence of the edges into it.
  EXPECT_EQ(names_of(*two), (std::vector<std::string>{"Near", "Both", "Far"}));
  // The direct edge has 0.4 and the one from Near 0.9. The later edge does not move the symbol to
  // another level, but it does raise its confidence.
  EXPECT_EQ(two->rows[1].confidence, 0.9F);
  // A row found by level can stand for several edges, so it carries no file or position of a call.
  for (const UsageRow& row : two->rows) {
    EXPECT_EQ(row.file, "");
    EXPECT_EQ(row.start, 0U);
    EXPECT_EQ(row.roles, 128U);
  }
  (void)near;
  (void)both;
  (void)far;
}

TEST_F(Graph, CyclesNeverLoopNorListTheStart) {
  const auto app = package("example.com/app");
  const auto p = symbol(app, "P");
  const auto q = symbol(app, "Q");
  call(p, q);
  call(q, p);
  const auto a = symbol(app, "A");
  const auto b = symbol(app, "B");
  const auto c = symbol(app, "C");
  call(a, b);
  call(b, c);
  call(c, a);
  const auto self = symbol(app, "Self");
  call(self, self);

  // With the largest depth the limit gives no practical protection, so the walks can end only by
  // not expanding a symbol again.
  constexpr std::uint32_t kDeepest = std::numeric_limits<std::uint32_t>::max();
  auto from_p = callees(store(), "P", {.project_id = project_, .depth = kDeepest});
  ASSERT_TRUE(from_p) << from_p.error().display();
  EXPECT_EQ(names_of(*from_p), (std::vector<std::string>{"Q"}));

  struct Case {
    const char* name;
    std::int64_t start;
    std::vector<std::int64_t> reach;
  };
  // The callers of A come nearest first: C calls it directly and B calls C, hence {c, b} although
  // B has the lower id. A function that calls just itself reaches nothing, since the start is
  // never listed.
  const Case cases[] = {{"two-cycle", p, {q}}, {"three-cycle", a, {c, b}}, {"self-edge", self, {}}};
  for (const Case& k : cases) {
    auto up = reachable_callers(store(), k.start, project_, kDeepest);
    ASSERT_TRUE(up) << k.name;
    EXPECT_EQ(ids_of(*up), k.reach) << k.name;
    auto down = callees_transitive(store(), k.start, project_, kDeepest, 500);
    ASSERT_TRUE(down) << k.name;
    for (const UsageRow& row : down->rows) EXPECT_NE(row.target->id, k.start) << k.name;
  }
}

TEST_F(Graph, ManyParallelPathsCostOnlyTheSymbolsTheyReach) {
  // Five layers of 40 functions, each calling every function of the next
  // layer, above one sink: 40^5 paths, 200 callers.
  const auto app = package("example.com/app");
  const auto sink = symbol(app, "Sink");
  // The ids 1 to 200 are written directly so that layers can be computed from them. The ids handed
  // out by the fixture, such as the sink's, must therefore lie outside that range.
  exec("INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, kind, receiver_type, "
       "signature_structured, doc) SELECT i, $1, $2, 'example.com/app.L' || i, 'L' || i, '', 'function', '', '', '' "
       "FROM range(1, 201) t(i)",
       {project_, app});
  // The layer of an id is (id - 1) // 40, so ids 1 to 40 form layer 0 and 41 to 80 layer 1. The
  // condition joins each caller to the whole next layer: caller 40 gets callees 41 to 80. Four
  // such steps make 6400 edges.
  exec("INSERT INTO calls_resolved (project_id, caller_id, callee_id) SELECT $1, a.i, b.i FROM range(1, 201) a(i), "
       "range(1, 201) b(i) WHERE (b.i - 1) // 40 = (a.i - 1) // 40 + 1",
       {project_});
  // Ids 161 to 200 are the last layer, the only direct callers of the sink.
  exec("INSERT INTO calls_resolved (project_id, caller_id, callee_id) SELECT $1, i, $2 FROM range(161, 201) t(i)",
       {project_, sink});

  const auto started = std::chrono::steady_clock::now();
  // Five steps are exactly enough: the last layer is at depth 1 and the first at depth 5, so all
  // 200 functions are found.
  auto up = reachable_callers(store(), sink, project_, 5);
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(up->size(), 200U);
  EXPECT_EQ(up->front().depth, 1U);
  EXPECT_EQ(up->back().depth, 5U);
  // Starting from one function of the first layer, 4 times 40 functions and the sink make 161. The
  // sink is at depth 5 and the limit is 500, so neither bound shortens the answer.
  auto down = callees_transitive(store(), 1, project_, 6, 500);
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_EQ(down->rows.size(), 161U);  // four layers below the first, and the sink
  // The bound is generous on purpose. It covers both walks and is meant to separate work that
  // grows with symbols from work that grows with the 102,400,000 paths, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(Graph, SymbolsByIdsAndEmptyAnswers) {
  const auto app = package("example.com/app");
  const auto lone = symbol(app, "Lone");
  // An empty id list is a valid request with an empty answer, not an error.
  auto none = symbols_by_ids(store(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The unknown id is dropped without an error, so the result can be shorter than the request and
  // cannot be matched to it by position.
  auto some = symbols_by_ids(store(), {lone, 424242});
  ASSERT_TRUE(some);
  EXPECT_EQ(names_of(*some), (std::vector<std::string>{"Lone"}));

  auto in = callers(store(), "Lone", {.project_id = project_});
  // A symbol that exists but has no callers gives a successful, empty list. Only a name that
  // resolves to nothing, as below, gives the not-found error.
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->rows.empty());
  auto missing = callers(store(), "Nosuch", {.project_id = project_});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: Nosuch");
}

TEST_F(Graph, EngineFailuresBecomeStorageErrors) {
  const auto app = package("example.com/app");
  call(symbol(app, "Caller"), symbol(app, "Callee"));
  // The index goes before the column so that it cannot stand in the way of the table change.
  exec("DROP INDEX idx_scores_project");
  exec("ALTER TABLE scores DROP COLUMN pagerank");
  auto rows = callers(store(), "Callee", {.project_id = project_});
  ASSERT_FALSE(rows);
  ASSERT_NE(rows.error().get<QueryError::Storage>(), nullptr);
  // Only the prefix is checked, because the rest of the message is the database engine's own
  // wording.
  EXPECT_TRUE(rows.error().display().starts_with("storage: ")) << rows.error().display();
  // Impact reads the direct callers on a second connection beside its walk;
  // that statement's failure is the answer too.
  auto reached = impact(store(), "Callee", {.project_id = project_});
  ASSERT_FALSE(reached);
  EXPECT_NE(reached.error().get<QueryError::Storage>(), nullptr) << reached.error().display();
}

}  // namespace
}  // namespace tavro::query
