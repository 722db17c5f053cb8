#pragma once
// The staged columns of a record that declares a field list: their names,
// definitions, appender types and appended values all walk that one list, so
// a field added to the record reaches every statement built from it.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "duckdb.hpp"
#include "tavro/base/fields.hpp"

namespace tavro::store::columns {

// How a member type is staged: the staging table's column type and the
// appender's letter for it (see `Stage::types` in writer.cpp).
template <class T>
struct Staged;
template <>
struct Staged<std::string> {
  static constexpr std::string_view sql = "TEXT";
  static constexpr char letter = 'T';
};
template <>
struct Staged<std::int32_t> {
  static constexpr std::string_view sql = "BIGINT";
  static constexpr char letter = 'I';
};
template <>
struct Staged<double> {
  static constexpr std::string_view sql = "DOUBLE";
  static constexpr char letter = 'D';
};

template <class Field>
using StagedOf = Staged<typename Field::value_type>;

// The field names joined by ", ", each between `before` and `after`
// ("max(", ")" for an aggregate of every column).
template <HasFields Row>
std::string names(std::string_view before = {}, std::string_view after = {}) {
  std::string out;
  for_each_field<Row>([&](const auto& field) {
    if (!out.empty()) out += ", ";
    out.append(before).append(field.name).append(after);
  });
  return out;
}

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

// Appends the row's values in field order, integers as BIGINT (the types
// Staged knows).
template <class Row>
void append(duckdb::BaseAppender& appender, const Row& row) {
  for_each_value(row, [&](std::string_view, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::string>) {
      append_text(appender, value);
    } else if constexpr (std::is_same_v<T, double>) {
      appender.Append<double>(value);
    } else {
      append_int(appender, value);
    }
  });
}

}  // namespace tavro::store::columns
