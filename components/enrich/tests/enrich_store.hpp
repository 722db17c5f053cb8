#pragma once
// A fresh store per test (own data folder, fixed key) and helpers to seed
// rows and read values back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavro/store/db.hpp"

namespace tavro::enrich::testing {

class EnrichStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/tavro-enrich-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    home_ = pattern;
    setenv("TAVRO_HOME", home_.c_str(), 1);
    setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
    setenv("TAVRO_DUCKDB_THREADS", "2", 1);
    auto opened = store::Store::open_default();
    if (!opened) throw std::runtime_error("open store: " + opened.error().display());
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    store_.reset();
    unsetenv("TAVRO_HOME");
    unsetenv("TAVRO_DB_KEY");
    unsetenv("TAVRO_DUCKDB_THREADS");
    std::filesystem::remove_all(home_);
  }

  store::Store& store() { return *store_; }

  void exec(const std::string& sql) {
    auto result = store_->session().run_script(sql);
    ASSERT_TRUE(result) << result.error().display() << "\n" << sql;
  }

  // The first column of the first row; nullopt for NULL or no row.
  std::optional<double> number(const std::string& sql) {
    auto result = store_->session().query_one<std::optional<double>>(sql);
    if (!result) throw std::runtime_error(result.error().display());
    if (!result->has_value()) return std::nullopt;
    return **result;
  }

  std::int64_t count(const std::string& sql) { return static_cast<std::int64_t>(number(sql).value_or(0)); }

  // One function or method symbol; `kind` defaults to function.
  void symbol(std::int64_t id, std::int64_t package, const std::string& name, const std::string& body_hash,
              const std::string& receiver = "", const std::string& kind = "function", std::int64_t project = 1) {
    exec("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind, receiver_type, body_hash) "
         "VALUES (" + std::to_string(id) + ", " + std::to_string(project) + ", " + std::to_string(package) + ", 'p" +
         std::to_string(id) + "." + name + "', '" + name + "', '" + kind + "', '" + receiver + "', '" + body_hash +
         "')");
  }

  std::filesystem::path home_;
  std::optional<store::Store> store_;
};

}  // namespace tavro::enrich::testing
