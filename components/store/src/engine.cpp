/*
 * Runs SQL on a DuckDB connection and folds both ways the engine can fail, an error held in a
 * result and a thrown exception, into one StoreError by way of error_of.
 */
#include "engine.hpp"

#include <utility>

namespace tavro::store::engine {

StoreError error_of(const duckdb::ErrorData& error) {
  return StoreError::duckdb(error.Message(), duckdb::Exception::ExceptionTypeToString(error.Type()));
}

StoreError error_of(const std::exception& error) { return error_of(duckdb::ErrorData(error)); }

Expected<Result, StoreError> query(duckdb::Connection& conn, const std::string& sql) {
  try {
    auto result = conn.Query(sql);
    // A batch gives a chain of results linked by next, so an error on a later link would be missed
    // if the head alone were asked.
    for (duckdb::QueryResult* part = result.get(); part != nullptr; part = part->next.get()) {
      if (part->HasError()) return unexpected(error_of(part->GetErrorObject()));
    }
    return result;
  } catch (const std::exception& error) {
    return unexpected(error_of(error));
  }
}

Expected<Result, StoreError> execute(duckdb::Connection& conn, const std::string& sql,
                                     duckdb::vector<duckdb::Value> params) {
  try {
    auto prepared = conn.Prepare(sql);
    if (prepared->HasError()) return unexpected(error_of(prepared->error));
    // False turns streaming off, so the result is materialized and the cast below is valid.
    auto result = prepared->Execute(params, false);
    if (result->HasError()) return unexpected(error_of(result->GetErrorObject()));
    return duckdb::unique_ptr_cast<duckdb::QueryResult, duckdb::MaterializedQueryResult>(
        std::move(result));
  } catch (const std::exception& error) {
    return unexpected(error_of(error));
  }
}

}  // namespace tavro::store::engine
