/*
 * Runs the outline extractor over whole fixtures and small inline texts and checks the items it
 * returns. Items are flattened to text by a helper and compared with golden files or literal
 * strings, while separate tests cover name trimming, character boundaries, the depth cap,
 * duplicate removal and speed on deep nesting. A test that extracts from several texts uses one
 * extractor for all of them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "golden.hpp"
#include "outline_text.hpp"
#include "tavro/highlight/outline.hpp"

namespace tavro::highlight::outline {
namespace {

using testing::fixture;

// The golden files and the literal strings below both hold this exact format, so a change to a
// word, a space or the field order breaks both.
std::string dump(const std::vector<OutlineItem>& items) {
  std::string out;
  for (const OutlineItem& i : items)
    out += std::string(kind_name(i.kind)) + " " + i.name + " start=" + std::to_string(i.start_byte) +
           " end=" + std::to_string(i.end_byte) + " line=" + std::to_string(i.line) +
           " depth=" + std::to_string(i.depth) + "\n";
  return out;
}

TEST(Outline, EachOfTheFourteenLanguagesListsItsFixturesDefinitions) {
  const struct {
    std::string_view language, file;
  } cases[] = {
      {"c", "sample.c"},          {"cpp", "sample.cc"},      {"csharp", "sample.cs"},  {"go", "sample.go"},
      {"java", "Sample.java"},    {"javascript", "sample.js"}, {"lua", "sample.lua"},  {"php", "sample.php"},
      {"python", "sample.py"},    {"ruby", "sample.rb"},     {"rust", "sample.rs"},    {"swift", "sample.swift"},
      {"typescript", "sample.ts"}, {"tsx", "sample.tsx"},
  };
  // Shared by all the cases, so that the query count checked at the end covers every language.
  OutlineExtractor x;
  for (const auto& c : cases) {
    const std::vector<OutlineItem> items = x.extract(c.language, fixture(std::string(c.file)));
    EXPECT_GE(items.size(), 2u) << c.language;
    // Equal starts are allowed: a class and a method can begin at the same byte, as the Swift case
    // in the next test shows.
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_LE(items[i - 1].start_byte, items[i].start_byte);
    testing::expect_golden(std::string(c.language) + ".outline", dump(items));
  }
  // One entry for each language used; typescript and tsx count separately.
  EXPECT_EQ(x.queries.size(), 14u);
}

TEST(Outline, SmallTextsGiveTheExpectedItems) {
  const struct {
    std::string_view name, language, text, want;
  } cases[] = {
      {"class and nested function", "python", "class A:\n    def f(): pass\n",
       "class A start=0 end=26 line=0 depth=0\nfunction f start=13 end=26 line=1 depth=1\n"},
      {"module constant", "python", "X = 1\n", "constant X start=0 end=5 line=0 depth=0\n"},
      {"constructor is no definition", "javascript", "class K {\n  constructor() {}\n  m() {}\n}\n",
       "class K start=0 end=39 line=0 depth=0\nmethod m start=31 end=37 line=2 depth=1\n"},
      {"method in an impl", "rust", "struct S;\nimpl S {\n    fn m(&self) {}\n}\n",
       "class S start=0 end=9 line=0 depth=0\nmethod m start=23 end=37 line=2 depth=1\n"},
      // Swift's query marks the class node as the method's definition.
      {"swift properties stay out", "swift", "class C {\n    var p = 1\n    func f() {}\n}\n",
       "class C start=0 end=41 line=0 depth=0\nmethod f start=0 end=41 line=0 depth=0\n"
       "function f start=28 end=39 line=2 depth=1\n"},
      {"php fields stay out", "php", "<?php\nclass C {\n    public $p = 1;\n    function f() {}\n}\n",
       "class C start=6 end=56 line=1 depth=0\nfunction f start=39 end=54 line=3 depth=1\n"},
      {"empty text", "rust", "", ""},
      {"unknown language", "kotlin", "fun f() {}", ""},
  };
  OutlineExtractor x;
  for (const auto& c : cases) EXPECT_EQ(dump(x.extract(c.language, c.text)), c.want) << c.name;
}

// White space inside a name stays, and trimming has to go by whole characters, since some of the
// spaces here are two or three bytes long.
TEST(Outline, NamesLoseUnicodeWhiteSpaceAndBlankNamesNone) {
  const struct {
    std::string_view name, want;
  } cases[] = {
      {"  f\t", "f"},
      {"\u00A0\u3000name\u2003", "name"},
      {" \u2028 ", ""},
      {"a b", "a b"},
      {"\u00E9t\u00E9", "\u00E9t\u00E9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.name), c.want) << c.name;
  // Four bytes: x at 0, the accented letter at 1 and 2, y at 3. Offset 2 is inside a character, 4
  // is the end and counts as a boundary, 5 is past the end and does not.
  const std::string_view text = "x\u00E9y";
  EXPECT_TRUE(on_boundary(text, 1));
  EXPECT_FALSE(on_boundary(text, 2));
  EXPECT_TRUE(on_boundary(text, 3));
  EXPECT_TRUE(on_boundary(text, 4));
  EXPECT_FALSE(on_boundary(text, 5));
}

// Ten functions nested in each other: indexes 0 to 8 have their own index as depth, and index 9
// also gets 8. The cap limits the number, not the list, so all ten items are still returned.
TEST(Outline, DepthCountsContainersUpToEight) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "fn f" + std::to_string(i) + "() {\n";
  for (int i = 0; i < 10; ++i) text += "}\n";
  OutlineExtractor x;
  const std::vector<OutlineItem> items = x.extract("rust", text);
  ASSERT_EQ(items.size(), 10u);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].depth, std::min<std::size_t>(i, 8)) << i;
}

TEST(Outline, OneItemPerStartAndName) {
  // Rust's tags match a method both as a method and as a function.
  OutlineExtractor x;
  const auto items = x.extract("rust", "impl S {\n    fn m(&self) {}\n}\n");
  // An assert and not an expect, because the next line reads the first item.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "m");
}

TEST(Outline, DeeplyNestedBlocksStayFast) {
  // Depth comes from one pass over the tree, not from a walk up per item.
  std::string text;
  // With 2000 blocks around 200 functions, a walk up from each item would take about 400,000
  // steps.
  for (int i = 0; i < 2000; ++i) text += "{";
  for (int i = 0; i < 200; ++i) text += "function g" + std::to_string(i) + "(){}\n";
  for (int i = 0; i < 2000; ++i) text += "}";
  OutlineExtractor x;
  (void)x.extract("javascript", "function warm(){}");  // the query compile is not what is measured
  const auto begin = std::chrono::steady_clock::now();
  const auto items = x.extract("javascript", text);
  const auto took = std::chrono::steady_clock::now() - begin;
  // Without the count, an extractor that gave up early would pass the time limit.
  EXPECT_EQ(items.size(), 200u);
  EXPECT_LT(took, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace tavro::highlight::outline
