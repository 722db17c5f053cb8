#include "tavro/fs/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FsText, LossyUtf8ReplacesInvalidSequences) {
  EXPECT_EQ(tavro::fs::lossy_utf8("plain"), "plain");
  EXPECT_EQ(tavro::fs::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement character.
  EXPECT_EQ(tavro::fs::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  // Surrogates encoded in UTF-8 are invalid.
  EXPECT_FALSE(tavro::fs::is_valid_utf8("\xED\xA0\x80"));
  EXPECT_TRUE(tavro::fs::is_valid_utf8("\xE2\x82\xAC"));
}

TEST(FsText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(tavro::fs::trim_whitespace(" \t x y \r\n"), "x y");
  EXPECT_EQ(tavro::fs::trim_whitespace("\xE2\x80\x83" "\xC3\xA9" "\xE2\x80\xA8"), "\xC3\xA9");
  EXPECT_EQ(tavro::fs::trim_whitespace("   "), "");
}

}  // namespace
