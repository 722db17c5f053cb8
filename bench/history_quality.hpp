#pragma once
// The historical-quality part of tavro-bench-history:
//
//   tavro-bench-history --quality REPO
//
// indexes REPO once (the whole index run, history included), then, for
// TAVRO_HISTORICAL_PARSE_THREADS=16, the default worker count and one worker, sets
// the project's parse units back to pending, drops its historical symbol
// intervals and quality runs, and times the historical-quality step alone in
// a child process: wall time, units/s, rows and the child's peak RSS. The
// stored rows of every run must equal those of the index run.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "index/dispatch.hpp"
#include "index/temporal_quality.hpp"
#include "tavro/cli/index_command.hpp"
#include "tavro/fs/ignore_file.hpp"
#include "tavro/store/db.hpp"

extern char** environ;

namespace history_quality {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Historical rows carry the origin symbol_id + 1000000000 (wrapping); the
// intervals seeded at HEAD carry other origins and stay.
inline constexpr const char* kHistoricalRows =
    "(CAST(symbol_origin_id AS HUGEINT) - symbol_id) IN (1000000000, 1000000000 - 18446744073709551616)";

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string scalar(tavro::store::Store& store, const std::string& sql) {
  std::string value = "?";
  (void)store.session().each_row(sql, {}, [&](const tavro::store::Cells& row) {  // a failure prints "?"
    value = row.display(0);
    return false;
  });
  return value;
}

inline std::optional<tavro::store::Store> open_store() {
  auto store = tavro::store::Store::open_default();
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().display().c_str());
    return std::nullopt;
  }
  return std::move(*store);
}

inline std::optional<std::int64_t> project_of(tavro::store::Store& store, const stdfs::path& repo) {
  auto id = store.project_id_for(repo);
  if (!id || !*id) {
    std::fprintf(stderr, "no indexed project at %s\n", repo.c_str());
    return std::nullopt;
  }
  return **id;
}

// The process's own peak resident memory in MiB. ru_maxrss of a spawned
// child also counts the parent's pages it shared before exec, so the child
// reads its high-water mark itself.
inline double own_peak_mib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
  }
  std::fclose(status);
  return kib / 1024.0;
}

// The child: the historical-quality step alone, as the index run calls it.
inline int run_step(const stdfs::path& repo) {
  auto store = open_store();
  if (!store) return 1;
  auto project = project_of(*store, repo);
  if (!project) return 1;
  const std::vector<std::string> exclude =
      tavro::cli::build_exclude_set(tavro::fs::read_tavroignore(repo), {});
  const std::vector<tavro::cli::DetectedLanguage> languages =
      tavro::cli::detect_languages_with_excludes(repo, exclude);
  const Clock::time_point start = Clock::now();
  auto counts = tavro::cli::temporal_quality::materialize_temporal_quality(*store, *project, repo, languages, false,
                                                                          exclude, nullptr);
  const double seconds = seconds_since(start);
  if (!counts) {
    std::fprintf(stderr, "historical quality: %s\n", counts.error().display().c_str());
    return 1;
  }
  std::printf("    step: %.2f s, %u units (%.0f units/s), %u raw rows, %u intervals written, %u workers, "
              "peak RSS %.0f MiB\n",
              seconds, counts->parse_units, counts->parse_units / seconds, counts->raw_fact_rows,
              counts->intervals_written, tavro::cli::temporal_quality::historical_parse_threads(), own_peak_mib());
  std::fflush(stdout);
  return 0;
}

// Pending units again and no historical rows, as before the first step ran.
inline bool reset(const stdfs::path& repo) {
  auto store = open_store();
  if (!store) return false;
  auto project = project_of(*store, repo);
  if (!project) return false;
  tavro::store::Session session = store->session();
  for (const std::string& sql :
       {std::string("UPDATE temporal_parse_units SET status = 'pending' WHERE project_id = $1"),
        std::string("DELETE FROM temporal_symbol_intervals WHERE project_id = $1 AND ") + kHistoricalRows,
        std::string("DELETE FROM temporal_quality_runs WHERE project_id = $1")}) {
    auto done = session.execute(sql, {*project});
    if (!done) {
      std::fprintf(stderr, "reset: %s\n", done.error().detail().c_str());
      return false;
    }
  }
  return true;
}

// Count and an order-independent hash of the historical rows.
inline std::string dump_hash() {
  auto store = open_store();
  if (!store) return "?";
  return scalar(*store,
                std::string("SELECT count(*) || ' rows, hash ' || COALESCE(bit_xor(hash(symbol_origin_id, "
                            "valid_from_ord, valid_to_ord, symbol_id, file_origin_id, qname, cyclomatic, cognitive, "
                            "nesting, halstead_volume, loc_physical, fan_in, fan_out, churn, side_effect_score, "
                            "ambiguity_score, body_hash)), 0) FROM temporal_symbol_intervals WHERE ") +
                    kHistoricalRows);
}

// Runs this program as `--quality-step REPO` with the worker variable set to
// `threads` (unset when empty); returns false when the child fails.
inline bool time_child(const char* self, const stdfs::path& repo, const std::string& threads) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TAVRO_HISTORICAL_PARSE_THREADS=", 31) != 0) env_texts.emplace_back(*e);
  }
  if (!threads.empty()) env_texts.push_back("TAVRO_HISTORICAL_PARSE_THREADS=" + threads);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string arg0 = self, mode = "--quality-step", where = repo.string();
  char* argv[] = {arg0.data(), mode.data(), where.data(), nullptr};

  std::printf("  TAVRO_HISTORICAL_PARSE_THREADS=%s\n", threads.empty() ? "(unset)" : threads.c_str());
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start the step\n");
    return false;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double wall = seconds_since(start);
  std::printf("    child: %.2f s wall (store open included), %.1f s user, %.1f s system\n", wall,
              static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
              static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns the exit code when argv asks for the historical-quality part,
// none otherwise.
inline std::optional<int> main_of(int argc, char** argv) {
  if (argc != 3) return std::nullopt;
  const std::string mode = argv[1];
  if (mode != "--quality" && mode != "--quality-step") return std::nullopt;
  spdlog::set_level(spdlog::level::off);
  const stdfs::path repo = stdfs::canonical(argv[2]);
  if (std::getenv("TAVRO_HOME") == nullptr) {
    char pattern[] = "/tmp/tavro-bench-history-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    setenv("TAVRO_HOME", pattern, 1);
    setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  }
  if (mode == "--quality-step") return run_step(repo);

  std::printf("repository: %s\n", repo.c_str());
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average before: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  {
    tavro::cli::IndexOptions options;
    options.root = repo;
    const Clock::time_point start = Clock::now();
    auto indexed = tavro::cli::run_index_with_events(options, [](tavro::cli::IndexEvent) {});
    if (!indexed) {
      std::fprintf(stderr, "index: %s\n", indexed.error().display().c_str());
      return 1;
    }
    std::printf("index run (default workers): %.2f s, %llu files, historical quality %u units, %u raw rows\n",
                seconds_since(start), static_cast<unsigned long long>(indexed->files),
                indexed->historical_quality_parse_units,
                indexed->historical_quality_raw_fact_rows);
  }
  const std::string indexed_rows = dump_hash();
  std::printf("historical rows after the index run: %s\n", indexed_rows.c_str());
  for (const std::string threads : {"16", "", "1"}) {
    if (!reset(repo)) return 1;
    if (!time_child(argv[0], repo, threads)) return 1;
    const std::string rows = dump_hash();
    std::printf("    stored: %s%s\n", rows.c_str(), rows == indexed_rows ? "" : "  (DIFFERS from the index run)");
  }
  if (getloadavg(load, 3) == 3) std::printf("load average after: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  return 0;
}

}  // namespace history_quality
