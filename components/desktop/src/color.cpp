/*
 * Turns a packed colour word, red in the lowest byte and alpha in the highest, into a QColor by
 * way of HSL; the two-argument form first applies its alpha to the word.
 */
#include "tavro/desktop/color.hpp"

#include <algorithm>
#include <cmath>

#include "tavro/design/theme.hpp"

namespace tavro::desktop {

QColor color(std::uint32_t word) {
  const float r = static_cast<float>(word & 0xff) / 255.0f;
  const float g = static_cast<float>((word >> 8) & 0xff) / 255.0f;
  const float b = static_cast<float>((word >> 16) & 0xff) / 255.0f;
  const std::uint32_t alpha_byte = word >> 24;
  const float max = std::max({r, g, b}), min = std::min({r, g, b});
  const float l = (max + min) / 2;
  float h = 0, s = 0;
  // Greys skip this, as d would be zero; their hue and saturation stay 0.
  if (max != min) {
    const float d = max - min;
    s = l < 0.5f ? d / (2 * l) : d / (2 - 2 * l);
    if (max == r) {
      // fmod keeps the sign, so a red with more blue than green comes out negative; adding 6 wraps
      // -1 to 5.
      float m = std::fmod((g - b) / d, 6.0f);
      if (m < 0) m += 6;
      h = m / 6;
    } else if (max == g) {
      h = ((b - r) / d + 2) / 6;
    } else {
      h = ((r - g) / d + 4) / 6;
    }
  }
  if (l == 0 || l == 1) s = 0;
  const float a = alpha_byte == 255 ? 1.0f : static_cast<float>(alpha_byte) / 255.0f;
  return QColor::fromHslF(std::clamp(h, 0.0f, 1.0f), std::clamp(s, 0.0f, 1.0f), l, a);
}

QColor color(std::uint32_t word, float alpha) { return color(design::with_alpha(word, alpha)); }

}  // namespace tavro::desktop
