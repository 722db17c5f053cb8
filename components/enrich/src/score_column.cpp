/*
 * Writes a batch of per-symbol scores into one named score column through a staging table. The
 * caller's column name is looked up in a fixed table, which yields the prebuilt UPDATE statement
 * to run. Values are checked for NaN and infinity before any database work, then staged, seeded,
 * applied and dropped in that order. The first failing step ends the write and returns its error.
 */
#include "tavro/enrich/score_column.hpp"

#include <cmath>
#include <limits>

#include "db.hpp"
#include "sql.hpp"
#include "tavro/base/saturate.hpp"

namespace tavro::enrich {
namespace {

struct ColumnEntry {
  ScoreColumn column;
  std::string_view name;
  const char* update;  // the column reaches SQL only through these constants
};

// Rows must follow the enumerators' numeric order, starting at zero without gaps, because entry()
// indexes by the enum value; a misplaced row would pair a column with another column's UPDATE.
constexpr ColumnEntry kColumns[] = {
    {ScoreColumn::Risk, "risk", sql::kUpdateRisk},
    {ScoreColumn::Hotspot, "hotspot", sql::kUpdateHotspot},
    {ScoreColumn::Pagerank, "pagerank", sql::kUpdatePagerank},
    {ScoreColumn::ChurnRank, "churn_rank", sql::kUpdateChurnRank},
    {ScoreColumn::CouplingRank, "coupling_rank", sql::kUpdateCouplingRank},
    {ScoreColumn::CombinedScore, "combined_score", sql::kUpdateCombinedScore},
    {ScoreColumn::ComplexityRank, "complexity_rank", sql::kUpdateComplexityRank},
    {ScoreColumn::AmbiguityScore, "ambiguity_score", sql::kUpdateAmbiguityScore},
};

const ColumnEntry& entry(ScoreColumn column) { return kColumns[static_cast<std::size_t>(column)]; }

// Expects a value already known to be non-finite: a finite 1.0 would come out as "inf".
std::string non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::optional<ScoreColumn> score_column_named(std::string_view name) {
  for (const ColumnEntry& candidate : kColumns) {
    if (candidate.name == name) return candidate.column;
  }
  return std::nullopt;
}

std::string_view score_column_name(ScoreColumn column) { return entry(column).name; }

// Stops at the first bad value, so a NaN for symbol 7 in risk gives "non-finite risk for symbol 7:
// NaN".
Expected<void, EnrichError> check_finite(std::string_view column, std::span<const ScoreValue> values) {
  for (const ScoreValue& value : values) {
    if (!std::isfinite(value.value)) {
      return unexpected(EnrichError::Numeric{"non-finite " + std::string(column) + " for symbol " +
                                             std::to_string(value.symbol_id) + ": " + non_finite_text(value.value)});
    }
  }
  return {};
}

Expected<std::uint32_t, EnrichError> write_score_column(store::Session& session, std::int64_t project_id,
                                                        std::string_view column, std::span<const ScoreValue> values) {
  const std::optional<ScoreColumn> known = score_column_named(column);
  if (!known) return unexpected(EnrichError::Numeric{"unsupported score column: " + std::string(column)});
  // Comes after the name lookup, so an unknown column is an error even with no values.
  if (values.empty()) return std::uint32_t{0};

  TAVRO_TRY(check_finite(column, values));
  const std::vector<ScoreValue> rows(values.begin(), values.end());
  auto staged = session.stage(sql::kScoreUpdates, sql::kScoreUpdatesColumns, rows,
                              [](store::RowSink& sink, const ScoreValue& value) {
                                sink.int64(value.symbol_id);
                                sink.real(value.value);
                              });
  if (!staged) return unexpected(db::database_error(staged.error()));
  TAVRO_TRY(db::execute(session, sql::kSeedScoresForUpdates, {project_id}));
  TAVRO_TRY(db::execute(session, entry(*known).update));
  TAVRO_TRY(db::execute(session, sql::kDropScoreUpdatesAfter));
  // Counts the values passed in, duplicates included, not the rows the UPDATE changed.
  return sat::narrow<std::uint32_t>(values.size());
}

}  // namespace tavro::enrich
