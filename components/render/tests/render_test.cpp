// The prose of symbol blocks, call edges, impact and anatomy, byte for byte,
// at every level of detail and under token budgets; and the JSON forms.

#include <gtest/gtest.h>

#include <sstream>

#include "tavro/base/json.hpp"
#include "tavro/render/render.hpp"

namespace tavro::render {
namespace {

SymbolRow row(std::string kind, std::string qname, std::string signature = {}, std::string doc = {}) {
  return SymbolRow{.id = 1, .qname = std::move(qname), .kind = std::move(kind), .file = {}, .line = 0,
                   .doc = std::move(doc), .signature = std::move(signature)};
}

// Works on its own copy of the row. An empty `body` still makes the body present, which the JSON
// test uses.
SymbolRow with_body(SymbolRow r, std::string body) {
  r.body_text = std::move(body);
  return r;
}

TEST(RenderSymbol, BriefBlockShowsSignatureAndFirstDocLine) {
  struct Case {
    const char* name;
    SymbolRow row;
    const char* text;
  };
  // In the third case the doc splits into an empty line, one of two spaces, the text line and
  // "second"; the first two are skipped, the third is trimmed and the last is never reached. The
  // Unicode case puts a two-byte and a three-byte space in front and a three-byte one behind, so
  // both trimming directions meet multi-byte characters.
  const Case cases[] = {
      {"header only", row("function", "pkg.F"), "function  pkg.F\n"},
      {"signature and doc", row("method", "pkg.T.M", "func (t T) M()", "M does it.\nMore."),
       "method  pkg.T.M\n    func (t T) M()\n    // M does it.\n"},
      {"blank doc lines skipped, line trimmed", row("type", "pkg.T", "", "\n  \r\n\t  First line.  \r\nsecond"),
       "type  pkg.T\n    // First line.\n"},
      {"unicode spaces trimmed", row("var", "pkg.V", "", "\xC2\xA0\xE3\x80\x80Wide\xE2\x80\x83\n"),
       "var  pkg.V\n    // Wide\n"},
      {"doc of spaces only", row("const", "pkg.C", "", " \n\t\n"), "const  pkg.C\n"},
  };
  // The streamed name tells which case failed, as all share this one line.
  for (const Case& c : cases) EXPECT_EQ(render_symbol_at(c.row, 1), c.text) << c.name;
}

TEST(RenderSymbol, StandardAndFullLevels) {
  // Has an empty line inside the doc, which has to survive as "// ", and two closing line feeds,
  // of which no trace may remain.
  SymbolRow filed = row("function", "pkg.F", "func F()", "F does.\n\nReally.\n\n");
  filed.file = "pkg/f.go";
  struct Case {
    const char* name;
    SymbolRow row;
    std::uint8_t level;
    const char* text;
  };
  // Five and six body lines sit on either side of the cut, so the dots must appear in the second
  // case and not in the first. The doc of two line feeds shows that a doc which is not empty
  // suppresses the note even when it prints nothing. Level 7 stands for the values above 3.
  const Case cases[] = {
      {"five body lines", with_body(row("function", "pkg.F", "func F()"), "1\n2\n3\n4\n5\n"), 2,
       "function  pkg.F\nfunc F()\n1\n2\n3\n4\n5\n"},
      {"six body lines", with_body(row("function", "pkg.F"), "1\n2\n3\n4\n5\n6"), 2,
       "function  pkg.F\n1\n2\n3\n4\n5\n...\n"},
      {"CRLF body", with_body(row("function", "pkg.F"), "a\r\nb\r\n"), 2, "function  pkg.F\na\nb\n"},
      {"doc when no body, trailing line feeds dropped", filed, 2,
       "function  pkg.F\nfunc F()\n// F does.\n// \n// Really.\n"},
      {"doc of two line feeds", row("function", "pkg.F", "func F()", "\n\n"), 2, "function  pkg.F\nfunc F()\n"},
      {"nothing loaded", row("function", "pkg.F", "func F()"), 2, "function  pkg.F\nfunc F()\n(body not loaded)\n"},
      {"level 0 is level 2", row("function", "pkg.F"), 0, "function  pkg.F\n(body not loaded)\n"},
      {"full: file, whole doc, signature", filed, 3,
       "function  pkg.F  (pkg/f.go)\n// F does.\n// \n// Really.\nfunc F()\n"},
      {"full: whole body gets its closing line feed", with_body(row("type", "pkg.T", "T"), "type T struct{}"), 7,
       "type  pkg.T\ntype T struct{}\n"},
      {"full: nothing loaded", row("var", "pkg.V"), 3, "var  pkg.V\n(body not loaded)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_symbol_at(c.row, c.level), c.text) << c.name;
  // Levels outside 1 to 3 have to behave like their neighbours: 0 as standard, 7 as full.
  EXPECT_EQ(render_symbol_at(filed, 0), render_symbol_at(filed, 2));
  EXPECT_EQ(render_symbol_at(filed, 7), render_symbol_at(filed, 3));
}

TEST(RenderUsages, EdgesWithAndWithoutExplanation) {
  const UsageRow plain{.from = row("function", "pkg.Caller", "func Caller()", "Caller calls."),
                       .call_site_line = 0, .algorithm = "static", .confidence = 0.7F};
  const UsageRow at_line{.from = row("function", "pkg.Other"), .call_site_line = 12, .algorithm = "static",
                         .confidence = 0.56F};
  // Has none of the three optional values, so even a verbose call must not leave an empty line
  // behind.
  const UsageRow unknown{.from = row("function", "pkg.Bare"), .call_site_line = 0, .algorithm = "",
                         .confidence = 0.0F};
  struct Case {
    const char* name;
    UsageRow usage;
    bool verbose;
    const char* text;
  };
  const Case cases[] = {
      {"quiet", plain, false, "function  pkg.Caller\n    func Caller()\n    // Caller calls.\n"},
      {"explained", plain, true, "function  pkg.Caller\n    func Caller()\n    // Caller calls.\n    [static] (0.70)\n"},
      {"line, quiet", at_line, false, "function  pkg.Other\n    @ line 12\n"},
      {"line, explained", at_line, true, "function  pkg.Other\n    @ line 12 [static] (0.56)\n"},
      {"nothing to explain", unknown, true, "function  pkg.Bare\n"},
  };
  // Level 1 throughout keeps the symbol block short, so that the cases differ in the edge line.
  for (const Case& c : cases) EXPECT_EQ(render_usage_row(c.usage, 1, c.verbose), c.text) << c.name;

  // The limit drops the third edge and the heading counts two. verbose stays false by default,
  // hence no algorithm or confidence although both edges have them.
  EXPECT_EQ(render_usages({plain, at_line, unknown}, {.limit = 2, .detail = 1}),
            "callers (2 total)\nfunction  pkg.Caller\n    func Caller()\n    // Caller calls.\n"
            "function  pkg.Other\n    @ line 12\n");
  EXPECT_EQ(render_usages({unknown}, {.limit = 0, .detail = 1}), "callers (1 total)\nfunction  pkg.Bare\n");
}

// An empty list returns its fixed text before any level is chosen or trimmed, so neither budget
// nor detail may change it.
TEST(RenderLists, EmptyListsWhateverTheBudget) {
  for (std::uint32_t budget : {0U, 1U, 1000U}) {
    for (std::uint8_t detail : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}}) {
      const RenderOptions options{.budget = budget, .limit = 0, .detail = detail};
      EXPECT_EQ(render_symbol_list({}, options), "(no symbols)\n");
      EXPECT_EQ(render_usages({}, options), "(no callers)\n");
    }
  }
  // In JSON an empty list is an empty array, not the sentence used in text.
  EXPECT_EQ(render_symbol_list({}, {.json = true}), "[]");
  EXPECT_EQ(render_usages({}, {.json = true}), "[]");
}

TEST(RenderLists, ScoredListAtStandardDetail) {
  std::vector<SymbolRow> rows{with_body(row("function", "a.F", "func F()"), "x\ny\nz\n"),
                              with_body(row("method", "a.T.M", "func (T) M()"), "p\nq\nr")};
  // One score needs padding to four decimals, 0.5600, and the other needs rounding, 0.123456 to
  // 0.1235.
  rows[0].score = 0.56;
  rows[1].score = 0.123456;
  // Default options mean automatic detail without a budget, which is level 2: signatures without
  // indent, bodies of three lines in full and the score after the body.
  EXPECT_EQ(render_symbol_list(rows, {}),
            "symbols (2 total)\nfunction  a.F\nfunc F()\nx\ny\nz\n    score: 0.5600\n"
            "method  a.T.M\nfunc (T) M()\np\nq\nr\n    score: 0.1235\n");
  // The heading says 1 although two rows came in, because it counts after the limit.
  EXPECT_EQ(render_symbol_list(rows, {.limit = 1, .detail = 1}), "symbols (1 total)\nfunction  a.F\n    func F()\n    score: 0.5600\n");
}

TEST(RenderBudget, TokenEstimatesAndTrimming) {
  // The ellipsis is one character but 3 bytes, which round up to one token: the estimate goes by
  // bytes.
  const std::pair<std::string, std::uint32_t> estimates[] = {{"", 0}, {"abcd", 1}, {"abcde", 2}, {"\u2026", 1}};
  for (const auto& [text, tokens] : estimates) EXPECT_EQ(token_estimate(text), tokens) << text;

  // Ten blocks of 8 bytes (2 tokens); the note "… +7 more\n" is 12 bytes (3 tokens).
  std::vector<std::string> blocks;
  // One-digit numbers keep each block at exactly 8 bytes, on which the sums below depend.
  for (int i = 0; i < 10; ++i) blocks.push_back("block " + std::to_string(i) + "\n");
  const std::string three = blocks[0] + blocks[1] + blocks[2];
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::uint32_t budget;
    std::string text;
  };
  // Three blocks and the note are 24 + 12 = 36 bytes, exactly 9 tokens, while a fourth block would
  // make 44 bytes and 11 tokens. With a budget of 1, one block and its note take 20 bytes, or 5
  // tokens, and come out all the same. The single line has 24 bytes, or 6 tokens, and gets no note
  // since nothing is left out.
  const Case cases[] = {
      {"no lines", {}, 5, ""},
      {"no budget", blocks, 0, three + blocks[3] + blocks[4] + blocks[5] + blocks[6] + blocks[7] + blocks[8] + blocks[9]},
      {"three fit with the note", blocks, 9, three + "\u2026 +7 more\n"},
      {"none fits: first block and the note", blocks, 1, blocks[0] + "\u2026 +9 more\n"},
      {"a single line too long comes whole", {"a very long single line\n"}, 1, "a very long single line\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_to_budget(c.lines, c.budget), c.text) << c.name;
}

TEST(RenderBudget, AutomaticDetailAndHeaderThatTakesTheBudget) {
  std::vector<SymbolRow> rows;
  for (int i = 0; i < 3; ++i) {
    // Signature, doc, body and file are all set, so that the three levels differ in length.
    SymbolRow r = with_body(row("function", "p.F" + std::to_string(i), "func F()", "Doc."), "line one\nline two\n");
    r.file = "p/f.go";
    rows.push_back(r);
  }
  const std::string full = render_symbol_list(rows, {.detail = 3});
  const std::string standard = render_symbol_list(rows, {.detail = 2});
  const std::string brief = render_symbol_list(rows, {.detail = 1});
  // The header is 18 bytes and a block 51, 42 or 40 bytes at levels 3, 2 and 1. That makes 171,
  // 144 and 138 bytes, or 43, 36 and 35 tokens. The two budgets below, 42 and 35, are each one
  // token short of a level and so have to give the next lower one, untrimmed.
  EXPECT_EQ(render_symbol_list(rows, {.budget = 1000}), full);
  EXPECT_EQ(render_symbol_list(rows, {.budget = token_estimate(full) - 1}), standard);
  EXPECT_EQ(render_symbol_list(rows, {.budget = token_estimate(standard) - 1}), brief);

  // The header "symbols (3 total)\n" is 5 tokens: a budget of 5 or less still
  // gives the first block and the note, not everything.
  const std::string header = "symbols (3 total)\n";
  // A budget of 1 is below the header and 5 equals it; in both cases the blocks are left with 1
  // token. Fixing the detail at 1 keeps the choice of level out of this check.
  for (std::uint32_t budget : {1U, 5U}) {
    EXPECT_EQ(render_symbol_list(rows, {.budget = budget, .detail = 1}),
              header + render_symbol_at(rows[0], 1) + "\u2026 +2 more\n")
        << budget;
  }
}

TEST(RenderImpactAndAnatomy, HeadingsCountTheRowsKept) {
  // The root needs no kind, because its heading shows the qname and, when known, the file. Empty
  // sections keep their headings with a count of 0.
  ImpactRow empty{.root = row("", "Close"), .direct = {}, .transitive = {}, .tests = {}};
  EXPECT_EQ(render_impact(empty, {.detail = 1}), "impact: Close\ndirect callers (0)\ntransitive callers (0)\ntests reaching (0)\n");

  // pkg.A is both a direct and a transitive caller, and pkg.TestA is both a transitive caller and
  // a test. Each has to appear in both places, as the sections are printed independently.
  ImpactRow full{.root = row("", "pkg.Root"),
                 .direct = {row("function", "pkg.A")},
                 .transitive = {row("function", "pkg.A"), row("function", "pkg.TestA")},
                 .tests = {row("function", "pkg.TestA")}};
  full.root.file = "pkg/root.go";
  EXPECT_EQ(render_impact(full, {.detail = 1}),
            "impact: pkg.Root\n  (pkg/root.go)\ndirect callers (1)\nfunction  pkg.A\ntransitive callers (2)\n"
            "function  pkg.A\nfunction  pkg.TestA\ntests reaching (1)\nfunction  pkg.TestA\n");
  // The limit works per section: the transitive callers shrink from 2 to 1, while the other two
  // sections already have a single row and stay as they are.
  EXPECT_EQ(render_impact(full, {.limit = 1, .detail = 1}),
            "impact: pkg.Root\n  (pkg/root.go)\ndirect callers (1)\nfunction  pkg.A\ntransitive callers (1)\n"
            "function  pkg.A\ntests reaching (1)\nfunction  pkg.TestA\n");

  // A line count of 0 leaves out the parentheses after the path.
  FileAnatomyRow file{.path = "pkg/a.go", .kind = "file", .line_count = 0, .symbols = {row("type", "pkg.T", "T struct")}};
  EXPECT_EQ(render_anatomy(file, {.detail = 1}), "file pkg/a.go\nsymbols (1 total)\ntype  pkg.T\n    T struct\n");
  // A package without symbols still gets its heading with 0, unlike a plain symbol list, which
  // would print its "no symbols" sentence.
  FileAnatomyRow package{.path = "example.com/x", .kind = "package", .line_count = 40, .symbols = {}};
  EXPECT_EQ(render_anatomy(package, {}), "package example.com/x  (40 lines)\nsymbols (0 total)\n");
}

TEST(RenderJson, KeysAppearOnlyWhenSet) {
  EXPECT_EQ(render_symbol_list({row("function", "p.F")}, {.limit = 0, .json = true}),
            "[\n  {\n    \"id\": 1,\n    \"qname\": \"p.F\",\n    \"kind\": \"function\",\n    \"file\": \"\",\n"
            "    \"line\": 0\n  }\n]");
  // The body is empty but present, so "body_text" has to be among the keys checked below.
  SymbolRow scored = with_body(row("function", "p.G", "func G()", "G."), "");
  scored.score = 0.56;
  const UsageRow edge{.from = scored, .call_site_line = 3, .algorithm = "static", .confidence = 0.56F};
  // The limit plays no part in JSON.
  const std::string usages = render_usages({edge, edge}, {.limit = 1, .json = true});
  // ordered_json keeps the keys in the order of the text, so the comparisons below also fix their
  // order; the default json type would sort them.
  const auto parsed = nlohmann::ordered_json::parse(usages);
  // ASSERT rather than EXPECT, because the lines below index the first element.
  ASSERT_EQ(parsed.size(), 2U);
  // Searches the raw text, since the parsed number would not show how many digits were written for
  // the float.
  EXPECT_NE(usages.find("\"confidence\": 0.56\n"), std::string::npos) << usages;
  std::vector<std::string> keys;
  for (const auto& item : parsed[0]["from"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "qname", "kind", "file", "line", "doc", "signature", "body_text", "score"}));
  // The list is reused for the outer object, so the keys of the inner one have to go first.
  keys.clear();
  for (const auto& item : parsed[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "call_site_line", "algorithm", "confidence"}));

  // "symbols" has to appear as an empty array, while the line count of 0 has no key.
  const FileAnatomyRow file{.path = "a.go", .kind = "file", .line_count = 0, .symbols = {}};
  EXPECT_EQ(render_anatomy(file, {.json = true}), "{\n  \"path\": \"a.go\",\n  \"kind\": \"file\",\n  \"symbols\": []\n}");
  const ImpactRow impact{.root = row("function", "p.F"), .direct = {}, .transitive = {}, .tests = {}};
  // Compares just the end of the text: the three lists have to be there even when empty, and in
  // this order after the root.
  EXPECT_TRUE(render_impact(impact, {.json = true}).ends_with("\"direct\": [],\n  \"transitive\": [],\n  \"tests\": []\n}"));
}

}  // namespace
}  // namespace tavro::render
