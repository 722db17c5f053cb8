#pragma once
// `tavro update` and the reminder after other commands that a newer release
// exists.

#include <filesystem>
#include <optional>
#include <string>

#include "tavro/base/expected.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/store/db.hpp"
#include "tavro/update/check.hpp"

namespace tavro::cli::update {

// Checks the update server and, when the program runs from inside a "*.app"
// folder, downloads, verifies and stages the newer release; the swap happens
// once this process has exited. Prints text whatever the output format.
Expected<void, CommandError> run_update();

// The reminder's two settings, as the store held them when the command began.
struct NoticeSettings {
  std::optional<std::string> last_check_at;
  std::optional<std::string> latest_known;
};

// Whether a reminder may follow this run: never with `json` or when stderr is
// not a terminal.
bool notice_wanted(bool json);

// The reminder's settings from an open store; nullopt when a read fails.
std::optional<NoticeSettings> read_notice_settings(store::Store& store);

// After a successful command: at most once a day (remembered in the store's
// settings) asks the server, within 2 seconds, and reminds the user on stderr
// when a newer release is known. Never fails; silent unless `notice_wanted`.
// With the settings start-up read (`before`) and no check due, the reminder
// needs no store open of its own.
void maybe_notify(const std::filesystem::path& db_path, bool json,
                  const std::optional<NoticeSettings>& before = std::nullopt);

// The notice's release check, bounded to 2 seconds.
Expected<std::optional<::tavro::update::AvailableUpdate>, ::tavro::update::Error> notify_inner();

}  // namespace tavro::cli::update
