#pragma once
// The workspace's ignore file: one path pattern per line.

#include <filesystem>
#include <string>
#include <vector>

namespace tavro::fs {

// The patterns of "<root>/.tavroignore" in file order: lines trimmed of
// white space, empty lines and lines starting with '#' dropped, duplicates
// kept. A missing, unreadable or non-UTF-8 file gives an empty list.
std::vector<std::string> read_tavroignore(const std::filesystem::path& root);

}  // namespace tavro::fs
