#pragma once
// The error of the enrichment passes.

#include <string>
#include <variant>

#include "tavro/base/one_of.hpp"
#include "tavro/store/error.hpp"

namespace tavro::enrich {

struct EnrichError : OneOf<EnrichError> {
  struct Store {
    store::StoreError error;
  };
  // An error of the database engine, by its message.
  struct Database {
    std::string message;
  };
  struct Numeric {
    std::string text;
  };

  using Value = std::variant<Store, Database, Numeric>;

  EnrichError() = default;
  template <AlternativeOf<EnrichError> T>
  EnrichError(T&& error) : value(std::forward<T>(error)) {}

  // "store: {}", "database: {}" or "numeric: {}".
  std::string display() const;

  Value value;
};

}  // namespace tavro::enrich
