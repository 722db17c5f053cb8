#pragma once
// Work done ahead of its consumer on worker threads: item i of a sequence is
// prepared by a pool while the consumer takes the items in order, and the
// pool never runs more than a window past what the consumer has released,
// nor takes an item whose cost would bring the costs taken and not released
// past a budget (an item is always taken when nothing else is held), which
// bounds the memory held by prepared items.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavro::cli {

class Lookahead {
 public:
  // Starts `threads` workers calling prepare(i) for i = 0 .. count - 1, at
  // most `window` items past the last release. `costs` is empty (no budget)
  // or holds the cost of every item. A consumer that waits for a prefix must
  // have released enough before it for the prefix to fit the budget.
  Lookahead(std::size_t count, std::size_t window, unsigned threads, std::function<void(std::size_t)> prepare,
            std::vector<std::uint64_t> costs = {}, std::uint64_t budget = 0);
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;
  // Stops the workers once their current item is done.
  ~Lookahead();

  // Blocks until items 0 .. end - 1 are prepared; returns how long it waited.
  std::chrono::microseconds wait_until_prepared(std::size_t end);
  // The consumer is done with items before `end`: workers may go on to
  // end + window.
  void release(std::size_t end);

 private:
  void work();
  // Whether taking `item` keeps the held costs within the budget.
  bool fits(std::size_t item) const;

  std::function<void(std::size_t)> prepare_;
  std::size_t count_;
  std::size_t window_;
  std::mutex mutex_;
  std::condition_variable more_;      // workers: the limit moved or stop
  std::condition_variable prepared_;  // consumer: an item is ready
  std::size_t next_ = 0;              // the next item a worker takes
  std::size_t limit_;                 // workers take items below this
  std::vector<std::uint64_t> costs_;
  std::uint64_t budget_;
  std::uint64_t held_ = 0;     // costs of the items taken and not released
  std::size_t released_ = 0;   // items below it are released
  std::vector<bool> done_;
  std::size_t done_prefix_ = 0;  // every item below is prepared
  bool stop_ = false;
  std::vector<std::jthread> workers_;
};

// Admits work by the memory it is expected to need: work waits while the
// costs admitted and not yet released, its own included, would pass the
// budget, except that work is admitted when nothing else is, so that one item
// larger than the whole budget still runs, alone. Work is admitted in the
// order it asks, so a large item is not passed over forever by small ones.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t budget) : budget_(budget) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Holds its cost from admission until it is dropped.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), cost_(other.cost_) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (budget_ != nullptr) budget_->release(cost_);
    }

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::uint64_t cost) : budget_(budget), cost_(cost) {}
    MemoryBudget* budget_;
    std::uint64_t cost_;
  };

  // Blocks until `cost` is admitted.
  Lease admit(std::uint64_t cost);
  // The costs admitted and not released.
  std::uint64_t held() const;

 private:
  void release(std::uint64_t cost);

  std::uint64_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;
  std::uint64_t next_ticket_ = 0;  // given to the next caller of admit
  std::uint64_t serving_ = 0;      // the ticket admitted next
};

}  // namespace tavro::cli
