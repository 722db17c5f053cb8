#pragma once

#include <filesystem>

#include "tavro/base/expected.hpp"
#include "tavro/update/errors.hpp"

namespace tavro::update {

// Creates `dir` (and missing parents) with mode 0700 when absent, and checks
// that it is a folder, not a symbolic link, owned by this user: staged files
// are later run, so nobody else may plant or swap them.
Expected<void, Error> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tavro::update
