#pragma once
// Work that leaves the UI thread reports back through these: an unbounded
// channel, a task queued on the UI thread, and a folder prompt that tests can
// replace.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavro::ui {

// Unbounded multi-producer channel. `receive` blocks until a value arrives or
// the channel is closed and empty.
template <class T>
class Channel {
 public:
  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
  }
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// A channel for exactly one value: later sends are dropped, and the
// receiver gets none once the sender has given up (`close`).
template <class T>
class OneShot {
 public:
  void send(T value) {
    if (sent_.exchange(true)) return;
    channel_.send(std::move(value));
    channel_.close();
  }
  void close() {
    sent_ = true;
    channel_.close();
  }
  std::optional<T> receive() { return channel_.receive(); }
  std::optional<T> try_receive() { return channel_.try_receive(); }

 private:
  std::atomic<bool> sent_{false};
  Channel<T> channel_;
};

// Runs `task` on the UI thread's event loop, after the events already queued.
void post_to_ui(std::function<void()> task);
// Runs `task` on the UI thread once `milliseconds` have passed.
void after(int milliseconds, std::function<void()> task);

// Asks the user for one folder; none when the prompt was dismissed.
struct PathPrompt {
  virtual ~PathPrompt() = default;
  virtual std::optional<std::filesystem::path> choose_folder(const std::string& title) = 0;
};
// The system's folder dialog.
struct DialogPathPrompt final : PathPrompt {
  std::optional<std::filesystem::path> choose_folder(const std::string& title) override;
};

}  // namespace tavro::ui
