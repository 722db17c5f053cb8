// Reading what materialisation stored: the lineage, pending parse units and
// a symbol's snapshots.
#include <algorithm>
#include "tavro/store/engine.hpp"
#include <unordered_map>

#include "sql.hpp"
#include "tavro/temporal/materialize.hpp"

namespace tavro::temporal {
namespace {

namespace engine = store::engine;

TemporalError storage(const store::StoreError& error) { return TemporalError::Storage{error.display()}; }

std::int32_t int_or_zero(const duckdb::Value& value) {
  return value.IsNull() ? 0 : value.GetValue<std::int32_t>();
}
double real_or_zero(const duckdb::Value& value) { return value.IsNull() ? 0.0 : value.GetValue<double>(); }
std::string text_or_empty(const duckdb::Value& value) { return value.IsNull() ? std::string() : value.ToString(); }

// Columns from `first`: cyclomatic, cognitive, volume, lines, side effects, body hash.
void read_metrics(const engine::Result& rows, duckdb::idx_t row, duckdb::idx_t first, SymbolSnapshot& out) {
  out.cyclomatic = int_or_zero(rows->GetValue(first, row));
  out.cognitive = int_or_zero(rows->GetValue(first + 1, row));
  out.halstead_volume = real_or_zero(rows->GetValue(first + 2, row));
  out.loc_physical = int_or_zero(rows->GetValue(first + 3, row));
  out.side_effect_score = real_or_zero(rows->GetValue(first + 4, row));
  out.body_hash = text_or_empty(rows->GetValue(first + 5, row));
}

}  // namespace

Expected<std::optional<std::int64_t>, TemporalError> lookup_lineage(store::Store& store, std::int64_t project_id) {
  auto rows = engine::execute(store.connection(), sql::kSelectLineage,
                              {duckdb::Value::BIGINT(project_id), duckdb::Value("main")});
  if (!rows) return unexpected(storage(rows.error()));
  if ((*rows)->RowCount() == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*rows)->GetValue(0, 0).GetValue<std::int64_t>());
}

Expected<std::vector<PendingParseUnit>, TemporalError> pending_parse_units(store::Store& store,
                                                                           std::int64_t project_id,
                                                                           std::uint32_t limit) {
  duckdb::Connection& conn = store.connection();
  auto rows = engine::execute(conn, sql::kSelectPendingUnits,
                              {duckdb::Value::BIGINT(project_id), duckdb::Value::BIGINT(std::max<std::uint32_t>(limit, 1))});
  if (!rows) return unexpected(storage(rows.error()));
  std::vector<PendingParseUnit> units;
  std::unordered_map<std::int64_t, std::size_t> index_of;
  for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
    PendingParseUnit unit;
    unit.parse_unit_id = (*rows)->GetValue(0, i).GetValue<std::int64_t>();
    unit.language = (*rows)->GetValue(1, i).ToString();
    unit.unit_key = (*rows)->GetValue(2, i).ToString();
    unit.unit_hash = (*rows)->GetValue(3, i).ToString();
    unit.first_ord = (*rows)->GetValue(4, i).GetValue<std::int64_t>();
    unit.commit_sha = (*rows)->GetValue(5, i).ToString();
    index_of[unit.parse_unit_id] = units.size();
    units.push_back(std::move(unit));
  }
  if (units.empty()) return units;
  // The ids are integers read from the store, so the list cannot carry
  // anything but digits and commas into the statement.
  std::string ids;
  for (const PendingParseUnit& unit : units) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(unit.parse_unit_id);
  }
  auto files = engine::query(conn,
                             "SELECT parse_unit_id, rel_path, content_hash FROM temporal_parse_unit_files "
                             "WHERE parse_unit_id IN (" + ids + ") ORDER BY parse_unit_id, rel_path");
  if (!files) return unexpected(storage(files.error()));
  for (duckdb::idx_t i = 0; i < (*files)->RowCount(); ++i) {
    auto it = index_of.find((*files)->GetValue(0, i).GetValue<std::int64_t>());
    if (it == index_of.end()) continue;
    units[it->second].files.push_back(
        PendingParseUnitFile{(*files)->GetValue(1, i).ToString(), (*files)->GetValue(2, i).ToString()});
  }
  return units;
}

Expected<void, TemporalError> mark_parse_unit_status(store::Store& store, std::int64_t parse_unit_id,
                                                     const std::string& status) {
  auto done = engine::execute(store.connection(), sql::kMarkUnitStatus,
                              {duckdb::Value::BIGINT(parse_unit_id), duckdb::Value(status)});
  if (!done) return unexpected(storage(done.error()));
  return {};
}

Expected<std::vector<SymbolSnapshot>, TemporalError> history_for_symbol(store::Store& store, std::int64_t project_id,
                                                                        const std::string& qname,
                                                                        std::uint32_t limit) {
  auto lineage = lookup_lineage(store, project_id);
  if (!lineage) return unexpected(std::move(lineage).error());
  if (!*lineage) return std::vector<SymbolSnapshot>();
  auto rows = engine::execute(store.connection(), sql::kSelectSymbolHistory,
                              {duckdb::Value::BIGINT(project_id), duckdb::Value::BIGINT(**lineage),
                               duckdb::Value(qname), duckdb::Value::BIGINT(std::max<std::uint32_t>(limit, 1))});
  if (!rows) return unexpected(storage(rows.error()));
  std::vector<SymbolSnapshot> snapshots;
  for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
    SymbolSnapshot snapshot;
    snapshot.qname = qname;
    const std::int64_t ord = (*rows)->GetValue(0, i).GetValue<std::int64_t>();
    snapshot.commit_ord = ord < 0 ? 0 : static_cast<std::uint64_t>(ord);
    snapshot.commit_sha = text_or_empty((*rows)->GetValue(1, i));
    read_metrics(*rows, i, 2, snapshot);
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

Expected<std::optional<SymbolSnapshot>, TemporalError> metrics_at_commit(store::Store& store,
                                                                         std::int64_t project_id,
                                                                         const std::string& qname,
                                                                         const std::string& commit_sha) {
  auto lineage = lookup_lineage(store, project_id);
  if (!lineage) return unexpected(std::move(lineage).error());
  if (!*lineage) return std::optional<SymbolSnapshot>();
  duckdb::Connection& conn = store.connection();
  auto tick = engine::execute(conn, sql::kSelectOrdOfSha, {duckdb::Value::BIGINT(**lineage), duckdb::Value(commit_sha)});
  if (!tick) return unexpected(storage(tick.error()));
  if ((*tick)->RowCount() == 0) return std::optional<SymbolSnapshot>();
  const std::int64_t ord = (*tick)->GetValue(0, 0).GetValue<std::int64_t>();
  auto rows = engine::execute(conn, sql::kSelectSymbolAt,
                              {duckdb::Value::BIGINT(project_id), duckdb::Value::BIGINT(**lineage),
                               duckdb::Value(qname), duckdb::Value::BIGINT(ord)});
  if (!rows) return unexpected(storage(rows.error()));
  if ((*rows)->RowCount() == 0) return std::optional<SymbolSnapshot>();
  SymbolSnapshot snapshot;
  snapshot.qname = (*rows)->GetValue(0, 0).ToString();
  snapshot.commit_sha = commit_sha;
  snapshot.commit_ord = ord < 0 ? 0 : static_cast<std::uint64_t>(ord);
  read_metrics(*rows, 0, 1, snapshot);
  return std::optional<SymbolSnapshot>(std::move(snapshot));
}

}  // namespace tavro::temporal
