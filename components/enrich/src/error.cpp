#include "tavro/enrich/error.hpp"

namespace tavro::enrich {

std::string EnrichError::display() const {
  struct Visitor {
    std::string operator()(const Store& e) const { return "store: " + e.error.display(); }
    std::string operator()(const Database& e) const { return "database: " + e.message; }
    std::string operator()(const Numeric& e) const { return "numeric: " + e.text; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace tavro::enrich
