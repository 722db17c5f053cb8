/*
 * Checks the presets against each other and against fixed values, partly by reading a theme's
 * memory as 32 colour words, which ties these tests to the field order of the struct.
 */
#include <gtest/gtest.h>

#include "tavro/design/theme.hpp"

namespace tavro::design {
namespace {

TEST(Theme, DarkAndLightDifferOnlyInColoursAndTheDarkFlag) {
  Theme dark = Theme::dark_theme();
  const Theme light = Theme::light_theme();
  EXPECT_TRUE(dark.dark);
  EXPECT_FALSE(light.dark);
  EXPECT_NE(dark.background, light.background);
  // Copy the light colours over the dark theme: what is left must be equal.
  Theme mixed = light;
  mixed.dark = true;
  Theme numbers_of_dark = dark;
  // Works only while the 32 colours are the first fields of Theme with nothing between them; a
  // colour added or moved means changing this count and the one in the opacity test.
  std::copy_n(reinterpret_cast<const std::uint32_t*>(&light), 32,
              reinterpret_cast<std::uint32_t*>(&numbers_of_dark));
  EXPECT_EQ(numbers_of_dark, mixed);
  EXPECT_EQ(dark.body, (TextStyle{14, 20, 0, false}));
  EXPECT_EQ(dark.code, (TextStyle{14, 20, 0, true}));
  EXPECT_EQ(font_weight(dark.title.weight), 600);
}

TEST(Theme, ColourWordsKeepRedInTheLowestByteAndEveryColourIsOpaque) {
  const Theme light = Theme::light_theme();
  EXPECT_EQ(light.background, 0xffeff2f3u);  // #f3f2ef
  const auto* words = reinterpret_cast<const std::uint32_t*>(&light);
  // The top byte is alpha; the index is printed to show which colour failed.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(words[i] >> 24, 0xffu) << i;
  EXPECT_EQ(light.accent, light.blue);
  EXPECT_EQ(light.ink_code, light.ink);
  EXPECT_EQ(with_alpha(light.background, 0.5f), 0x80eff2f3u);
}

TEST(Theme, TogglingTwiceGivesTheFirstThemeBack) {
  for (const Theme& t : {Theme::dark_theme(), Theme::light_theme()}) {
    // Guards the next check, which would also pass if toggling did nothing.
    EXPECT_NE(t.toggled(), t);
    EXPECT_EQ(t.toggled().toggled(), t);
  }
}

TEST(Theme, SyntaxColoursByHighlightKind) {
  const Theme t = Theme::dark_theme();
  struct Case { std::uint8_t kind; std::uint32_t want; };
  const Case cases[] = {{0, 0}, {1, t.syntax_keyword}, {4, t.syntax_number}, {7, 0},
                        {10, t.syntax_number}, {13, t.syntax_property}, {14, 0}};
  // The cast prints the kind as a number, since a std::uint8_t would be streamed as a character.
  for (const Case& c : cases) EXPECT_EQ(t.syntax_colour(c.kind), c.want) << int(c.kind);
}

}  // namespace
}  // namespace tavro::design
