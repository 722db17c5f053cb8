/*
 * Runs SQL against a DuckDB connection and moves values between the engine's types and the store's
 * own. Parameters become engine values before a statement runs, and result rows come back as
 * Cells, a light view of one row in the engine's current chunk that is handed to a callback. Bulk
 * writes go the other way: a callback fills a RowSink once per row, and an appender carries the
 * rows into a table, a temporary stage or a query. Engine exceptions met while rows are fetched or
 * appended are caught and returned as StoreError. A Session only borrows its connection, while
 * OwnedSession keeps the two together.
 */
#include "tavro/store/session.hpp"

#include <cctype>

#include "duckdb.hpp"
#include "connection.hpp"
#include "engine.hpp"
#include "tavro/store/db.hpp"

namespace tavro::store {

// Stops the build if the store's constant and the engine's rows-per-chunk size ever differ.
static_assert(kEngineVectorSize == STANDARD_VECTOR_SIZE);

namespace {

// Gives a typed null its column type. Other has no engine counterpart and ends as SQLNULL, the
// type an untyped null has too.
duckdb::LogicalType engine_type_of(ColumnType type) {
  switch (type) {
    case ColumnType::Boolean: return duckdb::LogicalType::BOOLEAN;
    case ColumnType::Integer: return duckdb::LogicalType::BIGINT;
    case ColumnType::Real: return duckdb::LogicalType::DOUBLE;
    case ColumnType::Text: return duckdb::LogicalType::VARCHAR;
    case ColumnType::Blob: return duckdb::LogicalType::BLOB;
    case ColumnType::Other: break;
  }
  return duckdb::LogicalType::SQLNULL;
}

// The branch is picked at compile time by exact type, so a bool stays BOOLEAN and an Int32 stays
// INTEGER instead of widening to BIGINT.
duckdb::Value engine_value(const Param& param) {
  return std::visit(
      [](const auto& value) -> duckdb::Value {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return duckdb::Value();
        } else if constexpr (std::is_same_v<T, Param::TypedNull>) {
          return duckdb::Value(engine_type_of(value.type));
        } else if constexpr (std::is_same_v<T, bool>) {
          return duckdb::Value::BOOLEAN(value);
        } else if constexpr (std::is_same_v<T, Param::Int32>) {
          return duckdb::Value::INTEGER(value.value);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return duckdb::Value::BIGINT(value);
        } else if constexpr (std::is_same_v<T, Param::Float>) {
          return duckdb::Value::FLOAT(value.value);
        } else if constexpr (std::is_same_v<T, double>) {
          return duckdb::Value::DOUBLE(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return duckdb::Value(value);
        } else if constexpr (std::is_same_v<T, Blob>) {
          return duckdb::Value::BLOB(reinterpret_cast<duckdb::const_data_ptr_t>(value.bytes.data()),
                                     value.bytes.size());
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          duckdb::vector<duckdb::Value> items;
          items.reserve(value.size());
          for (std::int64_t item : value) items.push_back(duckdb::Value::BIGINT(item));
          // The element type is passed explicitly because an empty vector has no item to infer it
          // from; it still binds as an empty BIGINT list.
          return duckdb::Value::LIST(duckdb::LogicalType::BIGINT, std::move(items));
        } else {
          // A new alternative in Param without a branch of its own lands here and fails to
          // compile.
          static_assert(std::is_same_v<T, std::vector<std::string>>);
          duckdb::vector<duckdb::Value> items;
          items.reserve(value.size());
          for (const std::string& item : value) items.emplace_back(item);
          return duckdb::Value::LIST(duckdb::LogicalType::VARCHAR, std::move(items));
        }
      },
      param.value());
}

// Keeps the order of params, since the values are bound by position.
duckdb::vector<duckdb::Value> engine_values(const Params& params) {
  duckdb::vector<duckdb::Value> values;
  values.reserve(params.size());
  for (const Param& param : params) values.push_back(engine_value(param));
  return values;
}

// Table names are the code's own constants; anything else is refused rather
// than spliced into a statement.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
    // Dots, quotes and spaces are refused, so "main.items" does not pass and a caller cannot
    // choose the schema through the name.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

StoreError bad_identifier(std::string_view name) {
  return StoreError::duckdb("not a table name: " + std::string(name), "Invalid Input");
}

// Matches by prefix so that trailing constraints do no harm: "BIGINT NOT NULL" gives BIGINT. The
// match is case-sensitive, and whatever is not listed, an empty type included, becomes VARCHAR.
duckdb::LogicalType type_named(std::string_view type) {
  if (type.starts_with("BIGINT")) return duckdb::LogicalType::BIGINT;
  if (type.starts_with("INTEGER")) return duckdb::LogicalType::INTEGER;
  if (type.starts_with("DOUBLE")) return duckdb::LogicalType::DOUBLE;
  if (type.starts_with("FLOAT")) return duckdb::LogicalType::FLOAT;
  if (type.starts_with("BOOLEAN")) return duckdb::LogicalType::BOOLEAN;
  if (type.starts_with("BLOB")) return duckdb::LogicalType::BLOB;
  return duckdb::LogicalType::VARCHAR;
}

// "name TYPE [constraints], ..." split into names and types.
void split_columns(std::string_view columns, duckdb::vector<std::string>& names,
                   duckdb::vector<duckdb::LogicalType>& types) {
  // For "id BIGINT NOT NULL, body VARCHAR" the first comma is at 18, so 19 characters are consumed
  // and the column is "id BIGINT NOT NULL". Its first space, at 2, splits it into "id" and "BIGINT
  // NOT NULL". The next pass trims the leading space and yields "body" and VARCHAR. Every comma
  // ends a column, so a type or constraint containing one cannot be used here.
  while (!columns.empty()) {
    const std::size_t comma = columns.find(',');
    std::string_view column = columns.substr(0, comma);
    columns.remove_prefix(comma == std::string_view::npos ? columns.size() : comma + 1);
    while (!column.empty() && column.front() == ' ') column.remove_prefix(1);
    const std::size_t space = column.find(' ');
    names.emplace_back(column.substr(0, space));
    types.push_back(type_named(space == std::string_view::npos ? std::string_view() : column.substr(space + 1)));
  }
}

const duckdb::Vector& column_vector(const duckdb::DataChunk& chunk, std::size_t column) {
  return chunk.data[column];
}

// Writes `count` rows through `put` and closes the appender.
void fill(duckdb::BaseAppender& appender, std::size_t count, const std::function<void(std::size_t, RowSink&)>& put) {
  RowSink sink(appender);
  for (std::size_t i = 0; i < count; ++i) {
    appender.BeginRow();
    // The callback must write one value for each column, in column order; EndRow throws when the
    // row is incomplete.
    put(i, sink);
    appender.EndRow();
  }
  // Flushes the rows still buffered. Closing explicitly lets a late failure, such as a violated
  // constraint, be thrown into the caller's try block.
  appender.Close();
}

}  // namespace

// Strips what the engine wraps around its text: with type "Constraint", "Constraint Error:
// Duplicate key" becomes "Duplicate key". A text without a known prefix is returned as it is.
std::string engine_message(const StoreError& error) {
  // The engine writes "<type> Error: <text>" ("Error: <text>" for an unknown
  // type), and after an internal error's text a note and a stack trace.
  const std::string held = error.detail();
  const auto* engine = error.get<StoreError::DuckDb>();
  const std::string engine_type = engine ? engine->engine_type : std::string();
  std::string_view text = held;
  const std::string typed = engine_type + " Error: ";
  if (text.starts_with(typed)) {
    text.remove_prefix(typed.size());
  } else if (text.starts_with("Error: ")) {
    text.remove_prefix(std::string_view("Error: ").size());
  }
  // Only internal errors are cut at the note, so another error that happens to quote that sentence
  // keeps its full text.
  if (engine_type == duckdb::Exception::ExceptionTypeToString(duckdb::ExceptionType::INTERNAL)) {
    const std::size_t note = text.find("\nThis error signals an assertion failure within DuckDB.");
    if (note != std::string_view::npos) text = text.substr(0, note);
  }
  return std::string(text);
}

// Rewrites the message of an engine error and keeps its type; other kinds of StoreError pass
// through unchanged.
StoreError without_type_prefix(StoreError error) {
  if (auto* engine = std::get_if<StoreError::DuckDb>(&error.value)) engine->message = engine_message(error);
  return error;
}

std::size_t Cells::size() const { return chunk_->ColumnCount(); }

// Like the typed readers below, this indexes the vector directly by row, which is valid only for a
// flat vector. In a constant or dictionary vector the row number is not the position of the value.
bool Cells::is_null(std::size_t column) const {
  return duckdb::FlatVector::IsNull(column_vector(*chunk_, column), row_);
}

// NULL reads as 0, so a caller that must tell the two apart asks is_null first.
std::int64_t Cells::int64(std::size_t column) const {
  const duckdb::Vector& vector = column_vector(*chunk_, column);
  if (duckdb::FlatVector::IsNull(vector, row_)) return 0;
  switch (vector.GetType().id()) {
    case duckdb::LogicalTypeId::BIGINT:
      return duckdb::FlatVector::GetData<std::int64_t>(vector)[row_];
    case duckdb::LogicalTypeId::INTEGER:
      // The element type must match the stored width. Row 1 of an INTEGER column starts at byte 4,
      // whereas an int64 read would start at byte 8.
      return duckdb::FlatVector::GetData<std::int32_t>(vector)[row_];
    default:
      // Other types, such as the HUGEINT of a sum, go through a slower engine cast. It throws if
      // the value does not fit, and the row loops turn that into a StoreError.
      return chunk_->GetValue(column, row_).GetValue<std::int64_t>();
  }
}

double Cells::real(std::size_t column) const {
  const duckdb::Vector& vector = column_vector(*chunk_, column);
  if (duckdb::FlatVector::IsNull(vector, row_)) return 0.0;
  switch (vector.GetType().id()) {
    case duckdb::LogicalTypeId::DOUBLE:
      return duckdb::FlatVector::GetData<double>(vector)[row_];
    case duckdb::LogicalTypeId::FLOAT:
      return duckdb::FlatVector::GetData<float>(vector)[row_];
    default:
      return chunk_->GetValue(column, row_).GetValue<double>();
  }
}

bool Cells::boolean(std::size_t column) const {
  const duckdb::Vector& vector = column_vector(*chunk_, column);
  if (duckdb::FlatVector::IsNull(vector, row_)) return false;
  if (vector.GetType().id() == duckdb::LogicalTypeId::BOOLEAN) return duckdb::FlatVector::GetData<bool>(vector)[row_];
  return chunk_->GetValue(column, row_).GetValue<bool>();
}

// Copies the raw bytes of VARCHAR and BLOB by length, so embedded zero bytes survive. Other types
// are formatted by the engine, and NULL gives an empty string.
std::string Cells::text(std::size_t column) const {
  const duckdb::Vector& vector = column_vector(*chunk_, column);
  if (duckdb::FlatVector::IsNull(vector, row_)) return {};
  const duckdb::LogicalTypeId type = vector.GetType().id();
  if (type == duckdb::LogicalTypeId::VARCHAR || type == duckdb::LogicalTypeId::BLOB) {
    const duckdb::string_t value = duckdb::FlatVector::GetData<duckdb::string_t>(vector)[row_];
    return std::string(value.GetData(), value.GetSize());
  }
  return chunk_->GetValue(column, row_).ToString();
}

// Unlike text, this is the engine's printed form: NULL becomes "NULL", and a zero byte in a blob
// is shown as \x00.
std::string Cells::display(std::size_t column) const { return chunk_->GetValue(column, row_).ToString(); }
std::string_view Cells::name(std::size_t column) const { return (*names_)[column]; }
// Returns a view into the chunk without copying, so it must not be kept after the row callback
// returns. NULL and columns that are neither text nor blob both give an empty view.
std::string_view Cells::bytes_view(std::size_t column) const {
  const duckdb::Vector& vector = column_vector(*chunk_, column);
  if (duckdb::FlatVector::IsNull(vector, row_)) return {};
  const duckdb::LogicalTypeId type = vector.GetType().id();
  if (type != duckdb::LogicalTypeId::VARCHAR && type != duckdb::LogicalTypeId::BLOB) return {};
  // A reference: a short text lives inside the cell itself.
  const duckdb::string_t& value = duckdb::FlatVector::GetData<duckdb::string_t>(vector)[row_];
  return {value.GetData(), value.GetSize()};
}

bool Cells::is_text(std::size_t column) const {
  return column_vector(*chunk_, column).GetType().id() == duckdb::LogicalTypeId::VARCHAR;
}

ColumnType Cells::type(std::size_t column) const {
  const duckdb::LogicalType& type = column_vector(*chunk_, column).GetType();
  // Tested first so that integers of every width map to Integer. The numeric types left for the
  // default case, such as DECIMAL and FLOAT, become Real; a DATE becomes Other.
  if (type.IsIntegral()) return ColumnType::Integer;
  switch (type.id()) {
    case duckdb::LogicalTypeId::BOOLEAN: return ColumnType::Boolean;
    case duckdb::LogicalTypeId::VARCHAR: return ColumnType::Text;
    case duckdb::LogicalTypeId::BLOB: return ColumnType::Blob;
    default: return type.IsNumeric() ? ColumnType::Real : ColumnType::Other;
  }
}

// Each RowSink call fills the next column of the current row, so the order of calls is the order
// of columns.
void RowSink::null() { appender_->Append(nullptr); }
void RowSink::boolean(bool value) { appender_->Append<bool>(value); }
void RowSink::int32(std::int32_t value) { appender_->Append<std::int32_t>(value); }
void RowSink::int64(std::int64_t value) { appender_->Append<std::int64_t>(value); }
void RowSink::real(double value) { appender_->Append<double>(value); }
void RowSink::text(std::string_view value) {
  appender_->Append(value.data(), static_cast<std::uint32_t>(value.size()));
}
void RowSink::blob(std::string_view bytes) {
  // Wrapped as a BLOB value, the bytes need not be valid UTF-8, as a text value must be.
  appender_->Append(
      duckdb::Value::BLOB(reinterpret_cast<duckdb::const_data_ptr_t>(bytes.data()), bytes.size()));
}

Expected<std::uint64_t, StoreError> Session::execute(std::string_view sql, const Params& params) {
  auto result = engine::execute(*conn_, std::string(sql), engine_values(params));
  if (!result) return unexpected(std::move(result).error());
  // Only a statement that reports a change count gets past this point. A SELECT, a CREATE or an
  // INSERT with RETURNING gives 0.
  if ((*result)->properties.return_type != duckdb::StatementReturnType::CHANGED_ROWS) return std::uint64_t{0};
  if ((*result)->RowCount() == 0) return std::uint64_t{0};
  // The engine reports the count as a single cell: an UPDATE that touches 3 rows returns one row
  // holding 3.
  const duckdb::Value value = (*result)->GetValue(0, 0);
  return value.IsNull() ? std::uint64_t{0} : static_cast<std::uint64_t>(value.GetValue<std::int64_t>());
}

Expected<void, StoreError> Session::run_script(std::string_view sql) {
  TAVRO_TRY(engine::query(*conn_, std::string(sql)));
  return {};
}

Expected<void, StoreError> Session::each_script_row(std::string_view sql,
                                                    const std::function<void(const Cells&)>& fn) {
  try {
    const engine::Result result = conn_->Query(std::string(sql));
    // A script yields one result per statement, linked through next. That link has the base result
    // type, and the downcast holds because Query materializes its results.
    for (auto* part = result.get(); part != nullptr;
         part = static_cast<duckdb::MaterializedQueryResult*>(part->next.get())) {
      // A failed part ends the walk, but rows from the parts before it have already reached fn.
      if (part->HasError()) return unexpected(engine::error_of(part->GetErrorObject()));
      if (part->properties.return_type != duckdb::StatementReturnType::QUERY_RESULT) continue;
      while (auto chunk = part->Fetch()) {
        if (chunk->size() == 0) break;
        for (duckdb::idx_t row = 0; row < chunk->size(); ++row) fn(Cells(*chunk, row, part->names));
      }
    }
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return {};
}

// The result is complete before the first callback, and fn returns false to stop early, which
// still counts as success. No rows means no calls.
Expected<void, StoreError> Session::each_row(std::string_view sql, const Params& params,
                                             const std::function<bool(const Cells&)>& fn) {
  auto result = engine::execute(*conn_, std::string(sql), engine_values(params));
  if (!result) return unexpected(std::move(result).error());
  try {
    while (true) {
      duckdb::unique_ptr<duckdb::DataChunk> chunk = (*result)->Fetch();
      if (!chunk || chunk->size() == 0) break;
      chunk->Flatten();
      for (duckdb::idx_t row = 0; row < chunk->size(); ++row) {
        if (!fn(Cells(*chunk, row, (*result)->names))) return {};
      }
    }
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return {};
}

// Rows are handed over while the query is still running, which avoids holding a large result in
// memory. A failure can therefore follow rows that fn has already seen, so they are final only
// once this returns success. fn must not run another statement on this session, because that
// closes the open stream.
Expected<void, StoreError> Session::stream_rows(std::string_view sql, const Params& params,
                                                const std::function<void(const Cells&)>& fn) {
  try {
    auto prepared = conn_->Prepare(std::string(sql));
    if (prepared->HasError()) return unexpected(engine::error_of(prepared->GetErrorObject()));
    auto values = engine_values(params);
    // The second argument allows a streamed result.
    auto result = prepared->Execute(values, true);
    if (result->HasError()) return unexpected(engine::error_of(result->GetErrorObject()));
    while (auto chunk = result->Fetch()) {
      if (chunk->size() == 0) break;
      chunk->Flatten();
      for (duckdb::idx_t row = 0; row < chunk->size(); ++row) fn(Cells(*chunk, row, result->names));
    }
    // A streamed result reports a failure met while fetching here.
    if (result->HasError()) return unexpected(engine::error_of(result->GetErrorObject()));
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return {};
}

// Returns the outcome of the COMMIT. The ROLLBACK result is dropped because it fails harmlessly
// when no transaction is left open, and it must not hide the first error.
Expected<void, StoreError> Session::commit_or_roll_back() {
  auto committed = run_script("COMMIT");
  // Only matters when the commit failed and left the transaction open.
  if (!committed) (void)run_script("ROLLBACK");
  return committed;
}

Expected<void, StoreError> Session::drop_stage(std::string_view table) {
  if (!is_identifier(table)) return unexpected(bad_identifier(table));
  // The temp.main prefix keeps the drop away from a permanent table with the same name.
  return run_script("DROP TABLE IF EXISTS temp.main." + std::string(table));
}

// Replaces any earlier stage of that name, then fills the new one. drop_stage comes first for two
// reasons: it checks the name before it is spliced into CREATE, and without it a second use on the
// same connection would fail. Temporary tables belong to their connection, so the statements that
// read the stage must run on this session.
Expected<void, StoreError> Session::stage_with(std::string_view table, std::string_view columns, std::size_t count,
                                               const PutRow& put) {
  TAVRO_TRY(drop_stage(table));
  TAVRO_TRY(run_script("CREATE TEMP TABLE " + std::string(table) + " (" + std::string(columns) + ")"));
  return append_stage_with(table, count, put);
}

// Adds rows to a stage that already exists; it neither creates nor empties it.
Expected<void, StoreError> Session::append_stage_with(std::string_view table, std::size_t count, const PutRow& put) {
  if (!is_identifier(table)) return unexpected(bad_identifier(table));
  try {
    // Naming the temp catalog stops the rows from landing in a permanent table of the same name.
    duckdb::Appender appender(*conn_, "temp", "main", std::string(table));
    fill(appender, count, put);
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return {};
}

Expected<void, StoreError> Session::append_with(std::string_view table, std::size_t count, const PutRow& put) {
  if (!is_identifier(table)) return unexpected(bad_identifier(table));
  try {
    duckdb::Appender appender(*conn_, std::string(table));
    fill(appender, count, put);
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return {};
}

// Runs sql with the appended rows as its input table. No table name is given, so sql refers to
// them by the engine's default, appended_data. A large count can be flushed in several batches,
// each running sql again, so the statement must not rely on seeing all rows at once.
Expected<void, StoreError> Session::run_over_with(std::string_view sql, std::string_view columns, std::size_t count,
                                                  const PutRow& put) {
  // With no rows, sql is not even parsed, so a mistake in it goes unreported.
  if (count == 0) return {};
  try {
    duckdb::vector<std::string> names;
    duckdb::vector<duckdb::LogicalType> types;
    split_columns(columns, names, types);
    duckdb::QueryAppender appender(*conn_, std::string(sql), std::move(types), std::move(names));
    fill(appender, count, put);
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return {};
}

// session_ points at *conn_, so connection must not be null and conn_ has to stay declared ahead
// of session_, as members are initialized in declaration order.
OwnedSession::OwnedSession(std::unique_ptr<duckdb::Connection> connection)
    : conn_(std::move(connection)), session_(*conn_) {}
// The connection moves as a pointer, so the session's stays valid.
OwnedSession::OwnedSession(OwnedSession&&) noexcept = default;
// Assigning over a live object closes the connection it held, so anything still borrowing that
// connection becomes invalid.
OwnedSession& OwnedSession::operator=(OwnedSession&&) noexcept = default;
OwnedSession::~OwnedSession() = default;

// Lends the raw connection, even from a const Session. The reference lasts only as long as the
// connection's owner.
duckdb::Connection& connection_of(const Session& session) { return *session.conn_; }

}  // namespace tavro::store
