#pragma once
// The desktop's side of an update: where releases are staged, clearing older
// staged releases, and replacing the running desktop with a downloaded one
// through a helper script that waits for this process to end, installs the
// new files and starts the new desktop.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/update/download.hpp"
#include "tavro/update/errors.hpp"

namespace tavro::update {

// HOME/.tavro/updates; without a usable HOME a folder of this user's own in
// the temporary folder (the download checks it is private before use).
std::filesystem::path default_staging_root();

// Creates the staging root (mode 0700) and checks that it is a real folder
// of this user's own.
Expected<void, Error> prepare_staging_root(const std::filesystem::path& root);

// Removes every folder and link in `root` except the one named `keep`;
// plain files stay and failures are ignored.
void cleanup_stale_staging(const std::filesystem::path& root, std::string_view keep);

// Helper scripts that install and then start the new desktop. Both give up
// (exit 1, nothing touched) when the desktop is still running after about
// 30 seconds. Arguments: PID, TARGET (the running bundle or executable),
// STAGED (the archive, or the new executable).
std::string relaunch_bundle_script();
std::string relaunch_executable_script();

// Starts the helper for the running desktop; the caller quits right after.
Expected<void, Error> apply_and_restart(const DownloadedUpdate& update);
// The same for a given executable path and process id.
Expected<void, Error> apply_and_restart_from(const DownloadedUpdate& update, const std::filesystem::path& executable,
                                             std::uint32_t pid);

}  // namespace tavro::update
