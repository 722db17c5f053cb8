/*
 * Links the command-line tool of the application bundle into a folder where the user's shell can
 * find it. The best-effort entry point starts a thread, which resolves the running executable,
 * finds the tool beside it, chooses where the link goes and hands each candidate to
 * install_symlink_inner. That function alone changes the file system, and it replaces nothing but
 * links to a bundled tool. Outcomes travel back as Expected values, and errors are printed only at
 * the thread's end.
 */
#include "tavro/desktop/cli_install.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "tavro/app/registry.hpp"
#include "tavro/base/platform.hpp"

namespace tavro::desktop::cli_install {
namespace fs = std::filesystem;

namespace {

InstallError system_error(std::error_code code) { return InstallError::System{code}; }

// The tool in the bundle's program folder beside the running executable.
std::optional<fs::path> bundled_tool(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  // Only an executable directly inside Contents/MacOS counts: /A/X.app/Contents/MacOS/app leads to
  // /A/X.app/Contents/MacOS/tavro.
  if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents") return std::nullopt;
  std::error_code ec;
  const fs::path tool = folder / "tavro";
  if (!fs::is_regular_file(tool, ec)) return std::nullopt;
  return tool;
}

// A link this installer made, to the tool of this or an older bundle.
bool is_bundled_tool_link(const fs::path& target) {
  std::vector<fs::path> parts;
  // Judges the link's text alone, so a link whose bundle has been deleted still matches. Dropping
  // empty and "." parts makes Contents/MacOS/./tavro end in the same three names.
  for (const auto& part : target)
    if (!part.empty() && part != ".") parts.push_back(part);
  const std::size_t n = parts.size();
  // The size test comes first because the indexes below it would wrap around for a shorter path.
  return n >= 3 && parts[n - 1] == "tavro" && parts[n - 2] == "MacOS" && parts[n - 3] == "Contents";
}

// The user's own bin folders first, the system-wide folder of the default
// link last.
std::vector<fs::path> candidate_folders(const fs::path& default_link) {
  std::vector<fs::path> out;
  if (const auto home = platform::env("HOME"); home.set) {
    out.push_back(fs::path(home.value) / ".local/bin");
    out.push_back(fs::path(home.value) / "bin");
  }
  out.emplace_back("/opt/homebrew/bin");
  out.push_back(default_link.parent_path());
  return out;
}

// The result follows the order of PATH, not of the candidates. With HOME=/home/u, PATH
// "/opt/homebrew/bin:/home/u/bin" gives /opt/homebrew/bin/tavro, then /home/u/bin/tavro. Without
// PATH it is empty, and the caller falls back to the default link.
std::vector<fs::path> link_paths_on_path(const fs::path& default_link) {
  std::vector<fs::path> out;
  const auto path = platform::env("PATH");
  if (!path.set) return out;
  const auto candidates = candidate_folders(default_link);
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path.value.find(':', from);
    const std::string entry = path.value.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    for (const auto& c : candidates) {
      if (!app::same_root(entry, c)) continue;
      const fs::path link = fs::path(entry) / "tavro";
      bool known = false;
      // A folder listed twice in PATH yields one link.
      for (const auto& l : out) known = known || app::same_root(l, link);
      if (!known) out.push_back(link);
      break;
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return out;
}

}  // namespace

std::string InstallError::System::display() const {
  // For a refused access on Linux this reads "Permission denied (os error 13)".
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}
std::string InstallError::LeftInPlace::display() const { return message; }

Expected<Installed, InstallError> install_symlink_inner(const fs::path& tool, const fs::path& link) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as existing and goes
  // through the ownership checks below.
  const auto status = fs::symlink_status(link, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_symlink(status)) {
      return unexpected(
          InstallError::LeftInPlace{link.string() + " already exists and is not a tavro link; left in place"});
    }
    const fs::path target = fs::read_symlink(link, ec);
    // Tested before ownership, so a link that is already right is not removed and made again.
    if (!ec && app::same_root(target, tool)) return Installed{Installed::Kind::AlreadyLinked, link};
    // Only a link to a bundled tool is ours to replace; a link the user made
    // to something else stays.
    if (ec || !is_bundled_tool_link(target)) {
      return unexpected(
          InstallError::LeftInPlace{link.string() + " links elsewhere and is not a tavro link; left in place"});
    }
    // create_symlink does not overwrite, so the old link has to go first. If the removal fails,
    // the creation below fails too and reports the error.
    fs::remove(link, ec);
  }
  if (link.has_parent_path()) fs::create_directories(link.parent_path(), ec);  // the link step reports failures
  fs::create_symlink(tool, link, ec);
  if (ec) return unexpected(system_error(ec));
  return Installed{Installed::Kind::Created, link};
}

Expected<Installed, InstallError> install_bundled_cli(const fs::path& executable, const fs::path& default_link) {
  const auto tool = bundled_tool(executable);
  if (!tool) return Installed{Installed::Kind::NotInBundle, {}};
  // An explicit path is the only one tried: its failure is returned without falling back to PATH
  // or the default link.
  if (const auto chosen = platform::env("TAVRO_CLI_LINK_PATH"); chosen.set)
    return install_symlink_inner(*tool, chosen.value);
  for (const auto& link : link_paths_on_path(default_link)) {
    // The default link is left for the end, so it is tried once and its error is the one returned.
    if (app::same_root(link, default_link)) continue;
    // An existing correct link also counts as success and ends the search; a failure here is
    // dropped and the next folder is tried.
    if (auto done = install_symlink_inner(*tool, link)) return done;
  }
  return install_symlink_inner(*tool, default_link);
}

Expected<Installed, InstallError> install_bundled_cli() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(system_error(ec));
  return install_bundled_cli(executable, kDefaultLinkPath);
}

void install_bundled_cli_best_effort() {
  // The variable's presence is enough, whatever its value.
  if (platform::env("TAVRO_SKIP_CLI_AUTO_INSTALL").set) return;
  try {
    // Detached, so start-up does not wait for the file system; with nobody to take the result,
    // errors go to stderr.
    std::thread([] {
      pthread_setname_np(pthread_self(), "tavro-cli-install");
      // An exception leaving a thread function would terminate the process, so it is caught
      // inside; the outer handler only covers failing to start the thread.
      try {
        if (auto done = install_bundled_cli(); !done)
          std::fprintf(stderr, "tavro-cli-install: %s\n", done.error().display().c_str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro-cli-install: %s\n", e.what());
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread, no link this time; the next start tries again.
  }
}

}  // namespace tavro::desktop::cli_install
