#pragma once
// The content-addressed embedding cache: document hashes and stored vectors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/embed/error.hpp"
#include "tavro/store/db.hpp"

namespace tavro::embed {

// SHA-256 (lowercase hex) of the prefix, one zero byte and the document with
// its white space collapsed to single spaces and trimmed.
std::string hash_doc(std::string_view prefix, std::string_view doc);

// Consecutive little-endian f32 values; trailing bytes that fill no value
// are ignored.
std::vector<float> bytes_to_f32(std::string_view bytes);

// The cached vector of one document hash and kind of the project, if any.
Expected<std::optional<std::vector<float>>, EmbedError> cache_lookup_kind(store::Store& store,
                                                                          std::int64_t project_id,
                                                                          std::string_view hash,
                                                                          std::string_view kind);

}  // namespace tavro::embed
