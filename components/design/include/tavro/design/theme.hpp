#pragma once
// The desktop's design tokens: colours, size scales and text styles of the
// two themes. Colour words hold red in the lowest byte, then green, blue and
// alpha in the highest byte.

#include <array>
#include <cstdint>

namespace tavro::design {

struct TextStyle {
  std::uint16_t size = 0;
  std::uint16_t line_height = 0;
  std::uint8_t weight = 0;  // 0 -> 400, 1 -> 500, 2 -> 600
  bool monospace = false;

  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// The font weight a style's weight byte stands for.
int font_weight(std::uint8_t weight);

inline constexpr const char* kSansFamily = "IBM Plex Sans";
// The monospaced family drawn wherever a style is marked monospace.
inline constexpr const char* kMonoFamily = "IBM Plex Mono";

struct Theme {
  // The six quality dimensions, in order, then surfaces, ink and syntax.
  std::uint32_t red, orange, purple, blue, green, cyan;
  std::uint32_t background, surface, panel, raised, hover;
  std::uint32_t border_strong, border;
  std::uint32_t ink, ink_secondary, ink_muted, ink_faint, ink_code;
  std::uint32_t accent, accent_strong, on_accent;
  std::uint32_t syntax_keyword, syntax_string, syntax_comment, syntax_number, syntax_type,
      syntax_function, syntax_operator, syntax_punctuation, syntax_attribute, syntax_tag,
      syntax_property;

  std::array<std::uint16_t, 6> sizes;
  std::array<std::uint16_t, 15> scale;
  std::array<std::uint16_t, 5> space;
  std::array<std::uint16_t, 3> radius;
  std::array<std::uint16_t, 3> extra;

  TextStyle title, heading, subheading, body, code, small;

  bool dark = false;
  bool rounded = true;  // set in both themes

  static Theme dark_theme();
  static Theme light_theme();

  // The other theme: light when this one is dark, else dark.
  Theme toggled() const;
  // The text family of a style.
  static const char* family(const TextStyle& style);
  // The colour word of a highlight kind; none (0) for "other" and "variable",
  // which keep the surrounding text colour.
  std::uint32_t syntax_colour(std::uint8_t kind) const;

  friend bool operator==(const Theme&, const Theme&) = default;
};

// #rrggbb written as an opaque colour word.
constexpr std::uint32_t rgb(std::uint32_t hex) {
  return 0xff000000u | ((hex & 0xffu) << 16) | (hex & 0xff00u) | ((hex >> 16) & 0xffu);
}

// The colour word with its alpha byte replaced by `alpha` (0 to 1).
std::uint32_t with_alpha(std::uint32_t word, float alpha);

}  // namespace tavro::design
