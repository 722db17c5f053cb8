#pragma once
// A temporary data folder with a database key: TAVRO_HOME and TAVRO_DB_KEY
// point at it while it lives and are restored when it goes, then the folder
// is removed.

#include <filesystem>
#include <string>
#include <string_view>

#include "tavro/testing/scoped_env.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace tavro::testing {

// The 64 hex digits of test key number `n` (key 7 unless a test needs two).
std::string test_key_hex(int n = 7);

class TempHome {
 public:
  // TAVRO_HOME is the temporary folder itself, or its `subfolder` when one is
  // named (the folder then also holds the test's repositories).
  explicit TempHome(std::string_view tag = "home", std::string_view subfolder = {}, int key = 7);

  // The temporary folder.
  const std::filesystem::path& root() const { return dir_.path(); }
  // The data folder TAVRO_HOME names.
  const std::filesystem::path& home() const { return home_; }
  // The default store's file in the data folder.
  std::filesystem::path db_path() const { return home_ / "data" / "storepool.bin"; }
  const std::string& key() const { return key_; }
  // Further variables of the test, restored with TAVRO_HOME and TAVRO_DB_KEY.
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;  // first made, last removed: after the variables are restored
  std::filesystem::path home_;
  std::string key_;
  ScopedEnv env_;
};

}  // namespace tavro::testing
