#include "private_file_system.hpp"

#include <sys/stat.h>

namespace tavro::store {

duckdb::unique_ptr<duckdb::FileHandle> PrivateFileSystem::OpenFile(const std::string& path,
                                                                   duckdb::FileOpenFlags flags,
                                                                   duckdb::optional_ptr<duckdb::FileOpener> opener) {
  auto handle = duckdb::LocalFileSystem::OpenFile(path, flags, opener);
  // The engine creates files with the process's default mode. They are
  // narrowed right after creation; the data folder is private already, so
  // the moment in between exposes nothing.
  if (handle && (flags.CreateFileIfNotExists() || flags.OverwriteExistingFile())) {
    ::chmod(path.c_str(), 0600);
  }
  return handle;
}

void PrivateFileSystem::CreateDirectory(const std::string& directory,
                                        duckdb::optional_ptr<duckdb::FileOpener> opener) {
  struct stat info {};
  const bool existed = ::stat(directory.c_str(), &info) == 0;
  duckdb::LocalFileSystem::CreateDirectory(directory, opener);
  if (!existed) ::chmod(directory.c_str(), 0700);
}

}  // namespace tavro::store
