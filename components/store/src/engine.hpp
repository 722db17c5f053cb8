#pragma once
// Running statements on the engine and turning its failures into
// StoreError values: the engine reports some errors in results and throws
// others, and neither may cross the store's boundary. The store's own
// sources only: components run their statements through Session.

#include <exception>
#include <string>

#include "duckdb.hpp"
#include "tavro/base/expected.hpp"
#include "tavro/store/error.hpp"

namespace tavro::store::engine {

using Result = duckdb::unique_ptr<duckdb::MaterializedQueryResult>;

// The DuckDb error of an engine failure.
StoreError error_of(const duckdb::ErrorData& error);
StoreError error_of(const std::exception& error);

// Runs a batch of one or more statements; the first failure is returned.
Expected<Result, StoreError> query(duckdb::Connection& conn, const std::string& sql);

// Runs one statement with positional parameters ($1 or ?).
Expected<Result, StoreError> execute(duckdb::Connection& conn, const std::string& sql,
                                     duckdb::vector<duckdb::Value> params);

}  // namespace tavro::store::engine
