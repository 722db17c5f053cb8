#pragma once
// The one door to the engine. Every statement a component runs goes through
// a Session: values travel as bound parameters (never formatted into the
// text), rows come back as the caller's own records, and every engine
// failure becomes a StoreError here and nowhere else. Components keep their
// SQL next to their logic as named constants; this header keeps the
// engine's types out of everything that includes it.
//
//   struct Edge {
//     std::int64_t caller = 0;
//     std::int64_t callee = 0;
//     static constexpr auto kFields = std::tuple{tavro::field("caller", &Edge::caller),
//                                                tavro::field("callee", &Edge::callee)};
//   };
//   TAVRO_TRY_ASSIGN(auto edges, session.query<Edge>(kSelectEdges, {project_id}));
//
// A record's columns are its field list's, in order; a statement's result
// columns are matched to them by position.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/fields.hpp"
#include "tavro/store/error.hpp"

namespace duckdb {
class Connection;
class BaseAppender;
class DataChunk;
}  // namespace duckdb

namespace tavro::store {

// The engine's own text of a failure, without the type it puts before it
// ("Catalog Error: ..."), for messages that have always shown only that.
std::string engine_message(const StoreError& error);
// The same error carrying that text as its message.
StoreError without_type_prefix(StoreError error);

// Rows per engine vector: tables are stored and scanned in runs of this
// many rows, so work split at its multiples reads no run twice.
inline constexpr std::int64_t kEngineVectorSize = 2048;

// Bytes bound or read as a BLOB rather than as text.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// The kind of a result column's values, for readers that check what they
// read: Integer for every integral type, Real for the other numeric ones
// (FLOAT, DOUBLE, DECIMAL), Text for VARCHAR.
enum class ColumnType { Boolean, Integer, Real, Text, Blob, Other };

// One bound parameter. Integers bind as BIGINT unless asked for as INTEGER,
// text as VARCHAR; an empty optional binds NULL.
class Param {
 public:
  struct Int32 {
    std::int32_t value;
  };
  struct Float {
    float value;
  };
  // A NULL of a given type, where the statement needs the type to bind.
  struct TypedNull {
    ColumnType type;
  };
  using Value = std::variant<std::monostate, TypedNull, bool, Int32, std::int64_t, Float, double, std::string, Blob,
                             std::vector<std::int64_t>, std::vector<std::string>>;

  Param() = default;  // NULL
  Param(std::nullopt_t) {}
  Param(bool value) : value_(value) {}
  Param(int value) : value_(static_cast<std::int64_t>(value)) {}
  Param(long value) : value_(static_cast<std::int64_t>(value)) {}
  Param(long long value) : value_(static_cast<std::int64_t>(value)) {}
  Param(unsigned value) : value_(static_cast<std::int64_t>(value)) {}
  Param(unsigned long value) : value_(static_cast<std::int64_t>(value)) {}
  Param(double value) : value_(value) {}
  Param(std::string value) : value_(std::move(value)) {}
  Param(std::string_view value) : value_(std::string(value)) {}
  Param(const char* value) : value_(std::string(value)) {}
  Param(Blob value) : value_(std::move(value)) {}
  // A LIST of BIGINT or VARCHAR.
  Param(std::vector<std::int64_t> values) : value_(std::move(values)) {}
  Param(std::vector<std::string> values) : value_(std::move(values)) {}
  template <class T>
  Param(const std::optional<T>& value) {
    if (value) *this = Param(*value);
  }
  static Param int32(std::int32_t value) { return Param(Int32{value}); }
  static Param real32(float value) { return Param(Float{value}); }
  // NULL as BIGINT (Integer), DOUBLE (Real), VARCHAR, BLOB or BOOLEAN; Other
  // binds an untyped NULL.
  static Param null_of(ColumnType type) { return Param(TypedNull{type}); }

  const Value& value() const { return value_; }

 private:
  explicit Param(Int32 value) : value_(value) {}
  explicit Param(Float value) : value_(value) {}
  explicit Param(TypedNull value) : value_(value) {}
  Value value_;
};

using Params = std::vector<Param>;

// One row of a result, read by column position. Reading a NULL as a plain
// value gives the type's zero; read it as an optional to tell.
class Cells {
 public:
  std::size_t size() const;
  bool is_null(std::size_t column) const;
  // Throws when the column is NULL, for readers of a value that must be
  // there: the read the row belongs to fails with that as its error.
  void require(std::size_t column) const {
    if (is_null(column)) throw std::runtime_error("Conversion Error: NULL in column " + std::to_string(column));
  }
  std::int64_t int64(std::size_t column) const;
  double real(std::size_t column) const;
  bool boolean(std::size_t column) const;
  // VARCHAR and BLOB bytes as they are stored; other types as the engine
  // writes them as text.
  std::string text(std::size_t column) const;
  // A VARCHAR's or BLOB's bytes in place, valid while the row is read;
  // empty for NULL and for columns of other types.
  std::string_view bytes_view(std::size_t column) const;
  // Whether the column is VARCHAR.
  bool is_text(std::size_t column) const;
  // The kind of the column's values (the same for every row).
  ColumnType type(std::size_t column) const;
  // Any value as the engine prints it ("NULL" for a null).
  std::string display(std::size_t column) const;
  // The result column's name, for readers of `SELECT *` that pick columns
  // by name.
  std::string_view name(std::size_t column) const;

  // Internal: a row of a chunk the session is reading, and the names of
  // the result's columns.
  Cells(const duckdb::DataChunk& chunk, std::size_t row, const std::vector<std::string>& names)
      : chunk_(&chunk), row_(row), names_(&names) {}

 private:
  const duckdb::DataChunk* chunk_;
  std::size_t row_;
  const std::vector<std::string>* names_;
};

// Writes one row of an append, value by value in column order.
class RowSink {
 public:
  void null();
  void boolean(bool value);
  void int32(std::int32_t value);
  void int64(std::int64_t value);
  void real(double value);
  void text(std::string_view value);
  void blob(std::string_view bytes);

  explicit RowSink(duckdb::BaseAppender& appender) : appender_(&appender) {}

 private:
  duckdb::BaseAppender* appender_;
};

// How a member's C++ type reads from a cell, writes to an append and is
// declared in a staging table.
template <class T>
struct Column;

template <>
struct Column<std::int64_t> {
  static constexpr const char* kType = "BIGINT";
  static std::int64_t read(const Cells& cells, std::size_t c) { return cells.int64(c); }
  static void write(RowSink& sink, std::int64_t value) { sink.int64(value); }
};
template <>
struct Column<std::int32_t> {
  static constexpr const char* kType = "INTEGER";
  static std::int32_t read(const Cells& cells, std::size_t c) { return static_cast<std::int32_t>(cells.int64(c)); }
  static void write(RowSink& sink, std::int32_t value) { sink.int32(value); }
};
template <>
struct Column<std::uint32_t> {
  static constexpr const char* kType = "BIGINT";
  static std::uint32_t read(const Cells& cells, std::size_t c) { return static_cast<std::uint32_t>(cells.int64(c)); }
  static void write(RowSink& sink, std::uint32_t value) { sink.int64(value); }
};
template <>
struct Column<double> {
  static constexpr const char* kType = "DOUBLE";
  static double read(const Cells& cells, std::size_t c) { return cells.real(c); }
  static void write(RowSink& sink, double value) { sink.real(value); }
};
template <>
struct Column<bool> {
  static constexpr const char* kType = "BOOLEAN";
  static bool read(const Cells& cells, std::size_t c) { return cells.boolean(c); }
  static void write(RowSink& sink, bool value) { sink.boolean(value); }
};
template <>
struct Column<std::string> {
  static constexpr const char* kType = "VARCHAR";
  static std::string read(const Cells& cells, std::size_t c) { return cells.text(c); }
  static void write(RowSink& sink, const std::string& value) { sink.text(value); }
};
template <>
struct Column<Blob> {
  static constexpr const char* kType = "BLOB";
  static Blob read(const Cells& cells, std::size_t c) { return Blob{cells.text(c)}; }
  static void write(RowSink& sink, const Blob& value) { sink.blob(value.bytes); }
};
template <class T>
struct Column<std::optional<T>> {
  static constexpr const char* kType = Column<T>::kType;
  static std::optional<T> read(const Cells& cells, std::size_t c) {
    if (cells.is_null(c)) return std::nullopt;
    return Column<T>::read(cells, c);
  }
  static void write(RowSink& sink, const std::optional<T>& value) {
    if (value) {
      Column<T>::write(sink, *value);
    } else {
      sink.null();
    }
  }
};

namespace session_detail {

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

// A row type is a record with a field list, a tuple, or one column.
template <class Row>
Row read_row(const Cells& cells) {
  if constexpr (HasFields<Row>) {
    Row row{};
    std::size_t c = 0;
    for_each_value(row, [&](std::string_view, auto& value) {
      value = Column<std::decay_t<decltype(value)>>::read(cells, c++);
    });
    return row;
  } else if constexpr (IsTuple<Row>::value) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return Row{Column<std::tuple_element_t<I, Row>>::read(cells, I)...};
    }(std::make_index_sequence<std::tuple_size_v<Row>>{});
  } else {
    return Column<Row>::read(cells, 0);
  }
}

template <class Row>
void write_row(RowSink& sink, const Row& row) {
  if constexpr (HasFields<Row>) {
    for_each_value(row, [&](std::string_view, const auto& value) {
      Column<std::decay_t<decltype(value)>>::write(sink, value);
    });
  } else {
    std::apply([&](const auto&... value) { (Column<std::decay_t<decltype(value)>>::write(sink, value), ...); }, row);
  }
}

// "name TYPE, ..." of a record's fields.
template <HasFields Row>
std::string column_definitions() {
  std::string columns;
  for_each_field<Row>([&](const auto& field) {
    using Member = typename std::decay_t<decltype(field)>::value_type;
    if (!columns.empty()) columns += ", ";
    columns += field.name;
    columns += ' ';
    columns += Column<Member>::kType;
  });
  return columns;
}

}  // namespace session_detail

// The column names of a record, comma-separated in field order, for the
// column list of an insert or a select; each between `before` and `after`
// ("max(", ")" for an aggregate of every column).
template <HasFields Row>
std::string column_names(std::string_view before = {}, std::string_view after = {}) {
  std::string names;
  for_each_field<Row>([&](const auto& field) {
    if (!names.empty()) names += ", ";
    names.append(before).append(field.name).append(after);
  });
  return names;
}

class Session {
 public:
  explicit Session(duckdb::Connection& connection) : conn_(&connection) {}

  // One statement with its parameters; the count of rows it changed (0 for
  // statements that change none).
  Expected<std::uint64_t, StoreError> execute(std::string_view sql, const Params& params = {});
  // A batch of statements without parameters (schema, temporary tables,
  // transaction control); the first failure is returned.
  Expected<void, StoreError> run_script(std::string_view sql);
  // The same, calling fn(row) for the rows of each statement that returns
  // rows (not the counts of the rows an INSERT, UPDATE or DELETE changed),
  // statement after statement, once all of them ran. A failure is returned
  // alone: the statements before it ran, but none of their rows is given.
  Expected<void, StoreError> each_script_row(std::string_view sql, const std::function<void(const Cells&)>& fn);

  // Every row of a statement as `Row` records (see the top of this file).
  template <class Row>
  Expected<std::vector<Row>, StoreError> query(std::string_view sql, const Params& params = {}) {
    std::vector<Row> rows;
    TAVRO_TRY(each_row(sql, params, [&](const Cells& cells) {
      rows.push_back(session_detail::read_row<Row>(cells));
      return true;
    }));
    return rows;
  }

  // The first row, none when the statement gives no row.
  template <class Row>
  Expected<std::optional<Row>, StoreError> query_one(std::string_view sql, const Params& params = {}) {
    std::optional<Row> row;
    TAVRO_TRY(each_row(sql, params, [&](const Cells& cells) {
      row = session_detail::read_row<Row>(cells);
      return false;
    }));
    return row;
  }

  // Calls fn(row) for every row of the statement's result, which the engine
  // has produced whole first, so fn may run statements on this session; fn
  // may return false to stop early. Reads of whole tables use stream_rows.
  template <class Row, class Fn>
  Expected<void, StoreError> for_each(std::string_view sql, const Params& params, Fn&& fn) {
    return each_row(sql, params, [&](const Cells& cells) {
      if constexpr (std::is_same_v<std::invoke_result_t<Fn&, Row>, bool>) {
        return fn(session_detail::read_row<Row>(cells));
      } else {
        fn(session_detail::read_row<Row>(cells));
        return true;
      }
    });
  }

  // Raw rows, for readers that look at columns one by one.
  Expected<void, StoreError> each_row(std::string_view sql, const Params& params,
                                      const std::function<bool(const Cells&)>& fn);
  // The same with the rows fetched from the engine chunk by chunk as it
  // produces them, for reads of whole tables; fn must not run statements
  // on this session meanwhile.
  Expected<void, StoreError> stream_rows(std::string_view sql, const Params& params,
                                         const std::function<void(const Cells&)>& fn);

  // Runs fn inside BEGIN ... COMMIT; a failure of fn or of the commit rolls
  // back and is returned.
  template <class Fn>
  Expected<void, StoreError> transaction(Fn&& fn) {
    TAVRO_TRY(run_script("BEGIN TRANSACTION"));
    Expected<void, StoreError> done = fn();
    if (!done) {
      (void)run_script("ROLLBACK");  // the failure is what the caller sees
      return done;
    }
    return commit_or_roll_back();
  }

  // Replaces the temporary table `temp.main.<table>` with one holding
  // `rows`, its columns the record's fields.
  template <HasFields Row>
  Expected<void, StoreError> stage(std::string_view table, const std::vector<Row>& rows) {
    return stage_with(table, session_detail::column_definitions<Row>(), rows.size(),
                      [&](std::size_t i, RowSink& sink) { session_detail::write_row(sink, rows[i]); });
  }

  // The same with the table's columns given ("name TYPE [NOT NULL], ...")
  // and each row written by `put(sink, row)`.
  template <class Row, class Put>
  Expected<void, StoreError> stage(std::string_view table, std::string_view columns, const std::vector<Row>& rows,
                                   Put&& put) {
    return stage_with(table, columns, rows.size(), [&](std::size_t i, RowSink& sink) { put(sink, rows[i]); });
  }

  // Appends `rows` to a staging table that is there already (made by
  // stage() or a CREATE TEMP TABLE of the caller), each row written by
  // `put(sink, row)`; for tables that gather rows over several calls.
  template <class Row, class Put>
  Expected<void, StoreError> append_stage(std::string_view table, const std::vector<Row>& rows, Put&& put) {
    return append_stage_with(table, rows.size(), [&](std::size_t i, RowSink& sink) { put(sink, rows[i]); });
  }

  // Drops a staging table made by stage(); a missing one is no error.
  Expected<void, StoreError> drop_stage(std::string_view table);

  // Appends `rows` to a table of the store (catalog `tavro`), column by
  // column in field order.
  template <HasFields Row>
  Expected<void, StoreError> append(std::string_view table, const std::vector<Row>& rows) {
    return append_with(table, rows.size(),
                       [&](std::size_t i, RowSink& sink) { session_detail::write_row(sink, rows[i]); });
  }

  // Runs one statement over appended rows, which it reads as the table
  // `appended_data` with the record's columns; nothing runs without rows.
  template <HasFields Row>
  Expected<void, StoreError> run_over(std::string_view sql, const std::vector<Row>& rows) {
    return run_over_with(sql, session_detail::column_definitions<Row>(), rows.size(),
                         [&](std::size_t i, RowSink& sink) { session_detail::write_row(sink, rows[i]); });
  }

  // The same with the columns of `appended_data` given ("name TYPE, ...")
  // and each row written by `put(sink, row)`.
  template <class Row, class Put>
  Expected<void, StoreError> run_over(std::string_view sql, std::string_view columns, const std::vector<Row>& rows,
                                      Put&& put) {
    return run_over_with(sql, columns, rows.size(), [&](std::size_t i, RowSink& sink) { put(sink, rows[i]); });
  }

 private:
  using PutRow = std::function<void(std::size_t, RowSink&)>;
  Expected<void, StoreError> commit_or_roll_back();
  Expected<void, StoreError> stage_with(std::string_view table, std::string_view columns, std::size_t count,
                                        const PutRow& put);
  Expected<void, StoreError> append_stage_with(std::string_view table, std::size_t count, const PutRow& put);
  Expected<void, StoreError> append_with(std::string_view table, std::size_t count, const PutRow& put);
  Expected<void, StoreError> run_over_with(std::string_view sql, std::string_view columns, std::size_t count,
                                           const PutRow& put);
  // The store's own sources reach the connection (src/connection.hpp).
  friend duckdb::Connection& connection_of(const Session& session);

  duckdb::Connection* conn_;
};

// A session on a connection of its own (Store::another_session), for
// statements run on another thread beside the store's connection. It must be
// dropped before the store.
class OwnedSession {
 public:
  explicit OwnedSession(std::unique_ptr<duckdb::Connection> connection);
  OwnedSession(OwnedSession&&) noexcept;
  OwnedSession& operator=(OwnedSession&&) noexcept;
  OwnedSession(const OwnedSession&) = delete;
  OwnedSession& operator=(const OwnedSession&) = delete;
  ~OwnedSession();

  Session& session() { return session_; }

 private:
  std::unique_ptr<duckdb::Connection> conn_;
  Session session_;
};

}  // namespace tavro::store
