#include "query.hpp"
#include "tavro/store/engine.hpp"

#include "store_lock.hpp"

namespace tavro::app {

AppResult<OpenStore> open_store(store::Access access) {
  OpenStore out{std::unique_lock<std::mutex>(store_mutex()), std::nullopt};
  // Each call runs a few short statements: one engine thread.
  auto s = access == store::Access::ReadOnly ? store::Store::open_default_read_only(store::EngineThreads::One)
                                             : store::Store::open_default(store::EngineThreads::One);
  if (!s) return unexpected(AppError::from_store(std::move(s).error()));
  out.store.emplace(std::move(*s));
  return out;
}

AppResult<Rows> run(store::Store& s, const std::string& sql, duckdb::vector<duckdb::Value> params) {
  try {
    auto prepared = s.connection().Prepare(sql);
    if (prepared->HasError()) return unexpected(AppError::query(prepared->GetError()));
    auto result = prepared->Execute(params, false);
    if (result->HasError()) return unexpected(AppError::query(result->GetError()));
    auto& materialized = static_cast<duckdb::MaterializedQueryResult&>(*result);
    Rows rows;
    rows.reserve(materialized.RowCount());
    for (duckdb::idx_t r = 0; r < materialized.RowCount(); ++r) {
      Row row;
      row.reserve(materialized.ColumnCount());
      for (duckdb::idx_t c = 0; c < materialized.ColumnCount(); ++c) row.push_back(materialized.GetValue(c, r));
      rows.push_back(std::move(row));
    }
    return rows;
  } catch (const std::exception& e) {
    return unexpected(AppError::query(e.what()));
  }
}

std::string text(const duckdb::Value& v) {
  if (v.IsNull()) throw ColumnError{"unexpected NULL in a text column"};
  if (v.type().id() == duckdb::LogicalTypeId::BLOB) return duckdb::StringValue::Get(v);
  if (v.type().id() != duckdb::LogicalTypeId::VARCHAR) throw ColumnError{"expected a text column"};
  return duckdb::StringValue::Get(v);
}
std::optional<std::string> opt_text(const duckdb::Value& v) {
  if (v.IsNull()) return std::nullopt;
  return text(v);
}
std::optional<std::int64_t> opt_int(const duckdb::Value& v) {
  if (v.IsNull()) return std::nullopt;
  if (!v.type().IsIntegral()) throw ColumnError{"expected an integer column"};
  return v.GetValue<std::int64_t>();
}
std::int64_t integer(const duckdb::Value& v) {
  auto i = opt_int(v);
  if (!i) throw ColumnError{"unexpected NULL in an integer column"};
  return *i;
}
std::optional<double> opt_real(const duckdb::Value& v) {
  if (v.IsNull()) return std::nullopt;
  if (!v.type().IsNumeric()) throw ColumnError{"expected a numeric column"};
  return v.GetValue<double>();
}
double real(const duckdb::Value& v) {
  auto d = opt_real(v);
  if (!d) throw ColumnError{"unexpected NULL in a numeric column"};
  return *d;
}

std::string text_at(const duckdb::DataChunk& chunk, duckdb::idx_t column, duckdb::idx_t row) {
  const duckdb::Vector& v = chunk.data[column];
  if (duckdb::FlatVector::IsNull(v, row)) throw ColumnError{"unexpected NULL in a text column"};
  const auto type = v.GetType().id();
  if (type != duckdb::LogicalTypeId::VARCHAR && type != duckdb::LogicalTypeId::BLOB)
    throw ColumnError{"expected a text column"};
  const duckdb::string_t cell = duckdb::FlatVector::GetData<duckdb::string_t>(v)[row];
  return std::string(cell.GetData(), cell.GetSize());
}

std::optional<double> opt_real_at(const duckdb::DataChunk& chunk, duckdb::idx_t column, duckdb::idx_t row) {
  const duckdb::Vector& v = chunk.data[column];
  if (duckdb::FlatVector::IsNull(v, row)) return std::nullopt;
  switch (v.GetType().id()) {
    case duckdb::LogicalTypeId::DOUBLE: return duckdb::FlatVector::GetData<double>(v)[row];
    case duckdb::LogicalTypeId::FLOAT: return duckdb::FlatVector::GetData<float>(v)[row];
    default: return opt_real(chunk.GetValue(column, row));
  }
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

duckdb::Value id_value(std::int64_t id) { return duckdb::Value::BIGINT(id); }
duckdb::Value text_value(std::string_view t) { return duckdb::Value(std::string(t)); }
duckdb::Value branch_value(const std::optional<std::int64_t>& b) {
  return b ? duckdb::Value::BIGINT(*b) : duckdb::Value(duckdb::LogicalType::BIGINT);
}

}  // namespace tavro::app
