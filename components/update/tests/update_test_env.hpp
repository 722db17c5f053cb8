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

namespace tavro::update::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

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
