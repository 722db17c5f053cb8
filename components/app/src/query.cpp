/*
 * Opens the store under a mutex, runs SQL and turns result cells into checked C++ values. A caller
 * keeps the OpenStore alive while it queries, hands its store to run, and reads the returned cells
 * with text, integer, real and their opt_ forms. Those readers throw ColumnError, so they belong
 * inside read_rows or stream_rows, which turn it into AppError::Query.
 */
#include "query.hpp"

#include "store_lock.hpp"

namespace tavro::app {

AppResult<OpenStore> open_store(store::Access access) {
  // The mutex is taken before the store is opened, and a failed open releases it as out is
  // destroyed. OpenStore declares lock before store, so the store closes while the mutex is still
  // held. Opening a second store on the same thread while the first lives would lock the mutex
  // twice.
  OpenStore out{std::unique_lock<std::mutex>(store_mutex()), std::nullopt};
  // Each call runs a few short statements: one engine thread.
  auto s = access == store::Access::ReadOnly ? store::Store::open_default_read_only(store::EngineThreads::One)
                                             : store::Store::open_default(store::EngineThreads::One);
  if (!s) return unexpected(AppError::from_store(std::move(s).error()));
  out.store.emplace(std::move(*s));
  return out;
}

// Copies the whole result into memory, with cells in select order, so index 0 is the first
// selected column. If the statement fails midway, the rows gathered so far are dropped.
AppResult<Rows> run(store::Store& s, const std::string& sql, const store::Params& params) {
  Rows rows;
  auto read = s.session().each_row(sql, params, [&](const store::Cells& cells) {
    Row row;
    row.reserve(cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c) row.push_back(cell(cells, c));
    rows.push_back(std::move(row));
    return true;
  });
  if (!read) return unexpected(AppError::query(read.error().detail()));
  return rows;
}

Cell cell(const store::Cells& cells, std::size_t column) {
  Cell out;
  out.type = cells.type(column);
  out.null = cells.is_null(column);
  if (out.null) return out;
  switch (out.type) {
    case store::ColumnType::Integer:
      out.integer = cells.int64(column);
      // Filling real as well lets opt_real accept an Integer column: 3 reads as 3.0. Beyond 2^53
      // real may be rounded, while integer stays exact.
      out.real = static_cast<double>(out.integer);
      break;
    case store::ColumnType::Real: out.real = cells.real(column); break;
    case store::ColumnType::Text:
    case store::ColumnType::Blob: out.text = std::string(cells.bytes_view(column)); break;
    // The value is left at its default, and the typed readers refuse such a cell by its type.
    case store::ColumnType::Boolean:
    case store::ColumnType::Other: break;
  }
  return out;
}

std::string text(const Cell& v) {
  if (v.null) throw ColumnError{"unexpected NULL in a text column"};
  if (v.type != store::ColumnType::Text && v.type != store::ColumnType::Blob) throw ColumnError{"expected a text column"};
  return v.text;
}
std::optional<std::string> opt_text(const Cell& v) {
  if (v.null) return std::nullopt;
  return text(v);
}
std::optional<std::int64_t> opt_int(const Cell& v) {
  // NULL is tested before the type, so a NULL in a column of another type gives nullopt, not an
  // error.
  if (v.null) return std::nullopt;
  if (v.type != store::ColumnType::Integer) throw ColumnError{"expected an integer column"};
  return v.integer;
}
std::int64_t integer(const Cell& v) {
  auto i = opt_int(v);
  if (!i) throw ColumnError{"unexpected NULL in an integer column"};
  return *i;
}
std::optional<double> opt_real(const Cell& v) {
  if (v.null) return std::nullopt;
  if (v.type != store::ColumnType::Integer && v.type != store::ColumnType::Real)
    throw ColumnError{"expected a numeric column"};
  return v.real;
}
double real(const Cell& v) {
  auto d = opt_real(v);
  if (!d) throw ColumnError{"unexpected NULL in a numeric column"};
  return *d;
}

std::string text_at(const store::Cells& cells, std::size_t column) {
  if (cells.is_null(column)) throw ColumnError{"unexpected NULL in a text column"};
  const store::ColumnType type = cells.type(column);
  if (type != store::ColumnType::Text && type != store::ColumnType::Blob) throw ColumnError{"expected a text column"};
  return std::string(cells.bytes_view(column));
}

std::optional<double> opt_real_at(const store::Cells& cells, std::size_t column) {
  if (cells.is_null(column)) return std::nullopt;
  const store::ColumnType type = cells.type(column);
  if (type != store::ColumnType::Integer && type != store::ColumnType::Real) throw ColumnError{"expected a numeric column"};
  return cells.real(column);
}

const char* score_sql(QualityDimension dimension) {
  switch (dimension) {
    case QualityDimension::Combined: return "COALESCE(sc.combined_score, 0.0)";
    case QualityDimension::Complexity: return "COALESCE(sc.complexity_rank, 0.0)";
    case QualityDimension::Coupling: return "COALESCE(sc.coupling_rank, 0.0)";
    case QualityDimension::Churn: return "COALESCE(sc.churn_rank, 0.0)";
    case QualityDimension::SideEffects: return "COALESCE(lm.side_effect_score, 0.0)";
    case QualityDimension::Ambiguity: break;
  }
  return "COALESCE(sc.ambiguity_score, 0.0)";
}

store::Param id_value(std::int64_t id) { return store::Param(id); }
store::Param text_value(std::string_view t) { return store::Param(t); }
store::Param branch_value(const std::optional<std::int64_t>& b) {
  // The NULL carries the Integer type, so the parameter has the same type with or without a
  // branch.
  return b ? store::Param(*b) : store::Param::null_of(store::ColumnType::Integer);
}

}  // namespace tavro::app
