#include "tavro/render/render.hpp"

#include <cstdio>
#include <string_view>

namespace tavro::render {
namespace {

// Lines split at line feeds, one trailing carriage return dropped from each,
// no empty piece after a closing line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Length in bytes of the Unicode white-space character at the front of
// `text`, 0 when it starts with anything else.
std::size_t space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (text.size() >= 3) {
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

std::size_t space_suffix(std::string_view text) {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    const std::string_view tail = text.substr(text.size() - width);
    if (space_prefix(tail) == width) return width;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string fixed2(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
  return buffer;
}

template <class T>
std::size_t kept(const std::vector<T>& rows, std::uint32_t limit) {
  return limit > 0 && limit < rows.size() ? limit : rows.size();
}

void append_symbols(std::string& out, const std::vector<SymbolRow>& rows, std::uint32_t limit) {
  const std::size_t n = kept(rows, limit);
  for (std::size_t i = 0; i < n; ++i) out += render_symbol_brief(rows[i]);
}

}  // namespace

std::string render_symbol_brief(const SymbolRow& row) {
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

std::string render_usage_row(const UsageRow& row, bool verbose) {
  std::string out = render_symbol_brief(row.from);
  std::string tail;
  if (row.call_site_line != 0) tail = "    @ line " + std::to_string(row.call_site_line);
  if (verbose) {
    if (!row.algorithm.empty()) tail += (tail.empty() ? "    [" : " [") + row.algorithm + "]";
    if (row.confidence > 0.0F) tail += " (" + fixed2(row.confidence) + ")";
  }
  if (!tail.empty()) out += tail + "\n";
  return out;
}

std::string render_usages(const std::vector<UsageRow>& rows, const RenderOptions& options) {
  const std::size_t n = kept(rows, options.limit);
  if (n == 0) return "(no callers)\n";
  std::string out = "callers (" + std::to_string(n) + " total)\n";
  for (std::size_t i = 0; i < n; ++i) out += render_usage_row(rows[i], options.verbose);
  return out;
}

std::string render_impact(const ImpactRow& row, const RenderOptions& options) {
  std::string out = "impact: " + row.root.qname + "\n";
  if (!row.root.file.empty()) out += "  (" + row.root.file + ")\n";
  out += "direct callers (" + std::to_string(kept(row.direct, options.limit)) + ")\n";
  append_symbols(out, row.direct, options.limit);
  out += "transitive callers (" + std::to_string(kept(row.transitive, options.limit)) + ")\n";
  append_symbols(out, row.transitive, options.limit);
  out += "tests reaching (" + std::to_string(kept(row.tests, options.limit)) + ")\n";
  append_symbols(out, row.tests, options.limit);
  return out;
}

std::string render_anatomy(const FileAnatomyRow& row, const RenderOptions& options) {
  std::string out = row.kind + " " + row.path;
  if (row.line_count > 0) out += "  (" + std::to_string(row.line_count) + " lines)";
  out += "\nsymbols (" + std::to_string(kept(row.symbols, options.limit)) + " total)\n";
  append_symbols(out, row.symbols, options.limit);
  return out;
}

}  // namespace tavro::render
