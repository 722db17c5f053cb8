#pragma once
// The commits reachable from HEAD, read from the repository once per index
// run and shared by the steps that need them: the commit count shown while
// indexing, the churn signals and the materialisation. Each commit's changes
// against its first parent are computed once, by whichever step first asks.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "tavro/base/expected.hpp"
#include "tavro/temporal/error.hpp"

namespace tavro::temporal {

class CommitLog {
 public:
  // Walks every commit reachable from HEAD of the repository that holds
  // `root` (searched upward as git does), newest committer time first.
  static Expected<CommitLog, TemporalError> read(const std::filesystem::path& root);

  // The number of commits, as `git rev-list --count HEAD` gives it.
  std::size_t size() const;

  struct Data;
  // Shared so that the log can travel by value; the steps that use it run one
  // after another, never at once.
  std::shared_ptr<Data> data;
};

}  // namespace tavro::temporal
