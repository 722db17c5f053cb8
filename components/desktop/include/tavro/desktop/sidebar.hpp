#pragma once
// The project sidebar: the branch header and the file tree that merges the
// indexed files with the folder as walked, with freshness marks, indent
// guides and a fading overlay scroll bar.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/desktop/data.hpp"
#include "tavro/fs/project_tree.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

class Dashboard;

struct TreeRow {
  enum class Kind : std::uint8_t { Folder, File };
  Kind kind = Kind::Folder;
  bool collapsed = false;  // folders
  bool selected = false;   // files
  std::uint8_t status = 3;  // files: 0 changed, 1 current, 2 not indexed, 3 unknown
  std::uint16_t depth = 0;
  // The path's bytes as stored or walked (the key a click opens); the label
  // is what is drawn, invalid UTF-8 replaced only there.
  std::shared_ptr<const std::string> key, label;
  friend bool operator==(const TreeRow& a, const TreeRow& b) {
    return a.kind == b.kind && a.collapsed == b.collapsed && a.selected == b.selected && a.status == b.status &&
           a.depth == b.depth && *a.key == *b.key && *a.label == *b.label;
  }
};

inline constexpr const char* kTreeRootKey = "__root__";

// What the tree is built from.
struct TreeInputs {
  std::optional<std::string> root = {};  // none for a project that failed to load
  std::string root_label = {};
  std::vector<FileRow> indexed = {};
  std::optional<std::vector<tavro::fs::FsNode>> walked = {};
  FileStatuses statuses = {};
  std::set<std::string> collapsed = {};
  std::optional<std::string> open_path = {};
  friend bool operator==(const TreeInputs&, const TreeInputs&) = default;
};

// The rows, root first; empty when there is no path at all (the empty state).
std::vector<TreeRow> build_tree_rows(const TreeInputs& inputs);
// Path order: component by component, each by its bytes; a folder directly
// before its entries.
bool tree_path_less(std::string_view a, std::string_view b);
// The path below `root`, texts compared byte-wise; none when it is not.
std::optional<std::string> strip_project_root(std::string_view path, std::string_view root);
// The icon of a file row by its name's extension.
const char* file_icon_for(std::string_view key);

// The rows of the last frame, kept until one of their inputs changes.
struct TreeCache {
  std::optional<TreeInputs> inputs;
  std::shared_ptr<const std::vector<TreeRow>> rows;
  std::uint64_t builds = 0;
};

namespace sidebar_scrollbar {

using Clock = std::chrono::steady_clock;
// The thumb stays this long after the last activity, then fades over kFade.
inline constexpr double kHold = 0.7, kFade = 0.35;

struct SidebarScrollbarState {
  std::optional<float> drag_anchor;
  Clock::time_point last_activity;
  std::shared_ptr<ui::ScrollHandle> scroll_handle;
  float last_offset_y = 0;
  bool list_hovered = false, thumb_hovered = false;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // Starts fully faded.
  static std::shared_ptr<SidebarScrollbarState> create(std::shared_ptr<ui::ScrollHandle> handle,
                                                       std::function<Clock::time_point()> clock = {});
};

struct ThumbLayout {
  ui::Rect thumb, track;
  float max_scroll = 0;
};
// The thumb over a list area of `list` showing `rows` rows of `row_height`;
// none when everything fits.
std::optional<ThumbLayout> thumb_layout(const ui::Rect& list, std::size_t rows, float row_height, float offset_y);
// The thumb's alpha now: 0 when it is not drawn.
float thumb_alpha(const SidebarScrollbarState& state);

}  // namespace sidebar_scrollbar

// The current branch of the work tree at `root`, as git names it ("HEAD"
// when detached); none when git fails or the folder is not a work tree.
std::optional<std::string> read_git_branch(const std::string& root);

// Branch names per root, read on a worker and refreshed when the HEAD file
// or the ref it names changes (and every 2 s when no HEAD file is found).
struct BranchCache {
  struct Entry {
    std::optional<std::string> branch;
    std::string stamp;  // HEAD and ref file sizes and times
    std::chrono::steady_clock::time_point checked;
    bool running = false;
    bool known = false;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

// The cached branch of `root`; the first ask waits for git (at most 2 s).
// `changed` runs on the UI thread when a refresh found another name.
std::optional<std::string> detect_branch_for(const std::shared_ptr<BranchCache>& cache, const std::string& root,
                                             std::function<void()> changed);

// The whole sidebar: header and tree.
ui::El render_sidebar(Dashboard& d, const std::weak_ptr<Dashboard>& self);

}  // namespace tavro::desktop
