#pragma once
// The font files carried in the program, and the families drawn with them.

#include <QString>

#include <array>
#include <span>

#include "tavro/design/theme.hpp"

namespace tavro::desktop {

// Sans Regular, Sans SemiBold, Mono Regular, Mono Bold (WOFF).
std::array<std::span<const char>, 4> embedded_fonts();

inline QString sans() { return QString::fromLatin1(design::kSansFamily); }
inline QString mono() { return QString::fromLatin1(design::kMonoFamily); }

}  // namespace tavro::desktop
