#pragma once
// The native indexer's error: its one kind is a cancelled run.

#include <string>

namespace tavro::indexer {

struct IndexError {
  std::string display() const { return "indexing was cancelled"; }
};

}  // namespace tavro::indexer
