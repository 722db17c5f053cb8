// The schema check of an existing file, migration and the base tables' rules.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tavro/testing/store.hpp"
#include "tavro/store/db.hpp"

namespace tavro::store {
namespace {

using testing::exec;
using testing::scalar;
using testing::StoreTest;

// Each case creates a new store, makes one change, closes it and opens it again. The version is
// parsed strictly: text that isn't a number, has a leading blank or is too large reads as 0, while
// "+13" is accepted. After that only the set of table names is compared, which is why a missing
// column still opens.
TEST_F(StoreTest, ExistingFilesAreCheckedForVersionAndTableSet) {
  struct Case {
    const char* label;
    const char* change;
    std::string expected;  // display text of the open error, empty: opens
  };
  const Case cases[] = {
      {"version 12", "UPDATE app_settings SET value = '12' WHERE key = 'schema_version'",
       "schema mismatch: expected version 13, found 12"},
      {"negative version", "UPDATE app_settings SET value = '-5' WHERE key = 'schema_version'",
       "schema mismatch: expected version 13, found -5"},
      {"a word", "UPDATE app_settings SET value = 'thirteen' WHERE key = 'schema_version'",
       "schema mismatch: expected version 13, found 0"},
      {"blank before the digits", "UPDATE app_settings SET value = ' 13' WHERE key = 'schema_version'",
       "schema mismatch: expected version 13, found 0"},
      {"too large", "UPDATE app_settings SET value = '99999999999999999999' WHERE key = 'schema_version'",
       "schema mismatch: expected version 13, found 0"},
      {"version deleted", "DELETE FROM app_settings WHERE key = 'schema_version'",
       "schema mismatch: expected version 13, found 0"},
      {"settings table gone", "DROP TABLE app_settings",
       "schema mismatch: expected version 13, found 0"},
      {"plus sign", "UPDATE app_settings SET value = '+13' WHERE key = 'schema_version'", ""},
      {"extra table", "CREATE TABLE notes(id INTEGER)", "schema layout mismatch"},
      {"missing table", "DROP TABLE cohesion", "schema layout mismatch"},
      {"missing column",
       "DROP INDEX idx_symbols_project; DROP INDEX idx_symbols_name; DROP INDEX idx_symbols_pkg; "
       "DROP INDEX idx_symbols_body_hash; ALTER TABLE symbols DROP COLUMN token_hash",
       ""},
      // The parse cache is created on every open before the check.
      {"parse cache gone", "DROP TABLE parse_cache", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A directory for each case keeps one case's change from reaching the next.
    const auto path = home_ / ("case" + std::to_string(n++)) / "store.bin";
    {
      // The inner block ends the store's life, so the file is closed before it is opened again
      // below.
      auto store = Store::open(path);
      ASSERT_TRUE(store) << store.error().display();
      exec(*store, c.change);
    }
    auto reopened = Store::open(path);
    if (c.expected.empty()) {
      EXPECT_TRUE(reopened) << reopened.error().display();
    } else {
      ASSERT_FALSE(reopened);
      EXPECT_EQ(reopened.error().display(), c.expected);
    }
  }
}

TEST_F(StoreTest, SchemaStatusReportsTheFoundVersion) {
  auto store = open_store();
  exec(store, "UPDATE app_settings SET value = '12' WHERE key = 'schema_version'");
  auto status = store.schema_status();
  ASSERT_TRUE(status);
  // The status carries the version that was found, 12, and not the expected one.
  EXPECT_EQ(*status, (SchemaStatus{SchemaStatus::Kind::VersionMismatch, 12}));
  // Writing the version replaces the stored value, and that alone makes the store current, as its
  // tables were never changed.
  ASSERT_TRUE(store.write_schema_version());
  EXPECT_EQ(store.schema_status()->kind, SchemaStatus::Kind::Current);
}

// Puts columns with their types and defaults, indexes, sequences and settings into one sorted
// string, so two snapshots are equal only if all of these are.
std::string schema_snapshot(Store& store) {
  std::string snapshot;
  auto read = store.session().each_row(
      "SELECT string_agg(x, '|' ORDER BY x) FROM ("
      " SELECT table_name || '.' || column_name || ':' || data_type || ':' || is_nullable || ':' ||"
      "   coalesce(column_default, '') AS x FROM information_schema.columns"
      "   WHERE table_catalog = 'tavro'"
      " UNION ALL SELECT index_name || ':' || sql FROM duckdb_indexes() WHERE database_name = 'tavro'"
      " UNION ALL SELECT sequence_name FROM duckdb_sequences() WHERE database_name = 'tavro'"
      " UNION ALL SELECT key || '=' || value FROM app_settings)",
      {}, [&](const Cells& row) {
        snapshot = row.display(0);
        // Returning false stops the read. The aggregate gives just one row anyway.
        return false;
      });
  // A failed read gives its error text in place of the snapshot.
  if (!read) return read.error().display();
  return snapshot;
}

// Running every set-up step again on a finished store must succeed and leave no trace, in the
// schema as well as in the settings.
TEST_F(StoreTest, MigratingACurrentStoreChangesNothing) {
  auto store = open_store();
  const std::string before = schema_snapshot(store);
  ASSERT_TRUE(store.migrate());
  ASSERT_TRUE(store.ensure_parse_cache());
  ASSERT_TRUE(store.write_schema_version());
  EXPECT_EQ(schema_snapshot(store), before);
  EXPECT_EQ(store.schema_status()->kind, SchemaStatus::Kind::Current);
}

TEST_F(StoreTest, AFailingBatchNamesItself) {
  // Without the column of one of its indexes, re-creating that index fails.
  struct Case {
    const char* index;
    const char* table;
    const char* column;
    const char* prefix;
  };
  // Each case breaks an index that belongs to a different batch of the migration, so the three
  // prefixes tell which batch failed.
  const Case cases[] = {
      {"idx_git_signals_project", "git_signals", "project_id", "migrate: base schema: "},
      {"idx_temporal_decision_traces_change", "temporal_decision_traces", "change_id",
       "migrate: temporal schema: "},
      {"idx_vse_head", "vec_symbol_embeddings", "to_ord", "migrate: vec schema: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto opened = Store::open(home_ / ("case" + std::to_string(n++)) / "store.bin");
    ASSERT_TRUE(opened) << opened.error().display();
    Store& store = *opened;
    // The index goes first because DuckDB won't drop a column while an index depends on it.
    exec(store, std::string("DROP INDEX ") + c.index);
    exec(store, std::string("ALTER TABLE ") + c.table + " DROP COLUMN " + c.column);
    auto migrated = store.migrate();
    ASSERT_FALSE(migrated);
    EXPECT_TRUE(migrated.error().is<StoreError::Migrate>());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(migrated.error().display().rfind(c.prefix, 0), 0u) << migrated.error().display();
  }
}

TEST_F(StoreTest, NewProjectRowsTakeTheirDefaults) {
  auto store = open_store();
  exec(store, "INSERT INTO projects(name, root_path) VALUES ('a', '/a')");
  exec(store, "INSERT INTO projects(name, root_path) VALUES ('b', '/b')");
  // The second row gets id 2 from the default, without the insert naming an id.
  EXPECT_EQ(scalar(store, "SELECT id || ',' || index_state || ',' || index_generation FROM projects "
                          "WHERE root_path = '/b'"),
            "2,empty,0");
  const long created = std::stol(scalar(store, "SELECT created_at FROM projects WHERE id = 1"));
  EXPECT_NEAR(static_cast<double>(created), static_cast<double>(std::time(nullptr)), 120.0);
}

TEST_F(StoreTest, UniqueKeysRefuseDuplicates) {
  auto store = open_store();
  // The ids within each pair differ or are left out, so the refusal comes from the natural key:
  // the root path, the project with its file path, or the project, package, object path, name and
  // hash of a symbol.
  const char* duplicates[] = {
      "INSERT INTO projects(name, root_path) VALUES ('x', '/same'), ('y', '/same')",
      "INSERT INTO files(id, project_id, path) VALUES (1, 1, 'a.go'), (2, 1, 'a.go')",
      "INSERT INTO symbols(id, project_id, package_id, object_path, name, body_hash) "
      "VALUES (1, 1, 9, 'p.f', 'f', 'h'), (2, 1, 9, 'p.f', 'f', 'h')",
  };
  for (const char* sql : duplicates) {
    SCOPED_TRACE(sql);
    auto result = store.session().run_script(sql);
    ASSERT_FALSE(result);
    // The engine's own word in the message tells a refused key from other failures, such as a
    // misspelt column.
    EXPECT_NE(result.error().display().find("Constraint"), std::string::npos) << result.error().display();
  }
}

}  // namespace
}  // namespace tavro::store
