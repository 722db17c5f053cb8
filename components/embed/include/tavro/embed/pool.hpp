#pragma once
// The embedding worker pool: worker threads that each hold their own copy of
// the model and turn queued texts into vectors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/embed/error.hpp"

namespace tavro::embed {

inline constexpr const char* DEFAULT_MODEL_FILE = "qwen3-embedding-0.6b-q8_0.gguf";

// Where the model file is: TAVRO_EMBED_MODEL alone when set; otherwise
// Contents/Resources/models of the bundle around the running program, then
// $HOME/.tavro/models. Fails with NotFound listing every path tried.
Expected<std::filesystem::path, EmbedError> resolve_model_path(
    const std::optional<std::filesystem::path>& explicit_path);

// Whether the default search finds the model file.
bool default_model_available();

// What tells one model file from another without reading it: its path, size
// and modification time. A changed identity means vectors made before may
// come from another model.
std::string model_file_identity(const std::filesystem::path& path);
// The identity of the model the default search finds, "none" without one.
std::string default_model_identity();

// TAVRO_EMBED_WORKERS when it is a positive decimal integer (leading '+'
// allowed), else the available parallelism, else 1.
std::size_t default_workers();

// Threads per worker's context for a pool of `workers`: the cores shared out
// so that workers x threads never exceeds them, at least 1.
std::int32_t threads_per_worker(std::size_t workers);

struct EmbedJob {
  std::string text;
  std::size_t index = 0;  // the caller's position of the text
};

struct EmbedResult {
  std::size_t index = 0;
  Expected<std::vector<float>, EmbedError> vector;
};

// What one worker has loaded: the model's id, its vector width and the
// function that embeds one text. Each worker loads its own.
struct WorkerModel {
  std::string model_id;
  std::size_t dim = 0;
  std::function<Expected<std::vector<float>, EmbedError>(const std::string&)> embed;
  // Optional: makes the work under way end soon (any thread may call it).
  std::function<void()> interrupt{};
};
using ModelLoader = std::function<Expected<WorkerModel, EmbedError>(std::size_t worker_index)>;

class EmbedderPool {
 public:
  // Starts the pool over the model file (the default search when no path is
  // given).
  static Expected<EmbedderPool, EmbedError> create(std::size_t workers,
                                                   const std::optional<std::filesystem::path>& model_path);
  // The same with the context size and threads per worker given; create
  // uses 2048 tokens and threads_per_worker(workers).
  static Expected<EmbedderPool, EmbedError> create_with(std::size_t workers,
                                                        const std::optional<std::filesystem::path>& model_path,
                                                        std::uint32_t n_ctx, std::int32_t threads);

  // Starts max(workers, 1) threads named "tavro-embed-N", each calling
  // `loader` with its index, and waits until all have reported. Any failure
  // closes the queue, joins the workers and returns the first error.
  static Expected<EmbedderPool, EmbedError> start(std::size_t workers, ModelLoader loader);

  EmbedderPool(EmbedderPool&&) noexcept;
  EmbedderPool& operator=(EmbedderPool&&) noexcept;
  EmbedderPool(const EmbedderPool&) = delete;
  EmbedderPool& operator=(const EmbedderPool&) = delete;
  // Without shutdown() this abandons the pool without waiting: each worker
  // ends after at most the work it has under way.
  ~EmbedderPool();

  const std::string& model_id() const { return model_id_; }
  std::size_t dim() const { return dim_; }

  // Queues a job, blocking while the queue (twice the worker count) is full.
  // Hands the job back when the pool no longer accepts jobs.
  Expected<void, EmbedJob> submit(EmbedJob job);

  // The next finished job in completion order; none once no worker is left.
  std::optional<EmbedResult> next_result();

  // The same, waiting at most `limit`: `closed` tells an empty answer after
  // every worker has ended from one that only timed out.
  struct Waited {
    std::optional<EmbedResult> result;
    bool closed = false;
  };
  Waited next_result_within(std::chrono::milliseconds limit);

  // For a run that stops early: no further jobs are accepted, the queued
  // ones are dropped and the work under way is interrupted, so that a
  // following shutdown returns as soon as the workers notice (their last
  // results are failures nobody needs to read).
  void abandon();

  // Closes the queue and joins every worker after it has finished the jobs
  // already queued.
  void shutdown();

  struct Shared;

 private:
  EmbedderPool() = default;
  void close_and_release();

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  std::string model_id_;
  std::size_t dim_ = 0;
};

}  // namespace tavro::embed
