#pragma once
// Knobs of the index run driver that tests need to reach.

#include <atomic>
#include <cstdint>

namespace tavro::cli {

// Whole seconds a run keeps retrying a store held by another process before
// it gives up as busy. Tests shorten it; the program never changes it.
inline std::atomic<std::int64_t> busy_store_give_up_seconds{30};

}  // namespace tavro::cli
