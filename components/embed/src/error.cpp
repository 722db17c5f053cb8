#include "tavro/embed/error.hpp"

namespace tavro::embed {

EmbedError EmbedError::not_found(std::vector<std::filesystem::path> searched) {
  EmbedError error;
  error.kind = Kind::NotFound;
  error.searched = std::move(searched);
  return error;
}

EmbedError EmbedError::llama(std::string message) {
  EmbedError error;
  error.kind = Kind::Llama;
  error.message = std::move(message);
  return error;
}

EmbedError EmbedError::from_store(store::StoreError store_error) {
  EmbedError error;
  error.kind = Kind::Store;
  error.store = std::move(store_error);
  return error;
}

std::string EmbedError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return "model not found at any of: " + debug_path_list(searched);
    case Kind::Llama:
      return "llama: " + message;
    case Kind::Store:
      return "store: " + store.display();
  }
  return message;
}

std::string debug_path_list(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : paths[i].native()) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace tavro::embed
