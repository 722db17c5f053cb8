// Project rows, settings, the per-project index lock, the index state and
// the removal of a project's rows.

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "connection.hpp"
#include "engine.hpp"
#include "schema_sql.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/store/db.hpp"
#include "text.hpp"

namespace tavro::store {

namespace fs = std::filesystem;

// Each name here must be a table with a project_id column, because delete_project_scoped_rows
// builds its counting, deleting and rebuilding statements from them. A new project-scoped table
// has to be added, or its rows outlive the project. The array size must match the list: a size too
// large leaves empty names at the end, which would break the combined counting statement.
// vec_symbol_embeddings, project_locks and projects are handled by name in that method instead.
const std::array<std::string_view, 56> PROJECT_SCOPED_TABLES = {
    "code_region_scores",
    "code_regions",
    "branch_symbols",
    "branch_files",
    "branches",
    "impls",
    "occurrences",
    "scores",
    "findings",
    "relationships",
    "git_signals",
    "clones",
    "clusters",
    "cluster_meta",
    "co_change_pairs",
    "mirror_packages",
    "embeddings",
    "embedding_bodies",
    "embedding_docs",
    "embedding_sigs",
    "ignores",
    "file_contents",
    "symbols",
    "files",
    "packages",
    "calls_resolved",
    "cohesion",
    "field_uses",
    "id_watermark",
    "imports",
    "local_symbol_metrics",
    "raw_calls",
    "region_spans",
    "symbol_ranges",
    "token_spans",
    "temporal_decision_traces",
    "temporal_entity_transitions",
    "temporal_fact_current",
    "temporal_fact_intervals",
    "temporal_file_changes",
    "temporal_file_intervals",
    "temporal_file_state",
    "temporal_graph_facts",
    "temporal_graph_entities",
    "temporal_hunk_changes",
    "temporal_lineage_ticks",
    "temporal_lineages",
    "temporal_materializations",
    "temporal_parse_unit_intervals",
    "temporal_parse_unit_files",
    "temporal_parse_units",
    "temporal_quality_runs",
    "temporal_symbol_intervals",
    "temporal_symbol_state",
    "temporal_change_parents",
    "temporal_changes",
};

namespace {

using duckdb::Value;

// The one conversion from a path to the text in projects.root_path. ensure_project writes with it
// and project_id_for looks up with it, so both have to keep using it or a stored project is no
// longer found. The path is not made absolute or normalised here, so callers must pass the same
// spelling for the same folder.
std::string root_text(const fs::path& root) { return text::to_valid_utf8(root.string()); }

// Keeps a NULL column apart from a stored 0, which matters for times and process ids.
std::optional<std::int64_t> optional_int(const Value& value) {
  if (value.IsNull()) return std::nullopt;
  return value.GetValue<std::int64_t>();
}

// Keeps a NULL column apart from a stored empty string.
std::optional<std::string> optional_text(const Value& value) {
  if (value.IsNull()) return std::nullopt;
  return value.GetValue<std::string>();
}

// For statements whose rows nobody needs: the result is dropped and just success or the engine's
// error remains. An UPDATE or DELETE that matches no row counts as success, so callers learn
// nothing here about an unknown id.
Expected<void, StoreError> run(duckdb::Connection& conn, const std::string& sql,
                               duckdb::vector<Value> params) {
  auto done = engine::execute(conn, sql, std::move(params));
  if (!done) return unexpected(std::move(done).error());
  return {};
}

// Whole seconds since the epoch, with the fraction cut off. A clock set before 1970 gives 0
// instead of a negative time.
std::int64_t process_clock_seconds() {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return duration_cast<seconds>(since_epoch).count();
}

// The engine removes deleted rows from a table's unique and other indexes one
// row at a time, which costs up to a millisecond per row once the table is on
// disk: clearing a large project with DELETE takes minutes. Rebuilding the
// table costs about as much as inserting the rows that stay, so a table is
// rebuilt when the project's rows are not a small part of it.
constexpr std::int64_t kRebuildMinRows = 64;
// Rows that may stay per removed row before a rebuild stops paying off. With 100 rows to remove, a
// table that keeps 5000 others is still rebuilt, while one that keeps 5001 gets a plain DELETE.
constexpr std::int64_t kRebuildKeptRowsPerRemoved = 50;

// The two counts add up to the whole table. Rows whose project_id is NULL belong to `kept`, the
// same rows that a rebuild copies over.
struct ProjectRowCounts {
  std::int64_t removed = 0;  // the project's rows
  std::int64_t kept = 0;     // every other row
};

// The counts of every table in `tables` (the store's own names, never
// outside text), in their order, from one statement: a statement per table
// cost more than the counting itself.
Expected<std::vector<ProjectRowCounts>, StoreError> project_row_counts(duckdb::Connection& conn,
                                                                       const std::vector<std::string_view>& tables,
                                                                       std::int64_t project_id) {
  // The id is written into the text as a decimal number, since it appears twice for each table.
  // Being an integer, it needs no quoting.
  const std::string project = std::to_string(project_id);
  std::string sql;
  // `tables` must not be empty, or the statement would consist of the ORDER BY alone. The caller's
  // list starts with vec_symbol_embeddings, so it holds at least one name.
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i != 0) sql += " UNION ALL ";
    // For project 7 and the first table, files say, this gives "SELECT 0 AS ord, COUNT(*) FILTER
    // (WHERE project_id = 7), COUNT(*) FILTER (WHERE project_id IS DISTINCT FROM 7) FROM files". A
    // comparison with = or <> is never true for NULL, so IS DISTINCT FROM is what gets rows
    // without a project into the second count.
    sql += "SELECT " + std::to_string(i) + " AS ord, COUNT(*) FILTER (WHERE project_id = " + project +
           "), COUNT(*) FILTER (WHERE project_id IS DISTINCT FROM " + project + ") FROM " + std::string(tables[i]);
  }
  sql += " ORDER BY ord";
  auto rows = engine::query(conn, sql);
  if (!rows) return unexpected(std::move(rows).error());
  // One zeroed entry per table, so that counts[i] belongs to tables[i] for the caller's loop.
  std::vector<ProjectRowCounts> counts(tables.size());
  for (duckdb::idx_t row = 0; row < (*rows)->RowCount(); ++row) {
    // The entry is chosen by the ord column and not by the row's position, which ties each count
    // to its table whatever order the rows arrive in.
    counts.at((*rows)->GetValue(0, row).GetValue<std::int64_t>()) =
        ProjectRowCounts{(*rows)->GetValue(1, row).GetValue<std::int64_t>(),
                         (*rows)->GetValue(2, row).GetValue<std::int64_t>()};
  }
  return counts;
}

// Removes the project's rows from one table of the schema (`table` is one of
// the store's own names, never outside text), given its counts. Runs inside
// the caller's transaction, so a rebuild that fails part-way is rolled back
// with it.
Expected<void, StoreError> remove_project_rows(duckdb::Connection& conn, std::string_view table,
                                               std::int64_t project_id, ProjectRowCounts counts) {
  const std::string name(table);
  const std::string project = std::to_string(project_id);
  const auto [removed, kept] = counts;
  // With nothing to remove the table is not touched at all, which spares the many tables a small
  // project leaves empty a statement each.
  if (removed == 0) return {};
  // Under 64 rows the DELETE is used whatever the table's size. From 64 on the share decides: 200
  // removed and 9000 kept is rebuilt, as 9000 is not above 200 * 50 = 10000, while 200 removed and
  // 12000 kept is deleted row by row.
  if (removed < kRebuildMinRows || kept > removed * kRebuildKeptRowsPerRemoved) {
    return run(conn, "DELETE FROM " + name + " WHERE project_id = ?", {Value::BIGINT(project_id)});
  }

  // The table's own definition, as the engine holds it, re-creates it with
  // the same columns, defaults, keys and indexes.
  auto definitions = engine::execute(
      conn,
      "SELECT sql, 0 AS ord FROM duckdb_tables() WHERE database_name = current_database() AND "
      "schema_name = current_schema() AND table_name = $1 UNION ALL SELECT sql, 1 FROM "
      "duckdb_indexes() WHERE database_name = current_database() AND schema_name = "
      "current_schema() AND table_name = $1 ORDER BY ord",
      {Value(name)});
  if (!definitions) return unexpected(std::move(definitions).error());
  // The definitions have to be read before the DROP, which takes them out of the catalog. The ord
  // column puts the CREATE TABLE (0) ahead of its CREATE INDEX statements (1), since an index
  // cannot be made before its table. Primary key and UNIQUE constraints come with the table's own
  // text.
  std::string recreate;
  for (duckdb::idx_t row = 0; row < (*definitions)->RowCount(); ++row) {
    recreate += (*definitions)->GetValue(0, row).ToString();
    recreate += '\n';
  }
  // Sets aside every row of other projects, and those with a NULL project_id. The condition must
  // stay the exact opposite of the DELETE's project_id = ?: a row that it misses is lost with the
  // DROP below.
  TAVRO_TRY(engine::query(conn, "CREATE TEMP TABLE kept_rows AS SELECT * FROM " + name +
                                    " WHERE project_id IS DISTINCT FROM " + project));
  // From here until the INSERT the kept rows exist just in the temporary table. The caller's
  // transaction is what brings the old table back if a later step fails.
  TAVRO_TRY(engine::query(conn, "DROP TABLE " + name));
  // Creates the empty table and its indexes. The sequences behind the id defaults are separate
  // objects and are not dropped, so their numbering goes on where it was.
  TAVRO_TRY(engine::query(conn, recreate));
  // SELECT * fits because the new table has the old one's columns in the same order. Ids are
  // copied as values, so references from other tables still match and no default is drawn. The
  // temporary table must go in the same step: the next rebuilt table uses the name kept_rows
  // again.
  TAVRO_TRY(engine::query(conn, "INSERT INTO " + name + " SELECT * FROM temp.kept_rows; "
                                    "DROP TABLE temp.kept_rows"));
  return {};
}

}  // namespace

// Finds or creates the project for a root and returns its id. The root decides the identity and
// the name is just a label: ensure_project("app", r) followed by ensure_project("", r) returns the
// same id and keeps "app", while a later non-empty name replaces it. The id comes from a lookup by
// root afterwards, which works whether the statement inserted, renamed or changed nothing.
Expected<std::int64_t, StoreError> Store::ensure_project(std::string_view name,
                                                         const fs::path& root) {
  const std::string root_path = root_text(root);
  TAVRO_TRY(run(connection_of(*this),
                "INSERT INTO projects(name, root_path) VALUES(?, ?) ON CONFLICT(root_path) DO "
                "UPDATE SET name = excluded.name WHERE excluded.name <> ''",
                {Value(std::string(name)), Value(root_path)}));
  auto id = project_id_for(root);
  if (!id) return unexpected(std::move(id).error());
  // An empty lookup right after a successful insert is reported as an error, so callers never get
  // an id that has no row.
  if (!*id) return unexpected(StoreError::duckdb("the project row vanished after its insert"));
  return **id;
}

// Three outcomes to tell apart: an error when the query failed, an empty optional when no project
// has this root, and otherwise the id. Nothing is created, unlike in ensure_project.
Expected<std::optional<std::int64_t>, StoreError> Store::project_id_for(const fs::path& root) {
  auto rows = engine::execute(connection_of(*this), "SELECT id FROM projects WHERE root_path = ?",
                              {Value(root_text(root))});
  if (!rows) return unexpected(std::move(rows).error());
  if ((*rows)->RowCount() == 0) return std::optional<std::int64_t>{};
  return optional_int((*rows)->GetValue(0, 0));
}

// The reverse of project_id_for. The text returned is what root_text stored, and an unknown id
// gives an empty optional, not an error.
Expected<std::optional<std::string>, StoreError> Store::project_root(std::int64_t project_id) {
  auto rows = engine::execute(connection_of(*this), "SELECT root_path FROM projects WHERE id = ?", {Value::BIGINT(project_id)});
  if (!rows) return unexpected(std::move(rows).error());
  if ((*rows)->RowCount() == 0) return std::optional<std::string>{};
  return optional_text((*rows)->GetValue(0, 0));
}

// An empty optional means the key was never set. A setting stored as an empty string comes back as
// a present, empty value.
Expected<std::optional<std::string>, StoreError> Store::get_setting(std::string_view key) {
  auto rows = engine::execute(connection_of(*this), "SELECT value FROM app_settings WHERE key = ?",
                              {Value(std::string(key))});
  if (!rows) return unexpected(std::move(rows).error());
  if ((*rows)->RowCount() == 0) return std::optional<std::string>{};
  return optional_text((*rows)->GetValue(0, 0));
}

// Inserts or overwrites in one statement, so the last value written for a key wins and no lookup
// is needed first.
Expected<void, StoreError> Store::set_setting(std::string_view key, std::string_view value) {
  return run(connection_of(*this),
             "INSERT INTO app_settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET "
             "value = excluded.value",
             {Value(std::string(key)), Value(std::string(value))});
}

// Contents are stored once per project and hash, so files of a project with equal content share a
// row. An empty file gives a present, empty string, whereas an unknown hash gives an empty
// optional.
Expected<std::optional<std::string>, StoreError> Store::file_content(
    std::int64_t project_id, std::string_view content_hash) {
  auto rows = engine::execute(
      connection_of(*this), "SELECT content FROM file_contents WHERE project_id = ? AND content_hash = ?",
      {Value::BIGINT(project_id), Value(std::string(content_hash))});
  if (!rows) return unexpected(std::move(rows).error());
  if ((*rows)->RowCount() == 0) return std::optional<std::string>{};
  auto value = (*rows)->GetValue(0, 0);
  if (value.IsNull()) return std::optional<std::string>{};
  // The column is a BLOB. Get returns its raw bytes, while converting the value to text would
  // escape bytes that are not printable ASCII and change the content.
  return std::optional<std::string>(duckdb::StringValue::Get(value));
}

// Counts the rows of all projects together; count_project_rows is the one for a single project.
// The name has to match an entry of EXPECTED_TABLES exactly.
Expected<std::int64_t, StoreError> Store::count(std::string_view table) {
  // The name becomes part of the statement, so only the schema's own tables
  // are accepted.
  if (std::find(EXPECTED_TABLES.begin(), EXPECTED_TABLES.end(), table) == EXPECTED_TABLES.end()) {
    return unexpected(StoreError::duckdb(
        "Catalog Error: not a table of the store: " + text::to_valid_utf8(table), "Catalog"));
  }
  auto rows = engine::query(connection_of(*this), "SELECT COUNT(*) FROM " + std::string(table));
  if (!rows) return unexpected(std::move(rows).error());
  // COUNT(*) without grouping yields exactly one row, even for an empty table, so the row count
  // needs no check.
  return (*rows)->GetValue(0, 0).GetValue<std::int64_t>();
}

namespace {

// One statement per Table, in its order.
constexpr const char* kCountProjectRows[] = {
    "SELECT COUNT(*) FROM files WHERE project_id = $1",
    "SELECT COUNT(*) FROM packages WHERE project_id = $1",
    "SELECT COUNT(*) FROM symbols WHERE project_id = $1",
    "SELECT COUNT(*) FROM raw_calls WHERE project_id = $1",
    "SELECT COUNT(*) FROM calls_resolved WHERE project_id = $1",
    "SELECT COUNT(*) FROM impls WHERE project_id = $1",
    "SELECT COUNT(*) FROM scores WHERE project_id = $1",
    "SELECT COUNT(*) FROM branches WHERE project_id = $1",
};
// Stops the build when the number of statements and the position of Table::Branches no longer
// agree, for instance after a value is inserted before Branches. It relies on Branches being the
// last value and does not see two statements swapped, so the order has to be kept by hand.
static_assert(std::size(kCountProjectRows) == static_cast<std::size_t>(Table::Branches) + 1);

}  // namespace

// The enum value is the index into kCountProjectRows, so no table name from a caller becomes part
// of the SQL. An unknown project simply counts 0.
Expected<std::int64_t, StoreError> Store::count_project_rows(Table table, std::int64_t project_id) {
  auto rows = engine::execute(connection_of(*this), kCountProjectRows[static_cast<std::size_t>(table)],
                              {Value::BIGINT(project_id)});
  if (!rows) return unexpected(std::move(rows).error());
  return (*rows)->GetValue(0, 0).GetValue<std::int64_t>();
}

namespace {

// The vectors that search can use: those of the current symbols. The vector
// cache (`embeddings`) outlives a re-index and backs no symbol by itself.
constexpr const char* kCountSymbolVectors =
    "SELECT COUNT(*) FROM vec_symbol_embeddings WHERE to_ord IS NULL AND ($1 = 0 OR project_id = $1)";

}  // namespace

// Without a project the parameter is 0, which the statement's "$1 = 0" branch takes as all
// projects. Passing 0 explicitly means the same. No project drawn from seq_projects has that id,
// as the sequence starts at 1.
Expected<std::int64_t, StoreError> Store::count_symbol_vectors(std::optional<std::int64_t> project_id) {
  auto rows = engine::execute(connection_of(*this), kCountSymbolVectors, {Value::BIGINT(project_id.value_or(0))});
  if (!rows) return unexpected(std::move(rows).error());
  return std::max<std::int64_t>((*rows)->GetValue(0, 0).GetValue<std::int64_t>(), 0);
}

// Takes the project's index lock for this process. A lock held by another live process gives the
// project_locked error with its pid and time; any other lock row is taken over. The lock does not
// count: a second call from the same process succeeds, and one release ends it. Call this before
// mark_project_index_running, because finding this process's own lock row turns a 'running' state
// into 'interrupted'.
Expected<void, StoreError> Store::acquire_project_lock(std::int64_t project_id) {
  const std::int64_t own = platform::current_pid();
  auto rows = engine::execute(connection_of(*this),
                              "SELECT pid, acquired_at FROM project_locks WHERE project_id = ?",
                              {Value::BIGINT(project_id)});
  if (!rows) return unexpected(std::move(rows).error());
  if ((*rows)->RowCount() > 0) {
    const std::int64_t holder = (*rows)->GetValue(0, 0).GetValue<std::int64_t>();
    const std::int64_t acquired_at = (*rows)->GetValue(1, 0).GetValue<std::int64_t>();
    // Both conditions are needed. This process is alive by definition, so without the pid
    // comparison it would be locked out by its own earlier lock.
    if (holder != own && pid_is_alive(holder)) {
      return unexpected(StoreError::project_locked(holder, acquired_at));
    }
    // The holder is gone (or is this process): its run cannot be going on.
    TAVRO_TRY(run(connection_of(*this),
                  "UPDATE projects SET index_state = 'interrupted', index_finished_at = "
                  TAVRO_SQL_NOW ", index_error = 'Previous indexing "
                  "process exited before it finished.', index_pid = NULL WHERE id = ? AND "
                  "index_state = 'running'",
                  {Value::BIGINT(project_id)}));
  }
  // Writes the lock row, or replaces the pid and time of the one taken over. project_id is the
  // primary key of project_locks, so a project has at most one holder on record.
  return run(connection_of(*this),
             "INSERT INTO project_locks(project_id, pid, acquired_at) VALUES(?, ?, "
             TAVRO_SQL_NOW ") ON CONFLICT(project_id) DO UPDATE SET "
             "pid = excluded.pid, acquired_at = excluded.acquired_at",
             {Value::BIGINT(project_id), Value::BIGINT(own)});
}

// Deletes the row without comparing pids, so it should be called just by the process that acquired
// the lock. Releasing a lock that is not there succeeds. The index state stays as it is and is set
// by the mark methods.
Expected<void, StoreError> Store::release_project_lock(std::int64_t project_id) {
  return run(connection_of(*this), "DELETE FROM project_locks WHERE project_id = ?",
             {Value::BIGINT(project_id)});
}

// Reads the stored state and corrects it for the caller by checking whether the recorded process
// still lives. Nothing is written back, so the returned state can differ from the column. An
// unknown project gives an empty optional.
Expected<std::optional<ProjectIndexStatus>, StoreError> Store::project_index_status(
    std::int64_t project_id) {
  auto rows = engine::execute(
      connection_of(*this),
      "SELECT index_state, last_indexed_at, index_fingerprint, index_started_at, "
      "index_finished_at, index_error, index_pid, index_generation FROM projects WHERE id = ?",
      {Value::BIGINT(project_id)});
  if (!rows) return unexpected(std::move(rows).error());
  if ((*rows)->RowCount() == 0) return std::optional<ProjectIndexStatus>{};
  auto& result = **rows;
  ProjectIndexStatus status;
  status.index_state = result.GetValue(0, 0).GetValue<std::string>();
  status.last_indexed_at = optional_int(result.GetValue(1, 0));
  status.index_fingerprint = optional_text(result.GetValue(2, 0));
  status.index_started_at = optional_int(result.GetValue(3, 0));
  status.index_finished_at = optional_int(result.GetValue(4, 0));
  status.index_error = optional_text(result.GetValue(5, 0));
  status.index_pid = optional_int(result.GetValue(6, 0));
  status.index_generation = result.GetValue(7, 0).GetValue<std::int64_t>();
  if (status.index_state.empty()) {
    // A first run takes the lock before it records itself as running (its
    // digest comes in between): its lock row is then all that tells of it.
    auto lock = engine::execute(connection_of(*this), "SELECT pid FROM project_locks WHERE project_id = ?",
                                {Value::BIGINT(project_id)});
    if (!lock) return unexpected(std::move(lock).error());
    if ((*lock)->RowCount() > 0) {
      status.index_state = "running";
      status.index_pid = (*lock)->GetValue(0, 0).GetValue<std::int64_t>();
    }
  }
  // A process that dies leaves 'running' behind in its row. Such a run is reported as
  // 'interrupted', and so is one without a pid, since nothing shows that it is still going on. The
  // row itself is corrected when acquire_project_lock next takes over the dead holder's lock.
  if (status.index_state == "running") {
    status.pid_alive = status.index_pid && pid_is_alive(*status.index_pid);
    if (!status.pid_alive) status.index_state = "interrupted";
  }
  return std::optional<ProjectIndexStatus>(std::move(status));
}

// The fingerprint alone is not enough: mark_project_index_running stores the new one at the start,
// so a run that is under way or has failed already carries it. Only together with 'ready' does it
// describe a finished index. An unknown project or a NULL fingerprint gives false.
Expected<bool, StoreError> Store::project_index_is_current(std::int64_t project_id,
                                                           std::string_view fingerprint) {
  auto status = project_index_status(project_id);
  if (!status) return unexpected(std::move(status).error());
  return status->has_value() && (*status)->index_state == "ready" &&
         (*status)->index_fingerprint == fingerprint;
}

// Starts a run on record: the pid is what project_index_status later checks for life, and the
// generation goes up by one with every start, whether or not the run finishes. The end time and
// error of the run before are cleared, but last_indexed_at stays, so the time of the last
// completed index remains readable meanwhile.
Expected<void, StoreError> Store::mark_project_index_running(std::int64_t project_id,
                                                             std::string_view fingerprint) {
  return run(connection_of(*this),
             "UPDATE projects SET index_state = 'running', index_fingerprint = ?, "
             "index_started_at = " TAVRO_SQL_NOW ", index_finished_at = "
             "NULL, index_error = NULL, index_pid = ?, index_generation = index_generation + 1 "
             "WHERE id = ?",
             {Value(std::string(fingerprint)), Value::BIGINT(platform::current_pid()),
              Value::BIGINT(project_id)});
}

// Of the three mark methods this is the one that sets last_indexed_at. One clock reading is bound
// to both time columns so that they are equal. The pid is cleared because no process is working on
// the index any more, and the generation keeps the number it got at the start.
Expected<void, StoreError> Store::mark_project_index_ready(std::int64_t project_id,
                                                           std::string_view fingerprint) {
  const std::int64_t now = process_clock_seconds();
  return run(connection_of(*this),
             "UPDATE projects SET index_state = 'ready', index_fingerprint = ?, last_indexed_at = "
             "?, index_finished_at = ?, index_error = NULL, index_pid = NULL WHERE id = ?",
             {Value(std::string(fingerprint)), Value::BIGINT(now), Value::BIGINT(now),
              Value::BIGINT(project_id)});
}

// Ends a run that did not become ready. The state is stored as given, without a check against a
// list. last_indexed_at and the fingerprint are left alone, so the row still tells when an index
// last completed and which fingerprint this run was for. An empty error is stored as an empty
// string, not as NULL.
Expected<void, StoreError> Store::mark_project_index_terminal(std::int64_t project_id,
                                                              std::string_view state,
                                                              std::string_view error) {
  return run(connection_of(*this),
             "UPDATE projects SET index_state = ?, index_finished_at = "
             TAVRO_SQL_NOW ", index_error = ?, index_pid = NULL WHERE "
             "id = ?",
             {Value(std::string(state)), Value(std::string(error)), Value::BIGINT(project_id)});
}

// Shared by clear_project_data and delete_project. All tables change in one transaction, so a
// failure in any of them leaves the project as it was. The connection must not have a transaction
// open already, since BEGIN fails inside one.
Expected<void, StoreError> Store::delete_project_scoped_rows(std::int64_t project_id,
                                                             bool delete_project) {
  TAVRO_TRY(engine::query(connection_of(*this), "BEGIN TRANSACTION"));
  // The work sits in a lambda so that an early return from a failed step leaves just the lambda.
  // Control then still reaches the ROLLBACK below; returning from the method directly would leave
  // the transaction open on the connection.
  auto deleted = [&]() -> Expected<void, StoreError> {
    std::vector<std::string_view> tables{"vec_symbol_embeddings"};
    for (std::string_view table : PROJECT_SCOPED_TABLES) {
      // A re-index keeps the vector cache: its rows are keyed by text, not by
      // the index's ids, and the next embedding pass reuses and prunes them.
      if (!delete_project && table == "embeddings") continue;
      tables.push_back(table);
    }
    // Removing rows from one table leaves the counts of the others as they are.
    auto counts = project_row_counts(connection_of(*this), tables, project_id);
    // The counts choose between DELETE and rebuild for each table, so a failed count ends the
    // removal before any row is touched.
    if (!counts) return unexpected(std::move(counts).error());
    for (std::size_t i = 0; i < tables.size(); ++i) {
      // `tables` and the counts run in parallel, so index i means the same table in both.
      TAVRO_TRY(remove_project_rows(connection_of(*this), tables[i], project_id, (*counts)[i]));
    }
    // These two rows go just with the project itself. When it is cleared for a re-index they must
    // stay: the lock belongs to the run in progress, and the project row carries the id, the state
    // and the generation. The projects table is keyed by id and has no project_id column, so the
    // generic removal could not handle it.
    if (delete_project) {
      TAVRO_TRY(run(connection_of(*this), "DELETE FROM project_locks WHERE project_id = ?",
                    {Value::BIGINT(project_id)}));
      TAVRO_TRY(run(connection_of(*this), "DELETE FROM projects WHERE id = ?", {Value::BIGINT(project_id)}));
    }
    return {};
  }();
  // The result of the ROLLBACK is ignored so that the caller gets the error that caused it.
  if (!deleted) {
    (void)engine::query(connection_of(*this), "ROLLBACK");
    return deleted;
  }
  // The outcome is kept in a variable because the ROLLBACK has to run before it is returned. After
  // a successful commit that ROLLBACK finds no transaction, and its error is ignored.
  auto committed = engine::query(connection_of(*this), "COMMIT");
  // Only matters when the commit failed and left the transaction open.
  (void)engine::query(connection_of(*this), "ROLLBACK");
  if (!committed) return unexpected(std::move(committed).error());
  return {};
}

// Empties the project for a re-index but keeps its id, settings row, lock and cached vectors. The
// index state is not changed here, so the mark methods have to record what happens next.
Expected<void, StoreError> Store::clear_project_data(std::int64_t project_id) {
  return delete_project_scoped_rows(project_id, false);
}

// Most recently opened projects come first. One that was never opened sorts as 0, behind those
// with a real time, and ties are settled by name and then id, which keeps the order stable between
// calls. The index state is the stored one: unlike project_index_status, this does not check
// whether a running process is still alive.
Expected<std::vector<ProjectRow>, StoreError> Store::list_projects() {
  auto rows = engine::query(
      connection_of(*this),
      "SELECT id, name, root_path, created_at, last_indexed_at, last_opened_at, index_state, "
      "index_fingerprint, index_started_at, index_finished_at, index_error, index_pid, "
      "index_generation FROM projects ORDER BY COALESCE(last_opened_at, 0) DESC, name ASC, id ASC");
  if (!rows) return unexpected(std::move(rows).error());
  auto& result = **rows;
  // Both helpers take the column first and then the row, in the order of the engine's GetValue.
  auto opt_int = [&](duckdb::idx_t c, duckdb::idx_t r) -> std::optional<std::int64_t> {
    auto v = result.GetValue(c, r);
    if (v.IsNull()) return std::nullopt;
    return v.GetValue<std::int64_t>();
  };
  auto opt_text = [&](duckdb::idx_t c, duckdb::idx_t r) -> std::optional<std::string> {
    auto v = result.GetValue(c, r);
    if (v.IsNull()) return std::nullopt;
    return v.ToString();
  };
  std::vector<ProjectRow> out;
  // Converting a value can throw, while the store's methods report failures as StoreError. The
  // catch turns such an exception into one, and the rows gathered so far are dropped.
  try {
    for (duckdb::idx_t r = 0; r < result.RowCount(); ++r) {
      // Fields are filled by position, so the SELECT list, these column numbers and the order of
      // ProjectRow's fields must change together. Columns that may be NULL go through opt_int and
      // opt_text; the direct reads are for columns declared NOT NULL or the primary key.
      out.push_back(ProjectRow{result.GetValue(0, r).GetValue<std::int64_t>(), result.GetValue(1, r).ToString(),
                               result.GetValue(2, r).ToString(), result.GetValue(3, r).GetValue<std::int64_t>(),
                               opt_int(4, r), opt_int(5, r), result.GetValue(6, r).ToString(), opt_text(7, r),
                               opt_int(8, r), opt_int(9, r), opt_text(10, r), opt_int(11, r),
                               result.GetValue(12, r).GetValue<std::int64_t>()});
    }
  } catch (const std::exception& e) {
    return unexpected(StoreError::duckdb(e.what()));
  }
  return out;
}

// Sets the time that list_projects sorts by. It does not touch the index columns, and an unknown
// id changes nothing and still succeeds.
Expected<void, StoreError> Store::touch_opened(std::int64_t project_id) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock before 1970 is stored as 0, which list_projects sorts like a project that was never
  // opened.
  auto done = engine::execute(connection_of(*this), "UPDATE projects SET last_opened_at = ? WHERE id = ?",
                              {duckdb::Value::BIGINT(std::max<std::int64_t>(now, 0)),
                               duckdb::Value::BIGINT(project_id)});
  if (!done) return unexpected(std::move(done).error());
  return {};
}

// Goes further than clear_project_data: the cached vectors, the lock row and the project row are
// removed as well, in the same transaction. An id without any rows succeeds.
Expected<void, StoreError> Store::delete_project(std::int64_t project_id) {
  return delete_project_scoped_rows(project_id, true);
}

}  // namespace tavro::store
