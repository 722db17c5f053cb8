// Reading what materialisation stored: the lineage, pending parse units and
// a symbol's snapshots.
#include <algorithm>
#include <unordered_map>

#include "sql.hpp"
#include "tavro/temporal/materialize.hpp"

namespace tavro::temporal {
namespace {

using store::Cells;

// Flattens a store error to its text, so callers of these queries see the one Storage kind
// whatever the store reported.
TemporalError storage(const store::StoreError& error) { return TemporalError::Storage{error.display()}; }

// Columns from `first`: cyclomatic, cognitive, volume, lines, side effects,
// body hash; NULL reads as zero or empty.
void read_metrics(const Cells& row, std::size_t first, SymbolSnapshot& out) {
  // The six columns sit side by side: history_for_symbol passes 2 and reads columns 2 to 7,
  // metrics_at_commit passes 1 and reads 1 to 6. Reordering them in either query means changing
  // this too.
  out.cyclomatic = static_cast<std::int32_t>(row.int64(first));
  out.cognitive = static_cast<std::int32_t>(row.int64(first + 1));
  out.halstead_volume = row.real(first + 2);
  out.loc_physical = static_cast<std::int32_t>(row.int64(first + 3));
  out.side_effect_score = row.real(first + 4);
  out.body_hash = row.text(first + 5);
}

}  // namespace

// Three outcomes: a store error, an empty optional when the query finds no "main" lineage for the
// project, or its id. Callers have to check the outer result first and the optional second.
Expected<std::optional<std::int64_t>, TemporalError> lookup_lineage(store::Store& store, std::int64_t project_id) {
  auto id = store.session().query_one<std::int64_t>(sql::kSelectLineage, {project_id, "main"});
  if (!id) return unexpected(storage(id.error()));
  return *id;
}

// Works in two queries: the first lists the units, the second fetches the files for all of them at
// once, and each file row is attached to its unit through index_of. The units keep the order of
// the first query.
Expected<std::vector<PendingParseUnit>, TemporalError> pending_parse_units(store::Store& store,
                                                                           std::int64_t project_id,
                                                                           std::uint32_t limit) {
  store::Session session = store.session();
  std::vector<PendingParseUnit> units;
  std::unordered_map<std::int64_t, std::size_t> index_of;
  // A limit of 0 is raised to 1 before it is bound.
  auto read = session.each_row(sql::kSelectPendingUnits, {project_id, std::max<std::uint32_t>(limit, 1)},
                               [&](const Cells& row) {
                                 PendingParseUnit unit;
                                 unit.parse_unit_id = row.int64(0);
                                 unit.language = row.text(1);
                                 unit.unit_key = row.text(2);
                                 unit.unit_hash = row.text(3);
                                 unit.first_ord = row.int64(4);
                                 unit.commit_sha = row.text(5);
                                 // Taken before the push, so it is the position the unit is about
                                 // to get. Positions stay valid when the vector grows, unlike
                                 // pointers.
                                 index_of[unit.parse_unit_id] = units.size();
                                 units.push_back(std::move(unit));
                                 return true;
                               });
  if (!read) return unexpected(storage(read.error()));
  if (units.empty()) return units;
  std::vector<std::int64_t> ids;
  ids.reserve(units.size());
  for (const PendingParseUnit& unit : units) ids.push_back(unit.parse_unit_id);
  auto files = session.each_row(sql::kSelectUnitFilesOf, {std::move(ids)}, [&](const Cells& row) {
    auto it = index_of.find(row.int64(0));
    if (it != index_of.end()) units[it->second].files.push_back(PendingParseUnitFile{row.text(1), row.text(2)});
    return true;
  });
  if (!files) return unexpected(storage(files.error()));
  return units;
}

Expected<void, TemporalError> mark_parse_unit_status(store::Store& store, std::int64_t parse_unit_id,
                                                     const std::string& status) {
  // The status is passed on as given, with no check of its text here.
  auto done = store.session().execute(sql::kMarkUnitStatus, {parse_unit_id, status});
  if (!done) return unexpected(storage(done.error()));
  return {};
}

Expected<std::vector<SymbolSnapshot>, TemporalError> history_for_symbol(store::Store& store, std::int64_t project_id,
                                                                        const std::string& qname,
                                                                        std::uint32_t limit) {
  auto lineage = lookup_lineage(store, project_id);
  if (!lineage) return unexpected(std::move(lineage).error());
  // A project with no lineage yet has no history, which is an empty list rather than an error.
  if (!*lineage) return std::vector<SymbolSnapshot>();
  std::vector<SymbolSnapshot> snapshots;
  auto rows = store.session().each_row(
      sql::kSelectSymbolHistory, {project_id, **lineage, qname, std::max<std::uint32_t>(limit, 1)},
      [&](const Cells& row) {
        SymbolSnapshot snapshot;
        snapshot.qname = qname;
        const std::int64_t ord = row.int64(0);
        // A negative ord is clamped to 0, since casting -1 to unsigned would give
        // 18446744073709551615.
        snapshot.commit_ord = ord < 0 ? 0 : static_cast<std::uint64_t>(ord);
        snapshot.commit_sha = row.text(1);
        read_metrics(row, 2, snapshot);
        snapshots.push_back(std::move(snapshot));
        return true;
      });
  if (!rows) return unexpected(storage(rows.error()));
  return snapshots;
}

// Resolves the lineage, then the commit's position in it, then the symbol's row at that position.
// A miss at any of the three gives an empty optional; a failing query gives an error.
Expected<std::optional<SymbolSnapshot>, TemporalError> metrics_at_commit(store::Store& store,
                                                                         std::int64_t project_id,
                                                                         const std::string& qname,
                                                                         const std::string& commit_sha) {
  auto lineage = lookup_lineage(store, project_id);
  if (!lineage) return unexpected(std::move(lineage).error());
  if (!*lineage) return std::optional<SymbolSnapshot>();
  store::Session session = store.session();
  auto tick = session.query_one<std::int64_t>(sql::kSelectOrdOfSha, {**lineage, commit_sha});
  if (!tick) return unexpected(storage(tick.error()));
  if (!*tick) return std::optional<SymbolSnapshot>();
  const std::int64_t ord = **tick;
  std::optional<SymbolSnapshot> found;
  auto rows = session.each_row(sql::kSelectSymbolAt, {project_id, **lineage, qname, ord}, [&](const Cells& row) {
    SymbolSnapshot snapshot;
    snapshot.qname = row.text(0);
    // Sha and position come from the lookup, not from this row, so the snapshot is labelled with
    // the commit that was asked about.
    snapshot.commit_sha = commit_sha;
    snapshot.commit_ord = ord < 0 ? 0 : static_cast<std::uint64_t>(ord);
    read_metrics(row, 1, snapshot);
    found = std::move(snapshot);
    // One row is enough, so the callback returns false after the first.
    return false;
  });
  if (!rows) return unexpected(storage(rows.error()));
  return found;
}

}  // namespace tavro::temporal
