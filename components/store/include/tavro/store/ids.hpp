#pragma once
// Stable entity ids: the same project and key always give the same id, so
// rows extracted afresh and rows replayed from the parse-fact cache agree.

#include <cstdint>
#include <string_view>

namespace tavro::store {

// 64-bit FNV-1a over `bytes`, continuing from `hash`.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = kFnvOffsetBasis);

// Ids in 0 .. 2^63-1: FNV-1a over the tag, the project id (8 bytes,
// little-endian) and each key part preceded by a zero byte, shifted right by one.
std::int64_t file_entity_id(std::int64_t project_id, std::string_view path);
std::int64_t package_entity_id(std::int64_t project_id, std::string_view import_path);
std::int64_t symbol_entity_id(std::int64_t project_id, std::int64_t package_id,
                              std::string_view object_path, std::string_view body_hash);

}  // namespace tavro::store
