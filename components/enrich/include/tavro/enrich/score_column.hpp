#pragma once
// Writing one per-symbol column of `scores`, shared by the scoring passes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/enrich/error.hpp"
#include "tavro/store/session.hpp"

namespace tavro::enrich {

// One symbol's value of a score column.
struct ScoreValue {
  std::int64_t symbol_id = 0;
  double value = 0.0;

  friend bool operator==(const ScoreValue&, const ScoreValue&) = default;
};

// The columns the passes may write; any other name is refused.
enum class ScoreColumn : std::uint8_t {
  Risk,
  Hotspot,
  Pagerank,
  ChurnRank,
  CouplingRank,
  CombinedScore,
  ComplexityRank,
  AmbiguityScore,
};

std::optional<ScoreColumn> score_column_named(std::string_view name);
std::string_view score_column_name(ScoreColumn column);

// Fails with "non-finite {column} for symbol {id}: {NaN|inf|-inf}" at the
// first value that is not finite.
Expected<void, EnrichError> check_finite(std::string_view column, std::span<const ScoreValue> values);

// Writes `values` into the named column inside the caller's open transaction
// on `session`, creating missing `scores` rows for `project_id` first. Returns
// the number of values given (saturating). Fails with "unsupported score
// column: {}" (checked first, also for no values) or "non-finite {column}
// for symbol {id}: {NaN|inf|-inf}"; the caller then rolls back. Each symbol
// id must appear at most once.
Expected<std::uint32_t, EnrichError> write_score_column(store::Session& session, std::int64_t project_id,
                                                        std::string_view column, std::span<const ScoreValue> values);

}  // namespace tavro::enrich
