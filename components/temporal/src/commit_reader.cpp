/*
 * Reads commit objects straight from the object database, picks their headers apart by hand and
 * walks history by committer time. read_commit is the common base: walk calls it for the tip, for
 * the parents it reaches and for the hidden side. A header value that fails to parse leaves its
 * field unset, while a missing object or one of another type is an error. workspace_tree stands
 * apart and turns a tree id into the subtree under the repository's prefix.
 */
#include "commit_reader.hpp"

#include <charconv>
#include <queue>
#include <unordered_set>

#include "tavro/fs/text.hpp"

namespace tavro::temporal::commit_reader {
namespace {

struct OidHash {
  std::size_t operator()(const git_oid& oid) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | oid.id[i];
    return h;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

std::string_view trim_view(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string last_error() {
  // libgit2 keeps one last error per thread, so this has to run right after the failing call,
  // before another libgit2 call can replace it.
  const git_error* error = git_error_last();
  if (error == nullptr || error->message == nullptr) return "unknown error";
  return fs::lossy_utf8(error->message);
}

Expected<git_oid, TemporalError::Git> parse_sha(std::string_view sha) {
  // The length is checked first because git_oid_fromstrn also accepts shorter text as an
  // abbreviated id and pads it with zeros.
  if (sha.size() != GIT_OID_HEXSZ) return unexpected(TemporalError::Git{"expected 40 hexadecimal digits"});
  for (char c : sha) {
    if (!is_hex(c)) return unexpected(TemporalError::Git{"expected 40 hexadecimal digits"});
  }
  git_oid oid;
  if (git_oid_fromstrn(&oid, sha.data(), sha.size()) != 0) return unexpected(TemporalError::Git{last_error()});
  return oid;
}

std::string sha_text(const git_oid& oid) {
  char buffer[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buffer, sizeof buffer, &oid);
  return std::string(buffer, GIT_OID_HEXSZ);
}

// Takes the first '<' and the last '>', so stray brackets between them stay in the email. "Ann <a>
// 1700000000 +0100" gives name "Ann", email "a" and time 1700000000; the zone is dropped. A time
// that is not wholly a number, such as "12x", is left unset while name and email are kept.
std::optional<Signature> parse_signature(std::string_view value) {
  const std::size_t open = value.find('<');
  const std::size_t close = value.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Signature signature;
  signature.name = fs::lossy_utf8(trim_view(value.substr(0, open)));
  signature.email = fs::lossy_utf8(trim_view(value.substr(open + 1, close - open - 1)));
  std::string_view rest = trim_view(value.substr(close + 1));
  const std::size_t space = rest.find(' ');
  std::string_view digits = rest.substr(0, space);
  std::int64_t time = 0;
  if (!digits.empty()) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (ec == std::errc() && end == digits.data() + digits.size()) signature.time = time;
  }
  return signature;
}

std::string summary(std::string_view message) {
  message = trim_view(message);
  std::string out;
  while (!message.empty()) {
    const std::size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    const std::string_view trimmed = trim_view(line);
    if (trimmed.empty()) break;
    if (!out.empty()) out += ' ';
    out += trimmed;
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return fs::lossy_utf8(out);
}

Expected<RawCommit, ReadError> read_commit(Repo& repo, const git_oid& oid) {
  git_odb_object* object = nullptr;
  if (git_odb_read(&object, repo.odb.get(), &oid) != 0) {
    return unexpected(ReadError::NotFound{last_error()});
  }
  std::unique_ptr<git_odb_object, void (*)(git_odb_object*)> owned(object, git_odb_object_free);
  if (git_odb_object_type(object) != GIT_OBJECT_COMMIT) {
    return unexpected(
        ReadError::NotACommit{std::string("the object is a ") + git_object_type2string(git_odb_object_type(object))});
  }
  std::string_view data(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object));
  RawCommit commit;
  // For a commit listed as shallow the parent lines are dropped below, so walk treats it as a root
  // and does not try to read parents the clone may not hold.
  const bool shallow = repo.shallow.count(sha_text(oid)) != 0;
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    const std::string_view line = data.substr(0, end);
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    // The first empty line ends the headers. The rest is the message, copied because `data` points
    // into the object that `owned` frees on return.
    if (line.empty()) {
      commit.message = std::string(data);
      break;
    }
    // A continuation line of a multi-line header, such as a signature, starts with a space, so its
    // key is empty and matches none of the names below.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (key == "tree" && !commit.tree) {
      if (auto parsed = parse_sha(value)) commit.tree = *parsed;
    } else if (key == "parent") {
      if (auto parsed = parse_sha(value); parsed && !shallow) commit.parents.push_back(*parsed);
    } else if (key == "author" && !commit.author) {
      commit.author = parse_signature(value);
    } else if (key == "committer" && !commit.committer) {
      commit.committer = parse_signature(value);
    }
  }
  return commit;
}

Expected<Tree, TemporalError::Git> workspace_tree(Repo& repo, const git_oid& tree_id) {
  git_tree* tree = nullptr;
  if (git_tree_lookup(&tree, repo.repo.get(), &tree_id) != 0) return unexpected(TemporalError::Git{last_error()});
  Tree top(tree);
  if (repo.prefix.empty()) return top;
  // Drops the prefix's last character, its trailing slash: "a/b/" is looked up as "a/b".
  const std::string folder = repo.prefix.substr(0, repo.prefix.size() - 1);
  git_tree_entry* entry = nullptr;
  const int rc = git_tree_entry_bypath(&entry, top.get(), folder.c_str());
  if (rc == GIT_ENOTFOUND) return Tree(nullptr);
  if (rc != 0) return unexpected(TemporalError::Git{last_error()});
  const bool is_tree = git_tree_entry_type(entry) == GIT_OBJECT_TREE;
  // Copied out before the entry is freed, since the id pointer belongs to the entry.
  const git_oid sub_id = *git_tree_entry_id(entry);
  git_tree_entry_free(entry);
  if (!is_tree) return Tree(nullptr);
  git_tree* sub = nullptr;
  if (git_tree_lookup(&sub, repo.repo.get(), &sub_id) != 0) return unexpected(TemporalError::Git{last_error()});
  return Tree(sub);
}

// A commit is read when first reached, then waits in a queue until it is the newest there. A
// parent enters the queue only when a child leaves it, so a parent dated later than that child
// still comes after it.
Expected<void, WalkError> walk(Repo& repo, const git_oid& tip, const std::optional<git_oid>& hidden,
                               const std::function<bool(const git_oid&, const RawCommit&)>& visit) {
  // The hidden commit's ancestors are found first, so the main walk never
  // crosses into them.
  OidSet seen;
  if (hidden) {
    std::vector<git_oid> stack{*hidden};
    seen.insert(*hidden);
    while (!stack.empty()) {
      const git_oid oid = stack.back();
      stack.pop_back();
      auto commit = read_commit(repo, oid);
      if (!commit) return unexpected(WalkError::Iterate{commit.error().display()});
      for (const git_oid& parent : commit->parents) {
        if (seen.insert(parent).second) stack.push_back(parent);
      }
    }
  }
  if (seen.count(tip) != 0) return {};

  struct Pending {
    std::int64_t time;
    std::uint64_t order;
    git_oid oid;
    RawCommit commit;
  };
  // priority_queue keeps its greatest element on top, so "less" here means visited later: a
  // smaller time, or at equal times a larger order. Queued times 50, 90, 90 with orders 0, 1, 2
  // come out as orders 1, 2, 0.
  auto later_first = [](const Pending& a, const Pending& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.order > b.order;
  };
  std::priority_queue<Pending, std::vector<Pending>, decltype(later_first)> queue(later_first);
  std::uint64_t order = 0;
  auto commit_time = [](const RawCommit& c) -> std::int64_t {
    return c.committer && c.committer->time ? *c.committer->time : 0;
  };

  auto first = read_commit(repo, tip);
  if (!first) return unexpected(WalkError::Start{first.error().display()});
  seen.insert(tip);
  queue.push(Pending{commit_time(*first), order++, tip, std::move(*first)});
  while (!queue.empty()) {
    // top() is const, so the cast lets the commit be moved rather than copied. pop() may still
    // compare the moved-from element, which works because time and order are plain integers that a
    // move leaves unchanged.
    Pending next = std::move(const_cast<Pending&>(queue.top()));
    queue.pop();
    for (const git_oid& parent : next.commit.parents) {
      // Marked when queued, not when visited, so a commit shared by two branches is queued once,
      // and hidden commits already in `seen` are skipped.
      if (!seen.insert(parent).second) continue;
      auto commit = read_commit(repo, parent);
      // Parents are read before the visit below, so an unreadable parent ends the walk before
      // `next` itself is visited.
      if (!commit) return unexpected(WalkError::Iterate{commit.error().display()});
      queue.push(Pending{commit_time(*commit), order++, parent, std::move(*commit)});
    }
    if (!visit(next.oid, next.commit)) return {};
  }
  return {};
}

}  // namespace tavro::temporal::commit_reader
