/*
 * Converts result cells by position into typed values and builds whole symbols from the same
 * checked reads, so one NULL among a symbol's twelve columns fails the row; escaping text for LIKE
 * patterns is separate and reads no row.
 */
#include "rows.hpp"

namespace tavro::query::rows {

// A plain value read from a NULL is a fault of the statement, not a zero.
std::string Row::text(std::size_t column) const {
  cells.require(column);
  return cells.text(column);
}
std::optional<std::string> Row::optional_text(std::size_t column) const {
  if (cells.is_null(column)) return std::nullopt;
  return cells.text(column);
}
std::int64_t Row::i64(std::size_t column) const {
  cells.require(column);
  return cells.int64(column);
}
std::int32_t Row::i32(std::size_t column) const {
  cells.require(column);
  return static_cast<std::int32_t>(cells.int64(column));
}
double Row::f64(std::size_t column) const {
  cells.require(column);
  return cells.real(column);
}
std::string Row::bytes(std::size_t column) const {
  cells.require(column);
  return cells.text(column);
}

// The offsets follow the order of TAVRO_QUERY_SYMBOL_COLUMNS and must change with it. kCalleesById
// selects seven columns before them, so its symbols begin at 7.
model::Symbol Row::symbol(std::size_t first) const {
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
