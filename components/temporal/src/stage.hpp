#pragma once
// Rows gathered in memory and written set-based: appended to a temporary
// table of the connection, then merged into the store by one statement.
// Temporary tables are always named with their catalog, since an
// unqualified name resolves to the attached store.

#include <optional>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "tavro/store/engine.hpp"

namespace tavro::temporal::stage {

struct Table {
  const char* name;     // created in temp.main
  const char* columns;  // column definitions
};

// Replaces the temporary table with one holding `rows`.
template <class Row, class AppendRow>
Expected<void, store::StoreError> fill(duckdb::Connection& conn, const Table& table, const std::vector<Row>& rows,
                                       AppendRow append_row) {
  TAVRO_TRY(store::engine::query(conn, std::string("DROP TABLE IF EXISTS temp.main.") + table.name));
  TAVRO_TRY(store::engine::query(conn, std::string("CREATE TEMP TABLE ") + table.name + " (" + table.columns + ")"));
  try {
    duckdb::Appender appender(conn, "temp", "main", table.name);
    for (const Row& row : rows) {
      appender.BeginRow();
      append_row(appender, row);
      appender.EndRow();
    }
    appender.Close();
  } catch (const std::exception& error) {
    return unexpected(store::engine::error_of(error));
  }
  return {};
}

inline Expected<void, store::StoreError> drop(duckdb::Connection& conn, const Table& table) {
  TAVRO_TRY(store::engine::query(conn, std::string("DROP TABLE IF EXISTS temp.main.") + table.name));
  return {};
}

inline void text(duckdb::Appender& appender, const std::string& value) {
  appender.Append(value.data(), static_cast<std::uint32_t>(value.size()));
}

inline void optional_text(duckdb::Appender& appender, const std::optional<std::string>& value) {
  if (value) {
    text(appender, *value);
  } else {
    appender.Append(nullptr);
  }
}

inline void optional_int(duckdb::Appender& appender, const std::optional<std::int64_t>& value) {
  if (value) {
    appender.Append<std::int64_t>(*value);
  } else {
    appender.Append(nullptr);
  }
}

}  // namespace tavro::temporal::stage
