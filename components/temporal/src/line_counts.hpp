#pragma once
// Lines added and deleted by one change of one path, counted the way
// `git diff --numstat` counts them: a binary side makes both counts 0, a
// missing side is an empty file, and a change between two texts is git's
// own line diff.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/temporal/repo.hpp"

namespace tavro::temporal {

struct LineCounts {
  std::int32_t additions = 0;
  std::int32_t deletions = 0;
  friend bool operator==(const LineCounts&, const LineCounts&) = default;
};

// The counts from `before` to `after`; none stands for a path the change
// adds (no before) or deletes (no after). Counts stop at the stored
// column's largest value.
LineCounts count_changed_lines(std::optional<std::string_view> before, std::optional<std::string_view> after);

// The counts from blob `before` to blob `after` (40-digit ids; none as
// above), read from the repository. A blob that cannot be read, as in a
// partial clone that lacks old contents, leaves the counts at 0 instead of
// failing the history: the counts are a figure shown to people, the
// intervals are what later runs rely on.
LineCounts count_changed_lines(Repo& repo, const std::optional<std::string>& before,
                               const std::optional<std::string>& after);

// The counts of every entry of one commit, in entry order. A commit with
// many entries (a first commit lists its whole tree) is counted beside the
// caller, on threads with repository handles of their own on `root`, so that
// reading its blobs overlaps the caller's work until `at` is first asked;
// a short list is counted at once on `repo`.
class PendingLineCounts {
 public:
  PendingLineCounts(Repo& repo, const std::filesystem::path& root, const std::vector<ChangedEntry>& entries);
  ~PendingLineCounts();
  PendingLineCounts(const PendingLineCounts&) = delete;
  PendingLineCounts& operator=(const PendingLineCounts&) = delete;

  // The counts of entry `index`, waiting for the counting when it is still
  // under way. Asked from one thread only.
  LineCounts at(std::size_t index);

 private:
  struct Shared {
    std::vector<LineCounts> counts;
    std::atomic<bool> stop = false;  // set when the counts are no longer wanted
  };
  std::shared_ptr<Shared> shared_;
  std::future<void> work_;  // last: waited for before the counts go
};

}  // namespace tavro::temporal
