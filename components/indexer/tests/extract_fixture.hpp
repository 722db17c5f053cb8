#pragma once
// Helpers of the extraction tests: a temporary folder removed at the end of
// the test, and symbol collection over an in-memory source.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavro/indexer/symbols.hpp"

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

// Every symbol of the source, collected under the given package path.
inline std::vector<syntax::SyntaxSymbol> collect(syntax::SyntaxLanguage language,
                                                 const std::string& source,
                                                 const std::string& package = "p") {
  auto parse = syntax::parse_file(language, {}, "unused", source);
  EXPECT_TRUE(parse.has_value());
  std::vector<syntax::SyntaxSymbol> out;
  if (!parse) return out;
  syntax::SymbolCtx ctx(package, source, language,
                        [&out](syntax::SyntaxSymbol&& symbol) { out.push_back(std::move(symbol)); });
  ctx.collect(parse->root());
  return out;
}

}  // namespace tavro::indexer::testing
