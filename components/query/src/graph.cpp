#include "tavro/query/graph.hpp"

#include <algorithm>
#include <unordered_map>

#include "rows.hpp"
#include "sql.hpp"

namespace tavro::query {
namespace {

std::uint32_t effective_limit(std::uint32_t limit) { return limit == 0 ? kDefaultLimit : limit; }

// A byte offset as the row's 32-bit position: negative reads as 0, larger
// values keep their low bits.
std::uint32_t offset32(std::int64_t value) { return value < 0 ? 0U : static_cast<std::uint32_t>(value); }

model::Algorithm algorithm_of(std::string_view text) {
  return text == "vta" ? model::Algorithm::Vta : model::Algorithm::Static;
}

// Runs a direct-edge statement, asking for one row more than the limit to
// learn whether the list was cut.
Expected<UsageList, QueryError> direct_edges(store::Store& store, const char* statement, std::int64_t symbol_id,
                                             std::int64_t project_id, std::uint32_t limit, bool callers_side) {
  UsageList out;
  TAVRO_TRY(rows::read_rows(store, statement,
                            {duckdb::Value::BIGINT(symbol_id), duckdb::Value::BIGINT(project_id),
                             rows::row_limit(std::uint64_t{limit} + 1)},
                            [&](const rows::Row& row) {
                              UsageRow usage;
                              usage.algorithm = algorithm_of(row.text(2));
                              usage.confidence = static_cast<float>(row.f64(3));
                              usage.start = offset32(row.i64(4));
                              usage.end = offset32(row.i64(5));
                              usage.file = row.text(6);
                              (callers_side ? usage.enclosing : usage.target) = row.symbol(7);
                              out.rows.push_back(std::move(usage));
                            }));
  if (out.rows.size() > limit) {
    out.rows.resize(limit);
    out.truncated = true;
  }
  return out;
}

enum class Direction { Callers, Callees };

// Breadth-first walk from `start`: each symbol is expanded once, at the
// smallest depth where it is reached, and the walk ends at `depth` or when a
// level reaches nothing new. A symbol's confidence is the highest of the
// edges into it from symbols reached below the depth. The start is never
// listed, even when a cycle leads back to it.
Expected<std::vector<Reached>, QueryError> walk(store::Store& store, std::int64_t start, std::int64_t project_id,
                                                std::uint32_t depth, Direction direction) {
  const char* statement = direction == Direction::Callers ? sql::kCallersOfLevel : sql::kCalleesOfLevel;
  std::vector<Reached> reached;
  std::unordered_map<std::int64_t, std::size_t> index_of;
  std::vector<std::int64_t> frontier{start};
  for (std::uint64_t level = 1; level <= depth && !frontier.empty(); ++level) {
    std::vector<std::int64_t> next;
    TAVRO_TRY(rows::read_rows(store, statement, {rows::id_list(frontier), duckdb::Value::BIGINT(project_id)},
                              [&](const rows::Row& row) {
                                const std::int64_t id = row.i64(0);
                                if (id == start) return;
                                const auto confidence = static_cast<float>(row.f64(1));
                                auto [at, inserted] = index_of.try_emplace(id, reached.size());
                                if (inserted) {
                                  reached.push_back(Reached{id, static_cast<std::uint32_t>(level), confidence});
                                  next.push_back(id);
                                } else {
                                  Reached& known = reached[at->second];
                                  known.confidence = std::max(known.confidence, confidence);
                                }
                              }));
    frontier = std::move(next);
  }
  std::sort(reached.begin(), reached.end(), [](const Reached& a, const Reached& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.id < b.id;
  });
  return reached;
}

}  // namespace

Expected<UsageList, QueryError> callers_by_id(store::Store& store, std::int64_t symbol_id, std::int64_t project_id,
                                              std::uint32_t limit) {
  return direct_edges(store, sql::kCallersById, symbol_id, project_id, limit, true);
}

Expected<UsageList, QueryError> callees_by_id(store::Store& store, std::int64_t symbol_id, std::int64_t project_id,
                                              std::uint32_t limit) {
  return direct_edges(store, sql::kCalleesById, symbol_id, project_id, limit, false);
}

Expected<UsageList, QueryError> callees_transitive(store::Store& store, std::int64_t symbol_id,
                                                   std::int64_t project_id, std::uint32_t depth, std::uint32_t limit) {
  auto reached = walk(store, symbol_id, project_id, depth, Direction::Callees);
  if (!reached) return unexpected(std::move(reached).error());
  UsageList out;
  if (reached->size() > limit) {
    reached->resize(limit);
    out.truncated = true;
  }
  if (reached->empty()) return out;
  std::vector<std::int64_t> ids;
  ids.reserve(reached->size());
  for (const Reached& r : *reached) ids.push_back(r.id);
  auto symbols = symbols_by_ids(store, ids);
  if (!symbols) return unexpected(std::move(symbols).error());
  std::unordered_map<std::int64_t, model::Symbol*> by_id;
  for (model::Symbol& s : *symbols) by_id.try_emplace(s.id, &s);
  for (const Reached& r : *reached) {
    const auto found = by_id.find(r.id);
    if (found == by_id.end()) continue;
    UsageRow usage;
    usage.target = std::move(*found->second);
    usage.confidence = r.confidence;
    out.rows.push_back(std::move(usage));
  }
  return out;
}

Expected<std::vector<Reached>, QueryError> reachable_callers(store::Store& store, std::int64_t symbol_id,
                                                             std::int64_t project_id, std::uint32_t depth) {
  return walk(store, symbol_id, project_id, std::max<std::uint32_t>(depth, 1), Direction::Callers);
}

Expected<std::vector<model::Symbol>, QueryError> symbols_by_ids(store::Store& store,
                                                                const std::vector<std::int64_t>& ids) {
  std::vector<model::Symbol> out;
  if (ids.empty()) return out;
  TAVRO_TRY(rows::read_rows(store, sql::kSymbolsByIds, {rows::id_list(ids)},
                            [&](const rows::Row& row) { out.push_back(row.symbol(0)); }));
  return out;
}

Expected<UsageList, QueryError> callers(store::Store& store, std::string_view qname, const QueryOptions& options) {
  auto root = lookup_symbol_by_qname(store, qname, options.project_id);
  if (!root) return unexpected(std::move(root).error());
  return callers_by_id(store, root->symbol_id, options.project_id, effective_limit(options.limit));
}

Expected<UsageList, QueryError> callees(store::Store& store, std::string_view qname, const QueryOptions& options) {
  auto root = lookup_symbol_by_qname(store, qname, options.project_id);
  if (!root) return unexpected(std::move(root).error());
  const std::uint32_t limit = effective_limit(options.limit);
  if (options.depth <= 1) return callees_by_id(store, root->symbol_id, options.project_id, limit);
  return callees_transitive(store, root->symbol_id, options.project_id, options.depth, limit);
}

}  // namespace tavro::query
