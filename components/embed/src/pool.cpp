/*
 * Finds the embedding model file and runs a pool of worker threads, each holding its own loaded
 * model. Jobs pass from submit through a bounded queue to a free worker, and results return
 * through an unbounded queue in the order they finish, matched to their job by index. Queues and
 * counters sit in one Shared block behind one mutex, co-owned by the pool and its workers. start
 * hands out a pool only after hearing from every worker; shutdown finishes queued jobs and joins,
 * while abandon and destruction drop them without waiting.
 */
#include "tavro/embed/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include "engine_use.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/embed/embedder.hpp"

namespace tavro::embed {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 0x6, so 0xC3 0xA9 is two bytes long. A
    // stray continuation byte such as 0xA9 gives 0 and fails, as does a sequence cut off by the
    // end of the text.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::optional<fs::path> bundle_models_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (fs::path p = exe; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "Contents") return p / "Resources" / "models";
    // The parent of "/" is "/" itself, so without this check the walk would never end.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The first source that applies decides: an explicit path, then a TAVRO_EMBED_MODEL value that is
// valid UTF-8, each final even when no file is there. Only without both are the bundle and then
// the home folder searched. The error lists the paths tried, which is an empty list when neither
// folder is known.
Expected<fs::path, EmbedError> resolve_model_path(const std::optional<fs::path>& explicit_path) {
  if (explicit_path) {
    if (is_file(*explicit_path)) return *explicit_path;
    return unexpected(EmbedError::not_found({*explicit_path}));
  }
  if (const auto env = platform::env("TAVRO_EMBED_MODEL"); env.set && valid_utf8(env.value)) {
    if (is_file(env.value)) return fs::path(env.value);
    return unexpected(EmbedError::not_found({fs::path(env.value)}));
  }
  std::vector<fs::path> tried;
  if (const auto models = bundle_models_folder()) {
    const fs::path exact = *models / DEFAULT_MODEL_FILE;
    if (is_file(exact)) return exact;
    std::error_code ec;
    for (fs::directory_iterator it(*models, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (valid_utf8(name) && equals_ignoring_ascii_case(name, DEFAULT_MODEL_FILE) && is_file(it->path())) {
        return it->path();
      }
    }
    tried.push_back(exact);
  }
  if (const auto home = platform::env("HOME"); home.set) {
    const fs::path candidate = fs::path(home.value) / ".tavro" / "models" / DEFAULT_MODEL_FILE;
    if (is_file(candidate)) return candidate;
    tried.push_back(candidate);
  }
  return unexpected(EmbedError::not_found(std::move(tried)));
}

bool default_model_available() { return resolve_model_path(std::nullopt).has_value(); }

// Joins path, size and modification time on three lines without reading the contents, so a file
// rewritten in place gets a new identity once its size or time changes. A part that cannot be read
// becomes "?".
std::string model_file_identity(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const std::string size_text = ec ? "?" : std::to_string(size);
  const auto modified = fs::last_write_time(path, ec);
  const std::string time_text = ec ? "?" : std::to_string(modified.time_since_epoch().count());
  return path.string() + "\n" + size_text + "\n" + time_text;
}

std::string default_model_identity() {
  const auto path = resolve_model_path(std::nullopt);
  return path ? model_file_identity(*path) : std::string("none");
}

std::size_t default_workers() {
  if (const auto env = platform::env("TAVRO_EMBED_WORKERS"); env.set) {
    std::string_view digits = env.value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Anything but a whole positive number falls back to the core count: "+4" gives 4, the plus
    // having been removed because from_chars takes none, while "0", "4x" and an overflowing number
    // are ignored.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && value > 0) return value;
  }
  // One single-threaded worker per core: the engine's threads of one
  // context meet at a barrier after every step of its graph, which on a busy
  // machine waits for the slowest of them to be scheduled (bench/RESULTS.md,
  // "Embedding step at the engine's speed").
  const unsigned cpus = platform::available_parallelism();
  return cpus == 0 ? 1 : cpus;
}

// Splits the cores evenly, rounding down: 16 cores over 3 workers give 5 threads each, and 4 cores
// over 8 workers give 0, raised to 1.
std::int32_t threads_per_worker(std::size_t workers) {
  const unsigned cpus = platform::available_parallelism();
  const std::size_t share = cpus / std::max<std::size_t>(workers, 1);
  return static_cast<std::int32_t>(std::clamp<std::size_t>(share, 1, 512));
}

// Guarded by mutex once the threads run. Each worker holds a shared_ptr to it, so a detached
// worker can still finish after the pool is gone.
struct EmbedderPool::Shared {
  std::mutex mutex;
  std::condition_variable job_ready;   // workers wait for jobs or closing
  std::condition_variable job_taken;   // submitters wait for room
  std::condition_variable result_ready;
  std::condition_variable reported;
  std::deque<EmbedJob> jobs;
  std::deque<EmbedResult> results;
  std::size_t capacity = 2;
  bool accepting = true;
  std::vector<std::function<void()>> interrupts;  // of the workers that have one
  // Falls as workers end, including those whose load failed; zero tells waiting callers that
  // nothing more will come.
  std::size_t live_workers = 0;
  std::vector<std::optional<Expected<WorkerModel, EmbedError>>> reports;  // per worker, until started
  std::vector<std::size_t> report_order;  // worker indexes in the order they reported
};

namespace {

void worker_main(const std::shared_ptr<EmbedderPool::Shared>& shared, std::size_t index, const ModelLoader& loader) {
  const std::string name = "tavro-embed-" + std::to_string(index);
  // Linux allows 15 characters plus the terminator and rejects longer names; after the
  // 12-character prefix that leaves three digits of the index.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());

  std::optional<Expected<WorkerModel, EmbedError>> loaded;
  // An exception has to become a report: escaping the thread it would end the process, and start
  // waits for one report per worker.
  try {
    loaded.emplace(loader(index));
  } catch (const std::exception& e) {
    loaded.emplace(unexpected(EmbedError::llama(e.what())));
  } catch (...) {
    loaded.emplace(unexpected(EmbedError::llama("worker dropped ready signal before reporting")));
  }
  WorkerModel model;
  const bool ready = loaded->has_value();
  if (ready) model = **loaded;
  {
    std::lock_guard lock(shared->mutex);
    if (ready && model.interrupt) shared->interrupts.push_back(model.interrupt);
    shared->reports[index] = std::move(loaded);
    shared->report_order.push_back(index);
  }
  shared->reported.notify_all();

  if (ready) {
    for (;;) {
      EmbedJob job;
      {
        std::unique_lock lock(shared->mutex);
        shared->job_ready.wait(lock, [&] { return !shared->jobs.empty() || !shared->accepting; });
        // Jobs are checked before closing, so after shutdown the workers still drain what was
        // queued; abandon empties the queue itself.
        if (shared->jobs.empty()) break;
        job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
      }
      shared->job_taken.notify_one();
      EmbedResult result{job.index, unexpected(EmbedError::llama("embedding failed"))};
      try {
        result.vector = model.embed(job.text);
      } catch (const std::exception& e) {
        result.vector = unexpected(EmbedError::llama(e.what()));
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->results.push_back(std::move(result));
      }
      shared->result_ready.notify_one();
    }
  }
  {
    std::lock_guard lock(shared->mutex);
    --shared->live_workers;
  }
  shared->result_ready.notify_all();
  shared->job_taken.notify_all();
}

}  // namespace

Expected<EmbedderPool, EmbedError> EmbedderPool::create(std::size_t workers,
                                                        const std::optional<fs::path>& model_path) {
  return create_with(workers, model_path, 2048, threads_per_worker(workers));
}

Expected<EmbedderPool, EmbedError> EmbedderPool::create_with(std::size_t workers,
                                                             const std::optional<fs::path>& model_path,
                                                             std::uint32_t n_ctx, std::int32_t threads) {
  auto path = resolve_model_path(model_path);
  if (!path) return unexpected(std::move(path).error());
  const fs::path found = *path;
  return start(workers, [found, n_ctx, threads](std::size_t) -> Expected<WorkerModel, EmbedError> {
    auto loaded = Embedder::load_with(found, n_ctx, threads);
    if (!loaded) return unexpected(std::move(loaded).error());
    auto embedder = std::make_shared<Embedder>(std::move(*loaded));
    WorkerModel model{embedder->model_id(), embedder->dim(),
                      [embedder](const std::string& text) { return embedder->embed_one(text); }};
    // Weak: the worker alone keeps its embedder, and frees it when it ends.
    model.interrupt = [weak = std::weak_ptr<Embedder>(embedder)] {
      if (const auto held = weak.lock()) held->interrupt();
    };
    return model;
  });
}

Expected<EmbedderPool, EmbedError> EmbedderPool::start(std::size_t workers, ModelLoader loader) {
  const std::size_t count = std::max<std::size_t>(workers, 1);
  ++detail::pools_started;
  EmbedderPool pool;
  pool.shared_ = std::make_shared<Shared>();
  pool.shared_->capacity = count * 2;
  pool.shared_->reports.resize(count);
  pool.shared_->live_workers = count;
  auto shared_loader = std::make_shared<ModelLoader>(std::move(loader));
  for (std::size_t i = 0; i < count; ++i) {
    try {
      pool.threads_.emplace_back([shared = pool.shared_, i, shared_loader] { worker_main(shared, i, *shared_loader); });
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(pool.shared_->mutex);
        // Threads i and up never ran and cannot count themselves out: with 4 wanted and a failure
        // at i = 2, this removes 2 and the two started ones remove themselves.
        pool.shared_->live_workers -= count - i;
      }
      pool.shutdown();
      return unexpected(EmbedError::llama("spawn worker " + std::to_string(i) + ": " + e.what()));
    }
  }

  std::optional<EmbedError> failure;
  {
    std::unique_lock lock(pool.shared_->mutex);
    pool.shared_->reported.wait(lock, [&] { return pool.shared_->report_order.size() == count; });
    // The first failure to arrive is the one reported.
    for (const std::size_t i : pool.shared_->report_order) {
      if (!pool.shared_->reports[i]->has_value()) {
        failure = pool.shared_->reports[i]->error();
        break;
      }
    }
    if (!failure) {
      const auto& first = pool.shared_->reports[pool.shared_->report_order.front()]->value();
      pool.model_id_ = first.model_id;
      pool.dim_ = first.dim;
    }
    // The reports hold copies of the workers' models; dropping them leaves each worker as the sole
    // owner of its embedder.
    pool.shared_->reports.clear();
  }
  if (failure) {
    pool.shutdown();
    return unexpected(std::move(*failure));
  }
  return pool;
}

// The moved-from pool has a null shared_, which the methods below treat as closed: submit hands
// the job back and next_result returns nothing.
EmbedderPool::EmbedderPool(EmbedderPool&&) noexcept = default;

EmbedderPool& EmbedderPool::operator=(EmbedderPool&& other) noexcept {
  if (this != &other) {
    // Assigning over a vector that still holds joinable threads would end the process, so this
    // pool's own threads are detached first.
    close_and_release();
    shared_ = std::move(other.shared_);
    threads_ = std::move(other.threads_);
    model_id_ = std::move(other.model_id_);
    dim_ = other.dim_;
  }
  return *this;
}

EmbedderPool::~EmbedderPool() { close_and_release(); }

void EmbedderPool::close_and_release() {
  abandon();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
  threads_.clear();
}

// Blocks while the queue is full, at two jobs per worker, and gives the job back when the pool is
// closed or all workers have ended. Unread results never block it, since their queue has no limit.
Expected<void, EmbedJob> EmbedderPool::submit(EmbedJob job) {
  if (!shared_) return unexpected(std::move(job));
  {
    std::unique_lock lock(shared_->mutex);
    shared_->job_taken.wait(lock, [&] {
      return !shared_->accepting || shared_->live_workers == 0 || shared_->jobs.size() < shared_->capacity;
    });
    if (!shared_->accepting || shared_->live_workers == 0) return unexpected(std::move(job));
    shared_->jobs.push_back(std::move(job));
  }
  shared_->job_ready.notify_one();
  return {};
}

// Blocks as long as a worker lives and no result is there, even with no job queued, so a caller
// must count its results or close the pool first. Results left after shutdown can still be read.
std::optional<EmbedResult> EmbedderPool::next_result() {
  if (!shared_) return std::nullopt;
  std::unique_lock lock(shared_->mutex);
  shared_->result_ready.wait(lock, [&] { return !shared_->results.empty() || shared_->live_workers == 0; });
  if (shared_->results.empty()) return std::nullopt;
  EmbedResult result = std::move(shared_->results.front());
  shared_->results.pop_front();
  return result;
}

// Tells three outcomes apart: a default Waited for a timeout, an empty one flagged true once the
// workers have ended and the results are used up, and one with a result flagged false.
EmbedderPool::Waited EmbedderPool::next_result_within(std::chrono::milliseconds limit) {
  if (!shared_) return Waited{std::nullopt, true};
  std::unique_lock lock(shared_->mutex);
  const bool ready = shared_->result_ready.wait_for(
      lock, limit, [&] { return !shared_->results.empty() || shared_->live_workers == 0; });
  if (!ready) return Waited{};
  if (shared_->results.empty()) return Waited{std::nullopt, true};
  Waited waited{std::move(shared_->results.front()), false};
  shared_->results.pop_front();
  return waited;
}

void EmbedderPool::abandon() {
  if (!shared_) return;
  std::vector<std::function<void()>> interrupts;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->accepting = false;
    shared_->jobs.clear();
    // Copied so that the callbacks run without the mutex, which a worker needs to store its
    // result.
    interrupts = shared_->interrupts;
  }
  for (const auto& interrupt : interrupts) interrupt();
  shared_->job_ready.notify_all();
  shared_->job_taken.notify_all();
}

// Lets queued jobs finish, then joins; a second call finds no threads and returns.
void EmbedderPool::shutdown() {
  if (shared_) {
    {
      std::lock_guard lock(shared_->mutex);
      // Set under the mutex, because a worker between testing its condition and going to sleep
      // would otherwise miss the wake-up.
      shared_->accepting = false;
    }
    shared_->job_ready.notify_all();
    shared_->job_taken.notify_all();
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace tavro::embed
