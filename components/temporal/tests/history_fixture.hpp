#pragma once
// Throw-away git repositories with fixed names and dates, built with the git
// executable, next to an isolated store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavro/testing/git.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/store/db.hpp"

namespace tavro::temporal::testing {

namespace fs = std::filesystem;

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class HistoryTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = home_ / "repo";
    fs::create_directories(repo_);
    ::tavro::testing::set_git_env(env_, {"Ada", "ada@example.com"});
    sh("git init -q -b main . && git config commit.gpgsign false");
  }

  // Runs a script in the repository and returns its standard output; a
  // failing script fails the test.
  std::string sh(const std::string& script, const fs::path& dir = {}) {
    const fs::path cwd = dir.empty() ? repo_ : dir;
    const std::string command = "cd " + quoted(cwd.string()) + " && set -e; " + script;
    std::string out;
    FILE* pipe = popen(("bash -c " + quoted(command) + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "popen failed";
      return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << script << "\n" << out;
    return out;
  }

  void write(const std::string& path, const std::string& text) {
    fs::create_directories((repo_ / path).parent_path());
    std::ofstream(repo_ / path, std::ios::binary) << text;
  }

  // Stages everything and commits at unix time `when` as `author`; returns
  // the new commit's sha.
  std::string commit(std::int64_t when, const std::string& message = "change", const std::string& author = "Ada") {
    const std::string date = "@" + std::to_string(when) + " +0000";
    sh("git add -A && GIT_AUTHOR_NAME=" + quoted(author) + " GIT_AUTHOR_DATE=" + quoted(date) +
       " GIT_COMMITTER_DATE=" + quoted(date) + " git commit -q --allow-empty -m " + quoted(message));
    return head();
  }

  std::string head() { return trimmed(sh("git rev-parse HEAD")); }

  static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  fs::path repo_;
};

}  // namespace tavro::temporal::testing
