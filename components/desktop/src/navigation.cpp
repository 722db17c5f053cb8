/*
 * Moves the dashboard between the overview and file views and keeps the back and forward history.
 * A jump records the current place first, then installs a new FileScope with the file's outline,
 * code and symbol data; going back or forward moves stops between the two stacks and restores one.
 * Tab data is built eagerly or when its tab is opened, through ensure_tab_loaded. Most entry
 * points do nothing unless a project is loaded, and a target that can't be found sets a notice.
 */
#include <algorithm>
#include <cmath>

#include "tavro/desktop/dashboard.hpp"
#include "tavro/highlight/outline.hpp"

namespace tavro::desktop {
namespace {

// Height of a code line in pixels at zoom 1. code_zoom_wheel in listeners.cpp uses the same value,
// and the two have to agree for scrolling to land on the right line.
constexpr float kCodeLineHeight = 20.0f;

std::shared_ptr<const std::string> shared(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  return app::same_root(std::filesystem::path(a), std::filesystem::path(b));
}

// Sort key for the outline, lowest first: types, functions, modules, then any kind not named here
// (3), then constants and variables. A new kind therefore lands between modules and constants
// until it is given a rank.
std::uint8_t outline_rank(std::string_view kind) {
  for (std::string_view k : {"type", "enum", "class", "trait", "union", "struct", "interface"})
    if (kind == k) return 0;
  if (kind == "method" || kind == "function") return 1;
  if (kind == "module" || kind == "namespace") return 2;
  if (kind == "const" || kind == "constant" || kind == "macro") return 4;
  if (kind == "variable") return 5;
  return 3;
}

// Captures what is needed to return here: commit and view for the overview, or path, symbol and
// tab for a file. Outside a project there is no stop, and callers then record nothing.
std::optional<NavStop> Dashboard::current_stop() const {
  const auto* project = std::get_if<ProjectRoute>(&route);
  if (!project) return std::nullopt;
  if (const auto* o = std::get_if<OverviewControls>(&project->scope))
    return NavStop{NavStop::Overview{o->selected_commit, o->view}};
  const auto& f = std::get<FileScope>(project->scope);
  return NavStop{NavStop::File{f.path, f.symbol, f.tab}};
}

bool Dashboard::file_exists_in_project(const std::string& path) const {
  const LoadedProject* p = loaded_project();
  if (!p) return false;
  return std::any_of(p->files.begin(), p->files.end(), [&](const FileRow& f) { return same_path(f.path, path); });
}

// Call this before the scope is replaced, because it reads the place being left. A new jump starts
// a new branch, so the forward stops are dropped; go_back and go_forward push stops themselves to
// keep them.
void Dashboard::record_new_place() {
  if (auto stop = current_stop()) history.back.push_back(std::move(*stop));
  history.forward.clear();
}

// Jumps to a symbol by its qualified name. A failed lookup returns before the history or the view
// is touched. A symbol in the file already shown changes just the selection and adds no history
// stop; another file records the current place and opens on the same tab, or on tab 0 when coming
// from the overview.
void Dashboard::navigate_to(const std::string& qualified_name) {
  if (!std::holds_alternative<LoadedProject>(project_state())) return;
  const LoadedProject& p = std::get<LoadedProject>(project_state());
  auto found = data.resolve_symbol(p.project_id, qualified_name);
  if (!found || !*found) {
    notice = shared("Couldn't find " + qualified_name + ".");
    return;
  }
  const SymbolLocation loc = **found;
  FileScope* shown = file_scope();
  if (shown && same_path(shown->path, loc.relative_path)) {
    outline_select_with_symbol_loading(loc.object_path, true);
  } else {
    const std::uint8_t tab = shown ? shown->tab : 0;
    record_new_place();
    set_file_scope_with_symbol_loading(loc.relative_path, loc.object_path, tab, true);
  }
  notice.reset();
}

// Pops the target first, then saves the current place on the other stack before restoring. With
// back = A, B while showing C, this shows B and leaves back = A and forward = C.
void Dashboard::go_back() {
  if (history.back.empty()) return;
  NavStop stop = std::move(history.back.back());
  history.back.pop_back();
  if (auto now = current_stop()) history.forward.push_back(std::move(*now));
  restore_nav_stop(stop);
}

void Dashboard::go_forward() {
  if (history.forward.empty()) return;
  NavStop stop = std::move(history.forward.back());
  history.forward.pop_back();
  if (auto now = current_stop()) history.back.push_back(std::move(*now));
  restore_nav_stop(stop);
}

// Shows a stop without touching the history, which the callers have already updated.
void Dashboard::restore_nav_stop(const NavStop& stop) {
  if (const auto* o = std::get_if<NavStop::Overview>(&stop.value)) {
    if (auto* project = std::get_if<ProjectRoute>(&route)) {
      // The stop holds the commit and the view; the other controls start again from
      // fresh_overview().
      OverviewControls controls = fresh_overview();
      controls.selected_commit = o->selected_commit;
      controls.view = o->view;
      project->scope = controls;
      notice.reset();
    }
    return;
  }
  const auto& f = std::get<NavStop::File>(stop.value);
  // The file may have left the project since the stop was recorded.
  if (!file_exists_in_project(f.path)) {
    notice = shared("Couldn't find " + f.path + ".");
    return;
  }
  set_file_scope_with_symbol_loading(f.path, f.symbol, f.tab, true);
  notice.reset();
}

void Dashboard::scroll_code_to(FileScope& scope, std::uint64_t start_byte) {
  const std::size_t line = code_line_for_byte(scope.code, static_cast<std::int64_t>(start_byte));
  const float zoom = std::clamp(scope.code.zoom, 0.5f, 1.8f);
  scope.code.scroll->x = 0;
  scope.code.scroll->y = -(static_cast<float>(line) * kCodeLineHeight * zoom);
}

// Builds an outline from the source text, for files that have none in the project data. Files that
// aren't text and unsupported languages give an empty list. An item "run" at byte 120 and depth 1
// becomes object_path "run@120" with the name indented by two spaces.
std::vector<OutlineRow> extracted_outline(const std::string& path, const code_tab::FilePreview& preview) {
  if (preview.kind != code_tab::FileKind::Text) return {};
  const std::string name = std::filesystem::path(path).filename().string();
  const std::optional<std::string_view> language = highlight::lang_from_filename(name);
  highlight::outline::OutlineExtractor extractor;
  if (!language || !extractor.supports(*language)) return {};
  std::vector<OutlineRow> rows;
  for (const highlight::outline::OutlineItem& item : extractor.extract(*language, *preview.text)) {
    // No qualified name exists outside the index: the start keeps rows of
    // one name (methods of two classes) apart.
    rows.push_back({.start_byte = item.start_byte,
                    .score = std::nullopt,
                    .object_path = item.name + "@" + std::to_string(item.start_byte),
                    .display_name = std::string(2u * item.depth, ' ') + item.name,
                    .kind = std::string(highlight::outline::kind_name(item.kind)),
                    .doc = {},
                    .signature = {}});
  }
  return rows;
}

// Builds a complete FileScope and then installs it in the route. The route must already hold a
// ProjectRoute, or the std::get near the end throws. With eager set, the graph, callers and
// siblings are all built; otherwise just those of the given tab. It records no history, so callers
// do that first.
void Dashboard::set_file_scope_with_symbol_loading(const std::string& path, std::optional<std::string> symbol,
                                                   std::uint8_t tab, bool eager) {
  if (!std::holds_alternative<LoadedProject>(project_state())) return;
  const LoadedProject& p = std::get<LoadedProject>(project_state());
  FileScope scope;
  scope.path = path;
  if (auto outline = data.file_outline(p.project_id, path)) scope.outline = std::move(*outline);
  bool auto_chosen = false;
  // Without a requested symbol, the file's primary symbol is used, and the graph builder is told
  // that it was chosen automatically.
  if (!symbol) {
    if (auto primary = data.primary_symbol_for_file(p.project_id, path); primary && *primary) {
      symbol = **primary;
      auto_chosen = true;
    }
  }
  scope.symbol = symbol;
  scope.code = builders.code(data, p.project_id, path, 1, std::filesystem::path(*p.root));
  // A stable sort keeps the order of the data among rows of equal rank.
  std::stable_sort(scope.outline.begin(), scope.outline.end(), [](const OutlineRow& a, const OutlineRow& b) {
    return outline_rank(a.kind) < outline_rank(b.kind);
  });
  // Extracted rows keep their source order, which their indentation follows.
  if (scope.outline.empty() && scope.code.preview) scope.outline = extracted_outline(path, *scope.code.preview);
  if (symbol) {
    // Runs after the outline has its final rows, since the row supplies the byte to scroll to. A
    // symbol without a row stays selected but the code isn't scrolled.
    auto row = std::find_if(scope.outline.begin(), scope.outline.end(),
                            [&](const OutlineRow& r) { return r.object_path == *symbol; });
    if (row != scope.outline.end() && row->start_byte) scroll_code_to(scope, *row->start_byte);
  }
  if (symbol && (eager || tab == 1)) scope.graph = builders.graph(data, p.project_id, *symbol, auto_chosen);
  if (symbol && (eager || tab == 2)) scope.callers = builders.callers(data, p.project_id, *symbol);
  scope.siblings = symbol && (eager || tab == 3) ? builders.siblings(data, p.project_id, *symbol) : SiblingsTabState::empty();
  scope.tab = tab;
  std::get<ProjectRoute>(route).scope = std::move(scope);
  // Has to follow the assignment, because it works on the installed scope. It is also what loads
  // the git data, which the eager builds above leave out.
  ensure_tab_loaded(tab);
}

// Selects another symbol in the file already shown, keeping its code, outline, git data and tab.
void Dashboard::outline_select_with_symbol_loading(const std::string& symbol, bool eager) {
  if (!std::holds_alternative<LoadedProject>(project_state())) return;
  FileScope* scope = file_scope();
  if (!scope) return;
  const std::int64_t id = std::get<LoadedProject>(project_state()).project_id;
  auto row = std::find_if(scope->outline.begin(), scope->outline.end(),
                          [&](const OutlineRow& r) { return r.object_path == symbol; });
  std::uint64_t start_byte = 0;
  const bool scrolls = row != scope->outline.end() && row->start_byte.has_value();
  if (scrolls) start_byte = *row->start_byte;
  scope->symbol = symbol;
  // Tabs that aren't rebuilt are emptied, so that they can't show the previous symbol's data;
  // ensure_tab_loaded fills them when they are opened.
  scope->graph = eager || scope->tab == 1 ? builders.graph(data, id, symbol, false) : GraphTabState{};
  scope->callers = eager || scope->tab == 2 ? builders.callers(data, id, symbol) : CallersTabState{};
  scope->siblings = eager || scope->tab == 3 ? builders.siblings(data, id, symbol) : SiblingsTabState::empty();
  if (scrolls) scroll_code_to(*scope, start_byte);
}

// Builds a tab's data if it is missing, so calling it again for a loaded tab costs nothing. Tabs 1
// to 3 need a symbol; tab 0 needs no extra data.
void Dashboard::ensure_tab_loaded(std::uint8_t tab) {
  if (!std::holds_alternative<LoadedProject>(project_state())) return;
  FileScope* scope = file_scope();
  if (!scope) return;
  const std::int64_t id = std::get<LoadedProject>(project_state()).project_id;
  switch (tab) {
    case 0: break;
    case 1:
      if (!scope->graph.graph && scope->symbol) scope->graph = builders.graph(data, id, *scope->symbol, false);
      break;
    case 2:
      if (!scope->callers.callers && scope->symbol) scope->callers = builders.callers(data, id, *scope->symbol);
      break;
    case 3:
      if (!scope->siblings.clusters && scope->symbol) {
        // A fresh siblings state would lose the chosen kind filter and threshold, so both are
        // carried over.
        SiblingsTabState next = builders.siblings(data, id, *scope->symbol);
        next.kind_filter = scope->siblings.kind_filter;
        next.threshold = scope->siblings.threshold;
        scope->siblings = std::move(next);
      }
      break;
    // Tab 4 and any higher number mean the git tab, which depends on the path and not on a symbol.
    default:
      if (!scope->git.loaded) scope->git = builders.git(data, id, scope->path);
      break;
  }
}

// Opens a file from the git tab and stays on that tab (4). The checks come before
// record_new_place, so a click on the current file or on a missing one leaves the history as it
// was.
void Dashboard::git_cochange_clicked(const std::string& path) {
  if (FileScope* shown = file_scope(); shown && same_path(shown->path, path)) return;
  if (!file_exists_in_project(path)) {
    notice = shared("Couldn't find " + path + ".");
    return;
  }
  record_new_place();
  set_file_scope_with_symbol_loading(path, std::nullopt, 4, true);
  notice.reset();
}

void Dashboard::set_code_axis(std::uint8_t axis) {
  const LoadedProject* p = loaded_project();
  FileScope* scope = file_scope();
  if (p && scope) builders.refresh_axis(scope->code, data, p->project_id, scope->path, axis);
}

void Dashboard::md_view_source_toggle(const std::string& path) {
  // operator[] adds a missing path as false, so the first toggle turns the source view on.
  bool& flag = (*markdown_source_view)[path];
  flag = !flag;
}

void Dashboard::toggle_collapsed_dir(const std::string& path) {
  // Presence in the set means collapsed. erase returns 0 for a path that isn't there, and the path
  // is then inserted.
  if (!collapsed_dirs->erase(path)) collapsed_dirs->insert(path);
}

}  // namespace tavro::desktop
