#include "rows.hpp"
#include "tavro/store/engine.hpp"

#include <stdexcept>

namespace tavro::query::rows {
namespace {

duckdb::Value cell(const Row& row, duckdb::idx_t column) {
  duckdb::Value value = row.result.GetValue(column, row.index);
  if (value.IsNull()) {
    throw std::runtime_error("Conversion Error: NULL in column " + std::to_string(column));
  }
  return value;
}

}  // namespace

std::string Row::text(duckdb::idx_t column) const { return cell(*this, column).GetValue<std::string>(); }
std::optional<std::string> Row::optional_text(duckdb::idx_t column) const {
  duckdb::Value value = result.GetValue(column, index);
  if (value.IsNull()) return std::nullopt;
  return value.GetValue<std::string>();
}
std::int64_t Row::i64(duckdb::idx_t column) const { return cell(*this, column).GetValue<std::int64_t>(); }
std::int32_t Row::i32(duckdb::idx_t column) const { return cell(*this, column).GetValue<std::int32_t>(); }
double Row::f64(duckdb::idx_t column) const { return cell(*this, column).GetValue<double>(); }
std::string Row::bytes(duckdb::idx_t column) const { return duckdb::StringValue::Get(cell(*this, column)); }

model::Symbol Row::symbol(duckdb::idx_t first) const {
  model::Symbol s;
  s.id = i64(first);
  s.package_id = i64(first + 1);
  s.package_path = text(first + 2);
  s.object_path = text(first + 3);
  s.kind = parse_kind(text(first + 4));
  s.name = text(first + 5);
  s.display_name = text(first + 6);
  s.receiver_type = text(first + 7);
  s.signature_structured = text(first + 8);
  s.doc = text(first + 9);
  s.is_exported = i64(first + 10) != 0;
  s.is_test = i64(first + 11) != 0;
  return s;
}

Expected<store::engine::Result, QueryError> run(duckdb::Connection& connection, const std::string& sql,
                                                Params params) {
  auto result = store::engine::execute(connection, sql, std::move(params));
  if (!result) return unexpected(QueryError(std::move(result).error()));
  return std::move(*result);
}

duckdb::Value id_list(const std::vector<std::int64_t>& ids) {
  duckdb::vector<duckdb::Value> values;
  values.reserve(ids.size());
  for (std::int64_t id : ids) values.push_back(duckdb::Value::BIGINT(id));
  return duckdb::Value::LIST(duckdb::LogicalType::BIGINT, std::move(values));
}

duckdb::Value text_list(const std::vector<std::string>& texts) {
  duckdb::vector<duckdb::Value> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) values.emplace_back(text);
  return duckdb::Value::LIST(duckdb::LogicalType::VARCHAR, std::move(values));
}

std::string like_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tavro::query::rows
