#pragma once
// The error of the desktop data-access operations.

#include <string>
#include <utility>
#include <variant>

#include "tavro/base/one_of.hpp"
#include "tavro/store/error.hpp"

namespace tavro::app {

// Why writing the project registry failed.
struct RegistryError : OneOf<RegistryError> {
  // "io: {}" with the I/O error text.
  struct Io {
    std::string message;
    std::string display() const;
  };
  // Neither home folder is set, so there is no registry path.
  struct MissingHome {
    std::string display() const;
  };
  // "json: {}" with the JSON error text.
  struct Json {
    std::string message;
    std::string display() const;
  };

  using Value = std::variant<Io, MissingHome, Json>;

  RegistryError() = default;
  template <AlternativeOf<RegistryError> T>
  RegistryError(T&& error) : value(std::forward<T>(error)) {}

  Value value;
};

struct AppError : OneOf<AppError> {
  // "project registry: {}".
  struct Registry {
    RegistryError error;
    std::string display() const;
  };
  // "store: {}".
  struct Store {
    store::StoreError error;
    std::string display() const;
  };
  // "query: {}" with the engine's error.
  struct Query {
    std::string message;
    std::string display() const;
  };
  // "symbol not found: {}" with the name.
  struct SymbolNotFound {
    std::string name;
    std::string display() const;
  };

  using Value = std::variant<Registry, Store, Query, SymbolNotFound>;

  AppError() = default;
  template <AlternativeOf<AppError> T>
  AppError(T&& error) : value(std::forward<T>(error)) {}

  static AppError from_store(store::StoreError e);
  static AppError query(std::string engine_error);

  Value value;
};

}  // namespace tavro::app
