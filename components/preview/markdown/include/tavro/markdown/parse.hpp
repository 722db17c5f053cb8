#pragma once
// The Markdown parser's view of a document: events in document order, each
// with the byte range of the source it came from.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::markdown::parse {

enum class Tag : std::uint8_t {
  Paragraph,
  Heading,
  BlockQuote,
  List,
  Item,
  Table,
  TableHead,
  TableRow,
  TableCell,
  CodeBlock,
  HtmlBlock,
  FootnoteDefinition,
  Emphasis,
  Strong,
  Strikethrough,
  Link,
  Image,
};

enum class EventType : std::uint8_t {
  Start,
  End,
  Text,
  Code,
  Html,
  FootnoteReference,
  SoftBreak,
  HardBreak,
  TaskMarker,
  Rule,
};

struct Event {
  EventType type = EventType::Text;
  Tag tag = Tag::Paragraph;  // of Start and End
  std::string text;          // text, code, HTML, footnote label, fence info, link or image destination
  std::uint8_t level = 0;    // heading level
  bool fenced = false;       // code block
  bool checked = false;      // task marker
  bool ordered = false;      // list start: numbered, from `number`, with `text` ("." or ")") after it
  std::uint64_t number = 0;
  bool operator==(const Event&) const = default;
};

// Byte offsets into the parsed text, end exclusive.
struct RangedEvent {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Event event;
};

// Containers nested deeper than this are flattened into the one at this depth.
inline constexpr int kMaxBlockDepth = 32;
// Table rows are found by rescanning a line per column: a line with more
// pipes than this parses the document without tables.
inline constexpr std::size_t kMaxTablePipes = 256;

// Tables, strikethrough, task lists, footnotes and smart punctuation; heading
// attributes are taken off headings and alert markers off block quotes.
std::vector<RangedEvent> parse(std::string_view text);

}  // namespace tavro::markdown::parse
