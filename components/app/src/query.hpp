#pragma once
// How the library's operations reach the store: one open store per call, held
// with the process-wide turn, statements with positional parameters, and column
// reads that turn a NULL or a wrong type into AppError::Query.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb.hpp"
#include "tavro/app/data.hpp"
#include "tavro/app/error.hpp"
#include "tavro/app/overview.hpp"

namespace tavro::app {

struct OpenStore {
  std::unique_lock<std::mutex> lock;
  std::optional<store::Store> store;
};

// Takes this process's turn, then opens the default store with one engine
// thread: read-only (beside other processes' readers) unless the call writes.
AppResult<OpenStore> open_store(store::Access access = store::Access::ReadOnly);

using Row = std::vector<duckdb::Value>;
using Rows = std::vector<Row>;

AppResult<Rows> run(store::Store& s, const std::string& sql, duckdb::vector<duckdb::Value> params);

struct ColumnError {
  std::string what;
};

std::string text(const duckdb::Value& v);
std::optional<std::string> opt_text(const duckdb::Value& v);
std::optional<std::int64_t> opt_int(const duckdb::Value& v);
std::int64_t integer(const duckdb::Value& v);
std::optional<double> opt_real(const duckdb::Value& v);
double real(const duckdb::Value& v);

// Reads every row with `read`; a column failure becomes AppError::Query.
template <class T, class F>
AppResult<std::vector<T>> read_rows(const Rows& rows, F&& read) {
  std::vector<T> out;
  out.reserve(rows.size());
  try {
    for (const auto& r : rows) out.push_back(read(r));
  } catch (const ColumnError& e) {
    return unexpected(AppError::query(e.what));
  } catch (const std::exception& e) {
    return unexpected(AppError::query(e.what()));
  }
  return out;
}

// A dimension's current score of a symbol, NULL read as 0.0, over the aliases
// sc (scores) and lm (local_symbol_metrics).
const char* score_sql(QualityDimension dimension);

AppResult<std::vector<LanguageSlice>> language_breakdown_on(store::Store& s, std::int64_t project_id);

// Cells of a chunk that stream_rows flattened, read in place with the checks
// of text() and opt_real(), without making an engine value per cell.
std::string text_at(const duckdb::DataChunk& chunk, duckdb::idx_t column, duckdb::idx_t row);
std::optional<double> opt_real_at(const duckdb::DataChunk& chunk, duckdb::idx_t column, duckdb::idx_t row);

// Runs the statement and reads its rows chunk by chunk with `read`, without
// holding the whole result as engine values; every failure is AppError::Query.
template <class T, class F>
AppResult<std::vector<T>> stream_rows(store::Store& s, const std::string& sql, duckdb::vector<duckdb::Value> params,
                                      F&& read) {
  std::vector<T> out;
  try {
    auto prepared = s.connection().Prepare(sql);
    if (prepared->HasError()) return unexpected(AppError::query(prepared->GetError()));
    auto result = prepared->Execute(params, true);
    if (result->HasError()) return unexpected(AppError::query(result->GetError()));
    for (;;) {
      auto chunk = result->Fetch();
      if (result->HasError()) return unexpected(AppError::query(result->GetError()));
      if (!chunk || chunk->size() == 0) break;
      chunk->Flatten();
      for (duckdb::idx_t r = 0; r < chunk->size(); ++r) out.push_back(read(*chunk, r));
    }
  } catch (const ColumnError& e) {
    return unexpected(AppError::query(e.what));
  } catch (const std::exception& e) {
    return unexpected(AppError::query(e.what()));
  }
  return out;
}

duckdb::Value id_value(std::int64_t id);
duckdb::Value text_value(std::string_view t);
duckdb::Value branch_value(const std::optional<std::int64_t>& b);

}  // namespace tavro::app
