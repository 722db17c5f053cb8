/*
 * Tests highlighting at three levels: whole Highlighter calls, run_highlights over small made-up
 * queries, and the compile and nesting checks on their own. Spans are judged through three
 * helpers: dump writes them as golden text, expect_tiling checks that they cover the text without
 * gaps, and kind_of finds the colour of one token. The published queries run against fixture
 * files, while made_up builds a configuration from a query string so that a single predicate or
 * pattern order can be observed alone. Several tests compare elapsed time with fixed limits and so
 * depend on the speed of the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "golden.hpp"
#include "highlight_run.hpp"
#include "languages.hpp"
#include "query.hpp"
#include "tavro/base/json.hpp"
#include "tavro/highlight/highlight.hpp"

namespace tavro::highlight {
namespace {

using testing::fixture;

// Indexed by the numeric value of HighlightKind, so the order must follow the enum. A kind
// inserted in the middle without its name here would mislabel the ones after it in the goldens.
constexpr std::string_view kKindNames[] = {"None",     "Keyword",  "String",      "Comment",  "Number",
                                           "Type",     "Function", "Variable",    "Operator", "Punctuation",
                                           "Constant", "Attribute", "Tag",        "Property"};

// Writes one entry per span: start and end as byte offsets, the kind's name, then the covered text
// through json::append_string. A change of this format changes all the goldens and means rewriting
// them.
std::string dump(const std::vector<HighlightSpan>& spans, std::string_view text) {
  std::string out;
  for (const HighlightSpan& s : spans) {
    out += std::to_string(s.start) + " " + std::to_string(s.end) + " " +
           std::string(kKindNames[static_cast<int>(s.kind)]) + " ";
    json::append_string(out, text.substr(s.start, s.end - s.start));
    out += "\n";
  }
  return out;
}

// The spans tile the text from 0 to its end and neighbours differ in kind.
void expect_tiling(const std::vector<HighlightSpan>& spans, std::size_t length, std::string_view what) {
  // Holds the offset where the next span must start. Spans 0-3 and 3-7 over 7 bytes move it from 0
  // to 3 to 7, which must equal the length. An empty list passes for an empty text, but a
  // zero-length span fails the start-before-end check.
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].start, at) << what << " span " << i;
    EXPECT_LT(spans[i].start, spans[i].end) << what << " span " << i;
    if (i > 0) {
      EXPECT_NE(spans[i].kind, spans[i - 1].kind) << what << " span " << i;
    }
    at = spans[i].end;
  }
  EXPECT_EQ(at, length) << what;
}

// The kind of the span that covers the `nth` occurrence of `token` whole, if one does.
std::optional<HighlightKind> kind_of(const std::vector<HighlightSpan>& spans, std::string_view text,
                                     std::string_view token, int nth = 0) {
  // Each further search starts one byte after the last hit, so overlapping occurrences count: "aa"
  // is found in "aaa" at 0 and at 1.
  std::size_t at = text.find(token);
  for (int i = 0; i < nth && at != std::string_view::npos; ++i) at = text.find(token, at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  // The token may be just a part of a longer span. One that straddles two spans gives nullopt,
  // which differs from HighlightKind::None, the answer for a token inside an uncoloured span.
  for (const HighlightSpan& s : spans)
    if (s.start <= at && at + token.size() <= s.end) return s.kind;
  return std::nullopt;
}

struct LanguageFixture {
  std::string_view language, file;
};
// The language name also names the golden, as in rust.spans, so renaming an entry needs its golden
// renamed too.
constexpr LanguageFixture kFixtures[] = {
    {"rust", "sample.rs"},     {"go", "sample.go"},       {"python", "sample.py"},   {"typescript", "sample.ts"},
    {"tsx", "sample.tsx"},     {"javascript", "sample.js"}, {"ruby", "sample.rb"},   {"java", "Sample.java"},
    {"c", "sample.c"},         {"cpp", "sample.cc"},     {"csharp", "sample.cs"},   {"swift", "sample.swift"},
    {"kotlin", "sample.kt"},   {"php", "sample.php"},     {"html", "sample.html"},   {"css", "sample.css"},
    {"json", "sample.json"},   {"yaml", "sample.yaml"},   {"toml", "sample.toml"},   {"markdown", "sample.md"},
    {"bash", "sample.sh"},     {"sql", "sample.sql"},     {"dockerfile", "Dockerfile"}, {"make", "sample.mk"},
    {"lua", "sample.lua"},
};

TEST(Highlight, EveryLanguageColoursItsFixtureAsItsGoldenSays) {
  Highlighter h;
  for (const LanguageFixture& f : kFixtures) {
    const std::string text = fixture(std::string(f.file));
    // read_file returns an empty string for a file it cannot open, so this stops on a missing
    // fixture before a golden could be written from it.
    ASSERT_FALSE(text.empty()) << f.file;
    const std::vector<HighlightSpan> spans = h.highlight(f.language, text);
    expect_tiling(spans, text.size(), f.language);
    // With no grammar for it, dockerfile gets the single fallback span.
    if (f.language == "dockerfile") {
      EXPECT_EQ(spans.size(), 1u);
    } else {
      // Goldens rewritten from the current output are not compared, so this floor still catches a
      // query that colours next to nothing.
      EXPECT_GT(spans.size(), 12u) << f.language << " is barely coloured";
    }
    testing::expect_golden(std::string(f.language) + ".spans", dump(spans, text));
  }
}

TEST(Highlight, UnknownNamesAndEmptyTextsFallBack) {
  Highlighter h;
  using V = std::vector<HighlightSpan>;
  EXPECT_EQ(h.highlight("text", "abc"), (V{{0, 3, HighlightKind::None}}));
  // Names are matched by exact case, so "Rust" is as unknown as "text".
  EXPECT_EQ(h.highlight("Rust", "fn main() {}"), (V{{0, 12, HighlightKind::None}}));
  // An unknown name with an empty text gives one zero-length span, while a known language, on the
  // next line, gives no span at all.
  EXPECT_EQ(h.highlight("text", ""), (V{{0, 0, HighlightKind::None}}));
  EXPECT_EQ(h.highlight("rust", ""), V{});
  // No grammar: the configuration cannot be built, so nothing is kept.
  EXPECT_EQ(h.highlight("dockerfile", "FROM x\n"), (V{{0, 7, HighlightKind::None}}));
  // The one configuration is rust's, built even though its text was empty; "text", "Rust" and
  // dockerfile added none.
  EXPECT_EQ(h.configuration_count(), 1u);
}

TEST(Highlight, AnAliasSharesItsLanguagesConfiguration) {
  Highlighter h;
  const std::string text = fixture("sample.rs");
  EXPECT_EQ(h.highlight("rs", text), h.highlight("rust", text));
  // Equal spans could also come from two equal configurations; the count shows that both names led
  // to one.
  EXPECT_EQ(h.configuration_count(), 1u);
}

TEST(Highlight, TokensGetTheKindTheirRoleCalls) {
  Highlighter h;
  using K = HighlightKind;
  // nth counts from zero, and the rows here all take the first occurrence: "section" is the name
  // in the opening tag, not the closing one.
  const struct {
    std::string_view language, text, token;
    int nth;
    K want;
  } cases[] = {
      {"rust", "fn main() { render(store); }", "render", 0, K::Function},
      {"rust", "const MAX_ITEMS: usize = 1;", "MAX_ITEMS", 0, K::Constant},
      {"javascript", "const MAX_ITEMS = 16;", "MAX_ITEMS", 0, K::Constant},
      {"javascript", "const items = [1];", "items", 0, K::Variable},
      {"javascript", "let x = y;", "x", 0, K::Variable},
      {"javascript", "let x = y;", "y", 0, K::Variable},
      {"javascript", "render(x);", "render", 0, K::Function},
      {"javascript", "const s = `a${b}c`;", "`a", 0, K::String},
      // Inside a substitution the innermost capture decides, not the string.
      {"javascript", "const s = `a${b}c`;", "b", 0, K::Variable},
      {"cpp", "// note\nauto s = \"text\";", "// note", 0, K::Comment},
      {"cpp", "// note\nauto s = \"text\";", "\"text\"", 0, K::String},
      {"tsx", "const a = <section className=\"x\">hi</section>;", "section", 0, K::Tag},
      {"python", "def f():\n    return 1\n", "def", 0, K::Keyword},
      {"go", "package p\nfunc F() int { return 42 }\n", "42", 0, K::Number},
  };
  for (const auto& c : cases) {
    const auto spans = h.highlight(c.language, c.text);
    EXPECT_EQ(kind_of(spans, c.text, c.token, c.nth), c.want) << c.language << ": " << c.text << " / " << c.token;
  }
}

// A configuration over a made-up query against the JavaScript grammar.
HighlightConfig made_up(std::string_view query) {
  HighlightConfig config;
  // Uses compile_query so that made-up queries stay out of the process-wide map. The highlights
  // pushed below run parallel to capture_names, so an unrecognised name must still take a slot or
  // later captures would get the wrong colour. A query that does not compile leaves config.query
  // null for the caller to test.
  config.query = compile_query(grammar_for("javascript"), query);
  if (config.query)
    for (const std::string& name : config.query->capture_names) config.highlights.push_back(recognised_highlight(name));
  return config;
}

TEST(Highlight, TextPredicatesDecideWhichMatchesColour) {
  using K = HighlightKind;
  // abc and abd differ in one letter, so a predicate can accept one and reject the other. In
  // foo(foo) the function and its argument have equal text, in bar(baz) they do not, which serves
  // the two rows that compare captures.
  const std::string_view text = "abc; abd; foo(foo); bar(baz);";
  // A wanted K::None means that the match was rejected and the token left uncoloured. The row
  // "match searches" finds "b" inside "abd" because the regex has no anchors. The last two rows
  // hold because is-not? and names ending in "!" add no predicate.
  const struct {
    std::string_view name, query, token;
    std::optional<K> want;
  } cases[] = {
      {"eq string", R"(((identifier) @constant (#eq? @constant "abc")))", "abd", K::None},
      {"eq string holds", R"(((identifier) @constant (#eq? @constant "abc")))", "abc", K::Constant},
      {"not-eq", R"(((identifier) @constant (#not-eq? @constant "abc")))", "abd", K::Constant},
      {"not-eq fails", R"(((identifier) @constant (#not-eq? @constant "abc")))", "abc", K::None},
      {"match", R"(((identifier) @constant (#match? @constant "^ab[c]$")))", "abc", K::Constant},
      {"match searches", R"(((identifier) @constant (#match? @constant "b")))", "abd", K::Constant},
      {"not-match", R"(((identifier) @constant (#not-match? @constant "^ab")))", "abc", K::None},
      {"any-of", R"(((identifier) @constant (#any-of? @constant "x" "abd")))", "abd", K::Constant},
      {"not-any-of", R"(((identifier) @constant (#not-any-of? @constant "x" "abd")))", "abd", K::None},
      {"eq captures", R"(((call_expression function: (identifier) @function arguments: (arguments (identifier) @a)) (#eq? @function @a)))",
       "foo", K::Function},
      {"eq captures fails", R"(((call_expression function: (identifier) @function arguments: (arguments (identifier) @a)) (#eq? @function @a)))",
       "bar", K::None},
      {"no locals", R"(((identifier) @constant (#is-not? local)))", "abd", K::Constant},
      {"directive", R"(((identifier) @constant (#set! priority 90)))", "abd", K::Constant},
  };
  for (const auto& c : cases) {
    const HighlightConfig config = made_up(c.query);
    ASSERT_TRUE(config.query) << c.name;
    const auto spans = run_highlights(config, text, Clock::now() + kCallBudget);
    ASSERT_TRUE(spans) << c.name;
    EXPECT_EQ(kind_of(*spans, text, c.token), c.want) << c.name;
  }
  // The query's own syntax is valid here; it is RE2 that rejects "(", and read_predicates passes
  // that on.
  EXPECT_FALSE(compile_query(grammar_for("javascript"), R"(((identifier) @x (#match? @x "(")))"))
      << "a regex that does not compile fails the query";
}

TEST(Highlight, TheLastMatchingPatternWinsForANode) {
  const std::string_view text = "render(x);";
  // Both queries hold the same two patterns, and both patterns capture the same `render` node.
  // With just the order swapped, the colour can depend on nothing but the pattern's position.
  const HighlightConfig later_wins = made_up("(identifier) @variable\n(call_expression function: (identifier) @function)");
  const HighlightConfig earlier = made_up("(call_expression function: (identifier) @function)\n(identifier) @variable");
  EXPECT_EQ(kind_of(*run_highlights(later_wins, text, Clock::now() + kCallBudget), text, "render"),
            HighlightKind::Function);
  EXPECT_EQ(kind_of(*run_highlights(earlier, text, Clock::now() + kCallBudget), text, "render"),
            HighlightKind::Variable);
}

TEST(Highlight, EveryPublishedQueryCompilesWithPredicatesTheRunnerKnows) {
  int compiled = 0;
  for (std::string_view lang : all_languages()) {
    if (lang == "dockerfile") continue;
    const auto q = compile_query(grammar_for(lang), highlights_query_for(lang));
    ASSERT_TRUE(q) << lang;
    // The streamed message is evaluated on failure alone, so front() is not called on an empty
    // list.
    EXPECT_TRUE(q->unknown_predicates.empty()) << lang << ": " << q->unknown_predicates.front();
    ++compiled;
  }
  // The 25 listed languages less dockerfile. The count keeps a shortened list from passing
  // unnoticed.
  EXPECT_EQ(compiled, 24);
}

TEST(Highlight, AnExplodingPatternEndsWithinItsBudget) {
  // Three unanchored siblings under any node: matches multiply with the width
  // of the tree. The match limit and the deadline stop it; nothing partial comes back.
  const HighlightConfig config = [] {
    HighlightConfig c;
    c.query = compile_query(grammar_for("rust"), "(_ (_) @variable (_) @function (_) @type)");
    for (const std::string& name : c.query->capture_names) c.highlights.push_back(recognised_highlight(name));
    return c;
  }();
  // The twelve numbers of one array can fill the three slots in order in 220 ways, and the root
  // gains another child with each line added.
  std::string text;
  while (text.size() < 60 * 1024) text += "fn f() { let a = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]; g(a, b, c, d); }\n";
  // Taken after the text is built, so that just the run is timed.
  const auto begin = Clock::now();
  const auto spans = run_highlights(config, text, begin + kCallBudget);
  const auto took = Clock::now() - begin;
  // The deadline is looked at between steps of the work, not continuously, hence the 100 ms of
  // slack.
  EXPECT_LT(took, kCallBudget + std::chrono::milliseconds(100));
  EXPECT_FALSE(spans.has_value());
}

TEST(Highlight, ABacktrackingRegexOnAHugeNameStaysLinear) {
  const HighlightConfig config = made_up(R"(((identifier) @constant (#match? @constant "^(a+)+$")))");
  // 1,048,576 letters and then a "b", so the regex fails at the very end of the name. A
  // backtracking engine would then try the many ways to split the letters between the nested
  // repeats; RE2 takes time linear in the text.
  std::string text(1 << 20, 'a');
  text += "b;";
  const auto begin = Clock::now();
  const auto spans = run_highlights(config, text, begin + kCallBudget);
  const auto took = Clock::now() - begin;
  ASSERT_TRUE(spans);
  // "aaab" occurs once, at the end of the long name, and so stands for the whole identifier.
  EXPECT_EQ(kind_of(*spans, text, "aaab"), HighlightKind::None);
  EXPECT_LT(took, std::chrono::milliseconds(300));
}

TEST(Highlight, ATextPastTheTimeBudgetGetsTheFallbackSpan) {
  const std::string unit = fixture("sample.rs");
  std::string text;
  // Well past what parses and matches in the budget on any machine.
  while (text.size() < 12u << 20) text += unit;
  Highlighter h;
  const auto begin = Clock::now();
  const auto spans = h.highlight("rust", text);
  EXPECT_EQ(spans, (std::vector<HighlightSpan>{{0, text.size(), HighlightKind::None}}));
  // The slack is wider than in the test above on the exploding pattern, because this text is 12
  // MiB and work outside the deadline checks grows with it.
  EXPECT_LT(Clock::now() - begin, kCallBudget + std::chrono::milliseconds(500));
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(Highlight, NestingPastTheParsersBoundIsToldApartFromOrdinaryText) {
  // Rows sit on either side of the two bounds. "> " 300 times counts 599: 1 for the first mark,
  // then 2 for each later one with the blank before it. The dashes count nothing, since a dash
  // followed by a dash is no list marker, and blanks without a mark count nothing either. "> > x"
  // makes 3 on each line, and lines are not added up.
  const struct {
    const char* name;
    std::string text;
    bool too_deep;
  } cases[] = {
      {"200 quote marks", repeated(">", 200) + " x\n", false},
      {"201 quote marks", repeated(">", 201) + " x\n", true},
      {"300 quote marks with blanks between", repeated("> ", 300) + "x", true},
      {"quote marks alone on the last line", "a\n" + repeated(">", 300), true},
      {"300 nested list markers", repeated("- ", 300) + "x\n", true},
      {"300 ordered list markers", repeated("1. ", 300) + "x\n", true},
      {"a rule of 300 dashes", repeated("-", 300) + "\n", false},
      {"a number of 300 digits", repeated("7", 300) + "\n", false},
      {"a line of 300 blanks only", repeated(" ", 300) + "\nx\n", false},
      {"many short quoted lines", repeated("> > x\n", 5000), false},
      {"4096 open brackets", repeated("(", 4096), false},
      {"4097 open brackets", repeated("[", 4097), true},
      {"10,000 brackets closed one by one", repeated("{}", 10000), false},
      {"closers first do not count below zero", repeated(")", 10000) + repeated("(", 4096), false},
  };
  for (const auto& c : cases) EXPECT_EQ(nested_too_deep(c.text), c.too_deep) << c.name;
}

// Deep nesting once crashed the window inside a grammar's scanner; every
// language must hand back a whole tiling, coloured or not.
TEST(Highlight, HostileTextsInEveryLanguageComeBackAsAWholeTiling) {
  // The quote rows exceed the bound of 200 containers and the 10,000 brackets exceed 4096. The 300
  // brackets and the invalid bytes stay under both bounds, so their nesting does not keep them
  // from the parser. Lengths are in bytes, which keeps the tiling check exact for text that is not
  // valid UTF-8.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"300 nested quotes", repeated(">", 300) + " deep\n"},
      {"10,000 nested quotes", repeated(">", 10000) + " deep\n"},
      {"300 nested brackets", repeated("([{", 100) + "x" + repeated("}])", 100)},
      {"10,000 nested brackets", repeated("[", 10000) + repeated("]", 10000)},
      {"invalid UTF-8", "\xff\xfe x = \"\xc3\x28\" \xed\xa0\x80 // \xf4\x90\x80\x80\n<\xc0\xaf>\n"},
  };
  Highlighter h;
  for (const std::string_view language : all_languages())
    for (const auto& c : cases) expect_tiling(h.highlight(language, c.text), c.text.size(), std::string(language) + ": " + c.name);
}

TEST(Highlight, MarkdownQuotesAreColouredUpToTheBoundAndPlainPastIt) {
  Highlighter h;
  const std::string shallow = repeated(">", 100) + " quoted\n";
  const auto coloured = h.highlight("markdown", shallow);
  // Which parts are coloured is left open; one span with a kind is enough to show that the text
  // was not given the fallback.
  EXPECT_TRUE(std::any_of(coloured.begin(), coloured.end(), [](const HighlightSpan& s) { return s.kind != HighlightKind::None; }));
  const std::string deep = repeated(">", 300) + " quoted\n";
  // One span over all 308 bytes: 300 marks and the 8 bytes after them.
  EXPECT_EQ(h.highlight("markdown", deep), (std::vector<HighlightSpan>{{0, deep.size(), HighlightKind::None}}));
}

}  // namespace
}  // namespace tavro::highlight
