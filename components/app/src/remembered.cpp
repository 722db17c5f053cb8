/*
 * Holds one process-wide set of file bytes, project roots and branches that is valid for a single
 * state of the store file at a time. The public functions take one mutex before touching it and
 * ask current() whether it still matches the store. current() compares a fresh stat of the store
 * file and its log with the state recorded last, and empties everything on a difference. While the
 * store file cannot be examined, lookups miss and nothing is kept.
 */
#include "remembered.hpp"

#include <sys/stat.h>

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tavro::app {

namespace {

// Bytes of stored files kept at most: a few large files or many small ones.
constexpr std::size_t kContentBound = std::size_t{64} << 20;

// The store file and its log as the engine left them.
struct FileState {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  off_t log_size = -1;  // -1: no log
  bool operator==(const FileState&) const = default;
};

std::optional<FileState> state_of(const store::Store& s) {
  struct stat file {};
  if (::stat(s.path().c_str(), &file) != 0) return std::nullopt;
  FileState out{s.path().string(), file.st_dev, file.st_ino, file.st_size,
                std::int64_t{file.st_mtim.tv_sec} * 1'000'000'000 + file.st_mtim.tv_nsec, -1};
  // A missing log stays -1, so it differs from an empty log of size 0.
  struct stat log {};
  if (::stat((s.path().string() + ".wal").c_str(), &log) == 0) out.log_size = log.st_size;
  return out;
}

// The outer optional tells whether a value was kept, the inner one is the value. Root and branch
// are filled separately, so one can be known while the other is not.
struct Frame {
  std::optional<std::optional<std::string>> root;
  std::optional<std::optional<std::int64_t>> branch;
};

struct Kept {
  std::optional<FileState> state;
  std::list<std::pair<std::string, std::shared_ptr<const std::string>>> contents;  // most recent first
  std::size_t content_bytes = 0;
  std::unordered_map<std::int64_t, Frame> frames;
};

std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}

Kept& kept() {
  static Kept k;
  return k;
}

// The kept entries when they belong to the store as it is now; otherwise
// everything is dropped and, when the state can be read, kept anew for it.
Kept* current(const store::Store& s) {
  Kept& k = kept();
  const auto state = state_of(s);
  // An unreadable state is recorded as none, so the next readable one differs and starts from
  // empty.
  if (!state || k.state != state) {
    k.contents.clear();
    k.content_bytes = 0;
    k.frames.clear();
    k.state = state;
  }
  return state ? &k : nullptr;
}

}  // namespace

std::shared_ptr<const std::string> remembered_content(const store::Store& s, std::string_view content_hash) {
  std::lock_guard<std::mutex> guard(kept_mutex());
  Kept* k = current(s);
  if (!k) return nullptr;
  for (auto it = k->contents.begin(); it != k->contents.end(); ++it) {
    if (it->first != content_hash) continue;
    // splice relinks the node without copying, so the hit becomes the front entry and the least
    // recently used one stays at the back.
    k->contents.splice(k->contents.begin(), k->contents, it);
    return k->contents.front().second;
  }
  return nullptr;
}

void remember_content(const store::Store& s, std::string_view content_hash, std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->size() > kContentBound) return;
  std::lock_guard<std::mutex> guard(kept_mutex());
  Kept* k = current(s);
  if (!k) return;
  for (const auto& [hash, kept_bytes] : k->contents)
    if (hash == content_hash) return;
  k->content_bytes += bytes->size();
  k->contents.emplace_front(std::string(content_hash), std::move(bytes));
  // With 40 MiB kept, adding 30 MiB makes 70, so the 40 MiB entry goes. The new entry survives
  // because it fits the bound by itself.
  while (k->content_bytes > kContentBound) {
    k->content_bytes -= k->contents.back().second->size();
    k->contents.pop_back();
  }
}

std::optional<std::optional<std::string>> remembered_root(const store::Store& s, std::int64_t project_id) {
  std::lock_guard<std::mutex> guard(kept_mutex());
  Kept* k = current(s);
  if (!k) return std::nullopt;
  const auto it = k->frames.find(project_id);
  // A frame made by remember_branch alone has an unset root, which is also a miss.
  return it == k->frames.end() ? std::nullopt : it->second.root;
}

void remember_root(const store::Store& s, std::int64_t project_id, std::optional<std::string> root) {
  std::lock_guard<std::mutex> guard(kept_mutex());
  // The assignment sets the outer optional even when root is none, so the absence of a root is
  // remembered too.
  if (Kept* k = current(s)) k->frames[project_id].root = std::move(root);
}

std::optional<std::optional<std::int64_t>> remembered_branch(const store::Store& s, std::int64_t project_id) {
  std::lock_guard<std::mutex> guard(kept_mutex());
  Kept* k = current(s);
  if (!k) return std::nullopt;
  const auto it = k->frames.find(project_id);
  return it == k->frames.end() ? std::nullopt : it->second.branch;
}

void remember_branch(const store::Store& s, std::int64_t project_id, std::optional<std::int64_t> branch) {
  std::lock_guard<std::mutex> guard(kept_mutex());
  if (Kept* k = current(s)) k->frames[project_id].branch = branch;
}

}  // namespace tavro::app
