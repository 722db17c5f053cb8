#pragma once
// The files of an open project as they are on disk: one walk listing them,
// and a watcher reporting what changes below the root while it lives.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"

namespace tavro::fs {

// One walked entry: a folder or a regular file, by its root-relative path
// with slashes.
struct FsNode {
  std::string path;
  bool is_file = false;
  friend bool operator==(const FsNode&, const FsNode&) = default;
};

enum class FsEventKind : std::uint8_t { Created, Modified, Removed };

// One change below the root; an empty path is the root itself.
struct FsEvent {
  FsEventKind kind = FsEventKind::Modified;
  std::string path;
  friend bool operator==(const FsEvent&, const FsEvent&) = default;
};

// Whether an entry below the root is left out of the walk: one of the fixed
// skipped names, or a `.tavroignore` pattern occurring in its relative path.
bool project_entry_skipped(std::string_view name, std::string_view relative,
                           const std::vector<std::string>& patterns);

struct Walker {
  std::filesystem::path root;

  // Every folder and regular file below the root that the filter keeps,
  // sorted component by component. Links are never followed; unreadable
  // parts are skipped silently.
  std::vector<FsNode> walk() const;
};

struct WatcherError {
  std::string message;
  std::string display() const { return message; }
};

struct WatchOptions {
  // At most this many folder watches (0: only the system's limit).
  std::size_t max_watches = 0;
  // Called once when a folder could not be watched for lack of watches.
  std::function<void(std::string_view)> warn = [](std::string_view) {};
};

// Reports changes below a root on a thread of its own: the root and every
// folder the walk keeps are watched, and folders that appear later are
// watched as they come. Dropping the watcher stops the thread and releases
// `send`. A lost-events notice from the kernel is reported as a change of
// the root itself, so the receiver rescans.
class Watcher {
 public:
  static Expected<Watcher, WatcherError> watch(const std::filesystem::path& root, std::function<void(FsEvent)> send,
                                               WatchOptions options = {});
  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavro::fs
