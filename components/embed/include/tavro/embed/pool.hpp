#pragma once
// The embedding worker pool: worker threads that each hold their own copy of
// the model and turn queued texts into vectors.

#include <cstddef>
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
// allowed), else min(available parallelism, 2), else 1.
std::size_t default_workers();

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
};
using ModelLoader = std::function<Expected<WorkerModel, EmbedError>(std::size_t worker_index)>;

class EmbedderPool {
 public:
  // Starts the pool over the model file (the default search when no path is
  // given).
  static Expected<EmbedderPool, EmbedError> create(std::size_t workers,
                                                   const std::optional<std::filesystem::path>& model_path);

  // Starts max(workers, 1) threads named "tavro-embed-N", each calling
  // `loader` with its index, and waits until all have reported. Any failure
  // closes the queue, joins the workers and returns the first error.
  static Expected<EmbedderPool, EmbedError> start(std::size_t workers, ModelLoader loader);

  EmbedderPool(EmbedderPool&&) noexcept;
  EmbedderPool& operator=(EmbedderPool&&) noexcept;
  EmbedderPool(const EmbedderPool&) = delete;
  EmbedderPool& operator=(const EmbedderPool&) = delete;
  // Without shutdown() this only closes the queue; the workers are left to
  // finish on their own.
  ~EmbedderPool();

  const std::string& model_id() const { return model_id_; }
  std::size_t dim() const { return dim_; }

  // Queues a job, blocking while the queue (twice the worker count) is full.
  // Hands the job back when the pool no longer accepts jobs.
  Expected<void, EmbedJob> submit(EmbedJob job);

  // The next finished job in completion order; none once no worker is left.
  std::optional<EmbedResult> next_result();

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
