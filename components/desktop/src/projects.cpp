// Removing projects, the last-opened marker and the end of background work
// when the program quits. The UI thread decides; the store work runs on
// worker threads that report back to it.

#include <QCoreApplication>

#include <algorithm>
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

void remove_now(const DataAccess& data, const fs::path& root) {
  if (!data.remove_project) return;
  try {
    if (auto removed = data.remove_project(root); !removed)
      cli::log_event(cli::LogLevel::Error, kTarget, "project removal failed",
                     {{"path", root.string()}, {"error", cli::sanitize_error(removed.error().display())}});
  } catch (const std::exception& e) {
    cli::log_event(cli::LogLevel::Error, kTarget, "project removal failed",
                   {{"path", root.string()}, {"error", cli::sanitize_error(e.what())}});
  } catch (...) {
    cli::log_event(cli::LogLevel::Error, kTarget, "project removal failed", {{"path", root.string()}});
  }
}

}  // namespace

void Dashboard::confirm_delete_now(const fs::path& root) {
  index_queue.erase_state(root);
  std::erase_if(index_queue.waiting,
                [&](const ProjectIndexJob& job) { return app::same_root(job.entry.root_path, root); });
  if (auto* start = std::get_if<StartRoute>(&route)) {
    std::erase_if(start->tiles, [&](const ProjectTile& t) { return app::same_root(t.entry.root_path, root); });
    start->delete_confirmation.reset();
  }
  // A running job of this project would write its rows back after the
  // removal, and it holds the store: stop it, and remove once it has ended.
  if (index_queue.current && app::same_root(index_queue.current->entry.root_path, root))
    index_queue.current->cancel->store(true, std::memory_order_relaxed);
  pending_removals.push_back(root);
  pump_project_index_queue();
}

// Runs the first waiting removal on a worker; the pump goes on once it ends.
bool Dashboard::start_pending_removal() {
  if (pending_removals.empty()) return false;
  const fs::path root = pending_removals.front();
  pending_removals.erase(pending_removals.begin());
  removal_running = true;
  try {
    std::thread([weak = self, access = data, root] {
      remove_now(access, root);
      post_to_dashboard(weak, [](Dashboard& d) {
        d.removal_running = false;
        d.pump_project_index_queue();
      });
    }).detach();
  } catch (const std::system_error&) {
    // No thread: remove here rather than leave the rows behind.
    remove_now(data, root);
    removal_running = false;
    return false;
  }
  return true;
}

void Dashboard::mark_project_opened(const fs::path& root) {
  if (!data.touch_project) return;
  try {
    std::thread([access = data, root] {
      try {
        if (auto touched = access.touch_project(root); !touched)
          cli::log_event(cli::LogLevel::Warn, "tavro_desktop::query", "project last-opened marker could not be updated",
                         {{"path", root.string()}, {"error", cli::sanitize_error(touched.error().display())}});
      } catch (...) {
        // Only a marker: nothing to undo.
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the marker is skipped this time.
  }
}

bool Dashboard::stop_background_work(std::chrono::milliseconds limit) {
  quitting = true;
  index_queue.waiting.clear();
  if (index_queue.current) index_queue.current->cancel->store(true, std::memory_order_relaxed);
  const auto end = std::chrono::steady_clock::now() + limit;
  // The job's last message and the removal's report arrive through the event
  // loop; the run stops at its next check, marks the project interrupted and
  // releases its lock.
  while ((index_queue.current || removal_running) && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (index_queue.current || removal_running) return false;
  // Removals still waiting for the job run here: nothing holds the store now.
  for (const auto& root : pending_removals) remove_now(data, root);
  pending_removals.clear();
  return true;
}

}  // namespace tavro::desktop
