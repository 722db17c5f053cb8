#include "tavro/enrich/resolve.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>

#include "tavro/base/platform.hpp"
#include "db.hpp"
#include "sql.hpp"

namespace tavro::enrich::resolve {
namespace {

void saturating_increment(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

struct Triple {
  std::int64_t caller = 0;
  std::int64_t callee = 0;
  std::int64_t site = 0;
  friend bool operator==(const Triple&, const Triple&) = default;
};
struct TripleHash {
  std::size_t operator()(const Triple& t) const {
    const std::hash<std::int64_t> h;
    return combine(combine(h(t.caller), h(t.callee)), h(t.site));
  }
};

struct Candidate {
  std::int64_t callee_id = 0;
  double weight = 0.0;
  const char* resolver = "";
};

// The first id of the first list found decides, whatever the list's length.
std::optional<Candidate> pick(const SymbolIndex& index, const RawCall& call, std::int64_t caller_package) {
  auto from = [](const std::vector<std::int64_t>& ids, double one_weight, const char* one, double many_weight,
                 const char* many) -> std::optional<Candidate> {
    if (ids.size() == 1) return Candidate{ids.front(), one_weight, one};
    if (many == nullptr) return std::nullopt;
    return Candidate{ids.front(), many_weight, many};
  };
  if (!call.qualifier.empty()) {
    const auto receiver = index.by_receiver_name.find({qualifier_receiver(call.qualifier), call.callee_name});
    if (receiver != index.by_receiver_name.end()) {
      return from(receiver->second, 0.7, "method", 0.4, "method_ambiguous");
    }
    const auto global = index.by_name.find(call.callee_name);
    if (global != index.by_name.end()) return from(global->second, 0.5, "qualified_global", 0.0, nullptr);
    return std::nullopt;
  }
  const auto local = index.by_package_name.find({caller_package, call.callee_name});
  if (local != index.by_package_name.end()) return from(local->second, 1.0, "local", 0.6, "local_ambiguous");
  const auto global = index.by_name.find(call.callee_name);
  if (global != index.by_name.end()) return from(global->second, 0.7, "global_name", 0.3, "global_ambiguous");
  return std::nullopt;
}

}  // namespace

void add_symbol(SymbolIndex& index, IndexedSymbol symbol) {
  if (!symbol.receiver.empty()) index.by_receiver_name[{std::move(symbol.receiver), symbol.name}].push_back(symbol.id);
  if (!symbol.body_hash.empty()) {
    index.by_body_hash[std::move(symbol.body_hash)].push_back({symbol.id, symbol.package_id});
  }
  index.by_package_name[{symbol.package_id, symbol.name}].push_back(symbol.id);
  index.by_name[std::move(symbol.name)].push_back(symbol.id);
}

namespace {

Expected<SymbolIndex, EnrichError> load_symbol_index(duckdb::Connection& conn, std::int64_t project_id) {
  SymbolIndex index;
  TAVRO_TRY(db::for_each_row(conn, sql::kSymbolIndex, {db::bigint(project_id)}, [&](const db::Row& row) {
    add_symbol(index, IndexedSymbol{.id = row.i64(0),
                                    .package_id = row.i64(1),
                                    .name = std::string(row.text(2)),
                                    .receiver = std::string(row.optional_text(3)),
                                    .body_hash = std::string(row.text(4))});
  }));
  return index;
}

Expected<std::vector<RawCall>, EnrichError> load_raw_calls(duckdb::Connection& conn, std::int64_t project_id) {
  std::vector<RawCall> calls;
  TAVRO_TRY(db::for_each_row(conn, sql::kRawCalls, {db::bigint(project_id)}, [&](const db::Row& row) {
    calls.push_back(RawCall{.caller_body_hash = std::string(row.text(0)),
                            .qualifier = std::string(row.text(1)),
                            .callee_name = std::string(row.text(2)),
                            .site_offset = row.i64(3),
                            .confidence = row.f64(4)});
  }));
  return calls;
}

// An edge as the table holds it.
struct StoredEdge {
  float confidence = 0.0F;
  std::string resolver;
  bool plain = true;  // no ordinals
};

Expected<std::unordered_map<Triple, StoredEdge, TripleHash>, EnrichError> load_stored_edges(duckdb::Connection& conn,
                                                                                            std::int64_t project_id) {
  std::unordered_map<Triple, StoredEdge, TripleHash> stored;
  TAVRO_TRY(db::for_each_row(conn, sql::kStoredEdges, {db::bigint(project_id)}, [&](const db::Row& row) {
    stored.emplace(Triple{row.i64(0), row.i64(1), row.i64(2)},
                   StoredEdge{static_cast<float>(row.f64(3)), std::string(row.text(4)), row.i64(5) != 0});
  }));
  return stored;
}

Expected<void, EnrichError> delete_stale_edges(duckdb::Connection& conn, std::int64_t project_id,
                                               const std::unordered_map<Triple, StoredEdge, TripleHash>& stale) {
  if (stale.empty()) return {};
  TAVRO_TRY(db::execute(conn, sql::kDropStaleEdges));
  TAVRO_TRY(db::execute(conn, sql::kCreateStaleEdges));
  try {
    duckdb::Appender appender(conn, "temp", "main", "temp_stale_edges");
    for (const auto& [key, edge] : stale) appender.AppendRow(key.caller, key.callee, key.site);
    appender.Close();
  } catch (const std::exception& error) {
    return unexpected(db::database_error(error));
  }
  TAVRO_TRY(db::execute(conn, sql::kDeleteStaleEdges, {db::bigint(project_id)}));
  return db::execute(conn, sql::kDropStaleEdgesAfter);
}

Expected<void, EnrichError> append_edges(duckdb::Connection& conn, std::int64_t project_id,
                                         const std::vector<ResolvedEdge>& edges) {
  try {
    duckdb::Appender appender(conn, "calls_resolved");
    for (const ResolvedEdge& edge : edges) {
      appender.BeginRow();
      appender.Append<std::int64_t>(project_id);
      appender.Append<std::int64_t>(edge.caller_id);
      appender.Append<std::int64_t>(edge.callee_id);
      appender.Append<std::int64_t>(edge.site_offset);
      appender.Append(duckdb::Value());
      appender.Append(duckdb::Value());
      appender.Append<double>(edge.confidence);
      appender.Append(duckdb::string_t(edge.resolver));
      appender.EndRow();
    }
    appender.Close();
  } catch (const std::exception& error) {
    return unexpected(db::database_error(error));
  }
  return {};
}

}  // namespace

std::size_t KeyHash::operator()(const PackageNameKey& key) const {
  return combine(std::hash<std::int64_t>{}(key.package_id), std::hash<std::string>{}(key.name));
}

std::size_t KeyHash::operator()(const ReceiverNameKey& key) const {
  return combine(std::hash<std::string>{}(key.receiver), std::hash<std::string>{}(key.name));
}

std::string qualifier_receiver(const std::string& qualifier) {
  std::size_t end = qualifier.size();
  while (end > 0) {
    const std::size_t separator = qualifier.find_last_of(".:", end - 1);
    const std::size_t begin = separator == std::string::npos ? 0 : separator + 1;
    if (begin < end) return qualifier.substr(begin, end - begin);
    if (separator == std::string::npos) break;
    end = separator;
  }
  return qualifier;
}

namespace {

// An edge a call proposes before repeated triples are dropped.
struct Proposal {
  std::int64_t caller_id = 0;
  std::int64_t callee_id = 0;
  double confidence = 0.0;
  const char* resolver = "";
};

// The proposals of calls[begin, end) in call and owner order; `per_call[i]`
// counts those of call begin + i.
void propose(const SymbolIndex& index, const std::vector<RawCall>& calls, std::size_t begin, std::size_t end,
             std::vector<Proposal>& proposals, std::vector<std::uint32_t>& per_call) {
  per_call.assign(end - begin, 0);
  for (std::size_t i = begin; i < end; ++i) {
    const RawCall& call = calls[i];
    const auto owners = index.by_body_hash.find(call.caller_body_hash);
    if (owners == index.by_body_hash.end()) continue;
    for (const BodyOwner& caller : owners->second) {
      const std::optional<Candidate> candidate = pick(index, call, caller.package_id);
      if (!candidate || candidate->callee_id == caller.symbol_id) continue;
      proposals.push_back(
          {caller.symbol_id, candidate->callee_id, candidate->weight * call.confidence, candidate->resolver});
      ++per_call[i - begin];
    }
  }
}

}  // namespace

std::pair<std::vector<ResolvedEdge>, ResolveStats> resolve_all(const SymbolIndex& index,
                                                               const std::vector<RawCall>& calls) {
  // The lookups, about a quarter of a million on a large tree, run in parts
  // side by side; which repeated triple comes first is decided afterwards,
  // in call order, exactly as one pass over the calls decides it.
  constexpr std::size_t kCallsPerPart = 16384;
  const std::size_t parts = (calls.size() + kCallsPerPart - 1) / kCallsPerPart;
  std::vector<std::vector<Proposal>> proposals(parts);
  std::vector<std::vector<std::uint32_t>> per_call(parts);
  platform::parallel_for(parts, [&](std::size_t part) {
    propose(index, calls, part * kCallsPerPart, std::min(calls.size(), (part + 1) * kCallsPerPart), proposals[part],
            per_call[part]);
  });

  std::size_t proposed = 0;
  for (const auto& part : proposals) proposed += part.size();
  std::vector<ResolvedEdge> edges;
  edges.reserve(proposed);
  ResolveStats stats;
  std::unordered_set<Triple, TripleHash> seen;
  seen.reserve(proposed);
  std::size_t call = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    std::size_t at = 0;
    for (const std::uint32_t count : per_call[part]) {
      bool has_edge = false;
      for (const Proposal& p : std::span(proposals[part]).subspan(at, count)) {
        const std::int64_t site = calls[call].site_offset;
        if (!seen.insert({p.caller_id, p.callee_id, site}).second) continue;
        edges.push_back({p.caller_id, p.callee_id, site, p.confidence, p.resolver});
        saturating_increment(stats.edges);
        has_edge = true;
      }
      at += count;
      ++call;
      saturating_increment(has_edge ? stats.resolved : stats.unresolved);
    }
  }
  return {std::move(edges), stats};
}

Expected<ResolveStats, EnrichError> resolve_calls(store::Store& store, std::int64_t project_id) {
  duckdb::Connection& conn = store.connection();
  return db::in_transaction(conn, [&]() -> Expected<ResolveStats, EnrichError> {
    // The symbols are read on a connection of their own beside the raw
    // calls, each read about a tenth of a second on a large tree; without a
    // second connection, one after the other.
    std::unique_ptr<duckdb::Connection> side;
    if (auto other = store.another_connection()) side = std::move(*other);
    std::future<Expected<SymbolIndex, EnrichError>> reading;
    if (side) reading = platform::beside([&] { return load_symbol_index(*side, project_id); });
    auto calls = load_raw_calls(conn, project_id);
    if (!calls) return unexpected(std::move(calls).error());  // the symbols' read ends with `reading`
    auto index = reading.valid() ? reading.get() : load_symbol_index(conn, project_id);
    if (!index) return unexpected(std::move(index).error());
    auto [edges, stats] = resolve_all(*index, *calls);
    // The table ends up holding exactly this run's edges. Only rows that
    // differ are deleted and appended: deleting rows under the table's
    // primary key is slow, and a re-run over an unchanged tree changes none.
    auto stale = load_stored_edges(conn, project_id);
    if (!stale) return unexpected(std::move(stale).error());
    std::vector<ResolvedEdge> added;
    for (const ResolvedEdge& edge : edges) {
      const auto kept = stale->find({edge.caller_id, edge.callee_id, edge.site_offset});
      if (kept != stale->end() && kept->second.plain && kept->second.resolver == edge.resolver &&
          kept->second.confidence == static_cast<float>(edge.confidence)) {
        stale->erase(kept);
        continue;
      }
      added.push_back(edge);
    }
    TAVRO_TRY(delete_stale_edges(conn, project_id, *stale));
    TAVRO_TRY(append_edges(conn, project_id, added));
    return stats;
  });
}

}  // namespace tavro::enrich::resolve
