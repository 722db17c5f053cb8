// Indexes a folder twice the way `tavro index` does (a first run into an
// empty store, then the unchanged re-run that reuses it) and prints wall
// time, files/s, lines/s, the time of each step and peak memory; then times
// `ctags -R` over the same folder for comparison.
//
//   tavro-bench-index [FOLDER]      (default /usr/share/go-1.19/src)
//
// Runs in a fresh data folder under /tmp with a fixed database key unless
// TAVRO_HOME and TAVRO_DB_KEY are set.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tavro/cli/index_command.hpp"
#include "tavro/store/db.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_mib(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

struct Timed {
  double seconds = 0;
  tavro::cli::IndexOutcome outcome;
  std::vector<std::pair<std::string, double>> steps;  // label, seconds
  std::size_t events = 0;
};

bool run_once(const stdfs::path& folder, Timed& timed) {
  tavro::cli::IndexOptions options;
  options.root = folder;
  const Clock::time_point start = Clock::now();
  Clock::time_point step_start = start;
  std::string step = "prepare";
  auto result = tavro::cli::run_index_with_events(options, [&](tavro::cli::IndexEvent event) {
    ++timed.events;
    if (const auto* begun = event.get<tavro::cli::IndexEvent::Step>()) {
      timed.steps.emplace_back(step, seconds_since(step_start));
      step = begun->label;
      step_start = Clock::now();
    }
  });
  timed.seconds = seconds_since(start);
  if (timed.events != 0) timed.steps.emplace_back(step, seconds_since(step_start));
  if (!result) {
    std::fprintf(stderr, "index failed: %s\n", result.error().display().c_str());
    return false;
  }
  timed.outcome = *result;
  return true;
}

std::uint64_t indexed_lines() {
  auto store = tavro::store::Store::open_default();
  if (!store) return 0;
  auto result = store->connection().Query("SELECT COALESCE(SUM(line_count), 0) FROM files");
  if (result->HasError()) return 0;
  return result->GetValue(0, 0).GetValue<std::uint64_t>();
}

void report(const char* title, const Timed& timed, std::uint64_t lines) {
  const double files = static_cast<double>(timed.outcome.files);
  std::printf("%s: %.2f s, %llu files (%.0f files/s), %llu lines (%.0f lines/s), reused=%s, events=%zu\n", title,
              timed.seconds, static_cast<unsigned long long>(timed.outcome.files), files / timed.seconds,
              static_cast<unsigned long long>(lines), static_cast<double>(lines) / timed.seconds,
              timed.outcome.reused_existing ? "yes" : "no", timed.events);
  for (const auto& [label, seconds] : timed.steps) std::printf("  %-20s %7.2f s\n", label.c_str(), seconds);
}

// Runs ctags -R over the folder into a tags file under `scratch`; the wall
// time, or a negative value when ctags could not run.
double time_ctags(const stdfs::path& folder, const stdfs::path& scratch) {
  const std::string tags = (scratch / "tags").string();
  const std::string root = folder.string();
  std::vector<char*> argv = {const_cast<char*>("ctags"), const_cast<char*>("-R"), const_cast<char*>("-f"),
                             const_cast<char*>(tags.c_str()), const_cast<char*>(root.c_str()), nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ctags", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [FOLDER]\n", argv[0]);
    return 2;
  }
  const stdfs::path folder = argc == 2 ? stdfs::path(argv[1]) : stdfs::path("/usr/share/go-1.19/src");
  char pattern[] = "/tmp/tavro-bench-index-XXXXXX";
  const char* scratch_dir = mkdtemp(pattern);
  if (scratch_dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path scratch(scratch_dir);
  if (std::getenv("TAVRO_HOME") == nullptr) setenv("TAVRO_HOME", (scratch / "home").c_str(), 1);
  if (std::getenv("TAVRO_DB_KEY") == nullptr) {
    setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  }

  std::printf("folder: %s\n", folder.c_str());
  Timed first;
  if (!run_once(folder, first)) return 1;
  const std::uint64_t lines = indexed_lines();
  report("first run", first, lines);
  std::printf("  peak memory after first run: %.0f MiB\n", peak_mib(RUSAGE_SELF));

  Timed again;
  if (!run_once(folder, again)) return 1;
  report("unchanged re-run", again, lines);
  std::printf("peak memory: %.0f MiB\n", peak_mib(RUSAGE_SELF));

  const double ctags = time_ctags(folder, scratch);
  if (ctags < 0) {
    std::printf("ctags -R: not available\n");
  } else {
    std::printf("ctags -R: %.2f s, peak memory %.0f MiB\n", ctags, peak_mib(RUSAGE_CHILDREN));
  }
  std::error_code ec;
  stdfs::remove_all(scratch, ec);
  return 0;
}
