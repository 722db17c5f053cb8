#pragma once
// Per-symbol quality metrics of one function or method body: complexity,
// nesting, size, Halstead measures, side effects, idiom counts and hashes.
// Every operation is a pure function of its input.

#include <cstdint>
#include <string>
#include <vector>

#include "tavro/protocol/notifications.hpp"

namespace tavro::metrics {

struct PerSymbolMetrics {
  std::string body_hash;   // SHA-256 of the token stream, 64 hex digits
  std::string token_hash;  // SHA-256 of the operand-normalised token stream
  double halstead_volume = 0.0;
  double halstead_difficulty = 0.0;
  double side_effect_score = 0.0;  // in [0, 1]
  double error_check_ratio = 0.0;
  std::int32_t cyclomatic = 1;
  std::int32_t cognitive = 0;
  std::int32_t nesting = 0;  // deepest decision nesting
  std::int32_t loc_physical = 1;
  std::int32_t lines_effective = 0;  // lines that hold tokens
  std::int32_t goroutine_count = 0;
  std::int32_t defer_count = 0;

  bool operator==(const PerSymbolMetrics&) const = default;
};

// Counts saturate at the maximum of their type instead of wrapping.
PerSymbolMetrics compute(const protocol::SymbolBodyNotification& body,
                         const std::vector<protocol::IdiomEventNotification>& idioms);

}  // namespace tavro::metrics
