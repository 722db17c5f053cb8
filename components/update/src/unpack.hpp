#pragma once

#include <filesystem>

#include "tavro/base/expected.hpp"
#include "tavro/update/errors.hpp"

namespace tavro::update {

// Unpacks a bundle archive into `into` (emptied first, mode 0700). Every
// entry must lie under one top-level "*.app" folder: absolute names, ".."
// components, hard links, device files and other special files, symbolic
// links whose target is absolute or leaves the bundle, more than 100,000
// entries or more than 4 GiB of content are refused. Nothing is written
// through a symbolic link. On refusal `into` is removed and the error is Io
// naming the archive.
Expected<void, Error> unpack_bundle_archive(const std::filesystem::path& archive, const std::filesystem::path& into);

}  // namespace tavro::update
