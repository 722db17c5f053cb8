/*
 * Opens the store and, while it is busy, tries again until a time limit passes. A busy store is
 * recognised by the index code's error classifier; past the limit it is reported as a fixed user
 * message, which callers can test for afterwards.
 */
#include "tavro/cli/store_access.hpp"

#include <chrono>
#include <thread>

#include "tavro/cli/index_command.hpp"
#include "index/driver.hpp"

namespace tavro::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBusyRetryInterval = std::chrono::milliseconds(200);

Expected<store::Store, store::StoreError> open_once(const std::filesystem::path& db_path, store::Access access,
                                                    store::EngineThreads threads) {
  if (access == store::Access::ReadOnly) return store::Store::open_read_only(db_path, threads);
  return store::Store::open(db_path, threads);
}

}  // namespace

bool store_is_busy(const store::StoreError& error) {
  return classify_store_error(error).is<IndexError::IndexBusy>();
}

CommandError busy_store_error() { return CommandError::user(IndexError{IndexError::IndexBusy{}}.user_message()); }

// Busy is known only by its message text here, so this and busy_store_error must build it the same
// way.
bool is_busy_store_error(const CommandError& error) {
  const auto* user = error.get<CommandError::User>();
  return user != nullptr && user->message == IndexError{IndexError::IndexBusy{}}.user_message();
}

Expected<store::Store, CommandError> open_store_waiting(const std::filesystem::path& db_path, store::Access access,
                                                        store::EngineThreads threads,
                                                        std::optional<std::int64_t> give_up_seconds) {
  const std::int64_t limit = give_up_seconds.value_or(busy_store_give_up_seconds.load());
  const auto start = Clock::now();
  for (;;) {
    auto opened = open_once(db_path, access, threads);
    if (opened) return std::move(*opened);
    // Waiting is only for a busy store; other errors are returned at once.
    if (!store_is_busy(opened.error())) return unexpected(CommandError(std::move(opened).error()));
    // Tested after an attempt, so a limit of 0 still tries once. Whole seconds count: a limit of 1
    // gives up once 1000 ms have passed, after about five sleeps.
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() >= limit) {
      return unexpected(busy_store_error());
    }
    std::this_thread::sleep_for(kBusyRetryInterval);
  }
}

}  // namespace tavro::cli
