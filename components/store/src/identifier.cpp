/*
 * Splits identifiers into lower-case words separated by single spaces. expand_text cuts its input
 * at white space and hands each piece to expand_identifier, which decodes UTF-8, classifies each
 * character and starts a new word where the class changes in certain ways. Characters that are
 * neither letters nor digits are dropped and act as word breaks. Lowering goes through UTF-16,
 * because ICU's full case mapping works on that form.
 */
#include "tavro/store/identifier.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tavro::store {
namespace {

enum class CharClass { Upper, Lower, Digit, Other };

// Letters without case, such as Chinese characters, count as Lower, so a run of them stays one
// word.
CharClass classify(UChar32 c) {
  if (c >= 'A' && c <= 'Z') return CharClass::Upper;
  if (c >= 'a' && c <= 'z') return CharClass::Lower;
  if (c >= '0' && c <= '9') return CharClass::Digit;
  // Below U+00AA nothing else is a letter; invalid UTF-8 decodes to a negative value.
  if (c < 0xAA || !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return CharClass::Other;
  return u_hasBinaryProperty(c, UCHAR_UPPERCASE) ? CharClass::Upper : CharClass::Lower;
}

bool is_letter(CharClass c) { return c == CharClass::Upper || c == CharClass::Lower; }

// Decodes the code point at `pos` and advances `pos`; invalid sequences give a negative value.
UChar32 next_code_point(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  // U8_NEXT moves past at least one byte even on malformed input, so the loops that call this
  // always make progress. It needs pos to be below the text's size.
  U8_NEXT(bytes, i, length, c);
  pos = static_cast<std::size_t>(i);
  return c;
}

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

// The full lower-case mapping of one character taken by itself (no context rules).
void append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, c, error);
  if (error) return;
  // One character can lower to several: U+0130 becomes "i" plus a combining dot, so the result is
  // a buffer and not a single code point.
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t dest_len = u_strToLower(dest, 8, src, src_len, "", &status);
  // If the full mapping fails, the simple one-to-one mapping is used so that the character is not
  // lost.
  if (U_FAILURE(status)) {
    append_utf8(out, u_tolower(c));
    return;
  }
  for (int32_t i = 0; i < dest_len;) {
    UChar32 lowered = 0;
    U16_NEXT(dest, i, dest_len, lowered);
    append_utf8(out, lowered);
  }
}

// Drops leading and trailing spaces and shrinks each run to one. A space is skipped when the
// output is empty or already ends in one.
void normalise_spaces(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  s.swap(out);
}

}  // namespace

// Example: "parseHTTPResponse2" becomes "parse http response 2". H follows a lower-case letter, R
// is a capital followed by a lower-case one, and 2 follows a letter, so each of them starts a
// word.
std::string expand_identifier(std::string_view identifier) {
  std::string result;
  result.reserve(identifier.size() + 4);
  CharClass previous = CharClass::Other;
  std::size_t pos = 0;
  UChar32 current = 0;
  bool have_current = false;
  while (have_current || pos < identifier.size()) {
    if (!have_current) current = next_code_point(identifier, pos);
    have_current = false;
    const CharClass cls = classify(current);
    // Nothing is written for a separator. Resetting previous makes the next letter or digit start
    // a word, so "foo_bar" gives "foo bar".
    if (cls == CharClass::Other) {
      previous = CharClass::Other;
      continue;
    }
    // One character of look-ahead, kept for the next round.
    UChar32 next = 0;
    bool has_next = false;
    if (pos < identifier.size()) {
      next = next_code_point(identifier, pos);
      has_next = true;
    }
    bool starts_word = false;
    switch (cls) {
      case CharClass::Digit:
        starts_word = previous == CharClass::Other || is_letter(previous);
        break;
      case CharClass::Lower:
        // A lower-case letter after a capital continues the word, as in "Html", but after a digit
        // it starts one: "sha256sum" gives "sha 256 sum".
        starts_word = previous == CharClass::Other || previous == CharClass::Digit;
        break;
      case CharClass::Upper:
        // In a run of capitals, the last one belongs to the word after it if a lower-case letter
        // follows: "HTTPServer" splits before S, not before e.
        starts_word = previous != CharClass::Upper ||
                      (has_next && classify(next) == CharClass::Lower);
        break;
      case CharClass::Other:
        break;
    }
    if (starts_word && !result.empty() && result.back() != ' ') result.push_back(' ');
    append_lower(result, current);
    previous = cls;
    if (has_next) {
      current = next;
      have_current = true;
    }
  }
  normalise_spaces(result);
  return result;
}

std::string expand_text(std::string_view text) {
  std::string result;
  std::size_t pos = 0;
  std::size_t piece_start = 0;
  // A piece made only of punctuation expands to nothing and is skipped before the joining space is
  // added, so no double spaces arise.
  auto flush = [&](std::size_t piece_end) {
    if (piece_end <= piece_start) return;
    std::string words = expand_identifier(text.substr(piece_start, piece_end - piece_start));
    if (words.empty()) return;
    if (!result.empty()) result.push_back(' ');
    result.append(words);
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const UChar32 c = next_code_point(text, pos);
    // The sign test keeps the negative value of a malformed sequence away from the property
    // lookup; such bytes stay in the piece.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      flush(at);
      piece_start = pos;
    }
  }
  flush(text.size());
  return result;
}

}  // namespace tavro::store
