/*
 * Hands GoogleTest the offscreen application at static initialization, so it is set up before the
 * first test runs.
 */
#include "fake_data.hpp"

namespace {
const auto* const kOffscreen = ::testing::AddGlobalTestEnvironment(new tavro::desktop::testing::OffscreenApp);
}
