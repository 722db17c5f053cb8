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
  };
  struct Io {
    std::string text;
  };
  struct Store {
    store::StoreError error;
  };
  // An error of the database engine, by its message.
  struct Storage {
    std::string message;
  };
  struct Cancelled {};

  using Value = std::variant<Git, Io, Store, Storage, Cancelled>;

  TemporalError() = default;
  template <AlternativeOf<TemporalError> T>
  TemporalError(T&& error) : value(std::forward<T>(error)) {}

  // "git: {}", "io: {}", "store: {}", "storage: {}" or "cancelled".
  std::string display() const;

  Value value;
};

}  // namespace tavro::temporal
