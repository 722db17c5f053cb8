// Node and name helpers shared by symbol collection and the body walk.

#include <algorithm>

#include <unicode/uchar.h>

#include "tavro/fs/text.hpp"
#include "tavro/indexer/syntax.hpp"

namespace tavro::indexer::syntax {
namespace {

// ASCII is settled by range checks. Beyond ASCII, ICU decides, accepting alphabetic code points
// and the three number categories. go_receiver_name treats each code point rejected here as a
// separator.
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
  // Brackets may nest, so a depth count is kept rather than a flag: "(m *Map[K, List[V]])" comes
  // out as "(m *Map)".
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  for (char c : text) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      // A stray "]" is dropped without lowering the depth below zero. A negative depth would fail
      // the test below and swallow the text that follows.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Returns the direct children in source order, anonymous tokens such as commas and brackets
// included, so callers filter by kind or by the named flag. The nodes refer to the syntax tree and
// are valid only while it lives.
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
  // The cursor owns memory of its own, separate from the nodes already copied out, and must be
  // released by hand.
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
  // Tree-sitter reports an absent field as a null node. Turning it into nullopt here spares
  // callers a second kind of check.
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::string_view node_kind(TSNode node) { return ts_node_type(node); }

// The result is a view into source, so it must not outlive that buffer. Offsets outside source and
// bytes that are not valid UTF-8 both give an empty view, which callers cannot tell from a node
// with no text.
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
    // Without a "name" field, the first direct child of an identifier kind stands in for it.
    // Deeper descendants are not searched.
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
  // Blank or unreadable text counts as having no name, so a returned string is never empty.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::pair<std::uint32_t, std::uint32_t> anchor(TSNode node) {
  return {ts_node_start_byte(node), ts_node_end_byte(node)};
}

// Only the first code point decides: "Run" is exported, while "run" and "_Run" are not. The symbol
// collector applies this same test whatever the source language.
bool is_exported(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  const char32_t first = fs::decode_utf8(name, pos);
  if (first < 0x80) return first >= 'A' && first <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_UPPERCASE) != 0;
}

// Keeps the last word of the receiver list, which is the type. "(s *Stack[T])" first becomes "(s
// *Stack)", then splits into "s" and "Stack", and "Stack" is returned. The type parameters have to
// go first, or "T" would win.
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
      // Copies the whole byte range of the code point, so multi-byte letters stay intact. The loop
      // has no increment of its own and relies on decode_utf8 to advance pos.
      piece.append(text, begin, pos - begin);
    } else {
      if (!piece.empty()) last = piece;
      piece.clear();
    }
  }
  // Text that ends in a word character leaves its last piece unflushed by the loop.
  if (!piece.empty()) last = piece;
  return last;
}

std::string go_receiver_variable(TSNode method, std::string_view source) {
  const auto receiver = child_by_field(method, "receiver");
  if (!receiver) return {};
  for (TSNode parameter : children(*receiver)) {
    if (node_kind(parameter) != "parameter_declaration") continue;
    const auto name = child_by_field(parameter, "name");
    // A receiver written as a bare type, as in "func (T) M()", has no variable; the result is
    // empty, just as it is for "_".
    if (!name) return {};
    const std::string_view text = fs::trim_whitespace(node_text(*name, source));
    return text == "_" ? std::string() : std::string(text);
  }
  return {};
}

namespace {

// The type a Go variable of this declared type calls methods on: T or pkg.T
// for T, *T, pkg.T, *pkg.T and T[X]; empty for any other type (slices, maps,
// functions, channels, literal structs and interfaces have no methods here).
std::string go_method_set_type(std::string_view text) {
  text = fs::trim_whitespace(text);
  while (!text.empty() && (text.front() == '*' || text.front() == '&')) text = fs::trim_whitespace(text.substr(1));
  // Cutting at the first "[" turns "pkg.T[X]" into "pkg.T" and "[]T" into nothing, which the next
  // check rejects.
  text = text.substr(0, text.find('['));
  if (text.empty()) return {};
  for (const char c : text) {
    // Bytes with the high bit set are let through so that non-ASCII identifiers pass. A space,
    // parenthesis or brace rejects the text, which rules out "func(int) error" and "chan int".
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || (static_cast<unsigned char>(c) & 0x80) != 0;
    if (!word) return {};
  }
  // The bracket cut leaves "map[string]int" as the bare word "map", which passes the character
  // test, so keywords need a check of their own.
  if (text == "map" || text == "func" || text == "chan" || text == "struct" || text == "interface") return {};
  return std::string(text);
}

// Appends one pair for each name in a declaration. "a, b T" carries two "name" fields and
// child_by_field gives only one node, hence the cursor walk over all children.
void add_names(TSNode declaration, std::string_view type, std::string_view source,
               std::vector<std::pair<std::string, std::string>>& out) {
  const std::string method_set = go_method_set_type(type);
  if (method_set.empty()) return;
  TSTreeCursor cursor = ts_tree_cursor_new(declaration);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* field = ts_tree_cursor_current_field_name(&cursor);
      // In a do-while loop, continue jumps to the condition, so the cursor still moves on to the
      // next sibling.
      if (field == nullptr || std::string_view(field) != "name") continue;
      const std::string_view name = fs::trim_whitespace(node_text(ts_tree_cursor_current_node(&cursor), source));
      if (!name.empty() && name != "_") out.emplace_back(name, method_set);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace

// Gives (variable, type) pairs, parameters first and then body declarations in source order. A
// name declared twice appears twice. The method receiver is not included; emit_callable passes
// that on separately.
std::vector<std::pair<std::string, std::string>> go_variable_types(TSNode declaration, std::string_view source) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const auto parameters = child_by_field(declaration, "parameters")) {
    for (TSNode parameter : children(*parameters)) {
      // Skips punctuation and other parameter kinds, such as variadic ones.
      if (node_kind(parameter) != "parameter_declaration") continue;
      if (const auto type = child_by_field(parameter, "type")) add_names(parameter, node_text(*type, source), source, out);
    }
  }
  const auto body = child_by_field(declaration, "body");
  if (!body) return out;
  // Declarations in the body, in source order: var x T, and x := T{...} or
  // x := &pkg.T{...}. The walk is iterative, as the body walk is.
  std::vector<TSNode> stack{*body};
  std::vector<TSNode> found;
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const std::string_view kind = node_kind(node);
    if (kind == "var_spec" || kind == "short_var_declaration") found.push_back(node);
    const std::vector<TSNode> kids = children(node);
    // Every node's children are pushed, so variables declared in nested blocks and function
    // literals are found too.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  // Sorting by start byte fixes the output order independently of how the walk reached the nodes.
  std::sort(found.begin(), found.end(),
            [](TSNode a, TSNode b) { return ts_node_start_byte(a) < ts_node_start_byte(b); });
  for (const TSNode node : found) {
    if (node_kind(node) == "var_spec") {
      // A var without a written type, such as "var x = f()", adds nothing.
      if (const auto type = child_by_field(node, "type")) add_names(node, node_text(*type, source), source, out);
      continue;
    }
    const auto left = child_by_field(node, "left");
    const auto right = child_by_field(node, "right");
    if (!left || !right) continue;
    std::vector<TSNode> names;
    for (TSNode n : children(*left)) {
      if (node_kind(n) == "identifier") names.push_back(n);
    }
    std::vector<TSNode> values;
    for (TSNode v : children(*right)) {
      // The named test drops the commas, leaving one entry per value.
      if (ts_node_is_named(v)) values.push_back(v);
    }
    // With "a, b := f()" there are two names and one value, so they cannot be paired by index and
    // the declaration is skipped.
    if (names.size() != values.size()) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      TSNode value = values[i];
      if (node_kind(value) == "unary_expression") {
        // Steps through the "&" of "&pkg.T{...}" to reach the literal. Values that are not
        // composite literals after this step, such as calls, are ignored.
        if (const auto operand = child_by_field(value, "operand")) value = *operand;
      }
      if (node_kind(value) != "composite_literal") continue;
      const auto type = child_by_field(value, "type");
      if (!type) continue;
      const std::string method_set = go_method_set_type(node_text(*type, source));
      const std::string_view name = fs::trim_whitespace(node_text(names[i], source));
      if (!method_set.empty() && !name.empty() && name != "_") out.emplace_back(name, method_set);
    }
  }
  return out;
}

namespace {

// Removes what wraps a type's own name: references with their lifetimes and
// `mut`, raw pointers, and array or slice brackets (&'a mut [T; 4] -> T; 4]).
std::string_view without_type_wrappers(std::string_view text) {
  // Each branch removes at least one character, so the loop ends. "&'a mut [T; 4]" loses "&", then
  // "'a", then "mut ", then "[", and "T; 4]" is returned.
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
  // Cuts at whatever may follow the name: "T; 4]" becomes "T" and "std::vec::Vec<u8>" becomes
  // "std::vec::Vec". This must come before the search for "::", or a path inside the type
  // arguments could be taken for the type's own.
  head = head.substr(0, head.find_first_of("\n <;]"));
  head = fs::trim_whitespace(head);
  if (const std::size_t sep = head.rfind("::"); sep != std::string_view::npos) {
    head = head.substr(sep + 2);
  }
  while (!head.empty() && head.front() == '&') head.remove_prefix(1);
  return std::string(fs::trim_whitespace(head));
}

}  // namespace tavro::indexer::syntax
