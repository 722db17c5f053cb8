#pragma once
// The parse-fact cache: the facts extraction reported for one file version,
// kept as one compact JSON record so that a later run replays them into the
// store writer instead of parsing the file again. Records hold no ids and no
// source text: the store writer derives every id on replay, and the text
// comes from the file being indexed.

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tavro/base/fields.hpp"
#include "tavro/model/local_metrics.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/store/writer.hpp"

namespace tavro::cli {

struct OwnedPackage {
  std::string import_path;
  std::string module;

  bool operator==(const OwnedPackage&) const = default;
};

struct OwnedFile {
  std::string path;  // as captured; replay uses the current path instead
  std::string language;
  std::string content_hash;
  bool is_generated = false;
  std::uint32_t line_count = 0;
  std::uint64_t size_bytes = 0;

  bool operator==(const OwnedFile&) const = default;
};

struct OwnedFileContent {
  std::string content_hash;
  std::uint32_t line_count = 0;
  std::string encoding;

  bool operator==(const OwnedFileContent&) const = default;
};

struct OwnedSymbol {
  std::string object_path;
  std::string name;
  std::string display_name;
  std::string name_expanded;
  model::SymbolKind kind = model::SymbolKind::Function;
  std::string receiver_type;
  std::string signature_structured;
  std::string doc;
  bool is_exported = false;
  bool is_test = false;
  std::string body_hash;
  std::string token_hash;
  std::string blob_hash;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;

  bool operator==(const OwnedSymbol&) const = default;
};

// The record's object holds its field list's keys, in that order.
struct OwnedLocalMetric {
  std::string body_hash;
  model::LocalMetrics metrics;

  bool operator==(const OwnedLocalMetric&) const = default;

  static constexpr auto kFields =
      std::tuple{tavro::field("body_hash", &OwnedLocalMetric::body_hash),
                 tavro::embedded(&OwnedLocalMetric::metrics)};
};

struct OwnedRawCall {
  std::string caller_body_hash;
  std::string language;
  std::string raw_text;
  std::string qualifier;
  std::string callee_name;
  std::uint32_t site_offset = 0;
  float confidence = 0.0F;

  bool operator==(const OwnedRawCall&) const = default;
};

struct OwnedRegion {
  std::string body_hash;
  std::string region_key;
  std::optional<std::string> parent_region_key;
  std::string kind;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t nesting = 0;
  std::optional<std::string> decision_kind;

  bool operator==(const OwnedRegion&) const = default;
};

struct OwnedFieldUse {
  std::string type_object_path;
  std::string method_body_hash;
  std::string field_qname;
  std::string access;

  bool operator==(const OwnedFieldUse&) const = default;
};

struct OwnedImport {
  std::string blob_hash;
  std::string language;
  std::string local_alias;
  std::string target_module;
  std::string imported_symbol;
  std::string kind;
  bool is_default = false;

  bool operator==(const OwnedImport&) const = default;
};

// Everything extraction reported for one file, in call order per kind.
struct CapturedFile {
  std::optional<OwnedPackage> package;
  std::optional<OwnedFile> file;
  std::optional<OwnedFileContent> file_content;
  std::vector<OwnedSymbol> symbols;
  std::vector<OwnedLocalMetric> local_metrics;
  std::vector<OwnedRawCall> raw_calls;
  std::vector<OwnedRegion> regions;
  std::vector<OwnedFieldUse> field_uses;
  std::vector<OwnedImport> imports;

  bool operator==(const CapturedFile&) const = default;
};

// The record as compact JSON: every key in its fixed order, no white space.
std::string write_captured_file(const CapturedFile& captured);

// Reads a stored record; none when it is not exactly a valid record (the
// file is then extracted as if nothing were cached).
std::optional<CapturedFile> read_captured_file(std::string_view bytes);

// An index writer that keeps an owned copy of every fact in a record and
// returns placeholder ids.
class CapturingWriter final : public store::IndexWriter {
 public:
  explicit CapturingWriter(CapturedFile& captured) : captured_(captured) {}

  void file_content(std::string_view content_hash, std::string_view content, std::uint32_t line_count,
                    std::string_view encoding) override;
  void local_metric(const store::LocalMetricInput& metric) override;
  std::int64_t file(const store::FileInput& file) override;
  void region(const store::RegionInput& region) override;
  std::int64_t symbol(const store::SymbolInput& symbol) override;
  std::int64_t package(const store::PackageInput& package) override;
  void raw_call(const store::RawCallInput& call) override;
  void field_use(const store::FieldUseInput& use) override;
  void import_binding(const store::ImportInput& binding) override;

 private:
  CapturedFile& captured_;
};

// Writes a record into a writer: package, file (under `path_text`), content
// (the bytes being indexed), then symbols, local metrics, raw calls, regions,
// field uses and import bindings, each under the package id the writer returned.
void replay(const CapturedFile& captured, std::string_view content, std::string_view path_text,
            store::IndexWriter& writer);

// The miss path of one file: extract it into a record, cache the record
// under (repo_id, rel_path, content_key) and replay it into the batch's
// writer. False, with nothing cached or written, when extraction declines
// the file.
bool capture_store_replay(store::DuckWriter& writer, const std::filesystem::path& root,
                          const std::filesystem::path& path, std::string_view content, std::string_view repo_id,
                          std::string_view rel_path, std::string_view content_key, std::string_view path_text);

// What the history's scores read of a file's facts, shared between the
// units that hold the file version: regions, field uses and the content row
// are left out, as they are most of a record's size.
using ScoredFacts = std::shared_ptr<const CapturedFile>;
ScoredFacts scored_part(CapturedFile&& facts);

// A file version's key among decoded facts.
std::string memo_key(std::string_view rel_path, std::string_view content_key);

// Decoded facts by file version, kept across the steps of one run; the least
// recently used are dropped first once the bytes their records take (about
// what the facts take in memory) pass the budget. One thread at a time.
class FactsMemo {
 public:
  explicit FactsMemo(std::size_t budget) : budget_(budget) {}

  ScoredFacts find(const std::string& key);
  void put(const std::string& key, ScoredFacts facts, std::size_t bytes);

 private:
  struct Entry {
    ScoredFacts facts;
    std::size_t bytes;
    std::list<std::string>::iterator place;
  };
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
};

// The memo's budget for one index run.
constexpr std::size_t kFactsMemoBytes = 256ULL << 20;

// The parse-fact cache's repository key: the canonical common git directory
// of the repository holding the root, else the canonical root.
std::string repository_id(const std::filesystem::path& root);

// The content part of a file's cache key. Besides the file's bytes, a file's
// facts depend on the tool version and, for Go and Rust, on the go.mod or
// Cargo.toml that decides its package path; all of them are folded into the
// key so that a change to any of them is a miss instead of a stale replay.
// One instance per run: it remembers the manifest found for each folder.
class FactCacheKeys {
 public:
  std::string content_key(const std::filesystem::path& path, std::string_view content_hash);

 private:
  // Per manifest file name and folder: where the nearest manifest is, as seen
  // from that folder, and the hash of its bytes ("" when there is none).
  std::string manifest_fingerprint(std::string_view manifest, const std::filesystem::path& dir);

  std::map<std::pair<std::string, std::filesystem::path>, std::string> manifests_;
};

}  // namespace tavro::cli
