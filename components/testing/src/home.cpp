/*
 * Builds a TempHome by pointing TAVRO_HOME and TAVRO_DB_KEY at its folder and key.
 */
#include "tavro/testing/home.hpp"

#include <cstdio>

namespace tavro::testing {

// Zero-padded to 64 digits: 26 gives 62 zeros and then 1a.
std::string test_key_hex(int n) {
  char digits[65];
  std::snprintf(digits, sizeof digits, "%064x", n);
  return digits;
}

TempHome::TempHome(std::string_view tag, std::string_view subfolder, int key)
    : dir_(tag), home_(subfolder.empty() ? dir_.path() : dir_.path() / subfolder), key_(test_key_hex(key)) {
  env_.set("TAVRO_HOME", home_.string());
  env_.set("TAVRO_DB_KEY", key_);
}

}  // namespace tavro::testing
