/*
 * Loads a GGUF model through llama.cpp and turns texts into vectors scaled to unit length. Loading
 * resolves the path, prepares the process-wide backend and log routing, then builds model, context
 * and thread pool inside one heap object. Embedding a text tokenizes it, cuts it to what one
 * decode may hold, decodes it as a single sequence and normalizes the pooled result. Exceptions
 * from the engine are turned into error values on both paths. An atomic flag, polled during
 * decoding, lets another thread stop the work.
 */
#include "tavro/embed/embedder.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>
#include <mutex>
#include <string_view>

#include <ggml-cpu.h>
#include <llama.h>
#include <spdlog/spdlog.h>

#include "engine_use.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/embed/pool.hpp"

namespace tavro::embed {

namespace detail {
std::atomic<std::uint64_t> pools_started = 0;
// Raised at the start of each embed_one call, so empty and failing texts count too.
std::atomic<std::uint64_t> texts_embedded = 0;
}  // namespace detail

struct LoadedModel {
  llama_model* model = nullptr;
  llama_context* context = nullptr;
  // The context's own threads, kept between decodes: without one the engine
  // starts and stops its threads on every decode.
  ggml_threadpool* threadpool = nullptr;
  // Read by the engine between the steps of a decode; set, the decode stops.
  std::atomic<bool> interrupted = false;

  // Members may still be null when loading stopped halfway. The context goes first because it uses
  // both the thread pool and the model.
  ~LoadedModel() {
    if (context != nullptr) llama_free(context);
    if (threadpool != nullptr) ggml_threadpool_free(threadpool);
    if (model != nullptr) llama_model_free(model);
  }
};

namespace {

constexpr std::int32_t kMaxTokens = 512;

// The most tokens one decode may hold for this context and model: a batch
// over n_batch or n_ubatch, the context or the model's position table makes
// the engine abort the whole process instead of failing.
std::int32_t token_limit(const llama_context* context, const llama_model* model) {
  // Held in 64 bits so that the unsigned sizes compare without wrapping. A context of 256 tokens
  // lowers the limit from 512 to 256.
  std::int64_t limit = kMaxTokens;
  for (const std::uint32_t size : {llama_n_batch(context), llama_n_ubatch(context), llama_n_ctx(context)}) {
    limit = std::min<std::int64_t>(limit, size);
  }
  // A training length of zero or less sets no limit.
  if (const std::int32_t trained = llama_model_n_ctx_train(model); trained > 0) {
    limit = std::min<std::int64_t>(limit, trained);
  }
  return static_cast<std::int32_t>(limit);
}

// The engine throws from some of its failures (allocation, malformed
// files); none of them may leave the embedder.
template <class T, class Body>
Expected<T, EmbedError> guarded(const char* step, Body body) {
  // Errors the body returns itself pass through unchanged; a thrown one gains the step as prefix,
  // such as "load: " plus its text.
  try {
    return body();
  } catch (const std::exception& e) {
    return unexpected(EmbedError::llama(std::string(step) + ": " + e.what()));
  } catch (...) {
    return unexpected(EmbedError::llama(std::string(step) + ": unknown engine failure"));
  }
}

std::once_flag g_log_routing;
std::mutex g_init_lock;
bool g_backend_ready = false;

// A real function is needed to silence the engine, since a null callback makes it log to standard
// error.
void drop_log(ggml_log_level, const char*, void*) {}

bool interrupted(void* data) { return static_cast<const std::atomic<bool>*>(data)->load(std::memory_order_relaxed); }

// Engine messages go into the structured log when asked for, and are dropped
// otherwise: they must never reach standard error.
void forward_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  // Engine messages usually carry their own line break, which the structured log adds itself.
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  const auto spd_level = level == GGML_LOG_LEVEL_ERROR  ? spdlog::level::err
                         : level == GGML_LOG_LEVEL_WARN ? spdlog::level::warn
                                                        : spdlog::level::debug;
  spdlog::log(spd_level, "llama: {}", line);
}

// Decided once, at the first load: TAVRO_LLAMA_LOGS set (even empty) forwards.
void route_engine_logs() {
  std::call_once(g_log_routing, [] {
    const auto callback = platform::env("TAVRO_LLAMA_LOGS").set ? forward_log : drop_log;
    llama_log_set(callback, nullptr);
    ggml_log_set(callback, nullptr);
  });
}

void ensure_backend() {
  // Routing comes before the backend starts, so that its first messages already reach the chosen
  // callback.
  route_engine_logs();
  std::lock_guard lock(g_init_lock);
  if (!g_backend_ready) {
    llama_backend_init();
    // Set after the call returns: if initialization throws, the next load tries again. The lock
    // keeps workers that load at the same time from initializing twice.
    g_backend_ready = true;
  }
}

}  // namespace

std::int32_t default_embed_threads() {
  const unsigned cpus = platform::available_parallelism();
  return cpus == 0 ? 8 : static_cast<std::int32_t>(std::min(cpus, 8u));
}

Embedder::Embedder(std::unique_ptr<LoadedModel> model, std::size_t dim) : model_(std::move(model)), dim_(dim) {}
// Defaulted here, where LoadedModel is complete, because unique_ptr needs the full type to delete
// it. A moved-from Embedder holds no model and must not embed or interrupt.
Embedder::Embedder(Embedder&&) noexcept = default;
Embedder& Embedder::operator=(Embedder&&) noexcept = default;
Embedder::~Embedder() = default;

Expected<Embedder, EmbedError> Embedder::load_with(const std::optional<std::filesystem::path>& model_path,
                                                   std::uint32_t n_ctx, std::int32_t n_threads) {
  auto path = resolve_model_path(model_path);
  if (!path) return unexpected(std::move(path).error());
  // The path is resolved outside the guard, so a missing model keeps its NotFound error with the
  // searched paths.
  return guarded<Embedder>("load", [&] { return load_resolved(*path, n_ctx, n_threads); });
}

Expected<Embedder, EmbedError> Embedder::load_resolved(const std::filesystem::path& path, std::uint32_t n_ctx,
                                                       std::int32_t n_threads) {
  ensure_backend();

  // Owned from the start, so each early return below frees whatever has been loaded so far.
  auto loaded = std::make_unique<LoadedModel>();
  llama_model_params model_params = llama_model_default_params();
  // The largest 32-bit int exceeds any real layer count and so asks for all layers to be
  // offloaded.
  model_params.n_gpu_layers = 2147483647;
  loaded->model = llama_model_load_from_file(path.c_str(), model_params);
  if (loaded->model == nullptr) {
    return unexpected(EmbedError::llama("load_from_file(" + path.string() + "): failed to load model"));
  }
  const std::int32_t width = llama_model_n_embd(loaded->model);
  // The width is later cast to an unsigned size, where a negative value would become enormous.
  if (width < 0) {
    return unexpected(EmbedError::llama("n_embd negative: out of range integral type conversion attempted"));
  }

  llama_context_params context_params = llama_context_default_params();
  context_params.embeddings = true;
  // Pooling gives one vector per sequence, which embed_text fetches after the decode.
  context_params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  context_params.n_threads = n_threads;
  context_params.n_threads_batch = n_threads;
  // Zero leaves the library's default context size in place.
  if (n_ctx != 0) context_params.n_ctx = n_ctx;
  // A context of 2048 gives a batch of 2048, one of 256 gives 512; token_limit still applies the
  // smaller context.
  context_params.n_batch = std::max<std::uint32_t>(n_ctx, 512);
  loaded->context = llama_init_from_model(loaded->model, context_params);
  if (loaded->context == nullptr) {
    return unexpected(EmbedError::llama("new_context: failed to create the context"));
  }
  if (n_threads > 1) {
    ggml_threadpool_params pool_params = ggml_threadpool_params_default(n_threads);
    // The engine's threads take the name of the thread that starts them:
    // "tavro-embed-N" belongs to the pool's workers alone.
    char name[16] = {};
    const bool named = pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
                       std::string_view(name).starts_with("tavro-embed-");
    // Skips the 12 characters of "tavro-embed-", so "tavro-embed-3" becomes "tavro-llama-3" while
    // the threads start. Linux refuses names over 15 characters, hence the cut.
    if (named) pthread_setname_np(pthread_self(), ("tavro-llama-" + std::string(name + 12)).substr(0, 15).c_str());
    loaded->threadpool = ggml_threadpool_new(&pool_params);
    if (named) pthread_setname_np(pthread_self(), name);
    // Without a pool of its own the context still works, only slower.
    if (loaded->threadpool != nullptr) llama_attach_threadpool(loaded->context, loaded->threadpool, loaded->threadpool);
  }
  // The engine keeps this address. It stays valid when the Embedder moves, because only the
  // pointer to the heap object changes hands.
  llama_set_abort_callback(loaded->context, interrupted, &loaded->interrupted);
  return Embedder(std::move(loaded), static_cast<std::size_t>(width));
}

Expected<Embedder, EmbedError> Embedder::load(const std::optional<std::filesystem::path>& model_path) {
  return load_with(model_path, 2048, default_embed_threads());
}

Expected<std::vector<float>, EmbedError> Embedder::embed_one(std::string_view text) {
  ++detail::texts_embedded;
  return guarded<std::vector<float>>("embed", [&] { return embed_text(text); });
}

Expected<std::vector<std::vector<float>>, EmbedError> Embedder::embed_batch(const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  for (const std::string& text : texts) {
    auto vector = embed_one(text);
    if (!vector) return unexpected(std::move(vector).error());
    vectors.push_back(std::move(*vector));
  }
  return vectors;
}

// Touches just the atomic flag, so it can run beside a decode; the Embedder must not be moved or
// destroyed meanwhile. Nothing here resets the flag.
void Embedder::interrupt() { model_->interrupted.store(true, std::memory_order_relaxed); }

Expected<std::vector<float>, EmbedError> Embedder::embed_text(std::string_view text) {
  if (text.empty()) return std::vector<float>(dim_, 0.0F);
  if (text.find('\0') != std::string_view::npos) {
    return unexpected(EmbedError::llama("tokenize: text contains a zero byte"));
  }
  const llama_vocab* vocab = llama_model_get_vocab(model_->model);
  // The tokenizer takes a 32-bit length, so the size is checked before the cast.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return unexpected(EmbedError::llama("tokenize: text too long"));
  const auto length = static_cast<std::int32_t>(text.size());
  // Room for one token per byte plus a few special ones, which normally avoids a second pass.
  std::vector<llama_token> tokens(text.size() + 8);
  std::int32_t count = llama_tokenize(vocab, text.data(), length, tokens.data(),
                                      static_cast<std::int32_t>(tokens.size()), true, true);
  // A negative count is the size needed: -20 means retry with 20 slots. INT32_MIN signals overflow
  // and cannot be negated, so it falls through to the failure.
  if (count < 0 && count != INT32_MIN) {
    tokens.resize(static_cast<std::size_t>(-count));
    count = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                           true, true);
  }
  if (count < 0) return unexpected(EmbedError::llama("tokenize: tokenisation failed"));
  if (count == 0) return std::vector<float>(dim_, 0.0F);

  // Later tokens are dropped: with a limit of 512, a text of 700 tokens is represented by its
  // first 512.
  const std::int32_t kept = std::min(count, token_limit(model_->context, model_->model));
  llama_batch batch = llama_batch_init(kept, 0, 1);
  // Frees the batch on each way out, including the error returns and an exception.
  struct BatchGuard {
    llama_batch& batch;
    ~BatchGuard() { llama_batch_free(batch); }
  } guard{batch};
  for (std::int32_t i = 0; i < kept; ++i) {
    batch.token[i] = tokens[static_cast<std::size_t>(i)];
    batch.pos[i] = i;
    batch.n_seq_id[i] = 1;
    // All tokens belong to sequence 0, the one whose pooled vector is read below.
    batch.seq_id[i][0] = 0;
    batch.logits[i] = i == kept - 1 ? 1 : 0;
  }
  batch.n_tokens = kept;

  // Positions restart at 0 for each text, so state left by the previous one must go first or it
  // would mix into this result.
  llama_memory_clear(llama_get_memory(model_->context), true);
  if (const std::int32_t status = llama_decode(model_->context, batch); status != 0) {
    // Status 2 is the engine's answer when the abort callback returned true.
    if (status == 2) return unexpected(EmbedError::llama("decode: interrupted"));
    return unexpected(EmbedError::llama("decode: status " + std::to_string(status)));
  }
  const float* pooled = llama_get_embeddings_seq(model_->context, 0);
  if (pooled == nullptr) return unexpected(EmbedError::llama("embeddings_seq_ith(0): no pooled embedding"));

  // Copied because the engine owns the buffer and reuses it for the next decode.
  std::vector<float> vector(pooled, pooled + dim_);
  float sum = 0.0F;
  for (const float value : vector) sum += value * value;
  // Values 3 and 4 sum to 25 and become 0.6 and 0.8. A zero or NaN sum skips the division and
  // leaves the vector as it is.
  if (sum > 0.0F && !std::isnan(sum)) {
    const float norm = std::sqrt(sum);
    for (float& value : vector) value /= norm;
  }
  return vector;
}

}  // namespace tavro::embed
