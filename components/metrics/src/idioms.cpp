#include "tavro/metrics/idioms.hpp"

#include "tavro/base/saturate.hpp"

namespace tavro::metrics {

IdiomCounts aggregate_idioms(const std::vector<protocol::IdiomEventNotification>& idioms) {
  std::uint64_t defers = 0;
  std::uint64_t goroutines = 0;
  std::uint64_t errchecks = 0;
  std::uint64_t errdiscards = 0;
  for (const auto& event : idioms) {
    if (event.idiom == "defer") {
      ++defers;
    } else if (event.idiom == "goroutine") {
      ++goroutines;
    } else if (event.idiom == "errcheck") {
      ++errchecks;
    } else if (event.idiom == "errdiscard") {
      ++errdiscards;
    }
  }

  IdiomCounts counts;
  counts.defer_count = sat::narrow<std::int32_t>(defers);
  counts.goroutine_count = sat::narrow<std::int32_t>(goroutines);
  counts.errcheck_count = sat::narrow<std::int32_t>(errchecks);
  counts.errdiscard_count = sat::narrow<std::int32_t>(errdiscards);
  const std::uint64_t examined = errchecks + errdiscards;
  if (examined > 0) {
    counts.error_check_ratio = static_cast<double>(errchecks) / static_cast<double>(examined);
  }
  return counts;
}

}  // namespace tavro::metrics
