#include "tavro/fs/project_path.hpp"

#include <filesystem>
#include <vector>

namespace tavro::fs {
namespace {

// The path's named components: "", "." and the root separator do not count,
// so "/w/p/", "/w/./p" and "/w//p" name the same folder.
std::vector<std::string> named_parts(std::string_view text) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(text)) {
    if (!part.empty() && part != "." && part != "/") parts.push_back(part.string());
  }
  return parts;
}

}  // namespace

std::string project_relative_path(std::string_view root, std::string_view stored) {
  if (!root.starts_with('/') || !stored.starts_with('/')) return std::string(stored);
  const std::vector<std::string> base = named_parts(root);
  const std::vector<std::string> parts = named_parts(stored);
  if (parts.size() <= base.size()) return std::string(stored);
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (parts[i] != base[i]) return std::string(stored);
  }
  std::string out;
  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace tavro::fs
