#pragma once
// Resolving a symbol name as a user types it (a bare name, Receiver.Name,
// pkg.Receiver.Name or a full object path) to one stored object path.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb.hpp"
#include "tavro/base/expected.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::qname {

// The object path of the one symbol the text names, or a user error: blank
// text, no match ("symbol not found: …") or an ambiguous name with up to
// eight candidates.
Expected<std::string, CommandError> resolve_symbol_qname(store::Store& store, std::int64_t project_id,
                                                         std::string_view typed);

// Column 0 of the statement's rows, sorted, adjacent duplicates removed.
Expected<std::vector<std::string>, store::StoreError> query_qnames(store::Store& store, const std::string& statement,
                                                                   duckdb::vector<duckdb::Value> params);

}  // namespace tavro::cli::commands::qname
