#pragma once
// The query runner shared by highlighting and outlines: queries compiled once
// per process with their text predicates, and bounded runs over a text.

#include <tree_sitter/api.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tavro::highlight {

// Every highlight or outline call gets this long, parse and matching together.
inline constexpr std::chrono::milliseconds kCallBudget{1000};
// In-progress matches a cursor may hold; no published query needs half of it,
// and past it the cursor's work on adversarial patterns grows without bound.
inline constexpr std::uint32_t kMatchLimit = 64;

// The deepest nesting a text may have to be parsed. Containers that one line
// opens (quote marks, list markers, indentation columns): some grammars'
// scanners keep an entry per open container and overrun their state buffer
// at about 250. Brackets open at once: the parser and the query cursor walk
// the tree with stacks of their own, but nothing real nests this deep, and
// the bound keeps their work and memory on hostile text in proportion.
inline constexpr std::size_t kMaxLineContainers = 200;
inline constexpr std::size_t kMaxBrackets = 4096;
// Parsing runs on a thread with this much stack, ample for those depths.
inline constexpr std::size_t kParserStackBytes = 16u << 20;

// Whether `text` nests deeper than either bound above.
bool nested_too_deep(std::string_view text);

struct Predicate {
  enum class Op { Eq, NotEq, Match, NotMatch, AnyOf, NotAnyOf };
  Op op = Op::Eq;
  std::uint32_t capture = 0;
  // Eq/NotEq against another capture's text when set, else against `strings[0]`.
  std::optional<std::uint32_t> other_capture;
  std::vector<std::string> strings;
  std::shared_ptr<const re2::RE2> regex;
};

struct CompiledQuery {
  CompiledQuery() = default;
  CompiledQuery(const CompiledQuery&) = delete;
  CompiledQuery& operator=(const CompiledQuery&) = delete;
  ~CompiledQuery();

  TSQuery* query = nullptr;
  const TSLanguage* language = nullptr;
  std::vector<std::vector<Predicate>> predicates;  // per pattern
  std::vector<std::string> capture_names;          // per capture index
  // Names of predicates this runner does not know; they are treated as holding.
  std::vector<std::string> unknown_predicates;
};

// Compiles `text` against `language`, or null when it does not compile (or a
// regex of it does not). Successful compiles are shared for the process's
// life under `key`; failures are not remembered.
std::shared_ptr<const CompiledQuery> shared_query(std::string_view key, const TSLanguage* language,
                                                  std::string_view text);
// The same without sharing, for queries made up on the spot.
std::shared_ptr<const CompiledQuery> compile_query(const TSLanguage* language, std::string_view text);

using Clock = std::chrono::steady_clock;

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// Parses the whole text, or null past the deadline or when no tree comes.
TreePtr parse_bounded(TSParser* parser, std::string_view text, Clock::time_point deadline);

// Calls `on_match` for each match whose predicates hold, in the cursor's
// order. False when the run hit the deadline or the match limit: whatever was
// delivered then is incomplete and must be dropped.
bool for_each_match(const CompiledQuery& q, TSNode root, std::string_view text, Clock::time_point deadline,
                    const std::function<void(const TSQueryMatch&)>& on_match);

}  // namespace tavro::highlight
