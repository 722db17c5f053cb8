#pragma once
// Counts of the engine's work, read by the test support library.

#include <atomic>
#include <cstdint>

namespace tavro::embed::detail {

extern std::atomic<std::uint64_t> pools_started;
extern std::atomic<std::uint64_t> texts_embedded;

}  // namespace tavro::embed::detail
