#pragma once
// The records that the call-graph, impact and anatomy queries return, with
// the JSON forms the command line prints under an envelope's data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavro/base/json.hpp"
#include "tavro/model/symbol.hpp"

namespace tavro::query {

// One looked-up symbol and a file that holds it (empty file and a 0..0
// range when the symbol has no branch row). Has no JSON form.
struct SymbolRow {
  model::Symbol symbol;
  std::string file;
  std::int64_t symbol_id = 0;  // equal to symbol.id
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
};

// Role bits of a call relation: every row of these queries is a call.
inline constexpr std::uint32_t kCallRole = 128;

// One call relation: `enclosing` is the caller in rows of the callers
// queries, `target` the callee in rows of the callees queries.
// One call site of a caller: where in which file.
struct CallSite {
  std::string file;
  std::uint32_t start = 0;
  friend bool operator==(const CallSite&, const CallSite&) = default;
};

struct UsageRow {
  std::optional<model::Symbol> enclosing;
  std::optional<model::Symbol> target;
  std::string file;         // the calling symbol's file; empty in transitive rows
  std::uint32_t start = 0;  // call-site byte offset; 0 in transitive rows
  std::uint32_t end = 0;
  std::uint32_t roles = kCallRole;
  model::Algorithm algorithm = model::Algorithm::Static;
  float confidence = 0.0F;  // the highest of the merged edges
  // Rows of `query callers` stand for one caller each: its every call site,
  // `file` and `start` being the first. Other rows leave it empty, and their
  // JSON has no "sites" key.
  std::vector<CallSite> sites;
};

// Rows cut at a limit; `truncated` tells that at least one more row existed.
// Its JSON form is the array of rows.
struct UsageList {
  std::vector<UsageRow> rows;
  bool truncated = false;
};

struct ImpactRow {
  UsageList direct_callers;                       // at most 500 call edges into the symbol
  std::vector<model::Symbol> transitive_callers;  // by smallest depth, then id; the root left out
  std::vector<model::Symbol> interface_impact;    // interfaces of a method's receiver type
  std::vector<model::Symbol> tests_reaching;      // the tests among transitive_callers, same order
  std::vector<std::string> generated_files_hit;   // generated files of direct callers, first appearance
};

struct FileAnatomyRow {
  std::string path;     // the target as typed
  std::string package;  // the package's import path; empty for a file without package
  std::vector<model::Symbol> symbols;
};

void write_json(json::Writer& writer, const UsageRow& row);
void write_json(json::Writer& writer, const UsageList& list);
void write_json(json::Writer& writer, const ImpactRow& row);
void write_json(json::Writer& writer, const FileAnatomyRow& row);

}  // namespace tavro::query
