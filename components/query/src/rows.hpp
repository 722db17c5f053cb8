#pragma once
// Running the library's statements and reading their rows. Readers throw on
// a NULL or a value of the wrong type; `read_rows` turns that, like every
// engine failure, into QueryError::Storage, so nothing leaves the library
// as an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "duckdb.hpp"
#include "tavro/base/expected.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/engine.hpp"

namespace tavro::query::rows {

using Params = duckdb::vector<duckdb::Value>;

// One row of a result, read by column position.
struct Row {
  duckdb::MaterializedQueryResult& result;
  duckdb::idx_t index;

  std::string text(duckdb::idx_t column) const;
  std::optional<std::string> optional_text(duckdb::idx_t column) const;  // NULL allowed
  std::int64_t i64(duckdb::idx_t column) const;
  std::int32_t i32(duckdb::idx_t column) const;
  double f64(duckdb::idx_t column) const;
  // A BLOB's bytes as they are stored.
  std::string bytes(duckdb::idx_t column) const;
  // The 12 symbol columns from `first` on (see sql.hpp); metrics stay zero.
  model::Symbol symbol(duckdb::idx_t first = 0) const;
};

Expected<store::engine::Result, QueryError> run(duckdb::Connection& connection, const std::string& sql,
                                                Params params);
inline Expected<store::engine::Result, QueryError> run(store::Store& store, const std::string& sql, Params params) {
  return run(store.connection(), sql, std::move(params));
}

// Runs the statement and calls `each(row)` for every row in order.
template <class Each>
Expected<void, QueryError> read_rows(duckdb::Connection& connection, const std::string& sql, Params params,
                                     Each&& each) {
  auto result = run(connection, sql, std::move(params));
  if (!result) return unexpected(std::move(result).error());
  try {
    auto& rows = **result;
    for (duckdb::idx_t i = 0; i < rows.RowCount(); ++i) each(Row{rows, i});
  } catch (const std::exception& error) {
    return unexpected(QueryError(store::engine::error_of(error)));
  }
  return {};
}
template <class Each>
Expected<void, QueryError> read_rows(store::Store& store, const std::string& sql, Params params, Each&& each) {
  return read_rows(store.connection(), sql, std::move(params), std::forward<Each>(each));
}

duckdb::Value id_list(const std::vector<std::int64_t>& ids);
duckdb::Value text_list(const std::vector<std::string>& texts);

// The text as a literal inside a LIKE pattern with ESCAPE '\'.
std::string like_literal(std::string_view text);

// A byte offset as a usage row's 32-bit position: negative reads as 0, larger
// values keep their low bits.
inline std::uint32_t offset32(std::int64_t value) { return value < 0 ? 0U : static_cast<std::uint32_t>(value); }

// A row count as the engine's limit: a u32 limit and one more row fit.
inline duckdb::Value row_limit(std::uint64_t rows) { return duckdb::Value::BIGINT(static_cast<std::int64_t>(rows)); }

}  // namespace tavro::query::rows
