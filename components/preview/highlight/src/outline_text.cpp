/*
 * Trims Unicode whitespace from names and checks that byte offsets do not fall inside a UTF-8
 * character, working on the bytes without copying them.
 */
#include "outline_text.hpp"

namespace tavro::highlight::outline {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point starting at `i`, or the end of `s` at a broken sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  // The mask strips the length bits of the lead byte. For the no-break space C2 A0, C2 & 1F is 2,
  // and (2 << 6) | 20 gives A0 with length 2.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t from = 0;
  while (from < s.size()) {
    const auto [cp, len] = decode_at(s, from);
    if (!is_unicode_space(cp)) break;
    from += len;
  }
  std::size_t to = s.size();
  while (to > from) {
    std::size_t start = to - 1;
    while (start > from && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    const auto [cp, len] = decode_at(s, start);
    // Going backwards, the character found must end exactly at `to`. For "x" followed by E3 80 80,
    // start moves from 3 to 1, 1 + 3 equals 4, and the ideographic space is cut.
    if (start + len != to || !is_unicode_space(cp)) break;
    to = start;
  }
  return s.substr(from, to - from);
}

bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (at < text.size() && !is_continuation(static_cast<unsigned char>(text[at])));
}

}  // namespace tavro::highlight::outline
