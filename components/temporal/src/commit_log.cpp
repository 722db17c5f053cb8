// One walk of the commits of HEAD per run, and each commit's changes against
// its first parent computed once for every step that reads them.
#include "tavro/temporal/commit_log.hpp"

#include "commit_log_data.hpp"
#include "tavro/fs/text.hpp"

namespace tavro::temporal {
namespace {

TemporalError git_error(std::string text) { return TemporalError::Git{std::move(text)}; }

// Links, submodules and directories have other modes, so they fail this test.
bool is_regular(std::uint32_t mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

}  // namespace

// Resolves HEAD to one commit and walks from there with no stop commit. The log is returned only
// when the whole walk succeeds; an error part way drops what was gathered.
Expected<CommitLog, TemporalError> CommitLog::read(const std::filesystem::path& root) {
  auto repo = open_repo(root);
  if (!repo) return unexpected(std::move(repo).error());
  auto head = git_rev_parse_head(*repo);
  if (!head) return unexpected(std::move(head).error());
  auto data = std::make_shared<Data>();
  data->head = *head;
  const git_oid tip = *commit_reader::parse_sha(*head);
  auto walked = commit_reader::walk(*repo, tip, std::nullopt,
                                    [&](const git_oid& oid, const commit_reader::RawCommit& commit) {
                                      LoggedCommit logged;
                                      logged.oid = oid;
                                      logged.sha = commit_reader::sha_text(oid);
                                      logged.commit = commit;
                                      // Only the subject is ever read; a long message is not kept.
                                      logged.commit.message = commit_reader::summary(commit.message);
                                      // The index is the list's size before the push, so this line
                                      // must stay ahead of the push: the first commit visited is
                                      // stored under 0, the second under 1. Inserting or
                                      // reordering entries later would break the map.
                                      data->index_of_sha.emplace(logged.sha, data->newest_first.size());
                                      data->newest_first.push_back(std::move(logged));
                                      return true;
                                    });
  if (!walked) return unexpected(git_error("commit walk in " + root.string() + ": " + walked.error().display()));
  CommitLog log;
  log.data = std::move(data);
  return log;
}

// A default-constructed log has no data and counts 0, the same as an empty one.
std::size_t CommitLog::size() const { return data ? data->newest_first.size() : 0; }

// A null tree stands for an empty side: with no old tree each file of the new one comes out as
// added, with no new tree each old file as deleted.
Expected<std::vector<TreeChange>, TemporalError::Git> diff_tree_objects(Repo& repo, git_tree* old_tree,
                                                                        git_tree* new_tree) {
  std::vector<TreeChange> changes;
  // libgit2 rejects a diff with both sides null, so that case is answered here with no changes.
  if (old_tree == nullptr && new_tree == nullptr) return changes;
  git_diff_options options;
  if (git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION) != 0) {
    return unexpected(TemporalError::Git{commit_reader::last_error()});
  }
  // Ids are compared, no content is read.
  options.flags |= GIT_DIFF_SKIP_BINARY_CHECK;
  git_diff* diff = nullptr;
  if (git_diff_tree_to_tree(&diff, repo.repo.get(), old_tree, new_tree, &options) != 0) {
    return unexpected(TemporalError::Git{commit_reader::last_error()});
  }
  // Takes ownership once the diff exists, freeing it on every way out. The deltas and their path
  // strings belong to the diff, so the loop copies what it keeps.
  std::unique_ptr<git_diff, void (*)(git_diff*)> owned(diff, git_diff_free);
  const std::size_t count = git_diff_num_deltas(diff);
  changes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff, i);
    TreeChange change;
    change.status = delta->status;
    if (delta->old_file.path != nullptr) change.old_path = fs::lossy_utf8(delta->old_file.path);
    if (delta->new_file.path != nullptr) change.new_path = fs::lossy_utf8(delta->new_file.path);
    change.old_mode = delta->old_file.mode;
    change.new_mode = delta->new_file.mode;
    change.old_id = delta->old_file.id;
    change.new_id = delta->new_file.id;
    changes.push_back(std::move(change));
  }
  return changes;
}

// Loads the trees by id and keeps them alive until the diff is done. An absent id leaves its side
// null, which is how a root commit is compared with nothing.
Expected<std::vector<TreeChange>, TemporalError::Git> diff_trees(Repo& repo, const std::optional<git_oid>& old_tree,
                                                                 const std::optional<git_oid>& new_tree) {
  Tree old_side;
  Tree new_side;
  if (old_tree) {
    auto tree = commit_reader::workspace_tree(repo, *old_tree);
    if (!tree) return unexpected(std::move(tree).error());
    old_side = std::move(*tree);
  }
  if (new_tree) {
    auto tree = commit_reader::workspace_tree(repo, *new_tree);
    if (!tree) return unexpected(std::move(tree).error());
    new_side = std::move(*tree);
  }
  return diff_tree_objects(repo, old_side.get(), new_side.get());
}

// Keeps the input order. With the options used above, libgit2 reports a change of type as a
// deletion plus an addition, so a file replaced by a link gives a 'D' here while the link's
// addition is dropped by its mode.
std::vector<ChangedEntry> regular_entries(const std::vector<TreeChange>& changes) {
  std::vector<ChangedEntry> entries;
  for (const TreeChange& change : changes) {
    switch (change.status) {
      case GIT_DELTA_ADDED:
      case GIT_DELTA_MODIFIED: {
        if (!change.new_path || change.new_path->empty() || !is_regular(change.new_mode)) break;
        const bool added = change.status == GIT_DELTA_ADDED;
        std::optional<std::string> old_blob;
        if (!added) old_blob = commit_reader::sha_text(change.old_id);
        entries.push_back(ChangedEntry{*change.new_path, added ? 'A' : 'M', commit_reader::sha_text(change.new_id),
                                       std::move(old_blob)});
        break;
      }
      case GIT_DELTA_DELETED: {
        // The old mode is not tested: a removed link or submodule gives a 'D' as well.
        if (!change.old_path || change.old_path->empty()) break;
        entries.push_back(ChangedEntry{*change.old_path, 'D', std::nullopt, commit_reader::sha_text(change.old_id)});
        break;
      }
      default:
        break;
    }
  }
  return entries;
}

// Fills the commit's cache on first use and returns a pointer into it, valid only while that
// LoggedCommit stays in place. Errors are not cached, so a later call tries again.
Expected<const std::vector<TreeChange>*, TemporalError::Git> first_parent_changes(Repo& repo, CommitLog::Data& log,
                                                                                  LoggedCommit& commit) {
  // Tests whether a list is present, not whether it has entries: a commit that changed nothing is
  // not diffed twice.
  if (commit.first_parent) return &*commit.first_parent;
  if (!commit.commit.tree) return unexpected(TemporalError::Git{"the commit names no tree"});
  std::optional<git_oid> parent_tree;
  // A merge is compared with its first parent alone. Without parents the old tree stays absent and
  // every file counts as added.
  if (!commit.commit.parents.empty()) {
    const std::string parent_sha = commit_reader::sha_text(commit.commit.parents.front());
    // A parent in the log already has its tree id there, which saves reading the commit object
    // again.
    if (const LoggedCommit* parent = log.find(parent_sha)) {
      if (!parent->commit.tree) return unexpected(TemporalError::Git{"parent tree: the commit names no tree"});
      parent_tree = parent->commit.tree;
    } else {
      auto read = commit_reader::read_commit(repo, commit.commit.parents.front());
      if (!read) return unexpected(TemporalError::Git{"parent object: " + read.error().display()});
      if (!read->tree) return unexpected(TemporalError::Git{"parent tree: the commit names no tree"});
      parent_tree = read->tree;
    }
  }
  auto changes = diff_trees(repo, parent_tree, commit.commit.tree);
  if (!changes) return unexpected(std::move(changes).error());
  commit.first_parent = std::move(*changes);
  return &*commit.first_parent;
}

}  // namespace tavro::temporal
