// Extracts every Go, Python, Rust and TypeScript file below a folder the way
// an index run does (parse, package path, symbols, body walk, metrics) on N
// threads and prints the throughput. Files that fail to parse or hold syntax
// errors are counted; nothing stops the run.
//
//   tavro-bench-extract FOLDER [THREADS]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tavro/indexer/symbols.hpp"
#include "tavro/indexer/syntax.hpp"
#include "tavro/metrics/metrics.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace syntax = tavro::indexer::syntax;

// One file to extract. find_sources lists these by size, the threads in main take them by index,
// and extract reads and parses each one and adds its counts to Totals. The size serves the
// sorting; the byte total comes from the content actually read.
struct Source {
  stdfs::path path;
  syntax::SyntaxLanguage language;
  std::uintmax_t size = 0;
};

// Shared by the worker threads, hence the atomics. main reads the values after the threads are
// joined.
struct Totals {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> symbols{0};
  std::atomic<std::uint64_t> bodies{0};
  std::atomic<std::uint64_t> parse_failures{0};
  std::atomic<std::uint64_t> syntax_errors{0};
  std::atomic<std::uint64_t> unreadable{0};
};

// Walks with error codes instead of exceptions. An error while opening the folder or stepping on
// ends the loop, and the files found so far are returned.
std::vector<Source> find_sources(const stdfs::path& folder) {
  std::vector<Source> out;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    // is_regular_file follows links, so the second test is what drops a link to a file. An entry
    // whose status cannot be read counts as not regular and is skipped.
    if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
    // No language for the path means the file is left out.
    if (const auto language = syntax::syntax_language_from_path(it->path())) {
      out.push_back({it->path(), *language, it->file_size(status_ec)});
    }
  }
  // Largest first, so that one big file at the end does not leave the other
  // threads idle.
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.size > b.size; });
  return out;
}

// Counts a last line without a newline, but no empty line after a final newline: "a\nb" gives 1 +
// 1 = 2, and "a\nb\n" gives 3 - 1 = 2.
std::uint64_t count_lines(const std::string& text) {
  if (text.empty()) return 0;
  std::uint64_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return text.back() == '\n' ? lines - 1 : lines;
}

// Runs on several threads at once; apart from totals it changes just its own locals.
void extract(const Source& source, const std::vector<stdfs::path>& roots, Totals& totals) {
  std::ifstream in(source.path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened sets failbit without eofbit and lands here, so it adds nothing to
  // files, bytes or lines.
  if (!in.good() && !in.eof()) {
    ++totals.unreadable;
    return;
  }
  // Counted before parsing, so files that fail to parse are still part of the throughput.
  ++totals.files;
  totals.bytes += content.size();
  totals.lines += count_lines(content);

  auto parse = syntax::parse_file(source.language, roots, source.path, content);
  if (!parse) {
    ++totals.parse_failures;
    return;
  }
  // A tree with syntax errors is still walked, so its symbols count too.
  if (parse->has_error()) ++totals.syntax_errors;
  // Plain local counters, added to the shared atomics once per file rather than once per symbol.
  std::uint64_t symbols = 0;
  std::uint64_t bodies = 0;
  syntax::SymbolCtx ctx(parse->package, content, parse->language, [&](syntax::SyntaxSymbol&& symbol) {
    ++symbols;
    // A symbol without a body has no metrics to compute.
    if (!symbol.body) return;
    ++bodies;
    tavro::protocol::SymbolBodyNotification note;
    // The path is moved out of symbol here, so the idioms below must copy it from note.
    note.object_path = std::move(symbol.object_path);
    note.decisions = std::move(symbol.body->decisions);
    note.tokens = std::move(symbol.body->tokens);
    note.effects = std::move(symbol.body->effects);
    note.calls = std::move(symbol.body->calls);
    note.start_line = symbol.body->start_line;
    note.end_line = symbol.body->end_line;
    std::vector<tavro::protocol::IdiomEventNotification> idioms;
    for (const auto& idiom : symbol.body->idioms) {
      idioms.push_back({std::string(idiom.idiom), note.object_path, idiom.offset});
    }
    (void)tavro::metrics::compute(note, idioms);
  });
  // The callback above has to be done with its counting before the sums below are added.
  ctx.collect(parse->root());
  totals.symbols += symbols;
  totals.bodies += bodies;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FOLDER [THREADS]\n", argv[0]);
    return 2;
  }
  const stdfs::path folder = argv[1];
  // strtoul gives 0 for text that is not a number, which the check below rejects.
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const unsigned threads = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                                     : std::max(1U, std::thread::hardware_concurrency());
  if (threads == 0) {
    std::fprintf(stderr, "threads must be at least 1\n");
    return 2;
  }

  // The folder walk and sort finish before the clock starts, so they are not part of the
  // throughput.
  const std::vector<Source> sources = find_sources(folder);
  const std::vector<stdfs::path> roots = {folder};
  Totals totals;
  std::atomic<std::size_t> next{0};

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      // next++ is atomic, so no two threads get the same index. With 3 files and 2 threads,
      // indexes 0, 1 and 2 are handed out, then 3 and 4 end the loops. A thread with a small file
      // simply comes back sooner.
      for (std::size_t index = next++; index < sources.size(); index = next++) {
        extract(sources[index], roots, totals);
      }
    });
  }
  // The lambdas hold references to main's locals, so the threads must end before those go away and
  // before the totals are read.
  for (auto& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto files = static_cast<double>(totals.files.load());
  const auto megabytes = static_cast<double>(totals.bytes.load()) / 1e6;
  const auto lines = static_cast<double>(totals.lines.load());
  std::printf("folder          %s\n", folder.c_str());
  std::printf("threads         %u\n", threads);
  std::printf("files           %llu (%.1f MB, %.0f lines)\n",
              static_cast<unsigned long long>(totals.files.load()), megabytes, lines);
  std::printf("symbols         %llu (%llu with bodies)\n",
              static_cast<unsigned long long>(totals.symbols.load()),
              static_cast<unsigned long long>(totals.bodies.load()));
  std::printf("parse failures  %llu\n", static_cast<unsigned long long>(totals.parse_failures.load()));
  std::printf("syntax errors   %llu files\n", static_cast<unsigned long long>(totals.syntax_errors.load()));
  std::printf("unreadable      %llu\n", static_cast<unsigned long long>(totals.unreadable.load()));
  std::printf("elapsed         %.3f s\n", seconds);
  // Avoids dividing by zero if the clock shows no time passed.
  if (seconds > 0) {
    std::printf("throughput      %.0f files/s, %.2f MB/s, %.0f lines/s\n", files / seconds,
                megabytes / seconds, lines / seconds);
  }
  return 0;
}
