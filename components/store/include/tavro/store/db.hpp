#pragma once
// The index store: one encrypted database file holding every project's
// facts, opened per operation, with its schema, project bookkeeping,
// settings, per-project index lock and index state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/store/error.hpp"
#include "tavro/store/key.hpp"
#include "tavro/store/session.hpp"

namespace tavro::store {

class DuckWriter;    // tavro/store/writer.hpp
class FreshRunKeys;  // tavro/store/writer.hpp
struct DbConnection;  // the store's own (src/connection.hpp)

inline constexpr std::int64_t SCHEMA_VERSION = 13;

// Every base table of the current schema, sorted by name.
extern const std::array<std::string_view, 61> EXPECTED_TABLES;

// Tables whose rows belong to one project, in deletion order
// (vec_symbol_embeddings, also project-scoped, is deleted before them).
extern const std::array<std::string_view, 56> PROJECT_SCOPED_TABLES;

struct SchemaStatus {
  enum class Kind : std::uint8_t { Current, VersionMismatch, LayoutMismatch };
  Kind kind = Kind::Current;
  std::int64_t found_version = 0;  // VersionMismatch only; 0 when missing or unreadable

  friend bool operator==(const SchemaStatus&, const SchemaStatus&) = default;
};

// A project's index state as read. A 'running' state whose process is gone
// reads as 'interrupted'; so does a project that never finished a run while
// the lock row of a run that is gone remains (a live one reads as running).
struct ProjectIndexStatus {
  std::string index_state;  // empty, running, ready, failed, interrupted
  std::optional<std::int64_t> last_indexed_at;
  std::optional<std::string> index_fingerprint;
  std::optional<std::int64_t> index_started_at;
  std::optional<std::int64_t> index_finished_at;
  std::optional<std::string> index_error;
  std::optional<std::int64_t> index_pid;
  std::int64_t index_generation = 0;
  bool pid_alive = false;  // true only for a running state with a live process
};

// How many engine threads run a store's statements. Configured: the count of
// TAVRO_DUCKDB_THREADS, else the processors up to a bound, for index runs and
// other long work. One: for short reads, whose statements scan one or two row
// groups, so that starting worker threads, handing them the work and joining
// them cost more than they save (a store open and close alone took about
// twice as long with four threads on a busy machine).
enum class EngineThreads { Configured, One };

// How a store holds its file. ReadWrite holds it alone: another process's
// open of either kind fails with the engine's lock error until it is closed.
// ReadOnly shares it with any number of other read-only opens of other
// processes and only keeps writers out; every statement that would change
// the file fails.
enum class Access { ReadWrite, ReadOnly };

// Whether a lock holder's process may still be running: false for pids <= 0,
// true above the largest pid, else kill(pid, 0) unless it fails with ESRCH.
bool pid_is_alive(std::int64_t pid);

// The process that holds the database file for writing, when another
// process does and the system says which; none otherwise.
std::optional<std::int64_t> file_writer_pid(const std::filesystem::path& path);

// One row of `projects`, all columns in table order.
struct ProjectRow {
  std::int64_t id = 0;
  std::string name;
  std::string root_path;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_indexed_at;
  std::optional<std::int64_t> last_opened_at;
  std::string index_state;
  std::optional<std::string> index_fingerprint;
  std::optional<std::int64_t> index_started_at;
  std::optional<std::int64_t> index_finished_at;
  std::optional<std::string> index_error;
  std::optional<std::int64_t> index_pid;
  std::int64_t index_generation = 0;
};

// Deletes a database file and its two write-ahead companions
// (<stem>.duckdb.wal and <path>.wal); missing files are no error.
void remove_store_files(const std::filesystem::path& path);

// The tables whose rows are counted per project.
enum class Table : std::uint8_t { Files, Packages, Symbols, RawCalls, CallsResolved, Impls, Scores, Branches };

class Store {
 public:
  // $TAVRO_HOME/data/storepool.bin, else $HOME/.tavro/data/storepool.bin.
  static Expected<std::filesystem::path, StoreError> default_path();

  // Opens (creating when new) and verifies the store at `path`.
  static Expected<Store, StoreError> open(const std::filesystem::path& path,
                                          EngineThreads threads = EngineThreads::Configured);
  // Opens the store at default_path(); refuses TAVRO_DB_KEY without TAVRO_HOME.
  static Expected<Store, StoreError> open_default(EngineThreads threads = EngineThreads::Configured);
  // Opens the store at `path` for reading only, so that any number of
  // processes read at once. A missing file, or one whose schema is not
  // complete yet, is first made whole in a short read-write open.
  static Expected<Store, StoreError> open_read_only(const std::filesystem::path& path,
                                                    EngineThreads threads = EngineThreads::One);
  // The same on default_path(), with open_default's refusal.
  static Expected<Store, StoreError> open_default_read_only(EngineThreads threads = EngineThreads::One);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes and re-attaches the file, handing the engine's memory back. On
  // failure the store is left on a bare connection and should be dropped.
  Expected<void, StoreError> refresh_connection();

  // Moves everything in the write-ahead log into the database file.
  Expected<void, StoreError> checkpoint();

  // Schema.
  Expected<void, StoreError> ensure_parse_cache();
  Expected<void, StoreError> migrate();
  Expected<void, StoreError> write_schema_version();
  Expected<SchemaStatus, StoreError> schema_status();
  Expected<std::vector<std::string>, StoreError> table_names();

  // Projects and settings. Root paths are stored exactly as given.
  Expected<std::int64_t, StoreError> ensure_project(std::string_view name,
                                                    const std::filesystem::path& root);
  Expected<std::optional<std::int64_t>, StoreError> project_id_for(
      const std::filesystem::path& root);
  // The root a project was registered with; none for an unknown id.
  Expected<std::optional<std::string>, StoreError> project_root(std::int64_t project_id);
  Expected<std::optional<std::string>, StoreError> get_setting(std::string_view key);
  Expected<void, StoreError> set_setting(std::string_view key, std::string_view value);
  // The stored bytes of one file version.
  Expected<std::optional<std::string>, StoreError> file_content(std::int64_t project_id,
                                                                std::string_view content_hash);
  // Rows of a whole table; only tables of the schema are accepted.
  Expected<std::int64_t, StoreError> count(std::string_view table);
  // Rows of one project in a table.
  Expected<std::int64_t, StoreError> count_project_rows(Table table, std::int64_t project_id);

  // Vectors of the current symbols, of one project or (none) of all.
  Expected<std::int64_t, StoreError> count_symbol_vectors(std::optional<std::int64_t> project_id);

  // Per-project index lock.
  Expected<void, StoreError> acquire_project_lock(std::int64_t project_id);
  Expected<void, StoreError> release_project_lock(std::int64_t project_id);

  // Index state.
  Expected<std::optional<ProjectIndexStatus>, StoreError> project_index_status(
      std::int64_t project_id);
  Expected<bool, StoreError> project_index_is_current(std::int64_t project_id,
                                                      std::string_view fingerprint);
  Expected<void, StoreError> mark_project_index_running(std::int64_t project_id,
                                                        std::string_view fingerprint);
  Expected<void, StoreError> mark_project_index_ready(std::int64_t project_id,
                                                      std::string_view fingerprint);
  Expected<void, StoreError> mark_project_index_terminal(std::int64_t project_id,
                                                         std::string_view state,
                                                         std::string_view error);

  // Removes a project's rows from every project-scoped table in one
  // transaction (all or nothing); with `delete_project` also its row, lock
  // and vector cache (`embeddings`), which clearing keeps.
  Expected<void, StoreError> delete_project_scoped_rows(std::int64_t project_id,
                                                        bool delete_project);
  Expected<void, StoreError> clear_project_data(std::int64_t project_id);

  // Desktop operations. Projects newest opened first, then by name.
  Expected<std::vector<ProjectRow>, StoreError> list_projects();
  // Sets last_opened_at to now; an unknown id is no error.
  Expected<void, StoreError> touch_opened(std::int64_t project_id);
  // The project's rows everywhere, its lock and its projects row.
  Expected<void, StoreError> delete_project(std::int64_t project_id);
  // Replaces the default database with a new empty one at the current schema.
  // The file is claimed in this process and locked against other processes
  // before anything is deleted: while someone holds it, the result is the
  // busy lock error and every file is left as it was. The new file is made
  // whole beside the old one and renamed over it, so a rebuild cut short
  // leaves one complete database under the name, the old one or the new one.
  static Expected<Store, StoreError> rebuild_default();

  // A batched writer for one project (tavro/store/writer.hpp).
  Expected<DuckWriter, StoreError> writer(std::int64_t project_id);
  // The same for a run that cleared the project first (FreshRunKeys).
  Expected<DuckWriter, StoreError> writer(std::int64_t project_id, FreshRunKeys& fresh);

  // The store's door to the engine for components' own statements.
  Session session();
  // A session on one more connection to the same engine and file, the store
  // made current, for statements run on another thread beside the store's
  // connection. It must be dropped before the store.
  Expected<OwnedSession, StoreError> another_session();
  const std::filesystem::path& path() const { return path_; }
  bool read_only() const { return access_ == Access::ReadOnly; }

 private:
  Store(DbConnection conn, std::filesystem::path path, Access access = Access::ReadWrite);
  static Expected<Store, StoreError> open_with_key(const std::filesystem::path& path,
                                                   const DbKey& key, EngineThreads threads);
  // Opens the file as it is, giving a file without tables the schema.
  static Expected<Store, StoreError> open_file(const std::filesystem::path& path, const DbKey& key,
                                               EngineThreads threads);
  // Opens an existing file read-only; none when it still needs a write
  // (no tables yet, or no parse cache) before it can be read.
  static Expected<std::optional<Store>, StoreError> open_file_read_only(const std::filesystem::path& path,
                                                                        const DbKey& key, EngineThreads threads);
  static Expected<Store, StoreError> open_read_only_with_key(const std::filesystem::path& path, const DbKey& key,
                                                             EngineThreads threads);
  // Makes a missing store file whole before it appears under its name.
  static Expected<void, StoreError> create_file(const std::filesystem::path& path, const DbKey& key);
  Expected<void, StoreError> create_schema();

  std::unique_ptr<DbConnection> conn_;
  std::filesystem::path path_;
  Access access_ = Access::ReadWrite;
};

// A checkpoint under way beside the store's connection, on a connection and
// thread of its own: it moves the write-ahead log into the database file
// while the store's connection goes on. Statements that only read run beside
// it; the first statement that writes waits until it ends. It must end before
// the store is refreshed or closed: `finish` waits for it, and so does
// dropping it.
class BackgroundCheckpoint {
 public:
  // Fails when the store cannot give a second connection.
  static Expected<BackgroundCheckpoint, StoreError> start(Store& store);
  BackgroundCheckpoint(BackgroundCheckpoint&&) noexcept = default;
  BackgroundCheckpoint& operator=(BackgroundCheckpoint&&) noexcept = default;
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;
  ~BackgroundCheckpoint();

  // Waits for the checkpoint to end. A failed checkpoint leaves the log as
  // it was, for the next checkpoint to move.
  Expected<void, StoreError> finish();

 private:
  explicit BackgroundCheckpoint(OwnedSession side);

  OwnedSession side_;
  std::future<Expected<void, StoreError>> done_;
};

}  // namespace tavro::store
