#pragma once
// How the commands open the store beside other processes. Commands that
// only read open it read-only, so any number of them run at once; while a
// writer (an index run, the desktop's maintenance) holds the file, a command
// waits for it by the index run's rule and then says that the store is busy,
// in the words an index run uses.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tavro/base/expected.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {

// Whether a store error means that another process (or another store of
// this one) holds the file.
bool store_is_busy(const store::StoreError& error);

// The error a command ends with when the store stayed busy: the index run's
// busy message, shown whole.
CommandError busy_store_error();
bool is_busy_store_error(const CommandError& error);

// Opens the store at `db_path` (read-only, or read-write for the commands
// that write). While it is busy, retries every 200 ms until `give_up_seconds`
// whole seconds have passed (the index run's 30 by default); a store still
// busy then is `busy_store_error()`, any other failure the store's error.
Expected<store::Store, CommandError> open_store_waiting(const std::filesystem::path& db_path,
                                                        store::Access access,
                                                        store::EngineThreads threads = store::EngineThreads::One,
                                                        std::optional<std::int64_t> give_up_seconds = std::nullopt);

}  // namespace tavro::cli
