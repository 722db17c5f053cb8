/*
 * Checks and repairs UTF-8, trims Unicode white space and doubles single quotes. Validation and
 * repair both walk the input through one decoder that measures the sequence at the front, so they
 * agree on what is invalid. Trimming instead matches the byte patterns of white space at either
 * end and does not validate the text. The functions share no state and can be called in any order.
 */
#include "text.hpp"

#include <cstdint>

namespace tavro::store::text {

namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, 0 if invalid.
std::size_t valid_sequence_length(std::string_view bytes) {
  // Precondition: `bytes` is not empty, since the lead byte is read unchecked; both callers loop
  // only while input remains.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // The bounds test comes first, so a sequence cut off by the end of input counts as invalid
  // instead of being read past.
  auto continuation = [&](std::size_t i) { return i < bytes.size() && (byte(i) & 0xC0) == 0x80; };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes; they reach
  // the final return 0, as do stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t length = valid_sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = valid_sequence_length(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping one byte lets decoding resume at the next, so a truncated E2 82 yields two
      // replacement characters.
      length = 1;
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

namespace {

// Length of the Unicode white space character at the start of `text`, 0 if
// there is none.
std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, no-break space
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white space character that ends `text`, 0 if none.
std::size_t trailing_white_space_length(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    // The match must fill the whole suffix: for " ab", length 3 finds a one-byte space, which does
    // not end the text.
    if (white_space_length(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

// The result points into the caller's buffer, which must outlive it; text of only white space
// gives an empty view.
std::string_view trim(std::string_view text) {
  while (std::size_t length = white_space_length(text)) text.remove_prefix(length);
  while (std::size_t length = trailing_white_space_length(text)) text.remove_suffix(length);
  return text;
}

std::string double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // For example, it's becomes it''s; the enclosing quotes are left to the caller.
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace tavro::store::text
