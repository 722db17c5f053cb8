// Indexes a folder once into a fresh store, then runs the seven enrichment
// passes alone on that store several times and prints each pass's median
// time, the enrichment total and its share of the first run, and how the
// call sites resolved (per resolver), so later work can measure resolution.
//
//   tavro-bench-enrich [FOLDER] [RUNS]   (default /usr/share/go-1.19/src, 5)
//
// Runs in a fresh data folder under /tmp with a fixed database key unless
// TAVRO_HOME and TAVRO_DB_KEY are set.

#include <unistd.h>
#include "tavro/store/session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavro/cli/index_command.hpp"
#include "tavro/enrich/ambiguity.hpp"
#include "tavro/enrich/resolve.hpp"
#include "tavro/store/db.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace resolve = tavro::enrich::resolve;
using Clock = std::chrono::steady_clock;
using tavro::enrich::EnrichError;

// Milliseconds as a double, so passes shorter than one millisecond still show. main reads the
// clock before the index run and again before each pass, then stores what this returns.
// steady_clock does not jump when the system time is set, so the differences hold.
double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's run order alone. Needs at least one value;
// main ensures that by clamping the run count to 1 or more.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An odd count has a middle: 3, 1, 2 sorts to 1, 2, 3 and index 1 gives 2. An even count
  // averages the two middle values: 1, 2, 4, 8 gives (2 + 4) / 2 = 3.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A pass with its value dropped.
template <class Pass>
std::function<bool(tavro::store::Store&, std::int64_t)> quiet(Pass pass) {
  // The passes return different result types; reducing each to a bool lets main keep them in one
  // list. The error text is printed here because the caller sees just true or false.
  return [pass](tavro::store::Store& store, std::int64_t project) {
    auto done = pass(store, project);
    if (!done) std::fprintf(stderr, "pass failed: %s\n", done.error().display().c_str());
    return done.has_value();
  };
}

// The query must select at least two columns, since cells 0 and 1 are read from each row. A failed
// query prints its error under the title and the program carries on.
void print_rows(tavro::store::Store& store, const char* title, const char* sql) {
  // The rows are printed once they are all read, so a failure prints
  // only the error, as it always has.
  std::vector<std::pair<std::string, std::string>> rows;
  auto read = store.session().each_row(sql, {}, [&](const tavro::store::Cells& cells) {
    rows.emplace_back(cells.is_null(0) ? "NULL" : cells.text(0), cells.is_null(1) ? "NULL" : cells.text(1));
    // True asks for the next row.
    return true;
  });
  if (!read) {
    std::printf("%s: %s\n", title, read.error().detail().c_str());
    return;
  }
  std::printf("%s\n", title);
  for (const auto& [first, second] : rows) std::printf("  %-18s %10s\n", first.c_str(), second.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s [FOLDER] [RUNS]\n", argv[0]);
    return 2;
  }
  const stdfs::path folder = stdfs::canonical(argc >= 2 ? stdfs::path(argv[1]) : stdfs::path("/usr/share/go-1.19/src"));
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" each end up as one run.
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/tavro-bench-enrich-XXXXXX";
  const char* scratch_dir = mkdtemp(pattern);
  if (scratch_dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path scratch(scratch_dir);
  // Both variables must be in place before run_index and open_default. Each is checked separately,
  // so a caller may set one and take the default for the other.
  if (std::getenv("TAVRO_HOME") == nullptr) setenv("TAVRO_HOME", (scratch / "home").c_str(), 1);
  if (std::getenv("TAVRO_DB_KEY") == nullptr) {
    setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  }

  tavro::cli::IndexOptions options;
  options.root = folder;
  // This one run fills the store the passes work on, and its time is the base for the percentage
  // printed below.
  const Clock::time_point index_started = Clock::now();
  auto indexed = tavro::cli::run_index(options);
  const double first_run_ms = millis_since(index_started);
  if (!indexed) {
    std::fprintf(stderr, "index failed: %s\n", indexed.error().display().c_str());
    return 1;
  }
  std::printf("folder: %s\nfirst index run: %.0f ms, %llu symbols, %llu calls\n", folder.c_str(), first_run_ms,
              static_cast<unsigned long long>(indexed->symbols), static_cast<unsigned long long>(indexed->calls));

  auto store = tavro::store::Store::open_default();
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().display().c_str());
    return 1;
  }
  // The lookup uses the same canonical path that was given to run_index as root.
  auto project = store->project_id_for(folder);
  // Two layers: the lookup itself can fail, or succeed without finding a project.
  if (!project || !*project) {
    std::fprintf(stderr, "no project for %s\n", folder.c_str());
    return 1;
  }

  const std::vector<std::pair<const char*, std::function<bool(tavro::store::Store&, std::int64_t)>>> passes = {
      {"resolve_calls", quiet(resolve::resolve_calls)},
      {"compute_degrees", quiet(resolve::compute_degrees)},
      {"compute_pagerank", quiet(resolve::compute_pagerank)},
      {"compute_scores", quiet(resolve::compute_scores)},
      {"compute_ambiguity", quiet(tavro::enrich::ambiguity::compute_ambiguity)},
      {"compute_risk", quiet(resolve::compute_risk)},
      {"compute_churn", quiet(resolve::compute_churn)},
  };
  // times[i] collects the runs of passes[i], so both share one index.
  std::vector<std::vector<double>> times(passes.size());
  std::vector<double> totals;
  for (int run = 0; run < runs; ++run) {
    double total = 0;
    for (std::size_t i = 0; i < passes.size(); ++i) {
      const Clock::time_point started = Clock::now();
      // A failed pass ends the benchmark, so each list in times has one entry per run when the
      // medians are taken.
      if (!passes[i].second(*store, **project)) return 1;
      times[i].push_back(millis_since(started));
      total += times[i].back();
    }
    totals.push_back(total);
  }
  std::printf("enrichment passes alone, median of %d runs:\n", runs);
  for (std::size_t i = 0; i < passes.size(); ++i) std::printf("  %-18s %8.1f ms\n", passes[i].first, median(times[i]));
  // The median of the per-run sums, which can differ from the sum of the medians. With passes
  // taking 1, 2, 9 and 9, 1, 2 the medians add up to 4, while the sums 10, 3, 11 have median 10.
  const double total = median(totals);
  std::printf("  %-18s %8.1f ms (%.1f%% of the first index run)\n", "total", total, 100.0 * total / first_run_ms);

  // One more untimed call, because quiet dropped the counts the timed calls returned.
  auto stats = resolve::resolve_calls(*store, **project);
  if (!stats) return 1;
  std::printf("raw call sites %u: resolved %u, unresolved %u; edges %u\n", stats->resolved + stats->unresolved,
              stats->resolved, stats->unresolved, stats->edges);
  // Ordering by resolver after the count keeps ties in a stable order between runs.
  print_rows(*store, "edges per resolver:",
             "SELECT resolver, COUNT(*) FROM calls_resolved GROUP BY resolver ORDER BY COUNT(*) DESC, resolver");
  std::error_code ec;
  // Removes just the folder made by mkdtemp; the error_code overload keeps a failed removal from
  // throwing.
  stdfs::remove_all(scratch, ec);
  return 0;
}
