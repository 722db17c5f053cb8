/*
 * Builds the two colour themes and answers small lookups on them. Each factory fills in its own
 * colours and dark flag, then passes the value through one helper that sets the sizes, spacing and
 * text styles, so those numbers cannot drift apart between the themes. Nothing is cached or
 * shared: each call returns a fresh value. Colours are packed words with red in the lowest byte
 * and alpha in the highest, which the alpha helper relies on.
 */
#include "tavro/design/theme.hpp"

#include <cmath>

namespace tavro::design {

// Maps the small weight index kept in a text style to a font weight. Unknown indexes fall back to
// 400, so the title's 2 gives 600 and the body's 0 gives 400.
int font_weight(std::uint8_t weight) {
  switch (weight) {
    case 1: return 500;
    case 2: return 600;
    default: return 400;
  }
}

namespace {

// Everything but the colours and the dark flag is shared by both themes.
Theme with_shared_tokens(Theme t) {
  t.sizes = {24, 32, 12, 16, 20, 24};
  t.scale = {1, 2, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 160};
  t.space = {4, 8, 16, 24, 32};
  t.radius = {0, 2, 9999};
  t.extra = {70, 150, 240};
  // In each style the third value is an index for font_weight, not a weight itself, and the last
  // one makes family() pick the monospace font.
  t.title = {28, 36, 2, false};
  t.heading = {20, 28, 1, false};
  t.subheading = {16, 24, 1, false};
  t.body = {14, 20, 0, false};
  t.code = {14, 20, 0, true};
  t.small = {12, 16, 0, false};
  t.rounded = true;
  return t;
}

}  // namespace

Theme Theme::dark_theme() {
  Theme t{};
  t.red = rgb(0xff5d63); t.orange = rgb(0xff8b3f); t.purple = rgb(0xb170ff);
  t.blue = rgb(0x4d8bfe); t.green = rgb(0x3ad498); t.cyan = rgb(0x4fb8e8);
  t.background = rgb(0x161616); t.surface = rgb(0x1c1c1c); t.panel = rgb(0x262626);
  t.raised = rgb(0x2c2c2c); t.hover = rgb(0x353535);
  t.border_strong = rgb(0x525252); t.border = rgb(0x393939);
  t.ink = rgb(0xf4f4f4); t.ink_secondary = rgb(0xc6c6c6); t.ink_muted = rgb(0x8d8d8d);
  t.ink_faint = rgb(0x6f6f6f); t.ink_code = rgb(0xf4f4f4);
  // The accent repeats blue, as ink_code repeats ink, by value; changing one does not change the
  // other.
  t.accent = rgb(0x4d8bfe); t.accent_strong = rgb(0x78a9ff); t.on_accent = rgb(0x161616);
  t.syntax_keyword = rgb(0x8ea1d6); t.syntax_string = rgb(0xa4be82); t.syntax_comment = rgb(0x6e6b64);
  t.syntax_number = rgb(0xc2a578); t.syntax_type = rgb(0x7eb3b0); t.syntax_function = rgb(0x82a9c4);
  t.syntax_operator = rgb(0x807c72); t.syntax_punctuation = rgb(0x66625a);
  t.syntax_attribute = rgb(0x94adbe); t.syntax_tag = rgb(0xc89d80); t.syntax_property = rgb(0xa898be);
  t.dark = true;
  return with_shared_tokens(t);
}

Theme Theme::light_theme() {
  Theme t{};
  t.red = rgb(0xef3f45); t.orange = rgb(0xff6817); t.purple = rgb(0x9b4df4);
  t.blue = rgb(0x2f6fed); t.green = rgb(0x15b37a); t.cyan = rgb(0x1b9ad6);
  t.background = rgb(0xf3f2ef); t.surface = rgb(0xeeece8); t.panel = rgb(0xf8f8f6);
  t.raised = rgb(0xfdfdfb); t.hover = rgb(0xeae8e3);
  t.border_strong = rgb(0xe2e0d9); t.border = rgb(0xdcd9d2);
  t.ink = rgb(0x252523); t.ink_secondary = rgb(0x4f4d47); t.ink_muted = rgb(0x8d8a84);
  t.ink_faint = rgb(0xb9b5ad); t.ink_code = rgb(0x252523);
  t.accent = rgb(0x2f6fed); t.accent_strong = rgb(0x1c5cd8); t.on_accent = rgb(0xffffff);
  t.syntax_keyword = rgb(0x5b6eb0); t.syntax_string = rgb(0x6f885a); t.syntax_comment = rgb(0xa09d94);
  t.syntax_number = rgb(0xa87a4d); t.syntax_type = rgb(0x4f8282); t.syntax_function = rgb(0x3f607a);
  t.syntax_operator = rgb(0x8a857b); t.syntax_punctuation = rgb(0x9e9a91);
  t.syntax_attribute = rgb(0x69829a); t.syntax_tag = rgb(0xa67255); t.syntax_property = rgb(0x6f6482);
  t.dark = false;
  return with_shared_tokens(t);
}

// Looks at the dark flag alone and builds the other preset from scratch, so changes made to this
// theme's fields are not carried over.
Theme Theme::toggled() const { return dark ? light_theme() : dark_theme(); }

const char* Theme::family(const TextStyle& style) { return style.monospace ? kMonoFamily : kSansFamily; }

// Kinds 4 and 10 share the number colour. Kinds without a colour, such as 0, 7 or 14, give 0,
// which differs from every opaque colour word because its alpha is zero.
std::uint32_t Theme::syntax_colour(std::uint8_t kind) const {
  switch (kind) {
    case 1: return syntax_keyword;
    case 2: return syntax_string;
    case 3: return syntax_comment;
    case 4: case 10: return syntax_number;
    case 5: return syntax_type;
    case 6: return syntax_function;
    case 8: return syntax_operator;
    case 9: return syntax_punctuation;
    case 11: return syntax_attribute;
    case 12: return syntax_tag;
    case 13: return syntax_property;
    default: return 0;
  }
}

std::uint32_t with_alpha(std::uint32_t word, float alpha) {
  const float a = alpha < 0.0f ? 0.0f : (alpha > 1.0f ? 1.0f : alpha);
  // Rounds to the nearest step instead of truncating: 0.5 gives 127.5, hence 128 (0x80). The clamp
  // above keeps the result within one byte, so the shift loses nothing.
  const auto byte = static_cast<std::uint32_t>(std::lround(a * 255.0f));
  return (word & 0x00ffffffu) | (byte << 24);
}

}  // namespace tavro::design
