/*
 * Creates uniquely named folders and removes them again even when a test took permissions away.
 * TempDir does the work for one owner; make_temp_dir keeps such objects in a static list. The file
 * helpers are independent of both.
 */
#include "tavro/testing/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tavro::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag, const fs::path& parent) {
  const fs::path under = parent.empty() ? fs::temp_directory_path() : parent;
  std::string pattern = (under / ("tavro-" + std::string(tag) + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  // A test may leave folders it made read-only; the owner may always remove.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links; without the second check, a link's target outside the folder
    // would have its permissions changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // Takes effect before the iterator enters this folder, which happens on the next increment.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path make_temp_dir(std::string_view tag) {
  // Destroyed when the process exits, which removes the folders.
  static std::mutex guard;
  static std::vector<std::unique_ptr<TempDir>> kept;
  auto dir = std::make_unique<TempDir>(tag);
  fs::path path = dir->path();
  const std::lock_guard<std::mutex> lock(guard);
  kept.push_back(std::move(dir));
  return path;
}

void write_file(const fs::path& path, std::string_view text) {
  // A bare file name has no parent to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tavro::testing
