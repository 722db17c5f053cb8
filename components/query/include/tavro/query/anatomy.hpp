#pragma once
// What a package or a file holds: its symbols in source order.

#include <cstdint>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/query/types.hpp"
#include "tavro/store/db.hpp"

namespace tavro::query {

struct AnatomyOptions {
  std::int64_t project_id = 0;  // 0 = every project
};

// A target equal to a package's import path names the package (its symbols
// by file path and start byte, symbols without a file last). Otherwise it
// names the file whose path equals it or ends with "/" and it, an exact match
// first, else the longest path. No match: NotFound carrying "file {target}".
Expected<FileAnatomyRow, QueryError> anatomy(store::Store& store, std::string_view target,
                                             const AnatomyOptions& options);

}  // namespace tavro::query
