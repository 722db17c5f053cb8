/*
 * Computes SipHash-1-3, one round per eight-byte word and three to finish, over two byte strings
 * read as one. content_hash uses the second string to add fixed bytes after the text.
 */
#include <cstring>

#include "tavro/mermaid/mermaid.hpp"

namespace tavro::markdown::mermaid {
namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;  // the constants with both keys zero

  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t siphash13_of(std::string_view a, std::string_view b) {
  SipState s;
  const std::uint64_t total = a.size() + b.size();
  std::uint64_t word = 0;
  int filled = 0;
  auto feed = [&](std::string_view part) {
    for (char c : part) {
      // The first byte goes lowest whatever the machine's byte order. The unsigned cast stops
      // bytes such as 0xff from sign-extending over the rest of the word.
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * filled);
      if (++filled == 8) {
        s.absorb(word);
        word = 0;
        filled = 0;
      }
    }
  };
  feed(a);
  feed(b);
  // The last word holds the 0 to 7 bytes left over, with the total length modulo 256 in its top
  // byte.
  s.absorb(word | (total << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) { return siphash13_of(bytes, {}); }

std::uint64_t content_hash(std::string_view diagram_text) {
  static constexpr char kSuffix[] = {'\xff', '\x00', '\x00', '\x00', '\x40'};
  return siphash13_of(diagram_text, std::string_view(kSuffix, sizeof kSuffix));
}

}  // namespace tavro::markdown::mermaid
