// Recent churn per indexed file: the commits of the last 90 days that
// changed it, its newest author and time.
#include "tavro/temporal/signals.hpp"

#include <git2.h>

#include <limits>
#include <unordered_map>

#include "commit_log_data.hpp"
#include "commit_reader.hpp"
#include "sql.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/temporal/repo.hpp"

namespace tavro::temporal {
namespace {

// Reads a repository's recent commits, tallies per path how many touched it, matches the paths to
// indexed file ids and upserts one signal row per matched file. The commits come from the run's
// commit log when it holds data, otherwise from a walk starting at HEAD; both routes apply the
// same cutoff and feed tally_commit, so they must count alike. Rows are written only after the
// whole tally has succeeded, through a staging table in one transaction, so a failed walk stores
// nothing. The window is 90 * 86,400 = 7,776,000 seconds.
constexpr std::int64_t kWindowSeconds = 7'776'000;

// Running totals for one history path. An empty optional means no commit, or no named author, has
// been recorded yet, and it goes on to a nullable column.
struct Tally {
  std::uint32_t changes = 0;
  std::optional<std::int64_t> last_touched;
  std::optional<std::string> last_author;
};

using TallyMap = std::unordered_map<std::string, Tally>;

TemporalError git_error(std::string text) { return TemporalError::Git{std::move(text)}; }
TemporalError storage(const store::StoreError& error) { return TemporalError::Storage{error.display()}; }

// The path of every change between two trees (the old one may be null for
// a root commit), whatever kind of entry it is.
std::vector<std::string> change_paths(const std::vector<TreeChange>& changes) {
  std::vector<std::string> paths;
  paths.reserve(changes.size());
  for (const TreeChange& change : changes) {
    // A deletion has no new path, so the old one stands in and the removed file still gets its
    // change counted. A rename counts for the new name only.
    const std::optional<std::string>& path = change.new_path ? change.new_path : change.old_path;
    if (path && !path->empty()) paths.push_back(*path);
  }
  return paths;
}

Expected<std::vector<std::string>, TemporalError::Git> diff_trees_for_paths(Repo& repo, git_tree* old_tree,
                                                                            git_tree* new_tree) {
  auto changes = diff_tree_objects(repo, old_tree, new_tree);
  if (!changes) return unexpected(std::move(changes).error());
  return change_paths(*changes);
}

// Seen from the project's folder, so only its paths are counted.
Expected<Tree, TemporalError::Git> tree_of(Repo& repo, const git_oid& tree_id) {
  return commit_reader::workspace_tree(repo, tree_id);
}

// Keyed by path as git history spells it; find_file turns those keys into file ids later.
struct WalkResult {
  TallyMap tally;
  std::uint32_t commits_scanned = 0;
};

void tally_commit(WalkResult& result, const std::vector<std::string>& paths, std::int64_t time,
                  const std::string& author) {
  for (const std::string& path : paths) {
    Tally& entry = result.tally[path];
    sat::increment(entry.changes);
    // The comparison is strict, so among equal times the commit seen first keeps its place. With
    // times 200, 300, 250 the entry ends at 300 while changes reaches 3. An empty author name
    // leaves last_author as it was.
    if (!entry.last_touched || *entry.last_touched < time) {
      entry.last_touched = time;
      if (!author.empty()) entry.last_author = author;
    }
  }
}

// The same tally from the run's commit log, in the walk's order; the changes
// it computes stay in the log for the materialisation.
Expected<WalkResult, TemporalError> tally_commit_log(Repo& repo, CommitLog::Data& log, std::int64_t cutoff) {
  WalkResult result;
  for (LoggedCommit& logged : log.newest_first) {
    const commit_reader::RawCommit& commit = logged.commit;
    const std::int64_t time = commit.committer && commit.committer->time ? *commit.committer->time : 0;
    // Skips instead of stopping, because committer times need not fall steadily along history: an
    // in-window commit can follow an older one. A commit without a time counts as time 0.
    if (time < cutoff) continue;
    sat::increment(result.commits_scanned);
    const std::string author = commit.author ? commit.author->name : std::string();
    if (!commit.tree) return unexpected(git_error("tree of commit: the commit names no tree"));
    auto changes = first_parent_changes(repo, log, logged);
    if (!changes) {
      // A root commit (or the boundary of a shallow clone) whose tree cannot
      // be listed adds nothing, as in the walk above.
      if (commit.parents.empty()) continue;
      return unexpected(git_error("tree diff: " + changes.error().text));
    }
    tally_commit(result, change_paths(**changes), time, author);
  }
  return result;
}

Expected<WalkResult, TemporalError> walk_git_signals(Repo& repo, const std::filesystem::path& root,
                                                     std::int64_t cutoff) {
  WalkResult result;
  auto head = git_rev_parse_head(repo);
  // Without a HEAD commit there is no history to read: an empty tally is returned as success, not
  // as an error.
  if (!head) return result;
  const git_oid tip = *commit_reader::parse_sha(*head);
  // The visitor can only return a bool, so it leaves its error here before returning false to end
  // the walk.
  std::optional<TemporalError> failure;
  auto visit = [&](const git_oid&, const commit_reader::RawCommit& commit) -> bool {
    const std::int64_t time = commit.committer && commit.committer->time ? *commit.committer->time : 0;
    // Returning true goes on to the next commit; only a recorded failure ends the walk.
    if (time < cutoff) return true;
    sat::increment(result.commits_scanned);
    const std::string author = commit.author ? commit.author->name : std::string();
    if (!commit.tree) {
      failure = git_error("tree of commit: the commit names no tree");
      return false;
    }
    auto tree = tree_of(repo, *commit.tree);
    if (!tree) {
      failure = git_error("tree of commit: " + tree.error().text);
      return false;
    }
    Expected<std::vector<std::string>, TemporalError::Git> paths = std::vector<std::string>();
    if (!commit.parents.empty()) {
      // Only the first parent is compared, so a merge is credited with everything it brought into
      // that parent's line.
      auto parent = commit_reader::read_commit(repo, commit.parents.front());
      if (!parent) {
        failure = git_error("parent object: " + parent.error().display());
        return false;
      }
      if (!parent->tree) {
        failure = git_error("parent tree: the commit names no tree");
        return false;
      }
      auto parent_tree = tree_of(repo, *parent->tree);
      if (!parent_tree) {
        failure = git_error("parent tree: " + parent_tree.error().text);
        return false;
      }
      paths = diff_trees_for_paths(repo, parent_tree->get(), tree->get());
      if (!paths) {
        failure = git_error("tree diff: " + paths.error().text);
        return false;
      }
    } else {
      // A root commit (or the boundary of a shallow clone) adds its whole tree.
      paths = diff_trees_for_paths(repo, nullptr, tree->get());
      if (!paths) paths = std::vector<std::string>();
    }
    tally_commit(result, *paths, time, author);
    return true;
  };
  auto walked = commit_reader::walk(repo, tip, std::nullopt, visit);
  // Looked at before the walk's own result, so the visitor's specific message is the one reported.
  if (failure) return unexpected(std::move(*failure));
  if (!walked) {
    if (walked.error().is<commit_reader::WalkError::Start>()) {
      return unexpected(git_error("rev_walk in " + root.string() + ": " + walked.error().display()));
    }
    return unexpected(git_error("commit walk: " + walked.error().display()));
  }
  return result;
}

// True when each segment between slashes is a real name. "src/a.cpp" passes; "/a", "a//b", "a/"
// and "src/../a" fail, the last at its second segment. Without a further slash, substr takes the
// whole remainder as the final segment.
bool plain_relative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The file id of a history path: the path itself, the root joined with it,
// its canonical form (only for plain relative paths that stay under the
// canonical root), or "root/path".
std::optional<std::int64_t> find_file(const std::unordered_map<std::string, std::int64_t>& files,
                                      const std::filesystem::path& root,
                                      const std::optional<std::filesystem::path>& canonical_root,
                                      const std::string& path) {
  // The cheap lookups come first; the file system is asked only when both miss.
  if (auto it = files.find(path); it != files.end()) return it->second;
  const std::filesystem::path joined = root / path;
  if (auto it = files.find(joined.string()); it != files.end()) return it->second;
  if (canonical_root && plain_relative(path)) {
    std::error_code ec;
    // Resolves symbolic links and needs the file to exist, so a path deleted since then sets ec
    // and falls through to the last lookup.
    const std::filesystem::path canonical = std::filesystem::canonical(joined, ec);
    if (!ec) {
      const std::string text = canonical.string();
      // The trailing slash keeps a sibling out: with root "/srv/app", "/srv/app2/x" does not
      // match.
      const std::string prefix = canonical_root->string() + "/";
      if (text.starts_with(prefix)) {
        if (auto it = files.find(text); it != files.end()) return it->second;
      }
    }
  }
  // Joining with a literal slash can spell the path differently from the joined form above, for
  // example when root already ends in a separator.
  if (auto it = files.find(root.string() + "/" + path); it != files.end()) return it->second;
  return std::nullopt;
}

}  // namespace

Expected<GitSignalCounts, TemporalError> populate_git_signals(store::Store& store, std::int64_t project_id,
                                                              const std::filesystem::path& root,
                                                              const CommitLog& log) {
  auto repo = open_repo(root);
  if (!repo) return unexpected(std::move(repo).error());
  // A clock before the epoch is clamped to 0.
  const std::int64_t now = std::max<std::int64_t>(platform::unix_seconds(), 0);
  auto walked = log.data ? tally_commit_log(*repo, *log.data, now - kWindowSeconds)
                         : walk_git_signals(*repo, root, now - kWindowSeconds);
  if (!walked) return unexpected(std::move(walked).error());
  GitSignalCounts counts;
  counts.commits_scanned = walked->commits_scanned;
  // Nothing changed inside the window, so the store is left alone; the scanned count is still
  // reported.
  if (walked->tally.empty()) return counts;

  store::Session session = store.session();
  std::unordered_map<std::string, std::int64_t> files;
  auto rows = session.for_each<std::tuple<std::int64_t, std::string>>(
      sql::kSelectProjectFiles, {project_id}, [&](std::tuple<std::int64_t, std::string> row) {
        files[std::move(std::get<1>(row))] = std::get<0>(row);
      });
  if (!rows) return unexpected(storage(rows.error()));

  std::error_code ec;
  std::optional<std::filesystem::path> canonical_root;
  // If the root cannot be resolved, canonical_root stays empty and find_file skips its canonical
  // lookup.
  if (auto canonical = std::filesystem::canonical(root, ec); !ec) canonical_root = canonical;
  struct SignalRow {
    std::int64_t file_id;
    Tally tally;
  };
  std::unordered_map<std::int64_t, std::size_t> row_of_file;
  std::vector<SignalRow> signal_rows;
  for (const auto& [path, tally] : walked->tally) {
    const auto file_id = find_file(files, root, canonical_root, path);
    // History also names paths that are not indexed, such as deleted files; these get no row.
    if (!file_id) continue;
    // Counted per matched history path, before paths naming the same file are folded into one row.
    sat::increment(counts.files_with_signal);
    // Two history paths naming one file: the later write wins, as with
    // one upsert after the other.
    if (auto [it, added] = row_of_file.emplace(*file_id, signal_rows.size()); !added) {
      signal_rows[it->second].tally = tally;
    } else {
      signal_rows.push_back(SignalRow{*file_id, tally});
    }
  }

  // The order matters: the upsert reads the staged table, so it runs after staging and before the
  // drop. TAVRO_TRY leaves the lambda at the first error.
  auto written = session.transaction([&]() -> Expected<void, store::StoreError> {
    TAVRO_TRY(session.stage(sql::kSignalStage.name, sql::kSignalStage.columns, signal_rows,
                            [](store::RowSink& a, const SignalRow& r) {
                              // Values go in by position and must follow the column order of
                              // kSignalStage: file_id, changes, last_author, last_touched.
                              a.int64(r.file_id);
                              a.int64(r.tally.changes);
                              store::Column<std::optional<std::string>>::write(a, r.tally.last_author);
                              store::Column<std::optional<std::int64_t>>::write(a, r.tally.last_touched);
                            }));
    TAVRO_TRY(session.execute(sql::kUpsertGitSignals, {project_id}));
    return session.drop_stage(sql::kSignalStage.name);
  });
  if (!written) return unexpected(storage(written.error()));
  return counts;
}

}  // namespace tavro::temporal
