#pragma once
// The history library's statements and staging tables.

namespace tavro::temporal::sql {

// A temporary table of the connection (temp.main) and its column
// definitions, for rows whose statement reads them by name.
struct StageTable {
  const char* name;
  const char* columns;
};

// One statement over appended rows: `appended_data`'s columns are named and
// typed by `columns`, each "name TYPE".
struct OverRows {
  const char* sql;
  const char* columns;
};

// Churn signals.
inline constexpr const char* kSelectProjectFiles = "SELECT id, path FROM files WHERE project_id = $1";
inline constexpr StageTable kSignalStage = {
    "temp_git_signals", "file_id BIGINT NOT NULL, changes BIGINT NOT NULL, last_author TEXT, last_touched BIGINT"};
inline constexpr const char* kUpsertGitSignals =
    "INSERT INTO git_signals (project_id, file_id, changes_90d, last_author, last_touched_at) "
    "SELECT $1, file_id, changes, last_author, last_touched FROM temp.main.temp_git_signals "
    "ON CONFLICT (file_id) DO UPDATE SET changes_90d = excluded.changes_90d, last_author = excluded.last_author, "
    "last_touched_at = excluded.last_touched_at";

// The engine's worker threads; the number follows kSetThreads.
inline constexpr const char* kSelectThreads = "SELECT current_setting('threads')";
inline constexpr const char* kSetThreads = "SET threads = ";

// Lineage and resume marker.
inline constexpr const char* kInsertLineage =
    "INSERT INTO temporal_lineages (project_id, name) VALUES ($1, $2) ON CONFLICT DO NOTHING";
inline constexpr const char* kSelectLineage = "SELECT id FROM temporal_lineages WHERE project_id = $1 AND name = $2";
inline constexpr const char* kSelectLastOrd = "SELECT last_ord FROM temporal_materializations WHERE lineage_id = $1";
inline constexpr const char* kSelectTickSha =
    "SELECT git_sha FROM temporal_lineage_ticks WHERE lineage_id = $1 AND ord = $2";
// The commits already on the lineage.
inline constexpr const char* kSelectTickShas =
    "SELECT git_sha FROM temporal_lineage_ticks WHERE lineage_id = $1 AND git_sha IS NOT NULL";
inline constexpr const char* kSelectTickChange =
    "SELECT change_id FROM temporal_lineage_ticks WHERE lineage_id = $1 AND ord = $2";
inline constexpr const char* kUpsertMaterialization =
    "INSERT INTO temporal_materializations (lineage_id, project_id, schema_version, root, ref, last_ord, "
    "last_change_id, updated_at, stats_json) VALUES ($1, $2, 1, NULL, 'main', $3, $4, $5, NULL) "
    "ON CONFLICT (lineage_id) DO UPDATE SET schema_version = excluded.schema_version, ref = excluded.ref, "
    "last_ord = excluded.last_ord, last_change_id = excluded.last_change_id, updated_at = excluded.updated_at";

// The maps a run loads once.
inline constexpr const char* kSelectFileOrigins =
    "SELECT origin_entity_id, path FROM temporal_file_state WHERE lineage_id = $1 ORDER BY origin_entity_id";
inline constexpr const char* kSelectOpenFileIntervals =
    "SELECT file_origin_id, content_hash FROM temporal_file_intervals WHERE lineage_id = $1 AND valid_to_ord IS NULL";
inline constexpr const char* kSelectOpenParseUnits =
    "SELECT i.language, i.unit_key, p.unit_hash FROM temporal_parse_unit_intervals i "
    "JOIN temporal_parse_units p ON p.id = i.parse_unit_id WHERE i.lineage_id = $1 AND i.valid_to_ord IS NULL";
inline constexpr const char* kSelectOpenGoFiles =
    "SELECT i.unit_key, f.rel_path, f.content_hash FROM temporal_parse_unit_intervals i "
    "JOIN temporal_parse_units p ON p.id = i.parse_unit_id JOIN temporal_parse_unit_files f ON f.parse_unit_id = p.id "
    "WHERE i.lineage_id = $1 AND i.valid_to_ord IS NULL AND i.language = 'go' ORDER BY i.unit_key, f.rel_path";

// A batch's rows, staged and merged. $1 is the project, $2 the lineage. The
// identity rows report the ids they were given, so later rows carry their
// ids and no statement joins the growing history tables. The inserts of
// OverRows are written without their insert-or-ignore clause, which
// costs the engine ten times the insert: a batch adds it only when a row
// could meet a stored one (see `may_conflict` in materialize.cpp).
// Ids are drawn from the generic sequence beforehand, in row order, as the
// column default would give them; only rows not stored yet are inserted.
inline constexpr const char* kNextIds = "SELECT nextval('seq_generic_ids') AS id FROM range($1) ORDER BY id";
inline constexpr OverRows kInsertChanges = {
    "INSERT INTO temporal_changes (id, project_id, source, git_sha, actor_name, actor_email, authored_at, "
    "committed_at, subject) SELECT id, project_id, 'git', git_sha, actor_name, actor_email, authored_at, "
    "committed_at, subject FROM appended_data",
    "id BIGINT, project_id BIGINT, git_sha TEXT, actor_name TEXT, actor_email TEXT, authored_at BIGINT, "
    "committed_at BIGINT, subject TEXT"};
inline constexpr const char* kSelectChangeIds =
    "SELECT git_sha, id FROM temporal_changes WHERE project_id = $1 AND git_sha IS NOT NULL";

inline constexpr OverRows kInsertTicks = {
    "INSERT INTO temporal_lineage_ticks (project_id, lineage_id, ord, change_id, git_sha) "
    "SELECT project_id, lineage_id, ord, change_id, git_sha FROM appended_data",
    "project_id BIGINT, lineage_id BIGINT, ord BIGINT, change_id BIGINT, git_sha TEXT"};

inline constexpr OverRows kInsertFileChanges = {
    "INSERT INTO temporal_file_changes (project_id, change_id, path, old_path, status, additions, deletions) "
    "SELECT project_id, change_id, path, NULL, status, additions, deletions FROM appended_data",
    "project_id BIGINT, change_id BIGINT, path TEXT, status TEXT, additions BIGINT, deletions BIGINT"};

inline constexpr OverRows kInsertOrigins = {
    "INSERT INTO temporal_file_state (project_id, lineage_id, origin_entity_id, path, content_hash, active, "
    "first_seen_ord, last_seen_ord) SELECT project_id, lineage_id, origin, path, NULL, 1, 0, 0 FROM appended_data",
    "project_id BIGINT, lineage_id BIGINT, origin BIGINT, path TEXT"};

// Closings of intervals opened before the batch: one row per origin or unit.
inline constexpr OverRows kCloseFileIntervals = {
    "UPDATE temporal_file_intervals AS t SET valid_to_ord = s.ord FROM appended_data s "
    "WHERE t.lineage_id = s.lineage_id AND t.file_origin_id = s.origin AND t.valid_to_ord IS NULL",
    "lineage_id BIGINT, origin BIGINT, ord BIGINT"};
inline constexpr StageTable kOriginCloseStage = {"temp_history_origin_closes",
                                                   "origin BIGINT NOT NULL, ord BIGINT NOT NULL"};
inline constexpr const char* kCloseSymbolIntervals =
    "UPDATE temporal_symbol_intervals AS t SET valid_to_ord = s.ord FROM temp.main.temp_history_origin_closes s "
    "WHERE t.lineage_id = $1 AND t.file_origin_id = s.origin AND t.valid_to_ord IS NULL";
// Whether the lineage holds rows past the resume ord, which a rerun from
// that ord could meet.
inline constexpr const char* kSelectRowsPastOrd =
    "SELECT EXISTS (SELECT 1 FROM temporal_lineage_ticks WHERE lineage_id = $1 AND ord > $2) "
    "OR EXISTS (SELECT 1 FROM temporal_file_intervals WHERE lineage_id = $1 AND valid_from_ord > $2) "
    "OR EXISTS (SELECT 1 FROM temporal_parse_unit_intervals WHERE lineage_id = $1 AND valid_from_ord > $2)";
// The file origins that have open symbol intervals when a run starts; only
// the run's last batch opens new ones, after its closings.
inline constexpr const char* kSelectOpenSymbolOrigins =
    "SELECT DISTINCT file_origin_id FROM temporal_symbol_intervals WHERE lineage_id = $1 AND valid_to_ord IS NULL "
    "AND file_origin_id IS NOT NULL";

inline constexpr OverRows kInsertFileIntervals = {
    "INSERT INTO temporal_file_intervals (project_id, lineage_id, file_origin_id, valid_from_ord, valid_to_ord, "
    "rel_path, content_hash) SELECT project_id, lineage_id, origin, valid_from_ord, valid_to_ord, rel_path, "
    "content_hash FROM appended_data",
    "project_id BIGINT, lineage_id BIGINT, origin BIGINT, valid_from_ord BIGINT, valid_to_ord BIGINT, rel_path TEXT, "
    "content_hash TEXT"};

inline constexpr OverRows kInsertUnits = {
    "INSERT INTO temporal_parse_units (id, project_id, language, unit_key, unit_hash, parser_version, status) "
    "SELECT id, project_id, language, unit_key, unit_hash, 'git-tree-v1', 'pending' FROM appended_data",
    "id BIGINT, project_id BIGINT, language TEXT, unit_key TEXT, unit_hash TEXT"};
inline constexpr const char* kSelectUnitIds =
    "SELECT language, unit_key, unit_hash, id FROM temporal_parse_units WHERE project_id = $1 "
    "AND parser_version = 'git-tree-v1'";

inline constexpr OverRows kInsertUnitFiles = {
    "INSERT INTO temporal_parse_unit_files (parse_unit_id, project_id, rel_path, content_hash, role) "
    "SELECT parse_unit_id, project_id, rel_path, content_hash, 'source' FROM appended_data",
    "parse_unit_id BIGINT, project_id BIGINT, rel_path TEXT, content_hash TEXT"};

inline constexpr OverRows kCloseUnitIntervals = {
    "UPDATE temporal_parse_unit_intervals AS t SET valid_to_ord = s.ord FROM appended_data s "
    "WHERE t.lineage_id = s.lineage_id AND t.language = s.language AND t.unit_key = s.unit_key "
    "AND t.valid_to_ord IS NULL",
    "lineage_id BIGINT, language TEXT, unit_key TEXT, ord BIGINT"};

inline constexpr OverRows kInsertUnitIntervals = {
    "INSERT INTO temporal_parse_unit_intervals (project_id, lineage_id, language, unit_key, parse_unit_id, "
    "valid_from_ord, valid_to_ord) SELECT project_id, lineage_id, language, unit_key, parse_unit_id, valid_from_ord, "
    "valid_to_ord FROM appended_data",
    "project_id BIGINT, lineage_id BIGINT, language TEXT, unit_key TEXT, parse_unit_id BIGINT, valid_from_ord BIGINT, "
    "valid_to_ord BIGINT"};

// Starting the lineage over: every temporal row of the project but the
// lineage itself, whose id stays.
inline constexpr const char* kClearTemporalRows[] = {
    "DELETE FROM temporal_symbol_intervals WHERE project_id = $1",
    "DELETE FROM temporal_parse_unit_intervals WHERE project_id = $1",
    "DELETE FROM temporal_parse_unit_files WHERE project_id = $1",
    "DELETE FROM temporal_parse_units WHERE project_id = $1",
    "DELETE FROM temporal_file_intervals WHERE project_id = $1",
    "DELETE FROM temporal_file_state WHERE project_id = $1",
    "DELETE FROM temporal_file_changes WHERE project_id = $1",
    "DELETE FROM temporal_lineage_ticks WHERE project_id = $1",
    "DELETE FROM temporal_materializations WHERE project_id = $1",
    "DELETE FROM temporal_changes WHERE project_id = $1",
};

// Head seeding.
inline constexpr const char* kSelectNewestBranch =
    "SELECT id FROM branches WHERE project_id = $1 ORDER BY indexed_at DESC LIMIT 1";
inline constexpr const char* kSelectProjectRoot = "SELECT root_path FROM projects WHERE id = $1";
// $3 the symbol origin base, $4 the ord, $5 the branch, $6 the project root.
// A symbol's origin is its id past the base, the identity historical
// quality gives it too, so a historical row at the seeded start replaces the
// seeded one instead of standing beside it. The index run records a
// symbol's file under the project root's full path; history paths are
// relative to the project root, so the root's prefix is taken off. The root
// comes as a value, not from a join: a path computed from two tables made
// the engine compare every symbol with every file (15 s for the Go
// standard library's one commit).
inline constexpr const char* kSeedSymbolIntervals = R"SQL(
INSERT INTO temporal_symbol_intervals (project_id, lineage_id, symbol_origin_id, valid_from_ord, valid_to_ord,
  symbol_id, file_origin_id, qname)
SELECT $1, $2, head.symbol_id + $3, $4, NULL, head.symbol_id, fs.origin_entity_id, head.object_path
FROM (
  SELECT bs.symbol_id, sy.object_path,
         CASE WHEN starts_with(bs.rel_path, $6 || '/') THEN substr(bs.rel_path, length($6) + 2)
              ELSE bs.rel_path END AS rel_path
  FROM branch_symbols bs JOIN symbols sy ON sy.id = bs.symbol_id
  WHERE bs.branch_id = $5
) head
JOIN temporal_file_state fs ON fs.lineage_id = $2 AND fs.path = head.rel_path
WHERE NOT EXISTS (SELECT 1 FROM temporal_symbol_intervals t
                  WHERE t.lineage_id = $2 AND t.symbol_id = head.symbol_id AND t.valid_to_ord IS NULL)
ON CONFLICT DO NOTHING
)SQL";

// Pending parse units. $2 the limit.
inline constexpr const char* kSelectPendingUnits = R"SQL(
WITH firsts AS (
  SELECT i.parse_unit_id, i.lineage_id, i.valid_from_ord,
         row_number() OVER (PARTITION BY i.parse_unit_id ORDER BY i.valid_from_ord, i.lineage_id) AS rn
  FROM temporal_parse_unit_intervals i
  JOIN temporal_parse_units p ON p.id = i.parse_unit_id
  WHERE p.project_id = $1 AND p.status = 'pending'
)
SELECT p.id, p.language, p.unit_key, p.unit_hash, f.valid_from_ord, COALESCE(t.git_sha, '')
FROM firsts f
JOIN temporal_parse_units p ON p.id = f.parse_unit_id
JOIN temporal_lineage_ticks t ON t.lineage_id = f.lineage_id AND t.ord = f.valid_from_ord
WHERE f.rn = 1
ORDER BY f.valid_from_ord, p.id
LIMIT $2
)SQL";
// The files of the parse units in $1, a list of ids.
inline constexpr const char* kSelectUnitFilesOf =
    "SELECT parse_unit_id, rel_path, content_hash FROM temporal_parse_unit_files "
    "WHERE parse_unit_id IN (SELECT UNNEST($1)) ORDER BY parse_unit_id, rel_path";
inline constexpr const char* kMarkUnitStatus = "UPDATE temporal_parse_units SET status = $2 WHERE id = $1";

// Symbol history. The metric columns: the interval's value, else that of
// the symbol's current body.
#define TAVRO_HISTORY_SNAPSHOT_COLUMNS                                                                        \
  "COALESCE(i.cyclomatic, m.cyclomatic), COALESCE(i.cognitive, m.cognitive), "                               \
  "COALESCE(i.halstead_volume, m.halstead_volume), COALESCE(i.loc_physical, m.loc_physical), "               \
  "COALESCE(i.side_effect_score, m.side_effect_score), COALESCE(i.body_hash, sy.body_hash) "
#define TAVRO_HISTORY_SNAPSHOT_JOINS                                                                          \
  " JOIN symbols sy ON sy.id = i.symbol_id "                                                                  \
  "LEFT JOIN local_symbol_metrics m ON m.project_id = $1 AND m.body_hash = sy.body_hash "

inline constexpr const char* kSelectSymbolHistory =
    "SELECT i.valid_from_ord, t.git_sha, " TAVRO_HISTORY_SNAPSHOT_COLUMNS
    "FROM temporal_symbol_intervals i "
    "JOIN temporal_lineage_ticks t ON t.lineage_id = i.lineage_id AND t.ord = i.valid_from_ord" TAVRO_HISTORY_SNAPSHOT_JOINS
    "WHERE i.lineage_id = $2 AND i.qname = $3 ORDER BY i.valid_from_ord DESC LIMIT $4";
inline constexpr const char* kSelectOrdOfSha =
    "SELECT ord FROM temporal_lineage_ticks WHERE lineage_id = $1 AND git_sha = $2 LIMIT 1";
inline constexpr const char* kSelectSymbolAt =
    "SELECT i.qname, " TAVRO_HISTORY_SNAPSHOT_COLUMNS
    "FROM temporal_symbol_intervals i" TAVRO_HISTORY_SNAPSHOT_JOINS
    "WHERE i.lineage_id = $2 AND i.qname = $3 AND i.valid_from_ord <= $4 "
    "AND (i.valid_to_ord IS NULL OR i.valid_to_ord > $4) ORDER BY i.valid_from_ord DESC LIMIT 1";

#undef TAVRO_HISTORY_SNAPSHOT_COLUMNS
#undef TAVRO_HISTORY_SNAPSHOT_JOINS

}  // namespace tavro::temporal::sql
