#pragma once
// Weighted PageRank over the resolved call graph: the readers of its inputs
// and the computation itself, which knows nothing of the database.

#include <cstdint>
#include <span>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/enrich/error.hpp"
#include "tavro/enrich/score_column.hpp"
#include "tavro/store/session.hpp"

namespace tavro::enrich::pagerank {

// Calls from one symbol to another: the number of distinct call sites.
struct EdgeRow {
  std::int64_t caller_id = 0;
  std::int64_t callee_id = 0;
  std::uint32_t count = 0;
};

struct Ranks {
  std::vector<ScoreValue> ranks;  // one per node, in node order
  int iterations = 0;             // how many ran before the ranks settled (at most 100)
};

// Ranks of `nodes` (function and method ids, ascending). Edges whose ends are
// not both nodes, and self-calls, are ignored; a count of 0 weighs 1. The
// result does not depend on the order of `edges`. Damping 0.85; stops when
// the L1 change falls below 1e-6. Fails with "PageRank produced non-finite
// value: {}".
Expected<Ranks, EnrichError> compute(std::span<const std::int64_t> nodes, std::span<const EdgeRow> edges);

// The project's function and method ids, ascending.
Expected<std::vector<std::int64_t>, EnrichError> all_function_symbol_ids(store::Session& session,
                                                                         std::int64_t project_id);
// One row per (caller, callee) pair of the project's edges, count clamped to
// 32 bits, in no particular order.
Expected<std::vector<EdgeRow>, EnrichError> load_resolved_edges(store::Session& session, std::int64_t project_id);

}  // namespace tavro::enrich::pagerank
