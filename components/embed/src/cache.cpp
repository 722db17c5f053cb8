/*
 * Builds the key for a cached embedding and reads stored vectors back. The key ignores differences
 * in the amount and kind of white space, so a reflowed document keeps its hash. A lookup selects
 * by project, hash and kind, then decodes the stored bytes into floats. Store failures come back
 * as embedding errors, while a missing row is an ordinary empty answer.
 */
#include "tavro/embed/cache.hpp"

#include <cstring>

#include "tavro/base/sha256.hpp"

namespace tavro::embed {

namespace {

// Length of the Unicode white-space character at the front of `text`, 0 when
// it does not start with one.
std::size_t white_space_length(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; the loop in hash_doc guarantees
  // that.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

}  // namespace

std::string hash_doc(std::string_view prefix, std::string_view doc) {
  std::string normalized;
  normalized.reserve(doc.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < doc.size()) {
    if (const std::size_t ws = white_space_length(doc.substr(i)); ws > 0) {
      // A run is only remembered here and written before the next other byte, so leading and
      // trailing runs vanish: " a \t b " becomes "a b".
      pending_space = !normalized.empty();
      i += ws;
      continue;
    }
    if (pending_space) normalized.push_back(' ');
    pending_space = false;
    normalized.push_back(doc[i]);
    ++i;
  }
  sha256::Hasher hasher;
  hasher.update(prefix);
  // The explicit length keeps the zero byte, which separates prefix "ab" with document "c" from
  // "a" with "bc".
  hasher.update(std::string_view("\0", 1));
  hasher.update(normalized);
  return sha256::hex(hasher.finish());
}

std::vector<float> bytes_to_f32(std::string_view bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Going through unsigned char prevents sign extension; bytes 00 00 80 3F give 0x3F800000,
      // which is 1.0.
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + k])) << (8 * k);
    }
    std::memcpy(&values[i], &bits, sizeof bits);
  }
  return values;
}

constexpr const char* kSelectCachedVector =
    "SELECT vector FROM embeddings WHERE project_id = ? AND hash = ? AND kind = ?";

Expected<std::optional<std::vector<float>>, EmbedError> cache_lookup_kind(store::Store& store,
                                                                          std::int64_t project_id,
                                                                          std::string_view hash,
                                                                          std::string_view kind) {
  auto row = store.session().query_one<std::optional<store::Blob>>(kSelectCachedVector, {project_id, hash, kind});
  if (!row) return unexpected(EmbedError::from_store(std::move(row).error()));
  if (!*row) return std::optional<std::vector<float>>();
  // The outer optional is the row, the inner one the column: a NULL vector is an error, not a
  // cache miss.
  if (!**row) return unexpected(EmbedError::from_store(store::StoreError::duckdb("vector is NULL")));
  return std::optional<std::vector<float>>(bytes_to_f32((**row)->bytes));
}

}  // namespace tavro::embed
