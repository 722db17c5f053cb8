#include "index/sql.hpp"
#include "tavro/store/engine.hpp"

#include <exception>

namespace tavro::cli::sql {
namespace {

store::StoreError engine_error(const duckdb::ErrorData& error) {
  return store::StoreError::duckdb(error.RawMessage(), duckdb::Exception::ExceptionTypeToString(error.Type()));
}

Expected<duckdb::unique_ptr<duckdb::QueryResult>, store::StoreError> run(duckdb::Connection& conn,
                                                                          std::string_view sql,
                                                                          duckdb::vector<duckdb::Value> params) {
  try {
    auto prepared = conn.Prepare(std::string(sql));
    if (prepared->HasError()) {
      return unexpected(engine_error(prepared->GetErrorObject()));
    }
    auto result = prepared->Execute(params, false);
    if (result->HasError()) {
      return unexpected(engine_error(result->GetErrorObject()));
    }
    return result;
  } catch (const std::exception& e) {
    duckdb::ErrorData data(e);
    return unexpected(engine_error(data));
  }
}

}  // namespace

Expected<std::int64_t, store::StoreError> query_int(duckdb::Connection& conn, std::string_view sql,
                                                    std::int64_t project_id) {
  auto result = run(conn, sql, {duckdb::Value::BIGINT(project_id)});
  if (!result) return unexpected(std::move(result).error());
  try {
    auto chunk = (*result)->Fetch();
    if (!chunk || chunk->size() == 0) return std::int64_t{0};
    duckdb::Value value = chunk->GetValue(0, 0);
    if (value.IsNull()) return std::int64_t{0};
    return value.GetValue<std::int64_t>();
  } catch (const std::exception& e) {
    duckdb::ErrorData data(e);
    return unexpected(engine_error(data));
  }
}

Expected<std::vector<std::string>, store::StoreError> query_strings(duckdb::Connection& conn,
                                                                    std::string_view sql,
                                                                    std::int64_t project_id) {
  auto result = run(conn, sql, {duckdb::Value::BIGINT(project_id)});
  if (!result) return unexpected(std::move(result).error());
  std::vector<std::string> out;
  try {
    while (auto chunk = (*result)->Fetch()) {
      if (chunk->size() == 0) break;
      for (duckdb::idx_t row = 0; row < chunk->size(); ++row) {
        duckdb::Value value = chunk->GetValue(0, row);
        if (!value.IsNull()) out.push_back(value.ToString());
      }
    }
  } catch (const std::exception& e) {
    duckdb::ErrorData data(e);
    return unexpected(engine_error(data));
  }
  return out;
}

Expected<void, store::StoreError> execute(duckdb::Connection& conn, std::string_view sql,
                                          duckdb::vector<duckdb::Value> params) {
  auto result = run(conn, sql, std::move(params));
  if (!result) return unexpected(std::move(result).error());
  return {};
}

}  // namespace tavro::cli::sql
