#pragma once
// The passes' access to the store's session: statements with parameters,
// typed row reading, and the one-transaction frame. Engine failures come
// back as EnrichError::Database with the engine's own text; nothing throws
// past here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavro/base/expected.hpp"
#include "tavro/enrich/error.hpp"
#include "tavro/store/session.hpp"

namespace tavro::enrich::db {

using Params = store::Params;

EnrichError database_error(const store::StoreError& error);

// Runs one statement; its rows are dropped.
Expected<void, EnrichError> execute(store::Session& session, const char* sql, const Params& params = {});

// One row of a result, read column by column. A reader throws the database
// error of a value it cannot read; for_each_row catches it, nothing outside.
class Row {
 public:
  explicit Row(const store::Cells& cells) : cells_(cells) {}
  std::int64_t i64(std::size_t col) const;
  double f64(std::size_t col) const;
  // Valid until the next row is read.
  std::string_view text(std::size_t col) const;
  // NULL reads as empty.
  std::string_view optional_text(std::size_t col) const;

 private:
  const store::Cells& cells_;
};

// Calls `on_row(const Row&)` for every row, in the engine's order. A value
// that cannot be read as asked (NULL for a plain column included) ends the
// read with a database error.
template <class OnRow>
Expected<void, EnrichError> for_each_row(store::Session& session, const char* sql, const Params& params,
                                         OnRow&& on_row) {
  std::optional<EnrichError::Database> unreadable;
  auto read = session.each_row(sql, params, [&](const store::Cells& cells) {
    try {
      on_row(Row(cells));
    } catch (const EnrichError::Database& error) {
      unreadable = error;
      return false;
    }
    return true;
  });
  if (unreadable) return unexpected(std::move(*unreadable));
  if (!read) return unexpected(database_error(read.error()));
  return {};
}

// Runs `body()` (an Expected) between BEGIN TRANSACTION and COMMIT; on any
// failure the transaction is rolled back and the error returned.
template <class Body>
auto in_transaction(store::Session& session, Body&& body) -> decltype(body()) {
  TAVRO_TRY(execute(session, "BEGIN TRANSACTION"));
  auto result = body();
  if (!result) {
    (void)execute(session, "ROLLBACK");  // the pass has failed either way
    return result;
  }
  if (auto committed = execute(session, "COMMIT"); !committed) {
    (void)execute(session, "ROLLBACK");  // a failed commit may leave the transaction open
    return unexpected(std::move(committed).error());
  }
  return result;
}

}  // namespace tavro::enrich::db
