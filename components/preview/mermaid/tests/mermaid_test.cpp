/*
 * Tests the way from flowchart text to a shown block, both step by step and as a whole. The parser
 * is checked through a one-line description of each chart, the SVG and raster steps through
 * accepted and refused input, and the cache through its render counter and shared pointers. Random
 * sources then run through the complete renderer, and a last test looks at the element tree built
 * for a picture and for a failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "diagram.hpp"
#include "flowchart.hpp"
#include "tavro/mermaid/mermaid.hpp"
#include "tavro/ui/offscreen_app.hpp"

namespace tavro::markdown::mermaid {
namespace {

using Clock = std::chrono::steady_clock;

// Sixteen digits with leading zeros, plus the terminating null, fill the buffer exactly.
std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Fixed values pin both functions, so any change to the rounds, the byte order or the suffix shows
// up here.
TEST(Mermaid, ContentHashFollowsTheTextWithTheScale) {
  EXPECT_EQ(hex(content_hash("")), "4caf0e182ba265d8");
  EXPECT_EQ(hex(siphash13("")), "d1fba762150c532c");
  EXPECT_EQ(hex(content_hash("graph LR\n  a --> b")), "43bf33db13e7afc8");
  EXPECT_EQ(hex(siphash13("graph LR\n  a --> b")), "e346083bc2838463");
}

// Writes a chart as direction, nodes as id[label]shape, then edges as from>to/kind'label'. The
// numbers are enum positions, so reordering Shape or EdgeKind changes the expected texts.
std::string describe(const Flowchart& c) {
  std::string out = c.direction + ":";
  for (const FlowNode& n : c.nodes) out += " " + n.id + "[" + n.label + "]" + std::to_string(static_cast<int>(n.shape));
  out += " |";
  for (const FlowEdge& e : c.edges)
    out += " " + c.nodes[e.from].id + ">" + c.nodes[e.to].id + "/" + std::to_string(static_cast<int>(e.kind)) +
           (e.label.empty() ? "" : "'" + e.label + "'");
  return out;
}

TEST(Mermaid, FlowchartsParseTheSubset) {
  const struct {
    std::string_view name, source, want;
  } cases[] = {
      {"plain", "graph LR\n  a --> b", "LR: a[a]0 b[b]0 | a>b/0"},
      {"td is tb", "flowchart TD\na[Start] --> b(Round)", "TB: a[Start]0 b[Round]1 | a>b/0"},
      {"shapes", "graph\nc((C)) --- d{D}\ne([E]) -.-> f[[F]]\ng[(G)] ==> h{{H}}\ni>I] --> c",
       "TB: c[C]5 d[D]6 e[E]2 f[F]3 g[G]4 h[H]7 i[I]8 | c>d/1 e>f/2 g>h/3 i>c/0"},
      {"labels", "graph LR\na -->|yes| b\na -- no --> c\na -. maybe .-> d\na == sure ==> e",
       "LR: a[a]0 b[b]0 c[c]0 d[d]0 e[e]0 | a>b/0'yes' a>c/0'no' a>d/2'maybe' a>e/3'sure'"},
      {"chains, groups, semicolons, comments", "graph LR; %% note\na --> b --> c; a & b --> d\n%% gone",
       "LR: a[a]0 b[b]0 c[c]0 d[d]0 | a>b/0 b>c/0 a>d/0 b>d/0"},
      {"subgraphs and styles ignored", "graph TB\nsubgraph one\na-->b\nend\nstyle a fill:#f00\nclassDef x fill:#0f0",
       "TB: a[a]0 b[b]0 | a>b/0"},
      {"quoted label", "graph LR\na[\"x [y]\"] --> b", "LR: a[x [y]]0 b[b]0 | a>b/0"},
  };
  for (const auto& c : cases) {
    const auto chart = parse_flowchart(c.source);
    ASSERT_TRUE(chart) << c.name;
    EXPECT_EQ(describe(*chart), c.want) << c.name;
  }
  // In turn: another diagram kind, an empty source, an unknown direction, an edge without a
  // target, another kind again and an unclosed bracket.
  for (std::string_view bad : {"sequenceDiagram\n  a->>b: hi", "", "graph XY\na-->b", "graph LR\na -->", "pie\n\"a\": 1",
                               "graph LR\na[unclosed --> b"})
    EXPECT_FALSE(parse_flowchart(bad)) << bad;
}

TEST(Mermaid, OversizedChartsFailBeforeLayout) {
  // About 59,000 bytes, which is under the source cap, so it is the node cap that refuses this
  // one.
  std::string many = "graph LR\n";
  for (int i = 0; i < 10000; ++i) many += "n" + std::to_string(i) + "\n";
  // 32 nodes with an edge from each to all later ones make 496 edges, within the edge cap. Their
  // rank spans add up to 5456, over the limit of 2500.
  std::string dag = "graph LR\n";
  for (int i = 0; i < 32; ++i)
    for (int j = i + 1; j < 32; ++j) dag += "n" + std::to_string(i) + " --> n" + std::to_string(j) + "\n";
  for (const std::string& source : {many, dag, std::string("graph LR\n") + std::string(70 * 1024, 'a')}) {
    // The short time limit shows that the refusal came without a layout.
    const auto begin = Clock::now();
    EXPECT_TRUE(std::holds_alternative<Failed>(render_diagram(source)));
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(20));
  }
  // Twenty-four nodes of the same kind of graph still lay out.
  std::string smaller = "graph LR\n";
  for (int i = 0; i < 24; ++i)
    for (int j = i + 1; j < 24; ++j) smaller += "n" + std::to_string(i) + " --> n" + std::to_string(j) + "\n";
  // Node j has rank j, so 23 edges span one rank, 22 span two, and so on down to one that spans
  // 23: 2300 in all, just under the limit.
  EXPECT_EQ(rank_spans(*parse_flowchart(smaller)), 2300u);
}

TEST(Mermaid, LabelsAreShownAsWritten) {
  // The third node is called "n2" inside Graphviz; an unescaped "\N" would show that name.
  const auto svg = layout_svg(*parse_flowchart("graph LR\na[\"<script>\"] --> b[x & y]\nb --> c[\\N]"));
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(svg->find("x &amp; y"), std::string::npos);
  EXPECT_NE(svg->find(">\\N<"), std::string::npos);
  EXPECT_EQ(svg->find("<script"), std::string::npos);
}

TEST(Mermaid, SvgsThatReachOutOrAreTooLargeAreRefused) {
  const std::string head = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg>\n";
  // "pt" is added to whatever size is passed, so "12em" becomes "12empt", a unit that length_of
  // refuses.
  auto svg = [&](std::string size, std::string body) {
    return head + "<svg width=\"" + size + "pt\" height=\"" + size + "pt\">" + body + "</svg>";
  };
  EXPECT_TRUE(checked_svg(svg("100", "<g/>")));
  // rfind at position 0 tests that the result begins with the root element, so the prologue is
  // gone.
  EXPECT_EQ(checked_svg(svg("100", "<g/>"))->rfind("<svg", 0), 0u);
  for (const std::string& bad :
       {svg("100", "<a href=\"x\"/>"), svg("100", "<image/>"), svg("100", "<script/>"), svg("100", "<foreignObject/>"),
        svg("100", "<rect fill=\"url(#g)\"/>"), "<!ENTITY x \"y\">" + svg("100", ""), svg("0", "<g/>"),
        svg("-3", "<g/>"), svg("12em", "<g/>")})
    EXPECT_FALSE(checked_svg(bad)) << bad;
  // A large picture is scaled down as a whole: twice its sides stay within 8 Mpx.
  const auto scaled = checked_svg(svg("100000", "<g/>"));
  ASSERT_TRUE(scaled);
  // Doubled and rounded, 1448.15 gives 2896 pixels a side, or 8,386,816 in all, just under the cap
  // of 8,388,608.
  EXPECT_NE(scaled->find("width=\"1448.15px\" height=\"1448.15px\""), std::string::npos) << *scaled;
}

TEST(Mermaid, RasterSizesAreCheckedBeforeAnyPixelExists) {
  ui::ensure_offscreen_app();
  const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10px\" height=\"10px\"><rect width=\"10\" height=\"10\" fill=\"red\"/></svg>";
  // The last case doubles to 8192 x 4096: each side is within its cap, but the pixel count is four
  // times the limit.
  const struct {
    double w, h;
    bool draws;
  } cases[] = {
      {10, 10, true},  {0, 10, false},  {-5, 10, false}, {std::nan(""), 10, false}, {1e300, 10, false},
      {4294967295.0, 4294967295.0, false}, {100000, 100000, false}, {4096, 2048, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rasterise(svg, c.w, c.h).has_value(), c.draws) << c.w << "x" << c.h;
  const auto image = rasterise(svg, 10, 10);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), QSize(20, 20));
  // Blue, green, red, alpha in memory: an opaque red pixel.
  const uchar* px = image->constBits();
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[2], 255);
  EXPECT_EQ(px[3], 255);
}

TEST(Mermaid, TranslucentPixelsComeOutStraight) {
  QImage premultiplied(1, 1, QImage::Format_RGBA8888_Premultiplied);
  uchar* px = premultiplied.bits();
  // Red 20 at alpha 51 is premultiplied; the straight value is 20 * 255 / 51 = 100. Red moves from
  // byte 0 to byte 2 with the change of format.
  px[0] = 20; px[1] = 0; px[2] = 0; px[3] = 51;
  const QImage straight = premultiplied.convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(straight.constBits()[2], 100);
  EXPECT_EQ(straight.constBits()[3], 51);
}

TEST(Mermaid, TheCacheDrawsEachTextOnceAndKeepsWithinItsBudget) {
  ui::ensure_offscreen_app();
  MermaidCache cache;
  const std::string a = "graph LR\n  a --> b", b = "graph LR\n  c --> d";
  const MermaidEntry first = cache.get_or_render(a);
  ASSERT_TRUE(std::holds_alternative<Image>(first));
  const MermaidEntry again = cache.get_or_render(a);
  EXPECT_EQ(cache.renders, 1u);
  EXPECT_EQ(std::get<Image>(again).get(), std::get<Image>(first).get());  // shared, not copied

  // Failures are cached as well: two requests for this text add a single render.
  EXPECT_TRUE(std::holds_alternative<Failed>(cache.get_or_render("sequenceDiagram\n  a->>b: hi")));
  (void)cache.get_or_render("sequenceDiagram\n  a->>b: hi");
  EXPECT_EQ(cache.renders, 2u);

  // A text whose key is taken by another text is drawn anew, not handed the other's picture.
  cache.entries.at(content_hash(a)).text_digest = sha256::digest(b);
  const MermaidEntry redrawn = cache.get_or_render(a);
  EXPECT_EQ(cache.renders, 3u);
  // first still holds the old picture, so its address cannot have been reused for the new one.
  EXPECT_NE(std::get<Image>(redrawn).get(), std::get<Image>(first).get());

  // Past the budget the least recently drawn picture goes.
  MermaidCache small;
  // Room for the first picture and one byte more, so drawing the second has to push the first out.
  small.capacity = static_cast<std::uint64_t>(std::get<Image>(first)->sizeInBytes()) + 1;
  (void)small.get_or_render(a);
  (void)small.get_or_render(b);
  EXPECT_LE(small.bytes, small.capacity);
  EXPECT_EQ(small.entries.count(content_hash(a)), 0u);
  EXPECT_EQ(small.entries.count(content_hash(b)), 1u);
}

TEST(Mermaid, RandomFlowchartsNeverBreakTheRenderer) {
  ui::ensure_offscreen_app();
  // A fixed seed gives the same sources in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Pieces are joined without separators, so "a" and "b" in a row make the id "ab". Stray
  // brackets, quotes and markup make many of the sources invalid on purpose.
  const std::vector<std::string> pieces = {"a", "b", "c", "d[x]", "e(y)", "f{z}", "-->", "---", "-.->", "==>", "|l|",
                                           "&", ";", "\n", " ", "((", "]", "\"", "\\N", "<b>", "%%", "-- t -->"};
  int drawn = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string source = "graph LR\n";
    // From 0 to 11 pieces; with none the source is just the header, which parses to an empty
    // chart.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) source += pieces[rng() % pieces.size()];
    const MermaidEntry e = render_diagram(source);
    if (const Image* image = std::get_if<Image>(&e)) {
      EXPECT_FALSE((*image)->isNull());
      ++drawn;
    }
  }
  // Without this the test would also pass if each source were refused.
  EXPECT_GT(drawn, 0);
}

TEST(Mermaid, BlocksShowThePictureOrTheCaptionAndSource) {
  ui::ensure_offscreen_app();
  MermaidCache cache;
  const design::Theme theme = design::Theme::light_theme();
  const ui::El picture = render_mermaid_block("graph LR\n  a --> b", cache, theme);
  EXPECT_EQ(picture->children[0]->children[0]->kind, ui::Kind::Image);
  // The source that cannot be drawn shows as written: a line per line, its
  // indentation and blank lines kept.
  const ui::El failed = render_mermaid_block("sequenceDiagram\n  a->>b: hi\n\n  b->>a: ok", cache, theme);
  // A failed block holds two parts: the caption, then the source with one child per line.
  const auto& parts = failed->children[0]->children;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->text.toStdString(), kFailedText);
  std::vector<std::string> lines;
  for (const auto& line : parts[1]->children) lines.push_back(line->text.toStdString());
  EXPECT_EQ(lines, (std::vector<std::string>{"sequenceDiagram", "  a->>b: hi", "", "  b->>a: ok"}));
}

}  // namespace
}  // namespace tavro::markdown::mermaid
