#include "db.hpp"
#include "tavro/store/engine.hpp"

namespace tavro::enrich::db {

EnrichError database_error(const duckdb::ErrorData& error) { return EnrichError::Database{error.RawMessage()}; }

EnrichError database_error(const std::exception& error) { return database_error(duckdb::ErrorData(error)); }

namespace detail {

Expected<duckdb::unique_ptr<duckdb::QueryResult>, EnrichError> run(duckdb::Connection& conn, const char* sql,
                                                                   Params params) {
  try {
    auto prepared = conn.Prepare(sql);
    if (prepared->HasError()) return unexpected(database_error(prepared->GetErrorObject()));
    auto result = prepared->Execute(params, false);
    if (result->HasError()) return unexpected(database_error(result->GetErrorObject()));
    return result;
  } catch (const std::exception& error) {
    return unexpected(database_error(error));
  }
}

}  // namespace detail

Expected<void, EnrichError> execute(duckdb::Connection& conn, const char* sql, Params params) {
  auto result = detail::run(conn, sql, std::move(params));
  if (!result) return unexpected(std::move(result).error());
  return {};
}

bool Row::is_null(duckdb::idx_t col) const { return duckdb::FlatVector::IsNull(chunk_.data[col], row_); }

std::int64_t Row::i64(duckdb::idx_t col) const {
  if (is_null(col)) throw ReadError{"NULL in integer column " + std::to_string(col)};
  auto& vector = chunk_.data[col];
  switch (vector.GetType().id()) {
    case duckdb::LogicalTypeId::BIGINT:
      return duckdb::FlatVector::GetData<std::int64_t>(vector)[row_];
    case duckdb::LogicalTypeId::INTEGER:
      return duckdb::FlatVector::GetData<std::int32_t>(vector)[row_];
    default:
      return chunk_.GetValue(col, row_).GetValue<std::int64_t>();  // casts, or throws when it cannot
  }
}

double Row::f64(duckdb::idx_t col) const {
  if (is_null(col)) throw ReadError{"NULL in number column " + std::to_string(col)};
  auto& vector = chunk_.data[col];
  switch (vector.GetType().id()) {
    case duckdb::LogicalTypeId::DOUBLE:
      return duckdb::FlatVector::GetData<double>(vector)[row_];
    case duckdb::LogicalTypeId::FLOAT:
      return duckdb::FlatVector::GetData<float>(vector)[row_];
    default:
      return chunk_.GetValue(col, row_).GetValue<double>();
  }
}

std::string_view Row::text(duckdb::idx_t col) const {
  if (is_null(col)) throw ReadError{"NULL in text column " + std::to_string(col)};
  return optional_text(col);
}

std::string_view Row::optional_text(duckdb::idx_t col) const {
  if (is_null(col)) return {};
  auto& vector = chunk_.data[col];
  if (vector.GetType().id() != duckdb::LogicalTypeId::VARCHAR) {
    throw ReadError{"column " + std::to_string(col) + " is not text"};
  }
  // By reference: a short string lives inside its string_t, so a copy's view
  // would dangle.
  const duckdb::string_t& value = duckdb::FlatVector::GetData<duckdb::string_t>(vector)[row_];
  return {value.GetData(), value.GetSize()};
}

}  // namespace tavro::enrich::db
