// Times the store's own operations in a throwaway encrypted store: creating a
// new file with the whole schema, opening an existing one, refreshing the
// connection, and clearing a project the size of a large repository (what
// every changed index run does first).
//
//   tavro-bench-store [SYMBOLS] [RUNS]    (defaults 200000 and 10)
//
// The project gets SYMBOLS symbols, one range and metric row each, three raw
// calls and four regions per symbol, and one file per 50 symbols.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "tavro/store/db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavro::store::Store;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Text that is not a number parses as 0 and so takes the fallback, as do zero and negative values.
// Both counts in main are therefore at least 1.
long arg_or(int argc, char** argv, int index, long fallback) {
  if (argc <= index) return fallback;
  const long value = std::strtol(argv[index], nullptr, 10);
  return value > 0 ? value : fallback;
}

// A fresh data folder and a random key, so no real store is touched.
fs::path isolate() {
  std::string pattern = (fs::temp_directory_path() / "tavro-bench-store-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::random_device random;
  std::string key;
  // Eight parts of eight hex digits give a key of 64 characters; the ninth byte of each part holds
  // the terminator.
  for (int i = 0; i < 8; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", random());
    key += part;
  }
  ::setenv("TAVRO_HOME", pattern.c_str(), 1);
  ::setenv("TAVRO_DB_KEY", key.c_str(), 1);
  return pattern;
}

// Also creates the file when the path does not exist yet, which is what the create timing in main
// relies on.
Store open_or_exit(const fs::path& path) {
  auto store = Store::open(path);
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().display().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

void exec_or_exit(Store& store, const std::string& sql, const tavro::store::Params& params) {
  auto done = store.session().execute(sql, params);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().detail().c_str());
    std::exit(1);
  }
}

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty. For an
// even count it takes the upper middle value: of ten samples, the sixth smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Every statement takes the project as $1 and the symbol count as $2.
void fill_project(Store& store, long project, long symbols) {
  const tavro::store::Params p_n{project, symbols};
  // The id formula keeps projects apart: symbol 7 of project 2 gets 200000007. This holds up to
  // 100000000 symbols per project. Symbols 0 to 499 share package 0.
  exec_or_exit(store, "INSERT INTO symbols(id, project_id, package_id, object_path, name, body_hash) "
                      "SELECT $1 * 100000000 + i, $1, i // 500, 'pkg.f' || i, 'f' || i, "
                      "md5(i::VARCHAR) FROM range($2) r(i)", p_n);
  exec_or_exit(store, "INSERT INTO files(id, project_id, path, content_hash) SELECT $1 * 100000000 + i, $1, "
                      "'src/f' || i || '.go', md5(i::VARCHAR) FROM range($2 // 50) r(i)", p_n);
  exec_or_exit(store, "INSERT INTO symbol_ranges(project_id, symbol_id, blob_hash, start_byte, "
                      "end_byte) SELECT $1, $1 * 100000000 + i, md5(i::VARCHAR), 0, 100 FROM range($2) r(i)", p_n);
  // Uses the same md5 of i as the symbols' body_hash, so each metric row belongs to one symbol.
  exec_or_exit(store, "INSERT INTO local_symbol_metrics(project_id, body_hash) SELECT $1, md5(i::VARCHAR) "
                      "FROM range($2) r(i)", p_n);
  // Division picks the caller and the remainder the call site: row 7 is the call at offset 1 of
  // symbol 2.
  exec_or_exit(store, "INSERT INTO raw_calls(project_id, caller_body_hash, language, raw_text, "
                      "callee_name, site_offset) SELECT $1, md5((i // 3)::VARCHAR), 'go', "
                      "'g()', 'g', i % 3 FROM range($2 * 3) r(i)", p_n);
  // The same scheme with four rows per symbol: row 7 is region r3 of symbol 1.
  exec_or_exit(store, "INSERT INTO region_spans(project_id, body_hash, region_key, kind, "
                      "start_byte, end_byte) SELECT $1, md5((i // 4)::VARCHAR), 'r' || "
                      "(i % 4), 'if', 0, 10 FROM range($2 * 4) r(i)", p_n);
}

}  // namespace

int main(int argc, char** argv) {
  const long symbols = arg_or(argc, argv, 1, 200000);
  const long runs = arg_or(argc, argv, 2, 10);
  const fs::path home = isolate();

  std::vector<double> create;
  std::vector<double> reopen;
  std::vector<double> refresh;
  for (long run = 0; run < runs; ++run) {
    // Each run has a folder of its own, so its first open has to create a new file.
    const fs::path path = home / ("run" + std::to_string(run)) / "storepool.bin";
    auto start = Clock::now();
    { auto store = open_or_exit(path); }
    // The inner block has already destroyed the store, so this figure includes closing it. The
    // close is also needed before the same file is opened again.
    create.push_back(ms_since(start));

    start = Clock::now();
    auto store = open_or_exit(path);
    // Unlike the create figure, this one leaves out the close, since the store stays open for the
    // refresh.
    reopen.push_back(ms_since(start));

    start = Clock::now();
    if (auto done = store.refresh_connection(); !done) {
      std::fprintf(stderr, "refresh failed: %s\n", done.error().display().c_str());
      return 1;
    }
    refresh.push_back(ms_since(start));
  }

  const fs::path big = home / "big" / "storepool.bin";
  double fill_ms = 0;
  double clear_ms = 0;
  double reopen_big_ms = 0;
  {
    // Opened before the clock starts, so the fill time excludes creating the file. The block then
    // closes the store so that the next one can time a real open.
    auto store = open_or_exit(big);
    auto start = Clock::now();
    fill_project(store, 1, symbols);
    // A second project a tenth the size, 20000 symbols by default, so that the clear has to leave
    // other rows in the same tables alone.
    fill_project(store, 2, symbols / 10);
    fill_ms = ms_since(start);
  }
  {
    auto start = Clock::now();
    auto store = open_or_exit(big);
    reopen_big_ms = ms_since(start);
    start = Clock::now();
    // Runs on the connection just opened, directly after the open and with no other statement from
    // here in between.
    if (auto done = store.clear_project_data(1); !done) {
      std::fprintf(stderr, "clear failed: %s\n", done.error().display().c_str());
      return 1;
    }
    clear_ms = ms_since(start);
  }

  // The median covers the create, open and refresh lines; the figures for the filled store are
  // single measurements.
  std::printf("runs: %ld, median of each\n", runs);
  std::printf("create new store (61 tables):   %8.1f ms\n", median(create));
  std::printf("open existing store:            %8.1f ms\n", median(reopen));
  std::printf("refresh connection:             %8.1f ms\n", median(refresh));
  std::printf("fill %ld symbols (+10%% other):  %8.1f ms\n", symbols, fill_ms);
  std::printf("open the filled store:          %8.1f ms\n", reopen_big_ms);
  std::printf("clear the large project:        %8.1f ms\n", clear_ms);

  std::error_code ignored;
  // All stores went out of scope above, so their files are closed by the time the folder is
  // removed.
  fs::remove_all(home, ignored);
  return 0;
}
