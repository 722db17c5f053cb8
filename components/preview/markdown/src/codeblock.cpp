/*
 * Turns the content of a code block into something that can be drawn. One function cuts a
 * diagram's source out of the document's own bytes, the other builds a column with one entry for
 * each line of code. Highlight spans are byte ranges over the whole code, so the lines and the
 * spans are walked in step and a span is cut where a line ends.
 */
#include "tavro/highlight/highlight.hpp"
#include "tavro/markdown/render.hpp"

namespace tavro::markdown::codeblock {
namespace {

// Bytes of the form 10xxxxxx continue a UTF-8 character. The end of the text is a boundary, an
// offset past it is not.
bool on_boundary(std::string_view text, std::uint64_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

}  // namespace

// A slice of "```mermaid", "graph TD" and "```" on three lines gives "graph TD". An unusable or
// empty range falls back on the code text.
std::string mermaid_source(std::string_view document, std::uint64_t start, std::uint64_t end,
                           std::string_view code_text) {
  // Off character boundaries the slice cannot be trusted; the code text is
  // then the diagram as it stands (it has no fence line to drop).
  if (start > end || end > document.size() || !on_boundary(document, start) || !on_boundary(document, end))
    return std::string(code_text);
  const std::string_view slice = document.substr(start, end - start);
  if (slice.empty()) return std::string(code_text);
  std::string source;
  // The first line is taken to be the opening fence and dropped without a look at it.
  std::size_t at = slice.find('\n');
  if (at == std::string_view::npos) return source;  // only the opening fence
  ++at;
  while (at < slice.size()) {
    const std::size_t nl = slice.find('\n', at);
    std::string_view line = slice.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Drops the carriage return of a CRLF ending, so the source has plain newlines only.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("```")) break;
    source += line;
    source += '\n';
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  while (!source.empty() && source.back() == '\n') source.pop_back();
  return source;
}

ui::El render_code_block(std::string_view code, std::optional<std::string_view> language,
                         const design::Theme& theme) {
  std::vector<highlight::HighlightSpan> spans;
  if (language) spans = highlight::Highlighter{}.highlight(*language, code);
  const QColor plain = style::color(theme.ink_code);
  ui::El lines = ui::column();
  // The first span that can still touch the current line. It only moves forward, so the spans must
  // come in document order.
  std::size_t span = 0;
  std::uint64_t line_start = 0;
  while (true) {
    const std::size_t nl = code.find('\n', line_start);
    const std::uint64_t line_end = nl == std::string_view::npos ? code.size() : nl;
    const std::string_view line = code.substr(line_start, line_end - line_start);
    // No language, or nothing highlighted: the line takes its colour from the frame.
    if (spans.empty()) {
      lines.child(ui::text(std::string(line)));
    } else {
      ui::El row = ui::row().items(ui::Align::Center);
      while (span < spans.size() && spans[span].end <= line_start) ++span;
      std::uint64_t cursor = line_start;
      // Walks a copy of the index, because a span over several lines is needed again on the next
      // one.
      for (std::size_t k = span; k < spans.size() && spans[k].start < line_end; ++k) {
        const highlight::HighlightSpan& s = spans[k];
        // The cursor stays put, so this text is drawn plain by the gap before the next span or by
        // the rest of the line.
        if (s.kind == highlight::HighlightKind::None) continue;
        if (s.start > cursor) row.child(ui::text(std::string(code.substr(cursor, s.start - cursor))).color(plain));
        // Keeps the part on this line that is not drawn yet. For a line at 10 to 20, a span at 15
        // to 30 gives 15 to 20 here and the rest on later lines; an overlap with an earlier span
        // is not drawn twice.
        const std::uint64_t from = std::max(cursor, s.start), to = std::min(line_end, s.end);
        if (from < to) {
          const std::uint32_t word = theme.syntax_colour(static_cast<std::uint8_t>(s.kind));
          row.child(ui::text(std::string(code.substr(from, to - from))).color(word ? style::color(word) : plain));
          cursor = to;
        }
      }
      if (cursor < line_end) row.child(ui::text(std::string(code.substr(cursor, line_end - cursor))).color(plain));
      // An empty text keeps a blank line one line high.
      if (line.empty()) row.child(ui::text(QString()));
      lines.child(row);
    }
    // Tested after the line is added, so code that ends in a newline gets a last empty line: "a\n"
    // gives two.
    if (nl == std::string_view::npos) break;
    line_start = std::min<std::uint64_t>(nl + 1, code.size());
  }
  ui::El frame = ui::column()
                     .pad(ui::Edges{8, 12, 8, 12})
                     .bg(style::color(theme.surface))
                     .border(style::color(theme.border), 1)
                     .radius(6)
                     .family(design::Theme::family(theme.code))
                     .font_size(theme.code.size)
                     .color(plain)
                     .child(lines);
  return ui::column().pad(ui::Edges{12, 0, 12, 0}).child(frame);
}

}  // namespace tavro::markdown::codeblock
