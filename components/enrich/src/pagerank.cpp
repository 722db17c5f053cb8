/*
 * Ranks functions by passing rank along their calls, round after round, until it settles. The
 * computation first turns symbol ids into positions in `nodes`, so the rounds work on plain
 * arrays, and turns them back at the end. The two loaders fetch its inputs from a session.
 */
#include "tavro/enrich/pagerank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "db.hpp"
#include "sql.hpp"
#include "tavro/base/saturate.hpp"

namespace tavro::enrich::pagerank {
namespace {

constexpr double kDamping = 0.85;
constexpr int kMaxIterations = 100;
constexpr double kTolerance = 1e-6;

struct OutEdge {
  std::size_t target = 0;
  double weight = 0.0;
};

// Only for values that are not finite; a finite one would also read as inf or -inf.
std::string value_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

Expected<Ranks, EnrichError> compute(std::span<const std::int64_t> nodes, std::span<const EdgeRow> edges) {
  Ranks result;
  const std::size_t n = nodes.size();
  // Without nodes there is nothing to rank, and the divisions by the count below would have a zero
  // divisor.
  if (n == 0) return result;

  std::vector<std::vector<OutEdge>> out(n);
  std::vector<double> out_weight(n, 0.0);
  {
    std::unordered_map<std::int64_t, std::size_t> position;
    position.reserve(n);
    for (std::size_t i = 0; i < n; ++i) position.emplace(nodes[i], i);
    for (const EdgeRow& edge : edges) {
      const auto from = position.find(edge.caller_id);
      const auto to = position.find(edge.callee_id);
      // Skipped before the weight is added, so out_weight is exactly the sum of the kept list and
      // a caller hands out its full share.
      if (from == position.end() || to == position.end() || from->second == to->second) continue;
      const double weight = edge.count == 0 ? 1.0 : static_cast<double>(edge.count);
      out[from->second].push_back({to->second, weight});
      out_weight[from->second] += weight;
    }
  }
  // Out-lists in target order, so the ranks do not depend on the order the
  // edges arrived in (the weights are whole numbers: their sums are exact).
  for (auto& list : out) {
    std::sort(list.begin(), list.end(), [](const OutEdge& a, const OutEdge& b) { return a.target < b.target; });
  }

  const auto count = static_cast<double>(n);
  std::vector<double> rank(n, 1.0 / count);
  std::vector<double> next(n, 0.0);
  const double base = (1.0 - kDamping) / count;
  for (int iteration = 1; iteration <= kMaxIterations; ++iteration) {
    std::fill(next.begin(), next.end(), base);
    double dangling = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      // Nodes without outgoing calls would let their rank vanish, so it is spread over all nodes
      // and the total stays 1. With A calling B, both start at 0.5; each gets 0.075 + 0.2125, B
      // also gets 0.425, giving 0.2875 and 0.7125.
      if (out[k].empty()) dangling += rank[k];
    }
    if (dangling > 0.0) {
      const double share = (dangling * kDamping) / count;
      for (double& value : next) value += share;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (out[k].empty()) continue;
      // The divisor is at least 1, as each kept edge weighs at least 1. Weights 3 and 1 pass on
      // three quarters and one quarter.
      const double share = (rank[k] * kDamping) / out_weight[k];
      for (const OutEdge& edge : out[k]) next[edge.target] = next[edge.target] + share * edge.weight;
    }
    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) change += std::abs(next[i] - rank[i]);
    rank.swap(next);  // next is refilled before it is read again
    result.iterations = iteration;
    // When the limit comes first, the ranks are returned as they stand, without an error.
    if (change < kTolerance) break;
  }

  for (double value : rank) {
    if (!std::isfinite(value)) {
      return unexpected(EnrichError::Numeric{"PageRank produced non-finite value: " + value_text(value)});
    }
  }
  result.ranks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) result.ranks.push_back({nodes[i], rank[i]});
  return result;
}

Expected<std::vector<std::int64_t>, EnrichError> all_function_symbol_ids(store::Session& session,
                                                                         std::int64_t project_id) {
  std::vector<std::int64_t> ids;
  // Nothing here sorts: the ascending order compute expects has to come from the statement.
  TAVRO_TRY(db::for_each_row(session, sql::kFunctionIds, {project_id},
                             [&](const db::Row& row) { ids.push_back(row.i64(0)); }));
  return ids;
}

Expected<std::vector<EdgeRow>, EnrichError> load_resolved_edges(store::Session& session, std::int64_t project_id) {
  std::vector<EdgeRow> edges;
  TAVRO_TRY(db::for_each_row(session, sql::kEdgeCounts, {project_id}, [&](const db::Row& row) {
    const std::int64_t count = row.i64(2);
    // Clamped, since a wrapped count could turn a heavy edge into a light one.
    edges.push_back({row.i64(0), row.i64(1), sat::narrow<std::uint32_t>(count)});
  }));
  return edges;
}

}  // namespace tavro::enrich::pagerank
