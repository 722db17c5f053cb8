/*
 * Draws Markdown as one element tree and keeps the most recent results. The entry point checks the
 * size, looks for the same text and theme in a shared list, and otherwise parses on a large stack
 * and walks the events. The walk keeps a stack of open blocks and a stack of inline styles: a
 * start event pushes, text joins the block on top, and the end of a block turns it into an element
 * inside its parent. Code blocks bypass the stacks and are consumed whole.
 */
#include "tavro/markdown/render.hpp"

#include <QString>

#include <deque>
#include <mutex>

#include "tavro/base/platform.hpp"
#include "tavro/base/sha256.hpp"

#include "tavro/highlight/highlight.hpp"
#include "tavro/mermaid/mermaid.hpp"

namespace tavro::markdown {

namespace style {
// Red is the lowest byte, then green, blue and alpha: 0x80FF0000 is blue 255 with alpha 128.
QColor color(std::uint32_t word) {
  return QColor(static_cast<int>(word & 0xffu), static_cast<int>((word >> 8) & 0xffu),
                static_cast<int>((word >> 16) & 0xffu), static_cast<int>(word >> 24));
}
}  // namespace style

namespace document {
namespace {

using parse::EventType;
using parse::RangedEvent;
using parse::Tag;
using style::color;

// A stretch of text with the style that was in force when it arrived. It is turned into elements
// only when its block ends.
struct InlineRun {
  std::string text;
  bool italic = false;
  bool strikethrough = false;
  bool link = false;
  bool code = false;
  std::uint8_t weight = 3;  // 0..2 weight codes; 3 inherits the block's
};

// One entry of the style stack; its fields are copied into each run.
struct InlineStyle {
  bool italic = false;
  bool strikethrough = false;
  bool link = false;
  bool code = false;
  std::uint8_t weight = 3;
};

// Document is the root. HeaderCell is a table cell inside a head, and Skipped is a block whose
// content is dropped.
enum class BlockKind : std::uint8_t {
  Document,
  Paragraph,
  Heading,
  BlockQuote,
  List,
  Item,
  Table,
  TableHead,
  TableRow,
  TableCell,
  HeaderCell,
  Skipped,
};

// A block that is still open: runs collect its own text, children the elements of blocks already
// closed inside it.
struct BlockBuilder {
  BlockKind kind = BlockKind::Document;
  std::uint8_t level = 0;
  // A numbered list's next number and its delimiter; an item's marker.
  std::optional<std::uint64_t> next_number = {};
  std::string marker = {};
  std::vector<InlineRun> runs;
  std::vector<ui::El> children;
};

ui::El with_margin(ui::El inner, ui::Edges margin) { return ui::column().pad(margin).child(std::move(inner)); }

ui::El text_style(ui::El e, const design::TextStyle& s) {
  return e.font_size(s.size).line_height(s.line_height).family(design::Theme::family(s));
}

// Each run is its own piece; a "\n" inside a run starts a new line.
ui::El flush_inline_runs(const std::vector<InlineRun>& runs, const design::Theme& theme) {
  // One paragraph of styled texts that wraps at the width of its block; a
  // line break is a child that is no text.
  ui::El paragraph = ui::paragraph();
  for (const InlineRun& run : runs) {
    // Happens, for example, when a heading's last text was nothing but attributes.
    if (run.text.empty()) continue;
    std::size_t from = 0;
    // "a\nb" gives a piece, a break and a piece; a run of just "\n" gives only the break.
    while (true) {
      const std::size_t nl = run.text.find('\n', from);
      const std::string piece = run.text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      if (!piece.empty()) {
        ui::El t = ui::text(piece);
        // The value 3 sets no weight, so a heading's or header cell's own weight shows through.
        if (run.weight < 3) t.weight(design::font_weight(run.weight));
        if (run.code)
          t.family(design::Theme::family(theme.code))
              .font_size(theme.small.size)
              .color(color(theme.ink_code))
              .bg(color(theme.surface))
              .pad(ui::Edges{0, 4, 0, 4})
              .radius(4);
        if (run.strikethrough) t.strike();
        // Set after the code style, so code inside a link takes the link's colour.
        if (run.link) t.color(color(theme.accent)).underline();
        paragraph.child(t);
      }
      if (nl == std::string::npos) break;
      paragraph.child(ui::El());
      from = nl + 1;
    }
  }
  return paragraph;
}

BlockKind kind_for(Tag tag, const std::vector<BlockBuilder>& open);

// The first block is the document and must stay on the stack until the walk is over, so that each
// closed block has a parent to go to.
struct Walker {
  std::vector<BlockBuilder> blocks;
  // Starts with a plain style that is never popped, so back() is valid at any time.
  std::vector<InlineStyle> styles{InlineStyle{}};
  // The destination of an open image, written out as text when the image ends.
  std::optional<std::string> pending_image;
  const design::Theme& theme;

  // The theme is held by reference and must outlive the walker.
  explicit Walker(const design::Theme& t) : theme(t) {
    blocks.reserve(8);
    blocks.push_back({});
  }

  // Code spans arrive as a single event with no start or end, so they set the code flag here and
  // not through the style stack.
  void emit_text(std::string text, bool code = false) {
    if (blocks.empty()) return;
    const InlineStyle& s = styles.back();
    blocks.back().runs.push_back({std::move(text), s.italic, s.strikethrough, s.link, code || s.code, s.weight});
  }

  void start_block(const parse::Event& e) {
    // The kind is worked out before the push, because it depends on the blocks that are already
    // open.
    BlockBuilder b{.kind = kind_for(e.tag, blocks), .level = e.level, .next_number = {}, .marker = {}, .runs = {}, .children = {}};
    if (b.kind == BlockKind::List && e.ordered) {
      b.next_number = e.number;
      b.marker = e.text;
    }
    if (b.kind == BlockKind::Item) {
      // Numbered by the list that holds it, bulleted otherwise.
      b.marker = "\u2022";
      if (!blocks.empty() && blocks.back().kind == BlockKind::List && blocks.back().next_number) {
        // The number lives in the list, so it survives from item to item: a list starting at 3
        // marks its first item "3." and leaves 4 for the next.
        BlockBuilder& list = blocks.back();
        b.marker = std::to_string((*list.next_number)++) + list.marker;
      }
    }
    blocks.push_back(std::move(b));
  }

  void append(ui::El e) {
    if (!blocks.empty()) blocks.back().children.push_back(std::move(e));
  }

  // Changes a copy of the top style, so nested styles add up: strong inside emphasis is both, and
  // popping brings back emphasis alone.
  void push_style(auto change) {
    InlineStyle s = styles.back();
    change(s);
    styles.push_back(s);
  }
  void pop_style() {
    // An end event without a start cannot remove the base style.
    if (styles.size() > 1) styles.pop_back();
  }

  // Runs first, then children.
  ui::El content(ui::El container, BlockBuilder& b) const {
    if (!b.runs.empty()) container.child(flush_inline_runs(b.runs, theme));
    for (ui::El& c : b.children) container.child(std::move(c));
    return container;
  }

  // Moves the children out of the block, so each block can be finalized only once.
  ui::El finalize(BlockBuilder& b) const {
    const design::Theme& t = theme;
    switch (b.kind) {
      case BlockKind::Document:
        return content(ui::column().pad(ui::Edges{20, 24, 20, 24}).bg(color(t.surface)).color(color(t.ink)), b);
      case BlockKind::Paragraph:
        return content(text_style(ui::column(), t.body).pad(ui::Edges{0, 0, 12, 0}).color(color(t.ink)), b);
      case BlockKind::Heading: {
        // Levels 1 to 3 have text styles of their own. Level 4 and deeper use the body style and
        // stand out by weight 500 alone.
        const design::TextStyle& s = b.level == 1 ? t.title : b.level == 2 ? t.heading : b.level == 3 ? t.subheading : t.body;
        const float top = b.level == 1 ? 20.0f : b.level == 2 ? 16.0f : 12.0f;
        const float bottom = b.level == 1 ? 12.0f : 8.0f;
        ui::El h = text_style(ui::column(), s).pad(ui::Edges{top, 0, bottom, 0}).color(color(t.ink));
        h.weight(b.level <= 3 ? design::font_weight(s.weight) : 500);
        return content(h, b);
      }
      case BlockKind::BlockQuote: {
        ui::El quote = ui::column()
                           .pad(ui::Edges{0, 0, 0, 16})
                           .border(color(design::with_alpha(t.accent, 0.3f)), ui::Edges{0, 0, 0, 2})
                           .color(color(t.ink_secondary));
        return with_margin(content(quote, b), {12, 0, 12, 0});
      }
      case BlockKind::List: {
        ui::El list = ui::column().pad(ui::Edges{0, 0, 12, 0});
        // Lists, tables and rows pass on only their children; text held directly by them would not
        // be drawn.
        for (ui::El& c : b.children) list.child(std::move(c));
        return list;
      }
      case BlockKind::Item: {
        // A number wider than the bullet's place takes the room it needs.
        ui::El marker = ui::text(b.marker).min_w(16).shrink(0).color(color(t.ink_muted));
        if (b.marker == "\u2022") marker.w(16);
        // Items are aligned at their tops, so the marker stays beside the first line.
        return ui::row().items(ui::Align::Start).gap(8).pad(ui::Edges{0, 0, 4, 0}).child(marker).child(
            content(ui::column().flex1(), b));
      }
      case BlockKind::Table: {
        ui::El table = ui::column().border(color(t.border), 1);
        for (ui::El& c : b.children) table.child(std::move(c));
        return with_margin(table, {12, 0, 12, 0});
      }
      case BlockKind::TableHead:
      case BlockKind::TableRow: {
        ui::El row = ui::row().border(color(t.border), ui::Edges{0, 0, 1, 0});
        for (ui::El& c : b.children) row.child(std::move(c));
        return row;
      }
      case BlockKind::TableCell:
      case BlockKind::HeaderCell: {
        ui::El cell = ui::column().flex1().pad(ui::Edges{4, 8, 4, 8}).border(color(t.border), ui::Edges{0, 1, 0, 0});
        if (b.kind == BlockKind::HeaderCell) cell.weight(600);
        return content(cell, b);
      }
      case BlockKind::Skipped:
        return ui::column();
    }
    return ui::column();
  }

  // The block leaves the stack before its element is appended, so that the element goes to the
  // parent, which is then on top.
  void end_block() {
    if (blocks.empty()) return;
    BlockBuilder b = std::move(blocks.back());
    blocks.pop_back();
    // Drops the runs and children gathered inside along with the block, so nothing of an HTML
    // block is shown.
    if (b.kind == BlockKind::Skipped) return;
    ui::El e = finalize(b);
    append(std::move(e));
  }
};

BlockKind kind_for(Tag tag, const std::vector<BlockBuilder>& open) {
  switch (tag) {
    case Tag::Paragraph: return BlockKind::Paragraph;
    case Tag::Heading: return BlockKind::Heading;
    case Tag::BlockQuote: return BlockKind::BlockQuote;
    case Tag::List: return BlockKind::List;
    case Tag::Item: return BlockKind::Item;
    case Tag::Table: return BlockKind::Table;
    case Tag::TableHead: return BlockKind::TableHead;
    case Tag::TableRow: return BlockKind::TableRow;
    case Tag::TableCell:
      // A cell carries no mark of its own; it is a header cell when a table head is still open
      // around it.
      for (const BlockBuilder& b : open)
        if (b.kind == BlockKind::TableHead) return BlockKind::HeaderCell;
      return BlockKind::TableCell;
    // Footnote definitions and HTML blocks end up here. Code blocks do not, since render_document
    // handles them before any block is started.
    default: return BlockKind::Skipped;
  }
}

// Sets len to the bytes of the space found, or to 1 when there is none. The caller must make sure
// that i is inside s.
bool is_unicode_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return true;
  // The other White_Space characters, all two or three bytes long.
  static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                               "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                               "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                               "\u3000"};
  for (std::string_view w : kWide)
    if (s.substr(i).starts_with(w)) {
      len = w.size();
      return true;
    }
  return false;
}

// Returns the first word: " cpp title=x" gives "cpp", a blank info string gives nothing. Stepping
// through a word byte by byte is enough, because no byte in the middle of a UTF-8 character can
// begin one of the spaces.
std::optional<std::string> info_token(std::string_view info) {
  std::size_t i = 0, len = 0;
  while (i < info.size()) {
    while (i < info.size() && is_unicode_space_at(info, i, len)) i += len;
    std::size_t j = i;
    while (j < info.size() && !is_unicode_space_at(info, j, len)) ++j;
    if (j > i) return std::string(info.substr(i, j - i));
    i = j;
  }
  return std::nullopt;
}

// Tries the word as a file name with its case kept, then in lower case as an extension, as the
// ending of a made-up file name and last as a language name. The first match wins.
std::optional<std::string_view> fence_language(const std::string& token) {
  if (auto l = highlight::lang_from_filename(token)) return l;
  std::string lower = token;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto l = highlight::lang_from_extension(lower)) return l;
  if (auto l = highlight::lang_from_filename("x." + lower)) return l;
  // Returns the name from the language list and not a view of the local string, which would
  // dangle.
  if (highlight::Highlighter{}.supports(lower))
    for (std::string_view name : highlight::all_languages())
      if (name == lower) return name;
  return std::nullopt;
}

// Consumes the code block from its start event through its end event.
ui::El fence_rule(std::string_view text, const std::vector<RangedEvent>& events, std::size_t& i,
                  const design::Theme& theme, mermaid::MermaidCache& diagrams) {
  // The index is the caller's own and is left just past the end event, so the caller must not
  // advance it again.
  const RangedEvent& start = events[i++];
  std::string body;
  for (; i < events.size(); ++i) {
    const parse::Event& e = events[i].event;
    if (e.type == EventType::End && e.tag == Tag::CodeBlock) {
      ++i;
      break;
    }
    if (e.type == EventType::Text) body += e.text;
  }
  // Indented code has no info string, so it is drawn without colours.
  const std::optional<std::string> token = start.event.fenced ? info_token(start.event.text) : std::nullopt;
  // Takes off the newline that ends the last line, which would otherwise be drawn as an extra
  // blank line.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  // Only the exact lower-case word counts. The diagram is read from the document by the range of
  // the start event, with the body as the fallback.
  if (token && *token == "mermaid")
    return mermaid::render_mermaid_block(codeblock::mermaid_source(text, start.start, start.end, body), diagrams,
                                         theme);
  return codeblock::render_code_block(body, token ? fence_language(*token) : std::nullopt, theme);
}

}  // namespace

ui::El render_document(std::string_view text, const std::vector<RangedEvent>& events, const design::Theme& theme,
                       mermaid::MermaidCache& diagrams) {
  Walker w(theme);
  std::size_t i = 0;
  while (i < events.size()) {
    const RangedEvent& r = events[i];
    const parse::Event& e = r.event;
    // Checked before the index moves on, because fence_rule needs it at the start event.
    if (e.type == EventType::Start && e.tag == Tag::CodeBlock) {
      w.append(fence_rule(text, events, i, theme, diagrams));
      continue;
    }
    ++i;
    switch (e.type) {
      case EventType::Start:
        switch (e.tag) {
          case Tag::Emphasis: w.push_style([](InlineStyle& s) { s.italic = true; }); break;
          case Tag::Strong: w.push_style([](InlineStyle& s) { s.weight = 2; }); break;
          case Tag::Strikethrough: w.push_style([](InlineStyle& s) { s.strikethrough = true; }); break;
          case Tag::Link: w.push_style([](InlineStyle& s) { s.link = true; }); break;
          case Tag::Image: w.pending_image = e.text; break;
          // Every other tag opens a block. The default in the switch over end events closes it, so
          // the two switches must list the same inline tags, or the stacks get out of step.
          default: w.start_block(e);
        }
        break;
      case EventType::End:
        switch (e.tag) {
          case Tag::Emphasis:
          case Tag::Strong:
          case Tag::Strikethrough:
          case Tag::Link: w.pop_style(); break;
          case Tag::Image:
            if (w.pending_image) {
              w.emit_text("[image: " + *w.pending_image + "]");
              w.pending_image.reset();
            }
            break;
          default: w.end_block();
        }
        break;
      case EventType::Text: w.emit_text(e.text); break;
      case EventType::Code: w.emit_text(e.text, true); break;
      // Inline HTML is shown as it was written, while the text of an HTML block goes into a
      // skipped block and is lost with it.
      case EventType::Html: w.emit_text(e.text); break;
      case EventType::FootnoteReference: w.emit_text("[^" + e.text + "]"); break;
      // A line break in the source only separates words; the paragraph wraps at its own width.
      case EventType::SoftBreak: w.emit_text(" "); break;
      case EventType::HardBreak: w.emit_text("\n"); break;
      case EventType::TaskMarker: w.emit_text(e.checked ? "[x] " : "[ ] "); break;
      // A rule has no end event, so it is added to the open block at once.
      case EventType::Rule:
        w.append(with_margin(ui::column().h(1).bg(color(theme.border)), {16, 0, 16, 0}));
        break;
    }
  }
  while (w.blocks.size() > 1) w.end_block();
  // The root is finalized directly: end_block would pop it and find no parent to take the element.
  return w.finalize(w.blocks.back());
}

}  // namespace document

namespace {

// The code tab draws a document on every frame; an unchanged text in an
// unchanged theme reuses its tree instead of parsing and highlighting again.
struct RenderedDocument {
  // Stands in for the text, so an entry need not keep a copy of up to 1 MiB.
  sha256::Digest digest;
  // Part of the key, because colours and fonts are already set in the tree.
  design::Theme theme;
  ui::El element;
};
constexpr std::size_t kRecentDocuments = 8;
// 16 MiB.
constexpr std::size_t kParseStackBytes = 16u << 20;

}  // namespace

Expected<ui::El, MarkdownError> render(std::string_view text, const design::Theme& theme,
                                       mermaid::MermaidCache& diagrams) {
  // Comes first, so an oversized text is neither hashed nor parsed.
  if (text.size() > kMaxRenderBytes)
    return unexpected(MarkdownError{"This Markdown file is too large to render (" + std::to_string(text.size() >> 10) +
                                    " KiB; the limit is " + std::to_string(kMaxRenderBytes >> 10) + " KiB)"});
  // Guards the list below, which is shared by all callers.
  static std::mutex mutex;
  static std::deque<RenderedDocument> recent;  // most recent first
  const sha256::Digest digest = sha256::digest(text);
  {
    std::lock_guard lock(mutex);
    for (auto it = recent.begin(); it != recent.end(); ++it)
      if (it->digest == digest && it->theme == theme) {
        // Copied before the erase, which ends the iterator's life. Moving a hit to the front
        // leaves the entry unused for longest at the back.
        RenderedDocument hit = *it;
        recent.erase(it);
        recent.push_front(hit);
        return hit.element;
      }
  }
  // The parser recurses along nested inline content in places; deep input
  // must not run out of the window thread's stack.
  std::vector<parse::RangedEvent> events;
  // Runs without the lock, so a slow document does not hold up other callers. Two threads that
  // miss on the same text both draw it and add an entry each. The events are read on the next
  // line, so the call has to finish its work before it returns.
  platform::on_stack_of(kParseStackBytes, [&] { events = parse::parse(text); });
  ui::El element = document::render_document(text, events, theme, diagrams);
  std::lock_guard lock(mutex);
  recent.push_front({digest, theme, element});
  // Each call adds at most one entry, so removing one keeps the list at eight.
  if (recent.size() > kRecentDocuments) recent.pop_back();
  return element;
}

}  // namespace tavro::markdown
