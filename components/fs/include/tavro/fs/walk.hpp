#pragma once
// The one depth-first walk of a workspace that scanning, language detection
// and the freshness digest share.

#include <filesystem>
#include <functional>

namespace tavro::fs {

// One entry met by a walk, with its own file type (links are not followed).
struct WalkEntry {
  std::filesystem::path path;
  std::filesystem::file_type type = std::filesystem::file_type::none;
};

// Walks `root` depth first, each folder's entries in the order the file
// system lists them and a folder's contents right after the folder, without
// following links and skipping entries that cannot be read. `skip` is asked
// about every entry below the root (a skipped folder is not entered);
// `on_file` receives every regular file left and ends the walk by returning
// false. A root that is itself a regular file is handed to `on_file` alone.
// The walk keeps its own stack, so no depth of nesting can exhaust the
// thread's stack.
void walk_depth_first(const std::filesystem::path& root,
                      const std::function<bool(const WalkEntry&)>& skip,
                      const std::function<bool(const WalkEntry&)>& on_file);

}  // namespace tavro::fs
