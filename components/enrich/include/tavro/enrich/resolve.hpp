#pragma once
// Call resolution and the degree, score, risk and churn passes over one
// project's rows. Every pass runs in one transaction of its own on the
// store's connection and commits; on failure nothing of it remains. Call
// resolution reads the committed symbols on a second connection beside it.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/enrich/error.hpp"
#include "tavro/store/db.hpp"

namespace tavro::enrich::resolve {

// One call site found in a body.
struct RawCall {
  std::string caller_body_hash;
  std::string qualifier;  // empty for an unqualified call
  std::string callee_name;
  std::int64_t site_offset = 0;
  double confidence = 1.0;  // the extractor's confidence in the site
};

struct PackageNameKey {
  std::int64_t package_id = 0;
  std::string name;
  friend bool operator==(const PackageNameKey&, const PackageNameKey&) = default;
};
struct ReceiverNameKey {
  std::string receiver;
  std::string name;
  friend bool operator==(const ReceiverNameKey&, const ReceiverNameKey&) = default;
};
struct KeyHash {
  std::size_t operator()(const PackageNameKey& key) const;
  std::size_t operator()(const ReceiverNameKey& key) const;
};

struct BodyOwner {
  std::int64_t symbol_id = 0;
  std::int64_t package_id = 0;
};

// Lookups over every symbol of a project; lists keep the symbols' id order.
struct SymbolIndex {
  std::unordered_map<PackageNameKey, std::vector<std::int64_t>, KeyHash> by_package_name;
  std::unordered_map<std::string, std::vector<std::int64_t>> by_name;
  std::unordered_map<ReceiverNameKey, std::vector<std::int64_t>, KeyHash> by_receiver_name;  // non-empty receivers
  std::unordered_map<std::string, std::vector<BodyOwner>> by_body_hash;                      // non-empty hashes
};

// One symbol as the lookups know it.
struct IndexedSymbol {
  std::int64_t id = 0;
  std::int64_t package_id = 0;
  std::string name;
  std::string receiver;   // empty for free functions and types
  std::string body_hash;  // empty without a body
};

// Adds a symbol to every lookup it belongs in; symbols are added in id
// order. Both the project's index and a historical snapshot's are built
// this way, so both resolve calls alike.
void add_symbol(SymbolIndex& index, IndexedSymbol symbol);

// One call edge before it is written; `resolver` is one of "method",
// "method_ambiguous", "qualified_global", "local", "local_ambiguous",
// "global_name", "global_ambiguous".
struct ResolvedEdge {
  std::int64_t caller_id = 0;
  std::int64_t callee_id = 0;
  std::int64_t site_offset = 0;
  double confidence = 0.0;
  const char* resolver = "";
};

// Saturating counters; resolved + unresolved is the number of raw calls.
struct ResolveStats {
  std::uint32_t resolved = 0;    // sites that gave at least one edge
  std::uint32_t unresolved = 0;  // sites that gave none
  std::uint32_t edges = 0;
};

// The receiver a qualifier names: its last non-empty piece between "." and
// ":" separators, or the whole qualifier when every piece is empty.
std::string qualifier_receiver(const std::string& qualifier);

// The edges of `calls` against `index`, in call order, with the counters.
// Self-calls and repeated (caller, callee, site) triples give no edge.
std::pair<std::vector<ResolvedEdge>, ResolveStats> resolve_all(const SymbolIndex& index,
                                                               const std::vector<RawCall>& calls);

// Pass 1: leaves the project's `calls_resolved` rows holding exactly the
// edges of its raw calls. Symbols are read by id and raw calls by (caller
// body hash, site offset, callee name), so a tree always resolves to the
// same edges.
Expected<ResolveStats, EnrichError> resolve_calls(store::Store& store, std::int64_t project_id);
// Pass 2: fan-in, fan-out (distinct partners) and degree of every symbol.
Expected<void, EnrichError> compute_degrees(store::Store& store, std::int64_t project_id);
// Pass 3: weighted PageRank of functions and methods; returns how many were
// written.
Expected<std::uint32_t, EnrichError> compute_pagerank(store::Store& store, std::int64_t project_id);
// Pass 4: complexity and coupling ranks, hotspot and combined score.
Expected<void, EnrichError> compute_scores(store::Store& store, std::int64_t project_id);
// Pass 6: risk from hotspot and fan-in.
Expected<void, EnrichError> compute_risk(store::Store& store, std::int64_t project_id);
// Pass 7: churn rank from the recent change counts of the symbols' files.
Expected<void, EnrichError> compute_churn(store::Store& store, std::int64_t project_id);

}  // namespace tavro::enrich::resolve
