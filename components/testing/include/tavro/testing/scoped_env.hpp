#pragma once
// Tests change environment variables the code reads; each change is undone
// when the guard goes, so tests stay independent of their order.

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace tavro::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable set to `value`, or unset when `value` is null.
  ScopedEnv(const char* name, const char* value) {
    if (value != nullptr) {
      set(name, value);
    } else {
      unset(name);
    }
  }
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

}  // namespace tavro::testing
