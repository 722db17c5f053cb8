#pragma once
// Per-symbol quality metrics of one function or method body: complexity,
// nesting, size, Halstead measures, side effects, idiom counts and hashes.
// Every operation is a pure function of its input.

#include <string>
#include <vector>

#include "tavro/model/local_metrics.hpp"
#include "tavro/protocol/notifications.hpp"

namespace tavro::metrics {

// The body's local metrics (essential complexity is not measured: it stays
// 0) with its two hashes. Derived rather than holding the metrics as a
// member, so that the result reads as the metrics it is (`m.cyclomatic`);
// its field list is the metrics' own, without the hashes.
struct PerSymbolMetrics : model::LocalMetrics {
  // A body without decisions spans at least its one line.
  PerSymbolMetrics() {
    cyclomatic = 1;
    loc_physical = 1;
  }

  std::string body_hash;   // SHA-256 of the token stream, 64 hex digits
  std::string token_hash;  // SHA-256 of the operand-normalised token stream

  bool operator==(const PerSymbolMetrics&) const = default;
};

// Counts saturate at the maximum of their type instead of wrapping.
PerSymbolMetrics compute(const protocol::SymbolBodyNotification& body,
                         const std::vector<protocol::IdiomEventNotification>& idioms);

}  // namespace tavro::metrics
