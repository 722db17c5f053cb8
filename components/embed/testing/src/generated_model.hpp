#pragma once
// What the generated test models are written with: the vocabulary's token
// types, a fixed weight sequence and owners of the ggml and GGUF contexts.

#include <ggml.h>
#include <gguf.h>

#include <cstdint>

namespace tavro::embed::testing::generated {

// Token type values of the GGUF vocabulary.
constexpr std::int32_t kNormal = 1;
constexpr std::int32_t kControl = 3;

// A fixed linear congruential sequence mapped to [-scale, scale); each
// model starts it at its own seed, so its file is the same on every run.
class Weights {
 public:
  explicit Weights(std::uint64_t seed) : state_(seed) {}
  float next(float scale) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto top = static_cast<std::uint32_t>(state_ >> 40);  // 24 bits
    return (static_cast<float>(top) / 8388608.0F - 1.0F) * scale;
  }

 private:
  std::uint64_t state_;
};

struct ContextFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};

}  // namespace tavro::embed::testing::generated
