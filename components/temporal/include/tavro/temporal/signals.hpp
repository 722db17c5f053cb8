#pragma once
// Recent-churn signals of a project's files from the git history.

#include <cstdint>
#include <filesystem>

#include "tavro/base/expected.hpp"
#include "tavro/store/db.hpp"
#include "tavro/temporal/commit_log.hpp"
#include "tavro/temporal/error.hpp"

namespace tavro::temporal {

struct GitSignalCounts {
  std::uint32_t commits_scanned = 0;
  std::uint32_t files_with_signal = 0;
  std::uint32_t window_days = 90;
};

// Upserts, per indexed file, its commits of the last 90 days, newest author
// and newest change time into git_signals. With the run's commit log the
// commits are not walked again, and their changes stay in the log for the
// materialisation; without one the repository is walked here.
Expected<GitSignalCounts, TemporalError> populate_git_signals(store::Store& store, std::int64_t project_id,
                                                              const std::filesystem::path& root,
                                                              const CommitLog& log = {});

}  // namespace tavro::temporal
