#pragma once
// The quality metrics of one function or method body, as extraction measures
// them and as the `local_symbol_metrics` table, the parse-fact cache and the
// JSON outputs carry them. The field list gives every one of those its
// columns and keys, in this order: a new metric is declared here, in the
// schema and in the extraction, and nowhere else.

#include <cstdint>
#include <tuple>

#include "tavro/base/fields.hpp"

namespace tavro::model {

struct LocalMetrics {
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  std::int32_t nesting = 0;  // deepest decision nesting
  std::int32_t essential = 0;
  double halstead_volume = 0.0;
  double halstead_difficulty = 0.0;
  std::int32_t loc_physical = 0;
  std::int32_t lines_effective = 0;  // lines that hold tokens
  double side_effect_score = 0.0;    // in [0, 1]
  std::int32_t goroutine_count = 0;
  std::int32_t defer_count = 0;
  double error_check_ratio = 0.0;

  bool operator==(const LocalMetrics&) const = default;

  static constexpr auto kFields = std::tuple{
      field("cyclomatic", &LocalMetrics::cyclomatic),
      field("cognitive", &LocalMetrics::cognitive),
      field("nesting", &LocalMetrics::nesting),
      field("essential", &LocalMetrics::essential),
      field("halstead_volume", &LocalMetrics::halstead_volume),
      field("halstead_difficulty", &LocalMetrics::halstead_difficulty),
      field("loc_physical", &LocalMetrics::loc_physical),
      field("lines_effective", &LocalMetrics::lines_effective),
      field("side_effect_score", &LocalMetrics::side_effect_score),
      field("goroutine_count", &LocalMetrics::goroutine_count),
      field("defer_count", &LocalMetrics::defer_count),
      field("error_check_ratio", &LocalMetrics::error_check_ratio)};
};

}  // namespace tavro::model
