#pragma once
// Agent-facing prose of query results: plain rows that the command layer
// fills, and pure functions that turn them into text. Every line of the
// text ends in a line feed.

#include <cstdint>
#include <string>
#include <vector>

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
  std::uint32_t limit = 0;  // most rows per list; 0 = all
  bool verbose = false;     // add each call edge's resolution and confidence
};

// The brief block of one symbol: "kind  qname", then the signature after
// four spaces, then "    // " and the first non-blank doc line, trimmed.
std::string render_symbol_brief(const SymbolRow& row);

// The brief block of `from`, then a line with "    @ line N" when the line is
// known and, when verbose, "[algorithm]" and " (0.56)" for a positive
// confidence; that line is left out when it would be empty.
std::string render_usage_row(const UsageRow& row, bool verbose);

// "(no callers)\n", or "callers (N total)\n" and one block per row kept.
std::string render_usages(const std::vector<UsageRow>& rows, const RenderOptions& options);

// "impact: qname\n", the root's file, then the direct callers, transitive
// callers and tests reaching, each under a heading with its count.
std::string render_impact(const ImpactRow& row, const RenderOptions& options);

// "kind path\n", then "symbols (N total)\n" and one block per symbol kept.
std::string render_anatomy(const FileAnatomyRow& row, const RenderOptions& options);

}  // namespace tavro::render
