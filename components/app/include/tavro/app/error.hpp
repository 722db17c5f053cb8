#pragma once
// The error of the desktop data-access operations.

#include <string>

#include "tavro/store/error.hpp"

namespace tavro::app {

// Why writing the project registry failed.
struct RegistryError {
  enum class Kind { MissingHome, Io, Json };
  Kind kind = Kind::Io;
  std::string message;  // the I/O or JSON error text; empty for MissingHome

  std::string display() const;
};

struct AppError {
  enum class Kind { Registry, Store, Query, SymbolNotFound };
  Kind kind = Kind::Registry;
  RegistryError registry;  // Registry
  store::StoreError store;  // Store
  std::string message;     // Query: the engine's error; SymbolNotFound: the name

  static AppError from_store(store::StoreError e);
  static AppError query(std::string engine_error);

  std::string display() const;
};

}  // namespace tavro::app
