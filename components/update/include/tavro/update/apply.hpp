#pragma once
// The in-place apply: the running program cannot replace the folder it runs
// from, so it unpacks the staged bundle archive, writes a small shell script
// beside the staged files and starts it detached; the script waits for the
// program to exit and then swaps the installed bundle for the new one.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/update/download.hpp"
#include "tavro/update/errors.hpp"

namespace tavro::update {

// The nearest of the running executable's path and its ancestors whose
// extension is exactly ".app": Io "<current_exe>" when the executable's path
// is unknown, UnsupportedPlatform when no such folder exists.
Expected<std::filesystem::path, Error> running_bundle();
// The same walk from a given executable path.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// The swap script that relaunches nothing: arguments PID, TARGET, ARCHIVE.
// The new bundle always lands at TARGET's own path.
std::string no_relaunch_script();

// Installs the download over the bundle that holds the running executable,
// once this process has exited.
Expected<void, Error> apply_app_bundle_in_place(const DownloadedUpdate& download);

// How a helper script is started. By default it runs without the database
// key in its environment, in its own process group; a helper that relaunches
// the desktop keeps the whole environment (the relaunched program needs the
// same key and data folder) and leaves the session of the quitting program.
struct HelperLaunch {
  bool keep_environment = false;
  bool new_session = false;
};

// Unpacks the staged "tavro-app.zip" into "{archive}.unpack" (refusing any
// entry that could land outside its one top-level "*.app" folder), checks
// that the target's folder is writable, and starts `script` with the process
// id, the target bundle and the archive as its arguments.
Expected<void, Error> apply_app_with_target_script(const DownloadedUpdate& download,
                                                   const std::filesystem::path& target_app, std::uint32_t pid,
                                                   std::string_view script, HelperLaunch launch = {});

// Writes `script` to `dir`/apply.sh (mode 0755) and starts it with /bin/sh,
// standard streams on /dev/null, as `launch` says. Does not wait for it.
Expected<void, Error> spawn_helper(const std::filesystem::path& dir, std::string_view script,
                                   const std::array<std::string, 3>& args, HelperLaunch launch = {});

}  // namespace tavro::update
