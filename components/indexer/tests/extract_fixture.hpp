#pragma once
// Helpers of the extraction tests: a temporary folder removed at the end of
// the test, and symbol collection over an in-memory source.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavro/indexer/symbols.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace tavro::indexer::testing {

class TempTree {
 public:
  explicit TempTree(const std::string& tag = "extract") : dir_(tag) {}

  const std::filesystem::path& root() const { return dir_.path(); }

  // Writes a file below the root, creating its folders; returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content = "") const {
    const std::filesystem::path path = dir_ / relative;
    ::tavro::testing::write_file(path, content);
    return path;
  }

 private:
  ::tavro::testing::TempDir dir_;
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
