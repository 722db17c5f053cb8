#include "index/lookahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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

// Sixteen threads extract files whose estimated costs are given, each
// admitted by one budget: the costs admitted at once never pass the budget,
// an item that alone costs more than the budget runs with nothing beside it,
// and every item is admitted (none waits forever behind the others).
TEST(MemoryBudget, AdmittedCostsStayWithinTheBudgetAndAnOversizedItemRunsAlone) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> costs;
    std::uint64_t budget;
  };
  std::vector<std::uint64_t> mixed;
  for (std::size_t i = 0; i < 200; ++i) mixed.push_back(i % 50 == 7 ? 300 : 1 + i % 9);
  const Case cases[] = {
      {"equal items, three fit", std::vector<std::uint64_t>(60, 30), 100},
      {"small items around oversized ones", mixed, 100},
      {"every item larger than the budget", std::vector<std::uint64_t>(20, 150), 100},
  };
  for (const Case& c : cases) {
    MemoryBudget budget(c.budget);
    std::mutex mutex;
    std::uint64_t running = 0;  // costs of the items between admission and release
    std::size_t running_items = 0;
    std::size_t oversized_running = 0;
    std::uint64_t most = 0;
    bool oversized_shared = false;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
          for (std::size_t i = next++; i < c.costs.size(); i = next++) {
            const MemoryBudget::Lease lease = budget.admit(c.costs[i]);
            {
              std::lock_guard lock(mutex);
              // Registered after admission and unregistered before release,
              // so what runs here is always within what was admitted.
              running += c.costs[i];
              ++running_items;
              if (c.costs[i] > c.budget) ++oversized_running;
              most = std::max(most, running);
              if (oversized_running > 0 && running_items > 1) oversized_shared = true;
            }
            std::this_thread::yield();
            {
              std::lock_guard lock(mutex);
              if (c.costs[i] > c.budget) --oversized_running;
              running -= c.costs[i];
              --running_items;
            }
            ++finished;
          }
        });
      }
    }
    EXPECT_EQ(finished.load(), c.costs.size()) << c.name;
    EXPECT_FALSE(oversized_shared) << c.name;
    EXPECT_EQ(budget.held(), 0U) << c.name;
    const std::uint64_t largest = *std::max_element(c.costs.begin(), c.costs.end());
    EXPECT_LE(most, std::max(c.budget, largest)) << c.name;
  }
}

}  // namespace
}  // namespace tavro::cli
