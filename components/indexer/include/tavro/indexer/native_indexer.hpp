#pragma once
// The extractor's front object for one language: lists the indexable files
// of a workspace and extracts in-memory sources into a sink.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/indexer/error.hpp"
#include "tavro/indexer/language.hpp"
#include "tavro/indexer/sink.hpp"
#include "tavro/protocol/methods.hpp"

namespace tavro::indexer {

struct IndexerConfig {
  std::vector<std::filesystem::path> roots;
  std::vector<std::string> exclude;  // the run's exclude patterns; empty ones never match
  bool include_tests = false;
  Language language = Language::Go;
};

// Counters of index_snapshots, each saturating at 2^32-1.
struct IndexStats {
  std::uint32_t files = 0;
  std::uint32_t symbols = 0;
  std::uint32_t calls = 0;
  std::uint32_t failed = 0;  // parse failures plus sources with syntax errors

  bool operator==(const IndexStats&) const = default;
};

// The fourteen tool and build directory names a scan never enters.
bool is_skipped_dir_name(std::string_view name);

// The one exclusion rule of a workspace, shared by the scan, language
// detection and the freshness digest. A path relative to the workspace root
// is excluded when one of its components is a skipped directory name (so
// "dist" excludes web/dist/b.ts but not src/distance.go), or when any other
// non-empty exclude entry occurs anywhere in its text (".pb.go" excludes
// api/x.pb.go, "/gen/" excludes x/gen/a.go but not gen/a.go).
bool path_is_excluded(const std::filesystem::path& relative_path, const std::vector<std::string>& exclude);

// Lists the files of `config.language` under the roots. Exclusion
// (`path_is_excluded`) only looks at the path below the root, so where a
// workspace lives never changes what it contains. Never fails; unreadable
// parts of the tree are skipped.
std::vector<protocol::ScannedFile> scan_files(const IndexerConfig& config);

// Extracts sources and reports them to a sink; remembers which packages and
// files it has reported across calls.
class SnapshotIndexer {
 public:
  explicit SnapshotIndexer(const IndexerConfig& config) : config_(config) {}

  Expected<IndexStats, IndexError> index(const std::vector<protocol::SourceSnapshot>& snapshots,
                                         IndexSink& sink);

 private:
  const IndexerConfig& config_;
  std::set<std::string> reported_packages_;
  std::set<std::filesystem::path> reported_files_;
};

// The indexer over one configuration, owning its sink for its whole life.
template <class Sink>
class NativeIndexer {
 public:
  NativeIndexer(IndexerConfig config, Sink sink)
      : config_(std::move(config)), sink_(std::move(sink)), snapshots_(config_) {}
  NativeIndexer(const NativeIndexer&) = delete;
  NativeIndexer& operator=(const NativeIndexer&) = delete;

  std::vector<protocol::ScannedFile> scan_files() const { return indexer::scan_files(config_); }

  Expected<IndexStats, IndexError> index_snapshots(
      const std::vector<protocol::SourceSnapshot>& snapshots) {
    return snapshots_.index(snapshots, sink_);
  }

  const IndexerConfig& config() const { return config_; }
  Sink& sink() { return sink_; }

 private:
  IndexerConfig config_;
  Sink sink_;
  SnapshotIndexer snapshots_;
};

}  // namespace tavro::indexer
