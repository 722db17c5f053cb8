// Project rows, settings, the per-project lock, the index state machine and
// the removal of a project's rows.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "tavro/testing/store.hpp"
#include "tavro/store/db.hpp"

namespace tavro::store {
namespace {

using testing::exec;
using testing::scalar;
using testing::StoreTest;

// The id of a process that has exited and been reaped.
std::int64_t dead_pid() {
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs none of the test program's exit handlers and
  // doesn't flush output buffers copied from the parent.
  if (child == 0) ::_exit(0);
  // Waiting takes the ended child out of the process table. Until then it would stay there as a
  // zombie, and a probe for its pid would still find it.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Zero and negative values must answer false, although POSIX kill gives them a meaning of their
// own: 0 addresses the caller's process group. Values above 2147483647 don't fit a 32-bit pid and
// are expected to count as alive, while 2147483646 does fit, is looked up and belongs to no
// process.
TEST(PidIsAlive, FollowsTheProcessTable) {
  struct Case {
    const char* label;
    std::int64_t pid;
    bool alive;
  };
  const Case cases[] = {
      {"zero", 0, false},
      {"negative", -1, false},
      {"most negative", std::numeric_limits<std::int64_t>::min(), false},
      {"beyond 32 bits", 2147483648LL, true},
      {"largest", std::numeric_limits<std::int64_t>::max(), true},
      {"this process", ::getpid(), true},
      {"parent process", ::getppid(), true},
      {"beyond the pid range", 2147483646LL, false},
      {"exited child", dead_pid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pid_is_alive(c.pid), c.alive);
  }
}

// The root path alone identifies a project, and the name is only a label on its row. The steps
// build on each other: one row is created, found again, renamed, and then joined by a second root.
TEST_F(StoreTest, EnsureProjectKeepsOneRowPerRoot) {
  auto store = open_store();
  auto first = store.ensure_project("alpha", "/work/repo");
  ASSERT_TRUE(first) << first.error().display();
  // An empty name finds the existing row and leaves its name as it was.
  auto again = store.ensure_project("", "/work/repo");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // The aggregate runs over the whole table, so a second row would show up here as an extra comma.
  EXPECT_EQ(scalar(store, "SELECT string_agg(name, ',') FROM projects"), "alpha");

  // A name that isn't empty replaces the stored one, still without adding a row.
  ASSERT_TRUE(store.ensure_project("beta", "/work/repo"));
  EXPECT_EQ(scalar(store, "SELECT string_agg(name, ',') FROM projects"), "beta");

  // Roots are compared as plain text. A trailing slash makes a different project, even when both
  // paths lead to the same directory.
  auto other = store.ensure_project("beta", "/work/repo/");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);

  EXPECT_EQ(store.project_id_for("/work/repo")->value_or(-1), *first);
  EXPECT_EQ(store.project_id_for("/work/repo/")->value_or(-1), *other);
  EXPECT_FALSE(store.project_id_for("/never")->has_value());
  EXPECT_EQ(*store.count("projects"), 2);
}

TEST_F(StoreTest, SettingsAndFileContents) {
  auto store = open_store();
  EXPECT_FALSE(store.get_setting("theme")->has_value());
  ASSERT_TRUE(store.set_setting("theme", "dark"));
  // Setting an existing key overwrites its value and is no error.
  ASSERT_TRUE(store.set_setting("theme", "light"));
  EXPECT_EQ(store.get_setting("theme")->value_or("<unset>"), "light");

  // The content starts with a zero byte and ends with a newline: 00, a, b, 0A, which makes the
  // size of 4.
  exec(store, "INSERT INTO file_contents(project_id, content_hash, content, size, line_count) "
              "VALUES (1, 'h1', '\\x00ab\\x0A'::BLOB, 4, 1)");
  auto content = store.file_content(1, "h1");
  ASSERT_TRUE(content);
  // The explicit length is needed because a string built from the bare literal would end at the
  // leading zero byte and be empty.
  EXPECT_EQ(content->value_or("<none>"), std::string("\0ab\n", 4));
  // Content is looked up by project and hash together, so the same hash under another project
  // finds nothing.
  EXPECT_FALSE(store.file_content(2, "h1")->has_value());
  EXPECT_FALSE(store.file_content(1, "h2")->has_value());
}

// The name has to match a table of the schema exactly before it is used in a query. SQL itself
// would accept "APP_SETTINGS", since DuckDB ignores case in identifiers, so its refusal shows that
// the name is compared first.
TEST_F(StoreTest, CountTakesOnlyTablesOfTheSchema) {
  auto store = open_store();
  ASSERT_TRUE(store.set_setting("a", "1"));
  EXPECT_EQ(*store.count("app_settings"), 2);  // with schema_version
  for (const char* name : {"nonexistent", "app_settings; DROP TABLE symbols", "APP_SETTINGS", ""}) {
    SCOPED_TRACE(name);
    auto counted = store.count(name);
    ASSERT_FALSE(counted);
    EXPECT_TRUE(counted.error().is<StoreError::DuckDb>());
  }
  // Adding a table to the schema or removing one means changing this number.
  EXPECT_EQ(store.table_names()->size(), 61u);
}

struct LockRow {
  std::int64_t pid;
  std::int64_t acquired_at;
};

// Gives {-1, -1} when the project has no lock row and also when the query fails. The tests below
// read a pid of -1 as "not locked".
LockRow lock_row(Store& store, std::int64_t project) {
  auto rows = store.session().query<std::tuple<std::int64_t, std::int64_t>>(
      "SELECT pid, acquired_at FROM project_locks WHERE project_id = $1", {project});
  if (!rows || rows->size() != 1) return {-1, -1};
  return {std::get<0>(rows->front()), std::get<1>(rows->front())};
}

// The holder has to be alive and must not be this process, because a lock carrying the caller's
// own pid is taken over. The parent process meets both conditions for as long as the test runs.
TEST_F(StoreTest, LockHeldByALiveProcessIsRefusedUnchanged) {
  auto store = open_store();
  const auto project = *store.ensure_project("p", "/p");
  ASSERT_TRUE(store.mark_project_index_running(project, "f"));
  const std::int64_t holder = ::getppid();
  // Marking the project as running stored this process's pid. The row is changed to name the
  // holder, so that it agrees with the lock inserted next.
  exec(store, "UPDATE projects SET index_pid = $1", {holder});
  // The start time 1234 is far from the current time, so it can be recognised in the error and its
  // text below.
  exec(store, "INSERT INTO project_locks VALUES ($1, $2, 1234)", {project, holder});

  auto refused = store.acquire_project_lock(project);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StoreError::ProjectLocked>());
  EXPECT_EQ(std::get<StoreError::ProjectLocked>(refused.error().value).pid, holder);
  EXPECT_EQ(std::get<StoreError::ProjectLocked>(refused.error().value).acquired_at, 1234);
  EXPECT_EQ(refused.error().display(), "another tavro index is running for this project (pid " +
                                           std::to_string(holder) + ", started 1234)");
  // The refusal must leave both the lock row and the running state to the process that owns them.
  EXPECT_EQ(lock_row(store, project).pid, holder);
  EXPECT_EQ(scalar(store, "SELECT index_state FROM projects"), "running");
}

// A holder that is dead, has an impossible pid or is this very process doesn't block the lock.
// Taking over also closes a run that the former holder left open, but a project that wasn't
// running keeps its state.
TEST_F(StoreTest, StaleOrOwnLockIsTakenOverAndTheRunMarkedInterrupted) {
  const std::int64_t own = ::getpid();
  struct Case {
    const char* label;
    std::int64_t holder;
    bool running;
  };
  const Case cases[] = {
      {"exited process", dead_pid(), true},
      {"pid zero", 0, true},
      {"negative pid", -7, true},
      {"this process", own, true},
      {"exited process, project not running", dead_pid(), false},
  };
  auto store = open_store();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter gives each case its own root, "/p0", "/p1" and so on, and with it a new project
    // row and lock.
    const auto project = *store.ensure_project("p", "/p" + std::to_string(n++));
    if (c.running) {
      ASSERT_TRUE(store.mark_project_index_running(project, "f"));
      exec(store, "UPDATE projects SET index_pid = $1 WHERE id = $2", {c.holder, project});
    } else {
      // In the last case the lock is stale but the index had finished, so there is no run to
      // interrupt.
      ASSERT_TRUE(store.mark_project_index_ready(project, "f"));
    }
    // The old start time is 1, which lets the comparison with the current time below prove that
    // taking over writes a new one.
    exec(store, "INSERT INTO project_locks VALUES ($1, $2, 1)", {project, c.holder});

    auto acquired = store.acquire_project_lock(project);
    ASSERT_TRUE(acquired) << acquired.error().display();
    const LockRow row = lock_row(store, project);
    EXPECT_EQ(row.pid, own);
    // Times are in whole seconds since the epoch, with two minutes of room for a slow run.
    EXPECT_NEAR(static_cast<double>(row.acquired_at), static_cast<double>(std::time(nullptr)), 120.0);

    auto status = store.project_index_status(project);
    // Two layers are checked: whether the read worked, and whether the project has a row.
    ASSERT_TRUE(status && status->has_value());
    const ProjectIndexStatus& s = **status;
    if (c.running) {
      // The column is read directly because project_index_status reports "interrupted" for a
      // running row with a dead pid even when nothing was written. Only the stored value shows
      // that acquiring the lock changed the row.
      EXPECT_EQ(scalar(store, "SELECT index_state FROM projects WHERE id = $1", {project}),
                "interrupted");
      EXPECT_EQ(s.index_error.value_or(""), "Previous indexing process exited before it finished.");
      EXPECT_FALSE(s.index_pid.has_value());
      EXPECT_TRUE(s.index_finished_at.has_value());
    } else {
      EXPECT_EQ(s.index_state, "ready");
      EXPECT_FALSE(s.index_error.has_value());
    }
    ASSERT_TRUE(store.release_project_lock(project));
    // Releasing deletes the row, it doesn't just blank the pid.
    EXPECT_EQ(lock_row(store, project).pid, -1);
  }
}

TEST_F(StoreTest, LockWithoutARowIsTakenAndReleased) {
  auto store = open_store();
  const auto project = *store.ensure_project("p", "/p");
  ASSERT_TRUE(store.acquire_project_lock(project));
  EXPECT_EQ(lock_row(store, project).pid, ::getpid());
  // A project that was never indexed stays "empty", as taking the lock alone doesn't start a run.
  EXPECT_EQ(scalar(store, "SELECT index_state FROM projects"), "empty");
  ASSERT_TRUE(store.release_project_lock(project));
  EXPECT_EQ(*store.count("project_locks"), 0);
  // Releasing a lock that isn't held succeeds, so a second release does no harm.
  EXPECT_TRUE(store.release_project_lock(project));
}

// Follows one project through its runs, and each step depends on the state left by the one before.
// The generation goes up when a run starts and at no other step, which gives 1, 2 and 4 at the
// points where it is checked.
TEST_F(StoreTest, IndexStateMachine) {
  auto store = open_store();
  // An unknown project is not an error: the read succeeds and holds no value.
  EXPECT_FALSE(store.project_index_status(99)->has_value());
  EXPECT_FALSE(*store.project_index_is_current(99, "f"));
  EXPECT_TRUE(store.mark_project_index_ready(99, "f"));  // no row: no effect

  const auto project = *store.ensure_project("p", "/p");
  // Reads the row anew at each call. It unwraps both the result and the optional unchecked, so it
  // may be used only once the project exists.
  auto status = [&] { return **store.project_index_status(project); };
  EXPECT_EQ(status().index_state, "empty");
  EXPECT_EQ(status().index_generation, 0);

  ASSERT_TRUE(store.mark_project_index_running(project, "F"));
  EXPECT_EQ(status().index_state, "running");
  EXPECT_TRUE(status().pid_alive);
  EXPECT_EQ(status().index_pid.value_or(0), ::getpid());
  EXPECT_EQ(status().index_fingerprint.value_or(""), "F");
  EXPECT_TRUE(status().index_started_at.has_value());
  EXPECT_EQ(status().index_generation, 1);
  // The fingerprint matches, but a run in progress never counts as current.
  EXPECT_FALSE(*store.project_index_is_current(project, "F"));

  ASSERT_TRUE(store.mark_project_index_ready(project, "F"));
  EXPECT_EQ(status().index_state, "ready");
  EXPECT_FALSE(status().index_pid.has_value());
  EXPECT_FALSE(status().pid_alive);
  EXPECT_NEAR(static_cast<double>(status().last_indexed_at.value_or(0)),
              static_cast<double>(std::time(nullptr)), 120.0);
  // Both times come out equal after a successful run, so a reader may take either for its end.
  EXPECT_EQ(status().last_indexed_at, status().index_finished_at);
  EXPECT_TRUE(*store.project_index_is_current(project, "F"));
  EXPECT_FALSE(*store.project_index_is_current(project, "G"));
  EXPECT_FALSE(*store.project_index_is_current(project, ""));

  // Starting again with the same fingerprint takes away the "current" answer until that run is
  // ready.
  ASSERT_TRUE(store.mark_project_index_running(project, "F"));
  EXPECT_FALSE(*store.project_index_is_current(project, "F"));
  ASSERT_TRUE(store.mark_project_index_terminal(project, "failed", "boom"));
  EXPECT_EQ(status().index_state, "failed");
  EXPECT_EQ(status().index_error.value_or(""), "boom");
  // The second start made this 2. Neither the ready mark nor the failed one added to it.
  EXPECT_EQ(status().index_generation, 2);

  // A running row whose process is gone, or that has no pid, reads as
  // interrupted without being changed.
  for (const std::optional<std::int64_t>& pid : {std::optional<std::int64_t>(dead_pid()), std::optional<std::int64_t>()}) {
    SCOPED_TRACE(pid ? std::to_string(*pid) : "NULL");
    ASSERT_TRUE(store.mark_project_index_running(project, "H"));
    // An empty optional is bound as NULL, which gives the row without a pid.
    exec(store, "UPDATE projects SET index_pid = $1", {pid});
    EXPECT_EQ(status().index_state, "interrupted");
    EXPECT_FALSE(status().pid_alive);
    // The stored state is still "running". The status call works out "interrupted" while reading.
    EXPECT_EQ(scalar(store, "SELECT index_state FROM projects"), "running");
  }
  // The loop started two more runs on top of generation 2.
  EXPECT_EQ(status().index_generation, 4);

  ASSERT_TRUE(store.mark_project_index_running(project, "I"));
  ASSERT_TRUE(store.mark_project_index_ready(project, "I"));
  // The preceding ready mark set a finish time. Starting the next run has to clear it, or the row
  // would show a running index that had already finished.
  ASSERT_TRUE(store.mark_project_index_running(project, "J"));
  EXPECT_FALSE(status().index_finished_at.has_value());
  EXPECT_FALSE(status().index_error.has_value());
}

// One row for `project` in every project-scoped table, with every required
// column filled; values are offset by the project so keys never collide.
void fill_project_rows(Store& store, std::int64_t project) {
  // The list of project-scoped tables doesn't include vec_symbol_embeddings, so it is added by
  // hand here and again in project_rows.
  std::vector<std::string_view> tables(PROJECT_SCOPED_TABLES.begin(), PROJECT_SCOPED_TABLES.end());
  tables.push_back("vec_symbol_embeddings");
  for (std::string_view table : tables) {
    // The columns come from the database itself, so a new required column is filled without a
    // change here. A column is picked if it must not be NULL and has no default; project_id is
    // picked even where it may be NULL.
    auto columns = store.session().query<std::tuple<std::string, std::string>>(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_catalog = "
        "'tavro' AND table_name = $1 "
        "AND (is_nullable = 'NO' OR column_name = 'project_id') AND column_default IS NULL "
        "ORDER BY ordinal_position",
        {std::string(table)});
    // A failed ASSERT returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(columns) << columns.error().display();
    std::string names;
    std::string placeholders;
    store::Params values;
    for (std::size_t i = 0; i < columns->size(); ++i) {
      const auto& [name, type] = (*columns)[i];
      // For project 2 the column at index 3 gets 2003, or "p2003" as text. Projects can't collide
      // as long as a table has fewer than 1000 such columns.
      const std::int64_t number = project * 1000 + static_cast<std::int64_t>(i);
      if (name == "project_id") {
        values.emplace_back(project);
      } else if (type == "VARCHAR") {
        values.emplace_back("p" + std::to_string(number));
      } else if (type == "BLOB") {
        values.emplace_back(store::Blob{"\x01"});
      } else {
        // Whatever is neither text nor a blob gets the plain number and relies on the engine to
        // convert it to the column's type.
        values.emplace_back(number);
      }
      names += (i ? ", " : "") + name;
      // Names and placeholders grow in step with the values, so the third column is bound to $3.
      placeholders += (i ? ", $" : "$") + std::to_string(i + 1);
    }
    exec(store, "INSERT INTO " + std::string(table) + "(" + names + ") SELECT " + placeholders, values);
  }
  // The lock isn't among the tables that project_rows counts, so the tests check it separately by
  // its pid of 1.
  exec(store, "INSERT INTO project_locks VALUES ($1, 1, 1)", {project});
}

// Rows of `project` summed over every project-scoped table but `skipped`.
std::int64_t project_rows(Store& store, std::int64_t project, std::string_view skipped = {}) {
  // Builds a single query of the form "SELECT 0 + (SELECT COUNT(*) ...) + ...", in which every
  // part uses the same $1. The leading 0 lets each table add its term in the same way.
  std::string sql = "SELECT 0";
  for (std::string_view table : PROJECT_SCOPED_TABLES) {
    // A skipped table isn't named in the query at all, so the sum still works after that table has
    // been dropped.
    if (table == skipped) continue;
    sql += " + (SELECT COUNT(*) FROM " + std::string(table) + " WHERE project_id = $1)";
  }
  sql += " + (SELECT COUNT(*) FROM vec_symbol_embeddings WHERE project_id = $1)";
  return std::stoll(scalar(store, sql, {project}));
}

TEST_F(StoreTest, DeletingAProjectRemovesExactlyItsRows) {
  auto store = open_store();
  const auto gone = *store.ensure_project("gone", "/gone");
  const auto kept = *store.ensure_project("kept", "/kept");
  fill_project_rows(store, gone);
  fill_project_rows(store, kept);
  // A parse cache row is keyed by repository, path and hash and names no project, so neither kind
  // of removal may touch it.
  exec(store, "INSERT INTO parse_cache(repo_id, rel_path, content_hash, facts) "
              "VALUES ('r', 'a.go', 'h', '\\x01'::BLOB)");
  // One row in each table makes 57: 56 from the list and one from vec_symbol_embeddings. A new
  // project-scoped table raises this number.
  ASSERT_EQ(project_rows(store, gone), 57);
  ASSERT_EQ(project_rows(store, kept), 57);

  // This call takes the project's own row and its lock along with the data.
  ASSERT_TRUE(store.delete_project_scoped_rows(gone, true));
  EXPECT_EQ(project_rows(store, gone), 0);
  EXPECT_FALSE(store.project_id_for("/gone")->has_value());
  EXPECT_EQ(lock_row(store, gone).pid, -1);
  EXPECT_EQ(project_rows(store, kept), 57);
  EXPECT_EQ(lock_row(store, kept).pid, 1);
  EXPECT_EQ(*store.count("parse_cache"), 1);
  EXPECT_EQ(store.get_setting("schema_version")->value_or(""), "13");

  // Clearing is the milder removal: the project row, its lock and its embeddings stay, so the
  // project keeps its id for the next index.
  ASSERT_TRUE(store.clear_project_data(kept));
  EXPECT_EQ(project_rows(store, kept, "embeddings"), 0);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM embeddings WHERE project_id = $1", {kept}), "1")
      << "the vector cache survives a re-index";
  EXPECT_EQ(store.project_id_for("/kept")->value_or(-1), kept);
  EXPECT_EQ(lock_row(store, kept).pid, 1);
  EXPECT_EQ(*store.count("parse_cache"), 1);
}

TEST_F(StoreTest, ProjectRowsAreCountedInTheNamedTableOfThatProjectOnly) {
  auto store = open_store();
  const auto counted = *store.ensure_project("counted", "/counted");
  const auto other = *store.ensure_project("other", "/other");
  fill_project_rows(store, counted);
  fill_project_rows(store, other);
  struct Case {
    Table table;
    const char* name;
  };
  const Case cases[] = {
      {Table::Files, "files"},     {Table::Packages, "packages"}, {Table::Symbols, "symbols"},
      {Table::RawCalls, "raw_calls"}, {Table::CallsResolved, "calls_resolved"}, {Table::Impls, "impls"},
      {Table::Scores, "scores"},   {Table::Branches, "branches"},
  };
  // A failed count becomes -1, which can't be mistaken for a real number of rows.
  const auto rows = [&](Table table, std::int64_t project) -> std::int64_t {
    auto n = store.count_project_rows(table, project);
    return n ? *n : -1;
  };
  // Emptied one table at a time: a count that read another table would see
  // its row still there, or already gone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(c.table, counted), 1);
    exec(store, "DELETE FROM " + std::string(c.name) + " WHERE project_id = $1", {counted});
    EXPECT_EQ(rows(c.table, counted), 0);
    EXPECT_EQ(rows(c.table, other), 1);
  }
}

// Joins the CREATE statements of all tables and indexes into one string. They are sorted by their
// text, so rebuilding a table in another order makes no difference, but a lost index or constraint
// does.
std::string table_definitions(Store& store) {
  return scalar(store,
                "SELECT string_agg(sql, '|' ORDER BY sql) FROM (SELECT sql FROM duckdb_tables() "
                "WHERE database_name = 'tavro' UNION ALL SELECT sql FROM duckdb_indexes() WHERE "
                "database_name = 'tavro')");
}

TEST_F(StoreTest, ClearingALargeProjectKeepsTablesAndOtherProjects) {
  // Enough rows that the tables are rebuilt rather than deleted from.
  auto store = open_store();
  const auto large = *store.ensure_project("large", "/large");
  const auto small = *store.ensure_project("small", "/small");
  const std::string before = table_definitions(store);
  for (auto [project, rows] : {std::pair{large, 3000}, std::pair{small, 40}}) {
    // Ids are the project id times 100000 plus the row number, so 3000 rows of one project stay
    // clear of the other's.
    exec(store,
         "INSERT INTO symbols(id, project_id, package_id, object_path, name, body_hash) "
         "SELECT $1 * 100000 + i, $1, 1, 'p.f' || i, 'f' || i, 'h' || i FROM range($2) r(i)",
         {project, rows});
    exec(store,
         "INSERT INTO vec_symbol_embeddings(symbol_id, project_id, kind, embedding) "
         "SELECT i, $1, 'doc', '\\x01'::BLOB FROM range($2) r(i)",
         {project, rows});
  }
  // This row belongs to no project. A rebuild that kept rows by "project_id <> $1" would lose it,
  // because comparing NULL is never true.
  exec(store, "INSERT INTO vec_symbol_embeddings(symbol_id, project_id, kind, embedding) "
              "VALUES (1, NULL, 'doc', '\\x02'::BLOB)");

  ASSERT_TRUE(store.clear_project_data(large));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM symbols WHERE project_id = $1", {large}),
            "0");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM symbols"), "40");
  // The 40 rows of the small project and the one without a project.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM vec_symbol_embeddings"), "41");
  EXPECT_EQ(table_definitions(store), before);
  EXPECT_EQ(store.schema_status()->kind, SchemaStatus::Kind::Current);

  // Keys and defaults still hold on the rebuilt table.
  auto duplicate = store.session().run_script(
      "INSERT INTO symbols(id, project_id, package_id, object_path, name, body_hash) "
      "SELECT id + 1000000, project_id, package_id, object_path, name, body_hash FROM symbols "
      "LIMIT 1");
  // The copied row has a new id, so only the unique key over its other columns can refuse it.
  EXPECT_FALSE(duplicate);
  // Leaving out id, kind and body_hash shows that their defaults survived: a positive id and two
  // empty strings.
  exec(store, "INSERT INTO symbols(project_id, package_id, object_path, name) "
              "VALUES (9, 1, 'q.g', 'g')");
  EXPECT_EQ(scalar(store, "SELECT kind || '|' || body_hash || '|' || (id > 0) FROM symbols "
                          "WHERE project_id = 9"),
            "||true");

  // The small project goes the plain way.
  ASSERT_TRUE(store.clear_project_data(small));
  // What remains is the row just inserted for project 9.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM symbols"), "1");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM vec_symbol_embeddings"), "1");
}

TEST_F(StoreTest, AFailedDeletionRemovesNothing) {
  auto store = open_store();
  const auto project = *store.ensure_project("p", "/p");
  fill_project_rows(store, project);
  // The last table of the deletion order is missing, so the last DELETE fails.
  exec(store, "DROP TABLE temporal_changes");

  auto deleted = store.delete_project_scoped_rows(project, true);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is<StoreError::DuckDb>());
  // All the earlier deletes have been undone. The sum is 57 less the dropped table, which has to
  // be skipped because a query naming it would fail.
  EXPECT_EQ(project_rows(store, project, "temporal_changes"), 56);
  EXPECT_TRUE(store.project_id_for("/p")->has_value());
  EXPECT_EQ(lock_row(store, project).pid, 1);
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(store.set_setting("after", "ok"));
}

}  // namespace
}  // namespace tavro::store
