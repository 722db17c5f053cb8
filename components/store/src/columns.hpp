#pragma once
// The staged columns of a record that declares a field list: their
// definitions, appender types and appended values (and their names, with
// `column_names` of session.hpp) all walk that one list, so a field added to
// the record reaches every statement built from it.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "duckdb.hpp"
#include "tavro/base/fields.hpp"

namespace tavro::store::columns {

// How a kind of value is staged: the staging table's column type and the
// appender's letter for it (see `Stage::types` in writer.cpp).
template <ValueKind Kind>
struct Staged;
template <>
struct Staged<ValueKind::Text> {
  static constexpr std::string_view sql = "TEXT";
  static constexpr char letter = 'T';
};
template <>
struct Staged<ValueKind::Integer> {
  static constexpr std::string_view sql = "BIGINT";
  static constexpr char letter = 'I';
};
template <>
struct Staged<ValueKind::Real> {
  static constexpr std::string_view sql = "DOUBLE";
  static constexpr char letter = 'D';
};

template <class Field>
using StagedOf = Staged<value_kind<typename Field::value_type>()>;

// "name TYPE NOT NULL" per field, joined by ", ".
template <HasFields Row>
std::string definitions() {
  std::string out;
  for_each_field<Row>([&](const auto& field) {
    if (!out.empty()) out += ", ";
    out.append(field.name).append(" ").append(StagedOf<std::decay_t<decltype(field)>>::sql).append(" NOT NULL");
  });
  return out;
}

// The appender letters, one per field.
template <HasFields Row>
std::string letters() {
  std::string out;
  for_each_field<Row>([&](const auto& field) { out += StagedOf<std::decay_t<decltype(field)>>::letter; });
  return out;
}

inline void append_text(duckdb::BaseAppender& appender, const std::string& s) {
  appender.Append(s.data(), static_cast<std::uint32_t>(s.size()));
}

inline void append_int(duckdb::BaseAppender& appender, std::int64_t value) { appender.Append<std::int64_t>(value); }

// Appends the row's values in field order, integers as BIGINT and real
// numbers as DOUBLE (the types Staged declares).
template <class Row>
void append(duckdb::BaseAppender& appender, const Row& row) {
  for_each_value(row, [&](std::string_view, const auto& value) {
    by_kind(value,
            [&](const std::string& text) { append_text(appender, text); },
            [&](auto integer) { append_int(appender, integer); },
            [&](auto real) { appender.Append<double>(real); });
  });
}

}  // namespace tavro::store::columns
