/*
 * Turns query results into JSON by driving a json::Writer through begin, key, value and end calls,
 * whose order is also the order of the output. The overloads nest: an impact row hands its direct
 * callers to the usage list overload, which calls the usage row overload for each row. An absent
 * symbol is written as null and an empty symbol list as an empty array, so those keys stay
 * present.
 */
#include "tavro/query/types.hpp"

namespace tavro::query {
namespace {

void optional_symbol(json::Writer& writer, std::string_view key, const std::optional<model::Symbol>& symbol) {
  writer.key(key);
  if (symbol) {
    model::write_json(writer, *symbol);
  } else {
    // The key is already out at this point, so some value must follow it or the object would be
    // malformed.
    writer.null();
  }
}

void symbols(json::Writer& writer, std::string_view key, const std::vector<model::Symbol>& list) {
  writer.key(key).begin_array();
  for (const model::Symbol& symbol : list) model::write_json(writer, symbol);
  writer.end_array();
}

}  // namespace

void write_json(json::Writer& writer, const UsageRow& row) {
  writer.begin_object();
  optional_symbol(writer, "enclosing", row.enclosing);
  optional_symbol(writer, "target", row.target);
  writer.member("file", row.file);
  writer.member("start", row.start);
  writer.member("end", row.end);
  writer.member("roles", row.roles);
  writer.key("algorithm");
  model::write_json(writer, row.algorithm);
  writer.key("confidence").f32(row.confidence);
  // Unlike the symbol lists, this key is left out altogether when there is nothing to list, so
  // readers must treat a missing "sites" as empty.
  if (!row.sites.empty()) {
    writer.key("sites").begin_array();
    for (const CallSite& site : row.sites) {
      writer.begin_object();
      writer.member("file", site.file);
      writer.member("start", site.start);
      writer.end_object();
    }
    writer.end_array();
  }
  writer.end_object();
}

// Only the rows are written, as a bare array; a caller that wants to pass on anything else held by
// the list must write it separately.
void write_json(json::Writer& writer, const UsageList& list) {
  writer.begin_array();
  for (const UsageRow& row : list.rows) write_json(writer, row);
  writer.end_array();
}

void write_json(json::Writer& writer, const ImpactRow& row) {
  writer.begin_object();
  writer.key("direct_callers");
  write_json(writer, row.direct_callers);
  symbols(writer, "transitive_callers", row.transitive_callers);
  symbols(writer, "interface_impact", row.interface_impact);
  symbols(writer, "tests_reaching", row.tests_reaching);
  writer.key("generated_files_hit").begin_array();
  for (const std::string& path : row.generated_files_hit) writer.string(path);
  writer.end_array();
  writer.end_object();
}

void write_json(json::Writer& writer, const FileAnatomyRow& row) {
  writer.begin_object();
  writer.member("path", row.path);
  writer.member("package", row.package);
  symbols(writer, "symbols", row.symbols);
  writer.end_object();
}

}  // namespace tavro::query
