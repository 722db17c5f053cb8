#pragma once
// The passes' access to the engine: statements with parameters, typed row
// reading, and the one-transaction frame. Engine failures, thrown or
// returned, come back as EnrichError::Database; nothing throws past here.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "duckdb.hpp"
#include "tavro/base/expected.hpp"
#include "tavro/enrich/error.hpp"

namespace tavro::enrich::db {

using Params = duckdb::vector<duckdb::Value>;

EnrichError database_error(const std::exception& error);
EnrichError database_error(const duckdb::ErrorData& error);

inline duckdb::Value bigint(std::int64_t value) { return duckdb::Value::BIGINT(value); }

// Runs one statement; its rows are dropped.
Expected<void, EnrichError> execute(duckdb::Connection& conn, const char* sql, Params params = {});

// Thrown by Row's readers and caught by for_each_row, never outside it.
struct ReadError {
  std::string message;
};

// One row of a result chunk, read column by column.
class Row {
 public:
  Row(duckdb::DataChunk& chunk, duckdb::idx_t row) : chunk_(chunk), row_(row) {}
  std::int64_t i64(duckdb::idx_t col) const;
  double f64(duckdb::idx_t col) const;
  // Valid until the next row is read.
  std::string_view text(duckdb::idx_t col) const;
  // NULL reads as empty.
  std::string_view optional_text(duckdb::idx_t col) const;

 private:
  bool is_null(duckdb::idx_t col) const;
  duckdb::DataChunk& chunk_;
  duckdb::idx_t row_;
};

namespace detail {
Expected<duckdb::unique_ptr<duckdb::QueryResult>, EnrichError> run(duckdb::Connection& conn, const char* sql,
                                                                   Params params);
}

// Calls `on_row(const Row&)` for every row, in the engine's order. A value
// that cannot be read as asked (NULL for a plain column included) ends the
// read with a database error.
template <class OnRow>
Expected<void, EnrichError> for_each_row(duckdb::Connection& conn, const char* sql, Params params, OnRow&& on_row) {
  auto result = detail::run(conn, sql, std::move(params));
  if (!result) return unexpected(std::move(result).error());
  try {
    while (auto chunk = (*result)->Fetch()) {
      if (chunk->size() == 0) break;
      chunk->Flatten();
      for (duckdb::idx_t i = 0; i < chunk->size(); ++i) on_row(Row(*chunk, i));
    }
  } catch (const ReadError& error) {
    return unexpected(EnrichError::Database{error.message});
  } catch (const std::exception& error) {
    return unexpected(database_error(error));
  }
  return {};
}

// Runs `body()` (an Expected) between BEGIN TRANSACTION and COMMIT; on any
// failure the transaction is rolled back and the error returned.
template <class Body>
auto in_transaction(duckdb::Connection& conn, Body&& body) -> decltype(body()) {
  TAVRO_TRY(execute(conn, "BEGIN TRANSACTION"));
  auto result = body();
  if (!result) {
    (void)execute(conn, "ROLLBACK");  // the pass has failed either way
    return result;
  }
  if (auto committed = execute(conn, "COMMIT"); !committed) {
    (void)execute(conn, "ROLLBACK");  // a failed commit may leave the transaction open
    return unexpected(std::move(committed).error());
  }
  return result;
}

}  // namespace tavro::enrich::db
