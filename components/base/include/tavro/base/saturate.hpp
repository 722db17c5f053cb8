#pragma once
// Saturating arithmetic for counts and sizes: a value that does not fit
// stops at the nearest end of the target's range instead of wrapping, so
// that a huge input reads as "at least this many" and never as a small one.

#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>

namespace tavro::sat {

// `value` in `To`: below its least value, the least; above its most, the most.
// Signed and unsigned compare by value, so a negative `value` in an unsigned
// `To` is 0.
template <std::integral To, std::integral From>
constexpr To narrow(From value) {
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// a + b, at most 2^32-1.
constexpr std::uint32_t add(std::uint32_t a, std::uint64_t b) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return b > kMax - a ? kMax : a + static_cast<std::uint32_t>(b);
}

// counter += amount, stopping at 2^32-1.
constexpr void add_to(std::uint32_t& counter, std::uint64_t amount) { counter = add(counter, amount); }

// ++counter, stopping at 2^32-1.
constexpr void increment(std::uint32_t& counter) { counter = add(counter, 1); }

}  // namespace tavro::sat
