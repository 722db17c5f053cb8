#pragma once
// Call resolution and the scoring passes over one project's rows.

#include <cstdint>

#include "tavro/base/expected.hpp"
#include "tavro/enrich/error.hpp"
#include "tavro/store/db.hpp"

namespace tavro::enrich {

struct ResolveCounts {
  std::uint32_t resolved = 0;
  std::uint32_t unresolved = 0;
  std::uint32_t edges = 0;
};

// Resolves the project's raw call sites into weighted edges.
Expected<ResolveCounts, EnrichError> resolve_calls(store::Store& store, std::int64_t project_id);
// Fan-in, fan-out and degree of every symbol.
Expected<void, EnrichError> compute_degrees(store::Store& store, std::int64_t project_id);
// Weighted PageRank of functions and methods.
Expected<void, EnrichError> compute_pagerank(store::Store& store, std::int64_t project_id);
// Complexity and coupling ranks, hotspot and combined score.
Expected<void, EnrichError> compute_scores(store::Store& store, std::int64_t project_id);
// Risk from hotspot and fan-in.
Expected<void, EnrichError> compute_risk(store::Store& store, std::int64_t project_id);
// Churn rank from the files' recent change counts.
Expected<void, EnrichError> compute_churn(store::Store& store, std::int64_t project_id);

}  // namespace tavro::enrich
