/*
 * Renders each error kind as text: a short prefix and its detail, taken for Store from the nested
 * error, or a fixed word for Cancelled.
 */
#include "tavro/temporal/error.hpp"

namespace tavro::temporal {

std::string TemporalError::Git::display() const { return "git: " + text; }
std::string TemporalError::Io::display() const { return "io: " + text; }
std::string TemporalError::Store::display() const { return "store: " + error.display(); }
std::string TemporalError::Storage::display() const { return "storage: " + message; }
std::string TemporalError::Cancelled::display() const { return "cancelled"; }

}  // namespace tavro::temporal
