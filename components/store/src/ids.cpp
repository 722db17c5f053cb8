/*
 * Derives entity ids by hashing a kind tag, the project id and the identifying fields with chained
 * FNV-1a, so equal inputs give equal ids. Changing a tag, the field order or a separator would
 * change the resulting ids.
 */
#include "tavro/store/ids.hpp"

#include <array>

namespace tavro::store {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Feeds the low byte first by shifting, so the hash does not depend on the host's byte order.
std::uint64_t hash_i64(std::int64_t value, std::uint64_t hash) {
  auto bits = static_cast<std::uint64_t>(value);
  std::array<char, 8> bytes{};
  for (char& byte : bytes) {
    byte = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  return fnv1a64(std::string_view(bytes.data(), bytes.size()), hash);
}

std::uint64_t begin(std::string_view tag, std::int64_t project_id) {
  return hash_i64(project_id, fnv1a64(tag));
}

// The zero byte keeps neighbouring fields apart: "ab" then "c" hashes different bytes from "a"
// then "bc". The explicit length is needed because a plain C string would end at the zero.
std::uint64_t separator(std::uint64_t hash) { return fnv1a64(std::string_view("\0", 1), hash); }

// Dropping the lowest bit clears the sign bit, so ids are never negative.
std::int64_t to_id(std::uint64_t hash) { return static_cast<std::int64_t>(hash >> 1); }

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash) {
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::int64_t file_entity_id(std::int64_t project_id, std::string_view path) {
  return to_id(fnv1a64(path, separator(begin("file", project_id))));
}

std::int64_t package_entity_id(std::int64_t project_id, std::string_view import_path) {
  return to_id(fnv1a64(import_path, separator(begin("pkg", project_id))));
}

std::int64_t symbol_entity_id(std::int64_t project_id, std::int64_t package_id,
                              std::string_view object_path, std::string_view body_hash) {
  std::uint64_t hash = hash_i64(package_id, separator(begin("sym", project_id)));
  hash = fnv1a64(object_path, separator(hash));
  return to_id(fnv1a64(body_hash, separator(hash)));
}

}  // namespace tavro::store
