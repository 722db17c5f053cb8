/*
 * Reads a git repository through libgit2: it finds the one holding a folder, then answers
 * questions about its commits, trees and blobs. open_repo comes first, since the Repo it fills
 * carries the handle, object database, shallow ids and folder prefix that the other calls share.
 * Tree listings, diffs and path lookups by commit id go through commit_tree, whose result may be a
 * null tree, meaning no files. Listing commits falls back to the git program when the libgit2 walk
 * fails. Failures come back as TemporalError text naming the step that failed.
 */
#include "tavro/temporal/repo.hpp"

#include <git2.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "commit_log_data.hpp"
#include "commit_reader.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/temporal/git_command.hpp"

namespace tavro::temporal {
namespace {

using commit_reader::last_error;
using commit_reader::parse_sha;

TemporalError git_error(std::string text) { return TemporalError::Git{std::move(text)}; }

// libgit2 is set up once per process, with its object cache and pack
// mappings bounded so that a large repository does not grow the process.
// Objects are not hashed again on every read, as git itself does not: the
// history reads every blob of a first commit to count its lines, and the
// extra hash cost a third of that reading; zlib's own checksum still catches
// a damaged object.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Initialisation has to precede the options, which are process-wide. The options call is
    // variadic, so each number is cast to the exact type libgit2 reads back, and before
    // multiplying: 64 * 1024 * 1024 gives 67108864 bytes. Results are dropped because a refused
    // option merely leaves the library's default in force.
    git_libgit2_init();
    (void)git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    (void)git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, static_cast<ssize_t>(64) * 1024 * 1024);
    (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<std::size_t>(256) * 1024 * 1024);
    (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_FILE_LIMIT, static_cast<std::size_t>(64));
  });
}

// Collects the ids in git's "shallow" file, which lists commits whose parents were cut off by a
// shallow clone. The common folder is used because linked worktrees share that file. A full clone
// has no such file, so the first getline fails and the set stays empty.
std::unordered_set<std::string> read_shallow(git_repository* repo) {
  std::unordered_set<std::string> out;
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return out;
  std::ifstream in(std::filesystem::path(common) / "shallow");
  std::string line;
  while (std::getline(in, line)) {
    if (parse_sha(line)) out.insert(line);
  }
  return out;
}

// Git stores a symbolic link as a blob too, so checking the object type alone would let links
// through. Modes 100644 and 100755 pass, 120000 does not.
bool is_regular(std::uint32_t mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

// Where `root` lies in the repository's working tree ("" at its top, or for
// a bare repository or the git folder itself), as "folder/".
std::string workspace_prefix(git_repository* repo, const std::filesystem::path& root) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return {};
  std::error_code ec;
  // Both paths are made canonical before they are compared, because lexically_relative only looks
  // at text: a symbolic link in one of them would otherwise make a folder inside the tree look
  // like one outside. A path that cannot be resolved gives the same empty prefix as the top.
  const std::filesystem::path top = std::filesystem::canonical(workdir, ec);
  if (ec) return {};
  const std::filesystem::path here = std::filesystem::canonical(root, ec);
  if (ec) return {};
  const std::filesystem::path rel = here.lexically_relative(top);
  if (rel.empty() || rel == ".") return {};
  const std::string text = rel.generic_string();
  // With the tree at /big and root at /big/app/core the text is "app/core" and the result
  // "app/core/". The slash in "../" and ".git/" matters: a folder named "..data" or ".github"
  // still counts as an ordinary one.
  if (text == ".." || text.starts_with("../") || text == ".git" || text.starts_with(".git/")) return {};
  return text + "/";
}

Expected<git_oid, TemporalError> parse_input_sha(const std::string& sha) {
  auto oid = parse_sha(sha);
  if (!oid) return unexpected(git_error("invalid sha " + sha + ": " + oid.error().text));
  return *oid;
}

// Runs the same range through the git program after libgit2 has failed. If that works, the libgit2
// message is dropped and the caller sees a plain success; if both fail, the error carries both
// texts, so neither cause is lost.
Expected<std::vector<std::string>, TemporalError> with_fallback(const char* what, const std::string& message,
                                                                const std::filesystem::path& root,
                                                                const std::optional<std::string>& resume,
                                                                const std::string& head) {
  auto fallback = git_rev_list_reverse_cli(root, resume, head);
  if (fallback) return fallback;
  return unexpected(git_error(std::string(what) + ": " + message + "; fallback: " + fallback.error().display()));
}

}  // namespace

// One deleter type has an overload for each handle kind, so a handle is always released by its
// matching libgit2 function.
void Repo::Deleter::operator()(git_repository* repo) const { git_repository_free(repo); }
void Repo::Deleter::operator()(git_odb* odb) const { git_odb_free(odb); }
void Repo::Deleter::operator()(git_tree* tree) const { git_tree_free(tree); }

Expected<Repo, TemporalError> open_repo(const std::filesystem::path& root) {
  init_library();
  git_repository* raw = nullptr;
  // A project may be a folder of a larger repository: the repository is
  // searched upward, stopping where git's own search would stop.
  const char* ceilings = std::getenv("GIT_CEILING_DIRECTORIES");
  // An unset variable leaves `ceilings` null, which libgit2 takes as no ceiling. With flags at 0
  // the upward search also stops at a file system boundary.
  const int rc = git_repository_open_ext(&raw, root.c_str(), 0, ceilings);
  if (rc == GIT_ENOTFOUND) return unexpected(git_error("open " + root.string() + ": not a git repository"));
  if (rc != 0) return unexpected(git_error("open " + root.string() + ": " + last_error()));
  Repo repo;
  // Ownership is taken at once, so the early return below still frees the repository. `raw` stays
  // usable as a borrowed pointer.
  repo.repo.reset(raw);
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, raw) != 0) return unexpected(git_error("open " + root.string() + ": " + last_error()));
  // libgit2 hands out the object database as a reference of its own that needs its own free, apart
  // from the repository's.
  repo.odb.reset(odb);
  repo.shallow = read_shallow(raw);
  repo.prefix = workspace_prefix(raw, root);
  return repo;
}

// Follows HEAD to a commit id. A detached HEAD works as well as a branch, while a repository
// without commits gives an error, since its branch points at nothing yet.
Expected<std::string, TemporalError> git_rev_parse_head(Repo& repo) {
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo.repo.get()) != 0) return unexpected(git_error("resolve HEAD: " + last_error()));
  git_reference* resolved = nullptr;
  const int rc = git_reference_resolve(&resolved, head);
  git_reference_free(head);
  if (rc != 0) return unexpected(git_error("resolve HEAD: " + last_error()));
  // The target pointer belongs to the reference, so the id is copied out before the reference is
  // freed on the next line. The peeled object's id is copied below for the same reason.
  git_oid oid = *git_reference_target(resolved);
  git_reference_free(resolved);
  // HEAD must name a commit; an annotated tag is peeled to it.
  git_object* object = nullptr;
  if (git_object_lookup(&object, repo.repo.get(), &oid, GIT_OBJECT_ANY) != 0) {
    return unexpected(git_error("resolve HEAD: " + last_error()));
  }
  git_object* peeled = nullptr;
  const int peel = git_object_peel(&peeled, object, GIT_OBJECT_COMMIT);
  git_object_free(object);
  if (peel != 0) return unexpected(git_error("resolve HEAD: " + last_error()));
  oid = *git_object_id(peeled);
  git_object_free(peeled);
  return commit_reader::sha_text(oid);
}

// Asks the object database for type and size only, without parsing the commit. Malformed text, an
// absent object and an object of another type, such as an annotated tag, all answer false.
bool has_commit(Repo& repo, const std::string& sha) {
  auto oid = parse_sha(sha);
  if (!oid) return false;
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  return git_odb_read_header(&size, &type, repo.odb.get(), &*oid) == 0 && type == GIT_OBJECT_COMMIT;
}

Expected<std::vector<std::string>, TemporalError> git_rev_list_reverse(Repo& repo, const std::filesystem::path& root,
                                                                       const std::optional<std::string>& resume,
                                                                       const std::string& head) {
  auto tip = parse_input_sha(head);
  if (!tip) return unexpected(std::move(tip).error());
  std::optional<git_oid> hidden;
  // A resume point that is malformed or no longer in the repository is ignored, so the whole
  // history up to `head` is listed. Parsing it again is sure to succeed, because has_commit has
  // just parsed the same text.
  if (resume && has_commit(repo, *resume)) hidden = *parse_sha(*resume);
  std::vector<std::string> shas;
  auto walked = commit_reader::walk(repo, *tip, hidden, [&](const git_oid& oid, const commit_reader::RawCommit&) {
    shas.push_back(commit_reader::sha_text(oid));
    return true;
  });
  // Ids gathered before the failure are discarded: the fallback builds the full list itself, so no
  // partial walk is mixed in. The label tells a walk that could not start from one that broke off
  // midway.
  if (!walked) {
    const char* what = walked.error().is<commit_reader::WalkError::Start>() ? "rev_walk" : "rev_walk iter";
    return with_fallback(what, walked.error().display(), root, resume, head);
  }
  // The ids were gathered in walk order and are returned reversed: a walk yielding C, B, A gives
  // A, B, C.
  return std::vector<std::string>(shas.rbegin(), shas.rend());
}

Expected<std::vector<std::string>, TemporalError> git_rev_list_reverse_cli(const std::filesystem::path& root,
                                                                           const std::optional<std::string>& resume,
                                                                           const std::string& head) {
  // Only full ids reach git's command line, so no argument can act as an option.
  if (!parse_sha(head)) return unexpected(git_error("invalid sha " + head + ": expected 40 hexadecimal digits"));
  std::string range = head;
  // "A..B" means commits reachable from B but not from A, so the resume commit itself is left out.
  // A malformed resume is skipped and the range is `head` alone, meaning its full history.
  if (resume && parse_sha(*resume)) range = *resume + ".." + head;
  auto output = git_command::run({"-C", root.string(), "rev-list", "--reverse", range});
  // Failing to run git at all is reported apart from git running and exiting with an error, which
  // also carries its error output.
  if (!output) return unexpected(git_error("git rev-list: " + output.error().text));
  if (!output->success()) {
    return unexpected(git_error("git rev-list exited with status " + output->status_text() + ": " +
                                git_command::trim(fs::lossy_utf8(output->err))));
  }
  std::vector<std::string> shas;
  std::string_view text = output->out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string line = git_command::trim(text.substr(0, end));
    if (!line.empty()) shas.push_back(fs::lossy_utf8(line));
    // The last line may lack a newline. This test has to come before remove_prefix, because npos +
    // 1 wraps to 0: nothing would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return shas;
}

// Resolves a commit id to the tree that the listing, diff and lookup functions work on. Success
// can still hold a null tree, so callers must test the inner pointer before dereferencing it.
Expected<Tree, TemporalError> commit_tree(Repo& repo, const std::string& sha) {
  auto oid = parse_input_sha(sha);
  if (!oid) return unexpected(std::move(oid).error());
  auto commit = commit_reader::read_commit(repo, *oid);
  if (!commit) {
    // An id that is absent gets its own wording, so the message does not claim that a missing
    // object has the wrong type.
    if (commit.error().is<commit_reader::ReadError::NotFound>()) {
      return unexpected(git_error("find " + sha + ": " + commit.error().display()));
    }
    return unexpected(git_error(sha + " not a commit: " + commit.error().display()));
  }
  if (!commit->tree) return unexpected(git_error("tree of " + sha + ": the commit names no tree"));
  auto tree = commit_reader::workspace_tree(repo, *commit->tree);
  if (!tree) return unexpected(git_error("tree of " + sha + ": " + tree.error().text));
  return std::move(*tree);
}

Expected<GitHeader, TemporalError> git_show_header(Repo& repo, const std::string& sha) {
  auto oid = parse_input_sha(sha);
  if (!oid) return unexpected(std::move(oid).error());
  auto commit = commit_reader::read_commit(repo, *oid);
  if (!commit) {
    if (commit.error().is<commit_reader::ReadError::NotFound>()) {
      return unexpected(git_error("find commit " + sha + ": " + commit.error().display()));
    }
    return unexpected(git_error(sha + " is not a commit: " + commit.error().display()));
  }
  return commit_reader::header_of(*commit);
}

// Copies only what the commit really holds: an empty name, email or subject leaves the header's
// field at its default instead of storing an empty string.
GitHeader commit_reader::header_of(const RawCommit& raw) {
  GitHeader header;
  if (raw.author) {
    if (!raw.author->name.empty()) header.author_name = raw.author->name;
    if (!raw.author->email.empty()) header.author_email = raw.author->email;
    header.author_time = raw.author->time;
  }
  // Without a committer time the author's time stands in, so this must follow the author block
  // above. An author time of 1000 and no committer gives a commit time of 1000.
  header.commit_time =
      raw.committer && raw.committer->time ? raw.committer->time : header.author_time;
  std::string subject = commit_reader::summary(raw.message);
  if (!subject.empty()) header.subject = std::move(subject);
  return header;
}

// Lists a commit's regular files as additions ('A'), as if compared with nothing. A null tree
// gives an empty list, not an error.
Expected<std::vector<ChangedEntry>, TemporalError> git_tree_entries(Repo& repo, const std::string& sha) {
  auto tree = commit_tree(repo, sha);
  if (!tree) return unexpected(std::move(tree).error());
  std::vector<ChangedEntry> entries;
  if (!*tree) return entries;
  // libgit2 takes a plain C function pointer, so the lambda cannot capture; the output vector
  // travels through `payload` instead.
  auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
    if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB && is_regular(git_tree_entry_filemode(entry))) {
      auto* out = static_cast<std::vector<ChangedEntry>*>(payload);
      // `root` is the folder part with its trailing slash, or empty at the top: "src/" and "a.cpp"
      // join to "src/a.cpp".
      out->push_back(ChangedEntry{fs::lossy_utf8(std::string(root) + git_tree_entry_name(entry)), 'A',
                                  commit_reader::sha_text(*git_tree_entry_id(entry)), std::nullopt});
    }
    // Zero continues the walk and descends into folders. In a pre-order walk a positive value
    // would skip the folder's contents and a negative one would abort.
    return 0;
  };
  if (git_tree_walk(tree->get(), GIT_TREEWALK_PRE, visit, &entries) != 0) {
    return unexpected(git_error("ls-tree " + sha + ": " + last_error()));
  }
  return entries;
}

// Compares two trees, not a step in history, so `parent` need not be an actual parent of `sha`. It
// is the old side: swapping the two would turn additions into deletions.
Expected<std::vector<ChangedEntry>, TemporalError> git_diff_entries(Repo& repo, const std::string& parent,
                                                                    const std::string& sha) {
  auto old_tree = commit_tree(repo, parent);
  if (!old_tree) return unexpected(std::move(old_tree).error());
  auto new_tree = commit_tree(repo, sha);
  if (!new_tree) return unexpected(std::move(new_tree).error());
  auto changes = diff_tree_objects(repo, old_tree->get(), new_tree->get());
  if (!changes) return unexpected(git_error("diff " + parent + "->" + sha + ": " + changes.error().text));
  return regular_entries(*changes);
}

namespace {

// The entry at `path` when it is a regular file, none otherwise.
Expected<std::optional<git_oid>, TemporalError::Git> regular_entry(git_tree& tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  const int rc = git_tree_entry_bypath(&entry, &tree, path.c_str());
  // A missing path is an ordinary answer, kept apart from a real read failure.
  if (rc == GIT_ENOTFOUND) return std::optional<git_oid>();
  if (rc != 0) return unexpected(TemporalError::Git{last_error()});
  std::optional<git_oid> id;
  if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB && is_regular(git_tree_entry_filemode(entry))) {
    // The id is copied because it lives inside the entry, which the caller owns after a lookup by
    // path and which is freed just below.
    id = *git_tree_entry_id(entry);
  }
  git_tree_entry_free(entry);
  return id;
}

}  // namespace

// Gives three outcomes: an error when the commit or tree cannot be read, an empty value when the
// path is no regular file there, and otherwise the blob's id. The content itself is not read.
Expected<std::optional<std::string>, TemporalError> git_blob_hash(Repo& repo, const std::string& sha,
                                                                  const std::string& path) {
  auto tree = commit_tree(repo, sha);
  if (!tree) return unexpected(std::move(tree).error());
  if (!*tree) return std::optional<std::string>();
  auto id = regular_entry(**tree, path);
  if (!id) return unexpected(git_error("lookup " + sha + ":" + path + ": " + id.error().text));
  if (!*id) return std::optional<std::string>();
  return std::optional<std::string>(commit_reader::sha_text(**id));
}

// Reads from the given tree; `sha` only labels error messages. Taking the tree from the caller
// lets many paths share one commit lookup.
Expected<std::optional<std::string>, TemporalError> git_blob_bytes_from_tree(Repo& repo, git_tree& tree,
                                                                             const std::string& sha,
                                                                             const std::string& path,
                                                                             std::uint64_t max_bytes) {
  auto id = regular_entry(tree, path);
  if (!id) return unexpected(git_error("lookup " + sha + ":" + path + ": " + id.error().text));
  if (!*id) return std::optional<std::string>();
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, repo.odb.get(), &**id) != 0) {
    return unexpected(git_error("read " + sha + ":" + path + ": " + last_error()));
  }
  // The size comes from the object header, so an oversized blob is turned down before its content
  // is loaded. The limit is inclusive: with 1000, a blob of 1000 bytes is read and one of 1001
  // gives the same empty value as a missing path.
  if (size > max_bytes) return std::optional<std::string>();
  git_odb_object* object = nullptr;
  if (git_odb_read(&object, repo.odb.get(), &**id) != 0) {
    return unexpected(git_error("read " + sha + ":" + path + ": " + last_error()));
  }
  // The explicit length keeps zero bytes in binary content. The bytes are copied because the
  // buffer belongs to the object freed next.
  std::string bytes(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object));
  git_odb_object_free(object);
  return std::optional<std::string>(std::move(bytes));
}

// Opens the repository for this one call and returns one pair per requested path, in the given
// order and with repeats kept. A file that is absent, not regular or too large gets an empty
// value, while a read error ends the call and drops the pairs gathered so far.
Expected<std::vector<std::pair<std::string, std::optional<std::string>>>, TemporalError> read_blobs_at_commit(
    const std::filesystem::path& root, const std::string& sha, const std::vector<std::string>& paths,
    std::uint64_t max_bytes) {
  auto repo = open_repo(root);
  if (!repo) return unexpected(std::move(repo).error());
  auto tree = commit_tree(*repo, sha);
  if (!tree) return unexpected(std::move(tree).error());
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    // With a null tree each path still gets its pair, so the result stays as long as `paths`.
    if (!*tree) {
      out.emplace_back(path, std::nullopt);
      continue;
    }
    auto bytes = git_blob_bytes_from_tree(*repo, **tree, sha, path, max_bytes);
    if (!bytes) return unexpected(std::move(bytes).error());
    out.emplace_back(path, std::move(*bytes));
  }
  return out;
}

}  // namespace tavro::temporal
