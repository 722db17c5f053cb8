// Indexes a copy of a folder the way `tavro index` does and prints, for each
// run, wall time, files/s, lines/s, the time of each step, the first and last
// parse transaction and the share of the parse step the writer waited for
// extraction or cached facts; then times `ctags -R` over the same copy for comparison.
//
// Runs: a first run into an empty store; the unchanged re-run that reuses
// it; when the copy holds EDIT (default fmt/print.go), the re-run after
// appending one line to it; for a git checkout (a FOLDER with its .git, such
// as bench/make-go-history.py makes), the re-run after committing that edit
// and a from-scratch index of the same commit, whose per-table fingerprints
// (history included) must equal the re-run's; and a run that rewrites the same files through
// the merging writer instead of appending, whose rows must equal those of the
// run before it (count and an order-independent hash per table).
//
//   tavro-bench-index [--no-merging] [FOLDER [EDIT]]
//                                       (default /usr/share/go-1.19/src);
//                                       --no-merging leaves out the run
//                                       through the merging writer, which
//                                       takes minutes on large trees
//   tavro-bench-index --rows            the per-table fingerprints of the store
//                                       at TAVRO_HOME, to compare the stores
//                                       two binaries' runs left
//
// Runs in a fresh data folder under /tmp with a fixed database key unless
// TAVRO_HOME and TAVRO_DB_KEY are set. TAVRO_BENCH_COMMIT_CONNECTIONS sets how
// many connections commit the parse step's transactions (0: the writer's own).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/driver.hpp"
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
  std::vector<double> batches;                        // seconds per parse transaction, in order
  double writer_wait = 0;                             // seconds the writer waited for its files
  std::size_t events = 0;
};

bool run_once(const stdfs::path& folder, const std::vector<std::string>& exclude, Timed& timed) {
  tavro::cli::IndexOptions options;
  options.root = folder;
  options.exclude = exclude;
  const Clock::time_point start = Clock::now();
  Clock::time_point step_start = start;
  Clock::time_point batch_start = start;
  std::string step = "prepare";
  std::uint32_t last_done = 0;
  auto result = tavro::cli::run_index_with_events(options, [&](tavro::cli::IndexEvent event) {
    ++timed.events;
    if (const auto* begun = event.get<tavro::cli::IndexEvent::Step>()) {
      timed.steps.emplace_back(step, seconds_since(step_start));
      step = begun->label;
      step_start = Clock::now();
    } else if (event.get<tavro::cli::IndexEvent::LanguageStarted>() != nullptr) {
      batch_start = Clock::now();
      last_done = 0;
    } else if (const auto* progress = event.get<tavro::cli::IndexEvent::ParseProgress>()) {
      // A language's closing event repeats its last batch's count. The
      // batches of one transaction report together, once it commits: an
      // event that follows the one before at once belongs to its commit.
      const bool closing = progress->done == progress->total && progress->done == last_done;
      const double since = seconds_since(batch_start);
      if (!closing && (timed.batches.empty() || since > 0.001)) timed.batches.push_back(since);
      last_done = progress->done;
      batch_start = Clock::now();
    }
  });
  timed.seconds = seconds_since(start);
  timed.writer_wait = static_cast<double>(tavro::cli::parse_writer_wait_us.load()) / 1e6;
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
  auto lines = store->session().query_one<std::int64_t>("SELECT COALESCE(SUM(line_count), 0) FROM files");
  if (!lines) return 0;
  return static_cast<std::uint64_t>(lines->value_or(0));
}

// Per table the row count and an order-independent hash of every column that
// the parse step and the steps after it write (the time a file row was
// written left out).
std::vector<std::string> fingerprint() {
  static const char* const kTables[][2] = {
      {"packages", "t"},
      {"files", "*COLUMNS(* EXCLUDE (indexed_at))"},
      {"file_contents", "t"},
      {"symbols", "t"},
      {"symbol_ranges", "t"},
      {"raw_calls", "t"},
      {"region_spans", "t"},
      {"field_uses", "t"},
      {"local_symbol_metrics", "t"},
      // A run's branch row is new, with an id of its own. Of a symbol whose
      // body two files hold, the head branch keeps whichever file's range the
      // engine reads first, which differs between the two writers' runs: the
      // symbols are compared, not their places.
      {"branch_files", "*COLUMNS(* EXCLUDE (branch_id))"},
      {"branch_symbols", "t.project_id, t.symbol_id"},
      {"calls_resolved", "t"},
      {"scores", "t"},
      // History, without the ids a run draws from sequences.
      {"temporal_changes", "t.git_sha, t.actor_name, t.actor_email, t.authored_at, t.committed_at, t.subject"},
      {"temporal_lineage_ticks", "t.ord, t.git_sha"},
      {"temporal_file_changes", "t.path, t.status, t.additions, t.deletions"},
      {"temporal_file_intervals", "t.file_origin_id, t.valid_from_ord, t.valid_to_ord, t.rel_path, t.content_hash"},
      {"temporal_parse_units", "t.language, t.unit_key, t.unit_hash, t.status"},
      {"temporal_parse_unit_intervals", "t.language, t.unit_key, t.valid_from_ord, t.valid_to_ord"},
      {"temporal_symbol_intervals",
       "t.valid_from_ord, t.valid_to_ord, t.qname, t.cyclomatic, t.cognitive, t.nesting, t.halstead_volume, "
       "t.loc_physical, t.fan_in, t.fan_out, t.churn, t.side_effect_score, t.ambiguity_score, t.body_hash"},
  };
  std::vector<std::string> out;
  auto store = tavro::store::Store::open_default();
  if (!store) return out;
  tavro::store::Session session = store->session();
  for (const auto& [table, row] : kTables) {
    const std::string sql = std::string("SELECT count(*), COALESCE(bit_xor(hash(") +
                            row +
                            ")), 0) FROM " + table + " t";
    std::string line;
    auto read = session.each_row(sql, {}, [&](const tavro::store::Cells& cells) {
      line = std::string(table) + " " + cells.display(0) + " rows, hash " + cells.display(1);
      return false;
    });
    if (!read) {
      out.push_back(std::string(table) + " error: " + read.error().detail());
      continue;
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The 1-minute load average, beside each figure on a shared machine.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first.empty() ? "?" : first;
}

// Stored texts that cannot be what any writer wrote: an object path longer
// than any source line could make, a content hash that is not one SHA-256 in
// hex. Each such row is many rows' texts run together.
std::vector<std::string> broken_texts() {
  static const char* const kChecks[][2] = {
      {"symbols with an object path over 4096 characters", "SELECT count(*) FROM symbols WHERE length(object_path) > 4096"},
      {"file contents whose hash is not 64 characters", "SELECT count(*) FROM file_contents WHERE length(content_hash) <> 64"},
      {"files whose content hash is not 64 characters", "SELECT count(*) FROM files WHERE length(content_hash) <> 64"},
      {"symbol ranges whose blob hash is not 64 characters",
       "SELECT count(*) FROM symbol_ranges WHERE length(blob_hash) <> 64"},
  };
  std::vector<std::string> out;
  auto store = tavro::store::Store::open_default();
  if (!store) return {"store cannot be opened"};
  tavro::store::Session session = store->session();
  for (const auto& [what, sql] : kChecks) {
    auto count = session.query_one<std::int64_t>(sql);
    if (!count) {
      out.push_back(std::string(what) + " error: " + count.error().detail());
      continue;
    }
    if (count->value_or(0) != 0) out.push_back(std::string(what) + ": " + std::to_string(count->value_or(0)));
  }
  return out;
}

void report(const char* title, const Timed& timed, std::uint64_t lines) {
  std::printf("[load %s] ", load_average().c_str());
  const double files = static_cast<double>(timed.outcome.files);
  std::printf("%s: %.2f s, %llu files (%.0f files/s), %llu lines (%.0f lines/s), reused=%s, events=%zu\n", title,
              timed.seconds, static_cast<unsigned long long>(timed.outcome.files), files / timed.seconds,
              static_cast<unsigned long long>(lines), static_cast<double>(lines) / timed.seconds,
              timed.outcome.reused_existing ? "yes" : "no", timed.events);
  double parse = 0;
  for (const auto& [label, seconds] : timed.steps) {
    std::printf("  %-20s %7.2f s\n", label.c_str(), seconds);
    if (label == "parsing") parse = seconds;
  }
  if (!timed.batches.empty()) {
    std::printf("  %zu parse transactions, first %.3f s, last %.3f s\n", timed.batches.size(), timed.batches.front(),
                timed.batches.back());
  }
  if (parse > 0) {
    std::printf("  writer waited for extraction or cached facts %.2f s (%.0f%% of the parse step)\n", timed.writer_wait,
                100.0 * timed.writer_wait / parse);
  }
}

// Runs a program to completion; its wall time, or a negative value when it
// could not run or failed.
double time_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--rows") {
    for (const std::string& line : fingerprint()) std::printf("%s\n", line.c_str());
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--texts") {
    const std::vector<std::string> broken = broken_texts();
    for (const std::string& line : broken) std::printf("%s\n", line.c_str());
    if (broken.empty()) std::printf("stored texts intact\n");
    return broken.empty() ? 0 : 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool merging = args.empty() || args.front() != "--no-merging";
  if (!merging) args.erase(args.begin());
  if (args.size() > 2) {
    std::fprintf(stderr, "usage: %s [--no-merging] [FOLDER [EDIT]] | --rows\n", argv[0]);
    return 2;
  }
  const stdfs::path source = !args.empty() ? stdfs::path(args[0]) : stdfs::path("/usr/share/go-1.19/src");
  const stdfs::path edit = args.size() == 2 ? stdfs::path(args[1]) : stdfs::path("fmt/print.go");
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
  // The edited re-run changes a file: work on a copy.
  const stdfs::path folder = scratch / "tree";
  if (time_program({"cp", "-r", source.string(), folder.string()}) < 0) {
    std::fprintf(stderr, "cannot copy %s\n", source.c_str());
    return 1;
  }

  if (const char* connections = std::getenv("TAVRO_BENCH_COMMIT_CONNECTIONS")) {
    tavro::cli::commit_connections = static_cast<unsigned>(std::strtoul(connections, nullptr, 10));
  }
  std::printf("folder: %s (copied from %s), %u connections committing\n", folder.c_str(), source.c_str(),
              tavro::cli::commit_connections.load());
  Timed first;
  if (!run_once(folder, {}, first)) return 1;
  const std::uint64_t lines = indexed_lines();
  report("first run", first, lines);
  std::printf("  peak memory after first run: %.0f MiB\n", peak_mib(RUSAGE_SELF));

  Timed again;
  if (!run_once(folder, {}, again)) return 1;
  report("unchanged re-run", again, lines);

  if (stdfs::is_regular_file(folder / edit)) {
    std::ofstream(folder / edit, std::ios::app) << "\n// one more line\n";
    Timed edited;
    if (!run_once(folder, {}, edited)) return 1;
    report(("re-run after appending a line to " + edit.string()).c_str(), edited, indexed_lines());
  }
  // A git checkout: the edit is committed and indexed again, and the rows of
  // that re-run must equal a from-scratch index of the same commit.
  if (stdfs::exists(folder / ".git") && stdfs::is_regular_file(folder / edit)) {
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"GIT_AUTHOR_NAME", "Bench"},
                                      {"GIT_AUTHOR_EMAIL", "bench@example.com"},
                                      {"GIT_COMMITTER_NAME", "Bench"},
                                      {"GIT_COMMITTER_EMAIL", "bench@example.com"},
                                      {"GIT_AUTHOR_DATE", "@1700000000 +0000"},
                                      {"GIT_COMMITTER_DATE", "@1700000000 +0000"}}) {
      setenv(name, value, 1);
    }
    if (time_program({"git", "-C", folder.string(), "commit", "-q", "-a", "-m", "one more line"}) < 0) {
      std::fprintf(stderr, "cannot commit the edit in %s\n", folder.c_str());
      return 1;
    }
    Timed committed;
    if (!run_once(folder, {}, committed)) return 1;
    report("re-run after committing the edit", committed, indexed_lines());
    const std::vector<std::string> rerun_rows = fingerprint();
    const std::string home = std::getenv("TAVRO_HOME");
    setenv("TAVRO_HOME", (scratch / "home-from-scratch").c_str(), 1);
    Timed scratch_run;
    if (!run_once(folder, {}, scratch_run)) return 1;
    report("from-scratch index of the same commit", scratch_run, indexed_lines());
    const std::vector<std::string> scratch_rows = fingerprint();
    std::printf("rows, re-run after the commit vs from scratch: %s\n", rerun_rows == scratch_rows ? "same" : "DIFFERENT");
    for (std::size_t i = 0; i < rerun_rows.size(); ++i) {
      std::printf("  %s%s\n", rerun_rows[i].c_str(),
                  i < scratch_rows.size() && scratch_rows[i] != rerun_rows[i] ? ("  vs  " + scratch_rows[i]).c_str()
                                                                               : "");
    }
    setenv("TAVRO_HOME", home.c_str(), 1);
  }

  // The same files again, once through each writer path; a new exclude value
  // changes the freshness digest without changing what is indexed.
  const std::vector<std::string> appended = fingerprint();
  if (merging) {
    tavro::cli::fresh_run_appends = false;
    Timed merged;
    if (!run_once(folder, {"no-such-folder"}, merged)) return 1;
    tavro::cli::fresh_run_appends = true;
    report("re-run through the merging writer", merged, lines);
    const std::vector<std::string> merged_rows = fingerprint();
    std::printf("rows, appending writer vs merging writer: %s\n", appended == merged_rows ? "same" : "DIFFERENT");
    for (std::size_t i = 0; i < appended.size(); ++i) {
      std::printf("  %s%s\n", appended[i].c_str(),
                  i < merged_rows.size() && merged_rows[i] != appended[i] ? ("  vs  " + merged_rows[i]).c_str() : "");
    }
  } else {
    std::printf("rows, appending writer (the merging writer's run left out):\n");
    for (const std::string& line : appended) std::printf("  %s\n", line.c_str());
  }
  std::printf("peak memory: %.0f MiB\n", peak_mib(RUSAGE_SELF));

  if (stdfs::exists(folder / ".git")) {
    // git's own walk of the same commits with the lines each changed.
    const double numstat = time_program(
        {"sh", "-c", "git -C \"$0\" log --numstat --no-renames >/dev/null", folder.string()});
    if (numstat >= 0) {
      std::printf("[load %s] git log --numstat --no-renames: %.2f s (first run %.1fx)\n", load_average().c_str(),
                  numstat, first.seconds / numstat);
    }
  }
  const double ctags = time_program({"ctags", "-R", "-f", (scratch / "tags").string(), folder.string()});
  if (ctags < 0) {
    std::printf("ctags -R: not available\n");
  } else {
    std::printf("ctags -R: %.2f s (first run %.1fx), peak memory %.0f MiB\n", ctags, first.seconds / ctags,
                peak_mib(RUSAGE_CHILDREN));
  }
  std::error_code ec;
  stdfs::remove_all(scratch, ec);
  return 0;
}
