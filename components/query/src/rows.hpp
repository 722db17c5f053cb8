#pragma once
// Running the library's statements and reading their rows. Readers throw on
// a NULL or a value of the wrong type; `read_rows` turns that, like every
// engine failure, into QueryError::Storage, so nothing leaves the library
// as an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavro/base/expected.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/session.hpp"

namespace tavro::query::rows {

using Params = store::Params;

// One row of a result, read by column position.
struct Row {
  const store::Cells& cells;

  std::string text(std::size_t column) const;
  std::optional<std::string> optional_text(std::size_t column) const;  // NULL allowed
  std::int64_t i64(std::size_t column) const;
  std::int32_t i32(std::size_t column) const;
  double f64(std::size_t column) const;
  // A BLOB's bytes as they are stored.
  std::string bytes(std::size_t column) const;
  // The 12 symbol columns from `first` on (see sql.hpp); metrics stay zero.
  model::Symbol symbol(std::size_t first = 0) const;
};

// Runs the statement and calls `each(row)` for every row in order.
template <class Each>
Expected<void, QueryError> read_rows(store::Session& session, std::string_view sql, const Params& params,
                                     Each&& each) {
  auto done = session.each_row(sql, params, [&](const store::Cells& cells) {
    each(Row{cells});
    return true;
  });
  if (!done) return unexpected(QueryError(std::move(done).error()));
  return {};
}
template <class Each>
Expected<void, QueryError> read_rows(store::Store& store, std::string_view sql, const Params& params, Each&& each) {
  store::Session session = store.session();
  return read_rows(session, sql, params, std::forward<Each>(each));
}

// The text as a literal inside a LIKE pattern with ESCAPE '\'.
std::string like_literal(std::string_view text);

// A byte offset as a usage row's 32-bit position: negative reads as 0, larger
// values keep their low bits.
inline std::uint32_t offset32(std::int64_t value) { return value < 0 ? 0U : static_cast<std::uint32_t>(value); }

// A row count as the engine's limit: a u32 limit and one more row fit.
inline store::Param row_limit(std::uint64_t rows) { return store::Param(static_cast<std::int64_t>(rows)); }

}  // namespace tavro::query::rows
