/*
 * Draws the project sidebar: the branch name, the file tree, its indent guides and a scrollbar
 * that fades out. render_sidebar gathers the inputs, has build_tree_rows make a flat row list when
 * they differ from the cached ones, and lays two canvases over the list. List, guides and
 * scrollbar share one scroll handle, whose y is 0 at the top and negative further down. The branch
 * comes from detect_branch_for, which runs git on other threads and keeps the answers in
 * BranchCache under its mutex. The tree depends on the order set by tree_path_less, which puts a
 * folder directly before its contents.
 */
#include "tavro/desktop/sidebar.hpp"

#include <QPainter>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "tavro/desktop/color.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/startup.hpp"
#include "tavro/desktop/view.hpp"
#include "tavro/temporal/git_command.hpp"

namespace tavro::desktop {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;
using Weak = std::weak_ptr<Dashboard>;

// The list, the guides and the scrollbar each compute positions from this height, so a row drawn
// taller or shorter would put them out of step.
constexpr float kTreeRow = 22;

// Gives one part more than there are slashes: "a//b" yields "a", "" and "b", and empty text yields
// one empty part. The parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = text.find('/', from);
    out.push_back(text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

std::shared_ptr<const std::string> shared_text(std::string_view s) { return std::make_shared<const std::string>(s); }

struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const { return tree_path_less(a, b); }
};

// One cache per thread needs no lock. A missing asset is stored as empty bytes, so the load is not
// tried again at each draw.
std::shared_ptr<const QByteArray> icon_bytes(const char* path) {
  thread_local std::map<std::string, std::shared_ptr<const QByteArray>> loaded;
  auto& slot = loaded[path];
  if (!slot) {
    const auto bytes = Assets::load(path);
    slot = bytes ? std::make_shared<const QByteArray>(bytes->data(), static_cast<qsizetype>(bytes->size()))
                 : std::make_shared<const QByteArray>();
  }
  return slot;
}

}  // namespace

// A slash sorts before any other byte. In plain byte order "src-gen" would come between "src" and
// "src/x", because '-' is less than '/'; here the order is "src", "src/x", "src-gen".
// build_tree_rows needs this, as it opens a folder once and expects its contents to follow without
// a gap.
bool tree_path_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    // Compared as unsigned, so UTF-8 bytes above 127 come after ASCII also where char is signed.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // When one path begins with the other, the shorter goes first, which puts a folder before its
  // contents.
  return a.size() < b.size();
}

// Root "/w/app/" and path "/w/app/src/a.rs" give "src/a.rs". A path equal to the root gives empty
// text, which build_tree_rows skips; nullopt means the path does not start with the root.
std::optional<std::string> strip_project_root(std::string_view path, std::string_view root) {
  // Tested before the slashes are trimmed: the root "/" also becomes empty below, but there it has
  // to match.
  if (root.empty()) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

const char* file_icon_for(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t dot = lower.rfind('.');
  // Without a dot the whole key is looked up, so a bare "rs" works as well as "src/Main.RS".
  const std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
  static const std::pair<const char*, const char*> kIcons[] = {
      {"rs", "icons/rust.svg"},         {"go", "icons/go.svg"},           {"ts", "icons/typescript.svg"},
      {"tsx", "icons/typescript.svg"},  {"js", "icons/javascript.svg"},   {"jsx", "icons/javascript.svg"},
      {"py", "icons/python.svg"},       {"rb", "icons/ruby.svg"},         {"md", "icons/markdown.svg"},
      {"json", "icons/json.svg"},       {"yaml", "icons/yaml.svg"},       {"yml", "icons/yaml.svg"},
      {"toml", "icons/toml.svg"}};
  for (const auto& [e, icon] : kIcons)
    if (ext == e) return icon;
  return "icons/document.svg";
}

// Works in two passes. The first collects files and their parent folders in a sorted map whose
// value tells whether the path is a file. The second walks that map with a stack of open folders
// and emits a row for whatever is not inside a collapsed one. The result is either empty or starts
// with the root row at depth 0.
std::vector<TreeRow> build_tree_rows(const TreeInputs& in) {
  std::map<std::string, bool, PathLess> paths;
  for (const FileRow& row : in.indexed) {
    // A path that does not lie under the root is kept whole rather than dropped.
    std::optional<std::string> relative = in.root ? strip_project_root(row.path, *in.root) : std::nullopt;
    const std::string path = relative ? std::move(*relative) : row.path;
    if (path.empty()) continue;
    const auto parts = split(path);
    std::size_t prefix = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      // Grows the prefix by one part and its slash: for "a/b/c.rs" it is 1 and then 3, which
      // records "a" and "a/b".
      prefix += parts[i].size() + (i > 0 ? 1 : 0);
      // emplace leaves an existing entry alone, so a path already known as a file does not turn
      // into a folder here.
      paths.emplace(path.substr(0, prefix), false);
    }
    paths.insert_or_assign(path, true);
  }
  // Comes last and overwrites, so the walk of the disk decides whether a path is a file or a
  // folder.
  if (in.walked) {
    for (const auto& node : *in.walked)
      if (!node.path.empty()) paths.insert_or_assign(node.path, node.is_file);
  }
  if (paths.empty()) return {};

  std::vector<TreeRow> rows;
  rows.reserve(paths.size() + 64);
  const bool root_collapsed = in.collapsed.count(kTreeRootKey) > 0;
  rows.push_back({.kind = TreeRow::Kind::Folder, .collapsed = root_collapsed, .depth = 0,
                  .key = shared_text(kTreeRootKey), .label = shared_text(in.root_label)});
  // name is a view into a key of the paths map. The map does not change during the loop, so the
  // view stays valid from one path to the next.
  struct Open {
    std::string_view name;
    std::string full;
  };
  std::vector<Open> stack;
  stack.reserve(16);
  bool hidden = root_collapsed;
  // The stack size at which hiding began. It stays 0 for a collapsed root, and since no stack is
  // smaller than that, everything below the root remains hidden.
  std::size_t collapse_depth = 0;
  for (const auto& [text, is_file] : paths) {
    const auto parts = split(text);
    const std::size_t folders = is_file ? parts.size() - 1 : parts.size();
    // Counts the leading folders shared with the path before. With "a" and "b" open, "a/c/d.rs"
    // shares one, so "b" is closed and "c" opened.
    std::size_t same = 0;
    while (same < stack.size() && same < folders && stack[same].name == parts[same]) ++same;
    stack.resize(same);
    // Hiding ends once the stack is shorter than the collapsed folder. With "a/b" collapsed the
    // depth is 2: "a/b/x.rs" keeps two folders and stays hidden, "a/d.rs" keeps one and is shown.
    hidden = hidden && stack.size() >= collapse_depth;
    for (std::size_t i = same; i < folders; ++i) {
      std::string full = stack.empty() ? std::string(parts[i]) : stack.back().full + "/" + std::string(parts[i]);
      const bool collapsed = in.collapsed.count(full) > 0;
      // Pushed even while hidden, or the next path would be compared with the wrong open folders.
      stack.push_back({parts[i], full});
      if (hidden) continue;
      rows.push_back({.kind = TreeRow::Kind::Folder, .collapsed = collapsed,
                      .depth = static_cast<std::uint16_t>(stack.size()), .key = shared_text(full),
                      .label = shared_text(parts[i])});
      if (collapsed) {
        collapse_depth = stack.size();
        hidden = true;
      }
    }
    if (!is_file || hidden) continue;
    // A file without an entry gets 3, which tree_file_row draws as a faint mark. Its depth is one
    // more than its folders, so a file directly under the root has depth 1.
    const auto status = in.statuses.find(text);
    rows.push_back({.kind = TreeRow::Kind::File,
                    .selected = in.open_path && same_path(*in.open_path, text),
                    .status = status == in.statuses.end() ? std::uint8_t{3} : static_cast<std::uint8_t>(status->second),
                    .depth = static_cast<std::uint16_t>(stack.size() + 1),
                    .key = shared_text(text),
                    .label = shared_text(parts.back())});
  }
  return rows;
}

namespace sidebar_scrollbar {

// The clock can be replaced, and must be before the first reading. The last activity is put a full
// hold and fade into the past, so the thumb starts invisible instead of flashing up.
std::shared_ptr<SidebarScrollbarState> SidebarScrollbarState::create(std::shared_ptr<ui::ScrollHandle> handle,
                                                                     std::function<Clock::time_point()> clock) {
  auto s = std::make_shared<SidebarScrollbarState>();
  if (clock) s->now = std::move(clock);
  s->scroll_handle = std::move(handle);
  s->last_activity = s->now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kHold + kFade));
  return s;
}

// With a list 220 high and 100 rows of 22, the content is 2200 and max_scroll 1980. The thumb
// would be 220 * 220 / 2200 = 22 high and is raised to 24. An offset of -990 is half way, so the
// thumb starts (220 - 24) * 0.5 = 98 below the top.
std::optional<ThumbLayout> thumb_layout(const ui::Rect& list, std::size_t rows, float row_height, float offset_y) {
  const float h = list.h;
  const float content = static_cast<float>(rows) * row_height;
  // No thumb when everything fits. Past this test max_scroll is above 0, so the division below is
  // defined.
  if (h <= 0 || h >= content) return std::nullopt;
  ThumbLayout out;
  out.max_scroll = content - h;
  const float t = std::max(h * h / content, 24.0f);
  const float p = std::clamp(-offset_y, 0.0f, out.max_scroll) / out.max_scroll;
  out.thumb = {list.x + list.w - 8, list.y + (h - t) * p, 6, t};
  out.track = {list.x + list.w - 8, list.y, 6, h};
  return out;
}

// Hovering the list or dragging keeps full strength. Otherwise the thumb stays for kHold seconds
// and then fades in a straight line: half way through the fade, 0.35 becomes 0.175.
float thumb_alpha(const SidebarScrollbarState& s) {
  const bool dragging = s.drag_anchor.has_value();
  float f = 1;
  if (!s.list_hovered && !dragging) {
    const double e = std::chrono::duration<double>(s.now() - s.last_activity).count();
    if (e > kHold + kFade) return 0;
    if (e >= kHold) f = static_cast<float>(1 - (e - kHold) / kFade);
  }
  if (f <= 0.001f) return 0;
  return (dragging || s.thumb_hovered ? 0.55f : 0.35f) * f;
}

namespace {

// Paints the thumb and registers its window-wide mouse handlers.
void paint(QPainter& p, const ui::Rect& list, ui::PaintContext& ctx, const std::shared_ptr<SidebarScrollbarState>& state,
           QColor colour, std::size_t rows) {
  SidebarScrollbarState& s = *state;
  const float offset = s.scroll_handle->y;
  // Scrolling is noticed here by comparing offsets, whatever moved the list. Changes of half a
  // pixel or less do not count as activity.
  if (std::fabs(s.last_offset_y - offset) > 0.5f) {
    s.last_offset_y = offset;
    s.last_activity = s.now();
  }
  const auto layout = thumb_layout(list, rows, kTreeRow, offset);
  if (!layout) {
    // Hover is tracked even without a thumb, so the flag is right as soon as the list grows long
    // enough to scroll.
    ctx.on_window_mouse(ui::WindowMouse::Move, [state, list](ui::PointerEvent& e) {
      const bool inside = list.contains(e.x, e.y);
      if (inside != state->list_hovered) {
        state->list_hovered = inside;
        state->last_activity = state->now();
      }
    });
    return;
  }
  const float alpha = thumb_alpha(s);
  if (alpha > 0) {
    colour.setAlphaF(alpha);
    p.save();
    p.setClipRect(QRectF(list.x, list.y, list.w, list.h), Qt::IntersectClip);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    const float r = std::min(layout->thumb.w, layout->thumb.h) / 2;
    p.drawRoundedRect(QRectF(layout->thumb.x, layout->thumb.y, layout->thumb.w, layout->thumb.h), r, r);
    p.restore();
    ctx.cursor_area(layout->thumb, ui::Cursor::Arrow);
  }
  // While the list is hovered or the thumb dragged, the strength does not change with time, so no
  // frame is scheduled.
  if (!s.list_hovered && !s.drag_anchor) {
    const double e = std::chrono::duration<double>(s.now() - s.last_activity).count();
    // The fade needs one frame after another. Once it is over neither branch applies and the
    // sidebar stops asking for frames.
    if (e > kHold && e <= kHold + kFade) ctx.request_animation_frame();
    // While the thumb is held, one frame when the hold ends starts the fade;
    // else the thumb stays drawn until something else redraws.
    else if (e <= kHold) ctx.request_frame_in(static_cast<float>(kHold - e));
  }
  const ThumbLayout l = *layout;
  // Not above 0 when the list is no taller than the smallest thumb. scroll_to divides by it, so
  // its callers test it first.
  const float range = l.track.h - l.thumb.h;
  // The reverse of thumb_layout: with a range of 196 and max_scroll 1980, y = 98 sets the offset
  // to -990.
  auto scroll_to = [state, l, range](float y) {
    state->scroll_handle->y = -(std::clamp(y, 0.0f, range) / range) * l.max_scroll;
  };
  ctx.on_window_mouse(ui::WindowMouse::Move, [state, list, l, range, scroll_to](ui::PointerEvent& e) {
    SidebarScrollbarState& st = *state;
    const bool over_list = list.contains(e.x, e.y), over_thumb = l.thumb.contains(e.x, e.y);
    // Only crossing an edge redraws, not each movement inside the list. Leaving counts as
    // activity, so the hold starts from that moment.
    if (over_list != st.list_hovered || over_thumb != st.thumb_hovered) {
      st.list_hovered = over_list;
      st.thumb_hovered = over_thumb;
      st.last_activity = st.now();
      e.request_redraw();
    }
    // Subtracting the anchor keeps the grabbed point of the thumb under the pointer.
    if (st.drag_anchor && e.left_held && range > 0) {
      st.last_activity = st.now();
      scroll_to(e.y - l.track.y - *st.drag_anchor);
      e.request_redraw();
    }
  });
  ctx.on_window_mouse(ui::WindowMouse::Press, [state, l, range, scroll_to](ui::PointerEvent& e) {
    if (!l.track.contains(e.x, e.y)) return;
    state->last_activity = state->now();
    // A press on the thumb stores the grab distance and moves nothing. Elsewhere on the track the
    // thumb is centred on the pointer: at 100 with a height of 24, its top goes to 88. That press
    // starts no drag.
    if (l.thumb.contains(e.x, e.y)) state->drag_anchor = e.y - l.thumb.y;
    else if (range > 0) scroll_to(e.y - l.track.y - l.thumb.h / 2);
    e.request_redraw();
  });
  ctx.on_window_mouse(ui::WindowMouse::Release, [state](ui::PointerEvent& e) {
    if (!state->drag_anchor) return;
    // The release may happen anywhere in the window. It counts as activity, so the thumb does not
    // vanish the moment it is let go.
    state->drag_anchor.reset();
    state->last_activity = state->now();
    e.request_redraw();
  });
}

}  // namespace
}  // namespace sidebar_scrollbar

namespace {

// Sizes and times of the HEAD file and of the ref it names: a checkout or
// a commit changes one of them.
std::string head_stamp(const std::string& root) {
  const std::filesystem::path git = std::filesystem::path(root) / ".git";
  auto stamp = [](const std::filesystem::path& file) {
    struct stat info {};
    // A file that cannot be read gives an empty stamp. In a linked worktree .git is itself a file,
    // so HEAD is not found under it and detect_branch_for falls back to its timer.
    if (::stat(file.c_str(), &info) != 0) return std::string();
    // The inode catches a file replaced by another of the same size, as git does when it renames a
    // lock file into place.
    return std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ino);
  };
  std::string out = stamp(git / "HEAD");
  if (out.empty()) return out;
  std::ifstream head(git / "HEAD");
  std::string line;
  std::getline(head, line);
  // On a branch HEAD holds "ref: refs/heads/name"; when detached it holds a commit hash, and its
  // own stamp is enough. A ref without a file of its own adds an empty stamp, which changes once
  // the file appears.
  if (line.starts_with("ref: ")) {
    const std::string ref = line.substr(5);
    if (ref.find("..") == std::string::npos) out += "|" + ref + "|" + stamp(git / ref);
  }
  return out;
}

}  // namespace

// Gives nullopt when git cannot run, fails or prints nothing. With a detached HEAD git prints
// "HEAD", which is then returned as the name.
std::optional<std::string> read_git_branch(const std::string& root) {
  auto out = temporal::git_command::run({"rev-parse", "--abbrev-ref", "HEAD"}, root);
  if (!out || !out->success()) return std::nullopt;
  std::string name = temporal::git_command::trim(QString::fromUtf8(out->out.data(), static_cast<qsizetype>(out->out.size())).toStdString());
  if (name.empty()) return std::nullopt;
  return name;
}

// The first call for a root blocks for up to about two seconds. Later calls return the stored name
// at once and refresh it in the background if needed. changed runs on the worker thread, so it
// must not touch UI state directly.
std::optional<std::string> detect_branch_for(const std::shared_ptr<BranchCache>& cache, const std::string& root,
                                             std::function<void()> changed) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Taken before git runs: if a checkout happens meanwhile, the stored stamp is the older one and
  // the next call looks again.
  const std::string stamp = head_stamp(root);
  std::unique_lock lock(cache->mutex);
  BranchCache::Entry& entry = cache->entries[root];
  if (!entry.known) {
    // The first answer is waited for, so the first frame shows the branch.
    lock.unlock();
    // Git runs without the lock, so other users of the cache do not wait for it.
    auto task = std::async(std::launch::async, [root] { return read_git_branch(root); });
    std::optional<std::string> branch;
    // The destructor of a future from std::async waits for its task. On a timeout the future is
    // therefore moved to a detached thread, or the limit would have no effect.
    if (task.wait_for(std::chrono::seconds(2)) == std::future_status::ready) branch = task.get();
    else std::thread([t = std::move(task)]() mutable { t.wait(); }).detach();
    lock.lock();
    // Looked up again, because the lock was released while git ran.
    BranchCache::Entry& e = cache->entries[root];
    e.branch = branch;
    e.stamp = stamp;
    e.checked = now;
    e.known = true;
    return e.branch;
  }
  // With a stamp git runs only after a change. Without one it runs at most every two seconds:
  // checked at 10.0, it is not due at 11.5 but is at 12.0.
  const bool due = stamp.empty() ? now - entry.checked >= std::chrono::seconds(2) : stamp != entry.stamp;
  if (due && !entry.running) {
    // Set under the lock, so frames drawn while git is still running start no second worker for
    // this root.
    entry.running = true;
    entry.checked = now;
    // The worker does not keep the cache alive; if it is gone by the end, the answer is dropped.
    std::weak_ptr<BranchCache> weak = cache;
    std::thread([weak, root, stamp, changed = std::move(changed)] {
      auto branch = read_git_branch(root);
      auto c = weak.lock();
      if (!c) return;
      bool differs = false;
      {
        std::lock_guard guard(c->mutex);
        BranchCache::Entry& e = c->entries[root];
        differs = e.branch != branch;
        e.branch = branch;
        e.stamp = stamp;
        e.running = false;
      }
      // Called after the guard is released, since a callback that came back to detect_branch_for
      // would lock the same mutex. An unchanged name triggers nothing.
      if (differs && changed) changed();
    }).detach();
  }
  return entry.branch;
}

namespace {

El tree_file_row(const design::Theme& t, const TreeRow& r, ui::PointerHandler on_click) {
  const std::string& key = *r.key;
  El row = ui::row()
               .id("file-row-" + key)
               .capture("ROW-FILE-" + key)
               .pointer_cursor()
               .h(kTreeRow)
               .items(Align::Center)
               .pad(ui::Edges{0, 12, 0, 0})
               .bg(r.selected ? color(t.hover) : color(t.panel))
               .family(QString::fromLatin1(design::Theme::family(t.body)))
               .font_size(13)
               .color(r.selected ? color(t.ink) : color(t.ink, 0.78f))
               .hover_bg(color(t.hover))
               .on_click(std::move(on_click));
  // Drawn transparent when not selected, so selecting a file does not shift its row.
  row.child(ui::row().w(2).h(14).shrink(0).radius(4).bg(r.selected ? color(t.accent) : color(t.accent, 0.0f)));
  // Each level indents by 16, so depth 2 gives 2 * 16 + 10 = 42.
  row.child(ui::row().w(static_cast<float>(r.depth) * 16 + 10).shrink(0));
  row.child(ui::row().w(16).shrink(0).items(Align::Center).child(
      ui::icon(icon_bytes(file_icon_for(key))).size(14).color(color(t.ink, 0.65f))));
  row.child(ui::row().w(t.space[0]).shrink(0));
  row.child(ui::text(*r.label).flex1());
  El mark = ui::row().w(10).shrink(0).items(Align::Center).justify(Justify::Center);
  // Status 1 has no mark, 3 a faint one and the others a strong one, where 0.85 becomes an alpha
  // of 217. The column keeps its width even without a mark.
  const float alpha = r.status == 1 ? 0.0f : r.status == 3 ? 0.3f : 0.85f;
  if (alpha > 0) mark.child(ui::row().size(4).radius(9999).bg(QColor(0xDA, 0x1E, 0x28, static_cast<int>(std::lround(alpha * 255)))));
  row.child(mark);
  return row;
}

// The route must be a ProjectRoute, or std::get throws. Until the project has loaded there is no
// root and no indexed file, but walked files can already fill the tree. Statuses and collapsed
// folders are copied, so the inputs kept in the cache can be compared with later ones.
TreeInputs tree_inputs(const Dashboard& d) {
  TreeInputs in;
  const auto& project = std::get<ProjectRoute>(d.route);
  if (const auto* loaded = std::get_if<LoadedProject>(&project.state)) {
    in.root = *loaded->root;
    in.root_label = *loaded->name;
    in.indexed = loaded->files;
  } else {
    in.root_label = "tavro";
  }
  in.walked = *d.walked_files;
  in.statuses = *d.file_statuses;
  in.collapsed = *d.collapsed_dirs;
  if (const auto* file = std::get_if<FileScope>(&project.scope)) in.open_path = file->path;
  return in;
}

// The guides of the visible rows: one segment per level, brighter on the
// levels leading to the open file.
void paint_guides(QPainter& p, const ui::Rect& list, const std::vector<std::uint16_t>& depths,
                  std::optional<std::size_t> selected, float offset_y, QColor colour) {
  if (depths.empty()) return;
  // Limits the work to rows in view: at offset -50 and height 220 it starts at floor(50 / 22) = 2
  // and ends before ceil(270 / 22) + 1 = 14, or at the last row.
  const auto first = static_cast<std::size_t>(std::max(0.0f, std::floor(-offset_y / kTreeRow)));
  const auto last = std::min(depths.size(), static_cast<std::size_t>(std::ceil((-offset_y + list.h) / kTreeRow)) + 1);
  std::uint16_t s = 0;
  if (selected && *selected < depths.size()) s = depths[*selected];
  QColor bright = colour, faint = colour;
  bright.setAlphaF(0.4f);
  faint.setAlphaF(0.1f);
  p.setClipRect(QRectF(list.x, list.y, list.w, list.h), Qt::IntersectClip);
  for (std::size_t i = first; i < last; ++i) {
    const std::uint16_t d = depths[i];
    // Starts one pixel early and is two taller than a row, so the segments of neighbouring rows
    // join without a gap.
    const float top = list.y + offset_y + static_cast<float>(i) * kTreeRow - 1;
    for (std::uint16_t k = 1; k <= d; ++k) {
      // Goes by depth alone: with the open file at depth 2, a row at depth 3 has levels 1 and 2
      // bright and level 3 faint. Without an open file s is 0 and nothing is bright.
      const bool lit = s >= 1 && k <= std::min(s, d);
      p.fillRect(QRectF(list.x + 16.0f * k + 4, top, 1, kTreeRow + 2), lit ? bright : faint);
    }
  }
}

}  // namespace

ui::El render_sidebar(Dashboard& d, const Weak& self) {
  const design::Theme& t = d.theme;
  const auto& project = std::get<ProjectRoute>(d.route);
  const auto* loaded = std::get_if<LoadedProject>(&project.state);
  std::optional<std::string> branch;
  if (loaded) {
    // The callback comes from the worker, so it only posts to the dashboard. The new name is
    // already in the cache by then and is picked up by the next call here.
    branch = detect_branch_for(d.branches, *loaded->root, [self] {
      post_to_dashboard(self, [](Dashboard&) {});
    });
  }
  El bar = ui::column().w(276).shrink(0).bg(color(t.panel)).border(color(t.border), ui::Edges{0, 1, 0, 0});
  bar.child(ui::row()
                .h(40)
                .shrink(0)
                .items(Align::Center)
                .justify(Justify::End)
                .pad(0, 16)
                .border(color(t.border, 0.72f), ui::Edges{0, 0, 1, 0})
                .child(ui::text(branch ? *branch : std::string("no branch"))
                           .shrink(0)
                           .font_size(11)
                           .weight(400)
                           .color(color(t.ink, 0.45f))));

  TreeInputs inputs = tree_inputs(d);
  TreeCache& cache = *d.tree_cache;
  // Comparing the inputs on each draw spares sorting all paths again when only the scroll position
  // or a hover changed.
  if (!cache.inputs || !(*cache.inputs == inputs)) {
    // A new vector replaces the old one instead of being refilled, because the list of an earlier
    // frame may still hold the old rows. It is built before the inputs are moved away.
    cache.rows = std::make_shared<const std::vector<TreeRow>>(build_tree_rows(inputs));
    cache.inputs = std::move(inputs);
    ++cache.builds;
  }
  const auto rows = cache.rows;
  // An empty result lacks even the root row, so that row is drawn by hand above the message.
  if (rows->empty()) {
    d.tree_row_depths->clear();
    const bool collapsed = d.collapsed_dirs->count(kTreeRootKey) > 0;
    bar.child(ui::column()
                  .id("sidebar-tree-scroll")
                  .capture("sidebar-tree-scroll")
                  .flex1()
                  .pad(8, 0)
                  .bg(color(t.panel))
                  .child(folder_row(t, kTreeRootKey, cache.inputs->root_label, 0, collapsed,
                                    [self](ui::PointerEvent& e) {
                                      if (auto db = self.lock()) {
                                        db->toggle_collapsed_dir(kTreeRootKey);
                                        e.request_redraw();
                                      }
                                    }))
                  .child(ui::row().pad(8, 16).child(
                      ui::text(QStringLiteral("No files indexed yet.")).font_size(13).color(color(t.ink_muted)))));
    return bar;
  }
  std::vector<std::uint16_t>& depths = *d.tree_row_depths;
  depths.clear();
  depths.reserve(rows->size());
  std::optional<std::size_t> selected;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    depths.push_back((*rows)[i].depth);
    // Takes the first matching file; the index is handed to the guides to find the depth of the
    // open file.
    if (!selected && (*rows)[i].kind == TreeRow::Kind::File && (*rows)[i].selected) selected = i;
  }
  const design::Theme theme = t;
  El list = ui::uniform_list(
                rows->size(), kTreeRow,
                [rows, theme, self](std::size_t i) {
                  const TreeRow& r = (*rows)[i];
                  const std::string key = *r.key;
                  if (r.kind == TreeRow::Kind::Folder) {
                    return folder_row(theme, key, *r.label, r.depth, r.collapsed, [self, key](ui::PointerEvent& e) {
                      if (auto db = self.lock()) {
                        db->toggle_collapsed_dir(key);
                        e.request_redraw();
                      }
                    });
                  }
                  return tree_file_row(theme, r, [self, key](ui::PointerEvent& e) {
                    if (auto db = self.lock()) {
                      db->set_file_scope_with_symbol_loading(key, std::nullopt, 0, true);
                      e.request_redraw();
                    }
                  });
                },
                d.sidebar_scroll)
                .id("sidebar-tree-rows")
                .flex1();
  // The guides get their own copy, since the shared vector is cleared and filled again at the next
  // draw.
  const auto depth_copy = std::make_shared<const std::vector<std::uint16_t>>(depths);
  const auto scroll = d.sidebar_scroll;
  const QColor muted = color(t.ink_muted);
  const auto state = d.sidebar_scrollbar;
  const std::size_t count = rows->size();
  // The offset is read while painting, not captured as a number, so the guides follow the list as
  // it scrolls.
  El guides = ui::canvas([depth_copy, selected, scroll, muted](QPainter& p, const ui::Rect& r, ui::PaintContext&) {
                paint_guides(p, r, *depth_copy, selected, scroll->y, muted);
              })
                  .id("sidebar-indent-guides")
                  .absolute(0, 0, 0, 0);
  El thumb = ui::canvas([state, muted, count](QPainter& p, const ui::Rect& r, ui::PaintContext& ctx) {
               sidebar_scrollbar::paint(p, r, ctx, state, muted, count);
             })
                 .id("sidebar-scrollbar-thumb")
                 .absolute(0, 0, 0, 0);
  // The list fills this inner column and both canvases are stretched over it, so all three get the
  // same rectangle. The positions in paint_guides and thumb_layout rely on that.
  bar.child(ui::column()
                .capture("sidebar-tree-scroll")
                .flex1()
                .min_h(0)
                .pad(8, 0)
                .bg(color(t.panel))
                .child(ui::column().flex1().min_h(0).child(list).child(guides).child(thumb)));
  return bar;
}

}  // namespace tavro::desktop
