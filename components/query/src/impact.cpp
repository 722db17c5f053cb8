#include "tavro/query/impact.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "rows.hpp"
#include "sql.hpp"
#include "tavro/query/graph.hpp"

namespace tavro::query {
namespace {

// The generated files among the direct callers' files, in order of first
// appearance.
Expected<std::vector<std::string>, QueryError> generated_files(store::Store& store, const UsageList& direct,
                                                               std::int64_t project_id) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const UsageRow& row : direct.rows) {
    if (!row.file.empty() && seen.insert(row.file).second) paths.push_back(row.file);
  }
  if (paths.empty()) return paths;
  std::unordered_set<std::string> generated;
  TAVRO_TRY(rows::read_rows(store, sql::kGeneratedFiles, {rows::text_list(paths), duckdb::Value::BIGINT(project_id)},
                            [&](const rows::Row& row) { generated.insert(row.text(0)); }));
  std::erase_if(paths, [&](const std::string& path) { return !generated.contains(path); });
  return paths;
}

}  // namespace

Expected<ImpactRow, QueryError> impact_of(store::Store& store, const SymbolRow& root, const ImpactOptions& options) {
  const std::uint32_t depth = options.depth == 0 ? kImpactDefaultDepth : options.depth;

  ImpactRow out;
  auto direct = callers_by_id(store, root.symbol_id, options.project_id, kImpactDirectLimit);
  if (!direct) return unexpected(std::move(direct).error());
  out.direct_callers = std::move(*direct);

  auto reached = reachable_callers(store, root.symbol_id, options.project_id, depth);
  if (!reached) return unexpected(std::move(reached).error());
  std::vector<std::int64_t> ids;
  ids.reserve(reached->size());
  for (const Reached& r : *reached) ids.push_back(r.id);
  auto symbols = symbols_by_ids(store, ids);
  if (!symbols) return unexpected(std::move(symbols).error());
  // The walk's order (depth, then id), not the engine's.
  std::unordered_map<std::int64_t, std::size_t> rank;
  for (std::size_t i = 0; i < ids.size(); ++i) rank.emplace(ids[i], i);
  std::sort(symbols->begin(), symbols->end(),
            [&](const model::Symbol& a, const model::Symbol& b) { return rank.at(a.id) < rank.at(b.id); });
  for (model::Symbol& symbol : *symbols) {
    if (symbol.is_test) out.tests_reaching.push_back(symbol);
    out.transitive_callers.push_back(std::move(symbol));
  }

  auto generated = generated_files(store, out.direct_callers, options.project_id);
  if (!generated) return unexpected(std::move(generated).error());
  out.generated_files_hit = std::move(*generated);

  const model::Symbol& symbol = root.symbol;
  if (symbol.kind == model::SymbolKind::Method && !symbol.receiver_type.empty()) {
    auto type_id = lookup_receiver_type(store, symbol.package_path, symbol.receiver_type, options.project_id);
    if (!type_id) return unexpected(std::move(type_id).error());
    if (*type_id) {
      auto interfaces = interfaces_implemented_by(store, **type_id, options.project_id);
      if (!interfaces) return unexpected(std::move(interfaces).error());
      out.interface_impact = std::move(*interfaces);
    }
  }
  return out;
}

Expected<ImpactRow, QueryError> impact(store::Store& store, std::string_view qname, const ImpactOptions& options) {
  auto root = lookup_symbol_by_qname(store, qname, options.project_id);
  if (!root) return unexpected(std::move(root).error());
  return impact_of(store, *root, options);
}

Expected<std::optional<std::int64_t>, QueryError> lookup_receiver_type(store::Store& store,
                                                                       std::string_view import_path,
                                                                       std::string_view receiver_type,
                                                                       std::int64_t project_id) {
  const std::string_view name = receiver_type.substr(std::min(receiver_type.find_first_not_of('*'), receiver_type.size()));
  std::optional<std::int64_t> found;
  TAVRO_TRY(rows::read_rows(store, sql::kReceiverType,
                            {duckdb::Value(std::string(import_path)), duckdb::Value(std::string(name)),
                             duckdb::Value::BIGINT(project_id)},
                            [&](const rows::Row& row) { found = row.i64(0); }));
  return found;
}

Expected<std::vector<model::Symbol>, QueryError> interfaces_implemented_by(store::Store& store,
                                                                           std::int64_t type_id,
                                                                           std::int64_t project_id) {
  std::vector<model::Symbol> out;
  TAVRO_TRY(rows::read_rows(store, sql::kInterfacesOf,
                            {duckdb::Value::BIGINT(type_id), duckdb::Value::BIGINT(project_id)},
                            [&](const rows::Row& row) { out.push_back(row.symbol(0)); }));
  return out;
}

}  // namespace tavro::query
