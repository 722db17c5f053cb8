#pragma once
// Another process holding the store, for the end-to-end tests of what the
// desktop shows while it cannot open the store.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "tavro/desktop/dashboard.hpp"

namespace tavro::desktop::testing {

// Starts `tool --hold` (tools/tavro-sql) keeping the store open for `seconds`;
// whether it got the store. The hold fails at once if it meets the store open
// in this process (the project's background work opens it too), so it is
// started again until it prints its row: from then on it has the store.
inline bool hold_store(const std::filesystem::path& tool, const std::filesystem::path& home, int seconds) {
  const std::filesystem::path printed = home / "hold.out";
  const std::string hold = "'" + tool.string() + "' --hold " + std::to_string(seconds) + " 'SELECT 1' >'" +
                           printed.string() + "' 2>/dev/null &";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < until) {
    std::filesystem::remove(printed);
    if (std::system(hold.c_str()) != 0) return false;
    const auto attempt = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::error_code ec;
    while (!(held = std::filesystem::file_size(printed, ec) > 0 && !ec) && std::chrono::steady_clock::now() < attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return held;
}

// Waits until the store opens again; whether it did.
inline bool wait_for_store(Dashboard& d) {
  const auto free = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!d.data.check_store()) {
    if (std::chrono::steady_clock::now() > free) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace tavro::desktop::testing
