#pragma once
// The error of the enrichment passes.

#include <string>
#include <variant>

#include "tavro/store/error.hpp"

namespace tavro::enrich {

struct EnrichError {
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
  template <class T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::decay_t<T>, EnrichError>)
  EnrichError(T&& error) : value(std::forward<T>(error)) {}

  // "store: {}", "database: {}" or "numeric: {}".
  std::string display() const;

  Value value;
};

}  // namespace tavro::enrich
