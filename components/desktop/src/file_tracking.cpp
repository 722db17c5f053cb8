// Freshness of the open project's files: a walk and quick statuses when it
// opens, one exact scan on a worker, then the watcher's events in batches.
// Everything here but the scans runs on the UI thread.

#include <chrono>
#include <set>
#include <thread>

#include "tavro/cli/support_log.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/ui/async.hpp"

namespace tavro::desktop {
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Events are taken together once they pause this long, or at the latest
// after the longer bound, so a flood of saves costs few store opens.
constexpr int kSettleMs = 50;
constexpr auto kSettle = std::chrono::milliseconds(kSettleMs);
constexpr auto kLongestWait = std::chrono::milliseconds(500);
// A scan that met a held store tries again after this long.
constexpr int kRetryMs = 2000;

}  // namespace

struct Dashboard::FileTracking {
  std::uint64_t generation = 0;
  stdfs::path root;
  std::int64_t project_id = 0;
  std::vector<std::string> paths;
  std::map<std::string, tavro::fs::FsEventKind> events;  // waiting, the last one per path
  std::set<std::string> rescan;                           // waiting for a store scan
  bool full_rescan = false;
  bool settle_armed = false;
  bool scanning = false;
  bool retry_armed = false;
  Clock::time_point first_event, last_event;
};

namespace {

std::uint64_t next_generation() {
  static std::uint64_t counter = 0;
  return ++counter;
}

}  // namespace

void Dashboard::track_project_files(const app::ProjectEntry& entry) {
  auto walked = tavro::fs::Walker{entry.root_path}.walk();
  std::vector<std::string> paths;
  for (const auto& node : walked)
    if (node.is_file) paths.push_back(node.path);
  FileStatuses quick;
  if (data.file_statuses_for_quick) {
    if (auto q = data.file_statuses_for_quick(entry.id, paths)) quick = std::move(*q);
  }
  *walked_files = std::move(walked);
  *file_statuses = std::move(quick);
  kick_fs_scan(entry.root_path, entry.id, std::move(paths));
}

void Dashboard::kick_fs_scan(const stdfs::path& root, std::int64_t project_id, std::vector<std::string> paths) {
  fs_watcher.reset();  // the previous project's watcher stops here
  auto tracking = std::make_shared<FileTracking>();
  tracking->generation = next_generation();
  tracking->root = root;
  tracking->project_id = project_id;
  tracking->paths = std::move(paths);
  file_tracking = tracking;

  const std::uint64_t generation = tracking->generation;
  tavro::fs::WatchOptions options;
  options.warn = [root](std::string_view warning) {
    cli::log_event(cli::LogLevel::Warn, "tavro_desktop::index", std::string(warning), {{"root", root.string()}});
  };
  auto watcher = tavro::fs::Watcher::watch(
      root,
      [weak = self, generation](tavro::fs::FsEvent event) {
        ui::post_to_ui([weak, generation, event = std::move(event)] {
          if (auto d = weak.lock()) d->apply_file_event(generation, event);
        });
      },
      std::move(options));
  if (watcher) fs_watcher = std::make_shared<tavro::fs::Watcher>(std::move(*watcher));
  tracking->full_rescan = true;
  rescan_pending_files();
}

void Dashboard::apply_file_event(std::uint64_t generation, const tavro::fs::FsEvent& event) {
  auto t = file_tracking;
  if (!t || t->generation != generation) return;
  const auto now = Clock::now();
  if (t->events.empty()) t->first_event = now;
  t->last_event = now;
  t->events[event.path] = event.kind;
  if (t->settle_armed) return;
  t->settle_armed = true;
  // Waits for a pause in the events, then applies them all.
  auto settle = std::make_shared<std::function<void()>>();
  *settle = [weak = self, generation, settle_weak = std::weak_ptr<std::function<void()>>(settle)] {
    auto d = weak.lock();
    if (!d || !d->file_tracking || d->file_tracking->generation != generation) return;
    auto& tr = *d->file_tracking;
    const auto at = Clock::now();
    if (at - tr.last_event < kSettle && at - tr.first_event < kLongestWait) {
      if (auto again = settle_weak.lock()) ui::after(kSettleMs, [again] { (*again)(); });
      return;
    }
    tr.settle_armed = false;
    for (const auto& [path, kind] : std::exchange(tr.events, {})) {
      if (path.empty()) {
        tr.full_rescan = true;  // the root itself, or events were lost
      } else if (kind == tavro::fs::FsEventKind::Created) {
        (*d->file_statuses)[path] = FileStatus::NotIndexed;
        tr.rescan.erase(path);
      } else if (kind == tavro::fs::FsEventKind::Removed) {
        d->file_statuses->erase(path);
        tr.rescan.erase(path);
      } else {
        tr.rescan.insert(path);
      }
    }
    d->rescan_pending_files();
    d->notify();
  };
  ui::after(kSettleMs, [settle] { (*settle)(); });
}

void Dashboard::rescan_pending_files() {
  auto t = file_tracking;
  if (!t || t->scanning || !data.file_statuses_for) return;
  std::vector<std::string> asked;
  const bool full = t->full_rescan;
  if (full) {
    asked = t->paths;
    t->full_rescan = false;
  } else {
    asked.assign(t->rescan.begin(), t->rescan.end());
  }
  t->rescan.clear();
  if (asked.empty()) return;  // nothing to ask the store about
  t->scanning = true;
  const std::uint64_t generation = t->generation;
  auto reply = [weak = self, generation, asked, full](DataResult<FileStatuses> result) {
    post_to_dashboard(weak, [generation, asked, full, result = std::move(result)](Dashboard& d) {
      auto tr = d.file_tracking;
      if (!tr || tr->generation != generation) return;  // a later opening owns the statuses
      tr->scanning = false;
      if (result) {
        for (const auto& path : asked) {
          auto it = result->find(path);
          if (it != result->end()) (*d.file_statuses)[path] = it->second;
        }
      } else {
        // The store is held (an index run): these paths wait for the next
        // chance instead of keeping a wrong status until the project is
        // opened again.
        if (full) tr->full_rescan = true;
        else tr->rescan.insert(asked.begin(), asked.end());
        if (!tr->retry_armed) {
          tr->retry_armed = true;
          ui::after(kRetryMs, [weak = d.self, generation] {
            auto again = weak.lock();
            if (!again || !again->file_tracking || again->file_tracking->generation != generation) return;
            again->file_tracking->retry_armed = false;
            again->rescan_pending_files();
          });
        }
        return;
      }
      d.rescan_pending_files();
    });
  };
  try {
    std::thread([scan = data.file_statuses_for, id = t->project_id, root = t->root, asked, reply] {
      try {
        reply(scan(id, root, asked));
      } catch (...) {
        reply(unexpected(DataError{DataError::Store{"file status scan failed", false}}));
      }
    }).detach();
  } catch (const std::system_error&) {
    t->scanning = false;
  }
}

}  // namespace tavro::desktop
