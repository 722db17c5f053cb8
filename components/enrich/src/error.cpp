/*
 * Gives each kind of enrichment error its display text, prefixed with the layer it came from.
 */
#include "tavro/enrich/error.hpp"

namespace tavro::enrich {

std::string EnrichError::Store::display() const { return "store: " + error.display(); }
std::string EnrichError::Database::display() const { return "database: " + message; }
std::string EnrichError::Numeric::display() const { return "numeric: " + text; }

}  // namespace tavro::enrich
