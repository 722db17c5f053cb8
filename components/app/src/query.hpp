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

#include "tavro/app/data.hpp"
#include "tavro/app/error.hpp"
#include "tavro/app/overview.hpp"
#include "tavro/store/session.hpp"

namespace tavro::app {

struct OpenStore {
  std::unique_lock<std::mutex> lock;
  std::optional<store::Store> store;
};

// Takes this process's turn, then opens the default store with one engine
// thread: read-only (beside other processes' readers) unless the call writes.
AppResult<OpenStore> open_store(store::Access access = store::Access::ReadOnly);

// One cell of a held row: its column's type and its value, so that the
// readers below can refuse a NULL or a column of the wrong type.
struct Cell {
  store::ColumnType type = store::ColumnType::Other;
  bool null = true;
  std::int64_t integer = 0;  // Integer columns
  double real = 0;           // Integer and Real columns
  std::string text;          // Text and Blob columns
};

using Row = std::vector<Cell>;
using Rows = std::vector<Row>;

AppResult<Rows> run(store::Store& s, const std::string& sql, const store::Params& params);

// A column of a streamed row as a held cell.
Cell cell(const store::Cells& cells, std::size_t column);

// A column that does not hold what its reader expects, thrown by the cell
// readers below and caught by the row readers as AppError::Query. It has one
// kind, so it is a single struct.
struct ColumnError {
  std::string what;
  std::string display() const { return what; }
};

std::string text(const Cell& v);
std::optional<std::string> opt_text(const Cell& v);
std::optional<std::int64_t> opt_int(const Cell& v);
std::int64_t integer(const Cell& v);
std::optional<double> opt_real(const Cell& v);
double real(const Cell& v);

// Reads every row with `read`; a column failure becomes AppError::Query.
template <class T, class F>
AppResult<std::vector<T>> read_rows(const Rows& rows, F&& read) {
  std::vector<T> out;
  out.reserve(rows.size());
  try {
    for (const auto& r : rows) out.push_back(read(r));
  } catch (const ColumnError& e) {
    return unexpected(AppError::query(e.display()));
  } catch (const std::exception& e) {
    return unexpected(AppError::query(e.what()));
  }
  return out;
}

// A dimension's current score of a symbol, NULL read as 0.0, over the aliases
// sc (scores) and lm (local_symbol_metrics).
const char* score_sql(QualityDimension dimension);

AppResult<std::vector<LanguageSlice>> language_breakdown_on(store::Store& s, std::int64_t project_id);

// Cells of a streamed row read in place with the checks of text() and
// opt_real(), without holding the cell.
std::string text_at(const store::Cells& cells, std::size_t column);
std::optional<double> opt_real_at(const store::Cells& cells, std::size_t column);

// Runs the statement and reads its rows as they stream in with `read`,
// without holding the whole result; every failure is AppError::Query.
template <class T, class F>
AppResult<std::vector<T>> stream_rows(store::Store& s, const std::string& sql, const store::Params& params,
                                      F&& read) {
  std::vector<T> out;
  try {
    auto streamed = s.session().stream_rows(sql, params, [&](const store::Cells& cells) { out.push_back(read(cells)); });
    if (!streamed) return unexpected(AppError::query(streamed.error().detail()));
  } catch (const ColumnError& e) {
    return unexpected(AppError::query(e.display()));
  } catch (const std::exception& e) {
    return unexpected(AppError::query(e.what()));
  }
  return out;
}

store::Param id_value(std::int64_t id);
store::Param text_value(std::string_view t);
store::Param branch_value(const std::optional<std::int64_t>& b);

}  // namespace tavro::app
