// The project index queue: one job at a time runs the index pipeline in this
// process on a thread of its own and reports back to the UI thread, which
// alone owns the queue, the per-project states and the tiles.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "tavro/cli/support_log.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/ui/async.hpp"

namespace tavro::desktop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tavro_desktop::index";
constexpr const char* kQueued = "Waiting to index";
constexpr const char* kStarting = "Starting\u2026";
constexpr const char* kStopped = "Indexing stopped. Retry when you're ready.";

// Each call makes a flag object of its own, and that object doubles as the run's identity:
// comparisons of cancel fields compare pointers, not the bool inside. Putting a new flag into a
// state therefore cuts off later messages of the run that held the old one.
cli::CancelFlag new_flag(bool set) { return std::make_shared<std::atomic<bool>>(set); }

// "{unix ms}-{pid}": marks the log events of one request or job.
std::string run_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(std::max<std::int64_t>(ms, 0)) + "-" + std::to_string(::getpid());
}

// The sentence of an unclassified store failure, for jobs that end without
// saying how.
std::string store_sentence() {
  return cli::IndexError(cli::IndexError::Store{store::StoreError::duckdb("")}).user_message();
}

std::string debug_form(const cli::IndexError& error) {
  // tag() picks the name, so this list has to keep the order of the error's alternatives. The
  // kinds tested below print their bare name, AlreadyRunning prints its fields, and the rest wrap
  // their display text, as in Store(...).
  static constexpr const char* kNames[] = {"Store",     "ProjectRegistry", "Enrich",          "EmptyWorkspace",
                                           "Cancelled", "AlreadyRunning",  "UnreadableStore", "IndexBusy",
                                           "DiskFull",  "PermissionDenied", "StoreReadOnly"};
  std::string name = kNames[error.tag()];
  if (error.is<cli::IndexError::Cancelled>() || error.is<cli::IndexError::UnreadableStore>() ||
      error.is<cli::IndexError::IndexBusy>() || error.is<cli::IndexError::DiskFull>() ||
      error.is<cli::IndexError::PermissionDenied>() || error.is<cli::IndexError::StoreReadOnly>())
    return name;
  if (const auto* running = error.get<cli::IndexError::AlreadyRunning>())
    return name + " { pid: " + std::to_string(running->pid) + ", acquired_at: " + std::to_string(running->acquired_at) +
           " }";
  return name + "(" + error.display() + ")";
}

std::string project_name(const fs::path& path) {
  // "/work/app/" has an empty filename, so the name is taken from its parent path and gives "app";
  // "/" yields no name either way and is returned as it is.
  const fs::path last = path.filename().empty() ? path.parent_path().filename() : path.filename();
  if (last.empty() || last == "/") return path.string();
  return last.string();
}

// Sends a job's messages to the dashboard's UI thread, in order. A job that
// ends without a terminal message (its body threw) reports a failure so the
// queue moves on.
class JobSender {
 public:
  JobSender(std::weak_ptr<Dashboard> dashboard, fs::path root, cli::CancelFlag cancel)
      : dashboard_(std::move(dashboard)), root_(std::move(root)), cancel_(std::move(cancel)) {}
  // A copy would run the destructor too and could report a second failure.
  JobSender(const JobSender&) = delete;
  JobSender& operator=(const JobSender&) = delete;
  ~JobSender() {
    if (!ended_) send({ProjectReindexMsg::Failed{root_, store_sentence(), cancel_, false}});
  }

  void send(ProjectReindexMsg message) {
    // Whatever is not progress ends the job. The test has to come before the message is moved into
    // the closure.
    if (!std::holds_alternative<ProjectReindexMsg::Progress>(message.value)) ended_ = true;
    post_to_dashboard(dashboard_, [message = std::move(message)](Dashboard& d) { d.handle_project_reindex_msg(message); });
  }

 private:
  std::weak_ptr<Dashboard> dashboard_;
  fs::path root_;
  cli::CancelFlag cancel_;
  bool ended_ = false;
};

void run_job(const std::weak_ptr<Dashboard>& dashboard, const ProjectIndexJob& job, const std::string& id,
             const DataAccess& data) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path root = job.entry.root_path;
  // Built outside the try block, so it is destroyed after the handlers below have logged; its
  // destructor then sends the failure that they do not send themselves.
  JobSender sender(dashboard, root, job.cancel);
  try {
    // A phase is sent with fraction 0: mark_project_rebuild_running takes over the new text but
    // does not let the bar fall back.
    const cli::EventCallback sink = [&](cli::IndexEvent event) {
      if (const auto* status = event.get<cli::IndexEvent::Status>())
        sender.send({ProjectReindexMsg::Progress{root, status->text, job.cancel, status->fraction}});
      else if (const auto* phase = event.get<cli::IndexEvent::Phase>())
        sender.send({ProjectReindexMsg::Progress{root, phase->title, job.cancel, 0.0f}});
    };
    cli::IndexOptions options{.root = root, .exclude = {}, .name = job.entry.name, .cancel = job.cancel,
                              .include_tests = false};
    auto result = data.index_project(options, sink);
    const auto elapsed = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (result) {
      // An entry built by start_indexing holds zeros in its last two fields, so the recorded one
      // is looked up before it is logged and sent on.
      app::ProjectEntry entry = resolve_completed_project_entry(job.entry, data.load_projects);
      cli::log_event(cli::LogLevel::Info, kTarget, "project index job completed",
                     {{"run_id", id}, {"elapsed_ms", elapsed}, {"project_id", entry.id}});
      sender.send({ProjectReindexMsg::Completed{std::move(entry), job.cancel}});
      return;
    }
    const cli::IndexError& error = result.error();
    cli::log_event(cli::LogLevel::Error, kTarget, "project index job failed",
                   {{"run_id", id}, {"elapsed_ms", elapsed}, {"error", debug_form(error)},
                    {"user_message", error.user_message()}});
    // The flag decides, not the kind of error: a run that fails after a stop was requested counts
    // as cancelled and cannot ask for a store rebuild. A run that succeeds in spite of the flag
    // has already been reported as completed above.
    if (job.cancel->load(std::memory_order_relaxed)) {
      sender.send({ProjectReindexMsg::Cancelled{root, job.cancel}});
    } else {
      sender.send({ProjectReindexMsg::Failed{root, error.user_message(), job.cancel, wants_store_rebuild(error)}});
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would end the process, so both handlers log it
    // and let it go no further.
    cli::log_event(cli::LogLevel::Error, kTarget, "project index job failed",
                   {{"run_id", id}, {"error", cli::sanitize_error(e.what())}});
  } catch (...) {
    cli::log_event(cli::LogLevel::Error, kTarget, "project index job failed", {{"run_id", id}});
  }
}

}  // namespace

// The answer is a request, not a decision: rebuild_store_and_reindex tests the store itself before
// it acts. Store errors outside the four kinds below give false.
bool wants_store_rebuild(const cli::IndexError& error) {
  if (error.is<cli::IndexError::UnreadableStore>()) return true;
  const auto* s = error.get<cli::IndexError::Store>();
  if (!s) return false;
  using E = store::StoreError;
  return s->error.is<E::DuckDb>() || s->error.is<E::Migrate>() || s->error.is<E::SchemaMismatch>() ||
         s->error.is<E::SchemaLayoutMismatch>();
}

// Returns null for an unknown root. The pointer leads into states, so use it before anything is
// added or erased there.
ProjectRebuildState* ProjectIndexQueue::state_of(const fs::path& root) {
  auto it = std::find_if(states.begin(), states.end(), [&](const auto& s) { return app::same_root(s.first, root); });
  return it == states.end() ? nullptr : &it->second;
}

void ProjectIndexQueue::erase_state(const fs::path& root) {
  std::erase_if(states, [&](const auto& s) { return app::same_root(s.first, root); });
}

void upsert_project_rebuild_tile_state(std::vector<ProjectTile>& tiles, const app::ProjectEntry& entry,
                                       const ProjectRebuildState& state) {
  // The tile is replaced whole, which drops whatever else it had loaded until ProjectTile::load
  // builds it again; its place in the list stays the same.
  ProjectTile bare{.rebuild = state, .entry = entry};
  auto tile = std::find_if(tiles.begin(), tiles.end(),
                           [&](const ProjectTile& t) { return app::same_root(t.entry.root_path, entry.root_path); });
  if (tile != tiles.end()) *tile = std::move(bare);
  else tiles.push_back(std::move(bare));
}

app::ProjectEntry resolve_completed_project_entry(const app::ProjectEntry& entry,
                                                  const std::function<std::vector<app::ProjectEntry>()>& load_projects) {
  for (auto& found : load_projects())
    if (app::same_root(found.root_path, entry.root_path)) return found;
  return entry;
}

namespace {

// Null whenever a page other than the start page is shown. Tiles are thus a copy for display, and
// the states in index_queue are what outlasts a change of page.
ProjectTile* tile_of(Route& route, const fs::path& root) {
  auto* start = std::get_if<StartRoute>(&route);
  if (!start) return nullptr;
  auto it = std::find_if(start->tiles.begin(), start->tiles.end(),
                         [&](const ProjectTile& t) { return app::same_root(t.entry.root_path, root); });
  return it == start->tiles.end() ? nullptr : &*it;
}

bool holds(const std::optional<ProjectRebuildState>& state, const cli::CancelFlag& flag) {
  return state && state->cancel == flag;
}

}  // namespace

void Dashboard::upsert_project_rebuild_tile(const app::ProjectEntry& entry, const cli::CancelFlag& flag) {
  const ProjectRebuildState queued{kQueued, flag, 0.0f, ProjectRebuildState::Kind::Queued};
  if (auto* state = index_queue.state_of(entry.root_path)) *state = queued;
  else index_queue.states.emplace_back(entry.root_path, queued);
  if (auto* start = std::get_if<StartRoute>(&route)) upsert_project_rebuild_tile_state(start->tiles, entry, queued);
}

void Dashboard::mark_project_rebuild_running(const fs::path& root, const cli::CancelFlag& flag, std::string status,
                                             float fraction) {
  auto* state = index_queue.state_of(root);
  // Messages can arrive after their run was cancelled or its project queued anew; the flag no
  // longer matches then and they are dropped. Progress only moves up: at 0.4, a message with
  // fraction 0.0 changes the text and leaves the bar at 0.4.
  if (!state || state->cancel != flag) return;
  state->kind = ProjectRebuildState::Kind::Running;
  state->status = std::move(status);
  // A NaN compares false, so it leaves the bar where it is.
  if (fraction > state->progress) state->progress = std::clamp(fraction, 0.0f, 1.0f);
  if (auto* tile = tile_of(route, root); tile && holds(tile->rebuild, flag)) tile->rebuild = *state;
}

namespace {

// flag is compared again after the state has been overwritten, so callers must not pass a
// reference to that state's own cancel field. The finished state brings a fresh flag, which makes
// a second ending of the same run a no-op.
void replace_finished_state(Dashboard& d, const fs::path& root, const cli::CancelFlag& flag,
                            ProjectRebuildState finished) {
  auto* state = d.index_queue.state_of(root);
  if (!state || state->cancel != flag) return;
  *state = finished;
  if (auto* tile = tile_of(d.route, root); tile && holds(tile->rebuild, flag)) tile->rebuild = std::move(finished);
}

}  // namespace

void Dashboard::mark_project_rebuild_stopped(const fs::path& root, const cli::CancelFlag& flag) {
  replace_finished_state(*this, root, flag, {kStopped, new_flag(true), 0.0f, ProjectRebuildState::Kind::Stopped});
}

void Dashboard::mark_project_rebuild_failed(const fs::path& root, const cli::CancelFlag& flag, std::string message) {
  replace_finished_state(*this, root, flag,
                         {std::move(message), new_flag(false), 0.0f, ProjectRebuildState::Kind::Failed});
}

void Dashboard::start_indexing(const fs::path& path) {
  // The run records the folder's real path; a symlinked choice must name the
  // same project, not a second one with an empty tile.
  std::error_code ec;
  fs::path root = fs::canonical(path, ec);
  if (ec) root = path;
  const std::string name = project_name(root);
  cli::log_event(cli::LogLevel::Info, kTarget, "index requested from desktop",
                 {{"run_id", run_id()}, {"project", name}, {"path", root.string()}});
  start_project_reindex_queue({app::ProjectEntry{name, root, 0, 0}});
}

void Dashboard::start_add_project_flow() {
  // The prompt runs after the click that asked for it has been handled.
  ui::post_to_ui([weak = self, prompt = folder_prompt] {
    auto chosen = prompt->choose_folder("Add project");
    if (!chosen || chosen->empty()) return;
    if (auto d = weak.lock()) d->start_indexing(*chosen);
  });
}

void Dashboard::start_project_reindex_queue(const std::vector<app::ProjectEntry>& entries) {
  if (entries.empty()) return;
  for (const auto& entry : entries) {
    const cli::CancelFlag flag = new_flag(false);
    // The project is recorded before it is queued; one that cannot be recorded gets a failed tile
    // and no job, and the others go on.
    if (auto recorded = data.record_project(entry)) {
      upsert_project_rebuild_tile(entry, flag);
      index_queue.waiting.push_back({entry, flag});
    } else {
      const std::string message = cli::IndexError(cli::IndexError::ProjectRegistry{recorded.error()}).user_message();
      cli::log_event(cli::LogLevel::Error, kTarget, "project could not be recorded before indexing",
                     {{"project", entry.name}, {"path", entry.root_path.string()}, {"message", message}});
      // mark_project_rebuild_failed ignores a flag it does not find in the states, so the queued
      // state has to be put there first.
      upsert_project_rebuild_tile(entry, flag);
      mark_project_rebuild_failed(entry.root_path, flag, message);
    }
  }
  pump_project_index_queue();
  notify();
}

void Dashboard::pump_project_index_queue() {
  if (index_queue.current || removal_running || quitting) return;
  // A removal goes before the next job, so that no run holds the store then.
  if (start_pending_removal()) return;
  std::optional<ProjectIndexJob> next;
  while (!index_queue.waiting.empty()) {
    ProjectIndexJob job = std::move(index_queue.waiting.front());
    index_queue.waiting.pop_front();
    // Jobs cancelled while waiting are discarded here: with A cancelled and B behind it, A is
    // marked stopped and B starts in the same call.
    if (!job.cancel->load(std::memory_order_relaxed)) {
      next = std::move(job);
      break;
    }
    mark_project_rebuild_stopped(job.entry.root_path, job.cancel);
  }
  if (!next) return;
  // The slot is taken before the thread starts; from here on a terminal message with this flag has
  // to arrive, or the queue stands still.
  index_queue.current = *next;
  mark_project_rebuild_running(next->entry.root_path, next->cancel, kStarting, 0.0f);

  const std::string id = run_id();
  cli::log_event(cli::LogLevel::Info, kTarget, "project index job started",
                 {{"run_id", id}, {"project_id", next->entry.id}, {"project", next->entry.name},
                  {"path", next->entry.root_path.string()}});
  try {
    // The thread owns copies of all it uses and holds the dashboard weakly, so it does not keep
    // the dashboard alive. Nothing joins it; the queue learns of its end through its messages.
    std::thread([dashboard = self, job = *next, id, access = data] { run_job(dashboard, job, id, access); }).detach();
  } catch (const std::system_error& e) {
    cli::log_event(cli::LogLevel::Error, kTarget, "project index job failed",
                   {{"run_id", id}, {"error", cli::sanitize_error(e.what())}});
    // No worker exists to report the end, while current is already set; this message is what frees
    // the slot.
    post_to_dashboard(self, [root = next->entry.root_path, flag = next->cancel](Dashboard& d) {
      d.handle_project_reindex_msg({ProjectReindexMsg::Failed{root, store_sentence(), flag, false}});
    });
  }
}

void Dashboard::handle_project_reindex_msg(const ProjectReindexMsg& message) {
  const cli::CancelFlag* flag = nullptr;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        flag = &m.cancel;
        if constexpr (std::is_same_v<M, ProjectReindexMsg::Progress>) {
          mark_project_rebuild_running(m.root, m.cancel, m.status, m.fraction);
        } else if constexpr (std::is_same_v<M, ProjectReindexMsg::Completed>) {
          // A completed run counts even when its state has moved to another flag, as after a
          // cancel that came too late to stop it: being the current job is enough to clear the
          // state and reload the tile.
          const bool is_current = index_queue.current && index_queue.current->cancel == m.cancel;
          const fs::path& root = m.entry.root_path;
          auto* state = index_queue.state_of(root);
          if (state && (state->cancel == m.cancel || is_current)) index_queue.erase_state(root);
          if (auto* tile = tile_of(route, root); tile && (is_current || holds(tile->rebuild, m.cancel)))
            *tile = ProjectTile::load(m.entry, data);
        } else if constexpr (std::is_same_v<M, ProjectReindexMsg::Failed>) {
          if (m.rebuild_store) rebuild_store_and_reindex(m.root, m.cancel, m.message);
          else mark_project_rebuild_failed(m.root, m.cancel, m.message);
        } else {
          mark_project_rebuild_stopped(m.root, m.cancel);
        }
      },
      message.value);
  // Only the ending of the current run frees the slot. After a successful store rebuild, current
  // may already hold a new job with a new flag; the comparison keeps that job from being cleared.
  if (!std::holds_alternative<ProjectReindexMsg::Progress>(message.value) && index_queue.current &&
      index_queue.current->cancel == *flag) {
    // pump_project_index_queue returns at once while current is set, so the reset comes first.
    index_queue.current.reset();
    pump_project_index_queue();
    // File scans that met the store held by this run can go now.
    rescan_pending_files();
  }
  notify();
}

void Dashboard::cancel_project_rebuild(const fs::path& root) {
  ProjectTile* tile = tile_of(route, root);
  if (!tile || !tile->rebuild) return;
  const auto kind = tile->rebuild->kind;
  if (kind != ProjectRebuildState::Kind::Queued && kind != ProjectRebuildState::Kind::Running) return;
  cli::log_event(cli::LogLevel::Info, kTarget, "desktop cancel requested for project rebuild",
                 {{"project_id", tile->entry.id}, {"project", tile->entry.name},
                  {"path", tile->entry.root_path.string()}});
  // The old flag is raised before it is replaced, since the worker or the waiting job holds that
  // same object. The tile reads as stopped right away, but current stays set until the run sends
  // its last message, so the next job does not start early.
  if (tile->rebuild->cancel) tile->rebuild->cancel->store(true, std::memory_order_relaxed);
  const ProjectRebuildState stopped{kStopped, new_flag(true), 0.0f, ProjectRebuildState::Kind::Stopped};
  if (auto* state = index_queue.state_of(tile->entry.root_path)) *state = stopped;
  else index_queue.states.emplace_back(tile->entry.root_path, stopped);
  tile->rebuild = stopped;
}

void Dashboard::retry_project_rebuild(const fs::path& root) {
  // The entry is copied into the list, which matters because queueing replaces the tile it came
  // from.
  if (ProjectTile* tile = tile_of(route, root)) start_project_reindex_queue({tile->entry});
}

void Dashboard::rebuild_store_and_reindex(const fs::path& root, const cli::CancelFlag& flag,
                                          const std::string& message) {
  // Any unclassified engine error asks for a rebuild, yet most of them (an
  // out-of-memory in one pass, a failed ready mark) leave a sound store.
  // Only a store that no longer opens, for a reason other than another
  // holder, is rebuilt, and at most once, so a project failing the same way
  // again cannot wipe every index in a loop.
  const auto opens = data.check_store();
  if (store_rebuilt || opens || opens.error().busy()) {
    mark_project_rebuild_failed(root, flag, message);
    return;
  }
  // Set before the attempt, so a rebuild that fails also uses up the one try.
  store_rebuilt = true;
  auto rebuilt = data.rebuild_store_from_registry();
  if (!rebuilt) {
    const std::string error = rebuilt.error().display();
    cli::log_event(cli::LogLevel::Error, kTarget, "store rebuild failed", {{"error", error}});
    notice = std::make_shared<const std::string>("The local index could not be rebuilt: " + error);
    // Nothing runs for this project any more: its tile must not read as indexing.
    mark_project_rebuild_failed(root, flag, message);
    return;
  }
  StartRoute start;
  for (const auto& entry : *rebuilt) start.tiles.push_back(ProjectTile::load(entry, data));
  route = std::move(start);
  history = {};
  symbol_index.invalidate();
  // Clears current as well, or the pump behind the next call would find the slot still taken by
  // the run that has just failed. Waiting jobs go too; the projects returned by the rebuild are
  // all submitted again with new flags.
  index_queue = {};
  start_project_reindex_queue(*rebuilt);
}

}  // namespace tavro::desktop
