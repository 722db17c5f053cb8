#pragma once
// A fresh store per test (own data folder, fixed key) and helpers to seed
// rows and read values back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavro/store/db.hpp"
#include "tavro/testing/home.hpp"
#include "tavro/testing/store.hpp"

namespace tavro::enrich::testing {

class EnrichStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_home_.emplace("enrich");
    temp_home_->env().set("TAVRO_DUCKDB_THREADS", "2");
    home_ = temp_home_->home();
    store_.emplace(::tavro::testing::open_store());
  }
  void TearDown() override {
    store_.reset();
    temp_home_.reset();
  }

  store::Store& store() { return *store_; }

  void exec(const std::string& sql) {
    auto result = store_->session().run_script(sql);
    ASSERT_TRUE(result) << result.error().display() << "\n" << sql;
  }
  // One statement with its values bound.
  void exec(const std::string& sql, const store::Params& params) {
    auto result = store_->session().execute(sql, params);
    ASSERT_TRUE(result) << result.error().display() << "\n" << sql;
  }

  // The first column of the first row; nullopt for NULL or no row.
  std::optional<double> number(const std::string& sql, const store::Params& params = {}) {
    auto result = store_->session().query_one<std::optional<double>>(sql, params);
    if (!result) throw std::runtime_error(result.error().display());
    if (!result->has_value()) return std::nullopt;
    return **result;
  }

  std::int64_t count(const std::string& sql) { return static_cast<std::int64_t>(number(sql).value_or(0)); }

  // One function or method symbol; `kind` defaults to function.
  void symbol(std::int64_t id, std::int64_t package, const std::string& name, const std::string& body_hash,
              const std::string& receiver = "", const std::string& kind = "function", std::int64_t project = 1) {
    exec("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind, receiver_type, body_hash) "
         "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
         {id, project, package, "p" + std::to_string(id) + "." + name, name, kind, receiver, body_hash});
  }

  std::optional<::tavro::testing::TempHome> temp_home_;
  std::filesystem::path home_;
  std::optional<store::Store> store_;
};

}  // namespace tavro::enrich::testing
