#pragma once
// The font files carried in the program.

#include <array>
#include <span>

namespace tavro::desktop {

// Sans Regular, Sans SemiBold, Mono Regular, Mono Bold (WOFF).
std::array<std::span<const char>, 4> embedded_fonts();

}  // namespace tavro::desktop
