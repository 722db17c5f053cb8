// Placeholder passes: each succeeds without touching the store until the
// enrichment engine replaces them; the index run already calls them in order.
#include "tavro/enrich/ambiguity.hpp"
#include "tavro/enrich/resolve.hpp"

namespace tavro::enrich {

Expected<ResolveCounts, EnrichError> resolve_calls(store::Store&, std::int64_t) { return ResolveCounts{}; }
Expected<void, EnrichError> compute_degrees(store::Store&, std::int64_t) { return {}; }
Expected<void, EnrichError> compute_pagerank(store::Store&, std::int64_t) { return {}; }
Expected<void, EnrichError> compute_scores(store::Store&, std::int64_t) { return {}; }
Expected<void, EnrichError> compute_ambiguity(store::Store&, std::int64_t) { return {}; }
Expected<void, EnrichError> compute_risk(store::Store&, std::int64_t) { return {}; }
Expected<void, EnrichError> compute_churn(store::Store&, std::int64_t) { return {}; }

}  // namespace tavro::enrich
