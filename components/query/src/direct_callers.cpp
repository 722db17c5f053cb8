/*
 * Finds the callers of a set of symbols, either as one ranked list per symbol or as one list for
 * the whole set. Both routes read the incoming edges first, then the names, files and PageRanks of
 * the callers found, and send the edges through the same merge and sort. That merge works purely
 * on the facts in memory, so they must be loaded before it runs. The per-symbol lists are cut at a
 * given limit, the group list is not, and a separate step turns a per-symbol list into usage rows.
 */
#include "direct_callers.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "rows.hpp"
#include "sql.hpp"

namespace tavro::query {
namespace {

struct Edge {
  std::int64_t callee_id = 0;
  // The project comes from the edge's own row, and files and scores are matched against it rather
  // than against the project passed to the query.
  std::int64_t caller_id = 0;
  std::int64_t site = 0;
  std::int64_t project_id = 0;
  float confidence = 0.0F;
};

struct Names {
  std::string name;
  std::string import_path;
};

// What is known of each caller, read once for all lists.
struct CallerFacts {
  std::unordered_map<std::int64_t, Names> names;
  std::unordered_multimap<std::int64_t, std::pair<std::int64_t, std::string>> files;  // project, path
  std::unordered_multimap<std::int64_t, std::pair<std::int64_t, float>> pageranks;    // project, score
};

// One listed row: a caller, a site and a file (none without branch row).
struct Listed {
  std::int64_t caller_id = 0;
  std::int64_t site = 0;
  std::optional<std::string> file;
  float confidence = 0.0F;
  std::optional<float> pagerank;  // none without score row
};

using ListedKey = std::tuple<std::int64_t, std::int64_t, std::optional<std::string>>;

// Higher PageRank first; NaN above every number, as the engine sorts it.
bool more_central(float a, float b) {
  // NaN ranks before a number but not before another NaN, which keeps this a strict weak ordering
  // as std::sort requires; a plain a > b would make NaN tie with everything.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && !std::isnan(b);
  return a > b;
}

Expected<CallerFacts, QueryError> caller_facts(store::Session& session, const std::vector<std::int64_t>& ids) {
  CallerFacts out;
  const rows::Params params{ids};
  TAVRO_TRY(rows::read_rows(session, sql::kNamesByIds, params, [&](const rows::Row& row) {
    // The first row read for an id wins; a later one with the same id is ignored.
    out.names.try_emplace(row.i64(0), Names{row.text(1), row.text(2)});
  }));
  TAVRO_TRY(rows::read_rows(session, sql::kFilesByIds, params, [&](const rows::Row& row) {
    out.files.emplace(row.i64(0), std::pair{row.i64(1), row.text(2)});
  }));
  TAVRO_TRY(rows::read_rows(session, sql::kPageRanksByIds, params, [&](const rows::Row& row) {
    out.pageranks.emplace(row.i64(0), std::pair{row.i64(1), static_cast<float>(row.f64(2))});
  }));
  return out;
}

// The rows of one symbol's edges: one per caller, site and file of the
// caller's branch rows in the edge's project, with the highest confidence
// and PageRank of the edges merged into it.
std::vector<Listed> listed_rows(const std::vector<Edge>& edges, const CallerFacts& facts) {
  // For example, caller 7 at site 40 in project 1 with files a.go and b.go gives two rows. A
  // second edge from project 2, same caller and site and also in a.go, joins the first row, and
  // confidences 0.5 and 0.8 become 0.8.
  std::map<ListedKey, Listed> merged;
  auto merge = [&](const Edge& edge, std::optional<std::string> file) {
    std::optional<float> pagerank;
    const auto [first, last] = facts.pageranks.equal_range(edge.caller_id);
    for (auto it = first; it != last; ++it) {
      if (it->second.first != edge.project_id) continue;
      pagerank = pagerank ? std::max(*pagerank, it->second.second) : it->second.second;
    }
    // The key takes its own copy of the file, because the next statement moves the original into
    // the row.
    ListedKey key{edge.caller_id, edge.site, file};
    auto [at, inserted] = merged.try_emplace(std::move(key), Listed{edge.caller_id, edge.site, std::move(file),
                                                                    edge.confidence, pagerank});
    if (inserted) return;
    Listed& row = at->second;
    row.confidence = std::max(row.confidence, edge.confidence);
    if (pagerank) row.pagerank = row.pagerank ? std::max(*row.pagerank, *pagerank) : *pagerank;
  };
  for (const Edge& edge : edges) {
    // Callers without a name row are dropped here, which is also what lets the sort below use
    // names.at() without throwing.
    if (!facts.names.contains(edge.caller_id)) continue;
    bool placed = false;
    const auto [first, last] = facts.files.equal_range(edge.caller_id);
    for (auto it = first; it != last; ++it) {
      if (it->second.first != edge.project_id) continue;
      merge(edge, it->second.second);
      placed = true;
    }
    // An edge whose caller has no file in that project still yields one row, so the call is not
    // lost.
    if (!placed) merge(edge, std::nullopt);
  }
  std::vector<Listed> out;
  out.reserve(merged.size());
  for (auto& entry : merged) out.push_back(std::move(entry.second));
  std::sort(out.begin(), out.end(), [&](const Listed& a, const Listed& b) {
    // A missing score ranks like a score of 0, and the tie then falls to import path and name.
    const float rank_a = a.pagerank.value_or(0.0F);
    const float rank_b = b.pagerank.value_or(0.0F);
    if (more_central(rank_a, rank_b)) return true;
    if (more_central(rank_b, rank_a)) return false;
    // The tie-breakers end with caller, site and file, the fields of the merge key. No two rows
    // share all three, so the order is total and does not depend on how rows arrived, which
    // matters because std::sort is not stable.
    const Names& names_a = facts.names.at(a.caller_id);
    const Names& names_b = facts.names.at(b.caller_id);
    if (names_a.import_path != names_b.import_path) return names_a.import_path < names_b.import_path;
    if (names_a.name != names_b.name) return names_a.name < names_b.name;
    if (a.caller_id != b.caller_id) return a.caller_id < b.caller_id;
    if (a.site != b.site) return a.site < b.site;
    // A caller without branch row comes after its files.
    if (a.file.has_value() != b.file.has_value()) return a.file.has_value();
    return a.file.has_value() && *a.file < *b.file;
  });
  return out;
}

}  // namespace

// The result has one entry per input position: out[i] belongs to ids[i], a repeated id gets the
// same list again, and an id without callers keeps an empty one.
Expected<std::vector<CallerEdges>, QueryError> direct_callers_each(store::Session& session,
                                                                   const std::vector<std::int64_t>& ids,
                                                                   std::int64_t project_id, std::uint64_t keep) {
  std::vector<CallerEdges> out(ids.size());
  if (ids.empty()) return out;
  std::unordered_map<std::int64_t, std::vector<Edge>> into;
  std::vector<std::int64_t> callers;
  std::unordered_set<std::int64_t> seen;
  // Repeated ids are collapsed for the query only; the output loop still walks the original list.
  const std::unordered_set<std::int64_t> callees(ids.begin(), ids.end());
  TAVRO_TRY(rows::read_rows(
      session, sql::kEdgesInto,
      {std::vector<std::int64_t>(callees.begin(), callees.end()), project_id},
      [&](const rows::Row& row) {
        Edge edge{.callee_id = row.i64(0),
                  .caller_id = row.i64(1),
                  .site = row.i64(2),
                  .project_id = row.i64(3),
                  .confidence = static_cast<float>(row.f64(4))};
        // A caller can appear on many edges, but its id is collected once for the facts query.
        if (seen.insert(edge.caller_id).second) callers.push_back(edge.caller_id);
        into[edge.callee_id].push_back(edge);
      }));
  if (callers.empty()) return out;
  auto facts = caller_facts(session, callers);
  if (!facts) return unexpected(std::move(facts).error());
  std::unordered_map<std::int64_t, std::vector<Listed>> listed;
  for (const auto& [callee, edges] : into) listed.emplace(callee, listed_rows(edges, *facts));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto at = listed.find(ids[i]);
    if (at == listed.end()) continue;
    CallerEdges& list = out[i];
    for (const Listed& row : at->second) {
      // The check comes before the push, so the flag is set only when a further row exists. With
      // keep at 2, two rows leave it unset, and three rows keep two and set it. With keep at 0,
      // one row is enough to set it.
      if (list.edges.size() == keep) {
        list.truncated = true;
        break;
      }
      list.edges.push_back(CallerEdge{.caller_id = row.caller_id,
                                      .start = rows::offset32(row.site),
                                      .confidence = row.confidence,
                                      .file = row.file.value_or("")});
    }
  }
  return out;
}

// Treats all ids as one target: calls between members are left out, and each remaining caller
// appears once with its sites gathered.
Expected<std::vector<GroupCaller>, QueryError> callers_of_group(store::Session& session,
                                                                const std::vector<std::int64_t>& ids,
                                                                std::int64_t project_id) {
  std::vector<GroupCaller> out;
  if (ids.empty()) return out;
  const std::unordered_set<std::int64_t> group(ids.begin(), ids.end());
  std::vector<Edge> edges;
  std::vector<std::int64_t> callers;
  std::unordered_set<std::int64_t> seen;
  TAVRO_TRY(rows::read_rows(
      session, sql::kEdgesInto, {std::vector<std::int64_t>(group.begin(), group.end()), project_id},
      [&](const rows::Row& row) {
        // All edges carry the first id as callee, since the group counts as one symbol. The merge
        // does not read this field, so one caller's calls to different members from the same site
        // and file collapse into one row.
        Edge edge{.callee_id = ids.front(),
                  .caller_id = row.i64(1),
                  .site = row.i64(2),
                  .project_id = row.i64(3),
                  .confidence = static_cast<float>(row.f64(4))};
        if (group.contains(edge.caller_id)) return;
        if (seen.insert(edge.caller_id).second) callers.push_back(edge.caller_id);
        edges.push_back(edge);
      }));
  if (callers.empty()) return out;
  auto facts = caller_facts(session, callers);
  if (!facts) return unexpected(std::move(facts).error());
  // Maps a caller to its index in the result. Rank depends on project, so a caller's rows need not
  // be adjacent: with 7 at 0.5, 9 at 0.3 and 7 again at 0.1, the third row goes back to index 0.
  // An index stays valid while the vector grows, where a reference might not.
  std::unordered_map<std::int64_t, std::size_t> at;
  for (const Listed& row : listed_rows(edges, *facts)) {
    const auto [slot, fresh] = at.try_emplace(row.caller_id, out.size());
    if (fresh) out.push_back(GroupCaller{.caller_id = row.caller_id, .confidence = row.confidence, .sites = {}});
    GroupCaller& caller = out[slot->second];
    caller.confidence = std::max(caller.confidence, row.confidence);
    CallSite site{row.file.value_or(""), rows::offset32(row.site)};
    // Rows are distinct by optional file, but a missing file becomes an empty string here, so two
    // rows can still end up as the same site.
    if (std::find(caller.sites.begin(), caller.sites.end(), site) == caller.sites.end()) {
      caller.sites.push_back(std::move(site));
    }
  }
  return out;
}

// Keeps the order of the found edges. The pointers in by_id are dereferenced unchecked, so they
// must not be null.
UsageList usages_of(const CallerEdges& found, const std::unordered_map<std::int64_t, const model::Symbol*>& by_id) {
  UsageList out;
  // The flag is carried over as it was, so it tells of the cut at the limit and not of edges
  // skipped below for lack of a loaded symbol.
  out.truncated = found.truncated;
  for (const CallerEdge& edge : found.edges) {
    const auto at = by_id.find(edge.caller_id);
    if (at == by_id.end()) continue;
    UsageRow usage;
    usage.enclosing = *at->second;
    usage.file = edge.file;
    usage.start = edge.start;
    usage.confidence = edge.confidence;
    out.rows.push_back(std::move(usage));
  }
  return out;
}

}  // namespace tavro::query
