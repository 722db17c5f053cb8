/*
 * Checks the Markdown parser through its event stream: which events a document yields, which
 * source bytes they cover, and that huge or deeply nested input stays within bounds. describe()
 * flattens a stream into one tagged string, so the table of cases can compare whole documents; the
 * other tests read the ranged events directly.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tavro/markdown/parse.hpp"

namespace tavro::markdown::parse {
namespace {

// The tag's numeric value is the index into kTags, so the names must stay in the order of the Tag
// enum. Only tags and texts are written: heading attributes, alert kinds and fence info leave no
// trace in the string. Breaks get visible signs, ~ for a soft one and two backslashes for a hard
// one.
std::string describe(const std::vector<RangedEvent>& events) {
  static constexpr const char* kTags[] = {"p", "h", "quote", "list", "item", "table", "thead", "tr", "td",
                                          "code", "html", "fn", "em", "strong", "del", "a", "img"};
  std::string out;
  for (const RangedEvent& r : events) {
    const Event& e = r.event;
    switch (e.type) {
      case EventType::Start: out += std::string("<") + kTags[static_cast<int>(e.tag)] + ">"; break;
      case EventType::End: out += std::string("</") + kTags[static_cast<int>(e.tag)] + ">"; break;
      case EventType::Text: out += e.text; break;
      case EventType::Code: out += "`" + e.text + "`"; break;
      case EventType::Html: out += e.text; break;
      case EventType::FootnoteReference: out += "^" + e.text; break;
      case EventType::SoftBreak: out += "~"; break;
      case EventType::HardBreak: out += "\\\\"; break;
      case EventType::TaskMarker: out += e.checked ? "[x]" : "[ ]"; break;
      case EventType::Rule: out += "---"; break;
    }
  }
  return out;
}

TEST(MarkdownParse, EventsFollowTheDocument) {
  const struct {
    std::string_view name, text, want;
  } cases[] = {
      {"tight list drops its paragraphs", "- a\n- b\n", "<list><item>a</item><item>b</item></list>"},
      {"loose list keeps them", "- a\n\n- b\n", "<list><item><p>a</p></item><item><p>b</p></item></list>"},
      {"task marks", "- [x] done\n- [ ] open\n", "<list><item>[x]done</item><item>[ ]open</item></list>"},
      {"footnote label, definition kept apart", "a[^1]\n\n[^1]: note\n", "<p>a^1</p><fn><p>note</p></fn>"},
      {"heading attributes", "# Title {#top .big k=v}\n", "<h>Title</h>"},
      {"braces that are no attributes", "# Set {a b}\n", "<h>Set {a b}</h>"},
      {"alert marker and its break", "> [!NOTE]\n> text\n", "<quote><p>text</p></quote>"},
      {"alert in any case", "> [!warning]\n> text\n", "<quote><p>text</p></quote>"},
      {"no alert kind", "> [!NOPE]\n> text\n", "<quote><p>[!NOPE]~text</p></quote>"},
      {"table with its head", "| a | b |\n|:-:|---|\n| 1 | 2 |\n",
       "<table><thead><td>a</td><td>b</td></thead><tr><td>1</td><td>2</td></tr></table>"},
      {"strikethrough and smart quotes", "~~x~~ \"q\" -- ...\n",
       "<p><del>x</del> \u201cq\u201d \u2013 \u2026</p>"},
      {"inline html", "<b>x</b>\n", "<p><b>x</b></p>"},
      {"no autolinks", "see www.example.com\n", "<p>see www.example.com</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse(c.text)), c.want) << c.name;
}

TEST(MarkdownParse, RangesAreByteOffsetsOfTheSource) {
  const std::string text = "# é\n\n```rust\nfn x() {}\n```\n";
  const auto events = parse(text);
  const auto code = std::find_if(events.begin(), events.end(), [](const RangedEvent& r) {
    return r.event.type == EventType::Start && r.event.tag == Tag::CodeBlock;
  });
  // Stops the test here if no code block was found, because the lines below dereference the
  // iterator.
  ASSERT_NE(code, events.end());
  // The two-byte é puts the fence at byte 6, where counting characters would give 5. The range
  // ends at byte 27, after the closing fence and before the last line feed.
  EXPECT_EQ(text.substr(code->start, code->end - code->start), "```rust\nfn x() {}\n```");
  EXPECT_EQ(code->event.text, "rust");
  EXPECT_TRUE(code->event.fenced);
  EXPECT_EQ(events[0].start, 0u);
  EXPECT_EQ(events[0].end, 4u);  // "# é" is four bytes
}

TEST(MarkdownParse, AHugeTableLineParsesWithoutTables) {
  // One byte and then four for each cell: the loop ends after 262144 cells, at 1048577 bytes, just
  // past 1 MiB.
  std::string line = "|";
  while (line.size() < (1u << 20)) line += " a |";
  const std::string text = line + "\n|" + std::string("---|") + "\n";
  const auto begin = std::chrono::steady_clock::now();
  const auto events = parse(text);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  // Looks at each event, texts included, so an event that is no table must not carry the Table tag
  // by default either.
  for (const RangedEvent& r : events) EXPECT_NE(r.event.tag, Tag::Table);
  // A modest table still parses as one.
  const auto small = parse("| a |\n|---|\n| 1 |\n");
  EXPECT_EQ(small.front().event.tag, Tag::Table);
}

TEST(MarkdownParse, QuotesNestNoDeeperThanTheCap) {
  const std::string text = std::string(100000, '>') + " deep\n";
  const auto events = parse(text);
  int depth = 0, deepest = 0;
  for (const RangedEvent& r : events) {
    // Counts this quote before comparing, so one unnested quote has depth 1.
    if (r.event.type == EventType::Start && r.event.tag == Tag::BlockQuote) deepest = std::max(deepest, ++depth);
    if (r.event.type == EventType::End && r.event.tag == Tag::BlockQuote) --depth;
  }
  // Equality checks both sides: quotes are neither nested past the cap nor flattened before it is
  // reached.
  EXPECT_EQ(deepest, kMaxBlockDepth);
  // Quotes dropped by the cap must lose their end events too, or the count would fall below zero.
  EXPECT_EQ(depth, 0);
}

}  // namespace
}  // namespace tavro::markdown::parse
