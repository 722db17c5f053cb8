#pragma once
// What the desktop's end-to-end tests need to make a git repository and fill
// a store with the real `tavro index`: the binary, shell quoting, and a git
// prefix with a fixed identity and no signing, whatever the machine's git
// configuration says.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavro::desktop::testing {

inline const std::filesystem::path kTavro = std::filesystem::path(TAVRO_BINARY_DIR) / "programs/tavro/tavro";

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command with its output dropped; its exit status.
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// "git -C REPO" with the test identity, ending in a space for the subcommand.
inline std::string git_command(const std::filesystem::path& repo) {
  return "git -C " + quoted(repo) + " -c user.name=t -c user.email=t@e -c commit.gpgsign=false ";
}

}  // namespace tavro::desktop::testing
