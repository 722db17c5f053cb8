#include "tavro/store/writer.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "duckdb.hpp"
#include "tavro/store/engine.hpp"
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


// Staging tables live in the connection's temporary catalog; they are always
// named with it, since an unqualified name resolves to the attached store.
struct Stage {
  const char* table;
  const char* columns;
  const char* merge;
};

// The per-file rows are folded to one per key before staging (see FileRows),
// so no statement meets a key twice.
constexpr Stage kPackageStage = {
    "temp_index_packages",
    "id BIGINT NOT NULL, project_id BIGINT NOT NULL, import_path TEXT NOT NULL, module TEXT NOT NULL",
    "INSERT INTO packages (id, project_id, import_path, module) "
    "SELECT id, project_id, import_path, module FROM temp.main.temp_index_packages ON CONFLICT DO NOTHING"};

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
    "language = excluded.language, line_count = excluded.line_count, size_bytes = excluded.size_bytes"};

constexpr Stage kFileContentStage = {
    "temp_index_file_contents",
    "project_id BIGINT NOT NULL, content_hash TEXT NOT NULL, content BLOB NOT NULL, size BIGINT NOT NULL, "
    "line_count BIGINT NOT NULL, encoding TEXT NOT NULL",
    "INSERT INTO file_contents (project_id, content_hash, content, size, line_count, encoding) "
    "SELECT project_id, content_hash, content, size, line_count, encoding "
    "FROM temp.main.temp_index_file_contents ON CONFLICT DO NOTHING"};

// Cached facts are folded to the first put per key as well.
constexpr Stage kCachedFactsStage = {
    "temp_index_parse_cache",
    "repo_id TEXT NOT NULL, rel_path TEXT NOT NULL, content_hash TEXT NOT NULL, facts BLOB NOT NULL",
    "INSERT INTO parse_cache (repo_id, rel_path, content_hash, facts) "
    "SELECT repo_id, rel_path, content_hash, facts FROM temp.main.temp_index_parse_cache ON CONFLICT DO NOTHING"};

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
    "FROM temp.main.temp_index_symbols GROUP BY id, project_id ON CONFLICT (id) DO NOTHING"};

constexpr Stage kSymbolRangeStage = {
    "temp_index_symbol_ranges",
    "project_id BIGINT NOT NULL, symbol_id BIGINT NOT NULL, blob_hash TEXT NOT NULL, "
    "start_byte BIGINT NOT NULL, end_byte BIGINT NOT NULL, start_line BIGINT NOT NULL, end_line BIGINT NOT NULL",
    "INSERT INTO symbol_ranges (project_id, symbol_id, blob_hash, start_byte, end_byte, start_line, end_line) "
    "SELECT project_id, symbol_id, blob_hash, min(start_byte), max(end_byte), min(start_line), max(end_line) "
    "FROM temp.main.temp_index_symbol_ranges GROUP BY project_id, symbol_id, blob_hash "
    "ON CONFLICT (symbol_id, blob_hash) DO NOTHING"};

constexpr Stage kRawCallStage = {
    "temp_index_raw_calls",
    "project_id BIGINT NOT NULL, caller_body_hash TEXT NOT NULL, language TEXT NOT NULL, raw_text TEXT NOT NULL, "
    "qualifier TEXT NOT NULL, callee_name TEXT NOT NULL, site_offset BIGINT NOT NULL, confidence DOUBLE NOT NULL",
    "INSERT INTO raw_calls (project_id, caller_body_hash, site_offset, callee_name, language, raw_text, "
    "qualifier, confidence) "
    "SELECT project_id, caller_body_hash, site_offset, callee_name, min(language), min(raw_text), "
    "min(qualifier), max(confidence) FROM temp.main.temp_index_raw_calls "
    "GROUP BY project_id, caller_body_hash, site_offset, callee_name "
    "ON CONFLICT (project_id, caller_body_hash, site_offset, callee_name) DO NOTHING"};

constexpr Stage kRegionStage = {
    "temp_index_regions",
    "project_id BIGINT NOT NULL, body_hash TEXT NOT NULL, region_key TEXT NOT NULL, parent_region_key TEXT, "
    "kind TEXT NOT NULL, start_byte BIGINT NOT NULL, end_byte BIGINT NOT NULL, nesting BIGINT NOT NULL, "
    "decision_kind TEXT",
    "INSERT INTO region_spans (project_id, body_hash, region_key, parent_region_key, kind, start_byte, "
    "end_byte, nesting, decision_kind) "
    "SELECT project_id, body_hash, region_key, min(parent_region_key), min(kind), min(start_byte), "
    "max(end_byte), max(nesting), min(decision_kind) FROM temp.main.temp_index_regions "
    "GROUP BY project_id, body_hash, region_key ON CONFLICT (project_id, body_hash, region_key) DO NOTHING"};

constexpr Stage kLocalMetricStage = {
    "temp_index_local_metrics",
    "project_id BIGINT NOT NULL, body_hash TEXT NOT NULL, cyclomatic BIGINT NOT NULL, cognitive BIGINT NOT NULL, "
    "nesting BIGINT NOT NULL, essential BIGINT NOT NULL, halstead_volume DOUBLE NOT NULL, "
    "halstead_difficulty DOUBLE NOT NULL, loc_physical BIGINT NOT NULL, lines_effective BIGINT NOT NULL, "
    "side_effect_score DOUBLE NOT NULL, goroutine_count BIGINT NOT NULL, defer_count BIGINT NOT NULL, "
    "error_check_ratio DOUBLE NOT NULL",
    "INSERT INTO local_symbol_metrics (project_id, body_hash, cyclomatic, cognitive, nesting, essential, "
    "halstead_volume, halstead_difficulty, loc_physical, lines_effective, side_effect_score, goroutine_count, "
    "defer_count, error_check_ratio) "
    "SELECT project_id, body_hash, max(cyclomatic), max(cognitive), max(nesting), max(essential), "
    "max(halstead_volume), max(halstead_difficulty), max(loc_physical), max(lines_effective), "
    "max(side_effect_score), max(goroutine_count), max(defer_count), max(error_check_ratio) "
    "FROM temp.main.temp_index_local_metrics GROUP BY project_id, body_hash "
    "ON CONFLICT (project_id, body_hash) DO NOTHING"};

constexpr auto kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// What the engine takes into an INTEGER column and as text.
bool fits_integer(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

bool fits_integer(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}

bool valid_text(std::string_view s) { return duckdb::Value::StringIsValid(s.data(), s.size()); }

void bump(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

using Params = duckdb::vector<duckdb::Value>;

duckdb::Value text(std::string_view s) { return duckdb::Value(std::string(s)); }

duckdb::Value blob(std::string_view bytes) {
  return duckdb::Value::BLOB(reinterpret_cast<duckdb::const_data_ptr_t>(bytes.data()), bytes.size());
}

void append_text(duckdb::Appender& appender, const std::string& s) {
  appender.Append(s.data(), static_cast<std::uint32_t>(s.size()));
}

void append_optional(duckdb::Appender& appender, const std::optional<std::string>& s) {
  if (s) {
    append_text(appender, *s);
  } else {
    appender.Append(nullptr);
  }
}

void append_int(duckdb::Appender& appender, std::int64_t value) { appender.Append<std::int64_t>(value); }

Expected<void, StoreError> run(duckdb::Connection& conn, const std::string& sql) {
  TAVRO_TRY(engine::query(conn, sql));
  return {};
}

// Stages `rows` in a fresh temporary table and merges them into the target.
template <class Row, class AppendRow>
Expected<void, StoreError> stage_and_merge(duckdb::Connection& conn, const Stage& stage,
                                           const std::vector<Row>& rows, AppendRow append_row) {
  TAVRO_TRY(run(conn, std::string("DROP TABLE IF EXISTS temp.main.") + stage.table));
  TAVRO_TRY(run(conn, std::string("CREATE TEMP TABLE ") + stage.table + " (" + stage.columns + ")"));
  try {
    duckdb::Appender appender(conn, "temp", "main", stage.table);
    for (const Row& row : rows) {
      appender.BeginRow();
      append_row(appender, row);
      appender.EndRow();
    }
    appender.Close();
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return run(conn, stage.merge);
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

// Packages, files and file contents of the batch, one row per key, folded
// as the calls come in so that merging them at commit leaves what writing
// them one at a time would have left: a package or a content keeps its first
// write (a later one meets the conflict and changes nothing); a file keeps
// the path of its first write, the last package id given and the last value
// of every other column, as the upsert would after each write in turn.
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
    key.reserve(repo_id.size() + rel_path.size() + content_hash.size() + 2);
    key.append(repo_id).push_back('\0');
    key.append(rel_path).push_back('\0');
    key.append(content_hash);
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

DuckWriter::DuckWriter(duckdb::Connection& connection, std::int64_t project_id)
    : conn_(&connection),
      project_id_(project_id),
      statements_(std::make_unique<Statements>()),
      file_rows_(std::make_unique<FileRows>()) {}

DuckWriter::DuckWriter(DuckWriter&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      project_id_(other.project_id_),
      first_error_(std::move(other.first_error_)),
      statements_(std::move(other.statements_)),
      file_rows_(std::move(other.file_rows_)),
      symbols_(std::move(other.symbols_)),
      symbol_ranges_(std::move(other.symbol_ranges_)),
      raw_calls_(std::move(other.raw_calls_)),
      regions_(std::move(other.regions_)),
      local_metrics_(std::move(other.local_metrics_)),
      counts_(other.counts_) {}

DuckWriter::~DuckWriter() { rollback(); }

Expected<DuckWriter, StoreError> DuckWriter::begin(duckdb::Connection& connection, std::int64_t project_id) {
  TAVRO_TRY(run(connection, "BEGIN TRANSACTION"));
  return DuckWriter(connection, project_id);
}

Expected<DuckWriter, StoreError> Store::writer(std::int64_t project_id) {
  return DuckWriter::begin(connection(), project_id);
}

void DuckWriter::rollback() {
  if (conn_ == nullptr) return;
  // Prepared statements belong to the connection's context; release them first.
  statements_.reset();
  try {
    conn_->Query("ROLLBACK");
  } catch (...) {
    // Nothing more can be done: the transaction is abandoned either way.
  }
  conn_ = nullptr;
}

void DuckWriter::keep_first_error(StoreError error) {
  if (!first_error_) first_error_ = std::move(error);
}

void DuckWriter::file_content(std::string_view content_hash, std::string_view content,
                              std::uint32_t line_count, std::string_view encoding) {
  if (conn_ == nullptr) return;
  if (fits_integer(project_id_) && valid_text(content_hash) && valid_text(encoding) &&
      fits_integer(std::uint64_t{content.size()}) && fits_integer(std::uint64_t{line_count})) {
    file_rows_->add_content(content_hash, content, line_count, encoding);
    return;
  }
  auto done = Statements::execute(*conn_, statements_->file_content, kInsertFileContent, [&] {
    return Params{duckdb::Value::BIGINT(project_id_), text(content_hash), blob(content),
                  duckdb::Value::BIGINT(static_cast<std::int64_t>(content.size())),
                  duckdb::Value::BIGINT(line_count), text(encoding)};
  });
  if (!done) keep_first_error(std::move(done).error());
}

void DuckWriter::local_metric(const LocalMetricInput& m) {
  local_metrics_.push_back(LocalMetricRow{std::string(m.body_hash), m.cyclomatic, m.cognitive, m.nesting,
                                          m.essential, m.halstead_volume, m.halstead_difficulty,
                                          m.loc_physical, m.lines_effective, m.side_effect_score,
                                          m.goroutine_count, m.defer_count, m.error_check_ratio});
  bump(counts_.local_metrics);
}

std::int64_t DuckWriter::file(const FileInput& f) {
  const std::int64_t id = file_entity_id(project_id_, f.path);
  if (conn_ == nullptr) return id;
  if (fits_integer(project_id_) && valid_text(f.path) && valid_text(f.language) && valid_text(f.content_hash) &&
      fits_integer(std::uint64_t{f.line_count})) {
    file_rows_->add_file(id, f);
    bump(counts_.files);
    return id;
  }
  auto done = Statements::execute(*conn_, statements_->file, kUpsertFile, [&] {
    return Params{duckdb::Value::BIGINT(id), duckdb::Value::BIGINT(project_id_), text(f.path),
                  f.package_id ? duckdb::Value::BIGINT(*f.package_id) : duckdb::Value(duckdb::LogicalType::BIGINT),
                  text(f.content_hash), duckdb::Value::BIGINT(f.is_generated ? 1 : 0), text(f.language),
                  duckdb::Value::BIGINT(f.line_count),
                  duckdb::Value::BIGINT(static_cast<std::int64_t>(std::min(f.size_bytes, kMaxSize)))};
  });
  if (done) {
    bump(counts_.files);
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
  regions_.push_back(RegionRow{std::string(r.body_hash), std::string(r.region_key), owned(r.parent_region_key),
                               std::string(r.kind), r.start_byte, r.end_byte, r.nesting, owned(r.decision_kind)});
  bump(counts_.regions);
}

std::int64_t DuckWriter::symbol(const SymbolInput& s) {
  const std::int64_t id = symbol_entity_id(project_id_, s.package_id, s.object_path, s.body_hash);
  symbols_.push_back(SymbolRow{id, s.package_id, std::string(s.object_path), std::string(s.name),
                               std::string(s.display_name), std::string(s.name_expanded),
                               std::string(model::to_string(s.kind)), std::string(s.receiver_type),
                               std::string(s.signature_structured), std::string(s.doc), s.is_exported,
                               s.is_test, std::string(s.body_hash), std::string(s.token_hash)});
  symbol_ranges_.push_back(
      SymbolRangeRow{id, std::string(s.blob_hash), s.start_byte, s.end_byte, s.start_line, s.end_line});
  bump(counts_.symbols);
  return id;
}

std::int64_t DuckWriter::package(const PackageInput& p) {
  const std::int64_t id = package_entity_id(project_id_, p.import_path);
  if (conn_ == nullptr) return id;
  if (fits_integer(project_id_) && valid_text(p.import_path) && valid_text(p.module)) {
    file_rows_->add_package(id, p);
    bump(counts_.packages);
    return id;
  }
  auto done = Statements::execute(*conn_, statements_->package, kInsertPackage, [&] {
    return Params{duckdb::Value::BIGINT(id), duckdb::Value::BIGINT(project_id_), text(p.import_path),
                  text(p.module)};
  });
  if (done) {
    bump(counts_.packages);
  } else {
    keep_first_error(std::move(done).error());
  }
  return id;
}

void DuckWriter::raw_call(const RawCallInput& c) {
  raw_calls_.push_back(RawCallRow{std::string(c.caller_body_hash), std::string(c.language),
                                  std::string(c.raw_text), std::string(c.qualifier),
                                  std::string(c.callee_name), c.site_offset, c.confidence});
  bump(counts_.raw_calls);
}

void DuckWriter::field_use(const FieldUseInput& u) {
  if (conn_ == nullptr) return;
  auto done = Statements::execute(*conn_, statements_->field_use, kInsertFieldUse, [&] {
    return Params{duckdb::Value::BIGINT(project_id_), duckdb::Value::BIGINT(u.package_id),
                  text(u.type_object_path), text(u.method_body_hash), text(u.field_qname), text(u.access)};
  });
  if (done) {
    bump(counts_.field_uses);
  } else {
    keep_first_error(std::move(done).error());
  }
}

std::optional<std::string> DuckWriter::cached_facts(std::string_view repo_id, std::string_view rel_path,
                                                    std::string_view content_hash) {
  if (conn_ == nullptr) return std::nullopt;
  if (const std::string* pending = file_rows_->find_facts(repo_id, rel_path, content_hash)) return *pending;
  auto result = Statements::execute(*conn_, statements_->select_facts, kSelectCachedFacts, [&] {
    return Params{text(repo_id), text(rel_path), text(content_hash)};
  });
  if (!result || (*result)->RowCount() == 0) return std::nullopt;
  try {
    const duckdb::Value value = (*result)->GetValue(0, 0);
    if (value.IsNull()) return std::nullopt;
    const auto type = value.type().id();
    if (type != duckdb::LogicalTypeId::BLOB && type != duckdb::LogicalTypeId::VARCHAR) return std::nullopt;
    return duckdb::StringValue::Get(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void DuckWriter::put_cached_facts(std::string_view repo_id, std::string_view rel_path,
                                  std::string_view content_hash, std::string_view facts) {
  if (conn_ == nullptr) return;
  // A cache row that cannot be written is only a missed saving.
  if (valid_text(repo_id) && valid_text(rel_path) && valid_text(content_hash)) {
    file_rows_->add_facts(repo_id, rel_path, content_hash, facts);
  }
}

// Stores the batch's cache rows in a transaction of their own, after the
// batch: a failure there costs only the saving, never the batch.
void DuckWriter::store_cached_facts() {
  const std::vector<FileRows::CachedFacts>& rows = file_rows_->cached_facts;
  if (rows.empty()) return;
  duckdb::Connection& conn = *conn_;
  const auto stored = [&]() -> Expected<void, StoreError> {
    TAVRO_TRY(run(conn, "BEGIN TRANSACTION"));
    TAVRO_TRY(stage_and_merge(conn, kCachedFactsStage, rows, [](duckdb::Appender& a, const FileRows::CachedFacts& r) {
      append_text(a, r.repo_id);
      append_text(a, r.rel_path);
      append_text(a, r.content_hash);
      a.Append<duckdb::Value>(blob(r.facts));
    }));
    TAVRO_TRY(drop_stage(conn, kCachedFactsStage));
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

Expected<void, StoreError> DuckWriter::flush_all() {
  duckdb::Connection& conn = *conn_;
  const std::int64_t project = project_id_;
  const FileRows& per_file = *file_rows_;
  if (!per_file.packages.empty()) {
    TAVRO_TRY(stage_and_merge(conn, kPackageStage, per_file.packages,
                              [project](duckdb::Appender& a, const FileRows::Package& r) {
                                append_int(a, r.id);
                                append_int(a, project);
                                append_text(a, r.import_path);
                                append_text(a, r.module);
                              }));
    TAVRO_TRY(drop_stage(conn, kPackageStage));
  }
  if (!per_file.files.empty()) {
    TAVRO_TRY(stage_and_merge(conn, kFileStage, per_file.files, [project](duckdb::Appender& a, const FileRows::File& r) {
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
    }));
    TAVRO_TRY(drop_stage(conn, kFileStage));
  }
  if (!per_file.contents.empty()) {
    TAVRO_TRY(stage_and_merge(conn, kFileContentStage, per_file.contents,
                              [project](duckdb::Appender& a, const FileRows::Content& r) {
                                append_int(a, project);
                                append_text(a, r.content_hash);
                                a.Append<duckdb::Value>(blob(r.content));
                                append_int(a, static_cast<std::int64_t>(r.content.size()));
                                append_int(a, r.line_count);
                                append_text(a, r.encoding);
                              }));
    TAVRO_TRY(drop_stage(conn, kFileContentStage));
  }
  if (!symbols_.empty()) {
    TAVRO_TRY(stage_and_merge(conn, kSymbolStage, symbols_, [project](duckdb::Appender& a, const SymbolRow& r) {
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
    }));
    TAVRO_TRY(stage_and_merge(conn, kSymbolRangeStage, symbol_ranges_,
                              [project](duckdb::Appender& a, const SymbolRangeRow& r) {
                                append_int(a, project);
                                append_int(a, r.symbol_id);
                                append_text(a, r.blob_hash);
                                append_int(a, r.start_byte);
                                append_int(a, r.end_byte);
                                append_int(a, r.start_line);
                                append_int(a, r.end_line);
                              }));
    TAVRO_TRY(drop_stage(conn, kSymbolRangeStage));
    TAVRO_TRY(drop_stage(conn, kSymbolStage));
  }
  if (!raw_calls_.empty()) {
    TAVRO_TRY(stage_and_merge(conn, kRawCallStage, raw_calls_, [project](duckdb::Appender& a, const RawCallRow& r) {
      append_int(a, project);
      append_text(a, r.caller_body_hash);
      append_text(a, r.language);
      append_text(a, r.raw_text);
      append_text(a, r.qualifier);
      append_text(a, r.callee_name);
      append_int(a, r.site_offset);
      a.Append<double>(static_cast<double>(r.confidence));
    }));
    TAVRO_TRY(drop_stage(conn, kRawCallStage));
  }
  if (!regions_.empty()) {
    TAVRO_TRY(stage_and_merge(conn, kRegionStage, regions_, [project](duckdb::Appender& a, const RegionRow& r) {
      append_int(a, project);
      append_text(a, r.body_hash);
      append_text(a, r.region_key);
      append_optional(a, r.parent_region_key);
      append_text(a, r.kind);
      append_int(a, r.start_byte);
      append_int(a, r.end_byte);
      append_int(a, r.nesting);
      append_optional(a, r.decision_kind);
    }));
    TAVRO_TRY(drop_stage(conn, kRegionStage));
  }
  if (!local_metrics_.empty()) {
    TAVRO_TRY(stage_and_merge(conn, kLocalMetricStage, local_metrics_,
                              [project](duckdb::Appender& a, const LocalMetricRow& r) {
                                append_int(a, project);
                                append_text(a, r.body_hash);
                                append_int(a, r.cyclomatic);
                                append_int(a, r.cognitive);
                                append_int(a, r.nesting);
                                append_int(a, r.essential);
                                a.Append<double>(r.halstead_volume);
                                a.Append<double>(r.halstead_difficulty);
                                append_int(a, r.loc_physical);
                                append_int(a, r.lines_effective);
                                a.Append<double>(r.side_effect_score);
                                append_int(a, r.goroutine_count);
                                append_int(a, r.defer_count);
                                a.Append<double>(r.error_check_ratio);
                              }));
    TAVRO_TRY(drop_stage(conn, kLocalMetricStage));
  }
  return {};
}

Expected<WriteCounts, StoreError> DuckWriter::commit() && {
  if (conn_ == nullptr) return unexpected(StoreError::duckdb("the index writer is already closed"));
  if (first_error_) {
    StoreError error = std::move(*first_error_);
    rollback();
    return unexpected(std::move(error));
  }
  // Prepared statements hold the context; they are done once the buffers flush.
  statements_.reset();
  auto flushed = flush_all();
  if (flushed) flushed = run(*conn_, "COMMIT");
  if (!flushed) {
    StoreError error = std::move(flushed).error();
    rollback();
    return unexpected(std::move(error));
  }
  store_cached_facts();
  conn_ = nullptr;
  file_rows_.reset();
  symbols_.clear();
  symbol_ranges_.clear();
  raw_calls_.clear();
  regions_.clear();
  local_metrics_.clear();
  return counts_;
}

}  // namespace tavro::store
