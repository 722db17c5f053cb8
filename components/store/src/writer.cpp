#include "tavro/store/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "columns.hpp"
#include "connection.hpp"
#include "duckdb.hpp"
#include "tavro/base/saturate.hpp"
#include "engine.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/ids.hpp"

namespace tavro::store {
namespace {

// The single-row forms of the per-file writes. They run only for a row whose
// values the engine refuses (the checks before buffering are the engine's
// own), so that the batch fails with the engine's message, as the first error
// when it is the first failing write. Should one pass after all, it is
// written and counted like any write.
constexpr const char* kInsertFileContent =
    "INSERT INTO file_contents (project_id, content_hash, content, size, line_count, encoding) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING";

// A file path seen again keeps its row and path but takes the new facts; an
// absent package id keeps the stored one.
constexpr const char* kUpsertFile =
    "INSERT INTO files (id, project_id, path, package_id, content_hash, is_generated, language, "
    "line_count, size_bytes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
    "ON CONFLICT (id) DO UPDATE SET package_id = COALESCE(excluded.package_id, files.package_id), "
    "content_hash = excluded.content_hash, is_generated = excluded.is_generated, "
    "language = excluded.language, line_count = excluded.line_count, size_bytes = excluded.size_bytes";

constexpr const char* kInsertPackage =
    "INSERT INTO packages (id, project_id, import_path, module) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT DO NOTHING";

constexpr const char* kInsertFieldUse =
    "INSERT INTO field_uses (project_id, package_id, type_object_path, method_body_hash, field_qname, "
    "access) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING";

constexpr const char* kSelectCachedFacts =
    "SELECT facts FROM parse_cache WHERE repo_id = $1 AND rel_path = $2 AND content_hash = $3";

// The keys of one repository's records with their rows, read once per run:
// the key columns only, never the facts.
constexpr const char* kSelectCachedFactKeys =
    "SELECT rowid, rel_path, content_hash FROM parse_cache WHERE repo_id = $1";

// The records at the rows in $1 (a list): the engine narrows the scan to the
// span of those rows. The keys come back to be checked against the wanted ones.
constexpr const char* kSelectCachedFactsAt =
    "SELECT rowid, repo_id, rel_path, content_hash, facts FROM parse_cache "
    "WHERE rowid IN (SELECT unnest($1::BIGINT[]))";


// Staging tables live in the connection's temporary catalog; they are always
// named with it, since an unqualified name resolves to the attached store.
// `append` inserts appended rows, in the staging table's column order,
// straight into the target: without grouping or conflict clause for the
// project's tables (a fresh run, where no stored row can meet them); `types`
// gives the appended columns' types, one letter each: I BIGINT, T VARCHAR,
// B BLOB, D DOUBLE.
struct Stage {
  const char* table;
  const char* columns;
  const char* merge;
  const char* append;
  const char* types;
};

// The per-file rows are folded to one per key before staging (see FileRows),
// so no statement meets a key twice.
constexpr Stage kPackageStage = {
    "temp_index_packages",
    "id BIGINT NOT NULL, project_id BIGINT NOT NULL, import_path TEXT NOT NULL, module TEXT NOT NULL",
    "INSERT INTO packages (id, project_id, import_path, module) "
    "SELECT id, project_id, import_path, module FROM temp.main.temp_index_packages ON CONFLICT DO NOTHING",
    "INSERT INTO packages (id, project_id, import_path, module) SELECT * FROM appended_data",
    "IITT"};

// The conflict clause is that of kUpsertFile.
constexpr Stage kFileStage = {
    "temp_index_files",
    "id BIGINT NOT NULL, project_id BIGINT NOT NULL, path TEXT NOT NULL, package_id BIGINT, "
    "content_hash TEXT NOT NULL, is_generated BIGINT NOT NULL, language TEXT NOT NULL, "
    "line_count BIGINT NOT NULL, size_bytes BIGINT NOT NULL",
    "INSERT INTO files (id, project_id, path, package_id, content_hash, is_generated, language, line_count, "
    "size_bytes) SELECT id, project_id, path, package_id, content_hash, is_generated, language, line_count, "
    "size_bytes FROM temp.main.temp_index_files "
    "ON CONFLICT (id) DO UPDATE SET package_id = COALESCE(excluded.package_id, files.package_id), "
    "content_hash = excluded.content_hash, is_generated = excluded.is_generated, "
    "language = excluded.language, line_count = excluded.line_count, size_bytes = excluded.size_bytes",
    "INSERT INTO files (id, project_id, path, package_id, content_hash, is_generated, language, line_count, "
    "size_bytes) SELECT * FROM appended_data",
    "IITITITII"};

constexpr Stage kFileContentStage = {
    "temp_index_file_contents",
    "project_id BIGINT NOT NULL, content_hash TEXT NOT NULL, content BLOB NOT NULL, size BIGINT NOT NULL, "
    "line_count BIGINT NOT NULL, encoding TEXT NOT NULL",
    "INSERT INTO file_contents (project_id, content_hash, content, size, line_count, encoding) "
    "SELECT project_id, content_hash, content, size, line_count, encoding "
    "FROM temp.main.temp_index_file_contents ON CONFLICT DO NOTHING",
    "INSERT INTO file_contents (project_id, content_hash, content, size, line_count, encoding) "
    "SELECT * FROM appended_data",
    "ITBIIT"};

// Cached facts are folded to the first put per key as well, and appended
// with the conflict clause: the cache is shared with other projects and
// earlier runs, so a record may exist already, and then it stays.
constexpr Stage kCachedFactsStage = {
    nullptr, nullptr, nullptr,
    "INSERT INTO parse_cache (repo_id, rel_path, content_hash, facts) SELECT * FROM appended_data "
    "ON CONFLICT DO NOTHING",
    "TTTB"};

constexpr Stage kSymbolStage = {
    "temp_index_symbols",
    "id BIGINT NOT NULL, project_id BIGINT NOT NULL, package_id BIGINT NOT NULL, object_path TEXT NOT NULL, "
    "name TEXT NOT NULL, display_name TEXT NOT NULL, name_expanded TEXT NOT NULL, kind TEXT NOT NULL, "
    "receiver_type TEXT NOT NULL, signature_structured TEXT NOT NULL, doc TEXT NOT NULL, "
    "is_exported BIGINT NOT NULL, is_test BIGINT NOT NULL, body_hash TEXT NOT NULL, token_hash TEXT NOT NULL",
    "INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, name_expanded, kind, "
    "receiver_type, signature_structured, doc, is_exported, is_test, body_hash, token_hash) "
    "SELECT id, project_id, min(package_id), min(object_path), min(name), min(display_name), "
    "min(name_expanded), min(kind), min(receiver_type), min(signature_structured), min(doc), "
    "max(is_exported), max(is_test), min(body_hash), min(token_hash) "
    "FROM temp.main.temp_index_symbols GROUP BY id, project_id ON CONFLICT (id) DO NOTHING",
    "INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, name_expanded, kind, "
    "receiver_type, signature_structured, doc, is_exported, is_test, body_hash, token_hash) SELECT * FROM appended_data",
    "IIITTTTTTTTIITT"};

constexpr Stage kSymbolRangeStage = {
    "temp_index_symbol_ranges",
    "project_id BIGINT NOT NULL, symbol_id BIGINT NOT NULL, blob_hash TEXT NOT NULL, "
    "start_byte BIGINT NOT NULL, end_byte BIGINT NOT NULL, start_line BIGINT NOT NULL, end_line BIGINT NOT NULL",
    "INSERT INTO symbol_ranges (project_id, symbol_id, blob_hash, start_byte, end_byte, start_line, end_line) "
    "SELECT project_id, symbol_id, blob_hash, min(start_byte), max(end_byte), min(start_line), max(end_line) "
    "FROM temp.main.temp_index_symbol_ranges GROUP BY project_id, symbol_id, blob_hash "
    "ON CONFLICT (symbol_id, blob_hash) DO NOTHING",
    "INSERT INTO symbol_ranges (project_id, symbol_id, blob_hash, start_byte, end_byte, start_line, end_line) "
    "SELECT * FROM appended_data",
    "IITIIII"};

constexpr Stage kRawCallStage = {
    "temp_index_raw_calls",
    "project_id BIGINT NOT NULL, caller_body_hash TEXT NOT NULL, language TEXT NOT NULL, raw_text TEXT NOT NULL, "
    "qualifier TEXT NOT NULL, callee_name TEXT NOT NULL, site_offset BIGINT NOT NULL, confidence DOUBLE NOT NULL",
    "INSERT INTO raw_calls (project_id, caller_body_hash, site_offset, callee_name, language, raw_text, "
    "qualifier, confidence) "
    "SELECT project_id, caller_body_hash, site_offset, callee_name, min(language), min(raw_text), "
    "min(qualifier), max(confidence) FROM temp.main.temp_index_raw_calls "
    "GROUP BY project_id, caller_body_hash, site_offset, callee_name "
    "ON CONFLICT (project_id, caller_body_hash, site_offset, callee_name) DO NOTHING",
    "INSERT INTO raw_calls (project_id, caller_body_hash, language, raw_text, qualifier, callee_name, "
    "site_offset, confidence) SELECT * FROM appended_data",
    "ITTTTTID"};

constexpr Stage kRegionStage = {
    "temp_index_regions",
    "project_id BIGINT NOT NULL, body_hash TEXT NOT NULL, region_key TEXT NOT NULL, parent_region_key TEXT, "
    "kind TEXT NOT NULL, start_byte BIGINT NOT NULL, end_byte BIGINT NOT NULL, nesting BIGINT NOT NULL, "
    "decision_kind TEXT",
    "INSERT INTO region_spans (project_id, body_hash, region_key, parent_region_key, kind, start_byte, "
    "end_byte, nesting, decision_kind) "
    "SELECT project_id, body_hash, region_key, min(parent_region_key), min(kind), min(start_byte), "
    "max(end_byte), max(nesting), min(decision_kind) FROM temp.main.temp_index_regions "
    "GROUP BY project_id, body_hash, region_key ON CONFLICT (project_id, body_hash, region_key) DO NOTHING",
    "INSERT INTO region_spans (project_id, body_hash, region_key, parent_region_key, kind, start_byte, end_byte, "
    "nesting, decision_kind) SELECT * FROM appended_data",
    "ITTTTIIIT"};

// The local metrics' columns and the largest of each metric, which the merge
// keeps per body, follow their field lists.
const Stage& local_metric_stage() {
  struct Texts {
    std::string staged = "project_id BIGINT NOT NULL, " + columns::definitions<LocalMetricRow>();
    std::string insert = "INSERT INTO local_symbol_metrics (project_id, " + column_names<LocalMetricRow>() + ") ";
    std::string merge = insert + "SELECT project_id, body_hash, " + column_names<model::LocalMetrics>("max(", ")") +
                        " FROM temp.main.temp_index_local_metrics GROUP BY project_id, body_hash "
                        "ON CONFLICT (project_id, body_hash) DO NOTHING";
    std::string append = insert + "SELECT * FROM appended_data";
    std::string types = "I" + columns::letters<LocalMetricRow>();
  };
  static const Texts texts;
  static const Stage stage = {"temp_index_local_metrics", texts.staged.c_str(), texts.merge.c_str(),
                              texts.append.c_str(), texts.types.c_str()};
  return stage;
}

// Field uses are folded to the first write per key, like packages.
constexpr Stage kFieldUseStage = {
    "temp_index_field_uses",
    "project_id BIGINT NOT NULL, package_id BIGINT NOT NULL, type_object_path TEXT NOT NULL, "
    "method_body_hash TEXT NOT NULL, field_qname TEXT NOT NULL, access TEXT NOT NULL",
    "INSERT INTO field_uses (project_id, package_id, type_object_path, method_body_hash, field_qname, access) "
    "SELECT project_id, package_id, type_object_path, method_body_hash, field_qname, access "
    "FROM temp.main.temp_index_field_uses ON CONFLICT DO NOTHING",
    "INSERT INTO field_uses (project_id, package_id, type_object_path, method_body_hash, field_qname, access) "
    "SELECT * FROM appended_data",
    "IITTTT"};

// Import bindings are few (a handful per file): every batch stages and
// merges them, whether or not the run appends the other kinds (a fresh run's
// batches without the keys an earlier batch of the run holds, as for those).
constexpr Stage kImportStage = {
    "temp_index_imports",
    "project_id BIGINT NOT NULL, blob_hash TEXT NOT NULL, language TEXT NOT NULL, local_alias TEXT NOT NULL, "
    "target_module TEXT NOT NULL, imported_symbol TEXT NOT NULL, kind TEXT NOT NULL, is_default BIGINT NOT NULL",
    "INSERT INTO imports (project_id, blob_hash, language, local_alias, target_module, imported_symbol, kind, "
    "is_default) SELECT project_id, blob_hash, min(language), local_alias, target_module, imported_symbol, "
    "min(kind), max(is_default) FROM temp.main.temp_index_imports "
    "GROUP BY project_id, blob_hash, local_alias, target_module, imported_symbol ON CONFLICT DO NOTHING",
    nullptr,
    "ITTTTTTI"};

constexpr auto kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// What the engine takes into an INTEGER column and as text.
bool fits_integer(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

bool fits_integer(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}

bool valid_text(std::string_view s) { return duckdb::Value::StringIsValid(s.data(), s.size()); }

using EngineParams = duckdb::vector<duckdb::Value>;

duckdb::Value text(std::string_view s) { return duckdb::Value(std::string(s)); }

duckdb::Value blob(std::string_view bytes) {
  return duckdb::Value::BLOB(reinterpret_cast<duckdb::const_data_ptr_t>(bytes.data()), bytes.size());
}

// A stored facts value as bytes, whether the engine holds it as a BLOB or as
// text; none for a null or a value of another type.
std::optional<std::string> facts_bytes(const duckdb::Value& value) {
  if (value.IsNull()) return std::nullopt;
  const auto type = value.type().id();
  if (type != duckdb::LogicalTypeId::BLOB && type != duckdb::LogicalTypeId::VARCHAR) return std::nullopt;
  return duckdb::StringValue::Get(value);
}

using columns::append_int;
using columns::append_text;

void append_optional(duckdb::BaseAppender& appender, const std::optional<std::string>& s) {
  if (s) {
    append_text(appender, *s);
  } else {
    appender.Append(nullptr);
  }
}

Expected<void, StoreError> run(duckdb::Connection& conn, const std::string& sql) {
  TAVRO_TRY(engine::query(conn, sql));
  return {};
}

template <class Row>
const Row& row_of(const Row& row) {
  return row;
}

template <class Row>
const Row& row_of(const Row* row) {
  return *row;
}

// Stages `rows` in a fresh temporary table and merges them into the target.
template <class Rows, class AppendRow>
Expected<void, StoreError> stage_and_merge(duckdb::Connection& conn, const Stage& stage, const Rows& rows,
                                           AppendRow append_row) {
  TAVRO_TRY(run(conn, std::string("DROP TABLE IF EXISTS temp.main.") + stage.table));
  TAVRO_TRY(run(conn, std::string("CREATE TEMP TABLE ") + stage.table + " (" + stage.columns + ")"));
  try {
    duckdb::Appender appender(conn, "temp", "main", stage.table);
    for (const auto& row : rows) {
      appender.BeginRow();
      append_row(appender, row_of(row));
      appender.EndRow();
    }
    appender.Close();
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return run(conn, stage.merge);
}

duckdb::LogicalType column_type(char letter) {
  switch (letter) {
    case 'T':
      return duckdb::LogicalType::VARCHAR;
    case 'B':
      return duckdb::LogicalType::BLOB;
    case 'D':
      return duckdb::LogicalType::DOUBLE;
    default:
      return duckdb::LogicalType::BIGINT;
  }
}

// Appends the rows of every part, part after part, straight into the stage's
// target table with one statement: each statement has a cost of its own,
// which a transaction of many small files would otherwise pay per batch and
// table.
template <class Rows, class AppendRow>
Expected<void, StoreError> append_parts(duckdb::Connection& conn, const Stage& stage,
                                        const std::vector<const Rows*>& parts, AppendRow append_row) {
  if (std::all_of(parts.begin(), parts.end(), [](const Rows* rows) { return rows->empty(); })) return {};
  try {
    duckdb::vector<duckdb::LogicalType> types;
    for (const char* letter = stage.types; *letter != '\0'; ++letter) types.push_back(column_type(*letter));
    duckdb::QueryAppender appender(conn, stage.append, std::move(types));
    for (const Rows* rows : parts) {
      for (const auto& row : *rows) {
        appender.BeginRow();
        append_row(appender, row_of(row));
        appender.EndRow();
      }
    }
    appender.Close();
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return {};
}

template <class Rows, class AppendRow>
Expected<void, StoreError> append_rows(duckdb::Connection& conn, const Stage& stage, const Rows& rows,
                                       AppendRow append_row) {
  return append_parts(conn, stage, std::vector<const Rows*>{&rows}, append_row);
}

// Keys of the folded kinds, each part length-prefixed so that no two keys
// share a byte string.
void key_part(std::string& key, std::string_view part) {
  const auto size = static_cast<std::uint32_t>(part.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(part);
}

void key_number(std::string& key, std::int64_t value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// What a fresh run remembers of each key it wrote: a 128-bit digest, not the
// key. The run keeps the keys of every batch until it ends, one or more per
// symbol and per call, and as texts they took more memory than anything else
// the parse step holds on a tree of large generated files (about 180 bytes a
// call, most of it the caller's body hash). Two keys meet by chance with odds
// of about n^2 / 2^129 for n keys, which no tree comes near.
struct KeyDigest {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const KeyDigest&) const = default;
};

struct KeyDigestHash {
  std::size_t operator()(const KeyDigest& digest) const noexcept { return static_cast<std::size_t>(digest.low); }
};

using KeyDigests = std::unordered_set<KeyDigest, KeyDigestHash>;

std::uint64_t mix_final(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

std::uint64_t word_at(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return word;
}

// Two 64-bit lanes of multiply-rotate mixing over 16-byte blocks, each lane
// fed the other's state, with a final avalanche of both.
KeyDigest key_digest(std::string_view key) {
  constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t size = key.size();
  std::uint64_t h1 = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h2 = 0x6a09e667f3bcc909ULL;
  const auto mix1 = [&](std::uint64_t k1) {
    k1 *= c1;
    k1 = std::rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  };
  const auto mix2 = [&](std::uint64_t k2) {
    k2 *= c2;
    k2 = std::rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  };
  std::size_t at = 0;
  for (; at + 16 <= size; at += 16) {
    mix1(word_at(bytes + at, 8));
    h1 = std::rotl(h1, 27) + h2;
    h1 = h1 * 5 + 0x52dce729;
    mix2(word_at(bytes + at + 8, 8));
    h2 = std::rotl(h2, 31) + h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  const std::size_t rest = size - at;
  if (rest > 8) mix2(word_at(bytes + at + 8, rest - 8));
  if (rest > 0) mix1(word_at(bytes + at, std::min<std::size_t>(rest, 8)));
  h1 ^= size;
  h2 ^= size;
  h1 += h2;
  h2 += h1;
  h1 = mix_final(h1);
  h2 = mix_final(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

// The engine's order for the aggregates of a merge: texts byte-wise (what
// std::string's comparison is), numbers numerically, NaN above every number.
bool above(double value, double kept) {
  if (std::isnan(kept)) return false;
  return std::isnan(value) || value > kept;
}

template <class T>
void keep_min(T& kept, const T& value) {
  if (value < kept) kept = value;
}

template <class T>
void keep_max(T& kept, const T& value) {
  if (kept < value) kept = value;
}

void keep_max(double& kept, double value) {
  if (above(value, kept)) kept = value;
}

void keep_max(float& kept, float value) {
  if (above(value, kept)) kept = value;
}

// The smallest of a nullable column ignores nulls.
void keep_min(std::optional<std::string>& kept, const std::optional<std::string>& value) {
  if (value && (!kept || *value < *kept)) kept = value;
}

Expected<void, StoreError> drop_stage(duckdb::Connection& conn, const Stage& stage) {
  return run(conn, std::string("DROP TABLE IF EXISTS temp.main.") + stage.table);
}

}  // namespace

// Immediate statements, prepared on first use and kept for the batch.
struct DuckWriter::Statements {
  std::unique_ptr<duckdb::PreparedStatement> file_content;
  std::unique_ptr<duckdb::PreparedStatement> file;
  std::unique_ptr<duckdb::PreparedStatement> package;
  std::unique_ptr<duckdb::PreparedStatement> field_use;
  std::unique_ptr<duckdb::PreparedStatement> select_facts;

  // `make_params` runs inside the guard: building a text value throws on
  // invalid UTF-8, and that must become a failed write, not an exception.
  template <class MakeParams>
  static Expected<engine::Result, StoreError> execute(duckdb::Connection& conn,
                                                      std::unique_ptr<duckdb::PreparedStatement>& slot,
                                                      const char* sql, MakeParams make_params) {
    try {
      duckdb::vector<duckdb::Value> params = make_params();
      if (!slot) {
        auto prepared = conn.Prepare(sql);
        if (prepared->HasError()) return unexpected(engine::error_of(prepared->error));
        slot = std::move(prepared);
      }
      auto result = slot->Execute(params, false);
      if (result->HasError()) return unexpected(engine::error_of(result->GetErrorObject()));
      return duckdb::unique_ptr_cast<duckdb::QueryResult, duckdb::MaterializedQueryResult>(std::move(result));
    } catch (const std::exception& error) {
      return unexpected(engine::error_of(error));
    }
  }
};

// Packages, files, file contents and field uses of the batch, one row per
// key, folded as the calls come in so that merging them at commit leaves what
// writing them one at a time would have left: a package, a content or a
// field use keeps its first write (a later one meets the conflict and changes
// nothing); a file keeps the path of its first write, the last package id
// given and the last value of every other column, as the upsert would after
// each write in turn.
struct DuckWriter::FileRows {
  struct Package {
    std::int64_t id = 0;
    std::string import_path;
    std::string module;
  };
  struct File {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::int64_t> package_id;
    std::string content_hash;
    bool is_generated = false;
    std::string language;
    std::uint32_t line_count = 0;
    std::int64_t size_bytes = 0;
  };
  struct Content {
    std::string content_hash;
    std::string content;
    std::uint32_t line_count = 0;
    std::string encoding;
  };

  std::vector<Package> packages;
  std::unordered_set<std::int64_t> package_ids;
  std::vector<File> files;
  std::unordered_map<std::int64_t, std::size_t> file_at;
  std::vector<Content> contents;
  std::unordered_set<std::string> content_hashes;

  struct FieldUse {
    std::string key;  // method body hash, field name and access
    std::int64_t package_id = 0;
    std::string type_object_path;
    std::string method_body_hash;
    std::string field_qname;
    std::string access;
  };
  std::vector<FieldUse> field_uses;
  std::unordered_set<std::string> field_use_keys;

  void add_field_use(const FieldUseInput& u) {
    std::string key;
    key_part(key, u.method_body_hash);
    key_part(key, u.field_qname);
    key_part(key, u.access);
    if (!field_use_keys.insert(key).second) return;
    field_uses.push_back({std::move(key), u.package_id, std::string(u.type_object_path),
                          std::string(u.method_body_hash), std::string(u.field_qname), std::string(u.access)});
  }

  void add_package(std::int64_t id, const PackageInput& p) {
    if (package_ids.insert(id).second) packages.push_back({id, std::string(p.import_path), std::string(p.module)});
  }

  void add_file(std::int64_t id, const FileInput& f) {
    const auto [at, first] = file_at.try_emplace(id, files.size());
    if (first) files.push_back({id, std::string(f.path), std::nullopt, {}, false, {}, 0, 0});
    File& row = files[at->second];
    if (f.package_id) row.package_id = f.package_id;
    row.content_hash.assign(f.content_hash);
    row.is_generated = f.is_generated;
    row.language.assign(f.language);
    row.line_count = f.line_count;
    row.size_bytes = static_cast<std::int64_t>(std::min(f.size_bytes, kMaxSize));
  }

  void add_content(std::string_view content_hash, std::string_view content, std::uint32_t line_count,
                   std::string_view encoding) {
    if (!content_hashes.emplace(content_hash).second) return;
    contents.push_back({std::string(content_hash), std::string(content), line_count, std::string(encoding)});
  }

  // Parse-cache rows put during the batch, readable before they are stored.
  struct CachedFacts {
    std::string repo_id;
    std::string rel_path;
    std::string content_hash;
    std::string facts;
  };
  std::vector<CachedFacts> cached_facts;
  std::unordered_map<std::string, std::size_t> cached_facts_at;

  static std::string facts_key(std::string_view repo_id, std::string_view rel_path, std::string_view content_hash) {
    std::string key;
    key_part(key, repo_id);
    key_part(key, rel_path);
    key_part(key, content_hash);
    return key;
  }

  const std::string* find_facts(std::string_view repo_id, std::string_view rel_path,
                                std::string_view content_hash) const {
    const auto at = cached_facts_at.find(facts_key(repo_id, rel_path, content_hash));
    return at == cached_facts_at.end() ? nullptr : &cached_facts[at->second].facts;
  }

  void add_facts(std::string_view repo_id, std::string_view rel_path, std::string_view content_hash,
                 std::string_view facts) {
    if (!cached_facts_at.try_emplace(facts_key(repo_id, rel_path, content_hash), cached_facts.size()).second) return;
    cached_facts.push_back({std::string(repo_id), std::string(rel_path), std::string(content_hash), std::string(facts)});
  }
};

// Batches are folded and their keys remembered on the thread that fills the
// writers, in file order; a writer rolled back on a queue's thread forgets its
// keys there. The lock keeps the two apart.
struct FreshRunKeys::Sets {
  mutable std::mutex mutex;
  std::size_t appended_batches = 0;
  std::unordered_set<std::int64_t> packages;
  std::unordered_set<std::int64_t> files;
  KeyDigests contents;
  std::unordered_set<std::int64_t> symbols;
  KeyDigests symbol_ranges;
  KeyDigests raw_calls;
  KeyDigests regions;
  KeyDigests local_metrics;
  KeyDigests field_uses;
  KeyDigests imports;
};

FreshRunKeys::FreshRunKeys() : sets_(std::make_unique<Sets>()) {}
FreshRunKeys::FreshRunKeys(FreshRunKeys&&) noexcept = default;
FreshRunKeys& FreshRunKeys::operator=(FreshRunKeys&&) noexcept = default;
FreshRunKeys::~FreshRunKeys() = default;

std::size_t FreshRunKeys::appended_batches() const {
  std::lock_guard lock(sets_->mutex);
  return sets_->appended_batches;
}

// The batch grouped in memory exactly as the merging inserts group it (same
// keys, same aggregates), without the rows whose key an earlier batch of the
// run wrote: those would meet a stored row and be skipped. Also the keys this
// batch adds to the run's.
struct DuckWriter::Folded {
  std::vector<const FileRows::Package*> packages;
  std::vector<const FileRows::File*> files;
  std::vector<const FileRows::Content*> contents;
  std::vector<SymbolRow> symbols;
  std::vector<SymbolRangeRow> symbol_ranges;
  std::vector<RawCallRow> raw_calls;
  std::vector<RegionRow> regions;
  std::vector<LocalMetricRow> local_metrics;
  std::vector<const FileRows::FieldUse*> field_uses;
  std::vector<const ImportRow*> imports;  // grouped by their merging statement
  bool file_written_before = false;  // needs the upsert, not an insert

  std::vector<KeyDigest> import_keys;
  std::vector<KeyDigest> range_keys;
  std::vector<KeyDigest> raw_call_keys;
  std::vector<KeyDigest> region_keys;
};

// One batch's rows as the writer calls buffered them, and once the batch is
// sealed in a fresh run, the rows it appends.
struct DuckWriter::Batch {
  FileRows file_rows;
  std::vector<ImportRow> imports;
  std::vector<SymbolRow> symbols;
  std::vector<SymbolRangeRow> symbol_ranges;
  std::vector<RawCallRow> raw_calls;
  std::vector<RegionRow> regions;
  std::vector<LocalMetricRow> local_metrics;
  std::optional<Folded> folded;
};

DuckWriter::DuckWriter(std::optional<Session> session, CommitQueue* queue, std::int64_t project_id,
                       FreshRunKeys* fresh)
    : session_(session),
      queue_(queue),
      project_id_(project_id),
      fresh_(fresh),
      statements_(std::make_unique<Statements>()),
      batch_(std::make_unique<Batch>()) {}

DuckWriter::DuckWriter(DuckWriter&& other) noexcept
    : session_(std::exchange(other.session_, std::nullopt)),
      queue_(std::exchange(other.queue_, nullptr)),
      project_id_(other.project_id_),
      fresh_(other.fresh_),
      wrote_immediately_(other.wrote_immediately_),
      first_error_(std::move(other.first_error_)),
      statements_(std::move(other.statements_)),
      batch_(std::move(other.batch_)),
      sealed_(std::move(other.sealed_)),
      counts_(other.counts_) {}

DuckWriter::~DuckWriter() { rollback(); }

Expected<DuckWriter, StoreError> DuckWriter::begin(Session session, std::int64_t project_id, FreshRunKeys* fresh) {
  TAVRO_TRY(run(connection_of(session), "BEGIN TRANSACTION"));
  return DuckWriter(session, nullptr, project_id, fresh);
}

Expected<DuckWriter, StoreError> Store::writer(std::int64_t project_id) {
  return DuckWriter::begin(session(), project_id);
}

Expected<DuckWriter, StoreError> Store::writer(std::int64_t project_id, FreshRunKeys& fresh) {
  return DuckWriter::begin(session(), project_id, &fresh);
}

void DuckWriter::rollback() {
  if (!open()) return;
  // Prepared statements belong to the connection's context; release them first.
  statements_.reset();
  // The keys of the sealed batches were taken for the run's when they were
  // sealed; none of their rows is stored now.
  for (const auto& batch : sealed_) {
    if (batch->folded) forget_keys(*batch->folded);
  }
  sealed_.clear();
  if (session_) {
    try {
      connection_of(*session_).Query("ROLLBACK");
    } catch (...) {
      // Nothing more can be done: the transaction is abandoned either way.
    }
  }
  session_.reset();
  queue_ = nullptr;
}

void DuckWriter::keep_first_error(StoreError error) {
  if (!first_error_) first_error_ = std::move(error);
}

// The writer's connection for a statement of its own. A queued writer takes
// the store's once the queue's earlier transactions have ended, and from then
// on is an ordinary writer of that connection: its statements meet the rows of
// every earlier transaction, as they would in turn.
Session* DuckWriter::session() {
  if (!session_ && queue_ != nullptr) {
    const Session store = queue_->store_session_when_idle();
    // Without a transaction the writer stays queued and writes nothing; the
    // failure is its first error.
    if (auto begun = run(connection_of(store), "BEGIN TRANSACTION"); !begun) {
      keep_first_error(std::move(begun).error());
      return nullptr;
    }
    session_ = store;
    queue_ = nullptr;
  }
  return session_ ? &*session_ : nullptr;
}

void DuckWriter::file_content(std::string_view content_hash, std::string_view content,
                              std::uint32_t line_count, std::string_view encoding) {
  if (!open()) return;
  if (fits_integer(project_id_) && valid_text(content_hash) && valid_text(encoding) &&
      fits_integer(std::uint64_t{content.size()}) && fits_integer(std::uint64_t{line_count})) {
    batch_->file_rows.add_content(content_hash, content, line_count, encoding);
    return;
  }
  Session* on = session();
  if (on == nullptr) return;
  auto done = Statements::execute(connection_of(*on), statements_->file_content, kInsertFileContent, [&] {
    return EngineParams{duckdb::Value::BIGINT(project_id_), text(content_hash), blob(content),
                  duckdb::Value::BIGINT(static_cast<std::int64_t>(content.size())),
                  duckdb::Value::BIGINT(line_count), text(encoding)};
  });
  if (done) {
    wrote_immediately_ = true;
  } else {
    keep_first_error(std::move(done).error());
  }
}

void DuckWriter::local_metric(const LocalMetricInput& m) {
  batch_->local_metrics.push_back(LocalMetricRow{.body_hash = std::string(m.body_hash), .metrics = m.metrics});
  sat::increment(counts_.local_metrics);
}

std::int64_t DuckWriter::file(const FileInput& f) {
  const std::int64_t id = file_entity_id(project_id_, f.path);
  if (!open()) return id;
  if (fits_integer(project_id_) && valid_text(f.path) && valid_text(f.language) && valid_text(f.content_hash) &&
      fits_integer(std::uint64_t{f.line_count})) {
    batch_->file_rows.add_file(id, f);
    sat::increment(counts_.files);
    return id;
  }
  Session* on = session();
  if (on == nullptr) return id;
  auto done = Statements::execute(connection_of(*on), statements_->file, kUpsertFile, [&] {
    return EngineParams{duckdb::Value::BIGINT(id), duckdb::Value::BIGINT(project_id_), text(f.path),
                  f.package_id ? duckdb::Value::BIGINT(*f.package_id) : duckdb::Value(duckdb::LogicalType::BIGINT),
                  text(f.content_hash), duckdb::Value::BIGINT(f.is_generated ? 1 : 0), text(f.language),
                  duckdb::Value::BIGINT(f.line_count),
                  duckdb::Value::BIGINT(static_cast<std::int64_t>(std::min(f.size_bytes, kMaxSize)))};
  });
  if (done) {
    wrote_immediately_ = true;
    sat::increment(counts_.files);
  } else {
    keep_first_error(std::move(done).error());
  }
  return id;
}

void DuckWriter::region(const RegionInput& r) {
  auto owned = [](const std::optional<std::string_view>& s) -> std::optional<std::string> {
    if (s) return std::string(*s);
    return std::nullopt;
  };
  batch_->regions.push_back(RegionRow{std::string(r.body_hash), std::string(r.region_key), owned(r.parent_region_key),
                               std::string(r.kind), r.start_byte, r.end_byte, r.nesting, owned(r.decision_kind)});
  sat::increment(counts_.regions);
}

std::int64_t DuckWriter::symbol(const SymbolInput& s) {
  const std::int64_t id = symbol_entity_id(project_id_, s.package_id, s.object_path, s.body_hash);
  batch_->symbols.push_back(SymbolRow{id, s.package_id, std::string(s.object_path), std::string(s.name),
                               std::string(s.display_name), std::string(s.name_expanded),
                               std::string(model::to_string(s.kind)), std::string(s.receiver_type),
                               std::string(s.signature_structured), std::string(s.doc), s.is_exported,
                               s.is_test, std::string(s.body_hash), std::string(s.token_hash)});
  batch_->symbol_ranges.push_back(
      SymbolRangeRow{id, std::string(s.blob_hash), s.start_byte, s.end_byte, s.start_line, s.end_line});
  sat::increment(counts_.symbols);
  return id;
}

std::int64_t DuckWriter::package(const PackageInput& p) {
  const std::int64_t id = package_entity_id(project_id_, p.import_path);
  if (!open()) return id;
  if (fits_integer(project_id_) && valid_text(p.import_path) && valid_text(p.module)) {
    batch_->file_rows.add_package(id, p);
    sat::increment(counts_.packages);
    return id;
  }
  Session* on = session();
  if (on == nullptr) return id;
  auto done = Statements::execute(connection_of(*on), statements_->package, kInsertPackage, [&] {
    return EngineParams{duckdb::Value::BIGINT(id), duckdb::Value::BIGINT(project_id_), text(p.import_path),
                  text(p.module)};
  });
  if (done) {
    wrote_immediately_ = true;
    sat::increment(counts_.packages);
  } else {
    keep_first_error(std::move(done).error());
  }
  return id;
}

void DuckWriter::raw_call(const RawCallInput& c) {
  batch_->raw_calls.push_back(RawCallRow{std::string(c.caller_body_hash), std::string(c.language),
                                  std::string(c.raw_text), std::string(c.qualifier),
                                  std::string(c.callee_name), c.site_offset, c.confidence});
  sat::increment(counts_.raw_calls);
}

void DuckWriter::import_binding(const ImportInput& b) {
  // A text the engine cannot take would fail the whole batch; a binding is
  // worth less than that.
  for (std::string_view text : {b.blob_hash, b.language, b.local_alias, b.target_module, b.imported_symbol, b.kind}) {
    if (!valid_text(text)) return;
  }
  batch_->imports.push_back(ImportRow{std::string(b.blob_hash), std::string(b.language), std::string(b.local_alias),
                                      std::string(b.target_module), std::string(b.imported_symbol),
                                      std::string(b.kind), b.is_default});
}

void DuckWriter::field_use(const FieldUseInput& u) {
  if (!open()) return;
  if (fits_integer(project_id_) && valid_text(u.type_object_path) && valid_text(u.method_body_hash) &&
      valid_text(u.field_qname) && valid_text(u.access)) {
    batch_->file_rows.add_field_use(u);
    sat::increment(counts_.field_uses);
    return;
  }
  Session* on = session();
  if (on == nullptr) return;
  auto done = Statements::execute(connection_of(*on), statements_->field_use, kInsertFieldUse, [&] {
    return EngineParams{duckdb::Value::BIGINT(project_id_), duckdb::Value::BIGINT(u.package_id),
                  text(u.type_object_path), text(u.method_body_hash), text(u.field_qname), text(u.access)};
  });
  if (done) {
    wrote_immediately_ = true;
    sat::increment(counts_.field_uses);
  } else {
    keep_first_error(std::move(done).error());
  }
}

std::optional<std::string> DuckWriter::cached_facts(std::string_view repo_id, std::string_view rel_path,
                                                    std::string_view content_hash) {
  if (!open()) return std::nullopt;
  if (const std::string* pending = batch_->file_rows.find_facts(repo_id, rel_path, content_hash)) return *pending;
  for (const auto& sealed : sealed_) {
    if (const std::string* pending = sealed->file_rows.find_facts(repo_id, rel_path, content_hash)) return *pending;
  }
  Session* on = session();
  if (on == nullptr) return std::nullopt;
  auto result = Statements::execute(connection_of(*on), statements_->select_facts, kSelectCachedFacts, [&] {
    return EngineParams{text(repo_id), text(rel_path), text(content_hash)};
  });
  if (!result || (*result)->RowCount() == 0) return std::nullopt;
  return facts_bytes((*result)->GetValue(0, 0));
}

std::optional<std::int64_t> CachedFactKeys::row(std::string_view rel_path, std::string_view content_hash) const {
  std::string key;
  key_part(key, rel_path);
  key_part(key, content_hash);
  const auto at = rows_.find(key);
  if (at == rows_.end()) return std::nullopt;
  return at->second;
}

CachedFactKeys cached_fact_keys(Store& store, std::string_view repo_id) {
  CachedFactKeys keys;
  if (!valid_text(repo_id)) return keys;
  auto result = engine::execute(connection_of(store), kSelectCachedFactKeys, {text(repo_id)});
  if (!result) return keys;
  try {
    const engine::Result& rows = *result;
    keys.rows_.reserve(rows->RowCount());
    for (duckdb::idx_t r = 0; r < rows->RowCount(); ++r) {
      std::string key;
      key_part(key, duckdb::StringValue::Get(rows->GetValue(1, r)));
      key_part(key, duckdb::StringValue::Get(rows->GetValue(2, r)));
      keys.rows_.emplace(std::move(key), rows->GetValue(0, r).GetValue<std::int64_t>());
    }
  } catch (const std::exception&) {
    return {};
  }
  return keys;
}

std::vector<std::optional<std::string>> read_cached_facts(Session& session, std::string_view repo_id,
                                                          std::span<const CachedFactsKey> keys) {
  std::vector<std::optional<std::string>> found(keys.size());
  std::unordered_map<std::int64_t, std::vector<std::size_t>> wanted;
  std::vector<std::int64_t> rows;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto [at, first] = wanted.try_emplace(keys[i].row);
    at->second.push_back(i);
    if (first) rows.push_back(keys[i].row);
  }
  if (rows.empty()) return found;
  auto read = session.each_row(kSelectCachedFactsAt, {std::move(rows)}, [&](const Cells& record) {
    const auto at = wanted.find(record.int64(0));
    if (at == wanted.end() || record.bytes_view(1) != repo_id) return true;
    const std::string_view rel_path = record.bytes_view(2);
    const std::string_view content_hash = record.bytes_view(3);
    std::optional<std::string> facts;
    if (!record.is_null(4)) facts = std::string(record.bytes_view(4));
    for (std::size_t i : at->second) {
      if (keys[i].rel_path == rel_path && keys[i].content_hash == content_hash) found[i] = facts;
    }
    return true;
  });
  if (!read) return std::vector<std::optional<std::string>>(keys.size());
  return found;
}

Expected<std::unique_ptr<CachedFactsSaver>, StoreError> CachedFactsSaver::start(Store& store, std::string repo_id) {
  auto side = store.another_session();
  if (!side) return unexpected(std::move(side).error());
  return std::unique_ptr<CachedFactsSaver>(new CachedFactsSaver(std::move(*side), std::move(repo_id)));
}

CachedFactsSaver::CachedFactsSaver(OwnedSession side, std::string repo_id)
    : side_(std::move(side)), repo_id_(std::move(repo_id)), thread_([this] { work(); }) {}

CachedFactsSaver::~CachedFactsSaver() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CachedFactsSaver::save(std::vector<CachedFactsRecord> records) {
  // Rows the engine cannot take would fail the whole transaction.
  std::unordered_set<std::string> keys;
  std::erase_if(records, [&](const CachedFactsRecord& r) {
    if (!valid_text(r.rel_path) || !valid_text(r.content_hash)) return true;
    std::string key;
    key_part(key, r.rel_path);
    key_part(key, r.content_hash);
    return !keys.insert(std::move(key)).second;
  });
  if (records.empty() || !valid_text(repo_id_)) return;
  // A few saves queued keep the thread busy; a save of large files' records
  // can be tens of megabytes, so the queue is bounded by bytes as well (a
  // save is always taken when nothing is queued).
  constexpr std::size_t kMaxQueued = 4;
  constexpr std::size_t kMaxQueuedBytes = 64ULL << 20;
  std::size_t bytes = 0;
  for (const CachedFactsRecord& r : records) bytes += r.facts.size();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return stop_ || queue_.empty() || (queue_.size() < kMaxQueued && queued_bytes_ + bytes <= kMaxQueuedBytes);
  });
  if (stop_) return;
  queue_.push_back(std::move(records));
  queued_bytes_ += bytes;
  lock.unlock();
  changed_.notify_all();
}

void CachedFactsSaver::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stop_ || (queue_.empty() && !storing_); });
}

void CachedFactsSaver::work() {
  for (;;) {
    std::vector<CachedFactsRecord> records;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      records = std::move(queue_.front());
      queue_.pop_front();
      storing_ = true;
    }
    changed_.notify_all();
    store(records);
    {
      std::lock_guard lock(mutex_);
      for (const CachedFactsRecord& r : records) queued_bytes_ -= r.facts.size();
    }
    {
      std::lock_guard lock(mutex_);
      storing_ = false;
    }
    changed_.notify_all();
  }
}

void CachedFactsSaver::store(const std::vector<CachedFactsRecord>& records) {
  // The engine holds a few copies of what one statement appends until its
  // transaction ends, so the records go in parts of about this many bytes
  // (a part holds at least one record), each in a transaction of its own.
  constexpr std::size_t kPartBytes = 8ULL << 20;
  duckdb::Connection& conn = connection_of(side_.session());
  for (std::size_t begin = 0; begin < records.size();) {
    std::size_t end = begin + 1;
    std::size_t bytes = records[begin].facts.size();
    while (end < records.size() && bytes + records[end].facts.size() <= kPartBytes) bytes += records[end++].facts.size();
    const std::span<const CachedFactsRecord> part(records.data() + begin, end - begin);
    begin = end;
    const auto stored = [&]() -> Expected<void, StoreError> {
      TAVRO_TRY(run(conn, "BEGIN TRANSACTION"));
      TAVRO_TRY(append_rows(conn, kCachedFactsStage, part, [&](duckdb::BaseAppender& a, const CachedFactsRecord& r) {
        append_text(a, repo_id_);
        append_text(a, r.rel_path);
        append_text(a, r.content_hash);
        a.Append<duckdb::Value>(blob(r.facts));
      }));
      return run(conn, "COMMIT");
    }();
    if (!stored) {
      try {
        conn.Query("ROLLBACK");
      } catch (...) {
        // That part's saving is lost either way.
      }
    }
  }
}

void DuckWriter::put_cached_facts(std::string_view repo_id, std::string_view rel_path,
                                  std::string_view content_hash, std::string_view facts) {
  if (!open()) return;
  // A cache row that cannot be written is only a missed saving.
  if (valid_text(repo_id) && valid_text(rel_path) && valid_text(content_hash)) {
    batch_->file_rows.add_facts(repo_id, rel_path, content_hash, facts);
  }
}

Expected<void, StoreError> DuckWriter::append_cached_facts() {
  std::vector<const std::vector<FileRows::CachedFacts>*> parts;
  for (const auto& batch : sealed_) parts.push_back(&batch->file_rows.cached_facts);
  return append_parts(connection_of(*session_), kCachedFactsStage, parts, [](duckdb::BaseAppender& a, const FileRows::CachedFacts& r) {
    append_text(a, r.repo_id);
    append_text(a, r.rel_path);
    append_text(a, r.content_hash);
    a.Append<duckdb::Value>(blob(r.facts));
  });
}

// Stores the batch's cache rows in a transaction of their own, after the
// batch: a failure there costs only the saving, never the batch.
void DuckWriter::store_cached_facts() {
  bool any = false;
  for (const auto& batch : sealed_) any = any || !batch->file_rows.cached_facts.empty();
  if (!any) return;
  duckdb::Connection& conn = connection_of(*session_);
  const auto stored = [&]() -> Expected<void, StoreError> {
    TAVRO_TRY(run(conn, "BEGIN TRANSACTION"));
    TAVRO_TRY(append_cached_facts());
    return run(conn, "COMMIT");
  }();
  if (!stored) {
    try {
      conn.Query("ROLLBACK");
    } catch (...) {
      // The saving is lost either way.
    }
  }
}

// Writes every kind of the sealed batches: with `append`, their folded rows
// appended straight into the tables, one statement per table for all of them
// (a table meets the batches' rows in batch order, as it would batch by
// batch); else each batch's buffers staged and merged, one batch after the
// other.
Expected<void, StoreError> DuckWriter::write_rows(bool append) {
  duckdb::Connection& conn = connection_of(*session_);
  const std::int64_t project = project_id_;
  const auto put_package = [project](duckdb::BaseAppender& a, const FileRows::Package& r) {
    append_int(a, r.id);
    append_int(a, project);
    append_text(a, r.import_path);
    append_text(a, r.module);
  };
  const auto put_file = [project](duckdb::BaseAppender& a, const FileRows::File& r) {
    append_int(a, r.id);
    append_int(a, project);
    append_text(a, r.path);
    if (r.package_id) {
      append_int(a, *r.package_id);
    } else {
      a.Append(nullptr);
    }
    append_text(a, r.content_hash);
    append_int(a, r.is_generated ? 1 : 0);
    append_text(a, r.language);
    append_int(a, r.line_count);
    append_int(a, r.size_bytes);
  };
  const auto put_content = [project](duckdb::BaseAppender& a, const FileRows::Content& r) {
    append_int(a, project);
    append_text(a, r.content_hash);
    a.Append<duckdb::Value>(blob(r.content));
    append_int(a, static_cast<std::int64_t>(r.content.size()));
    append_int(a, r.line_count);
    append_text(a, r.encoding);
  };
  const auto put_symbol = [project](duckdb::BaseAppender& a, const SymbolRow& r) {
    append_int(a, r.id);
    append_int(a, project);
    append_int(a, r.package_id);
    append_text(a, r.object_path);
    append_text(a, r.name);
    append_text(a, r.display_name);
    append_text(a, r.name_expanded);
    append_text(a, r.kind);
    append_text(a, r.receiver_type);
    append_text(a, r.signature_structured);
    append_text(a, r.doc);
    append_int(a, r.is_exported ? 1 : 0);
    append_int(a, r.is_test ? 1 : 0);
    append_text(a, r.body_hash);
    append_text(a, r.token_hash);
  };
  const auto put_range = [project](duckdb::BaseAppender& a, const SymbolRangeRow& r) {
    append_int(a, project);
    append_int(a, r.symbol_id);
    append_text(a, r.blob_hash);
    append_int(a, r.start_byte);
    append_int(a, r.end_byte);
    append_int(a, r.start_line);
    append_int(a, r.end_line);
  };
  const auto put_raw_call = [project](duckdb::BaseAppender& a, const RawCallRow& r) {
    append_int(a, project);
    append_text(a, r.caller_body_hash);
    append_text(a, r.language);
    append_text(a, r.raw_text);
    append_text(a, r.qualifier);
    append_text(a, r.callee_name);
    append_int(a, r.site_offset);
    a.Append<double>(static_cast<double>(r.confidence));
  };
  const auto put_region = [project](duckdb::BaseAppender& a, const RegionRow& r) {
    append_int(a, project);
    append_text(a, r.body_hash);
    append_text(a, r.region_key);
    append_optional(a, r.parent_region_key);
    append_text(a, r.kind);
    append_int(a, r.start_byte);
    append_int(a, r.end_byte);
    append_int(a, r.nesting);
    append_optional(a, r.decision_kind);
  };
  const auto put_local_metric = [project](duckdb::BaseAppender& a, const LocalMetricRow& r) {
    append_int(a, project);
    columns::append(a, r);
  };
  const auto put_field_use = [project](duckdb::BaseAppender& a, const FileRows::FieldUse& r) {
    append_int(a, project);
    append_int(a, r.package_id);
    append_text(a, r.type_object_path);
    append_text(a, r.method_body_hash);
    append_text(a, r.field_qname);
    append_text(a, r.access);
  };

  const auto put_import = [project](duckdb::BaseAppender& a, const ImportRow& r) {
    append_int(a, project);
    append_text(a, r.blob_hash);
    append_text(a, r.language);
    append_text(a, r.local_alias);
    append_text(a, r.target_module);
    append_text(a, r.imported_symbol);
    append_text(a, r.kind);
    append_int(a, r.is_default ? 1 : 0);
  };
  // Appended, each batch's imports are those its keys leave (see fold): an
  // import a transaction committing side by side holds is not merged again.
  std::vector<const ImportRow*> imports;
  for (const auto& batch : sealed_) {
    if (append) {
      imports.insert(imports.end(), batch->folded->imports.begin(), batch->folded->imports.end());
    } else {
      for (const ImportRow& row : batch->imports) imports.push_back(&row);
    }
  }
  if (!imports.empty()) {
    TAVRO_TRY(stage_and_merge(conn, kImportStage, imports, put_import));
    TAVRO_TRY(drop_stage(conn, kImportStage));
  }

  if (append) {
    // The folded rows of one kind, batch after batch.
    const auto parts = [&](auto member) {
      std::vector<const std::remove_cvref_t<decltype(Folded{}.*member)>*> out;
      for (const auto& batch : sealed_) out.push_back(&(*batch->folded.*member));
      return out;
    };
    TAVRO_TRY(append_parts(conn, kPackageStage, parts(&Folded::packages), put_package));
    TAVRO_TRY(append_parts(conn, kFileStage, parts(&Folded::files), put_file));
    TAVRO_TRY(append_parts(conn, kFileContentStage, parts(&Folded::contents), put_content));
    TAVRO_TRY(append_parts(conn, kSymbolStage, parts(&Folded::symbols), put_symbol));
    TAVRO_TRY(append_parts(conn, kSymbolRangeStage, parts(&Folded::symbol_ranges), put_range));
    TAVRO_TRY(append_parts(conn, kRawCallStage, parts(&Folded::raw_calls), put_raw_call));
    TAVRO_TRY(append_parts(conn, kRegionStage, parts(&Folded::regions), put_region));
    TAVRO_TRY(append_parts(conn, local_metric_stage(), parts(&Folded::local_metrics), put_local_metric));
    return append_parts(conn, kFieldUseStage, parts(&Folded::field_uses), put_field_use);
  }
  const auto merge = [&](const Stage& stage, const auto& rows, auto append_row) -> Expected<void, StoreError> {
    if (rows.empty()) return {};
    TAVRO_TRY(stage_and_merge(conn, stage, rows, append_row));
    return drop_stage(conn, stage);
  };
  for (const auto& batch : sealed_) {
    const FileRows& per_file = batch->file_rows;
    TAVRO_TRY(merge(kPackageStage, per_file.packages, put_package));
    TAVRO_TRY(merge(kFileStage, per_file.files, put_file));
    TAVRO_TRY(merge(kFileContentStage, per_file.contents, put_content));
    if (!batch->symbols.empty()) {
      // Ranges are merged while the symbols' staging table still stands.
      TAVRO_TRY(stage_and_merge(conn, kSymbolStage, batch->symbols, put_symbol));
      TAVRO_TRY(stage_and_merge(conn, kSymbolRangeStage, batch->symbol_ranges, put_range));
      TAVRO_TRY(drop_stage(conn, kSymbolRangeStage));
      TAVRO_TRY(drop_stage(conn, kSymbolStage));
    }
    TAVRO_TRY(merge(kRawCallStage, batch->raw_calls, put_raw_call));
    TAVRO_TRY(merge(kRegionStage, batch->regions, put_region));
    TAVRO_TRY(merge(local_metric_stage(), batch->local_metrics, put_local_metric));
    TAVRO_TRY(merge(kFieldUseStage, per_file.field_uses, put_field_use));
  }
  return {};
}

namespace {

// Groups a batch's rows by their key as the merging statements do: the first
// row of a key (in batch order) is kept and later ones are merged into it;
// keys an earlier batch of this run wrote are left out.
template <class Row, class WriteKey, class Merge>
void group_by_key(const std::vector<Row>& rows, const KeyDigests& written, std::vector<Row>& kept_rows,
                  std::vector<KeyDigest>& kept_keys, WriteKey write_key, Merge merge) {
  std::unordered_map<std::string, std::size_t> at;
  for (const Row& r : rows) {
    std::string key;
    write_key(key, r);
    const KeyDigest digest = key_digest(key);
    if (written.contains(digest)) continue;
    const auto [it, first] = at.try_emplace(std::move(key), kept_rows.size());
    if (first) {
      kept_rows.push_back(r);
      kept_keys.push_back(digest);
      continue;
    }
    merge(kept_rows[it->second], r);
  }
}

}  // namespace

DuckWriter::Folded DuckWriter::fold(const Batch& batch) const {
  const FreshRunKeys::Sets& run = *fresh_->sets_;
  const FileRows& per_file = batch.file_rows;
  Folded f;
  for (const FileRows::Package& r : per_file.packages) {
    if (!run.packages.contains(r.id)) f.packages.push_back(&r);
  }
  for (const FileRows::File& r : per_file.files) {
    if (run.files.contains(r.id)) {
      f.file_written_before = true;
    } else {
      f.files.push_back(&r);
    }
  }
  for (const FileRows::Content& r : per_file.contents) {
    if (!run.contents.contains(key_digest(r.content_hash))) f.contents.push_back(&r);
  }
  for (const FileRows::FieldUse& r : per_file.field_uses) {
    if (!run.field_uses.contains(key_digest(r.key))) f.field_uses.push_back(&r);
  }
  // Copies of one file bind the same imports. Left in two transactions that
  // commit side by side, neither sees the other's row while it merges, and the
  // second is refused at commit, after its rows reached the tables: the
  // engine's undo of them leaves the text columns' next rows run together
  // with the undone texts.
  std::unordered_set<std::string> batch_imports;
  for (const ImportRow& r : batch.imports) {
    std::string key;
    key_part(key, r.blob_hash);
    key_part(key, r.local_alias);
    key_part(key, r.target_module);
    key_part(key, r.imported_symbol);
    const KeyDigest digest = key_digest(key);
    if (run.imports.contains(digest)) continue;
    f.imports.push_back(&r);
    if (batch_imports.insert(std::move(key)).second) f.import_keys.push_back(digest);
  }

  // Symbols by id: the smallest of every text and of the package id, the
  // largest of the two flags.
  std::unordered_map<std::int64_t, std::size_t> symbol_at;
  for (const SymbolRow& r : batch.symbols) {
    if (run.symbols.contains(r.id)) continue;
    const auto [at, first] = symbol_at.try_emplace(r.id, f.symbols.size());
    if (first) {
      f.symbols.push_back(r);
      continue;
    }
    SymbolRow& kept = f.symbols[at->second];
    keep_min(kept.package_id, r.package_id);
    keep_min(kept.object_path, r.object_path);
    keep_min(kept.name, r.name);
    keep_min(kept.display_name, r.display_name);
    keep_min(kept.name_expanded, r.name_expanded);
    keep_min(kept.kind, r.kind);
    keep_min(kept.receiver_type, r.receiver_type);
    keep_min(kept.signature_structured, r.signature_structured);
    keep_min(kept.doc, r.doc);
    keep_max(kept.is_exported, r.is_exported);
    keep_max(kept.is_test, r.is_test);
    keep_min(kept.body_hash, r.body_hash);
    keep_min(kept.token_hash, r.token_hash);
  }

  // Ranges by symbol and blob: the union of the spans.
  group_by_key(
      batch.symbol_ranges, run.symbol_ranges, f.symbol_ranges, f.range_keys,
      [](std::string& key, const SymbolRangeRow& r) {
        key_number(key, r.symbol_id);
        key_part(key, r.blob_hash);
      },
      [](SymbolRangeRow& kept, const SymbolRangeRow& r) {
        keep_min(kept.start_byte, r.start_byte);
        keep_max(kept.end_byte, r.end_byte);
        keep_min(kept.start_line, r.start_line);
        keep_max(kept.end_line, r.end_line);
      });

  // Raw calls by caller, site and callee: the smallest texts, the highest
  // confidence.
  group_by_key(
      batch.raw_calls, run.raw_calls, f.raw_calls, f.raw_call_keys,
      [](std::string& key, const RawCallRow& r) {
        key_part(key, r.caller_body_hash);
        key_number(key, r.site_offset);
        key_part(key, r.callee_name);
      },
      [](RawCallRow& kept, const RawCallRow& r) {
        keep_min(kept.language, r.language);
        keep_min(kept.raw_text, r.raw_text);
        keep_min(kept.qualifier, r.qualifier);
        keep_max(kept.confidence, r.confidence);
      });

  // Regions by body and key: the smallest parent, kind, start and decision,
  // the largest end and nesting.
  group_by_key(
      batch.regions, run.regions, f.regions, f.region_keys,
      [](std::string& key, const RegionRow& r) {
        key_part(key, r.body_hash);
        key_part(key, r.region_key);
      },
      [](RegionRow& kept, const RegionRow& r) {
        keep_min(kept.parent_region_key, r.parent_region_key);
        keep_min(kept.kind, r.kind);
        keep_min(kept.start_byte, r.start_byte);
        keep_max(kept.end_byte, r.end_byte);
        keep_max(kept.nesting, r.nesting);
        keep_min(kept.decision_kind, r.decision_kind);
      });

  // Local metrics by body: the largest of each.
  std::unordered_map<std::string_view, std::size_t> metric_at;
  for (const LocalMetricRow& r : batch.local_metrics) {
    if (run.local_metrics.contains(key_digest(r.body_hash))) continue;
    const auto [at, first] = metric_at.try_emplace(r.body_hash, f.local_metrics.size());
    if (first) {
      f.local_metrics.push_back(r);
      continue;
    }
    LocalMetricRow& kept = f.local_metrics[at->second];
    for_each_field<model::LocalMetrics>(
        [&](const auto& field) { keep_max(kept.metrics.*field.member, r.metrics.*field.member); });
  }
  return f;
}

// Rows written at once (a single-row statement that passed) are part of the
// transaction but not of the buffers: a batch holding one is never redone.
// A file row already written needs the upsert.
bool DuckWriter::can_append() const {
  if (wrote_immediately_) return false;
  for (const auto& batch : sealed_) {
    if (!batch->folded || batch->folded->file_written_before) return false;
  }
  return true;
}

void DuckWriter::seal_batch() {
  if (!open()) return;
  // Folded now, against the keys of every batch sealed before it, exactly as
  // if the batches before it had committed on their own.
  if (fresh_ != nullptr) {
    std::lock_guard lock(fresh_->sets_->mutex);
    batch_->folded = fold(*batch_);
    remember_keys(*batch_->folded);
  }
  sealed_.push_back(std::exchange(batch_, std::make_unique<Batch>()));
}

void DuckWriter::remember_keys(const Folded& f) {
  FreshRunKeys::Sets& run = *fresh_->sets_;
  for (const FileRows::Package* r : f.packages) run.packages.insert(r->id);
  for (const FileRows::File* r : f.files) run.files.insert(r->id);
  for (const FileRows::Content* r : f.contents) run.contents.insert(key_digest(r->content_hash));
  for (const FileRows::FieldUse* r : f.field_uses) run.field_uses.insert(key_digest(r->key));
  for (const SymbolRow& r : f.symbols) run.symbols.insert(r.id);
  for (const KeyDigest& key : f.range_keys) run.symbol_ranges.insert(key);
  for (const KeyDigest& key : f.raw_call_keys) run.raw_calls.insert(key);
  for (const KeyDigest& key : f.region_keys) run.regions.insert(key);
  for (const LocalMetricRow& r : f.local_metrics) run.local_metrics.insert(key_digest(r.body_hash));
  for (const KeyDigest& key : f.import_keys) run.imports.insert(key);
}

void DuckWriter::forget_keys(const Folded& f) {
  FreshRunKeys::Sets& run = *fresh_->sets_;
  std::lock_guard lock(run.mutex);
  for (const FileRows::Package* r : f.packages) run.packages.erase(r->id);
  for (const FileRows::File* r : f.files) run.files.erase(r->id);
  for (const FileRows::Content* r : f.contents) run.contents.erase(key_digest(r->content_hash));
  for (const FileRows::FieldUse* r : f.field_uses) run.field_uses.erase(key_digest(r->key));
  for (const SymbolRow& r : f.symbols) run.symbols.erase(r.id);
  for (const KeyDigest& key : f.range_keys) run.symbol_ranges.erase(key);
  for (const KeyDigest& key : f.raw_call_keys) run.raw_calls.erase(key);
  for (const KeyDigest& key : f.region_keys) run.regions.erase(key);
  for (const LocalMetricRow& r : f.local_metrics) run.local_metrics.erase(key_digest(r.body_hash));
  for (const KeyDigest& key : f.import_keys) run.imports.erase(key);
}

Expected<WriteCounts, StoreError> DuckWriter::commit() && {
  if (!open()) return unexpected(StoreError::duckdb("the index writer is already closed"));
  // A queued writer committed on its own commits once the queue is idle.
  if (first_error_ || session() == nullptr) {
    StoreError error = std::move(*first_error_);
    rollback();
    return unexpected(std::move(error));
  }
  // Prepared statements hold the context; they are done once the buffers flush.
  statements_.reset();
  seal_batch();
  return commit_sealed(nullptr, [] { return true; });
}

// Commits the sealed batches once `turn` returns, which is when every
// transaction committed before this one has; when it returns false they did
// not, and this one is rolled back. `begin_on` is a queued writer's
// connection: the transaction begins there before its rows are appended, but
// only after `turn` when they are merged, so that a merge meets the rows of
// every earlier transaction.
Expected<WriteCounts, StoreError> DuckWriter::commit_sealed(Session* begin_on, const std::function<bool()>& turn) {
  if (first_error_) {
    StoreError error = std::move(*first_error_);
    rollback();
    return unexpected(std::move(error));
  }
  const auto begin = [&]() -> Expected<void, StoreError> {
    if (begin_on == nullptr) return {};
    session_ = *begin_on;
    queue_ = nullptr;
    return run(connection_of(*session_), "BEGIN TRANSACTION");
  };
  const auto fail = [&](StoreError error) -> Expected<WriteCounts, StoreError> {
    rollback();
    return unexpected(std::move(error));
  };
  const auto not_in_turn = [] { return StoreError::duckdb("an earlier transaction of the index run did not commit"); };
  bool committed = false;
  if (fresh_ != nullptr && can_append()) {
    if (auto begun = begin(); !begun) return fail(std::move(begun).error());
    // The cache rows go with the batches here: should they fail, so do the
    // batches, which are then merged and the rows stored after them as usual.
    const auto append_all = [&]() -> Expected<void, StoreError> {
      TAVRO_TRY(write_rows(true));
      return append_cached_facts();
    };
    const bool appended = append_all().has_value();
    if (!turn()) return fail(not_in_turn());
    committed = appended && run(connection_of(*session_), "COMMIT").has_value();
    if (committed) {
      std::lock_guard lock(fresh_->sets_->mutex);
      fresh_->sets_->appended_batches += sealed_.size();
    } else {
      // The engine refused a row (one whose key another project holds, or a
      // value its column cannot take). Merging the batches instead skips or
      // reports it exactly as it always does.
      try {
        connection_of(*session_).Query("ROLLBACK");
      } catch (...) {
        // A failed commit has rolled back already.
      }
      if (auto begun = run(connection_of(*session_), "BEGIN TRANSACTION"); !begun) return fail(std::move(begun).error());
    }
  } else {
    if (!turn()) return fail(not_in_turn());
    if (auto begun = begin(); !begun) return fail(std::move(begun).error());
  }
  if (!committed) {
    // Merged one batch after the other, each meets the rows of the ones
    // before it as stored rows, as it would in a transaction of its own.
    const auto merge_all = [&]() -> Expected<void, StoreError> {
      TAVRO_TRY(write_rows(false));
      return run(connection_of(*session_), "COMMIT");
    };
    if (auto merged = merge_all(); !merged) return fail(std::move(merged).error());
    store_cached_facts();
  }
  session_.reset();
  batch_.reset();
  sealed_.clear();
  return counts_;
}

// One transaction handed over, from its hand-over until its outcome is taken.
struct CommitQueueSlot {
  enum class Stage { Queued, Committing, Ended, Stopped };
  Stage stage = Stage::Queued;
  std::optional<DuckWriter> writer;  // while queued
  std::optional<Expected<WriteCounts, StoreError>> outcome;  // once ended
};

struct CommitQueue::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CommitQueueSlot> slots;  // handed over and not taken, oldest first
  std::uint64_t first = 0;            // the number of the oldest slot
  std::uint64_t next = 0;             // the slot a thread of the queue takes next
  std::uint64_t ended = 0;            // every transaction before this one has ended: its turn
  bool stopped = false;
  bool closing = false;

  bool busy() const {
    return std::any_of(slots.begin(), slots.end(), [](const CommitQueueSlot& slot) {
      return slot.stage == CommitQueueSlot::Stage::Queued || slot.stage == CommitQueueSlot::Stage::Committing;
    });
  }
  std::size_t in_flight() const {
    return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](const CommitQueueSlot& slot) {
      return slot.stage == CommitQueueSlot::Stage::Queued || slot.stage == CommitQueueSlot::Stage::Committing;
    }));
  }
  // Records the outcome of slot `number`, whose turn has come: a failure ends
  // the run, so nothing after it may commit.
  void end(std::uint64_t number, Expected<WriteCounts, StoreError> outcome) {
    if (!outcome) stopped = true;
    CommitQueueSlot& slot = slots[number - first];
    slot.stage = CommitQueueSlot::Stage::Ended;
    slot.outcome = std::move(outcome);
    ended = number + 1;
  }
};

CommitQueue::CommitQueue(Store& store) : store_(&store), state_(std::make_unique<State>()) {}

std::unique_ptr<CommitQueue> CommitQueue::start(Store& store, unsigned connections) {
  std::unique_ptr<CommitQueue> queue(new CommitQueue(store));
  for (unsigned i = 0; i < connections; ++i) {
    auto side = store.another_session();
    if (!side) break;
    queue->connections_.push_back(std::move(*side));
  }
  for (auto& connection : queue->connections_) {
    queue->threads_.emplace_back([q = queue.get(), s = connection.session()] { q->work(s); });
  }
  return queue;
}

CommitQueue::~CommitQueue() {
  stop();
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  threads_.clear();  // joins them before their connections close
}

Expected<DuckWriter, StoreError> CommitQueue::writer(std::int64_t project_id, FreshRunKeys* fresh) {
  if (fresh != nullptr && !connections_.empty()) return DuckWriter(std::nullopt, this, project_id, fresh);
  return DuckWriter::begin(store_session_when_idle(), project_id, fresh);
}

Session CommitQueue::store_session_when_idle() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->busy(); });
  return store_->session();
}

void CommitQueue::submit(DuckWriter writer) {
  State& state = *state_;
  if (writer.session_ || writer.queue_ == nullptr) {
    // A writer of the store's connection, begun once the queue was idle.
    bool stopped = false;
    {
      std::lock_guard lock(state.mutex);
      stopped = state.stopped;
    }
    std::optional<Expected<WriteCounts, StoreError>> outcome;
    if (!stopped) outcome = std::move(writer).commit();
    std::lock_guard lock(state.mutex);
    const std::uint64_t number = state.first + state.slots.size();
    state.slots.emplace_back();
    state.next = number + 1;
    if (outcome) {
      state.end(number, std::move(*outcome));
    } else {
      state.slots.back().stage = CommitQueueSlot::Stage::Stopped;
    }
    state.changed.notify_all();
    return;
  }
  // Folded here, in hand-over order, against the keys of every batch before.
  writer.statements_.reset();
  writer.seal_batch();
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&] { return state.stopped || state.in_flight() < connections_.size(); });
  state.slots.emplace_back();
  if (state.stopped) {
    state.slots.back().stage = CommitQueueSlot::Stage::Stopped;
    lock.unlock();
    return;  // the writer rolls back as it goes
  }
  state.slots.back().writer.emplace(std::move(writer));
  lock.unlock();
  state.changed.notify_all();
}

void CommitQueue::work(Session session) {
  State& state = *state_;
  for (;;) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] {
      return state.closing || (!state.stopped && state.next < state.first + state.slots.size());
    });
    if (state.closing) return;
    const std::uint64_t number = state.next++;
    CommitQueueSlot& slot = state.slots[number - state.first];
    slot.stage = CommitQueueSlot::Stage::Committing;
    DuckWriter writer = std::move(*slot.writer);
    slot.writer.reset();
    lock.unlock();

    bool in_turn = false;  // the transactions before this one have ended
    bool stopped = false;
    const auto wait_turn = [&] {
      std::unique_lock turn_lock(state.mutex);
      state.changed.wait(turn_lock, [&] { return state.ended == number || state.stopped; });
      in_turn = true;
      stopped = state.stopped;
      return !stopped;
    };
    Expected<WriteCounts, StoreError> outcome = writer.commit_sealed(&session, wait_turn);
    // A failure before its turn is told in its turn: the transactions before
    // it still commit.
    if (!in_turn) wait_turn();
    lock.lock();
    if (stopped) {
      slot.stage = CommitQueueSlot::Stage::Stopped;
    } else {
      state.end(number, std::move(outcome));
    }
    lock.unlock();
    state.changed.notify_all();
  }
}

std::optional<Expected<WriteCounts, StoreError>> CommitQueue::take(bool wait) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (state.slots.empty() || state.slots.front().stage == CommitQueueSlot::Stage::Stopped) return std::nullopt;
    if (state.slots.front().stage == CommitQueueSlot::Stage::Ended) break;
    if (!wait) return std::nullopt;
    state.changed.wait(lock);
  }
  Expected<WriteCounts, StoreError> outcome = std::move(*state.slots.front().outcome);
  state.slots.pop_front();
  ++state.first;
  return outcome;
}

void CommitQueue::stop() {
  State& state = *state_;
  std::vector<DuckWriter> queued;  // rolled back once the lock is released
  {
    std::unique_lock lock(state.mutex);
    state.stopped = true;
    for (CommitQueueSlot& slot : state.slots) {
      if (slot.stage != CommitQueueSlot::Stage::Queued) continue;
      slot.stage = CommitQueueSlot::Stage::Stopped;
      queued.push_back(std::move(*slot.writer));
      slot.writer.reset();
    }
    state.changed.notify_all();
    state.changed.wait(lock, [&] { return !state.busy(); });
  }
}

}  // namespace tavro::store
