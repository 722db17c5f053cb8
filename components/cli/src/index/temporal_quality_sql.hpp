/*
 * Reads what scoring needs and stores the resulting symbol intervals; values are bound by
 * position, and lists of ids are unnested so one call covers a batch. New intervals reach the
 * permanent table through a temporary stage: once filled, it is first trimmed against stored
 * starts, then older stored intervals are closed at the earliest staged start, and last the rows
 * are copied over. Trimming must come before the copy, because later changes to the stage no
 * longer reach the stored rows. The stage is temporary, so these steps have to share one
 * connection.
 */
#pragma once
// Statements of the historical-quality run.

namespace tavro::cli::temporal_quality::sql {

// Yields no row for a project without a lineage of this name. The id is what the tick, change and
// file-origin queries take as $1.
inline constexpr const char* kSelectMainLineage =
    "SELECT id FROM temporal_lineages WHERE project_id = $1 AND name = 'main'";

// Two branches with an equal indexed_at have no tie-break, so either may be returned.
inline constexpr const char* kSelectNewestBranch =
    "SELECT id FROM branches WHERE project_id = $1 ORDER BY indexed_at DESC LIMIT 1";

// Gives one row even when nothing is pending, with a count of 0. The number falls as
// kMarkUnitsStatus moves units to another status.
inline constexpr const char* kCountPendingUnits =
    "SELECT count(*) FROM temporal_parse_units WHERE project_id = $1 AND status = 'pending'";

// $2 is a list of ids; one statement marks a whole batch, since a statement
// per unit cost more than the batch's parse.
inline constexpr const char* kMarkUnitsStatus =
    "UPDATE temporal_parse_units SET status = $1 WHERE id IN (SELECT UNNEST($2))";

// Ordered by file path, then byte offset, so which row wins a shared object
// path never depends on the engine's scan order or on the ids a run gave.
// $2 the branch id, or NULL for every branch.
inline constexpr const char* kSelectCurrentSymbols = R"SQL(
SELECT s.id, s.object_path, s.name, COALESCE(bs.rel_path, '')
FROM symbols s
JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id
WHERE s.project_id = $1 AND s.kind IN ('function', 'method') AND s.is_test = 0
  AND ($2::BIGINT IS NULL OR bs.branch_id = $2::BIGINT)
ORDER BY bs.rel_path, bs.start_byte, s.id, bs.branch_id
)SQL";

// Ords are only positions in the lineage, while churn uses a window in days, so each ord has to be
// resolved to a commit time.
inline constexpr const char* kSelectTickTimes = R"SQL(
SELECT t.ord, c.committed_at
FROM temporal_lineage_ticks t JOIN temporal_changes c ON c.id = t.change_id
WHERE t.lineage_id = $1
)SQL";

// Both paths are returned so a change can be counted under the old name as well as the new one,
// and change_id tells apart distinct changes with the same time. Rows come in id order, not time
// order, so the times of a path need sorting before they fit ChurnIndex.
inline constexpr const char* kSelectChangeTimes = R"SQL(
SELECT fc.path, fc.old_path, fc.change_id, c.committed_at
FROM temporal_file_changes fc
JOIN temporal_lineage_ticks t ON t.change_id = fc.change_id
JOIN temporal_changes c ON c.id = fc.change_id
WHERE t.lineage_id = $1
ORDER BY fc.id
)SQL";

// The order makes the outcome repeatable if a path occurs with several origins: the lowest id
// comes first and the highest last.
inline constexpr const char* kSelectFileOrigins =
    "SELECT path, origin_entity_id FROM temporal_file_state WHERE lineage_id = $1 ORDER BY origin_entity_id";

// $1 is a list of ids.
inline constexpr const char* kSelectSpanTicks = R"SQL(
SELECT i.parse_unit_id, i.valid_from_ord, i.valid_to_ord, COALESCE(t.git_sha, '')
FROM temporal_parse_unit_intervals i
JOIN temporal_lineage_ticks t
  ON t.project_id = i.project_id AND t.lineage_id = i.lineage_id AND t.ord = i.valid_from_ord
WHERE i.parse_unit_id IN (SELECT UNNEST($1))
ORDER BY i.parse_unit_id, i.valid_from_ord
)SQL";

// The versions and source are fixed text here; only the project, lineage and statistics vary.
// Changing a literal affects new rows only.
inline constexpr const char* kInsertQualityRun = R"SQL(
INSERT INTO temporal_quality_runs(project_id, lineage_id, quality_schema_version, parser_version, source, stats_json)
VALUES ($1, $2, 1, 'native-snapshot', 'historical-raw-facts-v1', $3)
)SQL";

// The statements below spell this name out, qualified with temp.main, so a rename has to be made
// in each of them too.
inline constexpr const char* kIntervalStage = "temp_temporal_symbol_interval_rows";
// The order matches the stored fields of RawFactIntervalRow, which matters when rows are appended
// by position. A null valid_to_ord means the interval is still open. No key is declared, so the
// stage itself does not reject two rows with the same origin and start.
inline constexpr const char* kIntervalStageColumns = R"SQL(project_id INTEGER NOT NULL, lineage_id INTEGER NOT NULL, symbol_origin_id BIGINT NOT NULL,
  valid_from_ord INTEGER NOT NULL, valid_to_ord INTEGER, symbol_id BIGINT NOT NULL, file_origin_id BIGINT NOT NULL,
  qname TEXT NOT NULL, cyclomatic INTEGER, cognitive INTEGER, nesting INTEGER, halstead_volume REAL,
  loc_physical INTEGER, fan_in REAL, fan_out REAL, call_graph_algorithm TEXT,
  call_graph_complete INTEGER NOT NULL DEFAULT 0, churn REAL, side_effect_score REAL, ambiguity_score REAL,
  body_hash TEXT)SQL";

// A new row ends no later than the next stored start of its origin, so a
// row older than a stored interval never stays open beside it.
inline constexpr const char* kEndAtStoredStarts = R"SQL(
UPDATE temp.main.temp_temporal_symbol_interval_rows AS r
SET valid_to_ord = CASE WHEN r.valid_to_ord IS NULL OR n.next_from < r.valid_to_ord THEN n.next_from
                        ELSE r.valid_to_ord END
FROM (
  SELECT r2.symbol_origin_id, r2.valid_from_ord, min(s.valid_from_ord) AS next_from
  FROM temp.main.temp_temporal_symbol_interval_rows r2
  JOIN temporal_symbol_intervals s
    ON s.project_id = r2.project_id AND s.lineage_id = r2.lineage_id
   AND s.symbol_origin_id = r2.symbol_origin_id AND s.valid_from_ord > r2.valid_from_ord
  GROUP BY r2.symbol_origin_id, r2.valid_from_ord
) n
WHERE r.symbol_origin_id = n.symbol_origin_id AND r.valid_from_ord = n.valid_from_ord
)SQL";

// Ends are exclusive: an interval stops at the ord where the next begins. With staged starts 12
// and 20 for one origin, a stored row from 5 that is open or ends at 15 now ends at 12, while one
// ending at 10 is untouched. A stored row starting at 12 is not older, so it is left to the
// insert.
inline constexpr const char* kCloseOlderIntervals = R"SQL(
UPDATE temporal_symbol_intervals AS s
SET valid_to_ord = f.first_from
FROM (
  SELECT project_id, lineage_id, symbol_origin_id, min(valid_from_ord) AS first_from
  FROM temp.main.temp_temporal_symbol_interval_rows
  GROUP BY project_id, lineage_id, symbol_origin_id
) f
WHERE s.project_id = f.project_id AND s.lineage_id = f.lineage_id AND s.symbol_origin_id = f.symbol_origin_id
  AND s.valid_from_ord < f.first_from AND (s.valid_to_ord IS NULL OR s.valid_to_ord > f.first_from)
)SQL";

// Replacing lets a repeated run overwrite a row with the same key instead of failing on it. Both
// column lists must stay in step, since values are matched by position.
inline constexpr const char* kInsertIntervals = R"SQL(
INSERT OR REPLACE INTO temporal_symbol_intervals (
  project_id, lineage_id, symbol_origin_id, valid_from_ord, valid_to_ord, symbol_id, file_origin_id, qname,
  cyclomatic, cognitive, nesting, halstead_volume, loc_physical, fan_in, fan_out, call_graph_algorithm,
  call_graph_complete, churn, side_effect_score, ambiguity_score, body_hash)
SELECT project_id, lineage_id, symbol_origin_id, valid_from_ord, valid_to_ord, symbol_id, file_origin_id, qname,
  cyclomatic, cognitive, nesting, halstead_volume, loc_physical, fan_in, fan_out, call_graph_algorithm,
  call_graph_complete, churn, side_effect_score, ambiguity_score, body_hash
FROM temp.main.temp_temporal_symbol_interval_rows
)SQL";

}  // namespace tavro::cli::temporal_quality::sql
