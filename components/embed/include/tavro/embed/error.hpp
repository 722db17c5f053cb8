#pragma once
// The error of the embedding services.

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavro/base/one_of.hpp"
#include "tavro/store/error.hpp"

namespace tavro::embed {

struct EmbedError : OneOf<EmbedError> {
  struct NotFound {
    std::vector<std::filesystem::path> searched;  // the paths tried
    // "model not found at any of: [...]"
    std::string display() const;
  };
  struct Llama {
    std::string message;  // the failure text
    std::string display() const { return "llama: " + message; }
  };
  struct Store {
    store::StoreError error;
    std::string display() const { return "store: " + error.display(); }
  };

  using Value = std::variant<NotFound, Llama, Store>;

  EmbedError() = default;
  template <AlternativeOf<EmbedError> T>
  EmbedError(T&& error) : value(std::forward<T>(error)) {}

  static EmbedError not_found(std::vector<std::filesystem::path> searched) {
    return EmbedError(NotFound{std::move(searched)});
  }
  static EmbedError llama(std::string message) { return EmbedError(Llama{std::move(message)}); }
  static EmbedError from_store(store::StoreError error) { return EmbedError(Store{std::move(error)}); }

  // An error made without a kind reads as an engine failure without a text.
  Value value{Llama{}};
};

// A list of paths as a bracketed list of quoted, escaped texts:
// ["/a/b", "/c"].
std::string debug_path_list(const std::vector<std::filesystem::path>& paths);

}  // namespace tavro::embed
