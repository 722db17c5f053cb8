/*
 * Scores each function by how long its doc is for the size of its body and by how many words the
 * doc shares with the name, then stores the scores. Text is decoded to code points first, so
 * splitting and trimming work on characters, not bytes. The reading half loads all its rows before
 * scoring them in parallel, since the session is read by one thread only. The writing half does
 * its work in one transaction, and the full pass reaches it only when reading and scoring
 * succeeded.
 */
#include "tavro/enrich/ambiguity.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "db.hpp"
#include "sql.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/enrich/score_column.hpp"

namespace tavro::enrich::ambiguity {
namespace {

// Words that carry no meaning about what a function does.
constexpr std::array<std::string_view, 56> kStopWords = {
    "the", "a",    "an",  "is",   "are",  "was",  "were", "be",   "been",     "of",     "to",      "for",
    "in",  "on",   "at",  "by",   "with", "from", "this", "that", "it",       "its",    "as",      "and",
    "or",  "but",  "if",  "then", "so",   "do",   "does", "did",  "not",      "no",     "we",      "you",
    "i",   "me",   "my",  "our",  "they", "he",   "she",  "him",  "her",      "his",    "fn",      "func",
    "function", "method", "returns", "return", "param", "params", "arg", "args"};

// Code points of UTF-8 text; a byte that is not valid UTF-8 reads as a
// negative value, which is neither a letter nor white space.
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    // Moves `at` on by at least one byte even over invalid input, so the loop ends.
    U8_NEXT(bytes, at, length, c);
    out.push_back(c);
  }
  return out;
}

bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_upper(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
bool is_lower(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_LOWERCASE); }
bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Appends nothing for a value that is no code point, such as the negative mark of an invalid byte.
void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// The full lower-case mapping of one character on its own (one character may
// become several, as İ does).
void append_lower(std::string& out, UChar32 c) {
  // Two units hold any code point. The append below does no checking, so callers must pass a valid
  // one; tokenize does, as is_word_char has turned negatives away.
  UChar source[2];
  std::int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, c);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  // When the full mapping fails or does not fit, the one-to-one lower case stands in, so the
  // character is not lost.
  if (U_FAILURE(status) || length > 8) {
    append_utf8(out, u_tolower(c));
    return;
  }
  for (std::int32_t i = 0; i < length;) {
    UChar32 unit = 0;
    U16_NEXT(lowered, i, length, unit);
    append_utf8(out, unit);
  }
}

// Ends the current word: keeps it if it qualifies and clears it either way, so the caller can
// start the next. The length is in bytes, so "x" is dropped but a lone "é", two bytes long, is
// kept.
void offer(std::set<std::string>& tokens, std::string& word) {
  if (word.size() >= 2 && std::find(kStopWords.begin(), kStopWords.end(), word) == kStopWords.end()) {
    tokens.insert(word);
  }
  word.clear();
}

}  // namespace

std::set<std::string> tokenize(std::string_view text) {
  std::set<std::string> tokens;
  const std::vector<UChar32> chars = code_points(text);
  std::string word;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const UChar32 c = chars[i];
    if (!is_word_char(c)) {
      offer(tokens, word);
      continue;
    }
    if (!word.empty()) {
      // A non-empty word means the previous character was a word character, so i is at least 1
      // here.
      const UChar32 p = chars[i - 1];
      // Digits are neither case and cause no split: "utf8Decode" stays one word, "utf8decode".
      const bool camel = is_lower(p) && is_upper(c);
      // In "HTTPServer" the split falls before S, as P precedes it and e follows, giving "http"
      // and "server". The L of "getURL" has no successor, so "url" stays whole.
      const bool acronym_end = is_upper(p) && is_upper(c) && i + 1 < chars.size() && is_lower(chars[i + 1]);
      if (camel || acronym_end) offer(tokens, word);
    }
    append_lower(word, c);
  }
  // The last word has no separator after it to end it.
  offer(tokens, word);
  return tokens;
}

// Adds up to 0.6 for missing length and up to 0.4 for missing shared words. For "parseFile" with
// 20 lines and the doc "Parse one header", coverage is full and the overlap is 1/4, so the score
// is 0.75 * 0.4 = 0.3.
double score(const Row& row) {
  const auto lines = static_cast<double>(row.loc_physical);
  if (row.loc_physical < 2) return 0.0;
  std::vector<UChar32> doc = code_points(row.doc);
  const auto first = std::find_if_not(doc.begin(), doc.end(), is_space);
  // The backward search stops at `first`, so a doc of white space alone gives an empty range, not
  // a reversed one.
  const auto last = std::find_if_not(doc.rbegin(), std::make_reverse_iterator(first), is_space).base();
  const auto chars = static_cast<double>(last - first);
  // Full coverage takes 0.15 characters per line, and at least one: 40 lines ask for 6, so a doc
  // of 3 gives 0.5. The floor of 1 applies up to 6 lines.
  double coverage = chars / std::max(lines * 0.15, 1.0);
  if (coverage > 1.0) coverage = 1.0;

  // The trimmed doc as text again, for its words.
  std::string trimmed;
  // Bytes that did not decode counted towards the length above but are left out here.
  for (auto it = first; it != last; ++it) append_utf8(trimmed, *it);
  double overlap = 0.0;
  const std::set<std::string> name_words = tokenize(row.name);
  const std::set<std::string> doc_words = tokenize(trimmed);
  if (!name_words.empty() && !doc_words.empty()) {
    std::size_t shared = 0;
    for (const std::string& word : name_words) shared += doc_words.count(word);
    // Words in either set, the shared ones counted once: 2 name words and 3 doc words with 1
    // shared make 4.
    const std::size_t either = name_words.size() + doc_words.size() - shared;
    overlap = static_cast<double>(shared) / static_cast<double>(either);
  }
  // An empty doc takes the whole 0.4 and, with coverage 0, scores 1.
  const double words_term = first == last ? 0.4 : (1.0 - overlap) * 0.4;
  double s = (1.0 - coverage) * 0.6 + words_term;
  if (s < 0.0) s = 0.0;
  if (s > 1.0) s = 1.0;
  return s;
}

Expected<std::vector<ScoreValue>, EnrichError> score_rows(store::Session& session, std::int64_t project_id) {
  std::vector<Row> rows;
  TAVRO_TRY(db::for_each_row(session, sql::kAmbiguityRows, {project_id}, [&](const db::Row& read) {
    // The text views last only until the next row is read, so both strings are copied.
    rows.push_back(Row{.symbol_id = read.i64(0),
                       .name = std::string(read.text(1)),
                       .doc = std::string(read.text(2)),
                       .loc_physical = static_cast<std::int32_t>(read.i64(3))});
  }));
  // Each score depends on its own row only: the rows are scored over the
  // cores and the values kept in row order.
  std::vector<double> values(rows.size());
  {
    // One thread more for each full 256 rows, up to the core count: 1000 rows use at most 4, and
    // fewer than 256 stay on the calling thread.
    const std::size_t threads =
        std::min<std::size_t>(std::max(1U, platform::available_parallelism()), rows.size() / 256 + 1);
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
      // The shared counter hands out each index once, so no two threads write the same element,
      // and `values` already has its final size.
      for (std::size_t i = next++; i < rows.size(); i = next++) values[i] = score(rows[i]);
    };
    // Declared after `next` and `drain`, so it is destroyed first: the threads join at the closing
    // brace, while what they use still exists and before `values` is read.
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(drain);
    drain();
  }
  std::vector<ScoreValue> scores;
  scores.reserve(rows.size());
  // Checked in row order, so the symbol reported does not depend on how the threads ran.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double value = values[i];
    if (!std::isfinite(value)) {
      return unexpected(EnrichError::Numeric{"non-finite ambiguity for symbol " + std::to_string(rows[i].symbol_id) +
                                             ": " + (std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf")});
    }
    scores.push_back({rows[i].symbol_id, value});
  }
  return scores;
}

Expected<std::uint32_t, EnrichError> write_scores(store::Store& store, std::int64_t project_id,
                                                  std::span<const ScoreValue> scores) {
  store::Session session = store.session();
  return db::in_transaction(session, [&]() -> Expected<std::uint32_t, EnrichError> {
    // Shares the transaction with the column write, so a refused value also undoes the seeding.
    TAVRO_TRY(db::execute(session, sql::kSeedScores, {project_id}));
    return write_score_column(session, project_id, "ambiguity_score", scores);
  });
}

Expected<std::uint32_t, EnrichError> compute_ambiguity(store::Store& store, std::int64_t project_id) {
  store::Session session = store.session();
  // Runs before write_scores begins its transaction, so that one does not stay open during the
  // scoring.
  auto scores = score_rows(session, project_id);
  if (!scores) return unexpected(std::move(scores).error());
  return write_scores(store, project_id, *scores);
}

}  // namespace tavro::enrich::ambiguity
