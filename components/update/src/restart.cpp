#include "tavro/update/restart.hpp"

#include <unistd.h>

#include <system_error>

#include "tavro/base/platform.hpp"
#include "bundle_swap.hpp"
#include "private_dir.hpp"
#include "tavro/update/apply.hpp"

namespace tavro::update {
namespace fs = std::filesystem;

namespace {

// The wait for the quitting desktop, shared by both scripts. A desktop still
// running after it would have its files swapped under it and a second one
// started, so the helper then gives up.
constexpr const char* kWaitForExit = R"SH(n=0
while [ $n -lt 60 ] && kill -0 "$TARGET_PID" 2>/dev/null; do
  sleep 0.5
  n=$((n+1))
done
if kill -0 "$TARGET_PID" 2>/dev/null; then
  exit 1
fi
)SH";

// The desktop relaunches with the environment it had, never with arguments.
constexpr HelperLaunch kRelaunch{.keep_environment = true, .new_session = true};

}  // namespace

fs::path default_staging_root() {
  const platform::EnvValue home = platform::env("HOME");
  if (home.set && !home.value.empty()) return fs::path(home.value) / ".tavro" / "updates";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / ("tavro-updates-" + std::to_string(::geteuid()));
}

Expected<void, Error> prepare_staging_root(const fs::path& root) { return ensure_private_dir(root); }

void cleanup_stale_staging(const fs::path& root, std::string_view keep) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name == keep) continue;
    std::error_code entry_ec;
    const auto status = entry.symlink_status(entry_ec);
    if (entry_ec || fs::is_regular_file(status)) continue;
    fs::remove_all(entry.path(), entry_ec);
  }
}

std::string relaunch_bundle_script() {
  return std::string(R"SH(#!/bin/sh
# tavro self-update apply helper — auto-generated, do not edit.
TARGET_PID="$1"
TARGET_APP="$2"
STAGED_ZIP="$3"
)SH") + kWaitForExit + kSwapInUnpackedBundle +
         "exec \"$TARGET_APP/Contents/MacOS/tavro-desktop\"\n";
}

std::string relaunch_executable_script() {
  return std::string(R"SH(#!/bin/sh
# tavro self-update apply helper — auto-generated, do not edit.
TARGET_PID="$1"
TARGET_PATH="$2"
STAGED_BIN="$3"
)SH") + kWaitForExit +
         R"SH(cp -f "$STAGED_BIN" "$TARGET_PATH.new" || exit 1
mv -f "$TARGET_PATH.new" "$TARGET_PATH" || exit 1
chmod +x "$TARGET_PATH" 2>/dev/null || true
exec "$TARGET_PATH"
)SH";
}

Expected<void, Error> apply_and_restart_from(const DownloadedUpdate& update, const fs::path& executable,
                                             std::uint32_t pid) {
  if (const auto bundle = bundle_of(executable)) {
    for (const auto& file : update.files) {
      if (file.filename() == kBundleArchive)
        return apply_app_with_target_script(update, *bundle, pid, relaunch_bundle_script(), kRelaunch);
    }
  }
  const std::string name = executable.filename().string();
  for (const auto& file : update.files) {
    if (file.filename().string() == name)
      return spawn_helper(update.dir, relaunch_executable_script(),
                          {std::to_string(pid), executable.string(), file.string()}, kRelaunch);
  }
  return unexpected(Error(Error::NoAssetForPlatform{name}));
}

Expected<void, Error> apply_and_restart(const DownloadedUpdate& update) {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(Error::io("<current_exe>", ec));
  return apply_and_restart_from(update, executable, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace tavro::update
