#pragma once
// Temporary folders for tests. Every test makes its own, so tests share no
// files and may run in parallel; a folder goes with its owner.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::testing {

// A fresh folder "tavro-TAG-XXXXXX" under `parent` (the system's temporary
// folder by default), named by its canonical path and removed with everything
// in it on destruction, read-only entries included.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test", const std::filesystem::path& parent = {});
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// A fresh folder as TempDir makes it, kept until the test process ends: for
// helpers that hand out a bare path.
std::filesystem::path make_temp_dir(std::string_view tag);

// Writes `text` to `path`, creating its folders; the bytes as given.
void write_file(const std::filesystem::path& path, std::string_view text);

// The bytes of the file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tavro::testing
