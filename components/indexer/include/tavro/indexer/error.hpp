#pragma once
// The native indexer's error.

#include <string>

namespace tavro::indexer {

struct IndexError {
  enum class Kind { Cancelled };
  Kind kind = Kind::Cancelled;

  std::string display() const { return "indexing was cancelled"; }
};

}  // namespace tavro::indexer
