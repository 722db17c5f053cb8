#pragma once
// The idiom events of one body, counted: "defer", "goroutine", "errcheck" and
// "errdiscard" events (exact names); other idioms are ignored. Counts
// saturate.

#include <cstdint>
#include <vector>

#include "tavro/model/local_metrics.hpp"
#include "tavro/protocol/notifications.hpp"

namespace tavro::metrics {

// Sets the idiom metrics of `metrics` (the defer and goroutine counts and
// the error-check ratio, errcheck / (errcheck + errdiscard), 0 without
// either) and leaves its other members as they are.
void measure_idioms(const std::vector<protocol::IdiomEventNotification>& idioms, model::LocalMetrics& metrics);

// The same idiom metrics, the other local metrics left at 0, with the counts
// of error checks and discards behind the ratio. Derived from the metrics so
// that an idiom metric is declared once, in their field list's record.
struct IdiomCounts : model::LocalMetrics {
  std::int32_t errcheck_count = 0;
  std::int32_t errdiscard_count = 0;

  bool operator==(const IdiomCounts&) const = default;
};

IdiomCounts aggregate_idioms(const std::vector<protocol::IdiomEventNotification>& idioms);

}  // namespace tavro::metrics
