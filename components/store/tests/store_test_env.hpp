#pragma once
// Test isolation for the store: every test gets its own data folder and a
// fixed key, and the environment variables it touches are restored after.

#include <gtest/gtest.h>
#include "tavro/store/engine.hpp"
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavro/store/db.hpp"
#include "tavro/base/testing/scoped_env.hpp"

namespace tavro::store::testing {

using tavro::testing::ScopedEnv;

inline std::string test_key_hex(int n = 7) {
  char digits[65];
  std::snprintf(digits, sizeof digits, "%064x", n);
  return digits;
}

// A fresh TAVRO_HOME and TAVRO_DB_KEY for each test; the engine settings
// from the caller's environment are cleared so that defaults apply.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    env_.set("TAVRO_HOME", home_.string());
    env_.set("TAVRO_DB_KEY", test_key_hex());
    env_.unset("TAVRO_DUCKDB_THREADS");
    env_.unset("TAVRO_DUCKDB_MEMORY_LIMIT");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  std::filesystem::path db_path() const { return home_ / "data" / "storepool.bin"; }

  // The default store; a failure to open ends the test.
  static Store open_store() {
    auto store = Store::open_default();
    if (!store) throw std::runtime_error("open failed: " + store.error().display());
    return std::move(*store);
  }

  std::filesystem::path home_;
  ScopedEnv env_;
};

// Runs SQL on the store and returns the first value of the first row as
// text ("NULL" for a null), failing the test on an engine error.
inline std::string scalar(Store& store, const std::string& sql) {
  auto result = store.connection().Query(sql);
  if (result->HasError()) {
    ADD_FAILURE() << sql << ": " << result->GetError();
    return {};
  }
  if (result->RowCount() == 0) return "<no row>";
  auto value = result->GetValue(0, 0);
  return value.IsNull() ? "NULL" : value.ToString();
}

inline void exec(Store& store, const std::string& sql) {
  auto result = store.connection().Query(sql);
  if (result->HasError()) ADD_FAILURE() << sql << ": " << result->GetError();
}

}  // namespace tavro::store::testing
