#include "tavro/store/db.hpp"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database_manager.hpp"
#include "connection.hpp"
#include "engine.hpp"
#include "openssl_encryption.hpp"
#include "private_file_system.hpp"
#include "schema_sql.hpp"
#include "tavro/base/platform.hpp"
#include "text.hpp"

namespace tavro::store {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxDefaultThreads = 4;

// An unsigned decimal with an optional leading plus sign, nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::uint64_t worker_threads() {
  auto configured = platform::env("TAVRO_DUCKDB_THREADS");
  if (configured.set) {
    auto value = parse_unsigned(text::trim(configured.value));
    if (value && *value > 0) return *value;
  }
  unsigned cpus = platform::available_parallelism();
  if (cpus == 0) cpus = 1;
  return std::min(cpus, kMaxDefaultThreads);
}

std::string memory_limit() {
  auto configured = platform::env("TAVRO_DUCKDB_MEMORY_LIMIT");
  if (configured.set && text::is_valid_utf8(configured.value)) {
    auto trimmed = text::trim(configured.value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "3GB";
}

// Files attached by stores of this process. The engine's file lock is taken
// per process on Linux, so without this two stores of one process could both
// write the same file.
std::mutex claims_mutex;
std::set<std::string> claimed_files;

Expected<std::shared_ptr<const void>, StoreError> claim_file(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return unexpected(StoreError::io(ec.value()));
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec) canonical = absolute.lexically_normal();
  std::string key = canonical.string();

  std::lock_guard lock(claims_mutex);
  if (!claimed_files.insert(key).second) {
    return unexpected(StoreError::duckdb(
        "IO Error: Could not set lock on file \"" + text::to_valid_utf8(path.string()) +
            "\": Conflicting lock is held by another store of this process (PID " +
            std::to_string(platform::current_pid()) + ")",
        "IO"));
  }
  return std::shared_ptr<const void>(new std::string(key), [](const void* held) {
    auto* name = static_cast<const std::string*>(held);
    {
      std::lock_guard release(claims_mutex);
      claimed_files.erase(*name);
    }
    delete name;
  });
}

// Engine texts may quote a statement; make sure no key digits survive in one.
StoreError scrubbed(StoreError error, const std::string& key_text) {
  auto* engine = std::get_if<StoreError::DuckDb>(&error.value);
  if (!engine) return error;
  std::string& text = engine->message;
  for (auto at = text.find(key_text); at != std::string::npos; at = text.find(key_text)) {
    text.replace(at, key_text.size(), "<redacted>");
  }
  return error;
}

bool is_memory_path(const fs::path& path) { return path == fs::path(":memory:"); }

// Creates the missing folders of `folder`, private to the user.
Expected<void, StoreError> create_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  TAVRO_TRY(create_private_folders(folder.parent_path()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(StoreError::io(errno));
  }
  if (!fs::is_directory(folder, ec)) return unexpected(StoreError::io(ENOTDIR));
  return {};
}

std::optional<std::int64_t> parse_signed(std::string_view digits) {
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse with the sign so that the smallest 64-bit value still fits.
  std::string with_sign = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), value);
  if (error != std::errc() || end != with_sign.data() + with_sign.size()) return std::nullopt;
  return value;
}

}  // namespace

const std::array<std::string_view, 61> EXPECTED_TABLES = {
    "app_settings",
    "branch_files",
    "branch_symbols",
    "branches",
    "calls_resolved",
    "clones",
    "cluster_meta",
    "clusters",
    "co_change_pairs",
    "code_region_scores",
    "code_regions",
    "cohesion",
    "embedding_bodies",
    "embedding_docs",
    "embedding_sigs",
    "embeddings",
    "field_uses",
    "file_contents",
    "files",
    "findings",
    "git_signals",
    "id_watermark",
    "ignores",
    "impls",
    "imports",
    "local_symbol_metrics",
    "mirror_packages",
    "occurrences",
    "packages",
    "parse_cache",
    "project_locks",
    "projects",
    "raw_calls",
    "region_spans",
    "relationships",
    "scores",
    "symbol_ranges",
    "symbols",
    "temporal_change_parents",
    "temporal_changes",
    "temporal_decision_traces",
    "temporal_entity_transitions",
    "temporal_fact_current",
    "temporal_fact_intervals",
    "temporal_file_changes",
    "temporal_file_intervals",
    "temporal_file_state",
    "temporal_graph_entities",
    "temporal_graph_facts",
    "temporal_hunk_changes",
    "temporal_lineage_ticks",
    "temporal_lineages",
    "temporal_materializations",
    "temporal_parse_unit_files",
    "temporal_parse_unit_intervals",
    "temporal_parse_units",
    "temporal_quality_runs",
    "temporal_symbol_intervals",
    "temporal_symbol_state",
    "token_spans",
    "vec_symbol_embeddings",
};

namespace {

// The names of the base tables in the current schema of the current
// database, sorted. Read from the engine's catalog directly: its SQL table
// lists (the information schema, duckdb_tables()) walk every schema of the
// system catalog too, which builds all of its built-in views first, about
// 10 ms of every open.
Expected<std::vector<std::string>, StoreError> store_table_names(duckdb::Connection& conn) {
  std::vector<std::string> names;
  try {
    duckdb::ClientContext& context = *conn.context;
    context.RunFunctionInTransaction([&] {
      const std::string& database = duckdb::DatabaseManager::GetDefaultDatabase(context);
      auto& schema = duckdb::Catalog::GetSchema(context, database, DEFAULT_SCHEMA);
      schema.Scan(context, duckdb::CatalogType::TABLE_ENTRY, [&](duckdb::CatalogEntry& entry) {
        if (entry.type == duckdb::CatalogType::TABLE_ENTRY) names.push_back(entry.name);
      });
    });
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

DbConnection::DbConnection() = default;
DbConnection::DbConnection(DbConnection&&) noexcept = default;
DbConnection::~DbConnection() { close(); }

void DbConnection::close() noexcept {
  connection.reset();
  database.reset();
  file_claim.reset();
}

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
  if (this != &other) {
    close();
    file_claim = std::move(other.file_claim);
    database = std::move(other.database);
    connection = std::move(other.connection);
  }
  return *this;
}

Expected<DbConnection, StoreError> configured_connection(EngineThreads engine_threads) {
  const std::uint64_t threads =
      engine_threads == EngineThreads::One
          ? 1
          : std::min<std::uint64_t>(worker_threads(), std::numeric_limits<std::int64_t>::max());
  DbConnection result;
  try {
    duckdb::DBConfig config;
    config.SetOptionByName("threads", duckdb::Value::BIGINT(static_cast<std::int64_t>(threads)));
    // Everything the store uses is linked in: never fetch or load extensions.
    config.SetOptionByName("autoinstall_known_extensions", duckdb::Value::BOOLEAN(false));
    config.SetOptionByName("autoload_known_extensions", duckdb::Value::BOOLEAN(false));
    config.SetOptionByName("enable_external_access", duckdb::Value::BOOLEAN(true));
    config.file_system = duckdb::make_uniq<duckdb::VirtualFileSystem>(duckdb::make_uniq<PrivateFileSystem>());
    result.database = std::make_unique<duckdb::DuckDB>(nullptr, &config);
    // The engine ignores an encryption util passed in the constructor's
    // config; it must be set on the live instance before any ATTACH.
    duckdb::DBConfig::GetConfig(*result.database->instance).encryption_util =
        duckdb::make_shared_ptr<OpensslEncryptionUtil>();
    result.connection = std::make_unique<duckdb::Connection>(*result.database);
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  // Checkpoints rewrite and recompress whole row groups: with the default
  // 16 MB threshold an index run checkpointed every few batches and spent half
  // its time there. The log stays durable; closing the store checkpoints it.
  TAVRO_TRY(engine::query(*result.connection,
                          "SET memory_limit = '" + text::double_quotes(memory_limit()) +
                              "'; SET preserve_insertion_order = false; "
                              "SET temp_file_encryption = true; SET checkpoint_threshold = '1GB';"));
  return result;
}

namespace {

Expected<DbConnection, StoreError> attach_claimed(const fs::path& path, const DbKey& key,
                                                  std::shared_ptr<const void> claim, EngineThreads threads,
                                                  Access access = Access::ReadWrite);

// A store of another version or layout is refused whichever way it is opened.
Expected<void, StoreError> require_current_schema(Store& store) {
  auto status = store.schema_status();
  if (!status) return unexpected(std::move(status).error());
  switch (status->kind) {
    case SchemaStatus::Kind::Current:
      return {};
    case SchemaStatus::Kind::VersionMismatch:
      return unexpected(StoreError::schema_mismatch(SCHEMA_VERSION, status->found_version));
    case SchemaStatus::Kind::LayoutMismatch:
      return unexpected(StoreError::schema_layout_mismatch());
  }
  return {};
}

}  // namespace

Expected<DbConnection, StoreError> encrypted_connection(const fs::path& path, const DbKey& key,
                                                        EngineThreads threads, Access access) {
  std::shared_ptr<const void> claim;
  if (!is_memory_path(path)) {
    auto claimed = claim_file(path);
    if (!claimed) return unexpected(std::move(claimed).error());
    claim = std::move(*claimed);
  }
  return attach_claimed(path, key, std::move(claim), threads, access);
}

namespace {

Expected<DbConnection, StoreError> attach_claimed(const fs::path& path, const DbKey& key,
                                                  std::shared_ptr<const void> claim, EngineThreads threads,
                                                  Access access) {
  auto connected = configured_connection(threads);
  if (!connected) return connected;
  DbConnection conn = std::move(*connected);
  conn.file_claim = std::move(claim);

  const std::string path_text = text::double_quotes(text::to_valid_utf8(path.string()));
  if (!is_memory_path(path)) {
    // Spill files stay next to the database, inside the private data folder.
    TAVRO_TRY(engine::query(*conn.connection,
                            "SET temp_directory = '" + path_text + ".tmp'"));
  }

  std::string key_text = key_hex(key);
  auto attached = engine::execute(*conn.connection,
                                  "ATTACH '" + path_text + "' AS tavro (" +
                                      (access == Access::ReadOnly ? "READ_ONLY, " : "") + "ENCRYPTION_KEY $1)",
                                  {duckdb::Value(key_text)});
  if (!attached) {
    auto error = scrubbed(std::move(attached).error(), key_text);
    OPENSSL_cleanse(key_text.data(), key_text.size());
    return unexpected(std::move(error));
  }
  OPENSSL_cleanse(key_text.data(), key_text.size());
  TAVRO_TRY(engine::query(*conn.connection, "USE tavro"));

  auto encrypted = engine::query(
      *conn.connection, "SELECT encrypted FROM duckdb_databases() WHERE database_name = 'tavro'");
  if (!encrypted) return unexpected(std::move(encrypted).error());
  if ((*encrypted)->RowCount() == 0) {
    return unexpected(StoreError::duckdb("the attached database is not listed", "Catalog"));
  }
  if (!(*encrypted)->GetValue(0, 0).GetValue<bool>()) {
    return unexpected(
        StoreError::migrate("encrypted DuckDB attach did not report encrypted storage"));
  }
  return conn;
}

}  // namespace

bool pid_is_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  if (pid > std::numeric_limits<std::int32_t>::max()) return true;
  return platform::probe_process(pid) != platform::ProcessProbe::NoSuchProcess;
}

Store::Store(DbConnection conn, fs::path path, Access access)
    : conn_(std::make_unique<DbConnection>(std::move(conn))), path_(std::move(path)), access_(access) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Session Store::session() { return Session(*conn_->connection); }

Expected<fs::path, StoreError> Store::default_path() {
  fs::path folder;
  auto home = platform::env("TAVRO_HOME");
  if (home.set && text::is_valid_utf8(home.value)) {
    folder = home.value;
  } else if (auto user_home = platform::env("HOME"); user_home.set) {
    folder = fs::path(user_home.value) / ".tavro";
  } else {
    return unexpected(StoreError::key_unavailable("neither TAVRO_HOME nor HOME is set"));
  }
  return folder / "data" / "storepool.bin";
}

Expected<Store, StoreError> Store::open(const fs::path& path, EngineThreads threads) {
  auto key = discover();
  if (!key) return unexpected(std::move(key).error());
  auto store = open_with_key(path, *key, threads);
  OPENSSL_cleanse(key->data(), key->size());
  return store;
}

Expected<Store, StoreError> Store::open_default(EngineThreads threads) {
  if (platform::env("TAVRO_DB_KEY").set && !platform::env("TAVRO_HOME").set) {
    return unexpected(StoreError::key_unavailable(
        "Store::open_default refuses to open: TAVRO_DB_KEY is set while TAVRO_HOME is not, so "
        "the key would apply to your real data folder; set TAVRO_HOME to a separate folder"));
  }
  auto path = default_path();
  if (!path) return unexpected(std::move(path).error());
  return open(*path, threads);
}

Expected<Store, StoreError> Store::open_read_only(const fs::path& path, EngineThreads threads) {
  auto key = discover();
  if (!key) return unexpected(std::move(key).error());
  auto store = open_read_only_with_key(path, *key, threads);
  OPENSSL_cleanse(key->data(), key->size());
  return store;
}

Expected<Store, StoreError> Store::open_default_read_only(EngineThreads threads) {
  if (platform::env("TAVRO_DB_KEY").set && !platform::env("TAVRO_HOME").set) return open_default(threads);
  auto path = default_path();
  if (!path) return unexpected(std::move(path).error());
  return open_read_only(*path, threads);
}

Expected<Store, StoreError> Store::open_read_only_with_key(const fs::path& path, const DbKey& key,
                                                           EngineThreads threads) {
  if (is_memory_path(path)) return open_file(path, key, threads);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    auto opened = open_file_read_only(path, key, threads);
    if (!opened) return unexpected(std::move(opened).error());
    if (*opened) return std::move(**opened);
  }
  // A new file, or one that needs its schema: one short read-write open
  // makes it whole (as every open did before), then it is read as usual.
  {
    auto written = open_with_key(path, key, threads);
    if (!written) return unexpected(std::move(written).error());
  }
  auto opened = open_file_read_only(path, key, threads);
  if (!opened) return unexpected(std::move(opened).error());
  if (!*opened) return unexpected(StoreError::schema_layout_mismatch());
  return std::move(**opened);
}

Expected<std::optional<Store>, StoreError> Store::open_file_read_only(const fs::path& path, const DbKey& key,
                                                                      EngineThreads threads) {
  auto conn = encrypted_connection(path, key, threads, Access::ReadOnly);
  if (!conn) return unexpected(std::move(conn).error());
  Store store(std::move(*conn), path, Access::ReadOnly);
  auto tables = store_table_names(connection_of(store));
  if (!tables) return unexpected(std::move(tables).error());
  if (tables->empty() || !std::binary_search(tables->begin(), tables->end(), std::string("parse_cache"))) {
    return std::optional<Store>();
  }
  TAVRO_TRY(require_current_schema(store));
  return std::optional<Store>(std::move(store));
}

Expected<Store, StoreError> Store::open_with_key(const fs::path& path, const DbKey& key, EngineThreads threads) {
  if (!is_memory_path(path)) {
    TAVRO_TRY(create_private_folders(path.parent_path()));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) TAVRO_TRY(create_file(path, key));
  }
  return open_file(path, key, threads);
}

Expected<void, StoreError> Store::create_file(const fs::path& path, const DbKey& key) {
  // The engine creates a new file first and writes its headers after: a
  // process killed in between would leave a file under the store's name that
  // no open can read, and every later command would fail on it. The new
  // store is made whole under a name of this process and then linked into
  // place; when another process linked its own first, that one is kept.
  const fs::path side = path.string() + ".new-" + std::to_string(platform::current_pid());
  remove_store_files(side);
  auto made = [&]() -> Expected<void, StoreError> {
    auto fresh = open_file(side, key, EngineThreads::Configured);
    if (!fresh) return unexpected(std::move(fresh).error());
    // Everything into the file itself: its log would not follow the link.
    return fresh->checkpoint();
  }();
  if (made && ::link(side.c_str(), path.c_str()) != 0 && errno != EEXIST) made = unexpected(StoreError::io(errno));
  remove_store_files(side);
  return made;
}

Expected<Store, StoreError> Store::open_file(const fs::path& path, const DbKey& key, EngineThreads threads) {
  struct stat info {};
  const bool existed = is_memory_path(path) || ::stat(path.c_str(), &info) == 0;

  auto conn = encrypted_connection(path, key, threads);
  if (!conn) return unexpected(std::move(conn).error());
  if (!existed) ::chmod(path.c_str(), 0600);
  Store store(std::move(*conn), path);

  // A file without any table is new, or a creation that never committed:
  // both get the whole schema in one transaction.
  auto tables = store_table_names(connection_of(store));
  if (!tables) return unexpected(std::move(tables).error());
  if (tables->empty()) {
    TAVRO_TRY(store.create_schema());
    return store;
  }

  TAVRO_TRY(store.ensure_parse_cache());
  TAVRO_TRY(require_current_schema(store));
  return store;
}

namespace {

void remove_log_files(const fs::path& path) {
  std::error_code ec;
  fs::path duck_wal = path;
  duck_wal.replace_extension("duckdb.wal");
  std::vector<fs::path> companions = {duck_wal, fs::path(path.string() + ".wal")};
  std::sort(companions.begin(), companions.end());
  companions.erase(std::unique(companions.begin(), companions.end()), companions.end());
  for (const auto& companion : companions) fs::remove(companion, ec);
}

}  // namespace

void remove_store_files(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  remove_log_files(path);
}

namespace {

// A whole-file write lock on the database file, the lock the engine takes
// when it attaches the file, so another process's open store shows here.
// Released when the descriptor closes.
struct FileLock {
  int fd = -1;
  ~FileLock() {
    if (fd >= 0) ::close(fd);
  }
};

Expected<void, StoreError> lock_against_other_processes(const fs::path& path, FileLock& lock) {
  lock.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lock.fd < 0) {
    if (errno == ENOENT) return {};
    return unexpected(StoreError::io(errno));
  }
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  if (::fcntl(lock.fd, F_SETLK, &request) != 0) {
    struct flock holder = request;
    const bool known = ::fcntl(lock.fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
    return unexpected(StoreError::duckdb(
        "IO Error: Could not set lock on file \"" + text::to_valid_utf8(path.string()) +
            "\": Conflicting lock is held by another process" +
            (known ? " (PID " + std::to_string(holder.l_pid) + ")" : std::string()),
        "IO"));
  }
  return {};
}

}  // namespace

std::optional<std::int64_t> file_writer_pid(const fs::path& path) {
  FileLock file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd < 0) return std::nullopt;
  // A read lock conflicts only with a writer's lock.
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(file.fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) return std::nullopt;
  return static_cast<std::int64_t>(probe.l_pid);
}

Expected<Store, StoreError> Store::rebuild_default() {
  auto path = default_path();
  if (!path) return unexpected(std::move(path).error());
  auto key = discover();
  if (!key) return unexpected(std::move(key).error());
  auto rebuilt = [&]() -> Expected<Store, StoreError> {
    TAVRO_TRY(create_private_folders(path->parent_path()));
    auto claimed = claim_file(*path);
    if (!claimed) return unexpected(std::move(claimed).error());
    // The engine creates a new file first and writes its headers after: a
    // process killed in between left an empty file under the store's name,
    // which no open could read. The new store is made whole under a side
    // name and then renamed over the old one, so the name always holds a
    // complete database, the old one or the new one.
    const fs::path fresh_path = path->string() + ".rebuild";
    {
      // A side file left by a rebuild that was killed is removed; one that
      // another process is still making is not.
      FileLock side;
      TAVRO_TRY(lock_against_other_processes(fresh_path, side));
      remove_store_files(fresh_path);
    }
    {
      auto fresh = open_file(fresh_path, *key, EngineThreads::Configured);
      if (!fresh) return unexpected(std::move(fresh).error());
      // Everything into the file itself: its log would not follow the rename.
      TAVRO_TRY(fresh->checkpoint());
    }
    auto made = [&]() -> Expected<void, StoreError> {
      FileLock lock;
      TAVRO_TRY(lock_against_other_processes(*path, lock));
      // The old file's log must not be replayed into the new file.
      remove_log_files(*path);
      if (::rename(fresh_path.c_str(), path->c_str()) != 0) return unexpected(StoreError::io(errno));
      return {};
    }();
    if (!made) {
      remove_store_files(fresh_path);
      return unexpected(std::move(made).error());
    }
    auto conn = attach_claimed(*path, *key, std::move(*claimed), EngineThreads::Configured);
    if (!conn) return unexpected(std::move(conn).error());
    return Store(std::move(*conn), *path);
  }();
  OPENSSL_cleanse(key->data(), key->size());
  return rebuilt;
}

Expected<void, StoreError> Store::create_schema() {
  TAVRO_TRY(engine::query(connection_of(*this), "BEGIN TRANSACTION"));
  auto created = [&]() -> Expected<void, StoreError> {
    TAVRO_TRY(ensure_parse_cache());
    TAVRO_TRY(migrate());
    TAVRO_TRY(write_schema_version());
    TAVRO_TRY(engine::query(connection_of(*this), "COMMIT"));
    return {};
  }();
  if (!created) (void)engine::query(connection_of(*this), "ROLLBACK");
  return created;
}

Expected<void, StoreError> Store::refresh_connection() {
  if (is_memory_path(path_)) return {};
  auto key = discover();
  if (!key) return unexpected(std::move(key).error());
  auto placeholder = configured_connection();
  if (!placeholder) {
    OPENSSL_cleanse(key->data(), key->size());
    return unexpected(std::move(placeholder).error());
  }
  // Closing the old instance releases the file before it is attached again.
  *conn_ = std::move(*placeholder);
  auto fresh = encrypted_connection(path_, *key, EngineThreads::Configured, access_);
  OPENSSL_cleanse(key->data(), key->size());
  if (!fresh) return unexpected(std::move(fresh).error());
  *conn_ = std::move(*fresh);
  return {};
}

Expected<OwnedSession, StoreError> Store::another_session() {
  std::unique_ptr<duckdb::Connection> other;
  try {
    other = std::make_unique<duckdb::Connection>(*conn_->database);
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  TAVRO_TRY(engine::query(*other, "USE tavro"));
  return OwnedSession(std::move(other));
}

Expected<void, StoreError> Store::checkpoint() {
  TAVRO_TRY(engine::query(connection_of(*this), "CHECKPOINT"));
  return {};
}

Expected<BackgroundCheckpoint, StoreError> BackgroundCheckpoint::start(Store& store) {
  auto side = store.another_session();
  if (!side) return unexpected(std::move(side).error());
  return BackgroundCheckpoint(std::move(*side));
}

BackgroundCheckpoint::BackgroundCheckpoint(OwnedSession side) : side_(std::move(side)) {
  // FORCE: should a write on the store's connection be under way, wait for it
  // to end instead of giving up.
  done_ = std::async(std::launch::async, [conn = &connection_of(side_.session())]() -> Expected<void, StoreError> {
    TAVRO_TRY(engine::query(*conn, "FORCE CHECKPOINT"));
    return {};
  });
}

BackgroundCheckpoint::~BackgroundCheckpoint() {
  if (done_.valid()) done_.wait();
}

Expected<void, StoreError> BackgroundCheckpoint::finish() {
  if (!done_.valid()) return {};
  return done_.get();
}

Expected<void, StoreError> Store::ensure_parse_cache() {
  auto done = engine::query(connection_of(*this), schema_sql::kParseCacheBatch);
  if (!done) return unexpected(StoreError::migrate("parse cache schema: " + done.error().detail()));
  return {};
}

Expected<void, StoreError> Store::migrate() {
  struct Batch {
    const char* sql;
    const char* prefix;
  };
  const Batch kBatches[] = {
      {schema_sql::kBaseBatch, "base schema: "},
      {schema_sql::kHistoryBatch, "temporal schema: "},
      {schema_sql::kVectorBatch, "vec schema: "},
      {schema_sql::kParseCacheBatch, "parse cache schema: "},
  };
  for (const auto& batch : kBatches) {
    auto done = engine::query(connection_of(*this), batch.sql);
    if (!done) return unexpected(StoreError::migrate(batch.prefix + done.error().detail()));
  }
  return {};
}

Expected<void, StoreError> Store::write_schema_version() {
  auto done = engine::execute(connection_of(*this),
                              "INSERT INTO app_settings(key, value) VALUES('schema_version', ?) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              {duckdb::Value(std::to_string(SCHEMA_VERSION))});
  if (!done) return unexpected(std::move(done).error());
  return {};
}

Expected<std::vector<std::string>, StoreError> Store::table_names() { return store_table_names(connection_of(*this)); }

Expected<SchemaStatus, StoreError> Store::schema_status() {
  auto names = table_names();
  if (!names) return unexpected(std::move(names).error());
  if (names->empty()) return SchemaStatus{};

  std::int64_t found = 0;
  auto version = engine::query(connection_of(*this),
                               "SELECT value FROM app_settings WHERE key = 'schema_version'");
  if (version && (*version)->RowCount() > 0) {
    auto value = (*version)->GetValue(0, 0);
    if (!value.IsNull()) found = parse_signed(value.ToString()).value_or(0);
  }
  if (found != SCHEMA_VERSION) return SchemaStatus{SchemaStatus::Kind::VersionMismatch, found};

  std::vector<std::string> expected(EXPECTED_TABLES.begin(), EXPECTED_TABLES.end());
  std::sort(expected.begin(), expected.end());
  std::sort(names->begin(), names->end());
  if (*names != expected) return SchemaStatus{SchemaStatus::Kind::LayoutMismatch, 0};
  return SchemaStatus{};
}

}  // namespace tavro::store
