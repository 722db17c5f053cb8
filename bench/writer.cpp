// Writes one synthetic batch through the store's index writer, the way an
// index run feeds a batch of files, into a throwaway encrypted store, and
// prints how long buffering and the commit took and the rows per second.
//
//   tavro-bench-writer [SYMBOLS] [SYMBOLS_PER_FILE]    (defaults 50000 and 50)
//
// Per symbol: one range, one local metric, three raw calls and four regions;
// per file: a package, the file row and its content.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "tavro/store/db.hpp"
#include "tavro/store/writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zero, negative and non-numeric input takes the fallback, which also keeps main from dividing by
// a zero SYMBOLS_PER_FILE.
std::uint32_t arg_or(int argc, char** argv, int index, std::uint32_t fallback) {
  if (argc <= index) return fallback;
  const long value = std::strtol(argv[index], nullptr, 10);
  return value > 0 ? static_cast<std::uint32_t>(value) : fallback;
}

// Four groups of 16 hex digits fill 64 characters plus the terminator. The first group is a
// itself, so different values of a give different results; the sum may wrap, which is harmless for
// unsigned numbers.
std::string hex64(std::uint64_t a, std::uint64_t b) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%016llx%016llx%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), static_cast<unsigned long long>(a ^ b),
                static_cast<unsigned long long>(a + b));
  return buf;
}

// A fresh data folder and a random key, so no real store is touched.
fs::path isolate() {
  std::string pattern = (fs::temp_directory_path() / "tavro-bench-writer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::random_device random;
  std::string key;
  // Eight parts of eight hex digits each make up the 64 characters of the key.
  for (int i = 0; i < 8; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", random());
    key += part;
  }
  ::setenv("TAVRO_HOME", pattern.c_str(), 1);
  ::setenv("TAVRO_DB_KEY", key.c_str(), 1);
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t symbols = arg_or(argc, argv, 1, 50000);
  const std::uint32_t per_file = arg_or(argc, argv, 2, 50);
  // Rounds up so that a partly filled last file counts: 101 symbols at 50 per file need 3 files.
  const std::uint32_t files = (symbols + per_file - 1) / per_file;

  const fs::path home = isolate();
  // A failed commit is kept here instead of returned at once, so the temporary folder is still
  // removed.
  int status = 0;
  {
    // The enclosing block destroys the writer and the store before the folder is deleted.
    auto store = tavro::store::Store::open_default();
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().display().c_str());
      return 1;
    }
    auto project = store->ensure_project("bench", home / "workspace");
    if (!project) {
      std::fprintf(stderr, "project: %s\n", project.error().display().c_str());
      return 1;
    }
    auto writer = store->writer(*project);
    if (!writer) {
      std::fprintf(stderr, "writer: %s\n", writer.error().display().c_str());
      return 1;
    }

    // Texts are prepared first so the timing covers the writer alone.
    const std::string content(4096, 'x');
    const std::string doc = "Handles one request and reports what it did.";
    std::vector<std::string> object_paths(symbols);
    std::vector<std::string> body_hashes(symbols);
    std::vector<std::string> content_hashes(files);
    for (std::uint32_t i = 0; i < symbols; ++i) {
      // Has to agree with the import path built per file below: with 50 per file, symbol 1234 lies
      // in file 24 and so in pkg2.
      object_paths[i] = "example.com/svc/pkg" + std::to_string(i / per_file / 10) + ".Handler" + std::to_string(i);
      // The second argument differs from the one used for files, so symbol 3 and file 3 do not
      // share a hash.
      body_hashes[i] = hex64(i, 0x9e3779b97f4a7c15ULL);
    }
    for (std::uint32_t f = 0; f < files; ++f) content_hashes[f] = hex64(f, 0xc2b2ae3d27d4eb4fULL);

    const auto start = Clock::now();
    tavro::store::DuckWriter& w = *writer;
    std::uint64_t rows = 0;
    // A part of the feed time, not an addition to it.
    double file_calls = 0;  // package, file and content calls
    for (std::uint32_t f = 0; f < files; ++f) {
      const std::string import_path = "example.com/svc/pkg" + std::to_string(f / 10);
      const std::string path = "svc/pkg" + std::to_string(f / 10) + "/file" + std::to_string(f) + ".go";
      const auto file_calls_start = Clock::now();
      // Ten files in a row pass the same import path. The returned id links the file and its
      // symbols to the package, so this call has to come first.
      const std::int64_t package = w.package({import_path, "example.com/svc"});
      w.file({path, "go", content_hashes[f], package, false, 120, content.size()});
      w.file_content(content_hashes[f], content, 120, "utf8");
      file_calls += seconds_since(file_calls_start);
      rows += 3;
      // The minimum cuts the last file short: with 101 symbols, file 2 covers only symbol 100.
      for (std::uint32_t i = f * per_file; i < std::min(symbols, (f + 1) * per_file); ++i) {
        const std::string& body = body_hashes[i];
        const std::uint32_t offset = (i % per_file) * 80;
        w.symbol({package, object_paths[i], "Handler", "Handler", "handler", "", "func Handler(w Writer) error",
                  doc, body, body, content_hashes[f], tavro::model::SymbolKind::Function, true, false, offset,
                  offset + 70, offset / 40, offset / 40 + 2});
        // The metric, calls and regions refer to the symbol by its body hash, not by a row id.
        w.local_metric({body, 4, 6, 2, 1, 120.5, 8.25, 12, 10, 0.5, 0, 1, 0.75});
        for (std::uint32_t c = 0; c < 3; ++c) {
          w.raw_call({body, "go", "fmt.Println(x)", "fmt", c == 0 ? "Println" : "Errorf", offset + c * 10, 0.9f});
        }
        for (std::uint32_t r = 0; r < 4; ++r) {
          // r0 is the outer region and has no parent; the others name it as theirs and shrink by a
          // byte at each end. At offset 240, r0 spans 240 to 300 and r3 spans 243 to 297.
          w.region({body, "r" + std::to_string(r), "if", r == 0 ? std::nullopt : std::optional<std::string_view>("r0"),
                    std::string_view("if"), offset + r, offset + 60 - r, r});
        }
        // Symbol, range, metric, three calls and four regions make 10 rows. The range has no call
        // of its own because its offsets go in with the symbol. The defaults give 503000 rows in
        // total.
        rows += 1 + 1 + 1 + 3 + 4;
      }
    }
    const double buffered = seconds_since(start);
    const auto commit_start = Clock::now();
    // Commit consumes the writer, so w must not be used afterwards.
    auto counts = std::move(w).commit();
    const double committed = seconds_since(commit_start);
    const double total = seconds_since(start);
    // Checked only after the clocks are read, so error output does not enter the figures.
    if (!counts) {
      std::fprintf(stderr, "commit: %s\n", counts.error().display().c_str());
      status = 1;
    } else {
      std::printf("symbols %u, files %u, rows %llu\n", symbols, files, static_cast<unsigned long long>(rows));
      std::printf("feed %.3f s (package, file and content calls %.3f s), commit %.3f s, total %.3f s\n", buffered,
                  file_calls, committed, total);
      // Both rates divide by the total, so they include the commit as well as the feed.
      std::printf("rows/s %.0f (symbols/s %.0f)\n", static_cast<double>(rows) / total,
                  static_cast<double>(symbols) / total);
    }
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
