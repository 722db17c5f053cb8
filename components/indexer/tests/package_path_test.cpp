/*
 * Checks how a file path, with the manifests above it, gives a package, a module and a grammar,
 * along with the small text rules around that. The package test first writes manifests into a
 * temporary tree and then parses the table's rows one by one below it, so a row and its manifest
 * must change together. The remaining tests call single helpers with short inputs.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "extract_fixture.hpp"
#include "tavro/indexer/language.hpp"
#include "tavro/indexer/syntax.hpp"

namespace {

namespace stdfs = std::filesystem;
using tavro::indexer::Language;
using tavro::indexer::syntax::SyntaxLanguage;
using tavro::indexer::testing::TempTree;
namespace syntax = tavro::indexer::syntax;

struct PackageCase {
  const char* relative;  // below the workspace root
  const char* source;
  const char* package;
  const char* module;
};

// Each module here is the package cut at its first separator, whichever that is: "acme.lib/m/x"
// gives "acme" at the dot, "acme/shop" at the slash.
std::vector<PackageCase> package_cases() {
  return {
      // Go: the nearest go.mod names the module; folders below it extend it.
      {"shop/internal/cart/cart.go", "package cart\n", "acme/shop/internal/cart", "acme"},
      {"shop/main.go", "package main\n", "acme/shop", "acme"},
      {"lib/x/y.go", "package y\n", "acme.lib/m/x", "acme"},
      // Go without go.mod: the package clause, else the relative path.
      {"loose/util/u.go", "// comment\npackage util\n", "util", "util"},
      {"loose/noclause/n.go", "", "loose.noclause.n", "loose"},
      // Rust with a Cargo package name: dashes become underscores.
      {"app/src/lib.rs", "", "my_app", "my_app"},
      {"app/src/main.rs", "", "my_app", "my_app"},
      {"app/src/net/mod.rs", "", "my_app.net", "my_app"},
      {"app/src/net/tcp.rs", "", "my_app.net.tcp", "my_app"},
      {"app/src/bin/main.rs", "", "my_app.bin", "my_app"},
      {"app/tests/api.rs", "", "my_app.tests.api", "my_app"},
      {"app/build.rs", "", "my_app.build", "my_app"},
      // Rust without a package name: the relative rule keeps ".rs".
      {"tools/gen.rs", "", "tools.gen.rs", "tools"},
      {"ws/src/a.rs", "", "ws.src.a.rs", "ws"},          // workspace-only manifest
      {"inherit/src/b.rs", "", "inherit.src.b.rs", "inherit"},  // name.workspace = true
      // Python.
      {"app/models/user.py", "", "app.models.user", "app"},
      {"app/models/__init__.py", "", "app.models", "app"},
      {"__init__.py", "", "python", "python"},
      // TypeScript: only a final index segment is dropped.
      {"src/components/button.tsx", "", "src.components.button", "src"},
      {"src/components/index.ts", "", "src.components", "src"},
      {"index.ts", "", "index", "index"},
      {"lib/indexing/a.ts", "", "lib.indexing.a", "lib"},
      {"lib/reindex.ts", "", "lib.reindex", "lib"},
      {"types/api.d.ts", "", "types.api.d", "types"},
  };
}

TEST(PackagePath, DerivesPackageAndModulePerLanguage) {
  TempTree tree;
  // The comment and the module line without a name must be passed over, and the carriage return
  // must stay out of the name, or shop/main.go would not give "acme/shop".
  tree.write("shop/go.mod", "// shop\r\nmodule   \nmodule acme/shop\r\n\ngo 1.21\n");
  tree.write("lib/go.mod", "module acme.lib/m\n");
  // The name sits in the second table and after another key, so finding it means following the
  // table headers.
  tree.write("app/Cargo.toml",
             "[workspace]\nmembers = []\n\n[package]\nversion = \"0.1.0\"\nname = \"my-app\"\n");
  // A name counts under [package] only, so ws/src/a.rs falls back to its relative path.
  tree.write("ws/Cargo.toml", "[workspace]\nname = \"not-a-package\"\n");
  // The inherited name comes first and settles the matter: "late" is not taken.
  tree.write("inherit/Cargo.toml", "[package]\nname.workspace = true\nname = \"late\"\n");
  const std::vector<stdfs::path> roots = {tree.root()};

  for (const PackageCase& c : package_cases()) {
    const stdfs::path path = tree.root() / c.relative;
    const auto language = syntax::syntax_language_from_path(path);
    // Checked before the dereference below, as reading an empty optional is undefined. A failure
    // ends the test and leaves the later rows unchecked.
    ASSERT_TRUE(language.has_value()) << c.relative;
    const auto parse = syntax::parse_file(*language, roots, path, c.source);
    ASSERT_TRUE(parse.has_value()) << c.relative;
    EXPECT_EQ(parse->package, c.package) << c.relative;
    EXPECT_EQ(parse->module, c.module) << c.relative;
    EXPECT_EQ(parse->language, *language);
  }
}

TEST(PackagePath, RelativePathRules) {
  const std::vector<stdfs::path> roots = {"/work/repo", "/work"};
  // Both roots hold this path, and it is cut at /work/repo; cutting at /work would give
  // "repo/a/b.go".
  EXPECT_EQ(syntax::relative_to_roots(roots, "/work/repo/a/b.go"), "a/b.go");
  EXPECT_EQ(syntax::relative_to_roots(roots, "/work/other/c.go"), "other/c.go");
  // Whole components only: /work/repository is not under /work/repo.
  EXPECT_EQ(syntax::relative_to_roots({"/work/repo"}, "/work/repository/x.go"), "x");
  // Outside the roots only the file name without its extension remains. The path "/" has no file
  // name, so a fixed word is expected for it.
  EXPECT_EQ(syntax::relative_to_roots({"/work"}, "/tmp/x/util.go"), "util");
  EXPECT_EQ(syntax::relative_to_roots({"/work"}, "/"), "module");
  EXPECT_EQ(syntax::package_from_relative_path({"/work"}, "/tmp/x/util.go"), "util");

  // At most one extension is removed, and only together with its dot: "a.go.go" keeps one ".go",
  // and "ats" stays whole.
  EXPECT_EQ(syntax::strip_known_ext("a.tsx", {"ts", "tsx"}), "a");
  EXPECT_EQ(syntax::strip_known_ext("a.d.ts", {"ts", "tsx"}), "a.d");
  EXPECT_EQ(syntax::strip_known_ext("ats", {"ts"}), "ats");
  EXPECT_EQ(syntax::strip_known_ext("a.go.go", {"go"}), "a.go");
  EXPECT_EQ(syntax::module_of("acme/shop"), "acme");
  EXPECT_EQ(syntax::module_of("std::io"), "std");
  EXPECT_EQ(syntax::module_of("plain"), "plain");
}

TEST(PackagePath, FindUpStopsAtTheNearestHolder) {
  TempTree tree;
  tree.write("go.mod", "module outer\n");
  tree.write("inner/go.mod", "module inner\n");
  stdfs::create_directories(tree.root() / "inner/a/b");
  // The search begins in the given folder and climbs: a/b and a hold no go.mod but inner does, so
  // the outer one is not reached. The result is the folder, not the manifest's path.
  EXPECT_EQ(syntax::find_up(tree.root() / "inner/a/b", "go.mod"), tree.root() / "inner");
  EXPECT_EQ(syntax::find_up(tree.root(), "go.mod"), tree.root());
  stdfs::create_directories(tree.root() / "dir.go.mod/go.mod");  // a folder is not a holder
  EXPECT_FALSE(syntax::find_up(tree.root() / "inner", "Cargo.toml").has_value());
}

TEST(Languages, ExtensionsAreExactAndCaseSensitive) {
  struct Case {
    const char* path;
    std::optional<SyntaxLanguage> grammar;
  };
  // In ".go" the leading dot begins the name and not an extension, while "a.d.ts" goes by its last
  // part.
  const std::vector<Case> cases = {
      {"a.rs", SyntaxLanguage::Rust},      {"a.go", SyntaxLanguage::Go},
      {"a.py", SyntaxLanguage::Python},    {"a.ts", SyntaxLanguage::TypeScript},
      {"a.d.ts", SyntaxLanguage::TypeScript}, {"a.tsx", SyntaxLanguage::Tsx},
      {"a.TS", std::nullopt},              {"main.GO", std::nullopt},
      {"Makefile", std::nullopt},          {".go", std::nullopt},
      {"a.js", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syntax::syntax_language_from_path(c.path), c.grammar) << c.path;
  }
  // For Go the path plays no part, while TypeScript uses the extension to choose between its two
  // grammars, or none.
  EXPECT_EQ(tavro::indexer::syntax_language_for_path(Language::Go, "x.py"), SyntaxLanguage::Go);
  EXPECT_EQ(tavro::indexer::syntax_language_for_path(Language::TypeScript, "x.tsx"), SyntaxLanguage::Tsx);
  EXPECT_EQ(tavro::indexer::syntax_language_for_path(Language::TypeScript, "x.js"), std::nullopt);
  EXPECT_TRUE(tavro::indexer::matches_path(Language::TypeScript, "App.tsx"));
  EXPECT_FALSE(tavro::indexer::matches_path(Language::Rust, "lib"));
  EXPECT_EQ(syntax::language_name(SyntaxLanguage::Tsx), "typescript");
  EXPECT_EQ(tavro::indexer::language_name(Language::Python), "python");
}

// A newline ends a line rather than starting one, so "a" and "a\n" both count 1. A last line
// without a newline still counts, which makes "a\nb" 2.
TEST(Languages, CountLines) {
  using tavro::indexer::count_lines;
  EXPECT_EQ(count_lines(""), 0U);
  EXPECT_EQ(count_lines("\n"), 1U);
  EXPECT_EQ(count_lines("a"), 1U);
  EXPECT_EQ(count_lines("a\n"), 1U);
  EXPECT_EQ(count_lines("a\nb"), 2U);
  EXPECT_EQ(count_lines("\n\n"), 2U);
}

TEST(Languages, TestFileRuleLooksBelowTheWorkspaceRoot) {
  struct Case {
    const char* relative;
    bool is_test;
  };
  // A folder matches only as exactly "tests": the bare path "tests" is a file name, and
  // src/test/a.rs has the singular.
  const std::vector<Case> cases = {
      {"user_test.go", true},         {"test_user.py", true},
      {"web/user.spec.tsx", true},    {"a.test.ts", true},
      {"crate/x_test.rs", true},      {"tests/util.rs", true},
      {"crate/tests/util.rs", true},  {"testing.py", false},
      {"user_tests.go", false},       {"src/test/a.rs", false},
      {"tests", false},               {"src/tests.rs", false},
      {"test_data.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavro::indexer::is_test_source_path(c.relative), c.is_test) << c.relative;
  }
}

TEST(NodeHelpers, NameRules) {
  using syntax::is_exported;
  using syntax::simple_type_name;
  EXPECT_TRUE(is_exported("Config"));
  // This letter and the small one below share the first byte, 0xC3, so the rule has to look at the
  // whole UTF-8 character.
  EXPECT_TRUE(is_exported("\xC3\x89tat"));  // É
  EXPECT_FALSE(is_exported("run"));
  EXPECT_FALSE(is_exported("_Hidden"));
  EXPECT_FALSE(is_exported("\xC3\xA9tat"));  // é
  EXPECT_FALSE(is_exported(""));
}

// The receiver of an impl is the type's own name, whatever wraps it.
TEST(NodeHelpers, SimpleTypeName) {
  // Wrappers can nest: "&'static [&'a str]" loses the reference with its lifetime, the brackets,
  // then the inner reference, which leaves "str".
  const std::pair<const char*, const char*> cases[] = {
      {"std::fmt::Display for Foo", "Display"},
      {"Foo<T>", "Foo"},
      {"io::net::Conn", "Conn"},
      {"&&Baz", "Baz"},
      {"&'a Bar", "Bar"},
      {"&'a mut std::path::Path", "Path"},
      {"&mut Vec<u8>", "Vec"},
      {"*mut T", "T"},
      {"*const libc::c_void", "c_void"},
      {"[T; N]", "T"},
      {"[u8]", "u8"},
      {"&'static [&'a str]", "str"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(syntax::simple_type_name(text), name) << text;
}

}  // namespace
