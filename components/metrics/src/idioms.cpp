/*
 * Counts events whose idiom name is exactly one of four texts and turns the counts into metric
 * fields. Both public functions go through the same tally and the same conversion, so a single
 * body and an aggregate follow one rule; the aggregate also keeps the two error counts behind the
 * ratio. Events with other names are skipped.
 */
#include "tavro/metrics/idioms.hpp"

#include "tavro/base/saturate.hpp"

namespace tavro::metrics {
namespace {

struct Tally {
  std::uint64_t defers = 0;
  std::uint64_t goroutines = 0;
  std::uint64_t errchecks = 0;
  std::uint64_t errdiscards = 0;
};

Tally tally(const std::vector<protocol::IdiomEventNotification>& idioms) {
  Tally tally;
  for (const auto& event : idioms) {
    if (event.idiom == "defer") {
      ++tally.defers;
    } else if (event.idiom == "goroutine") {
      ++tally.goroutines;
    } else if (event.idiom == "errcheck") {
      ++tally.errchecks;
    } else if (event.idiom == "errdiscard") {
      ++tally.errdiscards;
    }
  }
  return tally;
}

void set_metrics(const Tally& tally, model::LocalMetrics& metrics) {
  metrics.defer_count = sat::narrow<std::int32_t>(tally.defers);
  metrics.goroutine_count = sat::narrow<std::int32_t>(tally.goroutines);
  // One errcheck and two errdiscard give 1/3. With neither, the ratio is 0.0 instead of a division
  // by zero, which is also the value when every error was discarded.
  const std::uint64_t examined = tally.errchecks + tally.errdiscards;
  metrics.error_check_ratio =
      examined > 0 ? static_cast<double>(tally.errchecks) / static_cast<double>(examined) : 0.0;
}

}  // namespace

void measure_idioms(const std::vector<protocol::IdiomEventNotification>& idioms, model::LocalMetrics& metrics) {
  set_metrics(tally(idioms), metrics);
}

IdiomCounts aggregate_idioms(const std::vector<protocol::IdiomEventNotification>& idioms) {
  const Tally counted = tally(idioms);
  IdiomCounts counts;
  set_metrics(counted, counts);
  counts.errcheck_count = sat::narrow<std::int32_t>(counted.errchecks);
  counts.errdiscard_count = sat::narrow<std::int32_t>(counted.errdiscards);
  return counts;
}

}  // namespace tavro::metrics
