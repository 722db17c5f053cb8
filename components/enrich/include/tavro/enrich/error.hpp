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
    std::string display() const;
  };
  // An error of the database engine, by its message.
  struct Database {
    std::string message;
    std::string display() const;
  };
  struct Numeric {
    std::string text;
    std::string display() const;
  };

  using Value = std::variant<Store, Database, Numeric>;

  EnrichError() = default;
  template <AlternativeOf<EnrichError> T>
  EnrichError(T&& error) : value(std::forward<T>(error)) {}

  Value value;
};

}  // namespace tavro::enrich
