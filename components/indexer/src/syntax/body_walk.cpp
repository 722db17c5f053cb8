/*
 * Turns the syntax tree of one function body into flat lists of regions, decisions, tokens,
 * effects, calls, field reads and idioms. BodyCtx starts a Walker, which visits the nodes below
 * the body in source order, taking a node's rule from a KindTable cached per grammar and its text
 * from a BodyText indexed once up front. The nesting counter and the stack of open regions are
 * shared walk state, so every opened region must be closed exactly once. After the walk BodyCtx
 * replaces variable names in call qualifiers with their types; finish then moves the result out
 * and so has to come last.
 */
#include "syntax/body_walk.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <unicode/uchar.h>

#include "tavro/base/saturate.hpp"
#include "tavro/fs/text.hpp"

namespace tavro::indexer::syntax {
namespace {

using protocol::DecisionKind;
using protocol::TokenClass;

// ---- node-kind tables ----

struct RegionRule {
  RegionKind region;
  // Independent of the region kind: while_statement opens a WhileLoop region but counts as a For
  // decision, and catch_clause pairs a LetElse region with Catch.
  DecisionKind decision;
  bool short_circuit_only;  // a region only when the node's text is short-circuit
};

// Everything the walk needs to know about one node kind.
struct KindRule {
  // Takes precedence in visit: a node that opens a region returns there, before the call, effect,
  // field and idiom rules are looked at.
  std::optional<RegionRule> region;
  std::optional<protocol::EffectKind> effect;
  std::string_view idiom;  // empty when the kind is no idiom
  bool call = false;
  bool field_access = false;
  // Consulted only for leaves. A node of such a kind that has children adds no token itself; its
  // leaves are classified by their own kinds.
  bool operand = false;  // leaves of this kind are operands
};

struct RegionEntry {
  std::string_view kind;
  RegionRule rule;
};

// The tables apply to every grammar; a kind a grammar does not produce never
// matches. TypeScript parses for-of loops as "for_in_statement". Go has three
// switch forms (expression, type, select) whose branches are
// "expression_case", "type_case" and "communication_case", and whose default
// branch is a "default_case". Python's "elif" is a clause of its if statement
// where Go nests an "else if" statement: both are one more decision.
constexpr std::array<RegionEntry, 31> kRegionTable = {{
    {"if_statement", {RegionKind::IfExpr, DecisionKind::If, false}},
    {"elif_clause", {RegionKind::IfExpr, DecisionKind::If, false}},
    {"if_expression", {RegionKind::IfExpr, DecisionKind::If, false}},
    {"for_statement", {RegionKind::ForLoop, DecisionKind::For, false}},
    {"range_clause", {RegionKind::ForLoop, DecisionKind::Range, false}},
    {"for_expression", {RegionKind::ForLoop, DecisionKind::Range, false}},
    {"for_in_statement", {RegionKind::ForLoop, DecisionKind::Range, false}},
    {"while_statement", {RegionKind::WhileLoop, DecisionKind::For, false}},
    {"while_expression", {RegionKind::WhileLoop, DecisionKind::For, false}},
    {"do_statement", {RegionKind::LoopExpr, DecisionKind::For, false}},
    {"loop_expression", {RegionKind::LoopExpr, DecisionKind::For, false}},
    {"match_statement", {RegionKind::MatchExpr, DecisionKind::Case, false}},
    {"switch_statement", {RegionKind::MatchExpr, DecisionKind::Case, false}},
    {"expression_switch_statement", {RegionKind::MatchExpr, DecisionKind::Case, false}},
    {"type_switch_statement", {RegionKind::MatchExpr, DecisionKind::Case, false}},
    {"select_statement", {RegionKind::MatchExpr, DecisionKind::Case, false}},
    {"match_expression", {RegionKind::MatchExpr, DecisionKind::Case, false}},
    {"match_arm", {RegionKind::MatchArm, DecisionKind::Case, false}},
    {"case_clause", {RegionKind::MatchArm, DecisionKind::Case, false}},
    {"expression_case", {RegionKind::MatchArm, DecisionKind::Case, false}},
    {"type_case", {RegionKind::MatchArm, DecisionKind::Case, false}},
    {"communication_case", {RegionKind::MatchArm, DecisionKind::Case, false}},
    {"switch_case", {RegionKind::MatchArm, DecisionKind::Case, false}},
    {"default_case", {RegionKind::MatchArm, DecisionKind::Case, false}},
    {"switch_default", {RegionKind::MatchArm, DecisionKind::Case, false}},
    {"catch_clause", {RegionKind::LetElse, DecisionKind::Catch, false}},
    {"except_clause", {RegionKind::LetElse, DecisionKind::Catch, false}},
    {"ternary_expression", {RegionKind::IfExpr, DecisionKind::Ternary, false}},
    {"conditional_expression", {RegionKind::IfExpr, DecisionKind::Ternary, false}},
    {"boolean_operator", {RegionKind::IfExpr, DecisionKind::ShortCircuit, true}},
    {"binary_expression", {RegionKind::IfExpr, DecisionKind::ShortCircuit, true}},
}};

// Nested kinds each count. TypeScript's "let x = 1" is a lexical_declaration holding a
// variable_declarator, so it records two declaration effects.
constexpr std::array<std::string_view, 6> kDeclarationKinds = {
    "for_in_clause",        "var_declaration", "lexical_declaration",
    "variable_declarator",  "variable_declaration", "short_var_declaration"};

// Python's plain assignment is an "assignment" and its augmented one an
// "augmented_assignment"; TypeScript has "augmented_assignment_expression",
// Rust "compound_assignment_expr"; Go's are plain "assignment_statement"s.
constexpr std::array<std::string_view, 6> kAssignmentKinds = {
    "assignment_statement", "assignment_expression", "assignment", "augmented_assignment",
    "augmented_assignment_expression", "compound_assignment_expr"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIdiomTable = {{
    {"defer_statement", "defer"},
    {"go_statement", "goroutine"},
    {"with_statement", "with_block"},
    {"await", "await_expr"},
    {"await_expression", "await_expr"},
    {"yield", "yield_expr"},
    {"yield_expression", "yield_expr"},
}};

constexpr std::array<std::string_view, 4> kCallKinds = {"call", "decorator", "call_expression",
                                                        "macro_invocation"};

constexpr std::array<std::string_view, 4> kFieldKinds = {"attribute", "field_expression",
                                                         "member_expression", "selector_expression"};

constexpr std::array<std::string_view, 20> kOperandKinds = {
    "identifier",     "field_identifier", "property_identifier", "type_identifier",
    "string",         "number",           "integer",             "float",
    "string_literal", "raw_string_literal", "char_literal",      "integer_literal",
    "float_literal",  "boolean_literal",  "interpreted_string_literal", "true",
    "false",          "nil",              "null",                "self"};

// Compared with a leaf's source text, not with its node kind. Keywords such as "if" and "return"
// are in the list and so count as operators.
constexpr std::array<std::string_view, 42> kOperatorTexts = {
    "%",     "(",      ")",      "*",    "+",     ",",     "-",     ".",     "/",
    ":",     ";",      "<",      "=",    ">",     "?",     "[",     "]",     "{",
    "}",     "if",     "go",     "&&",   "||",    "or",    "==",    "!=",    "<=",
    ">=",    "for",    "try",    "and",  "else",  "case",  "while", "match", "throw",
    "catch", "await",  "yield",  "defer", "switch", "return"};

// A linear scan. Node kinds normally pass through it only while a KindTable is built, but the
// operator list is searched during the walk for leaves that are not operands.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Builds the full rule for a kind name by trying every table. A name found in none, including the
// empty one, gets a rule with nothing set, and visit then records at most a token for the node.
KindRule classify_kind(std::string_view kind) {
  KindRule rule;
  for (const auto& entry : kRegionTable) {
    if (entry.kind == kind) rule.region = entry.rule;
  }
  if (listed(kDeclarationKinds, kind)) rule.effect = protocol::kEffectDeclaration;
  // The declaration and assignment lists share no kind, so this line never overrides the one
  // before it.
  if (listed(kAssignmentKinds, kind)) rule.effect = protocol::kEffectAssignment;
  for (const auto& [node_kind, idiom] : kIdiomTable) {
    if (node_kind == kind) rule.idiom = idiom;
  }
  rule.call = listed(kCallKinds, kind);
  rule.field_access = listed(kFieldKinds, kind);
  rule.operand = listed(kOperandKinds, kind);
  return rule;
}

// The rules of every symbol of one grammar, computed once per grammar so the
// walk classifies a node by its symbol number instead of comparing texts.
class KindTable {
 public:
  explicit KindTable(const TSLanguage* language) {
    const std::uint32_t count = ts_language_symbol_count(language);
    rules_.reserve(count);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
      const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(symbol));
      // A symbol without a name still gets an entry: rules_ is indexed by symbol number, and
      // skipping one would shift the rules of all later symbols.
      rules_.push_back(classify_kind(name != nullptr ? std::string_view(name) : std::string_view()));
    }
  }

  KindRule rule(TSNode node) const {
    const TSSymbol symbol = ts_node_symbol(node);
    // The error symbol's number lies far beyond the grammar's own count, so this bounds check is
    // what keeps the lookup inside rules_.
    if (symbol < rules_.size()) return rules_[symbol];
    return classify_kind(ts_node_type(node));  // error and other built-in symbols
  }

  // The returned reference is used after the lock is released. That works because tables are held
  // by unique_ptr, so a rehash of the map does not move them, entries are never erased, and a
  // table does not change once it is built.
  static const KindTable& for_language(const TSLanguage* language) {
    static std::mutex mutex;
    static std::unordered_map<const TSLanguage*, std::unique_ptr<KindTable>> tables;
    const std::lock_guard lock(mutex);
    auto& table = tables[language];
    if (!table) table = std::make_unique<KindTable>(language);
    return *table;
  }

 private:
  std::vector<KindRule> rules_;
};

// The order of the tests matters: an operand kind wins over the text, so an identifier is an
// Operand whatever it spells. A leaf starting with a digit is an Operand even when its kind is not
// listed.
TokenClass token_class(const KindRule& rule, TSNode node, std::string_view text) {
  if (rule.operand) return TokenClass::Operand;
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') return TokenClass::Operand;
  // Makes a difference only for named leaves, since an unnamed leaf outside the list ends up as
  // Operator on the next line anyway.
  if (listed(kOperatorTexts, text)) return TokenClass::Operator;
  return ts_node_is_named(node) ? TokenClass::Keyword : TokenClass::Operator;
}

// ---- source text of one body ----

// Length of the valid UTF-8 sequence starting at `pos`, 0 when none does.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < text.size() && byte(i) >= lo && byte(i) <= hi;
  };
  // Precondition: pos is inside the text, as only the continuation bytes are bounds-checked.
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII
  // characters.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(pos + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above 0x9F
    // would encode a surrogate. Other leads accept the whole range 0x80 to 0xBF.
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return cont(pos + 1, lo, hi) && cont(pos + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // The same idea for four bytes: 0xF0 needs at least 0x90 to avoid an overlong form, and 0xF4
    // at most 0x8F to stay within U+10FFFF.
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return cont(pos + 1, lo, hi) && cont(pos + 2) && cont(pos + 3) ? 4 : 0;
  }
  return 0;
}

// Node texts of one body. Invalid UTF-8 and the short-circuit operators are
// located once, so that asking for a node's text or whether it holds "&&"
// costs a binary search, not a scan: nested expressions would otherwise make
// the walk quadratic in the body size.
class BodyText {
 public:
  BodyText(std::string_view source, std::uint32_t start, std::uint32_t end) : source_(source) {
    begin_ = std::min<std::size_t>(start, source.size());
    // Clamping the end to at least begin_ turns a reversed or out-of-range body into an empty one,
    // so the scan below never reads past the source.
    end_ = std::clamp<std::size_t>(end, begin_, source.size());
    for (std::size_t pos = begin_; pos < end_;) {
      const std::size_t length = valid_sequence_length(source_, pos);
      if (length == 0) {
        invalid_.push_back(pos);
        // Advances a single byte after a failure, so that a valid sequence starting right behind
        // the bad byte is still recognised.
        ++pos;
        continue;
      }
      if (length == 1 && pos + 1 < end_) {
        const char c = source_[pos];
        // Scanning upwards leaves both offset lists sorted, which the binary searches below depend
        // on. Matches may overlap: "&&&" at offset 10 records 10 and 11.
        if ((c == '&' || c == '|') && source_[pos + 1] == c) operators_.push_back(pos);
      }
      pos += length;
    }
  }

  // The node's text; empty when it is not valid UTF-8.
  std::string_view text(TSNode node) const {
    const std::size_t start = ts_node_start_byte(node);
    const std::size_t end = ts_node_end_byte(node);
    if (start > end || end > source_.size()) return {};
    // The index covers only the body's bytes, so a node reaching outside them is validated
    // directly, at a cost linear in its length.
    if (start < begin_ || end > end_) {
      const std::string_view outside = source_.substr(start, end - start);
      return fs::is_valid_utf8(outside) ? outside : std::string_view();
    }
    // The first invalid offset at or after start decides: if it is not below end, no later one can
    // be inside the node either.
    const auto first_invalid = std::lower_bound(invalid_.begin(), invalid_.end(), start);
    if (first_invalid != invalid_.end() && *first_invalid < end) return {};
    // A node could begin or end in the middle of a valid multi-byte character. No invalid offset
    // reveals that, yet the slice would not be valid UTF-8.
    if (!is_boundary(start) || !is_boundary(end)) return {};
    return source_.substr(start, end - start);
  }

  // Whether the node's text holds "&&" or "||".
  bool has_short_circuit_operator(TSNode node) const {
    // Text that is empty or not valid UTF-8 never counts as short-circuit, even if its bytes
    // contain an operator.
    if (text(node).empty()) return false;
    const std::size_t start = ts_node_start_byte(node);
    const std::size_t end = ts_node_end_byte(node);
    const auto found = std::lower_bound(operators_.begin(), operators_.end(), start);
    // Both bytes must fit in the node. With end 20 an operator at 18 counts and one at 19 does
    // not; checking the first candidate is enough, as later ones lie further right.
    return found != operators_.end() && *found + 2 <= end;
  }

 private:
  bool is_boundary(std::size_t pos) const {
    if (pos <= begin_ || pos >= end_) return true;
    // Continuation bytes have the form 10xxxxxx, so any other byte starts a character or stands
    // alone, and a cut before it is clean.
    if ((static_cast<unsigned char>(source_[pos]) & 0xC0) != 0x80) return true;
    return std::binary_search(invalid_.begin(), invalid_.end(), pos);  // a stray byte
  }

  std::string_view source_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::vector<std::size_t> invalid_;    // offsets of bytes in no valid sequence
  std::vector<std::size_t> operators_;  // offsets of "&&" and "||"
};

// ASCII is decided without ICU. Beyond it, letters and numeric characters count as word
// characters, so "and" inside a longer non-ASCII identifier is not taken for the operator.
bool is_word_char(char32_t c) {
  if (c == '_') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto cp = static_cast<UChar32>(c);
  const auto category = u_charType(cp);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
         category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Whether a Python text holds the word "and" or "or"; stops at the first.
bool has_boolean_word(std::string_view text) {
  std::size_t word_start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // decode_utf8 advances pos, so the start of the character is kept to end the word before it.
    // In "a or b" the second space, at 4, closes the word from 2 to 4, which is "or".
    const std::size_t at = pos;
    const char32_t c = fs::decode_utf8(text, pos);
    if (is_word_char(c)) continue;
    const std::string_view word = text.substr(word_start, at - word_start);
    if (word == "and" || word == "or") return true;
    word_start = pos;
  }
  // A word that runs to the end of the text has no separator after it to trigger the check in the
  // loop.
  const std::string_view last = text.substr(word_start);
  return last == "and" || last == "or";
}

// Repeated prefixes are all removed: "await await f" becomes "f". Only the exact form with one
// space after the word is matched.
std::string_view strip_leading_awaits(std::string_view text) {
  constexpr std::string_view kAwait = "await ";
  while (text.substr(0, kAwait.size()) == kAwait) text.remove_prefix(kAwait.size());
  return text;
}

// Normalises a callee to dotted form without blanks, so a chain split over lines compares equal to
// the same chain on one line. For example "await fs::read" becomes "fs.read".
std::string clean_callee(std::string_view raw) {
  const std::string_view text = strip_leading_awaits(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':' && i + 1 < text.size() && text[i + 1] == ':') {
      out += '.';
      ++i;
    } else if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
      out += text[i];
    }
  }
  return out;
}

// Cuts a callee name at the first character that cannot belong to it, such as the start of type
// arguments: "parse<T>" becomes "parse". A name starting with such a character becomes empty,
// which record_call checks for.
std::string_view split_callee(std::string_view text) {
  return fs::trim_whitespace(text.substr(0, text.find_first_of(" !\n(<?{[")));
}

// Returns the first member after the receiver prefix: "self.items.len" and "(*self).items[0]" both
// give "items". A bare "self", or a prefix with nothing behind it, gives none. The view points
// into the argument, which must stay alive.
std::optional<std::string_view> self_field_name(std::string_view text) {
  if (text.size() <= 4) return std::nullopt;
  std::size_t skip = 0;
  if (text.starts_with("self.") || text.starts_with("this.") || text.starts_with("Self.")) {
    skip = 5;
  } else if (text.starts_with("&self.")) {
    skip = 6;
  } else if (text.starts_with("(*self).")) {
    skip = 8;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(skip);
  const std::string_view name = rest.substr(0, rest.find_first_of("(.?["));
  if (name.empty()) return std::nullopt;
  return name;
}

// Tree-sitter rows count from 0 and recorded lines from 1; the addition saturates instead of
// wrapping to 0.
std::uint32_t line_of(TSPoint point) { return sat::add(point.row, 1); }

std::optional<TSNode> field_child(TSNode node, std::string_view field) {
  const TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::optional<TSNode> first_child_of_kind(TSNode node, std::string_view kind) {
  const std::uint32_t count = ts_node_child_count(node);
  if (count == 0) return std::nullopt;
  std::optional<TSNode> found;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (std::string_view(ts_node_type(child)) == kind) {
        found = child;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

std::optional<TSNode> direct_body(TSNode node) {
  if (auto body = field_child(node, "body")) return body;
  if (auto block = first_child_of_kind(node, "statement_block")) return block;
  return first_child_of_kind(node, "block");
}

// ---- the walk ----

class Walker {
 public:
  Walker(std::string_view package, std::string_view receiver, SyntaxLanguage language,
         TSNode body, std::string_view source, SyntaxBody& out)
      : package_(package),
        receiver_(receiver),
        python_(language == SyntaxLanguage::Python),
        text_(source, ts_node_start_byte(body), ts_node_end_byte(body)),
        kinds_(KindTable::for_language(ts_node_language(body))),
        out_(out) {}

  void run(TSNode body) {
    // The body region becomes r0 without raising nesting_, so a decision directly in the body has
    // nesting 0. The body node itself is never passed to visit.
    open_region(RegionKind::FunctionBody, body, std::nullopt);
    walk_children(body);
    keys_.pop_back();
  }

 private:
  // Visits every node below `root` in source order without recursion. Each
  // stack entry records whether the node at that depth opened a region, so
  // the region is closed when the walk leaves the node.
  void walk_children(TSNode root) {
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    std::vector<bool> opened;  // one entry per ancestor below `root`
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      for (;;) {
        const bool region = visit(ts_tree_cursor_current_node(&cursor));
        if (ts_tree_cursor_goto_first_child(&cursor)) {
          // Pushed only on descent, so the stack always has one entry per level between the root's
          // children and the current node.
          opened.push_back(region);
          continue;
        }
        // A region node without children is never pushed, so it has to be closed here.
        if (region) close_region();
        bool done = false;
        // Climbs until some ancestor has a next sibling, closing the regions it leaves. An empty
        // stack means the cursor is among the root's own children, and with no sibling left there
        // the walk is over.
        while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
          if (opened.empty()) {
            done = true;
            break;
          }
          ts_tree_cursor_goto_parent(&cursor);
          if (opened.back()) close_region();
          opened.pop_back();
        }
        if (done) break;
      }
    }
    ts_tree_cursor_delete(&cursor);
  }

  // Records what the node itself contributes; true when it opened a region
  // that stays open while its children are walked.
  bool visit(TSNode node) {
    const KindRule rule = kinds_.rule(node);
    if (ts_node_child_count(node) == 0) add_token(node, rule);

    if (rule.region && (!rule.region->short_circuit_only || is_short_circuitish(node))) {
      // The decision and the region both take the nesting from before the increment. For an "if"
      // inside a "for" at the top of the body, the "for" gets 0 and the "if" gets 1.
      out_.decisions.push_back({nesting_, rule.region->decision});
      open_region(rule.region->region, node, rule.region->decision);
      nesting_ = sat::add(nesting_, 1);
      return true;
    }
    if (rule.call) {
      record_call(node);
      // False only means that no region was opened; walk_children still descends, so calls in the
      // arguments are recorded as well.
      return false;
    }
    if (rule.effect) out_.effects.push_back(*rule.effect);
    // Without a receiver there is no type to qualify the field with, as in a plain function.
    // Nested accesses each record: "self.a.b" holds two such nodes, and both yield "a".
    if (rule.field_access && !receiver_.empty()) {
      if (const auto field = self_field_name(text_.text(node))) {
        out_.field_accesses.push_back(
            {qualified(receiver_, *field), protocol::AccessKind::Read});
      }
    }
    if (!rule.idiom.empty()) out_.idioms.push_back({rule.idiom, ts_node_start_byte(node)});
    return false;
  }

  void add_token(TSNode node, const KindRule& rule) {
    const std::string_view text = text_.text(node);
    // Drops zero-width nodes the parser inserted for missing tokens, pure whitespace such as
    // newline tokens, and text that is not valid UTF-8.
    if (fs::trim_whitespace(text).empty()) return;
    out_.tokens.push_back(
        {std::string(text), line_of(ts_node_start_point(node)), token_class(rule, node, text)});
  }

  bool is_short_circuitish(TSNode node) const {
    // Python spells its operators as words, which BodyText does not index, so each candidate's
    // text is scanned here until the first match.
    if (python_) return has_boolean_word(text_.text(node));
    return text_.has_short_circuit_operator(node);
  }

  void open_region(RegionKind kind, TSNode node, std::optional<DecisionKind> decision) {
    SyntaxRegion region;
    region.region_key = "r" + std::to_string(next_region_);
    next_region_ = sat::add(next_region_, 1);
    // Must run before the new region joins keys_, or the region would name itself as its parent.
    // The body region finds the stack empty and gets none.
    if (!keys_.empty()) region.parent_region_key = out_.regions[keys_.back()].region_key;
    region.kind = kind;
    region.start_byte = ts_node_start_byte(node);
    region.end_byte = ts_node_end_byte(node);
    region.nesting = nesting_;
    region.decision_kind = decision;
    // The size before the push is the index of the new region. Indices are stored, not pointers,
    // because the vector may reallocate as it grows.
    keys_.push_back(out_.regions.size());
    out_.regions.push_back(std::move(region));
  }

  void close_region() {
    if (nesting_ > 0) --nesting_;
    keys_.pop_back();
  }

  // A call node: records the resolved target and the raw call site. The
  // node's children are walked afterwards like any other node's.
  void record_call(TSNode node) {
    if (ts_node_child_count(node) == 0) return;
    // The first child serves as the callee when the grammar labels neither of the fields tried
    // below.
    TSNode callee = ts_node_child(node, 0);
    if (auto function = field_child(node, "function")) {
      callee = *function;
    } else if (auto call = field_child(node, "call")) {
      callee = *call;
    }
    const std::string_view raw = fs::trim_whitespace(text_.text(callee));
    if (raw.empty()) return;

    const std::string cleaned = clean_callee(raw);
    std::string target;
    float confidence = 0.0F;
    const auto field = self_field_name(cleaned);
    // With package "app" and receiver "Client", "self.send" resolves to "app.Client.send" at 0.75,
    // "fs.read" stays as it is at 0.62, and a bare "run" becomes "app.run" at 0.8. If the receiver
    // is empty, "self.send" takes the dotted branch unchanged.
    if (field && !receiver_.empty()) {
      target = qualified(receiver_, *field);
      confidence = 0.75F;
    } else if (cleaned.find('.') != std::string::npos) {
      target = cleaned;
      confidence = 0.62F;
    } else {
      target = std::string(package_) + "." + cleaned;
      confidence = 0.8F;
    }
    const std::uint32_t offset = ts_node_start_byte(node);
    out_.calls.push_back({std::move(target), offset, confidence});

    const std::string_view site = fs::trim_whitespace(strip_leading_awaits(raw));
    std::string_view qualifier;
    std::string_view name;
    // The last "::" is preferred to the last dot: "std::fs::read" splits into "std::fs" and
    // "read". Only without a "::" does "a.b.c" split into "a.b" and "c".
    if (const auto colons = site.rfind("::"); colons != std::string_view::npos) {
      qualifier = site.substr(0, colons);
      name = site.substr(colons + 2);
    } else if (const auto dot = site.rfind('.'); dot != std::string_view::npos) {
      qualifier = site.substr(0, dot);
      name = site.substr(dot + 1);
    } else {
      name = site;
    }
    name = split_callee(name);
    // The resolved call above is already stored, so calls can be longer than raw_calls and the two
    // must not be matched by index. Entries from one node share their offset.
    if (name.empty()) return;
    out_.raw_calls.push_back({std::string(raw), std::string(fs::trim_whitespace(qualifier)),
                              std::string(name), offset, confidence});
  }

  std::string qualified(std::string_view receiver, std::string_view field) const {
    std::string out;
    out.reserve(package_.size() + receiver.size() + field.size() + 2);
    out.append(package_).append(".").append(receiver).append(".").append(field);
    return out;
  }

  std::string_view package_;
  std::string_view receiver_;
  bool python_;
  BodyText text_;
  const KindTable& kinds_;
  SyntaxBody& out_;
  std::uint32_t nesting_ = 0;
  std::uint32_t next_region_ = 0;
  std::vector<std::size_t> keys_;  // indices of the open regions, innermost last
};

}  // namespace

// Has no default label, so compilers that check enum switches can point out a new kind lacking a
// text. The final return covers values outside the enum.
std::string_view to_string(RegionKind kind) {
  switch (kind) {
    case RegionKind::FunctionBody: return "function_body";
    case RegionKind::IfExpr: return "if_expr";
    case RegionKind::IfThen: return "if_then";
    case RegionKind::ElseBlock: return "else_block";
    case RegionKind::MatchExpr: return "match_expr";
    case RegionKind::MatchArm: return "match_arm";
    case RegionKind::ForLoop: return "for_loop";
    case RegionKind::WhileLoop: return "while_loop";
    case RegionKind::LoopExpr: return "loop_expr";
    case RegionKind::LetElse: return "let_else";
  }
  return "function_body";
}

// The "value" field is followed one level only: in "const f = () => { ... }" the declarator has no
// body, but the arrow function in its value does.
std::optional<TSNode> body_node_for(TSNode declaration) {
  if (auto body = direct_body(declaration)) return body;
  if (auto value = field_child(declaration, "value")) return direct_body(*value);
  return std::nullopt;
}

BodyCtx::BodyCtx(std::string_view source, std::string_view package, std::string_view receiver,
                 SyntaxLanguage language)
    : source_(source), package_(package), receiver_(receiver), language_(language) {}

void BodyCtx::walk_body(TSNode body) {
  // Remembers where this walk's calls begin, so the rewriting below leaves earlier entries alone.
  const std::size_t first_call = out_.raw_calls.size();
  Walker(package_, receiver_, language_, body, source_, out_).run(body);
  if (variable_types_.empty() && (receiver_variable_.empty() || receiver_.empty())) return;
  for (std::size_t i = first_call; i < out_.raw_calls.size(); ++i) {
    RawCallSite& site = out_.raw_calls[i];
    // The whole qualifier has to match: with receiver variable "c", the call "c.Do()" is
    // rewritten, while "c.conn.Do()" has the qualifier "c.conn" and is not. Only raw_calls change;
    // the targets in calls stay as recorded.
    if (!receiver_.empty() && !receiver_variable_.empty() && site.qualifier == receiver_variable_) {
      site.qualifier = std::string(receiver_);
      continue;
    }
    // The last declaration of the name in the function.
    const std::string* type = nullptr;
    for (const auto& [name, declared] : variable_types_) {
      // No break here, so the last match wins: with ("x", "A") and then ("x", "B"), a call on x
      // gets "B".
      if (name == site.qualifier) type = &declared;
    }
    if (type != nullptr) site.qualifier = *type;
  }
}

// Callable only on an rvalue, because it moves the result out and leaves the context without
// usable output.
SyntaxBody BodyCtx::finish(TSNode body) && {
  out_.start_line = line_of(ts_node_start_point(body));
  out_.end_line = line_of(ts_node_end_point(body));
  return std::move(out_);
}

SyntaxBody walk_body(TSNode body, std::string_view source, std::string_view package,
                     std::string_view receiver, SyntaxLanguage language) {
  BodyCtx ctx(source, package, receiver, language);
  ctx.walk_body(body);
  return std::move(ctx).finish(body);
}

}  // namespace tavro::indexer::syntax
