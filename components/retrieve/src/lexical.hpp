#pragma once
// Lexical scoring of symbol rows against the query tokens. Every token is
// looked up in every text of every row, so the scorer finds all tokens of a
// text in one pass (a byte automaton over the tokens): the work per row is the
// length of its texts plus the tokens found, whatever the number of tokens.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro::retrieve {

// One row of the lexical statement, viewing texts that the caller keeps; a
// NULL column reads as the empty text.
struct LexicalRow {
  std::int64_t id = 0;
  std::string_view name;
  std::string_view display_name;
  std::string_view name_expanded;
  std::string_view object_path;
  std::string_view signature_structured;
  std::string_view doc;
};

// Full Unicode lower-casing (U+0130 becomes "i" and a combining dot above).
std::string lower_full(std::string_view text);

class LexicalScorer {
 public:
  // `tokens`: distinct lower-case runs of ASCII letters, digits and "_".
  explicit LexicalScorer(const std::vector<std::string>& tokens);

  // The row's score summed over every token:
  //   4 when the token equals the name or the display name,
  //   3 when the name or the display name contains it,
  //   3 when it equals a word of name_expanded, otherwise 2 when
  //     name_expanded contains it,
  //   1.5 / 1 / 1 when the object path / signature / doc contains it.
  // A token that matches whole words only (matches_whole_words_only) is
  // "contained" in a text only where it stands as a whole word.
  float score(const LexicalRow& row);

 private:
  enum Mark : std::size_t { NameEqual, NameContains, WordEqual, ExpandedContains, Path, Signature, Doc, kMarks };

  // Calls `found(token)` once for each distinct token that `text` contains
  // (as a whole word, for a token that matches whole words only).
  // With `kAsciiOnly` the scan stops at the first byte of a non-ASCII
  // character and returns false; the tokens found before it stay marked.
  template <bool kAsciiOnly, class Found>
  bool scan(std::string_view text, Mark mark, Found&& found);
  // Marks the token for this row; true when it was not marked yet.
  bool mark(Mark mark, std::int32_t token);

  static constexpr std::size_t kClasses = 38;  // a-z (and A-Z), 0-9, "_", any other byte
  // state * kClasses + class -> (next state * kClasses) << 1, | 1 when a
  // token ends at the next state.
  std::vector<std::size_t> steps_;
  std::vector<std::int32_t> output_;           // token ending at a state, -1 when none
  std::vector<std::int32_t> dictionary_;       // nearest suffix state with a token, -1 when none
  std::unordered_map<std::string_view, std::int32_t> index_;
  std::vector<std::string> tokens_;
  std::vector<char> whole_;  // per token: matches whole words only
  std::vector<std::uint32_t> marks_[kMarks];
  std::uint32_t stamp_ = 0;
  // Lower-cased texts of the current row, kept to reuse their memory.
  std::string name_;
  std::string display_;
  std::string expanded_;
  std::string folded_;
};

}  // namespace tavro::retrieve
