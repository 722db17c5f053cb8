#pragma once
// Language detection and syntax highlighting for the desktop's previews.
//
// Every name this library yields is one of the 25 canonical language names and
// points at its one static copy. Highlighting never fails: whatever cannot be
// highlighted (an unknown language, a grammar or query that is missing, a text
// over the time or match budget, a text nested deeper than the parsers are
// run on) comes back as one uncoloured span. Parsing runs on a thread of its
// own with a stack sized for that depth, so no text can exhaust the caller's.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavro::highlight {

enum class HighlightKind : std::uint8_t {
  None = 0,
  Keyword = 1,
  String = 2,
  Comment = 3,
  Number = 4,
  Type = 5,
  Function = 6,
  Variable = 7,
  Operator = 8,
  Punctuation = 9,
  Constant = 10,
  Attribute = 11,
  Tag = 12,
  Property = 13,
};

// Byte offsets into the UTF-8 text; end exclusive.
struct HighlightSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  HighlightKind kind = HighlightKind::None;
  bool operator==(const HighlightSpan&) const = default;
};

// The recognised capture names; a capture's position here is its highlight number.
inline constexpr std::array<std::string_view, 36> CAPTURE_NAMES = {
    "attribute",         "comment",           "constant",
    "constant.builtin",  "constructor",       "embedded",
    "function",          "function.builtin",  "function.macro",
    "function.method",   "function.special",  "keyword",
    "keyword.control",   "keyword.function",  "keyword.operator",
    "keyword.return",    "label",             "module",
    "namespace",         "number",            "operator",
    "property",          "punctuation",       "punctuation.bracket",
    "punctuation.delimiter", "punctuation.special", "string",
    "string.escape",     "string.special",    "tag",
    "type",              "type.builtin",      "type.parameter",
    "variable",          "variable.builtin",  "variable.parameter",
};

// The 25 canonical names, rust first and lua last.
std::span<const std::string_view> all_languages();
// Exact, case-sensitive: a canonical name or one of its further names.
std::optional<std::string_view> canonical_lang(std::string_view name);
// The extension without its dot, compared exactly (callers lower-case it).
std::optional<std::string_view> lang_from_extension(std::string_view extension);
std::optional<std::string_view> lang_from_filename(std::string_view file_name);
HighlightKind capture_name_to_kind(std::string_view capture_name);

struct HighlightConfig;  // a compiled highlights query with its grammar

// Holds one configuration per language it has highlighted; one caller at a time.
struct Highlighter {
  // True exactly for the canonical names; aliases are not resolved.
  bool supports(std::string_view name) const;
  // The language may be a canonical name or an alias. Spans are in order,
  // cover the text without gaps, and no two neighbours share a kind.
  std::vector<HighlightSpan> highlight(std::string_view language, std::string_view text);
  std::size_t configuration_count() const { return configs.size(); }

  std::map<std::string_view, std::shared_ptr<const HighlightConfig>> configs;
};

}  // namespace tavro::highlight
