/*
 * Turns engine failures and unreadable cells into the passes' database error. Failed statements
 * come back as values, while the row readers throw, which lets a callback stop in the middle of a
 * row; they belong inside for_each_row, which catches the error.
 */
#include "db.hpp"

namespace tavro::enrich::db {

EnrichError database_error(const store::StoreError& error) {
  return EnrichError::Database{store::engine_message(error)};
}

Expected<void, EnrichError> execute(store::Session& session, const char* sql, const Params& params) {
  auto done = session.execute(sql, params);
  if (!done) return unexpected(database_error(done.error()));
  return {};
}

std::int64_t Row::i64(std::size_t col) const {
  if (cells_.is_null(col)) throw EnrichError::Database{"NULL in integer column " + std::to_string(col)};
  return cells_.int64(col);  // casts, or throws when it cannot
}

double Row::f64(std::size_t col) const {
  if (cells_.is_null(col)) throw EnrichError::Database{"NULL in number column " + std::to_string(col)};
  return cells_.real(col);
}

std::string_view Row::text(std::size_t col) const {
  if (cells_.is_null(col)) throw EnrichError::Database{"NULL in text column " + std::to_string(col)};
  // NULL is already refused, so this adds only the type check.
  return optional_text(col);
}

std::string_view Row::optional_text(std::size_t col) const {
  if (cells_.is_null(col)) return {};
  // Unlike i64, this does not cast: a number in a text column is an error.
  if (!cells_.is_text(col)) throw EnrichError::Database{"column " + std::to_string(col) + " is not text"};
  return cells_.bytes_view(col);
}

}  // namespace tavro::enrich::db
