#pragma once
// Test support: tiny BERT-style embedding models written on demand, so that
// tests and benchmarks run the real loader and inference path without the
// large production model; and what the embedding engine was asked to do.

#include <cstdint>
#include <filesystem>

namespace tavro::embed::testing {

// The pooling a model's metadata declares (the embedder overrides it with
// mean pooling; a test can load the model with another).
enum class DeclaredPooling : std::uint32_t { None = 0, Mean = 1, Cls = 2 };

struct TinyModelOptions {
  std::uint32_t width = 16;       // embedding width, even (two attention heads)
  std::uint32_t positions = 512;  // trained positions (context length)
  DeclaredPooling pooling = DeclaredPooling::Mean;
};

// Writes a model to `path` (a GGUF file of about 50 KB for the default
// options). The vocabulary holds the special tokens, a handful of whole words
// ("the", "quick", "brown", "fox", "parse", "file", ...) and every lower-case
// letter as a word start and as a continuation, so any lower-case word
// tokenises without [UNK]. The weights are fixed pseudo-random numbers, the
// same on every run for the same options. Returns false when the file cannot be
// written.
bool write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& options = {});

// Process-wide counts of the embedding engine's work since the process
// started: pools started and texts embedded (every call of
// Embedder::embed_one).
struct EngineUse {
  std::uint64_t pools_started = 0;
  std::uint64_t texts_embedded = 0;
};
EngineUse engine_use();

}  // namespace tavro::embed::testing
