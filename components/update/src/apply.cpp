#include "tavro/update/apply.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_swap.hpp"
#include "unpack.hpp"

extern char** environ;

namespace tavro::update {
namespace {


// The swap runs after this process has exited; it never needs the key.
bool inherited_by_helper(std::string_view entry) { return !entry.starts_with("TAVRO_DB_KEY="); }

Expected<void, Error> write_script(const std::filesystem::path& path, std::string_view script) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return unexpected(Error::io_errno(path));
  for (std::size_t done = 0; done < script.size();) {
    const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error error = Error::io_errno(path);
      ::close(fd);
      return unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return unexpected(Error::io_errno(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), 0755) != 0) return unexpected(Error::io_errno(path));
  return {};
}

}  // namespace

std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable) {
  for (std::filesystem::path p = executable; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

Expected<std::filesystem::path, Error> running_bundle() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(Error::io("<current_exe>", ec));
  auto bundle = bundle_of(exe);
  if (!bundle) return unexpected(Error(Error::UnsupportedPlatform{}));
  return *bundle;
}

std::string no_relaunch_script() {
  return std::string(R"SH(#!/bin/sh
# tavro self-update apply helper (no relaunch) — auto-generated, do not edit.
TARGET_PID="$1"
TARGET_APP="$2"
STAGED_ZIP="$3"
n=0
while [ $n -lt 60 ] && kill -0 "$TARGET_PID" 2>/dev/null; do
  sleep 0.5
  n=$((n+1))
done
)SH") + kSwapInUnpackedBundle + "exit 0\n";
}

Expected<void, Error> apply_app_bundle_in_place(const DownloadedUpdate& download) {
  auto bundle = running_bundle();
  if (!bundle) return unexpected(std::move(bundle).error());
  return apply_app_with_target_script(download, *bundle, static_cast<std::uint32_t>(::getpid()),
                                      no_relaunch_script());
}

Expected<void, Error> apply_app_with_target_script(const DownloadedUpdate& download,
                                                   const std::filesystem::path& target_app, std::uint32_t pid,
                                                   std::string_view script, HelperLaunch launch) {
  const std::filesystem::path* archive = nullptr;
  for (const auto& file : download.files) {
    if (file.filename() == kBundleArchive) {
      archive = &file;
      break;
    }
  }
  if (archive == nullptr) return unexpected(Error(Error::NoAssetForPlatform{std::string(kBundleArchive)}));

  // The helper's own failures reach no one, so a swap it could not finish is
  // refused here, while the user still reads the answer.
  const std::filesystem::path parent = target_app.parent_path();
  if (::access(parent.c_str(), W_OK) != 0) return unexpected(Error::io_errno(parent));

  TAVRO_TRY(unpack_bundle_archive(*archive, archive->string() + ".unpack"));
  return spawn_helper(download.dir, script, {std::to_string(pid), target_app.string(), archive->string()}, launch);
}

Expected<void, Error> spawn_helper(const std::filesystem::path& dir, std::string_view script,
                                   const std::array<std::string, 3>& args, HelperLaunch launch) {
  const std::filesystem::path path = dir / "apply.sh";
  TAVRO_TRY(write_script(path, script));

  std::vector<std::string> arg_texts{"/bin/sh", path.string(), args[0], args[1], args[2]};
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (launch.keep_environment || inherited_by_helper(*entry)) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Nothing of this process (store files, pipes of whoever waits for its
  // output) stays open in a helper that outlives it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  const short group = launch.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, static_cast<short>(group | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, "/bin/sh", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(Error::io(path, std::error_code(rc, std::generic_category())));
  return {};
}

}  // namespace tavro::update
