/*
 * Gives each query test an open store with one project and small helpers that insert single rows
 * into it. Tests call package() first, pass its id to symbol(), and then use the symbol's id to
 * add places, calls and scores. The helpers share one id counter and the current project, so the
 * rows fit together without the test choosing ids. Rows for other projects, or in bulk, go through
 * exec(). The names_of functions reduce results to plain names for comparison.
 */
#pragma once
// A store seeded row by row with exactly the packages, symbols, files and
// call edges a test needs, in the shapes the index run and enrichment write.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavro/testing/store.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/query/types.hpp"

namespace tavro::query::testing {

// The defaults describe a plain function, so a test names only the fields it cares about.
struct SymbolShape {
  std::string receiver = {};
  std::string kind = "function";
  bool is_test = false;
  std::string body_hash = {};  // the symbol's id when empty
  std::string doc = {};
  std::string signature = {};
};

class QueryTest : public store::testing::StoreTest {
 protected:
  // The base class must be set up first, since the store and the workspace path depend on it.
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(open_store());
    auto id = store_->ensure_project("fixture", home_ / "workspace");
    ASSERT_TRUE(id) << id.error().display();
    project_ = *id;
  }
  void TearDown() override {
    // The store is closed before the base class cleans up beneath it.
    store_.reset();
    StoreTest::TearDown();
  }

  store::Store& store() { return *store_; }
  void exec(const std::string& sql) { store::testing::exec(*store_, sql); }
  void exec(const std::string& sql, const store::Params& params) { store::testing::exec(*store_, sql, params); }

  std::int64_t package(const std::string& import_path) {
    const std::int64_t id = next_id_++;
    exec("INSERT INTO packages (id, project_id, import_path) VALUES ($1, $2, $3)", {id, project_, import_path});
    package_paths_.emplace(id, import_path);
    return id;
  }

  // Object path: import path, receiver (its stars removed) and name.
  std::int64_t symbol(std::int64_t package_id, const std::string& name, const SymbolShape& shape = {}) {
    const std::int64_t id = next_id_++;
    std::string receiver = shape.receiver;
    std::erase(receiver, '*');
    // Only packages made by package() have an entry here; at() throws for any other id. A receiver
    // "*DB" gives "pkg.DB.Close", while receiver_type keeps the star.
    const std::string path =
        package_paths_.at(package_id) + "." + (receiver.empty() ? "" : receiver + ".") + name;
    exec("INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, kind, receiver_type, "
         "signature_structured, doc, is_test, body_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
         {id, project_, package_id, path, name, name, shape.kind, shape.receiver, shape.signature, shape.doc,
          shape.is_test ? 1 : 0, shape.body_hash.empty() ? std::to_string(id) : shape.body_hash});
    return id;
  }

  // The symbol id is not checked, so a test can place ids that have no symbol, or repeat a
  // placement on another branch.
  void place(std::int64_t symbol_id, const std::string& path, std::int64_t start, std::int64_t end,
             int branch = 1) {
    exec("INSERT INTO branch_symbols (branch_id, project_id, symbol_id, rel_path, start_byte, end_byte) "
         "VALUES ($1, $2, $3, $4, $5, $6)",
         {branch, project_, symbol_id, path, start, end});
  }

  // Without a package id the column is null, which stands for a file outside any package.
  void file(const std::string& path, std::optional<std::int64_t> package_id = std::nullopt, bool generated = false) {
    exec("INSERT INTO files (id, project_id, path, package_id, is_generated) VALUES ($1, $2, $3, $4, $5)",
         {next_id_++, project_, path, package_id, generated ? 1 : 0});
  }

  void call(std::int64_t caller, std::int64_t callee, std::int64_t site = 0, double confidence = 1.0) {
    exec("INSERT INTO calls_resolved (project_id, caller_id, callee_id, site_offset, confidence) "
         "VALUES ($1, $2, $3, $4, $5)",
         {project_, caller, callee, site, confidence});
  }

  // Symbols never passed here have no scores row at all, which is not the same as a score of zero.
  void pagerank(std::int64_t symbol_id, double value) {
    exec("INSERT INTO scores (symbol_id, project_id, pagerank) VALUES ($1, $2, $3)", {symbol_id, project_, value});
  }

  std::int64_t project_ = 0;
  std::optional<store::Store> store_;
  // Starts at 1000 so that tests can insert their own rows with lower ids.
  std::int64_t next_id_ = 1000;
  std::map<std::int64_t, std::string> package_paths_;
};

inline std::vector<std::string> names_of(const std::vector<model::Symbol>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) out.push_back(s.name);
  return out;
}

inline std::vector<std::string> names_of(const UsageList& list) {
  std::vector<std::string> out;
  // A row without an enclosing symbol must have a target, as it is read without a check.
  for (const auto& row : list.rows) out.push_back(row.enclosing ? row.enclosing->name : row.target->name);
  return out;
}

}  // namespace tavro::query::testing
