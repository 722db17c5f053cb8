// Impacts computed together for many roots must equal each root's impact on
// its own: a random call graph with shared callers, cycles, self calls,
// parallel sites, tests, generated files, a method with interfaces and a
// root past the direct-caller limit.

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "query_fixture.hpp"
#include "tavro/query/graph.hpp"
#include "tavro/query/impact.hpp"

namespace tavro::query {
namespace {

using testing::QueryTest;

// Rows are compared through their JSON, which covers each written field at once. The truncated
// flag is checked beside it by the test.
std::string json_of(const ImpactRow& row) {
  std::ostringstream out;
  json::Writer writer(out, json::Layout::Compact);
  write_json(writer, row);
  return out.str();
}

std::string json_of(const UsageList& list) {
  std::ostringstream out;
  json::Writer writer(out, json::Layout::Compact);
  write_json(writer, list);
  return out.str();
}

// Keeps a second copy of the call graph in memory next to the store, so that expected callers can
// be worked out without any query. Calls must be added through edge(); a plain call() would reach
// the store but not the copy, and walked() would then disagree.
class ImpactBatch : public QueryTest {
 protected:
  void edge(std::int64_t caller, std::int64_t callee, std::int64_t site, double confidence = 1.0) {
    // Random draws can repeat a caller, callee and site; the repeat is dropped and the first
    // confidence stands.
    if (!sites_.insert({caller, callee, site}).second) return;
    call(caller, callee, site, confidence);
    // Parallel sites of one pair are separate rows in the store but a single caller here.
    callers_of_[callee].insert(caller);
  }

  // The callers of `root` within `depth` calls (0 counts as 1), by smallest
  // depth and then id, the root left out: the walk worked out by hand.
  std::vector<std::int64_t> walked(std::int64_t root, std::uint32_t depth) const {
    std::map<std::int64_t, std::uint32_t> level_of;
    std::vector<std::int64_t> frontier{root};
    // An empty frontier ends the loop early, which is also how a cycle ends once it brings no new
    // callers.
    for (std::uint32_t level = 1; level <= std::max<std::uint32_t>(depth, 1) && !frontier.empty(); ++level) {
      std::vector<std::int64_t> next;
      for (const std::int64_t id : frontier) {
        const auto found = callers_of_.find(id);
        if (found == callers_of_.end()) continue;
        for (const std::int64_t caller : found->second) {
          // The walk goes level by level and emplace keeps the first entry, so the level kept is
          // the smallest. Leaving out the root here also makes a self call add nothing.
          if (caller != root && level_of.emplace(caller, level).second) next.push_back(caller);
        }
      }
      frontier = std::move(next);
    }
    // Putting the level first in the pair makes it the main sort key: id 5 at level 2 and id 9 at
    // level 1 come out as 9, 5.
    std::vector<std::pair<std::uint32_t, std::int64_t>> ordered;
    for (const auto& [id, level] : level_of) ordered.emplace_back(level, id);
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::int64_t> out;
    for (const auto& entry : ordered) out.push_back(entry.second);
    return out;
  }

  // A function that returns a value cannot use ASSERT_TRUE, so a failed lookup is only recorded
  // and an empty row returned. The test has to check HasFailure before it uses the roots.
  SymbolRow root(const std::string& object_path) {
    auto row = lookup_symbol_by_qname(store(), object_path, project_);
    EXPECT_TRUE(row) << object_path << ": " << row.error().display();
    return row ? *row : SymbolRow{};
  }

  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> sites_;
  // From callee to its distinct callers, the direction in which the walk runs.
  std::map<std::int64_t, std::set<std::int64_t>> callers_of_;
};

std::vector<std::int64_t> ids_of(const std::vector<model::Symbol>& symbols) {
  std::vector<std::int64_t> out;
  for (const auto& s : symbols) out.push_back(s.id);
  return out;
}

// Each root's answer from the batch is checked against three others: impact_of for the root alone,
// callers_by_id for the direct list, and walked() for the transitive callers.
TEST_F(ImpactBatch, EachRootsImpactIsTheSameAloneOrTogether) {
  // The arrays of packages, files and import paths share one index, so package 2 is the generated
  // one with "gen/api.pb.go".
  const std::int64_t packages[] = {package("example.com/app"), package("example.com/base"),
                                   package("example.com/gen")};
  const char* const files[] = {"app/a.go", "base/b.go", "gen/api.pb.go"};
  file(files[0], packages[0]);
  file(files[1], packages[1]);
  file(files[2], packages[2], true);

  const char* const import_paths[] = {"example.com/app", "example.com/base", "example.com/gen"};
  // Function i lives in package i % 3; every seventh is a test.
  const auto name_of = [](int i) { return (i % 7 == 6 ? "TestF" : "F") + std::to_string(10 + i); };
  std::vector<std::int64_t> functions;
  for (int i = 0; i < 40; ++i) {
    const std::size_t home = static_cast<std::size_t>(i) % 3;
    const auto id = symbol(packages[home], name_of(i), {.is_test = i % 7 == 6});
    if (i % 5 != 4) place(id, files[home], i * 100, i * 100 + 90);  // some callers have no file
    if (i % 4 == 0) pagerank(id, i % 8 == 0 ? 0.25 : 0.5);         // ties, and unscored callers
    functions.push_back(id);
  }
  const auto impl = symbol(packages[0], "Impl", {.kind = "type"});
  const auto closer = symbol(packages[0], "Closer", {.kind = "interface"});
  const auto reader = symbol(packages[1], "Reader", {.kind = "interface"});
  const auto method = symbol(packages[0], "Close", {.receiver = "*Impl", .kind = "method"});
  // The type gets two interfaces, one of them from another package.
  exec("INSERT INTO impls (project_id, type_id, interface_id) VALUES ($1, $2, $3), ($1, $2, $4)",
       {project_, impl, closer, reader});
  // The method joins the pool so that random calls can reach it like the functions.
  functions.push_back(method);

  // The seed is fixed, but the standard leaves the distributions to each library, so the edges may
  // differ between platforms. The checks therefore compare answers with each other or with the
  // copy of the graph, not with listed edges.
  std::mt19937 random(15);
  std::uniform_int_distribution<std::size_t> pick(0, functions.size() - 1);
  std::uniform_int_distribution<std::int64_t> site(0, 3);
  for (int i = 0; i < 160; ++i) {
    // Sites 0 to 3 give confidences from 0.25 to 1.0.
    edge(functions[pick(random)], functions[pick(random)], site(random), 0.25 * static_cast<double>(site(random) + 1));
  }
  // A cycle through several roots, a self call, and a hub shared by them all.
  edge(functions[1], functions[2], 7);
  edge(functions[2], functions[3], 7);
  edge(functions[3], functions[1], 7);
  edge(functions[4], functions[4], 7);
  // Gives functions 0 to 7 a common caller, so their walks overlap.
  for (int i = 0; i < 8; ++i) edge(functions[20], functions[static_cast<std::size_t>(i)], 9, 0.5);

  // One root past the direct-caller limit, beside roots far below it.
  const auto popular = symbol(packages[1], "Popular");
  exec("INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, kind, receiver_type, "
       "signature_structured, doc) SELECT i, $1, $2, 'example.com/base.P' || i, 'P' || i, '', 'function', '', '', '' "
       "FROM range(1, 506) t(i)",
       {project_, packages[1]});
  // Added one by one through edge(), unlike the symbols above, so that the copy of the graph knows
  // these 505 callers as well.
  for (std::int64_t i = 1; i <= 505; ++i) edge(i, popular, 0);
  // The 506th caller has callers of its own, perhaps, while P1 to P505 have none.
  edge(functions[0], popular, 3);

  std::vector<SymbolRow> roots;
  for (int i = 0; i < 10; ++i) roots.push_back(root(std::string(import_paths[i % 3]) + "." + name_of(i)));
  // The positions matter: the method is root 10, Popular is root 11 and the repeat is root 12, and
  // the checks below use these indexes.
  roots.push_back(root("example.com/app.Impl.Close"));
  roots.push_back(root("example.com/base.Popular"));
  roots.push_back(roots[1]);  // the same root twice keeps two answers
  ASSERT_FALSE(HasFailure());

  for (const std::uint32_t depth : {1U, 2U, 0U}) {
    const ImpactOptions options{.project_id = project_, .depth = depth};
    auto together = impacts_of(store(), roots, options);
    ASSERT_TRUE(together) << together.error().display();
    // One answer per root, in the order of the roots; the loop relies on this to pair them.
    ASSERT_EQ(together->size(), roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
      const SymbolRow& r = roots[i];
      const ImpactRow& row = (*together)[i];
      auto alone = impact_of(store(), r, options);
      ASSERT_TRUE(alone) << alone.error().display();
      EXPECT_EQ(json_of(row), json_of(*alone)) << r.symbol.name << " depth " << depth;
      EXPECT_EQ(row.direct_callers.truncated, alone->direct_callers.truncated) << r.symbol.name;

      // The direct callers as the single-symbol statement lists them.
      auto direct = callers_by_id(store(), r.symbol_id, project_, kImpactDirectLimit);
      ASSERT_TRUE(direct) << direct.error().display();
      EXPECT_EQ(json_of(row.direct_callers), json_of(*direct)) << r.symbol.name;
      EXPECT_EQ(row.direct_callers.truncated, direct->truncated) << r.symbol.name;

      // walked() takes 0 as one level, whereas the options take it as the default depth, so the
      // default is put in here.
      EXPECT_EQ(ids_of(row.transitive_callers), walked(r.symbol_id, depth == 0 ? kImpactDefaultDepth : depth))
          << r.symbol.name << " depth " << depth;
      // The tests must be the transitive callers marked as tests, in the same order.
      std::vector<model::Symbol> tests;
      std::copy_if(row.transitive_callers.begin(), row.transitive_callers.end(), std::back_inserter(tests),
                   [](const model::Symbol& s) { return s.is_test; });
      EXPECT_EQ(ids_of(row.tests_reaching), ids_of(tests)) << r.symbol.name;
    }
    const ImpactRow& busy = (*together)[11];
    EXPECT_EQ(busy.direct_callers.rows.size(), kImpactDirectLimit);
    EXPECT_TRUE(busy.direct_callers.truncated);
    // At depth 1 this is exactly P1 to P505 and one function; deeper walks can only add to it.
    EXPECT_GE(busy.transitive_callers.size(), 506U);
    EXPECT_EQ(ids_of((*together)[10].interface_impact), (std::vector<std::int64_t>{closer, reader}));
    EXPECT_EQ(json_of((*together)[12]), json_of((*together)[1]));
  }
  // The fixture reaches what it is meant to test.
  auto deep = impacts_of(store(), roots, {.project_id = project_, .depth = 0});
  ASSERT_TRUE(deep);
  // Without these totals, the comparisons above would also pass if no caller were a test or sat in
  // a generated file.
  std::size_t generated = 0;
  std::size_t tests = 0;
  for (const ImpactRow& row : *deep) {
    generated += row.generated_files_hit.size();
    tests += row.tests_reaching.size();
  }
  EXPECT_GT(generated, 0U);
  EXPECT_GT(tests, 0U);
  // Root 4 calls itself, which does not count, so the shared hub is what guarantees it a caller.
  EXPECT_FALSE((*deep)[4].transitive_callers.empty());
}

// With the table gone, any statement that reads the calls would fail, so a good, empty answer
// shows that none was run.
TEST_F(ImpactBatch, NoRootsRunNoStatement) {
  exec("DROP TABLE calls_resolved");
  auto none = impacts_of(store(), {}, {.project_id = project_});
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tavro::query
