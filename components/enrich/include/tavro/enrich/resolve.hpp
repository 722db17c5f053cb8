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
  // "go", "python", "rust" or "typescript"; empty: the language of the
  // caller's file.
  std::string language{};
};

// What call resolution reads of one symbol.
struct SymbolFact {
  std::int64_t id = 0;
  std::int64_t package_id = 0;
  std::string name{};
  std::string receiver_type{};  // empty for a free symbol
  std::string body_hash{};      // empty for a symbol without a body
  std::string kind{};           // "function", "method", "type", ...
  std::string language{};       // of its file; empty when unknown (then it stands in every language)
  std::string blob_hash{};      // content hash of its file; empty when unknown
};

struct PackageFact {
  std::int64_t id = 0;
  std::string import_path;
};

// One row of `imports`: in the file `blob_hash`, `local_alias` names the
// module `target_module` (or, with `imported_symbol`, a name taken from it).
struct ImportFact {
  std::string blob_hash;
  std::string local_alias;
  std::string target_module;
  std::string imported_symbol;
  std::string kind;
};

// A language as a small code; 0 is unknown.
using LanguageCode = std::uint8_t;

struct PackageNameKey {
  LanguageCode language = 0;
  std::int64_t package_id = 0;
  std::string name;
  friend bool operator==(const PackageNameKey&, const PackageNameKey&) = default;
};
struct NameKey {
  LanguageCode language = 0;
  std::string name;
  friend bool operator==(const NameKey&, const NameKey&) = default;
};
struct ReceiverNameKey {
  LanguageCode language = 0;
  std::string receiver;
  std::string name;
  friend bool operator==(const ReceiverNameKey&, const ReceiverNameKey&) = default;
};
struct KeyHash {
  std::size_t operator()(const PackageNameKey& key) const;
  std::size_t operator()(const NameKey& key) const;
  std::size_t operator()(const ReceiverNameKey& key) const;
};

struct BodyOwner {
  std::int64_t symbol_id = 0;
  std::int64_t package_id = 0;
  std::string receiver{};   // the owner's receiver type, empty for a free function
  std::uint32_t file = 0;   // index into SymbolIndex::file_imports; 0 when its file imports nothing
  LanguageCode language = 0;  // of its file; 0 when unknown
};

// How a file binds one local name.
struct ImportBinding {
  std::string local_alias;
  std::vector<std::int64_t> packages;  // the project's packages the binding names; empty when outside it
  std::string imported_symbol;         // for a name taken from a module ("from" and "named" bindings)
};

// Lookups over every symbol of a project; lists keep the symbols' id order.
// A symbol of unknown language is listed under every language. The free
// maps hold only symbols without a receiver: a bare name never calls a
// method. Go lists only functions and methods: a call of a Go type is a
// conversion.
struct SymbolIndex {
  std::unordered_map<PackageNameKey, std::vector<std::int64_t>, KeyHash> by_package_name;  // free symbols
  std::unordered_map<NameKey, std::vector<std::int64_t>, KeyHash> by_name;                 // free symbols
  std::unordered_map<NameKey, std::vector<std::int64_t>, KeyHash> by_any_name;             // every symbol
  std::unordered_map<ReceiverNameKey, std::vector<std::int64_t>, KeyHash> by_receiver_name;  // non-empty receivers
  std::unordered_map<std::string, std::vector<BodyOwner>> by_body_hash;                        // non-empty hashes
  std::unordered_map<std::int64_t, std::int64_t> package_of_method;                          // receiver symbols
  // Per importing file, its bindings; entry 0 is the empty list.
  std::vector<std::vector<ImportBinding>> file_imports = std::vector<std::vector<ImportBinding>>(1);
};

// One call edge before it is written; `resolver` is one of the names of
// resolver_table() (static text).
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

struct ResolverRow {
  const char* name;
  double weight;
};

// Every resolver with its weight, in the order the lookups try them.
std::vector<ResolverRow> resolver_table();

// The receiver a qualifier names: its last non-empty piece between "." and
// ":" separators, or the whole qualifier when every piece is empty.
std::string qualifier_receiver(const std::string& qualifier);

// The lookups over the facts of one project.
SymbolIndex build_symbol_index(const std::vector<SymbolFact>& symbols, const std::vector<PackageFact>& packages,
                               const std::vector<ImportFact>& imports);

// The edges of `calls` against `index`, in call order, with the counters.
// Self-calls and repeated (caller, callee, site) triples give no edge.
std::pair<std::vector<ResolvedEdge>, ResolveStats> resolve_all(const SymbolIndex& index,
                                                               const std::vector<RawCall>& calls);

// Call resolution as one function over a project's facts, with no store:
// what resolve_calls computes from the stored rows.
std::pair<std::vector<ResolvedEdge>, ResolveStats> resolve_facts(const std::vector<SymbolFact>& symbols,
                                                                 const std::vector<PackageFact>& packages,
                                                                 const std::vector<ImportFact>& imports,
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
