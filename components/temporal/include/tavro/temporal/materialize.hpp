#pragma once
// Materialisation of the commits of HEAD into the history lineage "main".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "tavro/base/expected.hpp"
#include "tavro/store/db.hpp"
#include "tavro/temporal/error.hpp"

namespace tavro::temporal {

struct MaterializeOptions {
  std::optional<std::size_t> max_commits;
  // Commits per transaction; absent or 0 means 100.
  std::optional<std::size_t> commits_per_transaction;
};

struct MaterializeStats {
  std::uint64_t commits_processed = 0;
  std::uint64_t files_changed = 0;
  std::uint64_t parse_unit_intervals_opened = 0;
  std::uint64_t parse_unit_cache_hits = 0;
};

// Called on the caller's thread with (commits done, commits total).
using MaterializeProgress = std::function<void(std::uint32_t, std::uint32_t)>;

// Materialises the commits of HEAD not yet recorded; checks `cancel` between
// commits and then fails with Cancelled.
Expected<MaterializeStats, TemporalError> materialize_with_progress_cancel_options(
    store::Store& store, std::int64_t project_id, const std::filesystem::path& root,
    const MaterializeOptions& options, const MaterializeProgress& progress,
    const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace tavro::temporal
