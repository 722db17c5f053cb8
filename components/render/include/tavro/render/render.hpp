#pragma once
// Agent-facing prose of query results: plain rows that the command layer
// fills, and pure functions that turn them into text (every line ending in a
// line feed) at one of three levels of detail, optionally within a budget of
// tokens, or into pretty-printed JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::json {
class Writer;
}

namespace tavro::render {

// One symbol as rendered.
struct SymbolRow {
  std::int64_t id = 0;
  std::string qname;
  std::string kind;  // lower case: function, method, type, ...
  std::string file;  // may be empty
  std::uint32_t line = 0;
  std::string doc;
  std::string signature;
  std::optional<std::string> body_text = std::nullopt;  // absent when not loaded
  std::optional<double> score = std::nullopt;           // absent when the list is not ranked
};

// One call edge: `from` is the caller in a list of callers, the callee in a
// list of callees.
struct UsageRow {
  SymbolRow from;
  std::uint32_t call_site_line = 0;  // 0 when absent
  std::string algorithm;             // may be empty
  float confidence = 0.0F;           // 0 when absent
};

struct ImpactRow {
  SymbolRow root;
  std::vector<SymbolRow> direct;
  std::vector<SymbolRow> transitive;
  std::vector<SymbolRow> tests;
};

struct FileAnatomyRow {
  std::string path;
  std::string kind;  // printed before the path: "file" or "package"
  std::uint32_t line_count = 0;
  std::vector<SymbolRow> symbols;
};

struct RenderOptions {
  std::uint32_t budget = 0;  // tokens; 0 = no budget
  std::uint32_t limit = 0;   // most rows per list; 0 = all
  // 0 = automatic (the fullest level whose text fits the budget; 2 without
  // a budget), 1 = brief, 2 = standard, 3 (and above) = full.
  std::uint8_t detail = 0;
  bool json = false;     // JSON of every row instead of text (limit, budget and detail ignored)
  bool verbose = false;  // add each call edge's resolution and confidence
};

// Bytes / 4 rounded up, at most 2^32 - 1; 0 for the empty text.
std::uint32_t token_estimate(const std::string& text);

// Copies of the first `limit` rows; all rows when `limit` is 0 or not smaller.
std::vector<SymbolRow> apply_limit(const std::vector<SymbolRow>& rows, std::uint32_t limit);

// The lines joined; when that does not fit the budget, the most leading lines
// that fit together with "… +N more\n" (at least the first line). A single
// line is never cut. Budget 0: everything.
std::string trim_to_budget(const std::vector<std::string>& lines, std::uint32_t budget);

// The block of one symbol. Level 1: "kind  qname", the signature after four
// spaces, "    // " and the first non-blank doc line. Level 2 (and 0): the
// signature, then the body's first five lines ("...\n" after them when
// longer), else the doc as "// " lines, else "(body not loaded)". Level 3 and
// above: the file after the header, the whole doc, then the whole body, else
// the signature, else "(body not loaded)".
std::string render_symbol_at(const SymbolRow& row, std::uint8_t detail);

// The block of `from`, then a line with "    @ line N" when the line is
// known and, when verbose, "[algorithm]" and " (0.56)" for a positive
// confidence; that line is left out when it would be empty.
std::string render_usage_row(const UsageRow& row, std::uint8_t detail, bool verbose);

// "(no symbols)\n", or "symbols (N total)\n" and per row its block and,
// for a scored row, "    score: 0.1234\n".
std::string render_symbol_list(const std::vector<SymbolRow>& rows, const RenderOptions& options);

// "(no callers)\n", or "callers (N total)\n" and one block per row kept.
std::string render_usages(const std::vector<UsageRow>& rows, const RenderOptions& options);

// "impact: qname\n", the root's file, then the direct callers, transitive
// callers and tests reaching, each under a heading with its count.
std::string render_impact(const ImpactRow& row, const RenderOptions& options);

// "kind path\n", then "symbols (N total)\n" and one block per symbol kept.
std::string render_anatomy(const FileAnatomyRow& row, const RenderOptions& options);

void write_json(json::Writer& writer, const SymbolRow& row);
void write_json(json::Writer& writer, const UsageRow& row);
void write_json(json::Writer& writer, const ImpactRow& row);
void write_json(json::Writer& writer, const FileAnatomyRow& row);

}  // namespace tavro::render
