#pragma once
// The sink for extracted facts and its store implementation, which writes
// one batch of files in one transaction: field uses at once; packages,
// files, file contents, symbols, ranges, raw calls, regions and local
// metrics buffered and merged in bulk on commit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/store/error.hpp"

namespace duckdb {
class Connection;
class PreparedStatement;
}  // namespace duckdb

namespace tavro::store {

// Arguments of the writer operations. Texts are views of the caller's data;
// a writer copies what it keeps. Missing texts are passed empty.
struct LocalMetricInput {
  std::string_view body_hash;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  std::int32_t nesting = 0;
  std::int32_t essential = 0;
  double halstead_volume = 0.0;
  double halstead_difficulty = 0.0;
  std::int32_t loc_physical = 0;
  std::int32_t lines_effective = 0;
  double side_effect_score = 0.0;
  std::int32_t goroutine_count = 0;
  std::int32_t defer_count = 0;
  double error_check_ratio = 0.0;
};

struct FileInput {
  std::string_view path;
  std::string_view language;
  std::string_view content_hash;
  std::optional<std::int64_t> package_id;
  bool is_generated = false;
  std::uint32_t line_count = 0;
  std::uint64_t size_bytes = 0;
};

struct RegionInput {
  std::string_view body_hash;
  std::string_view region_key;
  std::string_view kind;
  std::optional<std::string_view> parent_region_key;
  std::optional<std::string_view> decision_kind;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t nesting = 0;
};

struct SymbolInput {
  std::int64_t package_id = 0;
  std::string_view object_path;
  std::string_view name;
  std::string_view display_name;
  std::string_view name_expanded;
  std::string_view receiver_type;
  std::string_view signature_structured;
  std::string_view doc;
  std::string_view body_hash;
  std::string_view token_hash;
  std::string_view blob_hash;  // content hash of the file holding the symbol
  model::SymbolKind kind = model::SymbolKind::Function;
  bool is_exported = false;
  bool is_test = false;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
};

struct PackageInput {
  std::string_view import_path;
  std::string_view module;
};

struct RawCallInput {
  std::string_view caller_body_hash;
  std::string_view language;
  std::string_view raw_text;
  std::string_view qualifier;
  std::string_view callee_name;
  std::uint32_t site_offset = 0;
  float confidence = 1.0f;
};

struct FieldUseInput {
  std::int64_t package_id = 0;
  std::string_view type_object_path;
  std::string_view method_body_hash;
  std::string_view field_qname;
  std::string_view access;
};

// Where extraction reports the facts of a file. Operations never fail from
// the caller's point of view; a store writer reports failures on commit.
class IndexWriter {
 public:
  virtual ~IndexWriter() = default;
  virtual void file_content(std::string_view content_hash, std::string_view content,
                            std::uint32_t line_count, std::string_view encoding) = 0;
  virtual void local_metric(const LocalMetricInput& metric) = 0;
  virtual std::int64_t file(const FileInput& file) = 0;  // the file id
  virtual void region(const RegionInput& region) = 0;
  virtual std::int64_t symbol(const SymbolInput& symbol) = 0;  // the symbol id
  virtual std::int64_t package(const PackageInput& package) = 0;  // the package id
  virtual void raw_call(const RawCallInput& call) = 0;
  virtual void field_use(const FieldUseInput& use) = 0;
};

// Buffered rows, owning their texts, in the column order they are staged in.
struct SymbolRow {
  std::int64_t id = 0;
  std::int64_t package_id = 0;
  std::string object_path;
  std::string name;
  std::string display_name;
  std::string name_expanded;
  std::string kind;  // the kind's text form
  std::string receiver_type;
  std::string signature_structured;
  std::string doc;
  bool is_exported = false;
  bool is_test = false;
  std::string body_hash;
  std::string token_hash;
};

struct SymbolRangeRow {
  std::int64_t symbol_id = 0;
  std::string blob_hash;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
};

struct RawCallRow {
  std::string caller_body_hash;
  std::string language;
  std::string raw_text;
  std::string qualifier;
  std::string callee_name;
  std::uint32_t site_offset = 0;
  float confidence = 1.0f;
};

struct RegionRow {
  std::string body_hash;
  std::string region_key;
  std::optional<std::string> parent_region_key;
  std::string kind;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t nesting = 0;
  std::optional<std::string> decision_kind;
};

struct LocalMetricRow {
  std::string body_hash;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  std::int32_t nesting = 0;
  std::int32_t essential = 0;
  double halstead_volume = 0.0;
  double halstead_difficulty = 0.0;
  std::int32_t loc_physical = 0;
  std::int32_t lines_effective = 0;
  double side_effect_score = 0.0;
  std::int32_t goroutine_count = 0;
  std::int32_t defer_count = 0;
  double error_check_ratio = 0.0;
};

// Successful calls per kind in one batch (calls, not rows); saturating.
struct WriteCounts {
  std::uint32_t packages = 0;
  std::uint32_t files = 0;
  std::uint32_t symbols = 0;
  std::uint32_t raw_calls = 0;
  std::uint32_t regions = 0;
  std::uint32_t field_uses = 0;
  std::uint32_t local_metrics = 0;

  friend bool operator==(const WriteCounts&, const WriteCounts&) = default;
};

// One open transaction on a store connection for one project's batch.
// Dropping it without commit rolls the batch back.
class DuckWriter final : public IndexWriter {
 public:
  // Sends BEGIN TRANSACTION on `connection`, which must outlive the writer.
  static Expected<DuckWriter, StoreError> begin(duckdb::Connection& connection,
                                                std::int64_t project_id);

  DuckWriter(DuckWriter&& other) noexcept;
  DuckWriter& operator=(DuckWriter&&) = delete;
  DuckWriter(const DuckWriter&) = delete;
  DuckWriter& operator=(const DuckWriter&) = delete;
  ~DuckWriter() override;

  void file_content(std::string_view content_hash, std::string_view content,
                    std::uint32_t line_count, std::string_view encoding) override;
  void local_metric(const LocalMetricInput& metric) override;
  std::int64_t file(const FileInput& file) override;
  void region(const RegionInput& region) override;
  std::int64_t symbol(const SymbolInput& symbol) override;
  std::int64_t package(const PackageInput& package) override;
  void raw_call(const RawCallInput& call) override;
  void field_use(const FieldUseInput& use) override;

  // Stages and merges the buffers and commits; on any failure (the first
  // failed immediate write included) the whole batch is rolled back.
  Expected<WriteCounts, StoreError> commit() &&;

  // The parse-fact cache. A put is readable at once and stored after the
  // batch commits, in a transaction of its own (a rolled-back batch stores
  // none). A failed lookup reads as no value and a failed store is ignored;
  // neither touches the writer's first error. An existing row is never
  // replaced, and the first put of a key wins.
  std::optional<std::string> cached_facts(std::string_view repo_id, std::string_view rel_path,
                                          std::string_view content_hash);
  void put_cached_facts(std::string_view repo_id, std::string_view rel_path,
                        std::string_view content_hash, std::string_view facts);

  std::int64_t project_id() const { return project_id_; }
  const WriteCounts& counts() const { return counts_; }

 private:
  struct Statements;
  struct FileRows;

  DuckWriter(duckdb::Connection& connection, std::int64_t project_id);
  void keep_first_error(StoreError error);
  Expected<void, StoreError> flush_all();
  void store_cached_facts();
  void rollback();

  duckdb::Connection* conn_;  // null once committed, rolled back or moved from
  std::int64_t project_id_;
  std::optional<StoreError> first_error_;
  std::unique_ptr<Statements> statements_;
  std::unique_ptr<FileRows> file_rows_;
  std::vector<SymbolRow> symbols_;
  std::vector<SymbolRangeRow> symbol_ranges_;
  std::vector<RawCallRow> raw_calls_;
  std::vector<RegionRow> regions_;
  std::vector<LocalMetricRow> local_metrics_;
  WriteCounts counts_;
};

}  // namespace tavro::store
