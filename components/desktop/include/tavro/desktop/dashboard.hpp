#pragma once
// The root view of a desktop window: the whole state of the user interface
// (route, history, palette, theme, panels) and the operations that change it.
// Everything here lives on the UI thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tavro/cli/index_command.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/fs/project_tree.hpp"
#include "tavro/mermaid/mermaid.hpp"
#include "tavro/desktop/data.hpp"
#include "tavro/desktop/overview_table.hpp"
#include "tavro/desktop/palette.hpp"
#include "tavro/desktop/sidebar.hpp"
#include "tavro/desktop/tabs.hpp"
#include "tavro/desktop/threshold_history.hpp"
#include "tavro/desktop/update_state.hpp"
#include "tavro/ui/async.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

// What an index job of a project is doing, as its tile shows it. The cancel
// flag ties the state to one job: only messages carrying the very same flag
// object change it.
struct ProjectRebuildState {
  enum class Kind : std::uint8_t { Queued, Running, Stopped, Failed };
  std::string status;  // the tile's text: "Waiting to index", a step, the stop or failure sentence
  cli::CancelFlag cancel;
  float progress = 0;  // 0 to 1, never moves back while the job runs
  Kind kind = Kind::Queued;

  friend bool operator==(const ProjectRebuildState&, const ProjectRebuildState&) = default;
};

struct ProjectTile {
  std::optional<Summary> summary = {};
  std::optional<store::ProjectIndexStatus> index_status = {};
  std::optional<std::shared_ptr<const std::string>> note = {};
  std::optional<ProjectRebuildState> rebuild = {};
  app::ProjectEntry entry;
  std::vector<LanguageSlice> languages = {};
  bool ready = false;

  // Never fails: a failed query leaves its part empty and notes "index unavailable".
  static ProjectTile load(app::ProjectEntry entry, const DataAccess& data);
};

// One project to index; its cancel flag is also its identity.
struct ProjectIndexJob {
  app::ProjectEntry entry;
  cli::CancelFlag cancel;
};

// A message from a job thread to the UI thread.
struct ProjectReindexMsg {
  struct Progress {
    std::filesystem::path root;
    std::string status;
    cli::CancelFlag cancel;
    float fraction = 0;
  };
  struct Completed {
    app::ProjectEntry entry;
    cli::CancelFlag cancel;
  };
  struct Failed {
    std::filesystem::path root;
    std::string message;
    cli::CancelFlag cancel;
    bool rebuild_store = false;
  };
  struct Cancelled {
    std::filesystem::path root;
    cli::CancelFlag cancel;
  };
  std::variant<Progress, Completed, Failed, Cancelled> value;
};

// Index jobs waiting to run, the one running, and the per-folder states
// their tiles show (roots compared component-wise).
struct ProjectIndexQueue {
  std::deque<ProjectIndexJob> waiting;
  std::optional<ProjectIndexJob> current;
  std::vector<std::pair<std::filesystem::path, ProjectRebuildState>> states;

  ProjectRebuildState* state_of(const std::filesystem::path& root);
  void erase_state(const std::filesystem::path& root);
};

struct OverviewControls {
  std::optional<std::size_t> selected_commit;
  std::optional<std::pair<std::size_t, std::size_t>> history_window;
  float threshold = 0.4f;
  bool threshold_dragging = false;
  std::uint8_t sort_dimension = 0;
  bool sort_descending = true;
  std::optional<std::string> language_filter;
  std::string filter;
  std::uint8_t view = 6;
};

struct FileScope {
  std::string path;
  std::vector<OutlineRow> outline;
  std::optional<std::string> symbol;
  CodeTabState code;
  GraphTabState graph;
  CallersTabState callers;
  SiblingsTabState siblings;
  GitTabState git;
  std::uint8_t tab = 0;
};

using ProjectScope = std::variant<OverviewControls, FileScope>;

struct LoadedProject {
  std::shared_ptr<const std::string> root, name;
  OverviewData overview;
  std::vector<FileRow> files;
  Summary counts;
  std::int64_t project_id = 0;
  // Which load `overview` came from (overview::next_overview_load).
  std::uint64_t overview_load = 0;
};
struct FailedProject {
  std::shared_ptr<const std::string> root;
  std::optional<std::shared_ptr<const std::string>> message;
};
using AppState = std::variant<LoadedProject, FailedProject>;

struct StartRoute {
  std::vector<ProjectTile> tiles;
  std::optional<std::string> delete_confirmation;
};
struct ProjectRoute {
  AppState state;
  ProjectScope scope;
};
using Route = std::variant<StartRoute, ProjectRoute>;

struct NavStop {
  struct File {
    std::string path;
    std::optional<std::string> symbol;
    std::uint8_t tab = 0;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Overview {
    std::optional<std::size_t> selected_commit;
    std::uint8_t view = 6;
    friend bool operator==(const Overview&, const Overview&) = default;
  };
  std::variant<File, Overview> value;
  friend bool operator==(const NavStop&, const NavStop&) = default;
};

struct NavHistory {
  std::vector<NavStop> back, forward;
};

inline constexpr const char* kFileTabNames[] = {"Code", "Graph", "Callers", "Siblings", "Git"};

class Dashboard {
 public:
  // Reads the settings, checks the store, loads the tiles; never fails.
  static std::shared_ptr<Dashboard> with_persisted_theme(DataAccess data, TabBuilders builders);

  Route route;
  NavHistory history;
  std::optional<std::shared_ptr<const std::string>> notice;
  palette::PaletteState palette;
  palette::SymbolIndex symbol_index;
  std::shared_ptr<std::optional<std::string>> hovered_outline_symbol = std::make_shared<std::optional<std::string>>();
  ProjectIndexQueue index_queue;
  std::shared_ptr<std::set<std::string>> collapsed_dirs = std::make_shared<std::set<std::string>>();
  std::shared_ptr<ui::ScrollHandle> sidebar_scroll = std::make_shared<ui::ScrollHandle>();
  std::shared_ptr<ui::ScrollHandle> start_scroll = std::make_shared<ui::ScrollHandle>();
  std::shared_ptr<sidebar_scrollbar::SidebarScrollbarState> sidebar_scrollbar =
      sidebar_scrollbar::SidebarScrollbarState::create(sidebar_scroll);
  // The tree's depth per row as drawn last, its rows and the branch names.
  std::shared_ptr<std::vector<std::uint16_t>> tree_row_depths = std::make_shared<std::vector<std::uint16_t>>();
  std::shared_ptr<TreeCache> tree_cache = std::make_shared<TreeCache>();
  std::shared_ptr<BranchCache> branches = std::make_shared<BranchCache>();
  std::shared_ptr<ui::ScrollHandle> outline_scroll = std::make_shared<ui::ScrollHandle>();
  // The overview table's row order, kept until its inputs change, and its scroll.
  std::shared_ptr<overview::OverviewTableCache> overview_table = std::make_shared<overview::OverviewTableCache>();
  std::shared_ptr<ui::ScrollHandle> overview_table_scroll = std::make_shared<ui::ScrollHandle>();
  std::shared_ptr<std::map<std::string, bool>> markdown_source_view = std::make_shared<std::map<std::string, bool>>();
  // The one diagram cache of the Markdown previews, kept for the window's life.
  std::shared_ptr<markdown::mermaid::MermaidCache> diagrams = std::make_shared<markdown::mermaid::MermaidCache>();
  design::Theme theme = design::Theme::light_theme();
  bool keymap_open = false;
  bool show_sidebar = true;
  bool show_outline = true;
  bool show_inspector = true;
  // A press landed on the history scroll bar and the button is still down.
  bool history_scrollbar_held = false;
  // What the threshold history derived from the overview drawn last.
  std::shared_ptr<overview::ThresholdHistoryCache> threshold_history =
      std::make_shared<overview::ThresholdHistoryCache>();

  DataAccess data;
  TabBuilders builders;
  // The files of the last opened project as walked, their freshness against
  // the index, and the watcher that keeps it current.
  std::shared_ptr<std::optional<std::vector<tavro::fs::FsNode>>> walked_files =
      std::make_shared<std::optional<std::vector<tavro::fs::FsNode>>>();
  std::shared_ptr<FileStatuses> file_statuses = std::make_shared<FileStatuses>();
  std::shared_ptr<tavro::fs::Watcher> fs_watcher;
  struct FileTracking;
  std::shared_ptr<FileTracking> file_tracking;

  // Where the add-project flow asks for a folder.
  std::shared_ptr<ui::PathPrompt> folder_prompt = std::make_shared<ui::DialogPathPrompt>();
  // This dashboard, for the work that reports back to it later.
  std::weak_ptr<Dashboard> self;
  // The store was rebuilt once since this dashboard started; a second
  // store-level failure shows as a failure instead of wiping it again.
  bool store_rebuilt = false;
  // The update pill's state and the download behind it.
  std::shared_ptr<update_pill::UpdateState> update_state = std::make_shared<update_pill::UpdateState>();
  update_pill::DownloadTracking update_download;
  // Removals waiting until no index job holds the store; the pump runs them
  // before the next job.
  std::vector<std::filesystem::path> pending_removals;
  bool removal_running = false;
  // The program is quitting: no job or removal starts any more.
  bool quitting = false;
  // Asks the window for a redraw; operations that finish later call it.
  std::function<void()> notify = [] {};

  // The open project's state; the start route here is a programming error.
  AppState& project_state();
  bool is_project() const { return std::holds_alternative<ProjectRoute>(route); }
  OverviewControls* overview();
  FileScope* file_scope();
  const LoadedProject* loaded_project() const;

  // Settings.
  float load_overview_threshold() const;
  bool end_overview_threshold_drag();
  bool set_overview_history_window(std::size_t start, std::size_t visible, std::size_t total);
  bool adjust_overview_history_zoom(std::size_t anchor, std::size_t total, float delta);
  void toggle_theme();
  void toggle_panel(std::uint8_t panel);
  OverviewControls fresh_overview() const;

  // Projects (the store steps only).
  void open_project(const app::ProjectEntry& entry);
  void return_to_start();
  void queue_restored_projects(const std::vector<app::ProjectEntry>& entries);
  // Forgets the project at once (state, waiting jobs, tile); a running job of
  // it is stopped, and its registry entry and rows go on a worker once no job
  // holds the store.
  void confirm_delete_now(const std::filesystem::path& root);
  // On quit: stops the running job, starts nothing more and waits up to
  // `limit` for the job and any removal to end; whether they ended.
  bool stop_background_work(std::chrono::milliseconds limit);
  // Records on a worker that the project was opened now.
  void mark_project_opened(const std::filesystem::path& root);
  // Starts the first waiting removal; whether one now runs.
  bool start_pending_removal();

  // The index queue: jobs run one at a time on a thread of their own and
  // report back through handle_project_reindex_msg.
  void start_indexing(const std::filesystem::path& path);
  // File statuses of the opened project: walk, quick statuses, then the
  // watcher and the exact scan.
  void track_project_files(const app::ProjectEntry& entry);
  void kick_fs_scan(const std::filesystem::path& root, std::int64_t project_id, std::vector<std::string> paths);
  void apply_file_event(std::uint64_t generation, const tavro::fs::FsEvent& event);
  // Rescans the paths whose events are waiting (after a pause in the events,
  // when the store was held, or when an index job ended).
  void rescan_pending_files();
  // Asks for a folder and indexes it; returns at once.
  void start_add_project_flow();
  void start_project_reindex_queue(const std::vector<app::ProjectEntry>& entries);
  void pump_project_index_queue();
  void handle_project_reindex_msg(const ProjectReindexMsg& message);
  void cancel_project_rebuild(const std::filesystem::path& root);
  void retry_project_rebuild(const std::filesystem::path& root);
  // Tile states of the jobs.
  void upsert_project_rebuild_tile(const app::ProjectEntry& entry, const cli::CancelFlag& flag);
  void mark_project_rebuild_running(const std::filesystem::path& root, const cli::CancelFlag& flag,
                                    std::string status, float fraction);
  void mark_project_rebuild_stopped(const std::filesystem::path& root, const cli::CancelFlag& flag);
  void mark_project_rebuild_failed(const std::filesystem::path& root, const cli::CancelFlag& flag,
                                   std::string message);
  // A job failed inside the store: rebuild it from the registry and index
  // every project again, when the store really is broken.
  void rebuild_store_and_reindex(const std::filesystem::path& root, const cli::CancelFlag& flag,
                                 const std::string& message);

  // Navigation.
  void navigate_to(const std::string& qualified_name);
  void go_back();
  void go_forward();
  void restore_nav_stop(const NavStop& stop);
  void set_file_scope_with_symbol_loading(const std::string& path, std::optional<std::string> symbol,
                                          std::uint8_t tab, bool eager);
  void outline_select_with_symbol_loading(const std::string& symbol, bool eager);
  void ensure_tab_loaded(std::uint8_t tab);
  void git_cochange_clicked(const std::string& path);
  void set_code_axis(std::uint8_t axis);
  void md_view_source_toggle(const std::string& path);
  void toggle_collapsed_dir(const std::string& path);
  std::optional<NavStop> current_stop() const;
  bool file_exists_in_project(const std::string& path) const;

  // Keys and palette.
  bool handle_key(const ui::KeyEvent& key);
  void open_palette();
  void recompute_palette_results();
  void dispatch_palette_effect(const palette::PaletteEffect& effect);
  std::vector<std::string> palette_files() const;

 private:
  void record_new_place();
  void scroll_code_to(FileScope& scope, std::uint64_t start_byte);
};

// Runs `apply` on the dashboard on the UI thread and redraws it; nothing
// happens when the dashboard is gone by then.
void post_to_dashboard(std::weak_ptr<Dashboard> dashboard, std::function<void(Dashboard&)> apply);

// The outline of a file the index holds none for, read from its text in the
// languages the extractor covers (empty otherwise): rows in source order,
// each name indented two spaces per nesting level, its kind by name.
std::vector<OutlineRow> extracted_outline(const std::string& path, const code_tab::FilePreview& preview);

// Puts the bare tile {entry, state} in place of the tile of the same root, or
// appends it.
void upsert_project_rebuild_tile_state(std::vector<ProjectTile>& tiles, const app::ProjectEntry& entry,
                                       const ProjectRebuildState& state);
// The registry's entry for a finished job's root (with its store id), or the
// job's entry when the registry has none.
app::ProjectEntry resolve_completed_project_entry(const app::ProjectEntry& entry,
                                                  const std::function<std::vector<app::ProjectEntry>()>& load_projects);
// Whether a failed run means the store itself is damaged.
bool wants_store_rebuild(const cli::IndexError& error);

// Removes the trailing word group (after trailing white space) of `text`.
bool delete_previous_search_group(std::string& text);
// 0 white space, 1 letters, digits and "_", 2 anything else.
std::uint8_t search_group_class(char32_t c);
// Sort group of an outline kind: types first, then functions, ...
std::uint8_t outline_rank(std::string_view kind);
// Equal as paths, component by component.
bool same_path(std::string_view a, std::string_view b);

// Logs a failed project query as the warning "project query failed".
void log_project_query_error(std::string_view action, std::int64_t project_id, std::string_view project,
                             const DataError& error);

}  // namespace tavro::desktop
