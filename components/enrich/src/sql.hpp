#pragma once
// The statements of the enrichment passes. $1 is always the project id.

namespace tavro::enrich::sql {

// A scores row, with the column defaults, for every symbol of the project.
// The rows that exist already are left out before the insert, not by its
// conflict check: most passes find every row there, and the insert would
// still fill each row's defaults and look its key up.
inline constexpr const char* kSeedScores =
    "INSERT INTO scores(symbol_id, project_id) SELECT id, project_id FROM symbols s WHERE project_id = $1 "
    "AND NOT EXISTS (SELECT 1 FROM scores sc WHERE sc.symbol_id = s.id) ON CONFLICT(symbol_id) DO NOTHING";

// A scores row for every symbol of a staging table that has none yet (left
// out before the insert, as in kSeedScores).
#define TAVRO_SEED_SCORES_FOR(staging)                                                                  \
  "INSERT INTO scores(symbol_id, project_id) SELECT symbol_id, $1 FROM temp.main." staging " updates " \
  "WHERE NOT EXISTS (SELECT 1 FROM scores sc WHERE sc.symbol_id = updates.symbol_id) "                 \
  "ON CONFLICT(symbol_id) DO NOTHING"

// Score column staging.
inline constexpr const char* kScoreUpdates = "temp_score_updates";
inline constexpr const char* kScoreUpdatesColumns = "symbol_id BIGINT NOT NULL, value DOUBLE NOT NULL";
inline constexpr const char* kSeedScoresForUpdates = TAVRO_SEED_SCORES_FOR("temp_score_updates");
inline constexpr const char* kDropScoreUpdatesAfter = "DROP TABLE temp.main.temp_score_updates";

#define TAVRO_SCORE_UPDATE(column)                                                                       \
  "UPDATE scores SET " column " = updates.value FROM temp.main.temp_score_updates updates WHERE "        \
  "scores.symbol_id = updates.symbol_id"
inline constexpr const char* kUpdateRisk = TAVRO_SCORE_UPDATE("risk");
inline constexpr const char* kUpdateHotspot = TAVRO_SCORE_UPDATE("hotspot");
inline constexpr const char* kUpdatePagerank = TAVRO_SCORE_UPDATE("pagerank");
inline constexpr const char* kUpdateChurnRank = TAVRO_SCORE_UPDATE("churn_rank");
inline constexpr const char* kUpdateCouplingRank = TAVRO_SCORE_UPDATE("coupling_rank");
inline constexpr const char* kUpdateCombinedScore = TAVRO_SCORE_UPDATE("combined_score");
inline constexpr const char* kUpdateComplexityRank = TAVRO_SCORE_UPDATE("complexity_rank");
inline constexpr const char* kUpdateAmbiguityScore = TAVRO_SCORE_UPDATE("ambiguity_score");
#undef TAVRO_SCORE_UPDATE

// The ranks of compute_scores, staged together and written by one update:
// an update joins and rewrites every row it touches, a quarter of the pass
// per column when each column had one. Hotspot is the complexity rank.
inline constexpr const char* kRankUpdates = "temp_rank_updates";
inline constexpr const char* kRankUpdatesColumns =
    "symbol_id BIGINT NOT NULL, complexity DOUBLE NOT NULL, coupling DOUBLE NOT NULL, combined DOUBLE NOT NULL";
inline constexpr const char* kSeedScoresForRankUpdates = TAVRO_SEED_SCORES_FOR("temp_rank_updates");
#undef TAVRO_SEED_SCORES_FOR
inline constexpr const char* kUpdateRanks =
    "UPDATE scores SET complexity_rank = updates.complexity, coupling_rank = updates.coupling, "
    "hotspot = updates.complexity, combined_score = updates.combined FROM temp.main.temp_rank_updates updates "
    "WHERE scores.symbol_id = updates.symbol_id";
inline constexpr const char* kDropRankUpdatesAfter = "DROP TABLE temp.main.temp_rank_updates";

// Call resolution.
// The facts of call resolution, each read by a plain scan of one table;
// the reader joins them (a symbol's language is that of its file).
inline constexpr const char* kSymbolIndex =
    "SELECT id, package_id, name, receiver_type, body_hash, kind FROM symbols WHERE project_id = $1 ORDER BY id";
inline constexpr const char* kSymbolBlobs =
    "SELECT symbol_id, blob_hash FROM symbol_ranges WHERE project_id = $1";
inline constexpr const char* kFileLanguages =
    "SELECT content_hash, language FROM files WHERE project_id = $1 AND content_hash IS NOT NULL "
    "AND language IS NOT NULL";
inline constexpr const char* kPackagePaths = "SELECT id, import_path FROM packages WHERE project_id = $1 ORDER BY id";
inline constexpr const char* kImports =
    "SELECT blob_hash, local_alias, target_module, imported_symbol, kind FROM imports WHERE project_id = $1 "
    "ORDER BY blob_hash, local_alias, target_module, imported_symbol";
inline constexpr const char* kRawCalls =
    "SELECT caller_body_hash, qualifier, callee_name, site_offset, confidence FROM raw_calls "
    "WHERE project_id = $1 ORDER BY caller_body_hash, site_offset, callee_name";
inline constexpr const char* kStoredEdges =
    "SELECT caller_id, callee_id, site_offset, confidence, resolver, "
    "CAST(from_ord IS NULL AND to_ord IS NULL AS INTEGER) FROM calls_resolved WHERE project_id = $1";
inline constexpr const char* kStaleEdges = "temp_stale_edges";
inline constexpr const char* kStaleEdgesColumns =
    "caller_id BIGINT NOT NULL, callee_id BIGINT NOT NULL, site_offset BIGINT NOT NULL";
inline constexpr const char* kDeleteStaleEdges =
    "DELETE FROM calls_resolved USING temp.main.temp_stale_edges stale WHERE calls_resolved.project_id = $1 "
    "AND calls_resolved.caller_id = stale.caller_id AND calls_resolved.callee_id = stale.callee_id "
    "AND calls_resolved.site_offset = stale.site_offset";
inline constexpr const char* kCallsResolved = "calls_resolved";
inline constexpr const char* kDropStaleEdgesAfter = "DROP TABLE temp.main.temp_stale_edges";

// Degrees: distinct partners, so several sites between two symbols count once.
inline constexpr const char* kUpdateFanOut =
    "UPDATE scores SET fan_out = sub.c FROM (SELECT caller_id, COUNT(DISTINCT callee_id) AS c FROM calls_resolved "
    "WHERE project_id = $1 GROUP BY caller_id) sub WHERE scores.symbol_id = sub.caller_id";
inline constexpr const char* kUpdateFanIn =
    "UPDATE scores SET fan_in = sub.c FROM (SELECT callee_id, COUNT(DISTINCT caller_id) AS c FROM calls_resolved "
    "WHERE project_id = $1 GROUP BY callee_id) sub WHERE scores.symbol_id = sub.callee_id";
inline constexpr const char* kUpdateDegree = "UPDATE scores SET degree = fan_in + fan_out WHERE project_id = $1";
// Whether any scores row is one the degree updates would touch: the
// project's own, or one whose symbol is the project's or an end of its edges.
inline constexpr const char* kDegreeRowsExist =
    "SELECT CAST(EXISTS (SELECT 1 FROM scores sc WHERE sc.project_id = $1 "
    "OR sc.symbol_id IN (SELECT id FROM symbols WHERE project_id = $1) "
    "OR sc.symbol_id IN (SELECT caller_id FROM calls_resolved WHERE project_id = $1) "
    "OR sc.symbol_id IN (SELECT callee_id FROM calls_resolved WHERE project_id = $1)) AS BIGINT)";
// With no such row, seeding and the three updates come down to one insert of
// the final values.
inline constexpr const char* kInsertDegrees =
    "INSERT INTO scores(symbol_id, project_id, fan_in, fan_out, degree) "
    "SELECT s.id, s.project_id, COALESCE(fi.c, 0), COALESCE(fo.c, 0), COALESCE(fi.c, 0) + COALESCE(fo.c, 0) "
    "FROM symbols s "
    "LEFT JOIN (SELECT callee_id, COUNT(DISTINCT caller_id) AS c FROM calls_resolved WHERE project_id = $1 "
    "GROUP BY callee_id) fi ON fi.callee_id = s.id "
    "LEFT JOIN (SELECT caller_id, COUNT(DISTINCT callee_id) AS c FROM calls_resolved WHERE project_id = $1 "
    "GROUP BY caller_id) fo ON fo.caller_id = s.id "
    "WHERE s.project_id = $1";

// Scores, risk and churn of functions and methods.
inline constexpr const char* kScoreRows =
    "SELECT s.id, COALESCE(lm.cyclomatic, 0) + COALESCE(lm.cognitive, 0), COALESCE(sc.degree, 0), "
    "COALESCE(lm.side_effect_score, 0.0) FROM symbols s LEFT JOIN local_symbol_metrics lm "
    "ON lm.project_id = s.project_id AND lm.body_hash = s.body_hash LEFT JOIN scores sc ON sc.symbol_id = s.id "
    "WHERE s.project_id = $1 AND s.kind IN ('function','method') ORDER BY s.id";
inline constexpr const char* kRiskRows =
    "SELECT sc.symbol_id, COALESCE(sc.hotspot, 0.0), COALESCE(sc.fan_in, 0) FROM scores sc "
    "JOIN symbols s ON s.id = sc.symbol_id WHERE sc.project_id = $1 AND s.kind IN ('function','method') "
    "ORDER BY sc.symbol_id";
// A symbol is listed once per branch that holds it.
inline constexpr const char* kChurnRows =
    "SELECT s.id, COALESCE(gs.changes_90d, 0) FROM symbols s "
    "JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
    "JOIN files f ON f.path = bs.rel_path AND f.project_id = s.project_id "
    "LEFT JOIN git_signals gs ON gs.file_id = f.id WHERE s.project_id = $1 AND s.kind IN ('function','method')";

// PageRank.
inline constexpr const char* kFunctionIds =
    "SELECT id FROM symbols WHERE project_id = $1 AND kind IN ('function','method') ORDER BY id";
inline constexpr const char* kEdgeCounts =
    "SELECT caller_id, callee_id, COUNT(*) AS w FROM calls_resolved WHERE project_id = $1 "
    "GROUP BY caller_id, callee_id";

// Ambiguity.
inline constexpr const char* kAmbiguityRows =
    "SELECT sy.id, sy.name, COALESCE(sy.doc, ''), COALESCE(lm.loc_physical, 0) FROM symbols sy "
    "LEFT JOIN local_symbol_metrics lm ON lm.project_id = sy.project_id AND lm.body_hash = sy.body_hash "
    "WHERE sy.project_id = $1 AND sy.is_test = 0 AND sy.kind IN ('function','method') ORDER BY sy.id";

}  // namespace tavro::enrich::sql
