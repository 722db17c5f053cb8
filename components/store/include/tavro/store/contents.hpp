#pragma once
// Reading stored file bytes by content hash. The engine unpacks
// `file_contents.content` a run of rows at a time (one value costs its whole
// run) and a filter on the hash does not keep it from unpacking every run of
// the table, so the wanted rows are found from the hash column alone and read
// by row range, in parts side by side.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "tavro/base/expected.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/error.hpp"

namespace tavro::store {

// The stored bytes of each of `hashes` in the project (0: every project); a
// hash without stored bytes is absent. Reads in up to `readers` parts, each
// on a connection of its own, so the store's own connection stays free for
// the caller's statements meanwhile (on another thread).
Expected<std::map<std::string, std::string>, StoreError> read_file_contents(Store& store,
                                                                           const std::set<std::string>& hashes,
                                                                           std::int64_t project_id,
                                                                           std::size_t readers);

}  // namespace tavro::store
