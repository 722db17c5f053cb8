#pragma once
// Callers and callees of a symbol over the resolved call edges, direct or
// transitive. The transitive walks expand every symbol once, at the smallest
// depth where it is reached, so cycles and many parallel paths cost no more
// than the symbols they reach.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/query/types.hpp"
#include "tavro/store/db.hpp"

namespace tavro::query {

// Rows a limit of 0 stands for.
inline constexpr std::uint32_t kDefaultLimit = 500;

struct QueryOptions {
  std::int64_t project_id = 0;  // 0 = every project
  std::uint32_t limit = 0;      // 0 = kDefaultLimit
  std::uint32_t depth = 0;      // callees only: 0 or 1 direct, 2 or more transitive
};

// One row per caller, call site and caller file, most central caller first
// (PageRank, 0 without a score row), then import path, name, id and site.
Expected<UsageList, QueryError> callers(store::Store& store, std::string_view qname, const QueryOptions& options);
// Direct callees (one row per callee at its first site) or, from depth 2,
// every callee within that many calls, by smallest depth and then id.
Expected<UsageList, QueryError> callees(store::Store& store, std::string_view qname, const QueryOptions& options);

Expected<UsageList, QueryError> callers_by_id(store::Store& store, std::int64_t symbol_id, std::int64_t project_id,
                                              std::uint32_t limit);
Expected<UsageList, QueryError> callees_by_id(store::Store& store, std::int64_t symbol_id, std::int64_t project_id,
                                              std::uint32_t limit);
// Rows carry the callee, an empty file, offset 0 and the highest confidence
// of the edges into the callee from symbols reached below the depth.
Expected<UsageList, QueryError> callees_transitive(store::Store& store, std::int64_t symbol_id,
                                                   std::int64_t project_id, std::uint32_t depth, std::uint32_t limit);

// A symbol reached by a walk: the smallest number of calls between it and
// the start.
struct Reached {
  std::int64_t id = 0;
  std::uint32_t depth = 0;
  float confidence = 0.0F;
};

// Every symbol that calls the start directly or through at most `depth`
// calls (0 counts as 1), the start left out, by depth and then id.
Expected<std::vector<Reached>, QueryError> reachable_callers(store::Store& store, std::int64_t symbol_id,
                                                             std::int64_t project_id, std::uint32_t depth);
// reachable_callers of each start, by position, each walk on its own as if
// alone, at one statement per level for all of them.
Expected<std::vector<std::vector<Reached>>, QueryError> reachable_callers_each(store::Store& store,
                                                                             const std::vector<std::int64_t>& starts,
                                                                             std::int64_t project_id,
                                                                             std::uint32_t depth);

// The symbols of these ids in the database's order; missing ids are skipped.
Expected<std::vector<model::Symbol>, QueryError> symbols_by_ids(store::Store& store,
                                                                const std::vector<std::int64_t>& ids);

}  // namespace tavro::query
