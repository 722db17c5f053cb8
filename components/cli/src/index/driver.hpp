#pragma once
// Knobs of the index run driver that tests need to reach, and the store
// re-attachment that the phases share with it.

#include <atomic>
#include <cstdint>

#include "tavro/cli/index_command.hpp"

namespace tavro::cli {

// Whole seconds a run keeps retrying a store held by another process before
// it gives up as busy. Tests shorten it; the program never changes it.
inline std::atomic<std::int64_t> busy_store_give_up_seconds{30};

// Closes and attaches the store's file again. Another process may take the
// file in between: wait for it as the run's start does.
Expected<void, IndexError> reattach_store_with_retry(store::Store& store);

// Whether the parse step appends each batch straight into the tables of the
// project it cleared. Tests and the benchmark turn it off to compare the
// rows with those of the merging writer; the program never changes it.
inline std::atomic<bool> fresh_run_appends{true};

// Connections and threads that commit the parse step's transactions of a
// fresh run while the next is filled. Their appends run side by side but
// their commits one at a time, so more than three gave nothing on the Go
// standard library. The benchmark varies it; the program never changes it.
inline std::atomic<unsigned> commit_connections{3};

// Microseconds the last run's parse step spent waiting for extraction or
// for the read of cached facts to hand it the next batch, for the benchmark.
inline std::atomic<std::uint64_t> parse_writer_wait_us{0};

}  // namespace tavro::cli
