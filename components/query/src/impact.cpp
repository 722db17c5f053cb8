/*
 * Works out what a change to a symbol touches: its direct and transitive callers, the tests among
 * them, generated files holding direct callers, and the interfaces of a method's receiver type.
 * Work is done for many roots at once, with every intermediate list indexed by root position, so
 * results are joined by index. Two connections are read in parallel, one for the caller walk and
 * one for the rest, and their results are combined after the second thread has been joined. For a
 * qname, the impacts of all its symbols are computed separately, merged into one, and reduced to
 * one row per direct caller.
 */
#include "tavro/query/impact.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "direct_callers.hpp"
#include "rows.hpp"
#include "sql.hpp"
#include "tavro/query/graph.hpp"

namespace tavro::query {
namespace {

// Numbers the inputs of a batched statement: 3 gives 0, 1, 2. Sent beside the input lists, the
// number comes back in each row and tells which input the row answers.
std::vector<std::int64_t> positions(std::size_t count) {
  std::vector<std::int64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int64_t>(i);
  return out;
}

// The generated files among each list of direct callers' files, in order of
// first appearance.
Expected<std::vector<std::vector<std::string>>, QueryError> generated_files_each(
    store::Session& session, const std::vector<CallerEdges>& direct, std::int64_t project_id) {
  std::vector<std::vector<std::string>> out(direct.size());
  // The union over all lists, so a file shared by several roots is asked about once and one
  // statement serves them all.
  std::unordered_set<std::string> all;
  for (std::size_t i = 0; i < direct.size(); ++i) {
    std::unordered_set<std::string> seen;
    for (const CallerEdge& edge : direct[i].edges) {
      // An empty path stands for a caller without a branch row and names no file to look up.
      if (!edge.file.empty() && seen.insert(edge.file).second) out[i].push_back(edge.file);
    }
    all.insert(out[i].begin(), out[i].end());
  }
  if (all.empty()) return out;
  std::unordered_set<std::string> generated;
  TAVRO_TRY(rows::read_rows(session, sql::kGeneratedFiles,
                            {std::vector<std::string>(all.begin(), all.end()), project_id},
                            [&](const rows::Row& row) { generated.insert(row.text(0)); }));
  // Until here each list holds all its callers' files. Erasing in place keeps the order of first
  // appearance, which the set of generated paths could not supply.
  for (auto& paths : out) std::erase_if(paths, [&](const std::string& path) { return !generated.contains(path); });
  return out;
}

// A method's receiver: its package's import path and the type name.
struct Receiver {
  std::string import_path;
  std::string type;
};

// The type symbol each receiver names (its leading asterisks removed), by
// position.
Expected<std::vector<std::optional<std::int64_t>>, QueryError> receiver_types(store::Session& session,
                                                                              const std::vector<Receiver>& receivers,
                                                                              std::int64_t project_id) {
  std::vector<std::optional<std::int64_t>> out(receivers.size());
  if (receivers.empty()) return out;
  std::vector<std::string> import_paths;
  std::vector<std::string> names;
  for (const Receiver& receiver : receivers) {
    const std::string_view type = receiver.type;
    import_paths.push_back(receiver.import_path);
    // "**T" becomes "T". For an empty or all-asterisk type the search returns npos, which min
    // turns into the length, so substr yields an empty name instead of throwing.
    names.emplace_back(type.substr(std::min(type.find_first_not_of('*'), type.size())));
  }
  TAVRO_TRY(rows::read_rows(session, sql::kReceiverTypes,
                            {positions(receivers.size()), import_paths,
                             names, project_id},
                            [&](const rows::Row& row) { out.at(static_cast<std::size_t>(row.i64(0))) = row.i64(1); }));
  return out;
}

// The interfaces recorded for each type, by position.
Expected<std::vector<std::vector<model::Symbol>>, QueryError> interfaces_each(store::Session& session,
                                                                             const std::vector<std::int64_t>& type_ids,
                                                                             std::int64_t project_id) {
  std::vector<std::vector<model::Symbol>> out(type_ids.size());
  if (type_ids.empty()) return out;
  // Pairs are kept as read because one interface can belong to several types. Their order becomes
  // the order of each type's interface list.
  std::vector<std::pair<std::size_t, std::int64_t>> found;  // position, interface
  TAVRO_TRY(rows::read_rows(
      session, sql::kInterfacesOfEach,
      {positions(type_ids.size()), type_ids, project_id},
      [&](const rows::Row& row) { found.emplace_back(static_cast<std::size_t>(row.i64(0)), row.i64(1)); }));
  std::vector<std::int64_t> ids;
  for (const auto& entry : found) ids.push_back(entry.second);
  auto symbols = symbols_by_ids(session, ids);
  if (!symbols) return unexpected(std::move(symbols).error());
  std::unordered_map<std::int64_t, const model::Symbol*> by_id;
  for (const model::Symbol& symbol : *symbols) by_id.try_emplace(symbol.id, &symbol);
  for (const auto& [position, id] : found) {
    // The symbol is copied, not moved, since a later pair may name the same interface for another
    // type.
    if (const auto at = by_id.find(id); at != by_id.end()) out.at(position).push_back(*at->second);
  }
  return out;
}

// The interfaces of each method root's receiver type, by root position;
// empty for every other root.
Expected<std::vector<std::vector<model::Symbol>>, QueryError> interface_impacts(store::Session& session,
                                                                               const std::vector<SymbolRow>& roots,
                                                                               std::int64_t project_id) {
  // Narrows the roots twice, to methods and then to methods whose type was found, and uses
  // `methods` and `typed` to find the way back. With roots 1, 2 and 3 as methods and no type for
  // root 2, `typed` is {1, 3}, so the second interface list lands in out[3].
  std::vector<std::vector<model::Symbol>> out(roots.size());
  std::vector<Receiver> receivers;
  std::vector<std::size_t> methods;  // the root position of each receiver
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const model::Symbol& symbol = roots[i].symbol;
    if (symbol.kind != model::SymbolKind::Method || symbol.receiver_type.empty()) continue;
    receivers.push_back(Receiver{symbol.package_path, symbol.receiver_type});
    methods.push_back(i);
  }
  auto types = receiver_types(session, receivers, project_id);
  if (!types) return unexpected(std::move(types).error());
  std::vector<std::int64_t> type_ids;
  std::vector<std::size_t> typed;  // the root position of each type id
  for (std::size_t k = 0; k < methods.size(); ++k) {
    // `types` runs parallel to `methods`, not to `roots`. A receiver without a type symbol is left
    // out here, and its root keeps an empty list.
    if (!(*types)[k]) continue;
    type_ids.push_back(*(*types)[k]);
    typed.push_back(methods[k]);
  }
  auto interfaces = interfaces_each(session, type_ids, project_id);
  if (!interfaces) return unexpected(std::move(interfaces).error());
  for (std::size_t k = 0; k < typed.size(); ++k) out[typed[k]] = std::move((*interfaces)[k]);
  return out;
}

}  // namespace

// Returns one row per root in the order given. On failure there are no partial rows: an error in
// any of the reads is returned instead of the whole result.
Expected<std::vector<ImpactRow>, QueryError> impacts_of(store::Store& store, const std::vector<SymbolRow>& roots,
                                                        const ImpactOptions& options) {
  const std::uint32_t depth = options.depth == 0 ? kImpactDefaultDepth : options.depth;
  std::vector<ImpactRow> out(roots.size());
  if (roots.empty()) return out;
  std::vector<std::int64_t> ids;
  ids.reserve(roots.size());
  for (const SymbolRow& root : roots) ids.push_back(root.symbol_id);

  // The direct callers, the generated files among their files and the
  // interfaces are read on a connection of their own while this one walks
  // the callers level by level: each step's cost is mostly its first read of
  // the stored columns, and the walk needs none of their results.
  auto side = store.another_session();
  // The second connection is opened before the thread starts, so a failure here returns with
  // nothing running.
  if (!side) return unexpected(QueryError(std::move(side).error()));
  // The three results live outside the thread, which assigns them by reference. They must be
  // declared before `beside`: locals are destroyed in reverse order, so the thread is joined
  // before they go, even if the walk throws.
  Expected<std::vector<CallerEdges>, QueryError> direct = std::vector<CallerEdges>{};
  Expected<std::vector<std::vector<std::string>>, QueryError> generated = std::vector<std::vector<std::string>>{};
  Expected<std::vector<std::vector<model::Symbol>>, QueryError> interfaces =
      std::vector<std::vector<model::Symbol>>{};
  std::jthread beside([&] {
    direct = direct_callers_each(side->session(), ids, options.project_id, kImpactDirectLimit);
    // Needs the direct callers' files, so it runs after them and is skipped if they failed.
    // `generated` then stays an empty list, which is never indexed because the error in `direct`
    // is returned first.
    if (direct) generated = generated_files_each(side->session(), *direct, options.project_id);
    interfaces = interface_impacts(side->session(), roots, options.project_id);
  });
  auto walks = reachable_callers_each(store, ids, options.project_id, depth);
  // Nothing the thread writes may be read before this point. The walk's own error is also looked
  // at only afterwards; if several reads fail, the one in `direct` is reported.
  beside.join();
  if (!direct) return unexpected(std::move(direct).error());
  if (!walks) return unexpected(std::move(walks).error());

  // Every caller any impact shows, read once.
  std::vector<std::int64_t> wanted;
  // Shared by both loops and all roots, so a caller that is direct for one root and transitive for
  // another is requested once.
  std::unordered_set<std::int64_t> seen;
  for (const CallerEdges& list : *direct) {
    for (const CallerEdge& edge : list.edges) {
      if (seen.insert(edge.caller_id).second) wanted.push_back(edge.caller_id);
    }
  }
  for (const std::vector<Reached>& walk : *walks) {
    for (const Reached& r : walk) {
      if (seen.insert(r.id).second) wanted.push_back(r.id);
    }
  }
  auto symbols = symbols_by_ids(store, wanted);
  if (!symbols) return unexpected(std::move(symbols).error());
  // The pointers refer to elements of `symbols`, which has to remain untouched while the rows are
  // filled.
  std::unordered_map<std::int64_t, const model::Symbol*> by_id;
  for (const model::Symbol& symbol : *symbols) by_id.try_emplace(symbol.id, &symbol);

  for (std::size_t i = 0; i < roots.size(); ++i) {
    ImpactRow& row = out[i];
    row.direct_callers = usages_of((*direct)[i], by_id);
    // The walk's order (depth, then id).
    for (const Reached& r : (*walks)[i]) {
      const auto found = by_id.find(r.id);
      if (found == by_id.end()) continue;
      // A test is listed in both places: in tests_reaching and among the transitive callers. Both
      // are copies because the same symbol may also reach other roots.
      if (found->second->is_test) row.tests_reaching.push_back(*found->second);
      row.transitive_callers.push_back(*found->second);
    }
  }

  if (!generated) return unexpected(std::move(generated).error());
  // The list has one entry per root, as it was sized from the direct caller lists, which are
  // themselves by root position.
  for (std::size_t i = 0; i < roots.size(); ++i) out[i].generated_files_hit = std::move((*generated)[i]);

  if (!interfaces) return unexpected(std::move(interfaces).error());
  for (std::size_t i = 0; i < roots.size(); ++i) out[i].interface_impact = std::move((*interfaces)[i]);
  return out;
}

Expected<ImpactRow, QueryError> impact_of(store::Store& store, const SymbolRow& root, const ImpactOptions& options) {
  auto rows = impacts_of(store, {root}, options);
  if (!rows) return unexpected(std::move(rows).error());
  return std::move(rows->front());
}

namespace {

// The impacts of the symbols of one name as one: every list the union of
// theirs, each entry once, in the first definition's order and then what the
// others add; the name's own symbols are never their own callers.
ImpactRow merged_impact(std::vector<ImpactRow>& parts, const std::vector<std::int64_t>& roots) {
  ImpactRow out;
  const std::unordered_set<std::int64_t> own(roots.begin(), roots.end());
  // An edge is known by caller id, file and start, so two call sites of one caller stay separate
  // rows here. The same site calling two symbols of the name is listed once.
  std::set<std::tuple<std::int64_t, std::string, std::uint32_t>> edges;
  std::unordered_set<std::int64_t> transitive;
  std::unordered_set<std::int64_t> tests;
  std::unordered_set<std::int64_t> interfaces;
  for (ImpactRow& part : parts) {
    // One cut part makes the merged list incomplete, so the mark is carried over even if the other
    // parts are whole.
    out.direct_callers.truncated = out.direct_callers.truncated || part.direct_callers.truncated;
    for (UsageRow& row : part.direct_callers.rows) {
      if (!row.enclosing || own.contains(row.enclosing->id)) continue;
      if (!edges.emplace(row.enclosing->id, row.file, row.start).second) continue;
      out.direct_callers.rows.push_back(std::move(row));
    }
    for (model::Symbol& symbol : part.transitive_callers) {
      // A caller at depth 3 in the first part and depth 1 in the second keeps its place from the
      // first, so the merged list is no longer sorted by depth overall.
      if (own.contains(symbol.id) || !transitive.insert(symbol.id).second) continue;
      out.transitive_callers.push_back(std::move(symbol));
    }
    for (model::Symbol& symbol : part.tests_reaching) {
      if (own.contains(symbol.id) || !tests.insert(symbol.id).second) continue;
      out.tests_reaching.push_back(std::move(symbol));
    }
    for (model::Symbol& symbol : part.interface_impact) {
      // Interfaces are tracked by id alone and not checked against `own`, which concerns callers.
      if (!interfaces.insert(symbol.id).second) continue;
      out.interface_impact.push_back(std::move(symbol));
    }
    for (std::string& path : part.generated_files_hit) {
      if (std::find(out.generated_files_hit.begin(), out.generated_files_hit.end(), path) ==
          out.generated_files_hit.end()) {
        out.generated_files_hit.push_back(std::move(path));
      }
    }
  }
  return out;
}

// One row per direct caller, its call sites under it, as `query callers`
// lists them.
void one_row_per_caller(UsageList& list) {
  std::vector<UsageRow> rows;
  std::unordered_map<std::int64_t, std::size_t> at;
  for (UsageRow& row : list.rows) {
    if (!row.enclosing) continue;
    // Copied before the row is moved below, while its file is still intact.
    const CallSite site{row.file, row.start};
    const auto [slot, fresh] = at.try_emplace(row.enclosing->id, rows.size());
    if (fresh) {
      row.sites = {site};
      rows.push_back(std::move(row));
      continue;
    }
    UsageRow& kept = rows[slot->second];
    // Sites at a.go:10 with 0.5 and a.go:40 with 0.9 become one row starting at 10, with
    // confidence 0.9 and both sites. A site already present is not added again.
    kept.confidence = std::max(kept.confidence, row.confidence);
    if (std::find(kept.sites.begin(), kept.sites.end(), site) == kept.sites.end()) kept.sites.push_back(site);
  }
  list.rows = std::move(rows);
}

}  // namespace

Expected<ImpactRow, QueryError> impact(store::Store& store, std::string_view qname, const ImpactOptions& options) {
  auto roots = lookup_symbol_ids_by_qname(store, qname, options.project_id);
  if (!roots) return unexpected(std::move(roots).error());
  // The impact reads the roots' kind, receiver and package, never their file.
  auto symbols = symbols_by_ids(store, *roots);
  if (!symbols) return unexpected(std::move(symbols).error());
  // Covers both a name that gave no ids and ids for which no symbol was read.
  if (symbols->empty()) return unexpected(QueryError(QueryError::NotFound{std::string(qname)}));
  std::vector<SymbolRow> rows;
  // The outer loop follows `roots` so that the rows, and later the merge, start with the first
  // definition whatever order the symbols were read in. An id without a symbol gives no row, so
  // there can be fewer parts than roots.
  for (const std::int64_t id : *roots) {
    for (model::Symbol& symbol : *symbols) {
      if (symbol.id == id) rows.push_back(SymbolRow{.symbol = symbol, .file = {}, .symbol_id = id});
    }
  }
  auto parts = impacts_of(store, rows, options);
  if (!parts) return unexpected(std::move(parts).error());
  ImpactRow row = parts->size() == 1 ? std::move(parts->front()) : merged_impact(*parts, *roots);
  // Comes after the merge, which needs one row per call site to recognise duplicate edges.
  one_row_per_caller(row.direct_callers);
  return row;
}

// A batch of one: an empty optional means no type symbol matched, while an error means the read
// failed. Leading asterisks in `receiver_type` are accepted and ignored.
Expected<std::optional<std::int64_t>, QueryError> lookup_receiver_type(store::Store& store,
                                                                       std::string_view import_path,
                                                                       std::string_view receiver_type,
                                                                       std::int64_t project_id) {
  store::Session session = store.session();
  auto found = receiver_types(session, {Receiver{std::string(import_path), std::string(receiver_type)}}, project_id);
  if (!found) return unexpected(std::move(found).error());
  return found->front();
}

Expected<std::vector<model::Symbol>, QueryError> interfaces_implemented_by(store::Store& store,
                                                                           std::int64_t type_id,
                                                                           std::int64_t project_id) {
  store::Session session = store.session();
  auto found = interfaces_each(session, {type_id}, project_id);
  if (!found) return unexpected(std::move(found).error());
  // One type id in means one list out, so front() exists even when the type has no recorded
  // interfaces.
  return std::move(found->front());
}

}  // namespace tavro::query
