#pragma once
// What a commit log holds, for the history library's own steps.

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commit_reader.hpp"
#include "tavro/temporal/commit_log.hpp"
#include "tavro/temporal/repo.hpp"

namespace tavro::temporal {

// One change between two trees as libgit2's diff reports it (no rename
// detection, ids compared, no content read).
struct TreeChange {
  git_delta_t status = GIT_DELTA_UNMODIFIED;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::uint32_t old_mode = 0;
  std::uint32_t new_mode = 0;
  git_oid old_id{};
  git_oid new_id{};
};

struct LoggedCommit {
  git_oid oid{};
  std::string sha;
  commit_reader::RawCommit commit;  // its message cut to the one-line subject
  // The changes against the first parent (against an empty tree for a root
  // commit), once a step has asked for them; a step that no longer needs
  // them may take them out.
  std::optional<std::vector<TreeChange>> first_parent;
};

struct CommitLog::Data {
  std::string head;
  std::vector<LoggedCommit> newest_first;
  std::unordered_map<std::string, std::size_t> index_of_sha;

  const LoggedCommit* find(const std::string& sha) const {
    auto it = index_of_sha.find(sha);
    return it == index_of_sha.end() ? nullptr : &newest_first[it->second];
  }
};

// The commit's changes against its first parent, computed on `repo` when not
// yet known. The error is libgit2's message.
Expected<const std::vector<TreeChange>*, TemporalError::Git> first_parent_changes(Repo& repo, CommitLog::Data& log,
                                                                                  LoggedCommit& commit);

// The changes between two trees seen from the repository's opened folder; a
// null id stands for an empty tree.
Expected<std::vector<TreeChange>, TemporalError::Git> diff_trees(Repo& repo, const std::optional<git_oid>& old_tree,
                                                                 const std::optional<git_oid>& new_tree);

// The same between two trees already looked up (either may be null).
Expected<std::vector<TreeChange>, TemporalError::Git> diff_tree_objects(Repo& repo, git_tree* old_tree,
                                                                        git_tree* new_tree);

// The regular-file entries of a diff, as `git_diff_entries` lists them.
std::vector<ChangedEntry> regular_entries(const std::vector<TreeChange>& changes);

}  // namespace tavro::temporal
