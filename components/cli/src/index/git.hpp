#pragma once
// Runs the git executable for the index run and the freshness digest.
// Shared by the driver, the phases and the digest: every git child runs
// without a shell, without TAVRO_DB_KEY in its environment, and with
// core.fsmonitor off so that a repository's own config cannot start
// commands while tavro only reads its state.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::cli::git {

struct GitOutput {
  int exit_code = -1;  // -1 when git was ended by a signal
  std::string out;     // captured standard output, bytes as git wrote them
  bool success() const { return exit_code == 0; }
};

// Runs `git -c core.fsmonitor=false <args...>` in `cwd` (the current directory
// when empty) with standard input and standard error on /dev/null. Nothing
// when git could not be started (not installed, spawn failure).
std::optional<GitOutput> run(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});

// Trims ASCII white space from both ends.
std::string trim(std::string_view text);

}  // namespace tavro::cli::git
