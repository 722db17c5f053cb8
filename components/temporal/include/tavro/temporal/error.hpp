#pragma once
// The error of the git history services.

#include <string>
#include <variant>

#include "tavro/base/one_of.hpp"
#include "tavro/store/error.hpp"

namespace tavro::temporal {

struct TemporalError : OneOf<TemporalError> {
  struct Git {
    std::string text;
    std::string display() const;
  };
  struct Io {
    std::string text;
    std::string display() const;
  };
  struct Store {
    store::StoreError error;
    std::string display() const;
  };
  // An error of the database engine, by its message.
  struct Storage {
    std::string message;
    std::string display() const;
  };
  struct Cancelled {
    std::string display() const;
  };

  using Value = std::variant<Git, Io, Store, Storage, Cancelled>;

  TemporalError() = default;
  template <AlternativeOf<TemporalError> T>
  TemporalError(T&& error) : value(std::forward<T>(error)) {}

  Value value;
};

}  // namespace tavro::temporal
