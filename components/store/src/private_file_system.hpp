#pragma once
// The engine's access to local files, with everything it creates private to
// the user: the database, its write-ahead log and its spill files hold the
// user's code (encrypted, but still nobody else's business).

#include <string>

#include "duckdb.hpp"
#include "duckdb/common/local_file_system.hpp"
#include "duckdb/common/virtual_file_system.hpp"

namespace tavro::store {

class PrivateFileSystem final : public duckdb::LocalFileSystem {
 public:
  using duckdb::LocalFileSystem::OpenFile;

  // Files opened for creation or truncation end up 0600.
  duckdb::unique_ptr<duckdb::FileHandle> OpenFile(const std::string& path, duckdb::FileOpenFlags flags,
                                                  duckdb::optional_ptr<duckdb::FileOpener> opener) override;
  // A folder it creates (the spill folder) is 0700.
  void CreateDirectory(const std::string& directory, duckdb::optional_ptr<duckdb::FileOpener> opener) override;
};

}  // namespace tavro::store
