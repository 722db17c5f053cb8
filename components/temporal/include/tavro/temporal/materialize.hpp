#pragma once
// Materialisation of the commits of HEAD into the history lineage "main":
// one tick per commit, the commits' changed paths, file and parse-unit
// validity intervals, and open symbol intervals for the current symbols
// once HEAD is reached; and the queries over what it stores.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/store/db.hpp"
#include "tavro/temporal/commit_log.hpp"
#include "tavro/temporal/error.hpp"

namespace tavro::temporal {

// A symbol's origin in the lineage is its symbol id plus this base, both
// where the run seeds HEAD's symbols and where historical quality scores
// their older versions, so the two meet on one interval key.
inline constexpr std::int64_t kSymbolOriginBase = 1000000000;

struct MaterializeOptions {
  // At most this many of the waiting commits, the newest ones.
  std::optional<std::size_t> max_commits;
  // Commits per transaction; absent or 0 means 100.
  std::optional<std::size_t> batch_commits;
};

// Counters of one run; every addition saturates.
struct MaterializeStats {
  std::uint32_t commits_processed = 0;
  std::uint32_t files_changed = 0;
  std::uint32_t file_intervals_opened = 0;
  std::uint32_t file_intervals_closed = 0;
  std::uint32_t symbol_intervals_opened = 0;
  std::uint32_t symbol_intervals_closed = 0;
  std::uint32_t parse_unit_intervals_opened = 0;
  std::uint32_t parse_unit_intervals_closed = 0;
  std::uint32_t parse_unit_cache_hits = 0;
};

// Called on the caller's thread with (commits done, commits total).
using MaterializeProgress = std::function<void(std::uint32_t, std::uint32_t)>;

// Materialises the commits of HEAD not yet recorded, in transactions of
// `batch_commits` commits with a resume marker each. When the resume commit
// is no longer in the repository (history rewritten), the lineage starts
// over from ord 0. `cancel` is checked between commits and batches. `log`
// is the run's commit log, when the run has read one: a lineage started
// from the first commit takes its commit list, headers and first-parent
// changes from it instead of walking the repository again.
Expected<MaterializeStats, TemporalError> materialize_with_progress_cancel_options(
    store::Store& store, std::int64_t project_id, const std::filesystem::path& root,
    const MaterializeOptions& options, const MaterializeProgress& progress,
    const std::shared_ptr<std::atomic<bool>>& cancel, const CommitLog& log = {});

// The same without limit, progress or cancellation.
Expected<MaterializeStats, TemporalError> materialize(store::Store& store, std::int64_t project_id,
                                                      const std::filesystem::path& root);

// The id of the project's lineage `name`, created when missing.
Expected<std::int64_t, TemporalError> ensure_lineage(store::Store& store, std::int64_t project_id,
                                                     const std::string& name);
// The id of the project's lineage "main", none when it has none.
Expected<std::optional<std::int64_t>, TemporalError> lookup_lineage(store::Store& store, std::int64_t project_id);

// A parse unit: the files parsed together. Go: the `.go` files of one
// directory (key: the directory); others: one file (key: its path).
struct ParseUnit {
  std::string language;  // "go", "rust", "python", "typescript"
  std::string unit_key;
  friend auto operator<=>(const ParseUnit&, const ParseUnit&) = default;
};

std::optional<ParseUnit> parse_unit_for_path(const std::string& path);
// The text before the last "/"; "" when that is the first character; "."
// without any "/".
std::string parent_dir(const std::string& path);

struct PendingParseUnitFile {
  std::string path;
  std::string content_hash;  // blob id
};

struct PendingParseUnit {
  std::int64_t parse_unit_id = 0;
  std::string language;
  std::string unit_key;
  std::string unit_hash;
  std::int64_t first_ord = 0;
  std::string commit_sha;  // of the first tick; empty when unknown
  std::vector<PendingParseUnitFile> files;  // sorted by path
};

// Up to `limit` (at least 1) pending units, oldest first tick first.
Expected<std::vector<PendingParseUnit>, TemporalError> pending_parse_units(store::Store& store,
                                                                           std::int64_t project_id,
                                                                           std::uint32_t limit);
Expected<void, TemporalError> mark_parse_unit_status(store::Store& store, std::int64_t parse_unit_id,
                                                     const std::string& status);

// One symbol's metrics at one commit.
struct SymbolSnapshot {
  std::string qname;
  std::string commit_sha;
  std::uint64_t commit_ord = 0;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  double halstead_volume = 0.0;
  std::int32_t loc_physical = 0;
  double side_effect_score = 0.0;
  std::string body_hash;
};

// The symbol's intervals of lineage "main", newest first, at most `limit`
// (at least 1).
Expected<std::vector<SymbolSnapshot>, TemporalError> history_for_symbol(store::Store& store, std::int64_t project_id,
                                                                        const std::string& qname,
                                                                        std::uint32_t limit);
// The symbol's interval valid at the commit (a full sha), if any.
Expected<std::optional<SymbolSnapshot>, TemporalError> metrics_at_commit(store::Store& store,
                                                                         std::int64_t project_id,
                                                                         const std::string& qname,
                                                                         const std::string& commit_sha);

}  // namespace tavro::temporal
