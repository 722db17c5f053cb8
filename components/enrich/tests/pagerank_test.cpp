/*
 * Checks pagerank::compute on graphs held in memory, with no store involved. Small graphs are
 * compared with ranks worked out by hand, and a larger one with a separate dense implementation
 * that has the same damping, start and stopping rule. Iteration counts are compared as well as
 * ranks, so a change to the stopping rule fails here even when the ranks stay close. Results are
 * matched to nodes by position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "tavro/enrich/pagerank.hpp"

namespace tavro::enrich::pagerank {
namespace {

std::vector<double> values(const Ranks& ranks) {
  std::vector<double> out;
  for (const ScoreValue& rank : ranks.ranks) out.push_back(rank.value);
  return out;
}

// A failed compute is recorded and gives empty Ranks, so the caller's size check fails instead of
// an error being dereferenced.
Ranks run(const std::vector<std::int64_t>& nodes, const std::vector<EdgeRow>& edges) {
  auto ranks = compute(nodes, edges);
  EXPECT_TRUE(ranks.has_value());
  return ranks ? *ranks : Ranks{};
}

TEST(Pagerank, SmallGraphsGiveTheirKnownRanks) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> nodes;
    std::vector<EdgeRow> edges;
    std::vector<double> expected;
    double tolerance;  // 0: exact
    int iterations;
  };
  // For A calls B, B is dangling and shares its rank evenly: a = 0.075 + 0.425b and b = a + 0.85a.
  // With a + b = 1 this gives a = 1 / 2.85 = 20/57 and b = 37/57. The cases with one iteration
  // start at their fixed point, so the first step already changes nothing that counts.
  const Case cases[] = {
      {"one function", {7}, {}, {1.0}, 0.0, 1},
      {"three without calls", {1, 2, 3}, {}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, 1e-15, 1},
      {"ring of three", {1, 2, 3}, {{1, 2, 1}, {2, 3, 1}, {3, 1, 1}}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, 1e-15, 1},
      {"A calls B", {1, 2}, {{1, 2, 1}}, {20.0 / 57, 37.0 / 57}, 1e-6, 17},
      {"self-call only is dangling", {1, 2}, {{1, 1, 5}}, {0.5, 0.5}, 1e-15, 1},
      {"calls to non-functions are ignored", {1, 2}, {{1, 99, 3}, {42, 2, 1}}, {0.5, 0.5}, 1e-15, 1},
  };
  for (const Case& c : cases) {
    const Ranks ranks = run(c.nodes, c.edges);
    ASSERT_EQ(ranks.ranks.size(), c.expected.size()) << c.name;
    EXPECT_EQ(ranks.iterations, c.iterations) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(ranks.ranks[i].symbol_id, c.nodes[i]) << c.name;
      if (c.tolerance == 0.0) {
        EXPECT_EQ(ranks.ranks[i].value, c.expected[i]) << c.name;
      } else {
        EXPECT_NEAR(ranks.ranks[i].value, c.expected[i], c.tolerance) << c.name;
      }
    }
  }
  // Without nodes, compute must succeed with no ranks even though an edge is given.
  EXPECT_TRUE(run({}, {{1, 2, 1}}).ranks.empty());
}

TEST(Pagerank, ParallelSitesWeighTheirShare) {
  // 1 calls 2 from two sites and 3 from one; 2 and 3 are dangling, so after
  // one iteration their difference is exactly 1's damped share split 2:1.
  const std::vector<std::int64_t> nodes{1, 2, 3};
  const Ranks ranks = run(nodes, {{1, 2, 2}, {1, 3, 1}});
  const auto r = values(ranks);
  // In the fixed point: r2 - base - dangling = 2/3 of 0.85 r1, r3 likewise 1/3.
  const double dangling = (r[1] + r[2]) * 0.85 / 3 + 0.15 / 3;
  // The tolerance is loose because the iteration stops near the fixed point, not on it.
  EXPECT_NEAR((r[1] - dangling) / (r[2] - dangling), 2.0, 1e-3);
  // A count of 0 weighs like 1.
  EXPECT_EQ(values(run(nodes, {{1, 2, 0}, {1, 3, 1}})), values(run(nodes, {{1, 2, 1}, {1, 3, 1}})));
}

// A plain dense power iteration, independent of the one under test.
std::pair<std::vector<double>, int> dense(std::size_t n, const std::vector<std::vector<double>>& weight) {
  std::vector<double> rank(n, 1.0 / static_cast<double>(n));
  int iterations = 0;
  for (int it = 1; it <= 100; ++it) {
    std::vector<double> next(n, 0.15 / static_cast<double>(n));
    for (std::size_t from = 0; from < n; ++from) {
      const double total = std::accumulate(weight[from].begin(), weight[from].end(), 0.0);
      for (std::size_t to = 0; to < n; ++to) {
        // A row without weight is dangling and spreads its damped rank over all n nodes, itself
        // included, which keeps the total at 1.
        next[to] += total == 0.0 ? 0.85 * rank[from] / static_cast<double>(n)
                                 : 0.85 * rank[from] * weight[from][to] / total;
      }
    }
    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) change += std::abs(next[i] - rank[i]);
    rank = next;
    iterations = it;
    // The step that falls below the limit is counted, as the comparison of iteration counts
    // requires.
    if (change < 1e-6) break;
  }
  return {rank, iterations};
}

TEST(Pagerank, AgreesWithADensePowerIterationInAnyEdgeOrder) {
  // Ten nodes: a cycle 0-1-2, a chain into dangling 9, parallel sites, a
  // self-loop (ignored), and edges to ids that are not nodes.
  const std::vector<std::int64_t> nodes{10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  std::vector<EdgeRow> edges{{10, 11, 1}, {11, 12, 2}, {12, 10, 1}, {12, 13, 1}, {13, 14, 3}, {14, 19, 1},
                             {15, 19, 1}, {15, 10, 4}, {16, 16, 9}, {16, 17, 1}, {17, 18, 1}, {18, 15, 2},
                             {18, 11, 1}, {18, 500, 7}, {600, 12, 1}};
  std::vector<std::vector<double>> weight(10, std::vector<double>(10, 0.0));
  for (const EdgeRow& e : edges) {
    // Dropped edges must not count towards a caller's total either. Node 18 keeps weights 2 and 1,
    // so 15 gets 2/3 of its damped rank and 11 gets 1/3; the 7 calls to 500 play no part.
    if (e.caller_id < 10 || e.caller_id > 19 || e.callee_id < 10 || e.callee_id > 19) continue;
    if (e.caller_id == e.callee_id) continue;
    // Assigns instead of adding, which holds because no caller and callee pair occurs twice in
    // edges. A count of 0 would also differ here, since compute treats it as 1.
    weight[static_cast<std::size_t>(e.caller_id - 10)][static_cast<std::size_t>(e.callee_id - 10)] = e.count;
  }
  const auto [expected, expected_iterations] = dense(10, weight);

  const Ranks ranks = run(nodes, edges);
  EXPECT_EQ(ranks.iterations, expected_iterations);
  const auto got = values(ranks);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(got[i], expected[i], 1e-12) << i;
  EXPECT_NEAR(std::accumulate(got.begin(), got.end(), 0.0), 1.0, 1e-12);

  std::mt19937 random(11);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(edges.begin(), edges.end(), random);
    // Floating-point sums depend on their order, so exact equality means compute must not add in
    // the order given. kEdgeCounts has no ORDER BY, so the database may return edges in any order.
    EXPECT_EQ(values(run(nodes, edges)), got);  // bit for bit
  }
}

}  // namespace
}  // namespace tavro::enrich::pagerank
