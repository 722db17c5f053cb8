/*
 * Clamps unsigned 64-bit counts to the 32-bit maximum, so 2147483648 becomes 2147483647 in the
 * signed form instead of a negative number; unsigned input needs no lower bound.
 */
#pragma once
// Saturating conversions for the metric counts.

#include <cstdint>
#include <limits>

namespace tavro::metrics {

inline std::int32_t saturate_i32(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(value > max ? max : value);
}

inline std::uint32_t saturate_u32(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(value > max ? max : value);
}

}  // namespace tavro::metrics
