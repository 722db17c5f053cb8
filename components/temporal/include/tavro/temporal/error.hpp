#pragma once
// The error of the git history services.

#include <string>
#include <variant>

#include "tavro/store/error.hpp"

namespace tavro::temporal {

struct TemporalError {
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
  template <class T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::decay_t<T>, TemporalError>)
  TemporalError(T&& error) : value(std::forward<T>(error)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }

  // "git: {}", "io: {}", "store: {}", "storage: {}" or "cancelled".
  std::string display() const;

  Value value;
};

}  // namespace tavro::temporal
