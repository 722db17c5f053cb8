#pragma once
// Lines added and deleted by one change of one path, counted the way
// `git diff --numstat` counts them: a binary side makes both counts 0, a
// missing side is an empty file, and a change between two texts is git's
// own line diff.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tavro::temporal
