// The prose of symbol blocks, call edges, impact and anatomy, byte for byte.

#include <gtest/gtest.h>

#include "tavro/render/render.hpp"

namespace tavro::render {
namespace {

SymbolRow row(std::string kind, std::string qname, std::string signature = {}, std::string doc = {}) {
  return SymbolRow{.id = 1, .qname = std::move(qname), .kind = std::move(kind), .file = {}, .line = 0,
                   .doc = std::move(doc), .signature = std::move(signature)};
}

TEST(RenderSymbol, BriefBlockShowsSignatureAndFirstDocLine) {
  struct Case {
    const char* name;
    SymbolRow row;
    const char* text;
  };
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
  for (const Case& c : cases) EXPECT_EQ(render_symbol_brief(c.row), c.text) << c.name;
}

TEST(RenderUsages, EdgesWithAndWithoutExplanation) {
  const UsageRow plain{.from = row("function", "pkg.Caller", "func Caller()", "Caller calls."),
                       .call_site_line = 0, .algorithm = "static", .confidence = 0.56F};
  const UsageRow at_line{.from = row("function", "pkg.Other"), .call_site_line = 12, .algorithm = "static",
                         .confidence = 0.7F};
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
      {"explained", plain, true, "function  pkg.Caller\n    func Caller()\n    // Caller calls.\n    [static] (0.56)\n"},
      {"line, quiet", at_line, false, "function  pkg.Other\n    @ line 12\n"},
      {"line, explained", at_line, true, "function  pkg.Other\n    @ line 12 [static] (0.70)\n"},
      {"nothing to explain", unknown, true, "function  pkg.Bare\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_usage_row(c.usage, c.verbose), c.text) << c.name;

  EXPECT_EQ(render_usages({}, {}), "(no callers)\n");
  EXPECT_EQ(render_usages({plain, at_line, unknown}, {.limit = 2, .verbose = false}),
            "callers (2 total)\nfunction  pkg.Caller\n    func Caller()\n    // Caller calls.\n"
            "function  pkg.Other\n    @ line 12\n");
  EXPECT_EQ(render_usages({unknown}, {.limit = 0, .verbose = false}), "callers (1 total)\nfunction  pkg.Bare\n");
}

TEST(RenderImpactAndAnatomy, HeadingsCountTheRowsKept) {
  ImpactRow empty{.root = row("", "Close"), .direct = {}, .transitive = {}, .tests = {}};
  EXPECT_EQ(render_impact(empty, {}), "impact: Close\ndirect callers (0)\ntransitive callers (0)\ntests reaching (0)\n");

  ImpactRow full{.root = row("", "pkg.Root"),
                 .direct = {row("function", "pkg.A")},
                 .transitive = {row("function", "pkg.A"), row("function", "pkg.TestA")},
                 .tests = {row("function", "pkg.TestA")}};
  full.root.file = "pkg/root.go";
  EXPECT_EQ(render_impact(full, {}),
            "impact: pkg.Root\n  (pkg/root.go)\ndirect callers (1)\nfunction  pkg.A\ntransitive callers (2)\n"
            "function  pkg.A\nfunction  pkg.TestA\ntests reaching (1)\nfunction  pkg.TestA\n");
  EXPECT_EQ(render_impact(full, {.limit = 1, .verbose = false}),
            "impact: pkg.Root\n  (pkg/root.go)\ndirect callers (1)\nfunction  pkg.A\ntransitive callers (1)\n"
            "function  pkg.A\ntests reaching (1)\nfunction  pkg.TestA\n");

  FileAnatomyRow file{.path = "pkg/a.go", .kind = "file", .line_count = 0, .symbols = {row("type", "pkg.T", "T struct")}};
  EXPECT_EQ(render_anatomy(file, {}), "file pkg/a.go\nsymbols (1 total)\ntype  pkg.T\n    T struct\n");
  FileAnatomyRow package{.path = "example.com/x", .kind = "package", .line_count = 40, .symbols = {}};
  EXPECT_EQ(render_anatomy(package, {}), "package example.com/x  (40 lines)\nsymbols (0 total)\n");
}

}  // namespace
}  // namespace tavro::render
