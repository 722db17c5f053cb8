#pragma once
// How outputs name a stored file: relative to the project's root.

#include <string>
#include <string_view>

namespace tavro::fs {

// The stored path relative to the project root when it lies below the root
// by whole components ("/w/p/http/server.go" under "/w/p" gives
// "http/server.go"); a relative path, a path outside the root, the root
// itself or an empty root leave the stored text unchanged. Both programs
// show every stored path through this one rule, whatever form the index
// kept.
std::string project_relative_path(std::string_view root, std::string_view stored);

}  // namespace tavro::fs
