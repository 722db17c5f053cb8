/*
 * Checks integer arithmetic that stops at the limits of a type instead of wrapping. Conversions
 * are proved at compile time by static_assert; the sums run through a table that holds add and
 * add_to to the same results.
 */
#include "tavro/base/saturate.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tavro::sat {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Checked at compile time: both ends, signed into unsigned and back, and the
// values next to each limit.
static_assert(narrow<std::uint32_t>(std::int64_t{-1}) == 0);
static_assert(narrow<std::uint32_t>(std::numeric_limits<std::int64_t>::min()) == 0);
// The limit itself must pass unchanged. One more, in the next line, must stay there, where a plain
// cast would give 0.
static_assert(narrow<std::uint32_t>(std::int64_t{kU32Max}) == kU32Max);
static_assert(narrow<std::uint32_t>(std::int64_t{kU32Max} + 1) == kU32Max);
static_assert(narrow<std::uint32_t>(std::uint64_t{kU32Max} - 1) == kU32Max - 1);
static_assert(narrow<std::uint32_t>(std::numeric_limits<std::uint64_t>::max()) == kU32Max);
static_assert(narrow<std::int32_t>(std::uint64_t{kI32Max} + 1) == kI32Max);
// The same 32 bits read as signed would be -1, so the comparison has to go by value and not by
// bits.
static_assert(narrow<std::int32_t>(std::uint32_t{kU32Max}) == kI32Max);
static_assert(narrow<std::int32_t>(std::int64_t{-5}) == -5);
static_assert(narrow<std::int32_t>(std::numeric_limits<std::int64_t>::min()) ==
              std::numeric_limits<std::int32_t>::min());

TEST(Saturate, SumsStopAtTheLargestCountInsteadOfWrapping) {
  struct Case {
    const char* name;
    std::uint32_t a;
    std::uint64_t b;
    std::uint32_t sum;
  };
  // In the last case 9 plus the largest 64-bit value wraps to 8, so adding first and clamping
  // afterwards would give 8 instead of the limit.
  const Case cases[] = {
      {"small", 2, 3, 5},
      {"reaches the limit exactly", kU32Max - 1, 1, kU32Max},
      {"one past the limit", kU32Max, 1, kU32Max},
      {"amount alone past the limit", 0, std::uint64_t{kU32Max} + 7, kU32Max},
      {"amount that would wrap a 64-bit sum", 9, std::numeric_limits<std::uint64_t>::max(), kU32Max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add(c.a, c.b), c.sum) << c.name;
    std::uint32_t counter = c.a;
    add_to(counter, c.b);
    EXPECT_EQ(counter, c.sum) << c.name;
  }
  // A full counter stays full: increment must not take it back to 0.
  std::uint32_t full = kU32Max;
  increment(full);
  EXPECT_EQ(full, kU32Max);
}

}  // namespace
}  // namespace tavro::sat
