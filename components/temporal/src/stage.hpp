#pragma once
// Rows gathered in memory and written set-based. Rows whose statement
// returns nothing are appended straight into one statement over the
// appended rows (`appended_data`); rows whose statement returns the ids it
// gave are appended to a temporary table of the connection first.
// Temporary tables are always named with their catalog, since an
// unqualified name resolves to the attached store.

#include <optional>
#include <string>
#include <string_view>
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

// One statement over appended rows: the columns of `appended_data` are
// named and typed by `columns`, each "name TYPE" with TYPE BIGINT or TEXT.
struct Statement {
  const char* sql;
  const char* columns;
};

inline duckdb::vector<duckdb::LogicalType> column_types(std::string_view columns, duckdb::vector<std::string>& names) {
  duckdb::vector<duckdb::LogicalType> types;
  while (!columns.empty()) {
    const std::size_t comma = columns.find(',');
    std::string_view column = columns.substr(0, comma);
    columns.remove_prefix(comma == std::string_view::npos ? columns.size() : comma + 1);
    while (!column.empty() && column.front() == ' ') column.remove_prefix(1);
    const std::size_t space = column.find(' ');
    names.emplace_back(column.substr(0, space));
    types.push_back(column.substr(space + 1) == "TEXT" ? duckdb::LogicalType::VARCHAR : duckdb::LogicalType::BIGINT);
  }
  return types;
}

// Runs `statement` over `rows`, an insert with "ON CONFLICT DO NOTHING"
// added when `ignore_conflicts`; nothing happens without rows.
template <class Row, class AppendRow>
Expected<void, store::StoreError> run(duckdb::Connection& conn, const Statement& statement,
                                      const std::vector<Row>& rows, AppendRow append_row,
                                      bool ignore_conflicts = false) {
  if (rows.empty()) return {};
  try {
    duckdb::vector<std::string> names;
    duckdb::vector<duckdb::LogicalType> types = column_types(statement.columns, names);
    std::string sql = statement.sql;
    if (ignore_conflicts) sql += " ON CONFLICT DO NOTHING";
    duckdb::QueryAppender appender(conn, std::move(sql), std::move(types), std::move(names));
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

inline void text(duckdb::BaseAppender& appender, const std::string& value) {
  appender.Append(value.data(), static_cast<std::uint32_t>(value.size()));
}

inline void optional_text(duckdb::BaseAppender& appender, const std::optional<std::string>& value) {
  if (value) {
    text(appender, *value);
  } else {
    appender.Append(nullptr);
  }
}

inline void optional_int(duckdb::BaseAppender& appender, const std::optional<std::int64_t>& value) {
  if (value) {
    appender.Append<std::int64_t>(*value);
  } else {
    appender.Append(nullptr);
  }
}

}  // namespace tavro::temporal::stage
