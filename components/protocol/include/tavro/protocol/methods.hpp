#pragma once
// Inputs of the native indexer: files found by a scan and in-memory sources.

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::protocol {

// One file found by a scan. A scan never fills `content`; the caller reads
// the file itself later.
struct ScannedFile {
  std::string path;      // the walk's path (root + path below it), lossy UTF-8
  std::string language;  // "rust", "go", "python" or "typescript"
  std::optional<std::string> content;
  // The path as the file system names it: `path` stands for the file in
  // the index, this one opens it (the two differ when the name is not valid
  // UTF-8). Empty when `path` opens it.
  std::filesystem::path disk_path;

  bool operator==(const ScannedFile&) const = default;
};

// One in-memory source handed to NativeIndexer::index_snapshots.
struct SourceSnapshot {
  std::string path;  // may be relative to the indexer's first root, may be empty
  std::string content;
  std::optional<std::string> content_hash;  // passed through to the file notification
  std::optional<std::string> language;      // informational; the indexer's language decides
  std::optional<std::string> encoding;      // "utf8" when absent
  bool is_generated = false;

  bool operator==(const SourceSnapshot&) const = default;
};

}  // namespace tavro::protocol
