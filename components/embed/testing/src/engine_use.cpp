/*
 * Snapshots the engine's two atomic counters, each loaded on its own.
 */
#include "engine_use.hpp"
#include "tavro/embed/testing/tiny_model.hpp"

namespace tavro::embed::testing {

EngineUse engine_use() { return EngineUse{detail::pools_started.load(), detail::texts_embedded.load()}; }

}  // namespace tavro::embed::testing
