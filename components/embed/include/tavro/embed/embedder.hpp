#pragma once
// One loaded embedding model with one inference context: turns a text into a
// unit-length vector of the model's width (mean pooling over its tokens).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/embed/error.hpp"

namespace tavro::embed {

inline constexpr const char* MODEL_ID = "qwen3-embedding:0.6b";

// The model and the context made from it; they are freed together, the
// context first.
struct LoadedModel;

class Embedder {
 public:
  // Loads the model (the default search without an explicit path) with a
  // context of `n_ctx` tokens and `n_threads` threads.
  static Expected<Embedder, EmbedError> load_with(const std::optional<std::filesystem::path>& model_path,
                                                  std::uint32_t n_ctx, std::int32_t n_threads);
  // load_with a context of 2048 tokens and min(CPUs, 8) threads.
  static Expected<Embedder, EmbedError> load(const std::optional<std::filesystem::path>& model_path);

  Embedder(Embedder&&) noexcept;
  Embedder& operator=(Embedder&&) noexcept;
  ~Embedder();

  const std::string& model_id() const { return model_id_; }
  std::size_t dim() const { return dim_; }

  // The vector of one text: `dim` zeros for an empty text; at most the first
  // 512 tokens count, fewer when the model or context takes fewer.
  Expected<std::vector<float>, EmbedError> embed_one(std::string_view text);
  Expected<std::vector<float>, EmbedError> embed(std::string_view text) { return embed_one(text); }
  // The vectors of the texts in order, or the first failure and no vector.
  Expected<std::vector<std::vector<float>>, EmbedError> embed_batch(const std::vector<std::string>& texts);
  // Makes the decode under way, and every later one, fail with "decode:
  // interrupted" within a step of the engine's graph. Any thread may call it.
  void interrupt();

 private:
  Embedder(std::unique_ptr<LoadedModel> model, std::size_t dim);
  static Expected<Embedder, EmbedError> load_resolved(const std::filesystem::path& path, std::uint32_t n_ctx,
                                                      std::int32_t n_threads);
  Expected<std::vector<float>, EmbedError> embed_text(std::string_view text);

  std::string model_id_ = MODEL_ID;
  std::unique_ptr<LoadedModel> model_;
  std::size_t dim_ = 0;
};

// Threads per embedding context: min(available parallelism, 8), 8 when it is
// unknown.
std::int32_t default_embed_threads();

}  // namespace tavro::embed
