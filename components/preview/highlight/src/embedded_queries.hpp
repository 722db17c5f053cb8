#pragma once
// The grammar packages' query files, embedded at build time.

#include <string_view>
#include <vector>

namespace tavro::highlight {

struct EmbeddedQuery {
  std::string_view path;  // "<package folder>/<file>", e.g. "rust/highlights.scm"
  std::string_view text;
};

const std::vector<EmbeddedQuery>& embedded_queries();

}  // namespace tavro::highlight
