#pragma once
// A temporary folder for extraction tests, removed at the end of the test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavro::indexer::testing {

class TempTree {
 public:
  explicit TempTree(const std::string& prefix = "tavro-extract") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes a file below the root, creating its folders; returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content = "") const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tavro::indexer::testing
