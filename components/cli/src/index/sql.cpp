/*
 * Runs SQL on a DuckDB connection and hands back either a plain result or a store error. The two
 * readers bind a single project id and smooth over SQL NULLs, while the third function takes its
 * own parameter list and reports only success or failure.
 */
#include "index/sql.hpp"

#include "tavro/store/engine.hpp"
#include "tavro/store/session.hpp"

namespace tavro::cli::sql {

// These statements' failures have always carried the engine's bare message.

Expected<std::int64_t, store::StoreError> query_int(duckdb::Connection& conn, std::string_view sql,
                                                    std::int64_t project_id) {
  store::Session session(conn);
  auto value = session.query_one<std::optional<std::int64_t>>(sql, {project_id});
  if (!value) return unexpected(store::without_type_prefix(std::move(value).error()));
  // The outer optional is empty when no row came back, the inner one when the value is NULL. Both
  // become 0, so callers cannot tell them from a real zero.
  return value->value_or(std::nullopt).value_or(0);
}

Expected<std::vector<std::string>, store::StoreError> query_strings(duckdb::Connection& conn,
                                                                    std::string_view sql,
                                                                    std::int64_t project_id) {
  store::Session session(conn);
  std::vector<std::string> out;
  auto read = session.for_each<std::optional<std::string>>(sql, {project_id}, [&](std::optional<std::string> value) {
    // NULL rows are skipped, so the list can be shorter than the result set.
    if (value) out.push_back(std::move(*value));
  });
  if (!read) return unexpected(store::without_type_prefix(std::move(read).error()));
  return out;
}

Expected<void, store::StoreError> execute(duckdb::Connection& conn, std::string_view sql,
                                          duckdb::vector<duckdb::Value> params) {
  auto result = store::engine::execute(conn, std::string(sql), std::move(params));
  if (!result) return unexpected(store::without_type_prefix(std::move(result).error()));
  return {};
}

}  // namespace tavro::cli::sql
