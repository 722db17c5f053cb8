// Times the parse-fact cache path of an index run without the store: per
// file, extraction into a capturing writer, encoding the record, decoding it
// again and computing its cache key; single-threaded, in scan order.
//
//   tavro-bench-facts [FOLDER]      (default /usr/share/go-1.19/src)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "../components/cli/src/index/dispatch.hpp"
#include "../components/cli/src/index/fact_cache.hpp"
#include "../components/cli/src/index/fact_index.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/indexer/native_indexer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds as a double, so the short steps of single files can be summed. The main loop restarts
// one clock reading before each step and adds the result to that step's own sum.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1 ? argv[1] : "/usr/share/go-1.19/src";
  const auto exclude = tavro::cli::build_exclude_set({}, {});
  std::vector<std::string> paths;
  // A config holds one language, so the folder is scanned once for each of the four and the paths
  // end up grouped by language. Scanning is not timed.
  for (const auto language : {tavro::indexer::Language::Go, tavro::indexer::Language::Rust,
                              tavro::indexer::Language::Python, tavro::indexer::Language::TypeScript}) {
    tavro::indexer::IndexerConfig config;
    config.roots = {root};
    config.exclude = exclude;
    config.language = language;
    for (auto& file : tavro::indexer::scan_files(config)) paths.push_back(std::move(file.path));
  }

  double read_s = 0, extract_s = 0, encode_s = 0, decode_s = 0, key_s = 0;
  std::size_t bytes = 0, record_bytes = 0, files = 0, symbols = 0;
  // Lives outside the loop, so one object serves the keys of the whole run.
  tavro::cli::FactCacheKeys keys;
  for (const std::string& path : paths) {
    auto started = Clock::now();
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    read_s += seconds_since(started);

    started = Clock::now();
    // Hashing the content is part of the key's cost, so it is timed with it.
    const std::string key = keys.content_key(path, tavro::sha256::hex_digest(content));
    key_s += seconds_since(started);

    started = Clock::now();
    tavro::cli::CapturedFile captured;
    // The writer fills captured, which the encoding and the comparison below read.
    tavro::cli::CapturingWriter writer(captured);
    const bool indexed = tavro::cli::index_source_into(writer, {root}, path, content);
    extract_s += seconds_since(started);
    // A skipped file has already added to the read, key and extract times, but not to the file,
    // byte or symbol counts.
    if (!indexed) continue;

    started = Clock::now();
    const std::string record = tavro::cli::write_captured_file(captured);
    encode_s += seconds_since(started);

    started = Clock::now();
    const auto decoded = tavro::cli::read_captured_file(record);
    decode_s += seconds_since(started);
    // Compared after the decode time is taken, so the check costs nothing in the figures. A
    // mismatch is reported and the file still counts.
    if (!decoded || *decoded != captured) std::fprintf(stderr, "record does not round-trip: %s\n", path.c_str());

    ++files;
    bytes += content.size();
    record_bytes += record.size();
    symbols += captured.symbols.size();
  }
  std::printf("folder          %s\n", root.c_str());
  std::printf("files           %zu (%.1f MB, %zu symbols)\n", files, static_cast<double>(bytes) / 1e6, symbols);
  std::printf("read            %8.2f s\n", read_s);
  std::printf("cache key       %8.2f s\n", key_s);
  // With 500 files and 2 s of extraction this prints 250 files/s; reading and hashing are left out
  // of the rate.
  std::printf("extract         %8.2f s  (%.0f files/s)\n", extract_s, static_cast<double>(files) / extract_s);
  std::printf("encode record   %8.2f s  (%.1f MB of records)\n", encode_s, static_cast<double>(record_bytes) / 1e6);
  std::printf("decode record   %8.2f s\n", decode_s);
  return 0;
}
