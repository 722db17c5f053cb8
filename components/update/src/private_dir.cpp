/*
 * Makes sure a folder exists and belongs to the effective user, creating missing parents by
 * recursion. A parent that already exists is merely looked up with stat(), so it may be a link or
 * belong to someone else.
 */
#include "private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::update {

Expected<void, Error> ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return unexpected(Error::io_errno(dir));
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      struct stat parent_st {};
      if (::stat(parent.c_str(), &parent_st) != 0) {
        if (errno != ENOENT) return unexpected(Error::io_errno(parent));
        TAVRO_TRY(ensure_private_dir(parent));
      }
    }
    // EEXIST means someone else created it in the meantime; the lstat() below then judges whatever
    // lies there now.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(Error::io_errno(dir));
    if (::lstat(dir.c_str(), &st) != 0) return unexpected(Error::io_errno(dir));
  }
  auto refuse = [&dir](const char* why) { return unexpected(Error(Error::Io{dir, {}, why})); };
  if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse("is not a folder");
  if (st.st_uid != ::geteuid()) return refuse("is owned by another user");
  return {};
}

}  // namespace tavro::update
