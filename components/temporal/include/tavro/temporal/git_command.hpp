#pragma once
// Runs the git executable as a child process. Every child runs without a
// shell, without TAVRO_DB_KEY in its environment, with standard input on
// /dev/null, without optional locks (so reads never rewrite .git/index),
// and with the repository settings that could start other programs while
// tavro only reads (hooks, fsmonitor, signature checks) turned off.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/temporal/error.hpp"

namespace tavro::temporal::git_command {

struct GitOutput {
  int exit_code = -1;  // -1 when git was ended by a signal
  int signal = 0;      // the signal that ended git, else 0
  std::string out;     // standard output, bytes as git wrote them
  std::string err;     // standard error, bytes as git wrote them
  bool success() const { return exit_code == 0; }
  // "exit status: N" or "signal: N".
  std::string status_text() const;
};

// A configuration value for one child. It travels in the child's
// environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, GIT_CONFIG_VALUE_n), which
// takes any key text, unlike `-c key=value`.
struct ConfigOverride {
  std::string key;
  std::string value;
};

// Runs `git <safe options> <args...>` in `cwd` (the current directory when
// empty), draining both output streams while it runs. The error is the
// operating system's message when git could not be started.
Expected<GitOutput, TemporalError::Io> run(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                                           const std::vector<ConfigOverride>& config = {});

// The repository's content filter commands (filter.<driver>.clean, .smudge
// and .process), each set to nothing: git runs no filter whose command is
// empty, so a command that hashes work-tree files (status) starts none.
std::vector<ConfigOverride> without_content_filters(const std::filesystem::path& repo);

// The text without ASCII white space at either end.
std::string trim(std::string_view text);

}  // namespace tavro::temporal::git_command
