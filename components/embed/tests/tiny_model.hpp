#pragma once
// A tiny BERT-style embedding model written at test time, so the real loader
// and inference path can run without the large production model.

#include <cstdint>
#include <filesystem>

namespace tavro::embed::testing {

inline constexpr std::uint32_t kTinyWidth = 16;     // embedding width
inline constexpr std::uint32_t kTinyContext = 512;  // trained positions

// Writes the model to `path` (a GGUF file of about 50 KB). The vocabulary
// holds the special tokens, a handful of whole words ("the", "quick",
// "brown", "fox", "parse", "file", ...) and every lower-case letter as a word
// start and as a continuation, so any lower-case word tokenises without
// [UNK]. The weights are fixed pseudo-random numbers, the same on every run.
// Returns false when the file cannot be written.
bool write_tiny_model(const std::filesystem::path& path);

}  // namespace tavro::embed::testing
