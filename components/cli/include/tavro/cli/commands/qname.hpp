#pragma once
// Resolves a qualified name as users type it (a bare name, Receiver.Name,
// pkg.Receiver.Name or a whole stored object path) to exactly one stored
// object path of a project, or to an error that says what went wrong.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::qname {

// One bound statement parameter.
using Param = std::variant<std::int64_t, std::string>;

// Column 0 of every row of one statement, sorted by bytes, adjacent
// duplicates removed.
Expected<std::vector<std::string>, store::StoreError> query_qnames(store::Store& store, std::string_view sql,
                                                                   const std::vector<Param>& params);

// The object path `typed` names in the project. Errors: "symbol qname is
// required", "symbol not found: {typed}", "ambiguous symbol \"{typed}\";
// matches: a | b", or the store's error.
Expected<std::string, CommandError> resolve_symbol_qname(store::Store& store, std::int64_t project_id,
                                                         std::string_view typed);

// The definition a card or a metrics row shows for an object path that
// several symbols may share (build-tagged twins): the one in the lowest
// file path, at the lowest offset there, then the lowest id; symbols
// without a file come last.
struct Definition {
  std::int64_t symbol_id = 0;
  std::string file;              // empty when the symbol has no file
  std::uint32_t definitions = 0;  // symbols sharing the path; 0 when none was found
};
// Never fails: any error reads as no definition (`definitions` 0).
Definition pick_definition(store::Store& store, std::int64_t project_id, const std::string& object_path);

}  // namespace tavro::cli::commands::qname
