#pragma once
// Every self-update test trusts the test certificate only and has its own
// home folder; the environment is restored afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "release_server.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/base/testing/scoped_env.hpp"

namespace tavro::update::testing {

using tavro::testing::ScopedEnv;
class UpdateEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TAVRO_UPDATE_CA_FILE", test_certificate().cert.string());
    env_.set("HOME", (home_.path()).string());
  }

  TempDir home_;
  ScopedEnv env_;
};

}  // namespace tavro::update::testing
