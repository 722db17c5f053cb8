// The frame of one index run: open the store (waiting while another process
// holds it), register and lock the project, answer an unchanged workspace at
// once, otherwise run the phases and record how the run ended.
#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "tavro/app/registry.hpp"
#include "tavro/cli/index_command.hpp"
#include "tavro/fs/ignore_file.hpp"
#include "tavro/fs/text.hpp"
#include "index/digest.hpp"
#include "index/driver.hpp"
#include "index/dispatch.hpp"
#include "index/git.hpp"

namespace tavro::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Both retry loops sleep this long between attempts, so the default limit of 30 seconds allows at
// most about 150 of them.
constexpr auto kBusyRetryInterval = std::chrono::milliseconds(200);

// An unset cancel flag means the run cannot be cancelled, so the pointer is tested before it is
// read.
bool cancelled(const IndexOptions& options) { return options.cancel && options.cancel->load(); }

// The cast truncates: 29.9 seconds count as 29, so a limit of 30 is reached only after 30 full
// seconds, and a limit of 0 gives up at the first busy answer. The steady clock keeps changes of
// the system time out of the wait.
std::int64_t whole_seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

// Opens the default store; while another process holds it, retries every
// 200 ms until 30 whole seconds have passed since `start`.
Expected<store::Store, IndexError> open_store_with_retry(const IndexOptions& options,
                                                         const EventCallback& on_event, Clock::time_point start) {
  // The first attempt stands outside the loop so that the waiting events are sent once, and only
  // when the store really is busy.
  auto opened = store::Store::open_default();
  if (opened) return std::move(*opened);
  IndexError error = classify_store_error(std::move(opened).error());
  // Only a busy store is worth waiting for; every other error goes back to the caller at once.
  if (!error.is<IndexError::IndexBusy>() || whole_seconds_since(start) >= busy_store_give_up_seconds.load()) {
    return unexpected(std::move(error));
  }
  const std::string waiting = "Waiting for local index";
  on_event(IndexEvent::Phase{waiting});
  on_event(IndexEvent::Status{0.0F, waiting});
  // Cancellation is looked at only after a failed attempt, never during the sleep, so a cancel can
  // go unnoticed for 200 ms plus the next attempt. An attempt that succeeds returns the store even
  // if the flag was set meanwhile.
  if (cancelled(options)) return unexpected(IndexError::Cancelled{});
  for (;;) {
    std::this_thread::sleep_for(kBusyRetryInterval);
    opened = store::Store::open_default();
    if (opened) return std::move(*opened);
    error = classify_store_error(std::move(opened).error());
    if (!error.is<IndexError::IndexBusy>() || whole_seconds_since(start) >= busy_store_give_up_seconds.load()) {
      return unexpected(std::move(error));
    }
    if (cancelled(options)) return unexpected(IndexError::Cancelled{});
  }
}

// Records how a failed run ended. When the connection itself is gone (a
// re-attachment that did not succeed), attach again first: a failed run must
// not stay 'running'.
void record_failed_run(store::Store& store, std::int64_t project_id, const IndexError& error) {
  const char* state = error.is<IndexError::Cancelled>() ? "interrupted" : "failed";
  // A failed write is tried once more after re-attaching. Failures in here are only logged, so the
  // caller still returns the error that ended the run.
  if (store.mark_project_index_terminal(project_id, state, error.user_message())) return;
  if (auto reattached = reattach_store_with_retry(store); !reattached) {
    spdlog::warn("record failed index run: {}", reattached.error().display());
    return;
  }
  if (auto marked = store.mark_project_index_terminal(project_id, state, error.user_message()); !marked) {
    spdlog::warn("record failed index run: {}", marked.error().display());
  }
}

// Uses the same scheme as record_failed_run: try, re-attach, try once more, then only log, because
// the run's result is already settled.
void release_lock(store::Store& store, std::int64_t project_id) {
  if (store.release_project_lock(project_id)) return;
  if (auto reattached = reattach_store_with_retry(store); !reattached) {
    spdlog::warn("release project lock: {}", reattached.error().display());
    return;
  }
  if (auto released = store.release_project_lock(project_id); !released) {
    spdlog::warn("release project lock: {}", released.error().display());
  }
}

std::filesystem::path settle_root(const std::filesystem::path& given) {
  std::error_code ec;
  // Resolves links and dot components, so that different spellings of one folder give the same
  // root. It fails for a path that does not exist; the fallbacks below then only make the path
  // absolute where they can, without normalising it.
  std::filesystem::path canonical = std::filesystem::canonical(given, ec);
  if (!ec) return canonical;
  if (given.is_absolute()) return given;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::filesystem::path(".") / given;
  return cwd / given;
}

std::string current_branch(const std::filesystem::path& root) {
  // On a detached HEAD git prints "HEAD", which is then used as the branch name. "main" stands in
  // when git fails or prints nothing.
  auto output = git::run({"rev-parse", "--abbrev-ref", "HEAD"}, root);
  if (output && output->success()) {
    std::string branch = git::trim(fs::lossy_utf8(output->out));
    if (!branch.empty()) return branch;
  }
  return "main";
}

std::string project_name(const IndexOptions& options, const std::filesystem::path& root) {
  if (options.name && !options.name->empty()) return *options.name;
  // The last normal component, ignoring a trailing separator; a root such as
  // "/" has none.
  std::string last;
  // "/work/app/" yields "/", "work", "app" and an empty part; the first and last are skipped,
  // which leaves "app". A "." keeps the name found before it.
  for (const auto& part : root) {
    const std::string text = part.string();
    if (text.empty() || part == root.root_name() || part == root.root_directory()) continue;
    last = text == "." ? last : text;
  }
  // A path ending in ".." gives no usable name, so it gets the same fallback as a bare root.
  if (last.empty() || last == "..") return "project";
  return fs::lossy_utf8(last);
}

// Steps after the lock: digest, reuse or rebuild, and the final index state.
Expected<IndexOutcome, IndexError> run_locked(store::Store& store, std::int64_t project_id,
                                              const std::filesystem::path& root, const std::string& branch,
                                              const IndexOptions& options, const EventCallback& on_event) {
  const std::vector<std::string> exclude = build_exclude_set(fs::read_tavroignore(root), options.exclude);
  const std::string fingerprint = source_tree_digest(root, branch, options.include_tests, exclude);

  // The reuse path returns before the project is marked running, so an unchanged workspace goes
  // through neither the phases nor the checkpoint.
  auto current = store.project_index_is_current(project_id, fingerprint);
  if (!current) return unexpected(classify_store_error(std::move(current).error()));
  if (*current) {
    auto outcome = existing_index_outcome(store, project_id);
    if (!outcome) return unexpected(classify_store_error(std::move(outcome).error()));
    outcome->reused_existing = true;
    return std::move(*outcome);
  }

  // The digest was taken before the phases, and the same value is passed here and to the ready
  // mark, so both describe the tree as it was at the start.
  if (auto running = store.mark_project_index_running(project_id, fingerprint); !running) {
    return unexpected(classify_store_error(std::move(running).error()));
  }
  auto outcome = run_index_inner(store, project_id, root, options, on_event);
  if (!outcome) {
    record_failed_run(store, project_id, outcome.error());
  } else if (auto ready = store.mark_project_index_ready(project_id, fingerprint); !ready) {
    // A run whose phases succeeded still counts as failed if it cannot be marked ready. The error
    // is recorded first and moved into the outcome afterwards.
    IndexError error = IndexError::Store{std::move(ready).error()};
    record_failed_run(store, project_id, error);
    outcome = unexpected(std::move(error));
  }
  // The run's rows belong in the database file: in the write-ahead log one
  // damaged byte makes the whole store unopenable.
  if (auto checkpointed = store.checkpoint(); !checkpointed) {
    // The checkpoint is attempted after failed runs too, and its own failure leaves the outcome as
    // it is.
    spdlog::warn("checkpoint after index run: {}", checkpointed.error().display());
  }
  return outcome;
}

}  // namespace

Expected<void, IndexError> reattach_store_with_retry(store::Store& store) {
  // The wait has its own clock, so a re-attachment late in a long run still gets the full limit.
  // No cancel flag is consulted here.
  const Clock::time_point start = Clock::now();
  for (;;) {
    auto refreshed = store.refresh_connection();
    if (refreshed) return {};
    IndexError error = classify_store_error(std::move(refreshed).error());
    if (!error.is<IndexError::IndexBusy>() || whole_seconds_since(start) >= busy_store_give_up_seconds.load()) {
      return unexpected(std::move(error));
    }
    std::this_thread::sleep_for(kBusyRetryInterval);
  }
}

Expected<IndexOutcome, IndexError> run_index_with_events(const IndexOptions& options,
                                                         const EventCallback& on_event) {
  const Clock::time_point start = Clock::now();
  auto opened = open_store_with_retry(options, on_event, start);
  if (!opened) return unexpected(std::move(opened).error());
  store::Store store = std::move(*opened);

  const std::filesystem::path root = settle_root(options.root);
  const std::string branch = current_branch(root);
  const std::string name = project_name(options, root);

  // The project must exist before locking, since the lock is keyed by its id. A run turned away by
  // the lock has therefore already registered the project.
  auto project = store.ensure_project(name, root);
  if (!project) return unexpected(classify_store_error(std::move(project).error()));
  const std::int64_t project_id = *project;

  // last_opened_at 0 keeps an existing entry's time.
  if (auto recorded = app::record_project(app::ProjectEntry{name, root, project_id, 0}); !recorded) {
    return unexpected(IndexError::ProjectRegistry{std::move(recorded).error()});
  }

  if (auto lock = store.acquire_project_lock(project_id); !lock) {
    store::StoreError error = std::move(lock).error();
    // Only a lock that is already held becomes AlreadyRunning, with the holder's pid and time;
    // other lock errors are passed on as store errors.
    if (const auto* locked = error.get<store::StoreError::ProjectLocked>()) {
      return unexpected(IndexError::AlreadyRunning{locked->pid, locked->acquired_at});
    }
    return unexpected(IndexError::Store{std::move(error)});
  }

  // The result is held in a variable rather than returned directly, so that the lock is released
  // after success, failure and reuse alike. An early return between these lines would leave the
  // project locked.
  auto result = run_locked(store, project_id, root, branch, options, on_event);
  release_lock(store, project_id);
  return result;
}

Expected<IndexOutcome, IndexError> run_index(const IndexOptions& options) {
  return run_index_with_events(options, [](IndexEvent event) { print_event(std::move(event)); });
}

}  // namespace tavro::cli
