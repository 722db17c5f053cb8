/*
 * Checks how documents become element trees: whole trees against JSON goldens, and single rules
 * such as text runs, list markers, code lines and diagram sources against values written in the
 * tests. Most tests go through draw(), which renders in the light theme with one shared diagram
 * cache, and then read the tree by tree_json(), texts_of() or markers(). The last tests cover
 * reuse of an unchanged document's tree and the limits on size and depth.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tavro/markdown/render.hpp"
#include "tavro/mermaid/mermaid.hpp"
#include "tavro/ui/frame.hpp"
#include "tavro/ui/offscreen_app.hpp"
#include "tree_json.hpp"

namespace tavro::markdown {
namespace {

using testing::tree_json;

std::string golden_path(const std::string& name) {
  return std::string(TAVRO_SOURCE_DIR) + "/components/preview/markdown/tests/goldens/" + name;
}

// Compares byte for byte, so both streams are binary to keep line endings untranslated. A missing
// golden reads as an empty string and fails, since the callers' text always ends in a line feed.
// In update mode the file is written and nothing is compared.
void expect_golden(const std::string& name, const std::string& actual) {
  if (std::getenv("TAVRO_UPDATE_GOLDENS")) {
    std::ofstream(golden_path(name), std::ios::binary) << actual;
    return;
  }
  std::ifstream in(golden_path(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), actual) << "golden " << name;
}

ui::El draw(std::string_view text) {
  // Static, so a diagram drawn for one case is kept for later calls; tests that need a cache of
  // their own create one.
  static mermaid::MermaidCache diagrams;
  auto e = render(text, design::Theme::light_theme(), diagrams);
  EXPECT_TRUE(e.has_value());
  return *e;
}

std::vector<std::string> texts_of(const ui::El& e) {
  std::vector<std::string> out;
  testing::texts(*e.node(), out);
  return out;
}

TEST(MarkdownRender, DocumentsDrawAsTheirGoldensSay) {
  ui::ensure_offscreen_app();
  const struct {
    std::string_view name, text;
  } cases[] = {
      {"empty", ""},
      {"styled_words", "*one* **two** ~~three~~ `four`\n"},
      {"soft_break", "one\ntwo\n"},
      {"hard_break", "one  \ntwo\n"},
      {"image", "![logo](img/logo.png \"Title\")\n"},
      {"link", "[docs](guide.md)\n"},
      {"bullet", "- a\n"},
      {"ordered", "3. a\n4. b\n"},
      {"task", "- [x] done\n"},
      {"footnote", "see[^1]\n\n[^1]: the note\n"},
      {"html", "<div>\nhidden\n</div>\n\n<b>x</b>\n"},
      {"alert", "> [!NOTE]\n> text\n"},
      {"heading_attribute", "## Usage {#usage}\n"},
      {"headings", "# One\n## Two\n### Three\n#### Four\n"},
      {"table", "| a | b |\n|:-:|:-:|\n| 1 | 2 |\n"},
      {"rule", "a\n\n---\n\nb\n"},
      {"code", "```rust ignore\nfn main() {}\n```\n\n```\nplain\n```\n\n    indented\n"},
      {"mermaid_failed", "```mermaid\nsequenceDiagram\n  a->>b: hi\n```\n"},
  };
  // The case's name is also its golden's file name, so renaming a case means renaming the file.
  // The trees are indented by one space per level and closed with a line feed.
  for (const auto& c : cases) expect_golden(std::string(c.name) + ".json", tree_json(*draw(c.text).node()).dump(1) + "\n");
}

TEST(MarkdownRender, RunsKeepEveryWordAndSpaceApart) {
  // Each change of style starts a new text, so the spaces between styled words stand as texts of
  // their own.
  EXPECT_EQ(texts_of(draw("*one* **two** ~~three~~ `four`\n")),
            (std::vector<std::string>{"one", " ", "two", " ", "three", " ", "four"}));
  EXPECT_EQ(texts_of(draw("![logo](img/logo.png)\n")), (std::vector<std::string>{"logo", "[image: img/logo.png]"}));
  // Inline HTML is shown as written and has no effect on the text between its tags.
  EXPECT_EQ(texts_of(draw("<b>x</b>\n")), (std::vector<std::string>{"<b>", "x", "</b>"}));
  EXPECT_EQ(texts_of(draw("- [x] done\n")), (std::vector<std::string>{"\u2022", "[x] ", "done"}));
  // The definition's text, "note", is not among the results: the reference is drawn, the
  // definition is not.
  EXPECT_EQ(texts_of(draw("a[^1]\n\n[^1]: note\n")), (std::vector<std::string>{"a", "[^1]"}));
}

TEST(MarkdownRender, FencesPickTheirLanguageFromTheFirstWord) {
  ui::ensure_offscreen_app();
  const struct {
    std::string_view name, text;
    bool coloured;
  } cases[] = {
      {"token before a space", "```rust ignore\nfn main() {}\n```\n", true},
      {"capitalised name", "```Python\ndef f(): pass\n```\n", true},
      {"file name", "```main.go\npackage main\n```\n", true},
      {"no info", "```\nfn main() {}\n```\n", false},
      {"indented", "    fn main() {}\n", false},
      {"alias the fence does not know", "```c++\nint x;\n```\n", false},
  };
  for (const auto& c : cases) {
    const std::string json = tree_json(*draw(c.text).node()).dump();
    // Finding the keyword colour anywhere in the tree counts as highlighted, so each sample
    // expected to be coloured needs a keyword, such as fn, def or package. The colour must be
    // spelt here in the same form as tree_json() writes it.
    const bool coloured = json.find(style::color(design::Theme::light_theme().syntax_keyword).name(QColor::HexArgb).toStdString()) !=
                          std::string::npos;
    EXPECT_EQ(coloured, c.coloured) << c.name;
  }
}

TEST(MarkdownRender, CodeBlocksKeepEmptyLinesAndColourEachLineOfASpan) {
  const design::Theme theme = design::Theme::light_theme();
  // Steps through two wrapping levels to the box with one child per code line. A change to the
  // nesting that render_code_block() builds must be followed here.
  auto lines_of = [](const ui::El& block) { return block->children[0]->children[0]->children; };
  EXPECT_EQ(lines_of(codeblock::render_code_block("a\n\nb", "rust", theme)).size(), 3u);
  const auto plain = lines_of(codeblock::render_code_block("a\n\nb", std::nullopt, theme));
  // Must stop on a wrong count, because the next line reads the second child.
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1]->text, "");
  // A block comment over three lines colours its part of each.
  const auto commented = lines_of(codeblock::render_code_block("int a;\n/* x\ny\nz */\nint b;", "c", theme));
  ASSERT_EQ(commented.size(), 5u);
  const QColor comment = style::color(theme.syntax_comment);
  for (int line = 1; line <= 3; ++line) {
    ASSERT_FALSE(commented[line]->children.empty()) << line;
    EXPECT_EQ(commented[line]->children[0]->style.color, comment) << line;
  }
  // A blank line of highlighted code is as high as the lines around it.
  ui::ensure_offscreen_app();
  const ui::El highlighted = codeblock::render_code_block("let a = 1;\n\nlet b = 2;", "rust", theme);
  // Building the frame lays the tree out and gives the nodes their rects, so the rows are measured
  // only after it.
  const ui::Frame frame(ui::column().items(ui::Align::Start).line_height(20).child(highlighted), {600, 400, std::nullopt});
  const auto rows = lines_of(highlighted);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_GT(rows[0]->rect.h, 0);
  EXPECT_EQ(rows[1]->rect.h, rows[0]->rect.h);
  // The third row starts exactly two row heights below the first: with rows of 20, at 40. A
  // collapsed blank line or a gap between rows would fail this.
  EXPECT_EQ(rows[2]->rect.y, rows[0]->rect.y + 2 * rows[0]->rect.h);
  // Only one trailing line feed is taken off a fence's text.
  EXPECT_EQ(lines_of(ui::El(draw("```\na\n\n```\n")->children[0])).size(), 2u);
}

// The marker texts of a document's list items, in order.
std::vector<std::string> markers(const ui::Node& n) {
  // The gap of 8 helps to tell an item from other rows that begin with a text, so it must match
  // the gap the renderer gives to items.
  std::vector<std::string> out;
  // An item is a row whose first child is its marker text.
  if (n.kind == ui::Kind::Box && n.style.axis == ui::Axis::Row && n.style.gap == 8 && !n.children.empty() &&
      n.children[0]->kind == ui::Kind::Text)
    out.push_back(n.children[0]->text.toStdString());
  // The node's own marker is added before its children are searched, so a nested list's markers
  // come between those of the items around it: "1.", two bullets, "2.".
  for (const auto& c : n.children) {
    auto inner = markers(*c);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

TEST(MarkdownRender, OrderedListsCountFromTheirStartAndBulletsStayBullets) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> markers;
  } cases[] = {
      {"numbered from one", "1. a\n2. b\n3. c\n", {"1.", "2.", "3."}},
      {"from its own start, with a parenthesis", "7) a\n8) b\n", {"7)", "8)"}},
      {"numbers written out of order count on", "1. a\n1. b\n1. c\n", {"1.", "2.", "3."}},
      {"bullets inside a numbered item", "1. a\n   - x\n   - y\n2. b\n", {"1.", "\u2022", "\u2022", "2."}},
      {"a bulleted list", "- a\n- b\n", {"\u2022", "\u2022"}},
  };
  // Only the first number sets the count: 1, 1, 1 is drawn as 1, 2, 3. The sign after the number
  // is kept, so a list starting with "7)" goes on with "8)".
  for (const auto& c : cases) EXPECT_EQ(markers(*draw(c.text).node()), c.markers) << c.name;
}

TEST(MarkdownRender, MermaidSourcesComeFromTheFencedText) {
  const struct {
    std::string_view name, document;
    std::uint64_t start, end;
    std::string_view code, want;
  } cases[] = {
      {"fenced", "```mermaid\ngraph LR\n  a --> b\n```\n", 0, 33, "graph LR\n  a --> b", "graph LR\n  a --> b"},
      {"carriage returns", "```mermaid\r\ngraph LR\r\n```", 0, 26, "graph LR", "graph LR"},
      {"tilde fence keeps its closing line", "~~~mermaid\ngraph LR\n~~~", 0, 23, "graph LR", "graph LR\n~~~"},
      {"only the opening line", "```mermaid", 0, 10, "", ""},
      // Off character boundaries the code text is the diagram, first line included.
      {"off a boundary", "é```mermaid\ngraph LR\n  a --> b\n```", 1, 34, "graph LR\n  a --> b", "graph LR\n  a --> b"},
  };
  // In the tilde case the wanted text differs from code, which shows that the result is cut from
  // the document and not simply taken from the parsed text.
  for (const auto& c : cases)
    EXPECT_EQ(codeblock::mermaid_source(c.document, c.start, c.end, c.code), c.want) << c.name;
}

TEST(MarkdownRender, AnUnchangedDocumentReusesItsTree) {
  mermaid::MermaidCache diagrams;
  const std::string text = "# Cached\n\nonce\n";
  const auto light = design::Theme::light_theme();
  const auto first = render(text, light, diagrams);
  const auto second = render(text, light, diagrams);
  // Compares the node pointers, not the contents: the second call must hand back the very same
  // tree. A different theme or text must give another one.
  EXPECT_EQ(first->node(), second->node());
  EXPECT_NE(render(text, design::Theme::dark_theme(), diagrams)->node(), first->node());
  EXPECT_NE(render(text + "more\n", light, diagrams)->node(), first->node());
}

TEST(MarkdownRender, HostileDocumentsStayBounded) {
  mermaid::MermaidCache diagrams;
  const design::Theme theme = design::Theme::dark_theme();
  const std::string huge(5'000'000, '#');
  auto begin = std::chrono::steady_clock::now();
  const auto refused = render(huge, theme, diagrams);
  // Text over the size limit must be turned down quickly, with an error in place of a tree, and
  // not rendered in part.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(10));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("too large"), std::string::npos);

  // Quotes deeper than the cap flatten: the tree stays shallow enough to lay out.
  const auto deep = render(std::string(100000, '>') + " deep\n", theme, diagrams);
  ASSERT_TRUE(deep.has_value());
  int depth = 0;
  // Follows the last child at each level down to a leaf, so it measures that one path, which is
  // enough for a document with a single line of text. The bound allows fewer than four tree levels
  // for each permitted quote level.
  for (const ui::Node* n = deep->node().get(); !n->children.empty(); n = n->children.back().get()) ++depth;
  EXPECT_LT(depth, 4 * parse::kMaxBlockDepth);
}

}  // namespace
}  // namespace tavro::markdown
