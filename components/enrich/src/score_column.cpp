#include "tavro/enrich/score_column.hpp"
#include "tavro/store/engine.hpp"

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

Expected<void, EnrichError> check_finite(std::string_view column, std::span<const ScoreValue> values) {
  for (const ScoreValue& value : values) {
    if (!std::isfinite(value.value)) {
      return unexpected(EnrichError::Numeric{"non-finite " + std::string(column) + " for symbol " +
                                             std::to_string(value.symbol_id) + ": " + non_finite_text(value.value)});
    }
  }
  return {};
}

Expected<std::uint32_t, EnrichError> write_score_column(duckdb::Connection& conn, std::int64_t project_id,
                                                        std::string_view column, std::span<const ScoreValue> values) {
  const std::optional<ScoreColumn> known = score_column_named(column);
  if (!known) return unexpected(EnrichError::Numeric{"unsupported score column: " + std::string(column)});
  if (values.empty()) return std::uint32_t{0};

  TAVRO_TRY(check_finite(column, values));
  TAVRO_TRY(db::execute(conn, sql::kDropScoreUpdates));
  TAVRO_TRY(db::execute(conn, sql::kCreateScoreUpdates));
  try {
    duckdb::Appender appender(conn, "temp", "main", "temp_score_updates");
    for (const ScoreValue& value : values) {
      appender.BeginRow();
      appender.Append<std::int64_t>(value.symbol_id);
      appender.Append<double>(value.value);
      appender.EndRow();
    }
    appender.Close();
  } catch (const std::exception& error) {
    return unexpected(db::database_error(error));
  }
  TAVRO_TRY(db::execute(conn, sql::kSeedScoresForUpdates, {db::bigint(project_id)}));
  TAVRO_TRY(db::execute(conn, entry(*known).update));
  TAVRO_TRY(db::execute(conn, sql::kDropScoreUpdatesAfter));
  return sat::narrow<std::uint32_t>(values.size());
}

}  // namespace tavro::enrich
