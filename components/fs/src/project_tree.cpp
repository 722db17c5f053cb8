/*
 * Lists the folders and files of a project and then reports changes to them, both with paths
 * relative to the root and both using the same walk and name filter. The listing is one sorted
 * snapshot. Watching runs on a thread that blocks on an inotify descriptor and a stop descriptor,
 * finds the folder of each kernel record in a map keyed by watch descriptor, and passes the
 * resulting event to the caller's function. New folders get watches as their events arrive, and
 * folders moved away lose theirs.
 */
#include "tavro/fs/project_tree.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "tavro/fs/ignore_file.hpp"
#include "tavro/fs/walk.hpp"

namespace tavro::fs {
namespace stdfs = std::filesystem;

namespace {

// Matched against the whole last component, so "build" drops a file or folder of that name but not
// "builder".
constexpr std::array<std::string_view, 14> kSkippedNames = {
    ".git",   ".idea",  "target", "vendor", ".tavro", ".codex",   ".claude", ".vscode", "worktrees",
    "__pycache__", "node_modules", "dist", "build", ".venv"};

// Component by component, each by its bytes: a folder sorts right before
// everything beneath it.
bool path_less(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // The separator ranks below every other byte. "a/b" therefore comes before "a-b", although '-'
    // (0x2D) is smaller than '/' (0x2F).
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Strips the root component by component: "/w/p" and "/w/p/a/b" give "a/b". The result is empty
// for the root itself and for a path outside it.
std::string relative_text(const stdfs::path& root, const stdfs::path& path) {
  std::string out;
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end() && p != path.end() && *r == *p; ++r, ++p) {
  }
  // A trailing separator of the root is an empty last component.
  while (r != root.end() && r->empty()) ++r;
  if (r != root.end()) return {};
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->string();
  }
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// The last two flags make adding a watch fail when the path is no longer a folder or has become a
// link since it was listed.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

bool project_entry_skipped(std::string_view name, std::string_view relative, const std::vector<std::string>& patterns) {
  if (std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end()) return true;
  // Patterns are plain substrings of the relative path. "test" drops "latest.txt", and "gen/"
  // drops "src/gen/a.go" but keeps the folder "src/gen", whose own path has no trailing slash.
  for (const auto& p : patterns)
    if (!p.empty() && relative.find(p) != std::string_view::npos) return true;
  return false;
}

std::vector<FsNode> Walker::walk() const {
  const std::vector<std::string> patterns = read_tavroignore(root);
  std::vector<FsNode> out;
  std::error_code ec;
  // The walk would hand over a root that is a regular file, so anything but a folder is turned
  // away first.
  if (!stdfs::is_directory(stdfs::symlink_status(root, ec))) return out;
  walk_depth_first(
      root,
      [&](const WalkEntry& e) {
        const std::string rel = relative_text(root, e.path);
        if (rel.empty()) return true;
        if (project_entry_skipped(e.path.filename().string(), rel, patterns)) return true;
        // Folders are recorded here because the file callback receives regular files only;
        // returning false afterwards lets the walk enter them.
        if (e.type == stdfs::file_type::directory) out.push_back({rel, false});
        return false;
      },
      [&](const WalkEntry& e) {
        out.push_back({relative_text(root, e.path), true});
        return true;
      });
  std::stable_sort(out.begin(), out.end(), [](const FsNode& a, const FsNode& b) { return path_less(a.path, b.path); });
  return out;
}

// Kept behind a pointer so that its address survives a move of the Watcher; the thread holds that
// address.
struct Watcher::State {
  stdfs::path root;
  std::vector<std::string> patterns;
  std::function<void(FsEvent)> send;
  WatchOptions options;
  int inotify = -1;
  int stop = -1;
  std::unordered_map<int, std::string> folders;  // watch descriptor -> relative folder
  bool warned = false;
  std::thread thread;

  ~State() {
    // The thread uses both descriptors until it ends, so they are closed after the join. When
    // watching failed to start there is no thread to wake.
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop, &one, sizeof one);
      thread.join();
    }
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }

  // Watches one folder; false when it cannot be watched (its subtree stays
  // silent; a lack of watches is reported once).
  bool add(const std::string& rel) {
    // A limit of zero means none. Setting errno sends our own limit down the same path as the
    // kernel's.
    if (options.max_watches && folders.size() >= options.max_watches) {
      errno = ENOSPC;
    } else {
      const int wd = ::inotify_add_watch(inotify, (rel.empty() ? root : root / rel).c_str(), kMask);
      if (wd >= 0) {
        // The kernel returns the same descriptor for a folder that is already watched, so adding
        // it again just updates its path.
        folders[wd] = rel;
        return true;
      }
    }
    if (errno == ENOSPC && !warned) {
      warned = true;
      options.warn("file watch limit reached");
    }
    return false;
  }

  // Watches the folders below `rel` that the walk keeps; with `announce`,
  // sends Created for every entry found there (it came before its watch).
  void add_below(const std::string& rel, bool announce) {
    walk_depth_first(
        root / rel,
        [&](const WalkEntry& e) {
          const std::string path = relative_text(root, e.path);
          if (path.empty() || path == rel) return true;
          if (announce) send({FsEventKind::Created, path});
          if (project_entry_skipped(e.path.filename().string(), path, patterns)) return true;
          if (e.type != stdfs::file_type::directory) return false;
          // A folder without a watch is not entered, so nothing below it is watched or announced.
          return !add(path);
        },
        [](const WalkEntry&) { return true; });
  }

  // A watch follows the folder, not its name, so without this a moved folder would go on reporting
  // under its old path. The added slash keeps "ab" when "a" is forgotten.
  void forget_below(const std::string& rel) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->second == rel || it->second.starts_with(rel + "/")) {
        ::inotify_rm_watch(inotify, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev) {
    // An overflow record belongs to no watch, so it is handled before the lookup. The empty path
    // stands for the root.
    if (ev.mask & IN_Q_OVERFLOW) {
      send({FsEventKind::Modified, ""});
      return;
    }
    auto found = folders.find(ev.wd);
    // Records already queued for a forgotten folder still arrive and are dropped here.
    if (found == folders.end()) return;
    const std::string dir = found->second;
    if (ev.mask & IN_IGNORED) {
      folders.erase(found);
      return;
    }
    // The name is padded with null bytes that ev.len counts, so its end is found by the
    // terminator. A record about the watched folder itself has no name, and the path is then the
    // folder's own.
    const std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
    const std::string path = join(dir, name);
    const bool is_dir = ev.mask & IN_ISDIR;
    const bool kept_dir = is_dir && !project_entry_skipped(name, path, patterns);
    if (ev.mask & IN_CREATE) {
      send({FsEventKind::Created, path});
      // Watching comes before listing: an entry created in between may be reported twice, but does
      // not fall between the two.
      if (kept_dir && add(path)) add_below(path, true);
    } else if (ev.mask & IN_MOVED_TO) {
      send({FsEventKind::Modified, path});
      if (kept_dir && add(path)) add_below(path, true);
    } else if (ev.mask & IN_MOVED_FROM) {
      send({FsEventKind::Modified, path});
      if (is_dir) forget_below(path);
    } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
      send({FsEventKind::Modified, path});
    } else if (ev.mask & IN_DELETE) {
      send({FsEventKind::Removed, path});
    } else if ((ev.mask & IN_DELETE_SELF) && dir.empty()) {
      // For folders below the root, the parent's watch already reports the removal.
      send({FsEventKind::Removed, ""});
    }
  }

  void run() {
    // Records are read in place, which needs their alignment. Each is followed by a name of
    // varying length, so the loop below steps by the header plus ev->len.
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*ev);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

Expected<Watcher, WatcherError> Watcher::watch(const stdfs::path& root, std::function<void(FsEvent)> send,
                                               WatchOptions options) {
  auto state = std::make_unique<State>();
  state->root = root;
  state->patterns = read_tavroignore(root);
  state->send = std::move(send);
  state->options = std::move(options);
  state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->inotify < 0 || state->stop < 0)
    return unexpected(WatcherError{std::string("cannot start watching: ") + std::strerror(errno)});
  if (!state->add("")) return unexpected(WatcherError{"cannot watch " + root.string() + ": " + std::strerror(errno)});
  // Runs before the thread starts, so the map has one user at a time. Entries that already exist
  // are not announced.
  state->add_below("", false);
  State* running = state.get();
  try {
    state->thread = std::thread([running] { running->run(); });
  } catch (const std::system_error& e) {
    return unexpected(WatcherError{std::string("cannot start watching: ") + e.what()});
  }
  return Watcher(std::move(state));
}

// Destroying or replacing the pointer needs the complete State, so these members are defined after
// it.
Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

}  // namespace tavro::fs
