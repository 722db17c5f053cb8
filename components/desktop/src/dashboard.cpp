/*
 * Carries the dashboard's state changes: starting up from stored settings, moving between the
 * start route and a project route, and adjusting the overview's threshold and history window.
 * with_persisted_theme builds the object and its first tiles, open_project replaces the route with
 * a loaded or failed project, and return_to_start builds the tiles anew, merged with the index
 * queue. The route variant is the central shared state: accessors such as overview and
 * loaded_project look into it and give null when another alternative is active, so their pointers
 * last only until the route is replaced.
 */
#include "tavro/desktop/dashboard.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tavro/cli/support_log.hpp"
#include "tavro/ui/async.hpp"

namespace tavro::desktop {
namespace fs = std::filesystem;

namespace {

// Must agree with the "0.4" that threshold_text falls back to.
constexpr float kThresholdDefault = 0.4f;
constexpr float kThresholdMin = 0.05f;
constexpr float kThresholdMax = 0.95f;
constexpr float kZoomEpsilon = 1.1920929e-7f;

std::shared_ptr<const std::string> shared(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The stored threshold: the shortest decimal text that reads back to the
// same float ("0.55", not "0.550" nor "0.5500000119").
std::string threshold_text(float v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0.4");
}

// A missing or unreadable setting counts as on, so panels show by default; stored text other than
// "true" means off.
bool flag_setting(const DataAccess& data, std::string_view key) {
  auto v = data.get_setting(key);
  if (!v || !*v) return true;
  return **v == "true";
}

}  // namespace

// Hands work to the UI thread without keeping the dashboard alive: if it is gone by then, the
// change is dropped. The notification comes after apply, so listeners see the new state.
void post_to_dashboard(std::weak_ptr<Dashboard> dashboard, std::function<void(Dashboard&)> apply) {
  ui::post_to_ui([dashboard = std::move(dashboard), apply = std::move(apply)] {
    if (auto d = dashboard.lock()) {
      apply(*d);
      d->notify();
    }
  });
}

void log_project_query_error(std::string_view action, std::int64_t project_id, std::string_view project,
                             const DataError& error) {
  cli::log_event(cli::LogLevel::Warn, "tavro_desktop::query", "project query failed",
                 {{"action", action}, {"project_id", project_id}, {"project", project},
                  {"error", cli::sanitize_error(error.display())}});
}

// The three queries are independent: one failure is logged and leaves the "index unavailable"
// note, while the other results still fill the tile.
ProjectTile ProjectTile::load(app::ProjectEntry entry, const DataAccess& data) {
  ProjectTile tile;
  const std::string name = entry.name;
  auto unavailable = [&](std::string_view action, const DataError& e) {
    log_project_query_error(action, entry.id, name, e);
    tile.note = shared("index unavailable");
  };
  if (auto s = data.summary(entry.id)) tile.summary = *s;
  else unavailable("load project tile summary", s.error());
  if (auto l = data.language_breakdown(entry.id)) tile.languages = *l;
  else unavailable("load project tile languages", l.error());
  if (auto st = data.project_index_status(entry.id)) tile.index_status = *st;
  else unavailable("load project index status", st.error());
  // Ready needs all of it: at least one symbol, a status of "ready" and a time of last indexing. A
  // failed summary or status query therefore leaves the tile not ready.
  tile.ready = tile.summary && tile.summary->symbols > 0 && tile.index_status &&
               tile.index_status->index_state == "ready" && tile.index_status->last_indexed_at.has_value();
  // Moved last, since the queries and the log lambda above still use entry.id.
  tile.entry = std::move(entry);
  return tile;
}

std::shared_ptr<Dashboard> Dashboard::with_persisted_theme(DataAccess data, TabBuilders builders) {
  auto d = std::make_shared<Dashboard>();
  d->self = d;
  d->data = std::move(data);
  d->builders = std::move(builders);
  // One store session serves the settings, the start-up check and the tiles;
  // when the store cannot be opened each step meets that on its own.
  auto session = [&] { return d->data.session ? d->data.session() : nullptr; };
  auto held = session();
  auto theme = d->data.get_setting("theme");
  // Only the exact text "dark" selects the dark theme; a failed read or another value gives the
  // light one.
  d->theme = theme && *theme && **theme == "dark" ? design::Theme::dark_theme() : design::Theme::light_theme();
  d->show_sidebar = flag_setting(d->data, "panel.sidebar");
  d->show_outline = flag_setting(d->data, "panel.outline");
  d->show_inspector = flag_setting(d->data, "panel.inspector");

  std::vector<app::ProjectEntry> restored;
  // Runs before the projects are listed, so the tiles below come from the rebuilt store. A failure
  // is logged and start-up goes on.
  if (auto checked = d->data.rebuild_store_if_needed()) {
    if (*checked) restored = **checked;
  } else {
    cli::log_event(cli::LogLevel::Error, "tavro_desktop::index", "startup store rebuild failed",
                   {{"error", checked.error().display()}});
  }

  if (!held) held = session();  // a rebuilt store opens now
  StartRoute start;
  for (auto& entry : d->data.load_projects()) start.tiles.push_back(ProjectTile::load(std::move(entry), d->data));
  // The session is let go as soon as the last tile is loaded, not kept for the life of the
  // dashboard.
  held.reset();
  d->route = std::move(start);
  d->keymap_open = false;
  if (!restored.empty()) d->queue_restored_projects(restored);
  return d;
}

// Restored projects are indexed again.
void Dashboard::queue_restored_projects(const std::vector<app::ProjectEntry>& entries) {
  start_project_reindex_queue(entries);
}

// Calling this on the start route ends the program, so callers must know that a project is open.
AppState& Dashboard::project_state() {
  auto* project = std::get_if<ProjectRoute>(&route);
  if (!project) {
    std::fputs("project_state called on Start route\n", stderr);
    std::abort();
  }
  return project->state;
}

// Null on the start route and also when the project shows another scope, so callers have to test
// it.
OverviewControls* Dashboard::overview() {
  auto* project = std::get_if<ProjectRoute>(&route);
  return project ? std::get_if<OverviewControls>(&project->scope) : nullptr;
}

FileScope* Dashboard::file_scope() {
  auto* project = std::get_if<ProjectRoute>(&route);
  return project ? std::get_if<FileScope>(&project->scope) : nullptr;
}

// Also null for a project that is open but failed to load.
const LoadedProject* Dashboard::loaded_project() const {
  const auto* project = std::get_if<ProjectRoute>(&route);
  return project ? std::get_if<LoadedProject>(&project->state) : nullptr;
}

float Dashboard::load_overview_threshold() const {
  auto v = data.get_setting("overview.threshold");
  if (!v || !*v) return kThresholdDefault;
  const std::string& text = **v;
  float parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole text must be a number: "0.5x" falls back to the default. NaN is refused here because
  // clamp would pass it on, while a plain "2" is merely pulled down to 0.95.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(parsed)) return kThresholdDefault;
  return std::clamp(parsed, kThresholdMin, kThresholdMax);
}

// The setting is written once, when the drag ends, not at each movement. Returns whether a drag
// was under way.
bool Dashboard::end_overview_threshold_drag() {
  OverviewControls* o = overview();
  if (!o) return false;
  const bool was = o->threshold_dragging;
  o->threshold_dragging = false;
  if (!was) return false;
  (void)data.set_setting("overview.threshold", threshold_text(o->threshold));  // kept for this run either way
  return true;
}

// The window is a half-open range of commits, and no window means the whole history. Returns true
// only when the window changed.
bool Dashboard::set_overview_history_window(std::size_t start, std::size_t visible, std::size_t total) {
  OverviewControls* o = overview();
  if (total < 2 || visible >= total) {
    if (o && o->history_window) {
      o->history_window.reset();
      return true;
    }
    return false;
  }
  if (!o) return false;
  const std::size_t w = std::max<std::size_t>(visible, 1);
  // Slides the window back inside the history: 20 visible of 100 from 95 becomes 80 to 100.
  const std::size_t s = std::min(start, total - w);
  const std::size_t e = std::max(std::min(s + w, total), s + 1);
  const bool whole = s == 0 && e == total;
  if ((o->history_window && *o->history_window == std::pair{s, e} && !whole) || (!o->history_window && whole))
    return false;
  if (whole) o->history_window.reset();
  else o->history_window = std::pair{s, e};
  const std::size_t cursor = o->selected_commit.value_or(s);
  // Keeps the selected commit inside the window; without a selection the first visible one is
  // taken.
  o->selected_commit = std::clamp(cursor, s, e - 1);
  return true;
}

// A positive delta zooms in and a negative one out, keeping the anchor commit at the same relative
// place. For 100 commits, no window, anchor 50 and delta 0.2, the width becomes 80, 39 commits go
// before the anchor, and the window is 11 to 91.
bool Dashboard::adjust_overview_history_zoom(std::size_t anchor, std::size_t total, float delta) {
  OverviewControls* o = overview();
  if (total < 2 || std::fabs(delta) <= kZoomEpsilon || !o) return false;
  std::optional<std::pair<std::size_t, std::size_t>> range;
  if (o->history_window) {
    // The stored window may not fit the total passed in now, so it is cut to size before use.
    const std::size_t a = std::min(o->history_window->first, total - 1);
    const std::size_t b = std::max(std::min(o->history_window->second, total), a + 1);
    if (!(a == 0 && b == total)) range = std::pair{a, b};
  }
  const std::size_t v = range ? range->second - range->first : total;
  const std::size_t w = std::max<std::size_t>(v, 1);
  // One step removes at most 35 percent of the width or adds at most 60.
  const float factor = delta > 0 ? 1 - std::min(std::fabs(delta), 0.35f) : 1 + std::min(std::fabs(delta), 0.6f);
  const auto n = std::max<std::size_t>(static_cast<std::size_t>(std::round(static_cast<float>(w) * factor)), 8);
  // A width that covers everything is stored as no window. Since the width is at least 8,
  // histories of 8 commits or fewer end up here even when zooming in.
  if (n >= total) {
    if (!o->history_window) return false;
    o->history_window.reset();
    o->selected_commit = std::min(anchor, total - 1);
    return true;
  }
  const std::size_t p = std::min(anchor, total - 1);
  float f = 0.5f;
  if (w >= 2) {
    const std::size_t from = range ? range->first : 0;
    // An anchor left of the window counts as its left edge, and the cap of 1 below does the same
    // on the right.
    const float rel = p > from ? static_cast<float>(p - from) : 0.0f;
    f = std::min(rel / static_cast<float>(w - 1), 1.0f);
  }
  const auto back = static_cast<std::size_t>(std::trunc(f * static_cast<float>(n - 1)));
  // n is below total here, so the subtraction can't wrap; the cap keeps the window from running
  // past the last commit.
  const std::size_t s = std::min(p > back ? p - back : 0, total - n);
  const std::size_t e = std::min(s + n, total);
  if (o->history_window && *o->history_window == std::pair{s, e}) return false;
  o->history_window = std::pair{s, e};
  o->selected_commit = std::clamp(p, s, e - 1);
  return true;
}

void Dashboard::toggle_theme() {
  theme = theme.toggled();
  (void)data.set_setting("theme", theme.dark ? "dark" : "light");  // a failed write only forgets it
}

void Dashboard::toggle_panel(std::uint8_t panel) {
  // 0 is the sidebar, 1 the inspector, and other numbers mean the outline. The keys must match
  // those read in with_persisted_theme.
  bool* flag = panel == 0 ? &show_sidebar : panel == 1 ? &show_inspector : &show_outline;
  const char* key = panel == 0 ? "panel.sidebar" : panel == 1 ? "panel.inspector" : "panel.outline";
  *flag = !*flag;
  (void)data.set_setting(key, *flag ? "true" : "false");  // a failed write only forgets it
}

OverviewControls Dashboard::fresh_overview() const {
  OverviewControls o;
  o.threshold = load_overview_threshold();
  return o;
}

// The route changes whether or not loading works; a failure is shown as a FailedProject with a
// message.
void Dashboard::open_project(const app::ProjectEntry& entry) {
  const app::ProjectEntry opened = entry;  // `entry` may live in the route replaced below
  const auto root = shared(entry.root_path.string());
  // Also the final state when the summary shows no symbols: the project opens without a message,
  // and the other queries are skipped.
  AppState state = FailedProject{root, std::nullopt};
  auto fail = [&](std::string_view action, const DataError& e, const char* message) {
    log_project_query_error(action, entry.id, entry.name, e);
    state = FailedProject{root, shared(message)};
  };
  if (auto counts = data.summary(entry.id); !counts) {
    fail("load project summary", counts.error(), "Couldn't load the project index.");
  } else if (counts->symbols > 0) {
    if (auto overview_rows = data.overview_data(entry.id, 25); !overview_rows) {
      fail("load project overview", overview_rows.error(), "Couldn't load the project overview.");
    } else if (auto files = data.file_tree(entry.id); !files) {
      fail("load project file tree", files.error(), "Couldn't load the project file list.");
    } else {
      state = LoadedProject{root, shared(entry.name), *overview_rows, std::move(*files), *counts, entry.id,
                            overview::next_overview_load()};
    }
  }
  // From here on `entry` may dangle, so only `opened` is used below.
  route = ProjectRoute{std::move(state), fresh_overview()};
  overview_table->clear();
  *overview_table_scroll = {};
  history = {};
  notice.reset();
  // The symbol index and the palette belong to the project just left.
  symbol_index.invalidate();
  palette.close();
  keymap_open = false;
  track_project_files(opened);
  mark_project_opened(opened.root_path);
}

void Dashboard::return_to_start() {
  StartRoute start;
  // Held open across the loop so that the tile queries can share one store session.
  const auto held = data.session ? data.session() : nullptr;
  for (auto& entry : data.load_projects()) {
    ProjectTile tile = ProjectTile::load(std::move(entry), data);
    // For a project in the queue the job's state replaces the loaded data; only the entry is
    // carried over.
    if (const auto* state = index_queue.state_of(tile.entry.root_path))
      tile = ProjectTile{.rebuild = *state, .entry = tile.entry};
    start.tiles.push_back(std::move(tile));
  }
  // Jobs of projects the registry does not list (yet) still show.
  auto show_job = [&](const ProjectIndexJob& job) {
    if (const auto* state = index_queue.state_of(job.entry.root_path))
      upsert_project_rebuild_tile_state(start.tiles, job.entry, *state);
  };
  if (index_queue.current) show_job(*index_queue.current);
  for (const auto& job : index_queue.waiting) show_job(job);
  route = std::move(start);
  history = {};
  notice.reset();
  symbol_index.invalidate();
  palette.close();
}

}  // namespace tavro::desktop
