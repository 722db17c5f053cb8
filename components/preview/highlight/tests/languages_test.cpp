/*
 * Checks how names, aliases, extensions and file names lead to a language, how capture names lead
 * to a kind or a recognised highlight, and which languages the highlighter and the outline
 * extractor accept. Most tests walk a table of inputs and wanted results, with nullopt for no
 * language. The lookups differ in what they accept: "rs" resolves through canonical_lang and is
 * supported by the outline extractor, but Highlighter::supports and tags_query_for turn it down.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "highlight_run.hpp"
#include "tavro/highlight/highlight.hpp"
#include "tavro/highlight/outline.hpp"

namespace tavro::highlight {
namespace {

using Lang = std::optional<std::string_view>;

TEST(Languages, ListHasTheTwentyFiveNamesFromRustToLua) {
  const auto all = all_languages();
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all.front(), "rust");
  EXPECT_EQ(all.back(), "lua");
  for (std::string_view name : all) {
    EXPECT_EQ(canonical_lang(name), Lang(name));
    // Every lookup hands back the one static copy.
    EXPECT_EQ(canonical_lang(std::string(name))->data(), name.data());
  }
}

TEST(Languages, NamesAndAliasesAreComparedWhole) {
  // The rows without a language show that nothing is normalised first: "RS" is not lowercased and
  // "rust " is not trimmed.
  const struct {
    std::string_view name;
    Lang want;
  } cases[] = {
      {"rs", "rust"},         {"py", "python"},     {"ts", "typescript"}, {"js", "javascript"},
      {"rb", "ruby"},         {"c++", "cpp"},       {"cxx", "cpp"},       {"cs", "csharp"},
      {"c#", "csharp"},       {"kt", "kotlin"},     {"scss", "css"},      {"yml", "yaml"},
      {"md", "markdown"},     {"sh", "bash"},       {"zsh", "bash"},      {"makefile", "make"},
      {"Rust", std::nullopt}, {"RS", std::nullopt}, {"golang", std::nullopt}, {"jsx", std::nullopt},
      {"text", std::nullopt}, {"", std::nullopt},   {"rust ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_lang(c.name), c.want) << c.name;
  // "jsx" is known as an extension though not as a name, so the two lookups cannot stand in for
  // each other.
  EXPECT_EQ(lang_from_extension("jsx"), Lang("javascript"));
  EXPECT_EQ(lang_from_extension("pyi"), Lang("python"));
  EXPECT_EQ(lang_from_extension(""), std::nullopt);
  EXPECT_EQ(lang_from_extension("RS"), std::nullopt);
}

TEST(Languages, FileNamesLeadToTheirLanguage) {
  // "main.RS" gives rust although lang_from_extension("RS") gives nothing, so case is folded on
  // the file name's path. A Dockerfile may carry a suffix, but "Makefile.am" is no makefile. In
  // "a.b/README" the dot belongs to the directory and makes no extension.
  const struct {
    std::string_view name;
    Lang want;
  } cases[] = {
      {"Dockerfile", "dockerfile"},   {"dockerfile.prod", "dockerfile"}, {"DOCKERFILE.dev", "dockerfile"},
      {"dockerfile.", "dockerfile"},  {"Makefile", "make"},              {"GNUmakefile", "make"},
      {"Makefile.am", std::nullopt},  {"main.RS", "rust"},               {"src/lib.rs", "rust"},
      {"src\\lib.rs", "rust"},        {"header.h", "c"},                 {"view.hh", std::nullopt},
      {"archive.tar.gz", std::nullopt}, {".bashrc", std::nullopt},       {"README", std::nullopt},
      {"name.", std::nullopt},        {"a.b/README", std::nullopt},      {"build.mk", "make"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang_from_filename(c.name), c.want) << c.name;
}

TEST(Languages, SupportsOnlyCanonicalNames) {
  Highlighter h;
  EXPECT_TRUE(h.supports("tsx"));
  EXPECT_TRUE(h.supports("rust"));
  // Supported as a name, even though highlighting it yields the plain fallback span.
  EXPECT_TRUE(h.supports("dockerfile"));
  EXPECT_FALSE(h.supports("ts"));
  EXPECT_FALSE(h.supports("rs"));
}

TEST(Languages, CaptureNamesMapToKinds) {
  using K = HighlightKind;
  // Longer names are not treated alike: "keywords" counts as a keyword even without a dot, while
  // "function.call" gets None and not Function.
  const struct {
    std::string_view name;
    K want;
  } cases[] = {
      {"keyword.control.conditional", K::Keyword}, {"keywords", K::Keyword},
      {"variable.other.member", K::Variable},      {"constructor", K::Constant},
      {"label", K::Type},                          {"embedded", K::None},
      {"function.call", K::None},                  {"comment.line", K::None},
      {"number.float", K::None},                   {"Keyword", K::None},
      {"", K::None},                               {"punctuation.bracket", K::Punctuation},
      {"tag", K::Tag},                             {"property", K::Property},
      // Names beginning "string" are strings: the kind list has no other home for them.
      {"string", K::String},                       {"string.special.key", K::String},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_name_to_kind(c.name), c.want) << c.name;
  // Walks the real list as well, so a string name added to it later is checked without a new row.
  for (std::string_view name : CAPTURE_NAMES)
    if (name.starts_with("string")) {
      EXPECT_EQ(capture_name_to_kind(name), K::String) << name;
    }
}

TEST(Languages, QueryCapturesTakeTheMostSpecificRecognisedName) {
  // recognised_highlight gives an index into CAPTURE_NAMES or nothing; the empty string stands for
  // nothing in the table below.
  auto name_of = [](std::string_view capture) -> std::string_view {
    const auto h = recognised_highlight(capture);
    return h ? CAPTURE_NAMES[*h] : "";
  };
  // The parts of a recognised name need not be adjacent in the capture: "function.method.builtin"
  // finds "function.builtin", skipping the middle part.
  const struct {
    std::string_view capture, want;
  } cases[] = {
      {"function.call", "function"},           {"keyword.conditional", "keyword"},
      {"keyword.function", "keyword.function"}, {"string.special.key", "string.special"},
      {"function.method.builtin", "function.builtin"}, {"tag.error", "tag"},
      {"boolean", ""},                          {"escape", ""},
      {"text.title", ""},                       {"none", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(c.capture), c.want) << c.capture;
}

TEST(Languages, OutlinesCoverFourteenLanguagesThroughTheirAliases) {
  outline::OutlineExtractor x;
  for (std::string_view yes : {"rust", "rs", "tsx", "ts", "js", "py", "c#", "c++", "cxx", "rb", "cs", "lua"})
    EXPECT_TRUE(x.supports(yes)) << yes;
  for (std::string_view no : {"kotlin", "sql", "html", "markdown", "bash", "dockerfile", "Rust"})
    EXPECT_FALSE(x.supports(no)) << no;
  // The query lookup wants the canonical name, unlike supports above, which takes "rs" too.
  EXPECT_FALSE(outline::tags_query_for("rs").has_value());
  EXPECT_TRUE(outline::tags_query_for("rust").has_value());
  // A language without outlines gives an empty result, not an error.
  EXPECT_TRUE(x.extract("kotlin", "fun f() {}").empty());
}

}  // namespace
}  // namespace tavro::highlight
