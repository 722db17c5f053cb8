#pragma once
// The sizes and tokens a search derives from its inputs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::retrieve {

// min(max(limit x 10, 50), 500), the product saturating.
std::size_t candidate_pool(std::size_t limit);

// The tokens of the query and of its identifier expansion, each kept at its
// first occurrence.
std::vector<std::string> query_tokens(std::string_view query);

}  // namespace tavro::retrieve
