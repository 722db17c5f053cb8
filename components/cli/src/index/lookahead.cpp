/*
 * Prepares items on worker threads ahead of an in-order consumer, and separately admits costly
 * work in ticket order. Workers take the next index once it lies below the limit and fits the
 * budget, run the callback unlocked, then advance the prefix the consumer waits for. Releasing
 * items moves the limit and gives back their costs, which wakes the workers again.
 */
#include "index/lookahead.hpp"

#include <algorithm>
#include <utility>

namespace tavro::cli {

Lookahead::Lookahead(std::size_t count, std::size_t window, unsigned threads,
                     std::function<void(std::size_t)> prepare, std::vector<std::uint64_t> costs,
                     std::uint64_t budget)
    : prepare_(std::move(prepare)),
      count_(count),
      window_(std::max<std::size_t>(window, 1)),
      limit_(std::min(count, window_)),
      costs_(std::move(costs)),
      budget_(budget),
      done_(count, false) {
  // A cost list of the wrong length is dropped, which turns the budget off and keeps costs_[item]
  // in range.
  if (costs_.size() != count_) costs_.clear();
  const std::size_t pool = std::min<std::size_t>(std::max(threads, 1U), std::max<std::size_t>(count, 1));
  workers_.reserve(pool);
  for (std::size_t t = 0; t < pool; ++t) workers_.emplace_back([this] { work(); });
}

Lookahead::~Lookahead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  more_.notify_all();
  workers_.clear();  // joins
}

void Lookahead::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    more_.wait(lock, [this] { return stop_ || next_ >= count_ || (next_ < limit_ && fits(next_)); });
    if (stop_ || next_ >= count_) return;
    const std::size_t item = next_++;
    if (!costs_.empty()) held_ += costs_[item];
    lock.unlock();
    prepare_(item);
    lock.lock();
    // Items may finish out of order: with 0 and 2 done the prefix is 1, and finishing 1 moves it
    // to 3.
    done_[item] = true;
    while (done_prefix_ < count_ && done_[done_prefix_]) ++done_prefix_;
    prepared_.notify_all();
  }
}

std::chrono::microseconds Lookahead::wait_until_prepared(std::size_t end) {
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  prepared_.wait(lock, [&] { return done_prefix_ >= std::min(end, count_); });
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
}

void Lookahead::release(std::size_t end) {
  {
    std::lock_guard lock(mutex_);
    // The limit never moves back: with 10 items and a window of 4, release(3) raises it from 4 to
    // 7.
    limit_ = std::min(count_, std::max(limit_, end + window_));
    // Only items already taken hold their cost.
    for (const std::size_t taken = std::min(end, next_); released_ < taken; ++released_) {
      if (!costs_.empty()) held_ -= costs_[released_];
    }
  }
  more_.notify_all();
}

bool Lookahead::fits(std::size_t item) const {
  return costs_.empty() || held_ == 0 || held_ + costs_[item] <= budget_;
}

MemoryBudget::Lease MemoryBudget::admit(std::uint64_t cost) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // An oversized item admitted alone leaves held_ above budget_, so that is tested first or the
  // subtraction would wrap.
  changed_.wait(lock, [&] { return serving_ == ticket && (held_ == 0 || (held_ <= budget_ && cost <= budget_ - held_)); });
  held_ += cost;
  ++serving_;
  lock.unlock();
  // The next in line may fit beside this one.
  changed_.notify_all();
  return Lease(this, cost);
}

std::uint64_t MemoryBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void MemoryBudget::release(std::uint64_t cost) {
  {
    std::lock_guard lock(mutex_);
    held_ -= cost;
  }
  changed_.notify_all();
}

}  // namespace tavro::cli
