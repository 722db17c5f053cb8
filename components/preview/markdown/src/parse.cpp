/*
 * Parses Markdown with cmark-gfm and flattens the node tree into a list of events with byte
 * ranges. One iterator visits the tree; nodes with content inside give a start and an end event,
 * while leaves give one event or, for code and HTML blocks, a start, a body and an end at once.
 * Two node sets carry decisions forward: the nodes of alert markers and the containers nested too
 * deep. Both rely on the iterator entering a parent before its children.
 */
#include "tavro/markdown/parse.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace tavro::markdown::parse {
namespace {

// The three deleters hand cmark's C objects to unique_ptr, so they are freed on every return from
// parse, in the reverse of their order of creation: iterator, tree, parser.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The count restarts on each line: 256 pipes on one line still pass, the 257th returns true. Pipes
// inside code count as well, since this runs before parsing.
bool too_many_pipes(std::string_view text) {
  std::size_t pipes = 0;
  for (char c : text) {
    if (c == '\n') pipes = 0;
    else if (c == '|' && ++pipes > kMaxTablePipes) return true;
  }
  return false;
}

std::string_view type_string(cmark_node* n) { return cmark_node_get_type_string(n); }

// cmark may return null here, which must not reach the std::string constructor.
std::string literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? s : "";
}

// 1-based line and byte column (end inclusive) to byte offsets.
struct Lines {
  // Offset of the first byte of each line. It holds at least the 0 of the first line, so the size
  // minus one below cannot wrap.
  std::vector<std::uint64_t> starts;
  std::uint64_t size = 0;
  explicit Lines(std::string_view text) : size(text.size()) {
    starts.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts.push_back(i + 1);
  }
  // An inclusive end column is already the exclusive offset, so only starts lose one. In "ab\ncd"
  // the second line begins at 3, so columns 1 to 2 give 3 to 5. A line below 1 gives 0, a line
  // past the last uses the last, and the result never exceeds the text size.
  std::uint64_t offset(int line, int column, bool end) const {
    if (line < 1) return 0;
    const std::size_t l = std::min<std::size_t>(static_cast<std::size_t>(line) - 1, starts.size() - 1);
    const std::uint64_t col = column < 1 ? 0 : static_cast<std::uint64_t>(column) - (end ? 0 : 1);
    return std::min(size, starts[l] + col);
  }
};

// Accepts "#id", ".class" and "k=v". A lone "#" or "." fails, and so does "=v", which has no key.
bool is_attribute_token(std::string_view t) {
  if (t.size() > 1 && (t[0] == '#' || t[0] == '.')) return true;
  const std::size_t eq = t.find('=');
  return eq != std::string_view::npos && eq > 0;
}

// "Title {#id .class k=v}" -> "Title"; other texts are returned unchanged.
std::string strip_heading_attributes(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \t");
  if (end == std::string::npos || text[end] != '}') return text;
  // The last opening brace before the closing one, so earlier braces in the title stay.
  const std::size_t open = text.rfind('{', end);
  if (open == std::string::npos) return text;
  const std::string_view inner(text.data() + open + 1, end - open - 1);
  bool any = false;
  std::size_t i = 0;
  while (i < inner.size()) {
    while (i < inner.size() && (inner[i] == ' ' || inner[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < inner.size() && inner[j] != ' ' && inner[j] != '\t') ++j;
    if (j > i) {
      // One word of another form keeps the whole text: "Use {braces here}" is not changed.
      if (!is_attribute_token(inner.substr(i, j - i))) return text;
      any = true;
    }
    i = j;
  }
  // "{}" and braces around blanks hold no attribute, so they stay as text.
  if (!any) return text;
  std::size_t keep = open;
  while (keep > 0 && (text[keep - 1] == ' ' || text[keep - 1] == '\t')) --keep;
  return text.substr(0, keep);
}

// Takes a copy because it raises the letters to upper case: "[!note]" matches too. Only ASCII
// letters are changed.
bool is_alert_marker(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s == "[!NOTE]" || s == "[!TIP]" || s == "[!IMPORTANT]" || s == "[!WARNING]" || s == "[!CAUTION]";
}

// The leading text nodes of a quote's first paragraph that spell an alert
// marker, with the line break after them.
void collect_alert_nodes(cmark_node* quote, std::unordered_set<cmark_node*>& skip) {
  cmark_node* para = cmark_node_first_child(quote);
  if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) return;
  std::string spelled;
  std::vector<cmark_node*> nodes;
  cmark_node* n = cmark_node_first_child(para);
  // The texts are joined one by one, so a marker is found whether it is one node or split over
  // several. The longest, "[!IMPORTANT]", has 12 bytes, so a text that reaches 16 without a match
  // can be given up.
  for (; n && cmark_node_get_type(n) == CMARK_NODE_TEXT && spelled.size() < 16; n = cmark_node_next(n)) {
    spelled += literal(n);
    nodes.push_back(n);
    if (is_alert_marker(spelled)) break;
  }
  // After a match n still points at the last node of the marker, and the node after it is looked
  // at next.
  if (!n || !is_alert_marker(spelled)) return;
  cmark_node* after = cmark_node_next(n);
  // Anything but a line break right after the marker makes it ordinary text, and nothing is
  // skipped.
  if (after && cmark_node_get_type(after) != CMARK_NODE_SOFTBREAK && cmark_node_get_type(after) != CMARK_NODE_LINEBREAK)
    return;
  skip.insert(nodes.begin(), nodes.end());
  // The break goes too, or the quote would open with the space that a soft break is drawn as.
  if (after) skip.insert(after);
}

// Paragraphs in a tight list give no events of their own, so their text falls directly into the
// item.
bool in_tight_list(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

// These are the blocks that count towards kMaxBlockDepth.
bool is_container_block(cmark_node* n) {
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_BLOCK_QUOTE:
    case CMARK_NODE_LIST:
    case CMARK_NODE_ITEM:
    case CMARK_NODE_FOOTNOTE_DEFINITION:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<RangedEvent> parse(std::string_view text) {
  static std::once_flag registered;
  // Registration changes state shared by the whole library, so it runs once even when several
  // threads parse.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_SMART));
  const bool tables = !too_many_pipes(text);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (!tables && std::string_view(name) == "table") continue;
    // An extension that is not found is left out, and its syntax stays plain text.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return {};

  const Lines lines(text);
  std::vector<RangedEvent> out;
  std::unordered_set<cmark_node*> skip;     // alert markers
  std::unordered_set<cmark_node*> flatten;  // containers past the depth cap
  int depth = 0;
  std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(doc.get()));
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it.get());
    const cmark_node_type type = cmark_node_get_type(n);
    if (type == CMARK_NODE_DOCUMENT || skip.count(n)) continue;
    const bool enter = ev == CMARK_EVENT_ENTER;
    RangedEvent r;
    r.start = lines.offset(cmark_node_get_start_line(n), cmark_node_get_start_column(n), false);
    // The end is never before the start, even where cmark gives no end position.
    r.end = std::max(r.start, lines.offset(cmark_node_get_end_line(n), cmark_node_get_end_column(n), true));
    // Pushes a copy of the current event, so fields set before the call, such as the heading level
    // or a link's destination, go out on both the start and the end.
    auto start_or_end = [&](Tag tag) {
      r.event.type = enter ? EventType::Start : EventType::End;
      r.event.tag = tag;
      out.push_back(r);
    };
    if (is_container_block(n)) {
      // With 32 containers open, the next one brings the depth to 33 and is put in the set. Its
      // exit is looked up in the set, so start and end are dropped together, while its children
      // still give events and land in the container at depth 32.
      if (enter && ++depth > kMaxBlockDepth) flatten.insert(n);
      const bool flat = flatten.count(n) > 0;
      if (!enter) --depth;
      // Skips the switch as well, so an alert marker in a quote this deep stays as text.
      if (flat) continue;
    }
    const std::string_view ts = type_string(n);
    switch (type) {
      case CMARK_NODE_PARAGRAPH:
        if (!in_tight_list(n)) start_or_end(Tag::Paragraph);
        break;
      case CMARK_NODE_HEADING:
        r.event.level = static_cast<std::uint8_t>(cmark_node_get_heading_level(n));
        start_or_end(Tag::Heading);
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        if (enter) collect_alert_nodes(n, skip);
        start_or_end(Tag::BlockQuote);
        break;
      case CMARK_NODE_LIST:
        if (enter && cmark_node_get_list_type(n) == CMARK_ORDERED_LIST) {
          r.event.ordered = true;
          // A negative start would turn into a huge unsigned number, hence the clamp.
          r.event.number = static_cast<std::uint64_t>(std::max(0, cmark_node_get_list_start(n)));
          r.event.text = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ")" : ".";
        }
        start_or_end(Tag::List);
        break;
      case CMARK_NODE_ITEM:
        start_or_end(Tag::Item);
        // The marker follows the item's start event, so its text comes first inside the item.
        if (enter && ts == "tasklist") {
          RangedEvent marker = r;
          marker.event = Event{};
          marker.event.type = EventType::TaskMarker;
          marker.event.checked = cmark_gfm_extensions_get_tasklist_item_checked(n);
          out.push_back(marker);
        }
        break;
      // A leaf, visited once, so its three events are pushed together. All carry the range of the
      // whole block with its fences; the renderer cuts diagram sources out of the document by the
      // range of the start event.
      case CMARK_NODE_CODE_BLOCK: {
        int fence_length = 0, fence_offset = 0;
        char fence_char = 0;
        const bool fenced = cmark_node_get_fenced(n, &fence_length, &fence_offset, &fence_char) != 0;
        const char* info = cmark_node_get_fence_info(n);
        r.event = {.type = EventType::Start, .tag = Tag::CodeBlock, .text = info ? info : "", .fenced = fenced};
        out.push_back(r);
        RangedEvent body = r;
        body.event = {.type = EventType::Text, .text = literal(n)};
        out.push_back(body);
        r.event = {.type = EventType::End, .tag = Tag::CodeBlock, .text = {}};
        out.push_back(r);
        break;
      }
      case CMARK_NODE_HTML_BLOCK: {
        r.event = {.type = EventType::Start, .tag = Tag::HtmlBlock, .text = {}};
        out.push_back(r);
        RangedEvent body = r;
        body.event = {.type = EventType::Html, .text = literal(n)};
        out.push_back(body);
        r.event = {.type = EventType::End, .tag = Tag::HtmlBlock, .text = {}};
        out.push_back(r);
        break;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        r.event.type = EventType::Rule;
        out.push_back(r);
        break;
      case CMARK_NODE_FOOTNOTE_DEFINITION:
        start_or_end(Tag::FootnoteDefinition);
        break;
      case CMARK_NODE_TEXT: {
        r.event = {.type = EventType::Text, .text = literal(n)};
        // Only the last child of a heading can hold attributes. In "A *b* {#x}" that is the text "
        // {#x}", which becomes empty; the renderer skips empty runs.
        cmark_node* parent = cmark_node_parent(n);
        if (parent && cmark_node_get_type(parent) == CMARK_NODE_HEADING && !cmark_node_next(n))
          r.event.text = strip_heading_attributes(r.event.text);
        out.push_back(r);
        break;
      }
      case CMARK_NODE_SOFTBREAK:
        r.event.type = EventType::SoftBreak;
        out.push_back(r);
        break;
      case CMARK_NODE_LINEBREAK:
        r.event.type = EventType::HardBreak;
        out.push_back(r);
        break;
      case CMARK_NODE_CODE:
        r.event = {.type = EventType::Code, .text = literal(n)};
        out.push_back(r);
        break;
      case CMARK_NODE_HTML_INLINE:
        r.event = {.type = EventType::Html, .text = literal(n)};
        out.push_back(r);
        break;
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        // Reported on entry and exit like a container; one event is enough.
        if (enter) {
          r.event = {.type = EventType::FootnoteReference, .text = literal(n)};
          out.push_back(r);
        }
        break;
      case CMARK_NODE_EMPH:
        start_or_end(Tag::Emphasis);
        break;
      case CMARK_NODE_STRONG:
        start_or_end(Tag::Strong);
        break;
      case CMARK_NODE_LINK:
        r.event.text = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        start_or_end(Tag::Link);
        break;
      case CMARK_NODE_IMAGE:
        r.event.text = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        start_or_end(Tag::Image);
        break;
      // Extension nodes get their type numbers at run time, so they cannot be case labels and are
      // told apart by name.
      default:
        if (ts == "table") start_or_end(Tag::Table);
        else if (ts == "table_header") start_or_end(Tag::TableHead);
        else if (ts == "table_row")
          start_or_end(cmark_gfm_extensions_get_table_row_is_header(n) ? Tag::TableHead : Tag::TableRow);
        else if (ts == "table_cell") start_or_end(Tag::TableCell);
        else if (ts == "strikethrough") start_or_end(Tag::Strikethrough);
        else start_or_end(Tag::HtmlBlock);  // any other block stays out of view
        break;
    }
  }
  return out;
}

}  // namespace tavro::markdown::parse
