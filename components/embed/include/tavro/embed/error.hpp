#pragma once
// The error of the embedding services.

#include <filesystem>
#include <string>
#include <vector>

#include "tavro/store/error.hpp"

namespace tavro::embed {

struct EmbedError {
  enum class Kind { NotFound, Llama, Store };
  Kind kind = Kind::Llama;
  std::vector<std::filesystem::path> searched;  // NotFound: the paths tried
  std::string message;                          // Llama: the failure text
  store::StoreError store;                      // Store

  static EmbedError not_found(std::vector<std::filesystem::path> searched);
  static EmbedError llama(std::string message);
  static EmbedError from_store(store::StoreError error);

  // "model not found at any of: [...]", "llama: ...", "store: ...".
  std::string display() const;
};

// A list of paths as a bracketed list of quoted, escaped texts:
// ["/a/b", "/c"].
std::string debug_path_list(const std::vector<std::filesystem::path>& paths);

}  // namespace tavro::embed
