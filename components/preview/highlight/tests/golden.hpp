#pragma once
// Reading fixtures and comparing dumps with their checked-in goldens.
// TAVRO_UPDATE_GOLDENS=1 rewrites a golden from the current output instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tavro::highlight::testing {

inline std::string tests_dir() { return std::string(TAVRO_SOURCE_DIR) + "/components/preview/highlight/tests/"; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string fixture(const std::string& name) { return read_file(tests_dir() + "fixtures/" + name); }

inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = tests_dir() + "goldens/" + name;
  if (std::getenv("TAVRO_UPDATE_GOLDENS")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(read_file(path), actual) << "golden " << name;
}

}  // namespace tavro::highlight::testing
