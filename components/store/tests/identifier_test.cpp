#include "tavro/store/identifier.hpp"

#include <gtest/gtest.h>

namespace tavro::store {
namespace {

TEST(ExpandIdentifier, WordBreakTable) {
  const struct {
    const char* input;
    const char* words;
  } cases[] = {
      {"parseJSONRequest2Fast", "parse json request 2 fast"},
      {"XMLFileReader", "xml file reader"},
      {"getURLForID", "get url for id"},
      {"IOError", "io error"},
      {"JSON2Value", "json 2 value"},
      {"MyAPI", "my api"},
      {"APIs", "ap is"},
      {"iOS", "i os"},
      {"fooBAR", "foo bar"},
      {"ABC", "abc"},
      {"getX", "get x"},
      {"snake_case_name", "snake case name"},
      {"__init__", "init"},
      {"foo.bar", "foo bar"},
      {"page2", "page 2"},
      {"a1b2", "a 1 b 2"},
      {"utf8Decoder", "utf 8 decoder"},
      {"x86_64", "x 86 64"},
      {"Base64Encode", "base 64 encode"},
      {"SHA256sum", "sha 256 sum"},
      {"k8sClient", "k 8 s client"},
      {"\xC3\x89" "coleNormale", "\xC3\xA9" "cole normale"},
      {"___", ""},
      {"", ""},
      {"._-$:", ""},
      {"a__b", "a b"},
      {"a-.-b", "a b"},
      // A non-ASCII digit (Arabic-Indic three) separates like an underscore.
      {"ab\xD9\xA3" "cd", "ab cd"},
      // U+0080..U+00A9 are separators; U+00AA (feminine ordinal) is a letter.
      {"a\xC2\xA9" "b", "a b"},
      {"x\xC2\xAA", "x\xC2\xAA"},
      // Capital I with dot above lower-cases to two characters; capital sigma
      // always becomes the ordinary small sigma.
      {"\xC4\xB0" "stanbul", "i\xCC\x87" "stanbul"},
      {"ab\xCE\xA3", "ab \xCF\x83"},
      // Ideographs are caseless letters and join the word before them.
      {"fooBar\xE5\xAD\x97", "foo bar\xE5\xAD\x97"},
      // Invalid UTF-8 never reaches the result.
      {"ab\xFF" "cd", "ab cd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_identifier(c.input), c.words) << c.input;
  }
}

TEST(ExpandText, SplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(expand_text("  parse JSONValue\tnow __ ok "), "parse json value now ok");
  EXPECT_EQ(expand_text(""), "");
  EXPECT_EQ(expand_text(" \t\n\v\f\r"), "");
  // No-break space, ideographic space and line separator split pieces.
  EXPECT_EQ(expand_text("getX\xC2\xA0" "setY\xE3\x80\x80" "IOError\xE2\x80\xA8" "a"), "get x set y io error a");
  EXPECT_EQ(expand_text("___ ..."), "");
}

}  // namespace
}  // namespace tavro::store
