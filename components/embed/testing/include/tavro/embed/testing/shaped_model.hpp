#pragma once
// Benchmark support: an embedding model of the production model's
// architecture and shape with random weights. Its vectors mean nothing; its
// cost per token is the real model's, which the tiny test model says nothing
// about.

#include <filesystem>

namespace tavro::embed::testing {

// A word that changes whenever the generator writes a different file, for
// caching the file between runs.
inline constexpr const char* SHAPED_MODEL_VERSION = "qwen3-shaped-1";

// The shape written: a causal decoder of 28 layers, width 1,024, 16
// attention heads of 128 over 8 key-value heads, feed-forward width 3,072,
// every matrix at Q8_0, RMS norms, rotary positions, a 32,768-token context.
// The byte-level BPE vocabulary is synthetic and small (the 256 byte tokens,
// pieces of common English and code words, every lower-case letter pair and
// the end-of-text token, appended to every text): a vocabulary's size costs
// nothing per token, only the number of tokens a text becomes does.
//
// Writes the model to `path` (about 470 MB; a few seconds). The weights are
// fixed pseudo-random numbers, the same on every run. Returns false when the
// file cannot be written.
bool write_shaped_model(const std::filesystem::path& path);

}  // namespace tavro::embed::testing
