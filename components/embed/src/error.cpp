/*
 * Renders a failed model lookup as text, with the searched paths as a bracketed, quoted list.
 */
#include "tavro/embed/error.hpp"

namespace tavro::embed {

std::string EmbedError::NotFound::display() const {
  return "model not found at any of: " + debug_path_list(searched);
}

// Bytes not listed here pass through unchanged; a"b and c give ["a\"b", "c"], and an empty list
// gives [].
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
