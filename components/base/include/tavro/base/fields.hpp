#pragma once
// A record's fields, declared once as a list of names and members in column
// order. Column lists, appends, typed reads and JSON walk that one list, so a
// member added, renamed or reordered in the record cannot drift from the
// statements and formats built on it:
//
//   struct LocalMetrics {
//     std::int32_t cyclomatic = 0;
//     std::int32_t cognitive = 0;
//     static constexpr auto kFields = std::tuple{
//         tavro::field("cyclomatic", &LocalMetrics::cyclomatic),
//         tavro::field("cognitive", &LocalMetrics::cognitive)};
//   };
//
// A record embedded in another one takes its fields along with
// `tavro::embedded(&Row::metrics)`: walkers see the embedded fields in place,
// as if the outer record had declared them itself.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tavro {

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using value_type = Member;
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
struct Embedded {
  using record_type = Record;
  using value_type = Member;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

template <class Record, class Member>
constexpr Embedded<Record, Member> embedded(Member Record::*member) {
  return {member};
}

template <class T>
concept HasFields = requires { T::kFields; };

namespace fields_detail {

template <class T>
struct IsEmbedded : std::false_type {};
template <class R, class M>
struct IsEmbedded<Embedded<R, M>> : std::true_type {};

template <class Record, class Fn>
constexpr void walk(Fn& fn);

template <class Entry, class Fn>
constexpr void walk_entry(const Entry& entry, Fn& fn) {
  if constexpr (IsEmbedded<Entry>::value) {
    using Inner = typename Entry::value_type;
    walk<Inner>(fn);
  } else {
    fn(entry);
  }
}

template <class Record, class Fn>
constexpr void walk(Fn& fn) {
  std::apply([&](const auto&... entry) { (walk_entry(entry, fn), ...); }, Record::kFields);
}

template <class Record, class Entry, class Fn>
constexpr void visit_entry(Record& record, const Entry& entry, Fn& fn);

template <class Record, class Fn>
constexpr void visit(Record& record, Fn& fn) {
  using Plain = std::remove_const_t<Record>;
  std::apply([&](const auto&... entry) { (visit_entry(record, entry, fn), ...); }, Plain::kFields);
}

template <class Record, class Entry, class Fn>
constexpr void visit_entry(Record& record, const Entry& entry, Fn& fn) {
  if constexpr (IsEmbedded<Entry>::value) {
    visit(record.*(entry.member), fn);
  } else {
    fn(entry.name, record.*(entry.member));
  }
}

}  // namespace fields_detail

// Calls fn(field) for each field of Record in order, embedded records'
// fields in place; `field.name` and `field.member` describe it.
template <HasFields Record, class Fn>
constexpr void for_each_field(Fn&& fn) {
  fields_detail::walk<Record>(fn);
}

// Calls fn(name, value) for each field of `record` in order, with `value` a
// reference to the member (const when the record is).
template <class Record, class Fn>
  requires HasFields<std::remove_const_t<Record>>
constexpr void for_each_value(Record& record, Fn&& fn) {
  fields_detail::visit(record, fn);
}

// The kinds of value a field holds, as the staged columns, the parse-fact
// cache and the symbol JSON tell them apart: text, an integer of any width, a
// real number. They ask here rather than test member types themselves, so
// the three agree on every type; a member of another type (bool among them)
// fails to compile where it is written. The session's typed reads and
// writes keep their own finer table of engine types (INTEGER or BIGINT,
// booleans, blobs, optionals).
enum class ValueKind { Text, Integer, Real };

template <class T>
constexpr ValueKind value_kind() {
  using Plain = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<Plain, std::string>) {
    return ValueKind::Text;
  } else if constexpr (std::is_integral_v<Plain> && !std::is_same_v<Plain, bool>) {
    return ValueKind::Integer;
  } else {
    static_assert(std::is_floating_point_v<Plain>, "a field of a kind the formats hold");
    return ValueKind::Real;
  }
}

// Calls text(value), integer(value) or real(value), as the value's kind is,
// and returns what it returns; the value keeps its own type and constness,
// so a writer sees its width and a reader can assign it.
template <class Value, class Text, class Integer, class Real>
constexpr decltype(auto) by_kind(Value& value, Text&& text, Integer&& integer, Real&& real) {
  constexpr ValueKind kind = value_kind<Value>();
  if constexpr (kind == ValueKind::Text) {
    return text(value);
  } else if constexpr (kind == ValueKind::Integer) {
    return integer(value);
  } else {
    return real(value);
  }
}

// The number of fields, embedded ones counted one by one.
template <HasFields Record>
constexpr std::size_t field_count() {
  std::size_t count = 0;
  for_each_field<Record>([&](const auto&) { ++count; });
  return count;
}

}  // namespace tavro
