#pragma once
// Theme colour words as UI colours.

#include <QColor>

#include <cstdint>

namespace tavro::desktop {

// A colour word (red in the lowest byte, alpha in the highest) converted
// through hue, saturation and lightness; alpha 255 is exactly opaque.
QColor color(std::uint32_t word);
// The word with its alpha replaced by `alpha` (0 to 1), converted.
QColor color(std::uint32_t word, float alpha);

}  // namespace tavro::desktop
