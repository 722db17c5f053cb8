#pragma once
// A store opened in a temporary data folder, and the GoogleTest fixtures
// that give every test its own: a fresh TAVRO_HOME, a fixed key, and the
// engine settings of the caller's environment cleared so that defaults apply.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro/store/db.hpp"
#include "tavro/testing/home.hpp"
#include "tavro/testing/scoped_env.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace tavro::testing {

// The default store of the current TAVRO_HOME; a failure to open throws.
store::Store open_store();

// The store at `db` with the current TAVRO_DB_KEY; a failure to open throws.
store::Store open_store_at(const std::filesystem::path& db);

// Points this process at the data folder `home` with `key` (TAVRO_HOME and
// TAVRO_DB_KEY stay set) and opens its default store: how an end-to-end test
// reads what the program it ran stored.
decltype(store::Store::open(std::filesystem::path())) open_store_in(const std::filesystem::path& home,
                                                                    const std::string& key);

// Each test in its own data folder (TAVRO_HOME is the folder) with test key 7.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path db_path() const { return home_ / "data" / "storepool.bin"; }

  // The default store; a failure to open ends the test.
  static store::Store open_store() { return testing::open_store(); }

  std::optional<TempDir> dir_;
  std::filesystem::path home_;
  ScopedEnv env_;  // TAVRO_HOME, TAVRO_DB_KEY and what the test sets besides
};

// Each test of an index run in its own data folder with test key 7, two
// engine threads, no embedding model and the default batch size, with
// throw-away workspaces and the folders in `cleanup_` removed after the test.
class IndexEnvTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path workspace(const char* tag);

  static store::Store open_store() { return testing::open_store(); }

  // The first value of a statement's first row, its values bound.
  std::int64_t count(const std::string& sql, const store::Params& params = {});
  std::int64_t project_id(const std::filesystem::path& root);
  store::ProjectIndexStatus status(const std::filesystem::path& root);

  std::optional<TempHome> temp_home_;
  std::filesystem::path home_;
  std::vector<std::unique_ptr<TempDir>> workspaces_;
  std::vector<std::filesystem::path> cleanup_;  // further folders the test made, removed after it
};

// Runs SQL on the store and returns the first value of the first row as
// text ("NULL" for a null), failing the test on an engine error.
inline std::string scalar(store::Store& store, const std::string& sql, const store::Params& params = {}) {
  std::string value = "<no row>";
  auto read = store.session().each_row(sql, params, [&](const store::Cells& row) {
    value = row.is_null(0) ? "NULL" : row.display(0);
    return false;
  });
  if (!read) {
    ADD_FAILURE() << sql << ": " << read.error().detail();
    return {};
  }
  return value;
}

inline void exec(store::Store& store, const std::string& sql) {
  auto done = store.session().run_script(sql);
  if (!done) ADD_FAILURE() << sql << ": " << done.error().detail();
}

// One statement with its values bound, for seeding rows the test builds
// from its own values; failing the test on an engine error.
inline void exec(store::Store& store, const std::string& sql, const store::Params& params) {
  auto done = store.session().execute(sql, params);
  if (!done) ADD_FAILURE() << sql << ": " << done.error().detail();
}

// Runs SQL (a script, or one statement with its values bound) on the default
// store, opened for it alone, so that the code under test opens its own.
inline void exec_in_default_store(const std::string& sql, const store::Params& params = {}) {
  auto store = store::Store::open_default();
  if (!store) {
    ADD_FAILURE() << store.error().display();
    return;
  }
  if (params.empty()) {
    exec(*store, sql);
  } else {
    exec(*store, sql, params);
  }
}

}  // namespace tavro::testing

// The tests of the store and of the components above it name these
// store::testing, as they did when they lived beside the store's tests.
namespace tavro::store {
namespace testing = ::tavro::testing;
}  // namespace tavro::store
