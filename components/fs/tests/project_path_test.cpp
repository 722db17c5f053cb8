/*
 * Checks, case by case, which stored paths are shortened to the part below the root and which come
 * back unchanged.
 */
#include "tavro/fs/project_path.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ProjectRelativePath, StoredPathsBelowTheRootLoseItAndOthersStayAsStored) {
  struct Case {
    const char* name;
    const char* root;
    const char* stored;
    const char* shown;
  };
  // Whole components are compared, so "/w/p" does not match "/w/project". The root "/" has no
  // named component and takes away just the leading separator, while the root itself is returned
  // as stored because nothing would be left of it.
  const Case cases[] = {
      {"file at the root", "/w/http", "/w/http/server.go", "server.go"},
      {"nested file", "/w/p", "/w/p/http/server.go", "http/server.go"},
      {"root with a trailing separator", "/w/p/", "/w/p/a.go", "a.go"},
      {"doubled separator after the root", "/w/p", "/w/p//a.go", "a.go"},
      {"already relative", "/w/p", "http/server.go", "http/server.go"},
      {"sibling sharing the root's prefix", "/w/p", "/w/project/a.go", "/w/project/a.go"},
      {"outside the root", "/w/p", "/elsewhere/a.go", "/elsewhere/a.go"},
      {"the root itself", "/w/p", "/w/p", "/w/p"},
      {"no root known", "", "/w/p/a.go", "/w/p/a.go"},
      {"filesystem root", "/", "/a/b.go", "a/b.go"},
      {"dot component in the root", "/w/./p", "/w/p/a/./b.go", "a/b.go"},
      {"relative root", "w/p", "/w/p/a.go", "/w/p/a.go"},
      {"empty stored path", "/w/p", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tavro::fs::project_relative_path(c.root, c.stored), c.shown) << c.name;
}

}  // namespace
