/*
 * Answers who calls a symbol and what it calls, for one symbol id or for the symbols that share a
 * qname. The name-based entry points first resolve the qname to ids, then gather call edges, cut
 * the list to the limit, and read the symbols of the remaining ids in one go. Multi-level
 * questions go through one breadth-first walk that yields ids, depths and confidences, so symbol
 * texts are read after the walk has ended. The edge or walk order decides the output order, and
 * the symbols are looked up through a map by id. An error from any step ends the call and is
 * handed on unchanged.
 */
#include "tavro/query/graph.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "direct_callers.hpp"
#include "rows.hpp"
#include "sql.hpp"

namespace tavro::query {
namespace {

// A limit of 0 means the caller set none and becomes kDefaultLimit. The name-based `callers` and
// `callees` apply this; the functions taking an id use their limit as given.
std::uint32_t effective_limit(std::uint32_t limit) { return limit == 0 ? kDefaultLimit : limit; }

// Any text other than exactly "vta" counts as Static, including an empty or unknown one.
model::Algorithm algorithm_of(std::string_view text) {
  return text == "vta" ? model::Algorithm::Vta : model::Algorithm::Static;
}

enum class Direction { Callers, Callees };

// Breadth-first walks from each start, all advanced together: one statement
// per level serves every start, its rows carrying the start's position. Each
// walk expands a symbol once, at the smallest depth where it reaches it, and
// ends at `depth` or when a level reaches nothing new for it. A symbol's
// confidence is the highest of the edges into it from symbols of that walk
// reached below the depth. A start is never listed in its own walk, even
// when a cycle leads back to it. Each walk comes out by depth, then id.
Expected<std::vector<std::vector<Reached>>, QueryError> walk(store::Store& store,
                                                             const std::vector<std::int64_t>& starts,
                                                             std::int64_t project_id, std::uint32_t depth,
                                                             Direction direction) {
  // Both statements have to return the same columns, since one row handler serves them: the walk's
  // position, the symbol reached, and the edge's confidence.
  const char* statement = direction == Direction::Callers ? sql::kCallersOfLevel : sql::kCalleesOfLevel;
  struct Walk {
    std::vector<Reached> reached;
    // Maps a symbol id to its index in `reached`. An index stays valid when `reached` grows, which
    // a pointer into the vector would not.
    std::unordered_map<std::int64_t, std::size_t> index_of;
  };
  std::vector<Walk> walks(starts.size());
  // The frontier as parallel lists: the walk's position and the symbol.
  std::vector<std::int64_t> positions;
  std::vector<std::int64_t> frontier;
  // Level 0 is the starts themselves. A start given twice gets two positions and so two separate
  // walks.
  for (std::size_t i = 0; i < starts.size(); ++i) {
    positions.push_back(static_cast<std::int64_t>(i));
    frontier.push_back(starts[i]);
  }
  // The counter is 64 bits wide so that it can pass even the largest 32-bit depth without
  // wrapping. A depth of 0 runs no level and leaves every walk empty.
  for (std::uint64_t level = 1; level <= depth && !frontier.empty(); ++level) {
    // New symbols are collected apart from the frontier, which the running statement takes as its
    // input. The two lists must grow together, as entry n of one belongs to entry n of the other.
    std::vector<std::int64_t> next_positions;
    std::vector<std::int64_t> next;
    TAVRO_TRY(rows::read_rows(
        store, statement, {positions, frontier, project_id},
        [&](const rows::Row& row) {
          const std::int64_t position = row.i64(0);
          const std::int64_t id = row.i64(1);
          // at() checks the position the row brings back, so the plain index into `starts` below
          // is in range too: `walks` and `starts` have the same length.
          Walk& walk = walks.at(static_cast<std::size_t>(position));
          if (id == starts[static_cast<std::size_t>(position)]) return;
          const auto confidence = static_cast<float>(row.f64(2));
          // The index offered is the one push_back will fill next. If the id is already known,
          // try_emplace leaves the old index in place and the row merely adds an edge to a listed
          // symbol.
          auto [at, inserted] = walk.index_of.try_emplace(id, walk.reached.size());
          if (inserted) {
            walk.reached.push_back(Reached{id, static_cast<std::uint32_t>(level), confidence});
            next_positions.push_back(position);
            next.push_back(id);
          } else {
            Reached& known = walk.reached[at->second];
            // The depth stays that of the first arrival while the confidence may still rise. A
            // symbol reached at level 2 with 0.5 and again from a level 2 symbol with 0.9 ends as
            // depth 2, confidence 0.9, and is not expanded again.
            known.confidence = std::max(known.confidence, confidence);
          }
        }));
    positions = std::move(next_positions);
    frontier = std::move(next);
  }
  std::vector<std::vector<Reached>> out;
  out.reserve(walks.size());
  for (Walk& walk : walks) {
    // Levels are appended in rising order already, but ids within a level come as the statement
    // returned them. Sorting makes the order, and so any later cut by a limit, repeatable.
    std::sort(walk.reached.begin(), walk.reached.end(), [](const Reached& a, const Reached& b) {
      return a.depth != b.depth ? a.depth < b.depth : a.id < b.id;
    });
    out.push_back(std::move(walk.reached));
  }
  return out;
}

}  // namespace

// Gets the edges first, already ordered and cut by direct_callers_each, and then the symbols of
// just those callers. The result has one row per edge, so a caller with two call sites can appear
// twice, unlike in `callers`.
Expected<UsageList, QueryError> callers_by_id(store::Store& store, std::int64_t symbol_id, std::int64_t project_id,
                                              std::uint32_t limit) {
  store::Session session = store.session();
  auto lists = direct_callers_each(session, {symbol_id}, project_id, limit);
  if (!lists) return unexpected(std::move(lists).error());
  const CallerEdges& found = lists->front();
  std::vector<std::int64_t> ids;
  for (const CallerEdge& edge : found.edges) ids.push_back(edge.caller_id);
  auto symbols = symbols_by_ids(store, ids);
  if (!symbols) return unexpected(std::move(symbols).error());
  // The map points into `symbols`, so that vector must stay alive and unchanged until usages_of
  // has built its rows.
  std::unordered_map<std::int64_t, const model::Symbol*> by_id;
  for (const model::Symbol& symbol : *symbols) by_id.try_emplace(symbol.id, &symbol);
  return usages_of(found, by_id);
}

Expected<UsageList, QueryError> callees_by_id(store::Store& store, std::int64_t symbol_id, std::int64_t project_id,
                                              std::uint32_t limit) {
  // One row more than the limit tells whether the list was cut.
  UsageList out;
  TAVRO_TRY(rows::read_rows(store, sql::kCalleesById,
                            {symbol_id, project_id,
                             rows::row_limit(std::uint64_t{limit} + 1)},
                            [&](const rows::Row& row) {
                              // Column positions follow the select list of kCalleesById, with the
                              // callee's symbol columns starting at 7. The row names its callee in
                              // `target` and leaves `enclosing` unset.
                              UsageRow usage;
                              usage.algorithm = algorithm_of(row.text(2));
                              usage.confidence = static_cast<float>(row.f64(3));
                              usage.start = rows::offset32(row.i64(4));
                              usage.end = rows::offset32(row.i64(5));
                              usage.file = row.text(6);
                              usage.target = row.symbol(7);
                              out.rows.push_back(std::move(usage));
                            }));
  // With a limit of 50, 51 rows read means the list was cut and the extra row is dropped; exactly
  // 50 rows means it is complete.
  if (out.rows.size() > limit) {
    out.rows.resize(limit);
    out.truncated = true;
  }
  return out;
}

// Walks to the full depth before the limit is applied, so the limit saves symbol reads but no
// walking. Its rows carry target and confidence alone: a callee several levels away has no single
// call site to show.
Expected<UsageList, QueryError> callees_transitive(store::Store& store, std::int64_t symbol_id,
                                                   std::int64_t project_id, std::uint32_t depth, std::uint32_t limit) {
  auto walks = walk(store, {symbol_id}, project_id, depth, Direction::Callees);
  if (!walks) return unexpected(std::move(walks).error());
  std::vector<Reached>& reached = walks->front();
  UsageList out;
  // The walk is sorted by depth, so the cut drops the farthest callees first. A limit of 0 with
  // callees present gives an empty list that is still marked as truncated.
  if (reached.size() > limit) {
    reached.resize(limit);
    out.truncated = true;
  }
  if (reached.empty()) return out;
  std::vector<std::int64_t> ids;
  ids.reserve(reached.size());
  for (const Reached& r : reached) ids.push_back(r.id);
  auto symbols = symbols_by_ids(store, ids);
  if (!symbols) return unexpected(std::move(symbols).error());
  std::unordered_map<std::int64_t, model::Symbol*> by_id;
  for (model::Symbol& s : *symbols) by_id.try_emplace(s.id, &s);
  // Going through `reached` instead of the symbols keeps the order by depth, then id. An id whose
  // symbol was not read is skipped without marking the list as truncated.
  for (const Reached& r : reached) {
    const auto found = by_id.find(r.id);
    if (found == by_id.end()) continue;
    UsageRow usage;
    // Each id occurs once in a walk, so no later row needs the symbol that is moved out here.
    usage.target = std::move(*found->second);
    usage.confidence = r.confidence;
    out.rows.push_back(std::move(usage));
  }
  return out;
}

Expected<std::vector<Reached>, QueryError> reachable_callers(store::Store& store, std::int64_t symbol_id,
                                                             std::int64_t project_id, std::uint32_t depth) {
  auto walks = reachable_callers_each(store, {symbol_id}, project_id, depth);
  if (!walks) return unexpected(std::move(walks).error());
  return std::move(walks->front());
}

Expected<std::vector<std::vector<Reached>>, QueryError> reachable_callers_each(store::Store& store,
                                                                             const std::vector<std::int64_t>& starts,
                                                                             std::int64_t project_id,
                                                                             std::uint32_t depth) {
  // A depth of 0 is raised to 1, so the direct callers are always walked. callees_transitive has
  // no such floor.
  return walk(store, starts, project_id, std::max<std::uint32_t>(depth, 1), Direction::Callers);
}

// The rows come in the statement's order and an id without a row is missing, so results must be
// matched by id and never by position. An empty list returns without running a statement.
Expected<std::vector<model::Symbol>, QueryError> symbols_by_ids(store::Session& session,
                                                                const std::vector<std::int64_t>& ids) {
  std::vector<model::Symbol> out;
  if (ids.empty()) return out;
  TAVRO_TRY(rows::read_rows(session, sql::kSymbolsByIds, {ids},
                            [&](const rows::Row& row) { out.push_back(row.symbol(0)); }));
  return out;
}

Expected<std::vector<model::Symbol>, QueryError> symbols_by_ids(store::Store& store,
                                                                const std::vector<std::int64_t>& ids) {
  store::Session session = store.session();
  return symbols_by_ids(session, ids);
}

Expected<UsageList, QueryError> callers(store::Store& store, std::string_view qname, const QueryOptions& options) {
  auto roots = lookup_symbol_ids_by_qname(store, qname, options.project_id);
  if (!roots) return unexpected(std::move(roots).error());
  // One row per caller of any of the name's symbols, its call sites under it.
  store::Session session = store.session();
  auto found = callers_of_group(session, *roots, options.project_id);
  if (!found) return unexpected(std::move(found).error());
  const std::uint32_t limit = effective_limit(options.limit);
  UsageList out;
  // The cut counts callers, not call sites: each remaining caller keeps all its sites. It comes
  // before the symbol read so that dropped callers cost nothing there.
  if (found->size() > limit) {
    found->resize(limit);
    out.truncated = true;
  }
  std::vector<std::int64_t> ids;
  for (const GroupCaller& caller : *found) ids.push_back(caller.caller_id);
  auto symbols = symbols_by_ids(store, ids);
  if (!symbols) return unexpected(std::move(symbols).error());
  std::unordered_map<std::int64_t, model::Symbol*> by_id;
  for (model::Symbol& symbol : *symbols) by_id.try_emplace(symbol.id, &symbol);
  for (GroupCaller& caller : *found) {
    const auto symbol = by_id.find(caller.caller_id);
    // The row takes its file and start from the first site, so a caller without sites cannot form
    // one.
    if (symbol == by_id.end() || caller.sites.empty()) continue;
    UsageRow usage;
    usage.enclosing = *symbol->second;
    // The first site has to be read before `sites` is moved into the row further down.
    usage.file = caller.sites.front().file;
    usage.start = caller.sites.front().start;
    usage.confidence = caller.confidence;
    usage.sites = std::move(caller.sites);
    out.rows.push_back(std::move(usage));
  }
  return out;
}

Expected<UsageList, QueryError> callees(store::Store& store, std::string_view qname, const QueryOptions& options) {
  auto roots = lookup_symbol_ids_by_qname(store, qname, options.project_id);
  if (!roots) return unexpected(std::move(roots).error());
  const std::uint32_t limit = effective_limit(options.limit);
  // The callees of every symbol of the name, each callee once: the first
  // definition's rows first, then what the others add.
  UsageList out;
  std::unordered_set<std::int64_t> listed;
  for (const std::int64_t root : *roots) {
    // Depths 0 and 1 both mean direct callees, whose rows carry algorithm, file and offsets.
    // Deeper requests give rows without these.
    auto part = options.depth <= 1 ? callees_by_id(store, root, options.project_id, limit)
                                   : callees_transitive(store, root, options.project_id, options.depth, limit);
    if (!part) return unexpected(std::move(part).error());
    out.truncated = out.truncated || part->truncated;
    for (UsageRow& row : part->rows) {
      // Calls among the symbols of the name, including a symbol calling itself, are not callees of
      // the name and are dropped.
      if (!row.target || std::find(roots->begin(), roots->end(), row.target->id) != roots->end()) continue;
      // Duplicates are dropped before the limit is tested, so a repeat never marks the list as
      // cut. With a limit of 2 and A, B listed, a second root's B is skipped and its C sets
      // `truncated`.
      if (!listed.insert(row.target->id).second) continue;
      if (out.rows.size() == limit) {
        out.truncated = true;
        // Leaves the current root's rows only. The remaining roots are still read, but a full list
        // takes nothing more from them.
        break;
      }
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace tavro::query
