#pragma once
// The native indexer's error.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tavro/base/one_of.hpp"

namespace tavro::indexer {

struct IndexError : OneOf<IndexError> {
  struct Cancelled {
    std::string display() const { return "indexing was cancelled"; }
  };
  // The grammar was built for a parser version this parser does not take.
  struct LanguageSetup {
    std::uint32_t abi_version = 0;
    std::string display() const {
      return "tree-sitter language setup failed: incompatible language version " + std::to_string(abi_version);
    }
  };
  struct Parse {
    std::string display() const { return "tree-sitter parse failed"; }
  };

  using Value = std::variant<Cancelled, LanguageSetup, Parse>;

  IndexError() = default;
  template <AlternativeOf<IndexError> T>
  IndexError(T&& error) : value(std::forward<T>(error)) {}

  Value value;
};

}  // namespace tavro::indexer
