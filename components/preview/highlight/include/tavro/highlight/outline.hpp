#pragma once
// Definitions of one source file listed straight from its text with the
// grammars' tags queries, for files the index does not cover.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::highlight::outline {

struct OutlineItem {
  std::string name;  // trimmed, never empty
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint32_t line = 0;  // 0-based start row
  std::uint8_t kind = 0;   // index into kind_names()
  std::uint8_t depth = 0;  // enclosing container nodes, at most 8
  bool operator==(const OutlineItem&) const = default;
};

// "function", "method", "class", "struct", "enum", "type", "module",
// "constant", "variable": the name the outline shows for each kind.
std::string_view kind_name(std::uint8_t kind);

// The tags query text of a canonical name, nothing outside the 14 languages.
std::optional<std::string_view> tags_query_for(std::string_view canonical_name);

struct LangQuery;  // the compiled tags query and a parser set to its grammar

// One caller at a time; keeps a compiled query and parser per language.
struct OutlineExtractor {
  OutlineExtractor();
  ~OutlineExtractor();
  OutlineExtractor(OutlineExtractor&&) noexcept;
  OutlineExtractor& operator=(OutlineExtractor&&) noexcept;

  bool supports(std::string_view language) const;
  // Sorted by start byte; empty for every failure, including a text over the
  // time or match budget.
  std::vector<OutlineItem> extract(std::string_view language, std::string_view text);

  std::map<std::string_view, std::unique_ptr<LangQuery>> queries;
};

}  // namespace tavro::highlight::outline
