#include <gtest/gtest.h>

#include <stdexcept>

#include "tavro/base/platform.hpp"

namespace tavro::platform {
namespace {

// Each level holds a kilobyte the compiler cannot fold away.
int deep(int levels) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(levels);
  if (levels == 0) return frame[0];
  return deep(levels - 1) + frame[0] - static_cast<char>(levels) + 1;
}

TEST(OnStackOf, WorkRecursesPastTheUsualStackAndItsThrowReachesTheCaller) {
  int result = -1;
  // About 32 MiB of frames: four times a default thread's stack.
  on_stack_of(64u << 20, [&] { result = deep(32 * 1024); });
  EXPECT_EQ(result, 32 * 1024);
  EXPECT_THROW(on_stack_of(1u << 20, [] { throw std::runtime_error("inside"); }), std::runtime_error);
}

}  // namespace
}  // namespace tavro::platform
