// Materialises the git history of a repository into a fresh store and
// prints wall time, peak memory and the rows written; in the same run it
// times `git log --numstat` over the same commits and the churn signals.
//
//   tavro-bench-history REPO [BATCH]   (build REPO with bench/make-history-repo.sh;
//                                      BATCH: commits per transaction, default 100)
//   tavro-bench-history --quality REPO (historical quality, see history_quality.hpp)
//
// Runs in a fresh data folder under /tmp with a fixed database key unless
// TAVRO_HOME and TAVRO_DB_KEY are set.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "tavro/store/db.hpp"
#include "tavro/temporal/git_command.hpp"
#include "tavro/temporal/materialize.hpp"
#include "tavro/temporal/repo.hpp"
#include "tavro/temporal/signals.hpp"
#include "history_quality.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double peak_mib(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
}

std::string scalar(tavro::store::Store& store, const std::string& sql) {
  std::string value = "?";
  (void)store.session().each_row(sql, {}, [&](const tavro::store::Cells& row) {  // a failure prints "?"
    value = row.display(0);
    return false;
  });
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto quality = history_quality::main_of(argc, argv)) return *quality;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: tavro-bench-history REPO [BATCH]\n");
    return 2;
  }
  tavro::temporal::MaterializeOptions options;
  if (argc == 3) options.batch_commits = std::strtoull(argv[2], nullptr, 10);
  spdlog::set_level(spdlog::level::off);  // the library's batch events would flood the terminal
  const stdfs::path repo = stdfs::canonical(argv[1]);
  if (std::getenv("TAVRO_HOME") == nullptr) {
    char pattern[] = "/tmp/tavro-bench-history-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    setenv("TAVRO_HOME", pattern, 1);
    setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  }
  auto store = tavro::store::Store::open_default();
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().display().c_str());
    return 1;
  }
  auto project = store->ensure_project("bench", repo);
  if (!project) return 1;

  // git's own walk with per-file change counts, for reference.
  Clock::time_point start = Clock::now();
  auto numstat = tavro::temporal::git_command::run({"-C", repo.string(), "log", "--numstat", "--no-renames"});
  const double git_seconds = seconds_since(start);
  if (!numstat || !numstat->success()) {
    std::fprintf(stderr, "git log failed\n");
    return 1;
  }
  const double git_peak = peak_mib(RUSAGE_CHILDREN);

  // The files of HEAD stand for the indexed files, so the signals have rows to write.
  {
    auto opened = tavro::temporal::open_repo(repo);
    if (!opened) return 1;
    auto head = tavro::temporal::git_rev_parse_head(*opened);
    if (!head) return 1;
    auto entries = tavro::temporal::git_tree_entries(*opened, *head);
    if (!entries) return 1;
    tavro::store::Session session = store->session();
    for (const auto& entry : *entries) {
      (void)session.execute("INSERT INTO files (project_id, path) VALUES ($1, $2)", {*project, entry.path});
    }
  }

  start = Clock::now();
  auto signals = tavro::temporal::populate_git_signals(*store, *project, repo);
  const double signals_seconds = seconds_since(start);
  if (!signals) {
    std::fprintf(stderr, "signals: %s\n", signals.error().display().c_str());
    return 1;
  }

  const double before = peak_mib(RUSAGE_SELF);
  start = Clock::now();
  auto stats = tavro::temporal::materialize_with_progress_cancel_options(*store, *project, repo, options, nullptr,
                                                                        nullptr);
  const double materialize_seconds = seconds_since(start);
  if (!stats) {
    std::fprintf(stderr, "materialize: %s\n", stats.error().display().c_str());
    return 1;
  }

  std::printf("repository: %s\n", repo.c_str());
  std::printf("git log --numstat --no-renames: %.3f s (%zu bytes of output, peak %.0f MiB)\n", git_seconds,
              numstat->out.size(), git_peak);
  std::printf("populate_git_signals: %.3f s (%u commits scanned, %u files with signal)\n", signals_seconds,
              signals->commits_scanned, signals->files_with_signal);
  std::printf("materialize (%zu commits per transaction): %.3f s, %.2fx git log --numstat (peak RSS %.0f MiB, %.0f MiB before)\n",
              options.batch_commits.value_or(100), materialize_seconds, materialize_seconds / git_seconds,
              peak_mib(RUSAGE_SELF), before);
  std::printf("  commits %u, files changed %u, file intervals +%u/-%u, parse-unit intervals +%u/-%u, cache hits %u\n",
              stats->commits_processed, stats->files_changed, stats->file_intervals_opened,
              stats->file_intervals_closed, stats->parse_unit_intervals_opened, stats->parse_unit_intervals_closed,
              stats->parse_unit_cache_hits);
  for (const char* table : {"temporal_changes", "temporal_lineage_ticks", "temporal_file_changes", "temporal_file_state",
                            "temporal_file_intervals", "temporal_parse_units", "temporal_parse_unit_files",
                            "temporal_parse_unit_intervals"}) {
    std::printf("  %-30s %s rows\n", table, scalar(*store, std::string("SELECT count(*) FROM ") + table).c_str());
  }
  return 0;
}
