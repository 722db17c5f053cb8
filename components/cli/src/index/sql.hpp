#pragma once
// Small prepared-statement helpers over the store's engine connection for
// the index run's own queries, kept for the run's phases until they take a
// store::Session. Engine failures come back as the store's engine error
// with the engine's bare message; nothing throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb.hpp"
#include "tavro/base/expected.hpp"
#include "tavro/store/error.hpp"

namespace tavro::cli::sql {

// The first column of the first row as an integer (0 when there is no row or
// the value is NULL).
Expected<std::int64_t, store::StoreError> query_int(duckdb::Connection& conn, std::string_view sql,
                                                    std::int64_t project_id);

// The first column of every row as text (NULL rows are skipped).
Expected<std::vector<std::string>, store::StoreError> query_strings(duckdb::Connection& conn,
                                                                    std::string_view sql,
                                                                    std::int64_t project_id);

// Runs a statement with positional parameters; its rows are dropped.
Expected<void, store::StoreError> execute(duckdb::Connection& conn, std::string_view sql,
                                          duckdb::vector<duckdb::Value> params);

}  // namespace tavro::cli::sql
