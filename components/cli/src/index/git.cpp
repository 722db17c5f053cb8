/*
 * Passes a git command to the shared runner and reduces its error to nullopt, so callers cannot
 * tell why.
 */
#include "index/git.hpp"

namespace tavro::cli::git {

std::optional<GitOutput> run(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             const std::vector<temporal::git_command::ConfigOverride>& config) {
  auto output = temporal::git_command::run(args, cwd, config);
  if (!output) return std::nullopt;
  return std::move(*output);
}

}  // namespace tavro::cli::git
