#include "tavro/temporal/error.hpp"

namespace tavro::temporal {

std::string TemporalError::display() const {
  struct Visitor {
    std::string operator()(const Git& e) const { return "git: " + e.text; }
    std::string operator()(const Io& e) const { return "io: " + e.text; }
    std::string operator()(const Store& e) const { return "store: " + e.error.display(); }
    std::string operator()(const Storage& e) const { return "storage: " + e.message; }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace tavro::temporal
