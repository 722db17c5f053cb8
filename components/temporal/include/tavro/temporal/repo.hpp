#pragma once
// Reading a git repository: opening it at a project root, resolving HEAD,
// listing commits oldest first, commit headers, the paths a commit holds or
// changed, and blob ids and bytes at a commit. Nothing here runs a hook,
// filter, textconv or fsmonitor of the repository; only the commit-list
// fallback starts `git`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/temporal/error.hpp"

struct git_repository;
struct git_odb;
struct git_tree;

namespace tavro::temporal {

// The header of one commit; every field is absent when it cannot be read.
struct GitHeader {
  std::optional<std::int64_t> author_time;
  // The committer's time, else the author time.
  std::optional<std::int64_t> commit_time;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  std::optional<std::string> subject;
};

// One path touched by a commit.
struct ChangedEntry {
  std::string path;
  char status = 'A';                   // 'A', 'M' or 'D'
  std::optional<std::string> blob_id;  // absent for 'D'
  std::optional<std::string> old_blob_id;  // the blob before the change; absent for 'A'
  friend bool operator==(const ChangedEntry&, const ChangedEntry&) = default;
};

// An open repository, for the thread that opened it.
struct Repo {
  struct Deleter {
    void operator()(git_repository* repo) const;
    void operator()(git_odb* odb) const;
    void operator()(git_tree* tree) const;
  };
  std::unique_ptr<git_repository, Deleter> repo;
  std::unique_ptr<git_odb, Deleter> odb;
  // Commits listed in the repository's `shallow` file: their parents are
  // not in the repository, so they count as root commits.
  std::unordered_set<std::string> shallow;
  // The opened folder's place in the working tree: "" at its top, else the
  // folder's path with a trailing "/". Trees, diffs and blob paths are seen
  // from that folder, so every path handed out is relative to it and paths
  // outside it do not appear.
  std::string prefix;
};

using Tree = std::unique_ptr<git_tree, Repo::Deleter>;

// Opens the repository that holds `root`, searched upward from it as git
// does (GIT_CEILING_DIRECTORIES is honoured). A folder inside no repository
// fails with "open <root>: not a git repository".
Expected<Repo, TemporalError> open_repo(const std::filesystem::path& root);

Expected<std::string, TemporalError> git_rev_parse_head(Repo& repo);

// Commits reachable from `head` but not from `resume`, oldest first. A
// resume id that is not a commit of the repository is ignored.
Expected<std::vector<std::string>, TemporalError> git_rev_list_reverse(Repo& repo, const std::filesystem::path& root,
                                                                       const std::optional<std::string>& resume,
                                                                       const std::string& head);
// The same list from `git rev-list --reverse`.
Expected<std::vector<std::string>, TemporalError> git_rev_list_reverse_cli(const std::filesystem::path& root,
                                                                           const std::optional<std::string>& resume,
                                                                           const std::string& head);

// Whether the commit is in the repository.
bool has_commit(Repo& repo, const std::string& sha);

// The commit's tree as seen from the opened folder: a null tree when the
// folder is not in that commit.
Expected<Tree, TemporalError> commit_tree(Repo& repo, const std::string& sha);
Expected<GitHeader, TemporalError> git_show_header(Repo& repo, const std::string& sha);
// Every regular file of the commit's tree, as 'A'.
Expected<std::vector<ChangedEntry>, TemporalError> git_tree_entries(Repo& repo, const std::string& sha);
// The regular-file changes from `parent` to `sha`, without rename detection:
// a move is a 'D' and an 'A', and a file replaced by a link or submodule a 'D'.
Expected<std::vector<ChangedEntry>, TemporalError> git_diff_entries(Repo& repo, const std::string& parent,
                                                                    const std::string& sha);
// The blob id of a regular file at the commit; none for anything else.
Expected<std::optional<std::string>, TemporalError> git_blob_hash(Repo& repo, const std::string& sha,
                                                                  const std::string& path);
// The raw bytes of a regular file in `tree`; none for anything else and for
// a blob larger than `max_bytes`, judged from its header before it is read.
Expected<std::optional<std::string>, TemporalError> git_blob_bytes_from_tree(Repo& repo, git_tree& tree,
                                                                             const std::string& sha,
                                                                             const std::string& path,
                                                                             std::uint64_t max_bytes);
// The bytes of each path at the commit, in request order; the first failure
// fails the whole call.
Expected<std::vector<std::pair<std::string, std::optional<std::string>>>, TemporalError> read_blobs_at_commit(
    const std::filesystem::path& root, const std::string& sha, const std::vector<std::string>& paths,
    std::uint64_t max_bytes);

}  // namespace tavro::temporal
