/*
 * Turns rows of symbols, call edges, impact and file anatomy into text or JSON. Each list function
 * branches on options.json first; for text it hands assemble a callback that builds a header and
 * its blocks for a given level of detail. assemble may run that callback several times to find a
 * level that fits the budget, then joins the result or trims its blocks to what the header leaves.
 * The callback therefore has to give the same layout each time for the same level. The blocks
 * themselves come from brief, standard or full, and no state is kept between calls.
 */
#include "tavro/render/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <sstream>
#include <string_view>

#include "tavro/base/json.hpp"
#include "tavro/base/saturate.hpp"

namespace tavro::render {
namespace {

// Lines split at line feeds, one trailing carriage return dropped from each,
// no empty piece after a closing line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The pieces are views into `text`, so its buffer has to outlive them. "a\r\nb\n" gives "a" and
  // "b", "\n\n" gives two empty lines, and the empty text gives none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Length in bytes of the Unicode white-space character at the front of
// `text`, 0 when it starts with anything else.
std::size_t space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  // Unsigned, because where char is signed a byte of 0x80 or more would be negative and match none
  // of the comparisons below.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    // U+0085 and U+00A0, the white-space characters whose UTF-8 form starts with 0xC2.
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (text.size() >= 3) {
    // Packs the three UTF-8 bytes into one number, so the constants below are encoded bytes and
    // not code points: U+3000 is E3 80 80, hence 0xE38080.
    const char32_t c = (char32_t{b0} << 16) | (char32_t{static_cast<unsigned char>(text[1])} << 8) |
                       static_cast<unsigned char>(text[2]);
    const bool space = c == 0xE19A80                       // U+1680
                       || (c >= 0xE28080 && c <= 0xE2808A)  // U+2000..U+200A
                       || c == 0xE280A8 || c == 0xE280A9    // U+2028, U+2029
                       || c == 0xE280AF || c == 0xE2819F    // U+202F, U+205F
                       || c == 0xE38080;                    // U+3000
    return space ? 3 : 0;
  }
  return 0;
}

// Counterpart of space_prefix for the end of the text: tries the last one, two and three bytes.
// The width has to match exactly, or " x" would count as ending in a space: its two-byte tail
// starts with a space of width 1, not 2.
std::size_t space_suffix(std::string_view text) {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    const std::string_view tail = text.substr(text.size() - width);
    if (space_prefix(tail) == width) return width;
  }
  return 0;
}

// Returns a view into the same buffer. Text of white space alone is emptied by the first loop, and
// the second then stops at once.
std::string_view trim(std::string_view text) {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

// Number of rows to show. It never exceeds rows.size(), so callers can use it as a loop bound or
// iterator offset without a further check.
template <class T>
std::size_t kept(const std::vector<T>& rows, std::uint32_t limit) {
  return limit > 0 && limit < rows.size() ? limit : rows.size();
}

// The doc's lines after its trailing line feeds, each as "// " and the line.
void append_doc_lines(std::string& out, std::string_view doc) {
  while (doc.ends_with('\n')) doc.remove_suffix(1);
  // An empty line inside the doc still gives "// " with its trailing space; a doc made of line
  // feeds alone adds nothing.
  for (std::string_view line : lines_of(doc)) out.append("// ").append(line).append("\n");
}

// Level 1. The body is ignored, and a doc with nothing but blank lines leaves no comment line.
std::string brief(const SymbolRow& row) {
  std::string out = row.kind + "  " + row.qname + "\n";
  if (!row.signature.empty()) out += "    " + row.signature + "\n";
  for (std::string_view line : lines_of(row.doc)) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    out.append("    // ").append(trimmed).append("\n");
    break;
  }
  return out;
}

// Level 2. The body wins over the doc, and the note stands in when both are empty. A doc of line
// feeds alone still takes the doc branch, so neither doc lines nor the note appear.
std::string standard(const SymbolRow& row) {
  std::string out = row.kind + "  " + row.qname + "\n";
  if (!row.signature.empty()) out += row.signature + "\n";
  if (row.body_text && !row.body_text->empty()) {
    const auto lines = lines_of(*row.body_text);
    // Joining the split lines again drops carriage returns, whereas full copies the body
    // unchanged.
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) out.append(lines[i]).append("\n");
    if (lines.size() >= 6) out += "...\n";
  } else if (!row.doc.empty()) {
    append_doc_lines(out, row.doc);
  } else {
    out += "(body not loaded)\n";
  }
  return out;
}

// Level 3. The doc is printed whenever there is one, but the signature only when there is no body
// text.
std::string full(const SymbolRow& row) {
  std::string out = row.kind + "  " + row.qname;
  if (!row.file.empty()) out += "  (" + row.file + ")";
  out += "\n";
  if (!row.doc.empty()) append_doc_lines(out, row.doc);
  if (row.body_text && !row.body_text->empty()) {
    out += *row.body_text;
    if (!row.body_text->ends_with('\n')) out += "\n";
  } else if (!row.signature.empty()) {
    out += row.signature + "\n";
  } else {
    out += "(body not loaded)\n";
  }
  return out;
}

// A header and its line blocks at one level of detail.
struct Layout {
  // Printed whole, whatever the budget.
  std::string header;
  // The units that trimming keeps or drops whole; each brings its own closing line feed.
  std::vector<std::string> blocks;
};

std::string joined(const Layout& layout) {
  std::string out = layout.header;
  for (const std::string& block : layout.blocks) out += block;
  return out;
}

bool fits(const std::string& text, std::uint32_t budget) { return text.empty() || budget >= token_estimate(text); }

// Chooses the level (automatic detail tries 3, then 2, then 1 against the
// budget) and trims the blocks to what the header leaves of the budget.
std::string assemble(const RenderOptions& options, const std::function<Layout(std::uint8_t)>& layout_at) {
  std::uint8_t level = options.detail;
  if (level == 0) {
    level = 2;
    if (options.budget != 0) {
      // Level 1 is the fallback and is not measured: if it is too long as well, the trimming below
      // shortens it.
      level = 1;
      for (std::uint8_t candidate : {std::uint8_t{3}, std::uint8_t{2}}) {
        if (fits(joined(layout_at(candidate)), options.budget)) {
          level = candidate;
          break;
        }
      }
    }
  }
  // Builds the chosen level anew, so automatic detail with a budget runs the callback two or three
  // times.
  const Layout layout = layout_at(level);
  if (options.budget == 0) return joined(layout);
  // A header that takes the whole budget still leaves room for the first
  // block and the note, never for every block.
  const std::uint32_t header = token_estimate(layout.header);
  // Must not become 0, which trim_to_budget reads as no budget. A header of 5 tokens leaves 4 out
  // of 9, and 1 out of 5.
  const std::uint32_t remaining = header >= options.budget ? 1 : options.budget - header;
  return layout.header + trim_to_budget(layout.blocks, remaining);
}

// The type of `value` selects the write_json overload. `on_failure` replaces whatever was written
// so far when the writer reports an error, so callers pass a complete JSON text.
template <class T>
std::string json_text(const T& value, const char* on_failure) {
  std::ostringstream out;
  json::Writer writer(out, json::Layout::Pretty);
  write_json(writer, value);
  return writer.ok() ? out.str() : on_failure;
}

// Writes all rows, since neither limit nor budget reaches this function; a writer error gives an
// empty array.
template <class T>
std::string json_array(const std::vector<T>& rows) {
  std::ostringstream out;
  json::Writer writer(out, json::Layout::Pretty);
  writer.begin_array();
  for (const T& row : rows) write_json(writer, row);
  writer.end_array();
  return writer.ok() ? out.str() : "[]";
}

void write_symbols(json::Writer& writer, const std::vector<SymbolRow>& rows) {
  writer.begin_array();
  for (const SymbolRow& row : rows) write_json(writer, row);
  writer.end_array();
}

}  // namespace

std::uint32_t token_estimate(const std::string& text) {
  // Rounding up through the remainder avoids the overflow that size + 3 could have: 5 bytes give 1
  // + 1 = 2 tokens.
  const std::size_t tokens = text.size() / 4 + (text.size() % 4 != 0 ? 1 : 0);
  return sat::narrow<std::uint32_t>(tokens);
}

std::vector<SymbolRow> apply_limit(const std::vector<SymbolRow>& rows, std::uint32_t limit) {
  return {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept(rows, limit))};
}

std::string trim_to_budget(const std::vector<std::string>& lines, std::uint32_t budget) {
  std::string all;
  for (const std::string& line : lines) all += line;
  if (budget == 0 || fits(all, budget)) return all;
  // Only the byte length decides whether a candidate fits, so just the chosen
  // one is built.
  std::vector<std::size_t> prefix(lines.size() + 1, 0);
  // prefix[k] is the byte length of the first k lines and so also the place to cut `all` after
  // them.
  for (std::size_t i = 0; i < lines.size(); ++i) prefix[i + 1] = prefix[i] + lines[i].size();
  // Measured anew for each k, because its length depends on the digits of the count. The ellipsis
  // takes 3 bytes, so "… +7 more\n" is 12.
  auto note = [&](std::size_t k) { return "\u2026 +" + std::to_string(lines.size() - k) + " more\n"; };
  // `lines` has at least two entries or one long one here, as an empty list has already returned
  // above; size() - 1 cannot wrap. With ten lines of 8 bytes and a budget of 9, k = 4 needs 44
  // bytes or 11 tokens, and k = 3 needs 36 bytes or 9 tokens, so three are kept.
  for (std::size_t k = lines.size() - 1; k >= 1; --k) {
    const std::size_t bytes = prefix[k] + note(k).size();
    const bool fits_budget = bytes / 4 + (bytes % 4 != 0 ? 1 : 0) <= budget;
    // k == 1 is taken even when it is over budget, so that some content is always shown.
    if (fits_budget || k == 1) return all.substr(0, prefix[k]) + note(k);
  }
  return all;  // a single line that does not fit stays whole
}

std::string render_symbol_at(const SymbolRow& row, std::uint8_t detail) {
  if (detail == 1) return brief(row);
  if (detail >= 3) return full(row);
  return standard(row);
}

std::string render_usage_row(const UsageRow& row, std::uint8_t detail, bool verbose) {
  std::string out = render_symbol_at(row.from, detail);
  std::string tail;
  if (row.call_site_line != 0) tail = "    @ line " + std::to_string(row.call_site_line);
  if (verbose) {
    // The bracket brings the four-space indent itself when no line number has supplied it.
    if (!row.algorithm.empty()) tail += (tail.empty() ? "    [" : " [") + row.algorithm + "]";
    if (row.confidence > 0.0F) tail += fmt::format(" ({:.2f})", row.confidence);
  }
  if (!tail.empty()) out += tail + "\n";
  return out;
}

std::string render_symbol_list(const std::vector<SymbolRow>& rows, const RenderOptions& options) {
  if (options.json) return json_array(rows);
  // The limit applies before the budget, and the count in the heading is that of the rows kept by
  // the limit, whether or not trimming later drops some.
  const std::size_t n = kept(rows, options.limit);
  if (n == 0) return "(no symbols)\n";
  return assemble(options, [&](std::uint8_t level) {
    Layout layout{"symbols (" + std::to_string(n) + " total)\n", {}};
    for (std::size_t i = 0; i < n; ++i) {
      std::string block = render_symbol_at(rows[i], level);
      // The score belongs to the block of its symbol, so trimming cannot part the two.
      if (rows[i].score) block += fmt::format("    score: {:.4f}\n", *rows[i].score);
      layout.blocks.push_back(std::move(block));
    }
    return layout;
  });
}

std::string render_usages(const std::vector<UsageRow>& rows, const RenderOptions& options) {
  if (options.json) return json_array(rows);
  const std::size_t n = kept(rows, options.limit);
  if (n == 0) return "(no callers)\n";
  return assemble(options, [&](std::uint8_t level) {
    Layout layout{"callers (" + std::to_string(n) + " total)\n", {}};
    for (std::size_t i = 0; i < n; ++i) layout.blocks.push_back(render_usage_row(rows[i], level, options.verbose));
    return layout;
  });
}

std::string render_impact(const ImpactRow& row, const RenderOptions& options) {
  if (options.json) return json_text(row, "{}");
  return assemble(options, [&](std::uint8_t level) {
    Layout layout{"impact: " + row.root.qname + "\n", {}};
    if (!row.root.file.empty()) layout.header += "  (" + row.root.file + ")\n";
    // The limit holds for each section separately. A heading is a block of its own, so trimming
    // can cut between a heading and its rows, and the number in the "more" note counts headings
    // too.
    auto section = [&](const char* heading, const std::vector<SymbolRow>& rows) {
      const std::size_t n = kept(rows, options.limit);
      layout.blocks.push_back(std::string(heading) + " (" + std::to_string(n) + ")\n");
      for (std::size_t i = 0; i < n; ++i) layout.blocks.push_back(render_symbol_at(rows[i], level));
    };
    section("direct callers", row.direct);
    section("transitive callers", row.transitive);
    section("tests reaching", row.tests);
    return layout;
  });
}

std::string render_anatomy(const FileAnatomyRow& row, const RenderOptions& options) {
  if (options.json) return json_text(row, "{}");
  const std::size_t n = kept(row.symbols, options.limit);
  // With no symbols the header still appears and the list of blocks is empty, which trims to the
  // empty text.
  return assemble(options, [&](std::uint8_t level) {
    Layout layout{row.kind + " " + row.path, {}};
    if (row.line_count > 0) layout.header += "  (" + std::to_string(row.line_count) + " lines)";
    layout.header += "\nsymbols (" + std::to_string(n) + " total)\n";
    for (std::size_t i = 0; i < n; ++i) layout.blocks.push_back(render_symbol_at(row.symbols[i], level));
    return layout;
  });
}

// The first five keys are written even when empty or 0. An empty body still gets its key, because
// presence there means that the body was loaded.
void write_json(json::Writer& writer, const SymbolRow& row) {
  writer.begin_object();
  writer.member("id", row.id);
  writer.member("qname", row.qname);
  writer.member("kind", row.kind);
  writer.member("file", row.file);
  writer.member("line", row.line);
  if (!row.doc.empty()) writer.member("doc", row.doc);
  if (!row.signature.empty()) writer.member("signature", row.signature);
  if (row.body_text) writer.member("body_text", *row.body_text);
  if (row.score) writer.key("score").f64(*row.score);
  writer.end_object();
}

// The values that stand for "absent" are left out. Algorithm and confidence do not depend on the
// verbose option here.
void write_json(json::Writer& writer, const UsageRow& row) {
  writer.begin_object();
  writer.key("from");
  write_json(writer, row.from);
  if (row.call_site_line != 0) writer.member("call_site_line", row.call_site_line);
  if (!row.algorithm.empty()) writer.member("algorithm", row.algorithm);
  // Written as a float, since widening to double would bring out digits beyond its precision.
  if (row.confidence != 0.0F) writer.key("confidence").f32(row.confidence);
  writer.end_object();
}

void write_json(json::Writer& writer, const ImpactRow& row) {
  writer.begin_object();
  writer.key("root");
  write_json(writer, row.root);
  writer.key("direct");
  write_symbols(writer, row.direct);
  writer.key("transitive");
  write_symbols(writer, row.transitive);
  writer.key("tests");
  write_symbols(writer, row.tests);
  writer.end_object();
}

// "symbols" is written even when empty, while a line count of 0 is omitted.
void write_json(json::Writer& writer, const FileAnatomyRow& row) {
  writer.begin_object();
  writer.member("path", row.path);
  writer.member("kind", row.kind);
  if (row.line_count != 0) writer.member("line_count", row.line_count);
  writer.key("symbols");
  write_symbols(writer, row.symbols);
  writer.end_object();
}

}  // namespace tavro::render
