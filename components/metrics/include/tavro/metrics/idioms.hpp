#pragma once
// Counts of the idiom events of one body that the metrics use.

#include <cstdint>
#include <vector>

#include "tavro/protocol/notifications.hpp"

namespace tavro::metrics {

struct IdiomCounts {
  double error_check_ratio = 0.0;  // errcheck / (errcheck + errdiscard), 0 without either
  std::int32_t defer_count = 0;
  std::int32_t goroutine_count = 0;
  std::int32_t errcheck_count = 0;
  std::int32_t errdiscard_count = 0;

  bool operator==(const IdiomCounts&) const = default;
};

// Counts "defer", "goroutine", "errcheck" and "errdiscard" events (exact
// names); other idioms are ignored. Counts saturate.
IdiomCounts aggregate_idioms(const std::vector<protocol::IdiomEventNotification>& idioms);

}  // namespace tavro::metrics
