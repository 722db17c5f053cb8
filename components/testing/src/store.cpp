/*
 * Opens stores for tests and sets up the environment they are found through. The fixtures' SetUp
 * must run before a default store is opened, since that is when the folder and key are put in
 * place. IndexEnvTest's queries each open a store of their own and let it go on return, so none
 * stays open between calls.
 */
#include "tavro/testing/store.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace tavro::testing {

namespace fs = std::filesystem;

store::Store open_store() {
  auto opened = store::Store::open_default();
  if (!opened) throw std::runtime_error("open store: " + opened.error().display());
  // Dereferencing gives an lvalue, so the store has to be moved out explicitly.
  return std::move(*opened);
}

store::Store open_store_at(const fs::path& db) {
  auto opened = store::Store::open(db);
  if (!opened) throw std::runtime_error("open store: " + opened.error().display());
  return std::move(*opened);
}

decltype(store::Store::open(fs::path())) open_store_in(const fs::path& home, const std::string& key) {
  ::setenv("TAVRO_HOME", home.c_str(), 1);
  ::setenv("TAVRO_DB_KEY", key.c_str(), 1);
  // The same place below the data folder as StoreTest::db_path names.
  return store::Store::open(home / "data" / "storepool.bin");
}

void StoreTest::SetUp() {
  dir_.emplace("store");
  home_ = dir_->path();
  env_.set("TAVRO_HOME", home_.string());
  env_.set("TAVRO_DB_KEY", test_key_hex());
  env_.unset("TAVRO_DUCKDB_THREADS");
  env_.unset("TAVRO_DUCKDB_MEMORY_LIMIT");
}

// The variables are restored later, when env_ is destroyed with the fixture.
void StoreTest::TearDown() { dir_.reset(); }

void IndexEnvTest::SetUp() {
  temp_home_.emplace("home");
  home_ = temp_home_->home();
  temp_home_->env().set("TAVRO_DUCKDB_THREADS", "2");
  temp_home_->env().unset("TAVRO_EMBED_MODEL");
  temp_home_->env().unset("TAVRO_INDEX_BATCH_FILES");
}

void IndexEnvTest::TearDown() {
  for (const fs::path& dir : cleanup_) fs::remove_all(dir);
  workspaces_.clear();
  temp_home_.reset();
}

fs::path IndexEnvTest::workspace(const char* tag) {
  // TempDir can be neither copied nor moved, so the vector holds pointers.
  workspaces_.push_back(std::make_unique<TempDir>(tag));
  return workspaces_.back()->path();
}

std::int64_t IndexEnvTest::count(const std::string& sql, const store::Params& params) {
  store::Store store = open_store();
  auto value = store.session().query_one<std::int64_t>(sql, params);
  if (!value) throw std::runtime_error(value.error().detail());
  // Two checks: the outer value is missing on an engine error, the inner one when there is no row.
  if (!*value) throw std::runtime_error("no row: " + sql);
  return **value;
}

std::int64_t IndexEnvTest::project_id(const fs::path& root) {
  store::Store store = open_store();
  auto id = store.project_id_for(root);
  if (!id || !*id) throw std::runtime_error("no project for " + root.string());
  return **id;
}

store::ProjectIndexStatus IndexEnvTest::status(const fs::path& root) {
  // project_id has released its store before the next one is opened.
  const std::int64_t id = project_id(root);
  store::Store store = open_store();
  auto status = store.project_index_status(id);
  if (!status || !*status) throw std::runtime_error("no status");
  return **status;
}

}  // namespace tavro::testing
