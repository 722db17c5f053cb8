// File statuses of an open project following the folder, headless.
//
//   tavro-bench-desktop_watch [SAVES]
//
// 1. A 200-file Go repository is indexed in process and opened. One indexed
//    file is saved with new content SAVES times (default 50); each time the
//    clock runs from the write until the dashboard shows the file as Stale.
//    `inotifywait -m -r` watches the same folder for comparison: its time is
//    from the write until it prints the event.
// 2. 9,800 more files are added and the project opened again; then all
//    10,000 files are touched at once. Reported: the time from the first
//    touch until the last status scan has answered, and how many scans (one
//    store open each) the flood cost.
#include <QCoreApplication>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro/desktop/dashboard.hpp"
#include "tavro/ui/offscreen_app.hpp"

// POSIX leaves this declaration to the program. It is passed on so that inotifywait gets this
// process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace app = tavro::app;
namespace desktop = tavro::desktop;
namespace ui = tavro::ui;

// The main thread and the reader thread of Reference both take their times here, so the two can be
// subtracted. The monotonic clock does not jump when the system time is set.
double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Stats {
  double p50, p90;
};
// Takes a copy because it sorts. Needs at least one value. The percentiles are plain index picks
// without interpolation: 50 values give indexes 25 and 45, a single value gives index 0 for both.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the
// content is in the file when this returns. The file is rewritten in place, not replaced by a
// rename.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Qt events of this thread are handled only while it processes them, so a plain sleep would hold
// the dashboard still. Returns false at the time limit; a condition that is never true makes this
// a wait that keeps the events running. The 200 microsecond sleep limits how finely a change can
// be timed.
bool pump_until(const std::function<bool()>& done, double limit_ms) {
  const double end = now_ms() + limit_ms;
  while (now_ms() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// `inotifywait -m -r` on the folder; each printed line with the time it was read.
struct Reference {
  pid_t pid = 0;
  int out = -1;
  std::thread reader;
  std::mutex mutex;
  // Filled by the reader thread and read from the main one, hence the mutex. Lines are only ever
  // appended, so a count from size() stays valid as a start index for seen().
  std::vector<std::pair<double, std::string>> lines;

  explicit Reference(const fs::path& root) {
    int p[2];
    if (::pipe(p) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, p[0]);
    std::string r = root.string();
    std::vector<std::string> args{"inotifywait", "-m", "-r", "-q", "--format", "%w%f", r};
    // "%w%f" prints the watched folder followed by the file name, which is the full path that
    // seen() compares. That works because `root` is passed in its canonical form.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, "inotifywait", &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "inotifywait is not installed (Debian: inotify-tools)\n");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
    // The write end was closed just above. If this process kept it open, the reader would never
    // see the end of the stream after inotifywait is gone.
    out = p[0];
    reader = std::thread([this] {
      std::string pending;
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(out, buf, sizeof buf)) > 0) {
        // Taken once per read, so lines arriving in one chunk share a time. A line cut off by the
        // buffer's end waits in `pending` until the rest comes.
        const double at = now_ms();
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::lock_guard lock(mutex);
          lines.emplace_back(at, pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    });
  }
  ~Reference() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The order matters: ending the child closes the pipe's last write end, read then returns 0
    // and the thread can be joined. `out` is closed after that because the thread reads from it.
    reader.join();
    ::close(out);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
  std::optional<double> seen(const std::string& path, std::size_t from) {
    std::lock_guard lock(mutex);
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].second == path) return lines[i].first;
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::atoi(argv[1]) : 50;
  char pattern[] = "/tmp/tavro-bench-watch-XXXXXX";
  // Canonical, so that the paths built from it match what inotifywait prints.
  const fs::path base = fs::canonical(::mkdtemp(pattern));
  // Must come before the store or the dashboard is first used, so that the run works in its own
  // folder and leaves the user's data alone.
  setenv("TAVRO_HOME", (base / "home").c_str(), 1);
  setenv("HOME", (base / "home").c_str(), 1);
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  ui::ensure_offscreen_app();

  const fs::path root = base / "repo";
  for (int i = 0; i < 200; ++i)
    write_file(root / ("pkg" + std::to_string(i / 20)) / ("f" + std::to_string(i) + ".go"),
               "package pkg\n\n// F" + std::to_string(i) + " returns its number.\nfunc F" + std::to_string(i) +
                   "() int { return " + std::to_string(i) + " }\n");
  // The identity is given on the command line because HOME now points to a new folder without a
  // git configuration.
  const std::string git = "git -C '" + root.string() + "' -c user.name=b -c user.email=b@example.invalid ";
  if (std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -q -m files").c_str()) != 0)
    return 1;

  auto scans = std::make_shared<std::atomic<int>>(0);
  auto last_answer = std::make_shared<std::atomic<double>>(0.0);
  desktop::DataAccess access = desktop::DataAccess::from_store();
  // `inner` takes the old function before the assignment replaces it, so the wrapper does not call
  // itself. The scan is counted before the call and the answer timed after it. The counters are
  // shared pointers, kept alive by each copy of the wrapper.
  access.file_statuses_for = [inner = access.file_statuses_for, scans, last_answer](
                                 std::int64_t id, const fs::path& r, const std::vector<std::string>& paths) {
    ++*scans;
    auto result = inner(id, r, paths);
    *last_answer = now_ms();
    return result;
  };
  auto d = desktop::Dashboard::with_persisted_theme(access, desktop::TabBuilders::defaults());
  d->start_indexing(root);
  if (!pump_until([&] { return !d->index_queue.current && d->index_queue.waiting.empty(); }, 300000)) return 1;
  const app::ProjectEntry entry = std::get<desktop::StartRoute>(d->route).tiles.at(0).entry;

  // Has to match what the loop above wrote for i = 60: 60 / 20 puts it in pkg3, and the text must
  // be equal byte for byte, or writing it back would not make the file Current again.
  const std::string target = "pkg3/f60.go";
  const std::string original = "package pkg\n\n// F60 returns its number.\nfunc F60() int { return 60 }\n";
  auto status = [&]() -> std::optional<desktop::FileStatus> {
    auto it = d->file_statuses->find(target);
    if (it == d->file_statuses->end()) return std::nullopt;
    return it->second;
  };
  d->open_project(entry);
  if (!pump_until([&] { return *scans >= 1 && status() == desktop::FileStatus::Current; }, 30000)) return 1;

  Reference reference(root);
  // inotifywait runs with -q and gives no sign here that its watches are set, so it gets a fixed
  // head start.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ours, theirs;
  for (int i = 0; i < saves; ++i) {
    // Each round begins from the indexed content, so that the save below is a change from Current
    // to Stale. The 150 ms of event handling lets notices of this write arrive before the clock
    // starts, and `mark` leaves its printed lines out of the search.
    write_file(root / target, original);
    if (!pump_until([&] { return status() == desktop::FileStatus::Current; }, 10000)) return 1;
    pump_until([] { return false; }, 150);
    const std::size_t mark = reference.size();
    const double t0 = now_ms();
    write_file(root / target, original + "// save " + std::to_string(i) + "\n");
    if (!pump_until([&] { return status() == desktop::FileStatus::Stale; }, 10000)) return 1;
    ours.push_back(now_ms() - t0);
    // Waiting here does not distort the figure, since each line carries the time it was read. A
    // save that isn't printed within two seconds is left out of `theirs`, so its count can be
    // lower than `saves`.
    pump_until([&] { return reference.seen((root / target).string(), mark).has_value(); }, 2000);
    if (auto at = reference.seen((root / target).string(), mark)) theirs.push_back(*at - t0);
  }

  // The flood: 10,000 files in the open project, all touched at once.
  for (int i = 200; i < 10000; ++i)
    write_file(root / ("more" + std::to_string(i / 100)) / ("n" + std::to_string(i) + ".txt"), std::to_string(i));
  d->open_project(entry);
  // Ready when all files have a status and no scan has answered for 1.5 seconds, so late scans
  // from the opening are not counted as part of the flood.
  pump_until([&] { return d->file_statuses->size() >= 10000 && now_ms() - *last_answer > 1500; }, 60000);
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().string().find("/.git/") == std::string::npos) all.push_back(e.path());
  }
  *scans = 0;
  const double t0 = now_ms();
  // A null time sets the current one: only the timestamps change, not the content. No Qt events
  // are processed on this thread during the loop; they are handled in the wait that follows.
  for (const auto& p : all) ::utime(p.c_str(), nullptr);
  const double touched = now_ms() - t0;
  pump_until([&] { return *scans > 0 && now_ms() - *last_answer > 2000; }, 60000);
  // Measured to the last answer, not to now, so the two quiet seconds that end the wait are not
  // included.
  const double settled = *last_answer - t0;

  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  const Stats a = stats(ours);
  // A single 0 stands in when inotifywait printed nothing, as stats() needs a value; the row then
  // shows 0 seen.
  const Stats b = stats(theirs.empty() ? std::vector<double>{0} : theirs);
  std::printf("| measure | p50 | p90 |\n|---|---|---|\n");
  std::printf("| save of an indexed file until the dashboard shows it Stale (%d saves) | %.1f ms | %.1f ms |\n", saves,
              a.p50, a.p90);
  std::printf("| the same save until `inotifywait -m -r` prints it (%zu seen) | %.2f ms | %.2f ms |\n", theirs.size(),
              b.p50, b.p90);
  std::printf("\nflood: %zu files touched in %.0f ms; statuses settled %.0f ms after the first touch; %d status "
              "scans (one store open each)\nload average (1 min) at the end: %.2f\n",
              all.size(), touched, settled, scans->load(), load);
  // The dashboard goes first, so it is no longer following the folder when that is deleted.
  d.reset();
  fs::remove_all(base);
  return 0;
}
