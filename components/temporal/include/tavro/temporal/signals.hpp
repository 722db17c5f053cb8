#pragma once
// Recent-churn signals of a project's files from the git history.

#include <cstdint>
#include <filesystem>

#include "tavro/base/expected.hpp"
#include "tavro/store/db.hpp"
#include "tavro/temporal/error.hpp"

namespace tavro::temporal {

struct GitSignalCounts {
  std::uint32_t commits_scanned = 0;
  std::uint32_t files_with_signal = 0;
  std::uint32_t window_days = 90;
};

// Upserts, per indexed file, its commits of the last 90 days, newest author
// and newest change time into git_signals.
Expected<GitSignalCounts, TemporalError> populate_git_signals(store::Store& store, std::int64_t project_id,
                                                              const std::filesystem::path& root);

}  // namespace tavro::temporal
