// Release version parsing and ordering.

#include <gtest/gtest.h>

#include "tavro/update/version.hpp"

namespace tavro::update {
namespace {

// Runs tables of version strings through parse_version and compare. The first test pairs each text
// with whether it must parse and checks the error of those that must not. The second parses pairs
// written lower first and compares them in both directions. The case name is added to failed
// checks, since a loop's line number alone would not tell which row failed.
TEST(Version, ParsingAcceptsStrictSemverAndKeepsTheUntrimmedTextOnFailure) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The two long numbers sit on either side of the limit: 18446744073709551615 is the largest
  // 64-bit unsigned value, and one more must be rejected, not wrapped to 0.
  const Case cases[] = {
      {"plain", "0.1.0", true},
      {"pre-release and build", "0.1.0-preview.16+7", true},
      {"surrounding white space", " \t0.1.0-preview.17\r\n", true},
      {"no-break space around", "\u00a00.1.0\u3000", true},
      {"largest u64 part", "18446744073709551615.0.0", true},
      {"build identifier with leading zeros", "1.0.0+007", true},
      {"hyphen identifiers", "1.0.0-x-y.--", true},
      {"leading v", "v0.1.0", false},
      {"leading zero in core", "01.1.0", false},
      {"leading zero in pre-release number", "1.0.0-preview.016", false},
      {"u64 overflow", "18446744073709551616.0.0", false},
      {"two parts", "1.0", false},
      {"four parts", "1.0.0.0", false},
      {"empty pre-release identifier", "1.0.0-a..b", false},
      {"empty build", "1.0.0+", false},
      {"underscore", "1.0.0-a_b", false},
      {"inner space", "1.0 .0", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_version(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
    // The error may be read only when parsing failed; a bad text that parsed was already reported
    // by the check above.
    if (!c.valid && !parsed) {
      const auto* invalid = parsed.error().get<Error::InvalidVersion>();
      ASSERT_NE(invalid, nullptr) << c.name;
      EXPECT_EQ(invalid->value, c.text) << c.name;
      EXPECT_EQ(parsed.error().display(), "invalid version string");
    }
  }
  auto spaced = parse_version("  0.1.0-preview.17\r\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(to_string(*spaced), "0.1.0-preview.17");
}

TEST(Version, OrderFollowsPrecedenceThenBuildMetadata) {
  struct Case {
    const char* name;
    const char* lower;
    const char* higher;
  };
  // Several rows would come out reversed under another rule: as text 0.10.0 sorts before 0.9.0,
  // and ignoring case alpha sorts before Beta. The two largest majors differ by 1, which a double
  // could not tell apart.
  const Case cases[] = {
      {"release above its pre-release", "0.1.0-preview.16", "0.1.0"},
      {"build metadata breaks a tie", "0.1.0-preview.16", "0.1.0-preview.16+7"},
      {"numeric parts by value", "0.9.0", "0.10.0"},
      {"patch", "1.0.1", "1.0.2"},
      {"numeric pre-release by value", "1.0.0-preview.9", "1.0.0-preview.10"},
      {"numeric below alphanumeric", "1.0.0-1", "1.0.0-alpha"},
      {"alphanumeric in byte order", "1.0.0-Beta", "1.0.0-alpha"},
      {"shorter pre-release list lower", "1.0.0-alpha", "1.0.0-alpha.1"},
      {"build numeric by value despite leading zeros", "1.0.0+9", "1.0.0+010"},
      {"equal build values: fewer digits lower", "1.0.0+7", "1.0.0+007"},
      {"shorter build list lower", "1.0.0+a", "1.0.0+a.b"},
      {"largest major", "18446744073709551614.0.0", "18446744073709551615.0.0"},
  };
  for (const Case& c : cases) {
    auto lower = parse_version(c.lower);
    auto higher = parse_version(c.higher);
    ASSERT_TRUE(lower && higher) << c.name;
    EXPECT_TRUE(compare(*lower, *higher) < 0) << c.name;
    // The swapped call catches a compare that answers "less" whatever the order.
    EXPECT_TRUE(compare(*higher, *lower) > 0) << c.name;
  }
  // Outer spaces are not part of the version, so both the ordering and == must call these two
  // equal.
  auto a = parse_version("0.1.0-preview.16+7");
  auto b = parse_version(" 0.1.0-preview.16+7 ");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(compare(*a, *b) == 0);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace tavro::update
