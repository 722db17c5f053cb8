#pragma once
// The embedding step of an index run: one vector per symbol and kind of text
// ("doc" comments, then "sig" signatures or names), taken from the vector
// cache or computed by the embedding pool, and stored per symbol.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/cli/index_command.hpp"
#include "tavro/embed/error.hpp"
#include "tavro/embed/pool.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {

// Vectors computed by the model and vectors taken from the cache; both
// saturate at 2^32-1.
struct EmbedPassCounts {
  std::uint32_t added = 0;
  std::uint32_t cached = 0;
};

// One text to embed: its document hash, its symbol and the text itself. A
// job's position in its kind's list is its index.
struct EmbedTask {
  std::string hash;
  std::int64_t symbol_id = 0;
  std::string text;
};

// The pool the pass embeds with and the identity of its model file
// (embed::model_file_identity): when it differs from the one the project's
// vector cache was filled with, the cache is emptied before the pass.
struct EmbedModel {
  embed::EmbedderPool pool;
  std::string identity;
};
using EmbedPoolFactory = std::function<Expected<EmbedModel, embed::EmbedError>()>;

// The pass over the default model with the default number of workers.
Expected<EmbedPassCounts, EmbedSkip> run_embedding_pass(store::Store& store, std::int64_t project_id,
                                                        const EventCallback& on_event, const CancelFlag& cancel,
                                                        const StepWeights& weights);

// The same pass over the pool that `make_pool` creates.
Expected<EmbedPassCounts, EmbedSkip> run_embedding_pass_with(store::Store& store, std::int64_t project_id,
                                                             const EventCallback& on_event, const CancelFlag& cancel,
                                                             const StepWeights& weights,
                                                             const EmbedPoolFactory& make_pool);

// Embeds the jobs of one kind: cache hits first (a cached vector of another
// width than the pool's is a miss), then the misses through the pool,
// written in transactions of 64 results in job order. `offset` is the number
// of jobs of earlier kinds and `total` the jobs of every kind. The jobs stay
// staged on the connection until the pass ends, so that it can prune the
// cache rows no job used.
Expected<void, EmbedSkip> embed_kind(store::Store& store, std::int64_t project_id, embed::EmbedderPool& pool,
                                     const std::string& model_id, std::string_view kind,
                                     const std::vector<EmbedTask>& jobs, EmbedPassCounts& counts,
                                     const EventCallback& on_event, std::size_t offset, std::size_t total,
                                     const CancelFlag& cancel, const StepWeights& weights);

// Each value as four little-endian bytes, in order.
std::string vec_to_le_bytes(const std::vector<float>& vector);

}  // namespace tavro::cli
