#pragma once
// `tavro update` and the reminder after other commands that a newer release
// exists.

#include <filesystem>
#include <optional>

#include "tavro/base/expected.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/update/check.hpp"

namespace tavro::cli::update {

// Checks the update server and, when the program runs from inside a "*.app"
// folder, downloads, verifies and stages the newer release; the swap happens
// once this process has exited. Prints text whatever the output format.
Expected<void, CommandError> run_update();

// After a successful command: at most once a day (remembered in the store's
// settings) asks the server, within 2 seconds, and reminds the user on stderr
// when a newer release is known. Never fails; silent with `json` or when
// stderr is not a terminal.
void maybe_notify(const std::filesystem::path& db_path, bool json);

// The notice's release check, bounded to 2 seconds.
Expected<std::optional<::tavro::update::AvailableUpdate>, ::tavro::update::Error> notify_inner();

}  // namespace tavro::cli::update
