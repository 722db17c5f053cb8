#pragma once
// Runs the git executable for the index run and the freshness digest, through
// the shared runner of the history library (see its header for the safe form
// every child takes).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavro/temporal/git_command.hpp"

namespace tavro::cli::git {

using GitOutput = temporal::git_command::GitOutput;

// Runs git with `args` in `cwd` (the current directory when empty) and the
// given configuration. Nothing when git could not be started (not
// installed, spawn failure).
std::optional<GitOutput> run(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                             const std::vector<temporal::git_command::ConfigOverride>& config = {});

using temporal::git_command::trim;

}  // namespace tavro::cli::git
