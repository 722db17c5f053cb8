#include "index/lookahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tavro::cli {
namespace {

// Eight workers prepare items whose costs are given while the consumer takes
// them in batches: the costs prepared and not yet released never pass the
// budget, except for one item that alone costs more than the whole budget,
// and every batch the consumer waits for is prepared.
TEST(Lookahead, ItemsAreTakenWithinTheBudgetOfCostsNotReleased) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> costs;
    std::uint64_t budget;
    std::size_t batch;
  };
  const Case cases[] = {
      {"equal large items", std::vector<std::uint64_t>(40, 4), 16, 2},
      {"small items around a huge one", {1, 1, 1, 100, 1, 1, 1, 1, 1, 1}, 8, 3},
      {"no budget", {}, 0, 4},
  };
  for (const Case& c : cases) {
    const std::size_t count = c.costs.empty() ? 40 : c.costs.size();
    std::mutex mutex;
    std::uint64_t held = 0;
    std::uint64_t most = 0;
    std::size_t released = 0;
    std::vector<bool> prepared(count, false);
    Lookahead lookahead(
        count, count, 8,
        [&](std::size_t i) {
          std::lock_guard lock(mutex);
          held += c.costs.empty() ? 1 : c.costs[i];
          most = std::max(most, held);
          prepared[i] = true;
        },
        c.costs, c.budget);
    // As the parse step does: a batch ends before it would pass half the
    // budget (it takes at least one item), so it always fits.
    const auto cost = [&](std::size_t i) { return c.costs.empty() ? 1 : c.costs[i]; };
    for (std::size_t begin = 0, end = 0; begin < count; begin = end) {
      std::uint64_t bytes = cost(begin);
      for (end = begin + 1; end < count && end - begin < c.batch && (c.costs.empty() || bytes + cost(end) <= c.budget / 2);
           ++end) {
        bytes += cost(end);
      }
      lookahead.wait_until_prepared(end);
      for (std::size_t i = begin; i < end; ++i) EXPECT_TRUE(prepared[i]) << c.name << " " << i;
      {
        std::lock_guard lock(mutex);
        for (; released < end; ++released) held -= cost(released);
      }
      lookahead.release(end);
    }
    const std::uint64_t largest = c.costs.empty() ? 0 : *std::max_element(c.costs.begin(), c.costs.end());
    if (c.costs.empty()) {
      EXPECT_GT(most, 1U) << c.name;  // without a budget the workers run ahead
    } else {
      EXPECT_LE(most, std::max(c.budget, largest)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavro::cli
