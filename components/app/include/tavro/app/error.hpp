#pragma once
// The error of the desktop data-access operations.

#include <string>

namespace tavro::app {

// Why writing the project registry failed.
struct RegistryError {
  enum class Kind { MissingHome, Io, Json };
  Kind kind = Kind::Io;
  std::string message;  // the I/O or JSON error text; empty for MissingHome

  std::string display() const;
};

struct AppError {
  enum class Kind { Registry };
  Kind kind = Kind::Registry;
  RegistryError registry;

  std::string display() const;
};

}  // namespace tavro::app
