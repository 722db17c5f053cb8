// Node and name helpers shared by symbol collection and the body walk.

#include <unicode/uchar.h>

#include "tavro/fs/text.hpp"
#include "tavro/indexer/syntax.hpp"

namespace tavro::indexer::syntax {
namespace {

bool is_word_char(char32_t c) {
  if (c == '_') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto cp = static_cast<UChar32>(c);
  const auto category = u_charType(cp);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
         category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Drops every bracketed type-parameter list ("[T]", "[K, V]") so a generic
// receiver names its type, not its last type parameter.
std::string without_type_parameters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  for (char c : text) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<TSNode> children(TSNode node) {
  std::vector<TSNode> out;
  const std::uint32_t count = ts_node_child_count(node);
  if (count == 0) return out;
  out.reserve(count);
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (out.size() < count && ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

std::optional<TSNode> first_child_kind(TSNode node, std::string_view kind) {
  for (TSNode child : children(node)) {
    if (node_kind(child) == kind) return child;
  }
  return std::nullopt;
}

std::optional<TSNode> child_by_field(TSNode node, std::string_view field) {
  const TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::string_view node_kind(TSNode node) { return ts_node_type(node); }

std::string_view node_text(TSNode node, std::string_view source) {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  if (start > end || end > source.size()) return {};
  const std::string_view text = source.substr(start, end - start);
  return fs::is_valid_utf8(text) ? text : std::string_view();
}

std::optional<std::string> name_text(TSNode node, std::string_view source) {
  std::optional<TSNode> name = child_by_field(node, "name");
  if (!name) {
    for (TSNode child : children(node)) {
      const std::string_view kind = node_kind(child);
      if (kind == "property_identifier" || kind == "type_identifier" || kind == "identifier") {
        name = child;
        break;
      }
    }
  }
  if (!name) return std::nullopt;
  const std::string_view text = fs::trim_whitespace(node_text(*name, source));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::pair<std::uint32_t, std::uint32_t> anchor(TSNode node) {
  return {ts_node_start_byte(node), ts_node_end_byte(node)};
}

bool is_exported(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  const char32_t first = fs::decode_utf8(name, pos);
  if (first < 0x80) return first >= 'A' && first <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_UPPERCASE) != 0;
}

std::string go_receiver_name(TSNode method, std::string_view source) {
  const auto receiver = child_by_field(method, "receiver");
  if (!receiver) return {};
  const std::string text = without_type_parameters(node_text(*receiver, source));
  std::string last;
  std::string piece;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const char32_t c = fs::decode_utf8(text, pos);
    if (is_word_char(c)) {
      piece.append(text, begin, pos - begin);
    } else {
      if (!piece.empty()) last = piece;
      piece.clear();
    }
  }
  if (!piece.empty()) last = piece;
  return last;
}

std::string go_receiver_variable(TSNode method, std::string_view source) {
  const auto receiver = child_by_field(method, "receiver");
  if (!receiver) return {};
  for (TSNode parameter : children(*receiver)) {
    if (node_kind(parameter) != "parameter_declaration") continue;
    const auto name = child_by_field(parameter, "name");
    if (!name) return {};
    const std::string_view text = fs::trim_whitespace(node_text(*name, source));
    return text == "_" ? std::string() : std::string(text);
  }
  return {};
}

namespace {

// Removes what wraps a type's own name: references with their lifetimes and
// `mut`, raw pointers, and array or slice brackets (&'a mut [T; 4] -> T; 4]).
std::string_view without_type_wrappers(std::string_view text) {
  for (;;) {
    text = fs::trim_whitespace(text);
    if (text.starts_with('&') || text.starts_with('[')) {
      text.remove_prefix(1);
    } else if (text.starts_with('\'')) {
      const std::size_t end = text.find_first_of(" \t\n&[*(");
      text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    } else if (text.starts_with("*const ") || text.starts_with("*mut ")) {
      text.remove_prefix(text.find(' ') + 1);
    } else if (text.starts_with("mut ")) {
      text.remove_prefix(4);
    } else {
      return text;
    }
  }
}

}  // namespace

std::string simple_type_name(std::string_view text) {
  std::string_view head = without_type_wrappers(text);
  head = head.substr(0, head.find_first_of("\n <;]"));
  head = fs::trim_whitespace(head);
  if (const std::size_t sep = head.rfind("::"); sep != std::string_view::npos) {
    head = head.substr(sep + 2);
  }
  while (!head.empty() && head.front() == '&') head.remove_prefix(1);
  return std::string(fs::trim_whitespace(head));
}

}  // namespace tavro::indexer::syntax
