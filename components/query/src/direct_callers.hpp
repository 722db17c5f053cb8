#pragma once
// The direct callers of symbols, in the order every caller list is shown:
// the most central caller first (PageRank, 0 without a score row), then
// import path, name, id, call site and file.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/query/types.hpp"

namespace tavro::query {

// One call edge into a symbol, per caller, site and caller file, before the
// caller's texts are read.
struct CallerEdge {
  std::int64_t caller_id = 0;
  std::uint32_t start = 0;
  float confidence = 0.0F;  // the highest of the merged edges
  std::string file;         // empty when the caller has no branch row
};

struct CallerEdges {
  std::vector<CallerEdge> edges;  // at most the `keep` of direct_callers_each
  bool truncated = false;         // more edges existed
};

// The direct callers of each symbol, by position, each list cut after
// `keep` edges. Only callers with a symbol and package row are listed.
Expected<std::vector<CallerEdges>, QueryError> direct_callers_each(store::Session& session,
                                                                   const std::vector<std::int64_t>& ids,
                                                                   std::int64_t project_id, std::uint64_t keep);

// The callers of a group of symbols that are one name (twins sharing an
// object path), in the order of caller lists, each caller once with all its
// call sites into any of them (in list order, the first being its row's).
// A member of the group calling another member is left out: two twins are
// never built together.
struct GroupCaller {
  std::int64_t caller_id = 0;
  float confidence = 0.0F;  // the highest of its edges
  std::vector<CallSite> sites;
};
Expected<std::vector<GroupCaller>, QueryError> callers_of_group(store::Session& session,
                                                                const std::vector<std::int64_t>& ids,
                                                                std::int64_t project_id);

// graph.hpp's symbols_by_ids on a connection of the caller's choice, so that
// it can run beside a statement on the store's own connection.
Expected<std::vector<model::Symbol>, QueryError> symbols_by_ids(store::Session& session,
                                                                const std::vector<std::int64_t>& ids);

// The usage rows of one caller list, each caller's row taken from `by_id`;
// an edge whose caller was not read is left out. Keeps the list's order.
UsageList usages_of(const CallerEdges& found, const std::unordered_map<std::int64_t, const model::Symbol*>& by_id);

}  // namespace tavro::query
