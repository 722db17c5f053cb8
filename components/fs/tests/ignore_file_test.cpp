/*
 * Checks how the ignore file is turned into patterns, writing real files into a temporary folder
 * that is fresh for each test. One table covers trimming, comments, line ends and encoding, and a
 * second test covers roots without a usable file.
 */
#include "tavro/fs/ignore_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tavro/testing/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using Patterns = std::vector<std::string>;

class TavroignoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("ignore");
    root_ = dir_->path();
  }
  void TearDown() override { dir_.reset(); }

  // Opening the stream truncates the file, so each case replaces the one before.
  void write(const std::string& content) {
    std::ofstream(root_ / ".tavroignore", std::ios::binary) << content;
  }

  // Optional because the folder is made in SetUp and removed in TearDown, not with the fixture.
  std::optional<tavro::testing::TempDir> dir_;
  stdfs::path root_;
};

TEST_F(TavroignoreTest, ReadsPatternsInFileOrder) {
  struct Case {
    const char* name;
    std::string content;
    Patterns expected;
  };
  // In the invalid UTF-8 case the good first line is lost too, since the text is checked as a
  // whole.
  const std::vector<Case> cases = {
      {"blank and comment lines dropped, trimmed",
       "dist\n\n   # generated\n  build/out  \n", {"dist", "build/out"}},
      {"crlf same as lf", "dist\r\nbuild/out\r\n", {"dist", "build/out"}},
      {"hash after text is part of the pattern", "vendor # old\n", {"vendor # old"}},
      {"duplicates kept", "gen\ngen\n", {"gen", "gen"}},
      {"last line needs no terminator", "a\nb", {"a", "b"}},
      {"special characters have no meaning", "!keep\n*.pb.go\n", {"!keep", "*.pb.go"}},
      {"unicode white space trimmed", "\xC2\xA0" "docs\xE3\x80\x80\n\t\n", {"docs"}},
      {"byte order mark dropped before the first pattern", "\xEF\xBB\xBF.pb.go\n_gen\n", {".pb.go", "_gen"}},
      {"empty file", "", {}},
      {"invalid utf-8 reads as empty", "dist\n\xFF\xFE\n", {}},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(tavro::fs::read_tavroignore(root_), c.expected) << c.name;
  }
}

TEST_F(TavroignoreTest, MissingFileOrFolderGivesEmptyList) {
  EXPECT_TRUE(tavro::fs::read_tavroignore(root_).empty());
  // A folder of that name exists but is not a regular file.
  stdfs::create_directory(root_ / ".tavroignore");
  EXPECT_TRUE(tavro::fs::read_tavroignore(root_).empty());
  EXPECT_TRUE(tavro::fs::read_tavroignore(root_ / "does-not-exist").empty());
}

}  // namespace
