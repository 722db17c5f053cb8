#include "tavro/query/lookup.hpp"

#include <unordered_map>

#include "rows.hpp"
#include "sql.hpp"
#include "tavro/base/text.hpp"
#include "tavro/query/graph.hpp"

namespace tavro::query {
namespace {

struct Split {
  std::string_view receiver;  // empty when the text has no dot
  std::string_view name;
};

// "Receiver.Name" at the first dot, or a bare name.
Split split_receiver(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return {{}, text};
  return {text.substr(0, dot), text.substr(dot + 1)};
}

// The candidates of one lookup statement, one per object path, before
// their texts are read.
struct Found {
  std::vector<std::int64_t> ids;  // the lowest id of each path
  std::vector<std::string> object_paths;
  std::vector<std::uint64_t> definitions;  // symbols sharing each path
  std::uint64_t total = 0;                 // distinct paths that matched
};

// Runs one lookup statement: `where` with its parameters, then the receiver
// condition when a receiver is given.
Expected<Found, QueryError> candidate_ids(store::Store& store, std::string where, rows::Params params,
                                          std::string_view receiver) {
  if (!receiver.empty()) {
    where += sql::and_receiver(static_cast<int>(params.size()) + 1);
    params.emplace_back(std::string(receiver));
  }
  Found out;
  TAVRO_TRY(rows::read_rows(store, std::string(sql::kLookupHead) + where + sql::kLookupTail, std::move(params),
                            [&](const rows::Row& row) {
                              out.ids.push_back(row.i64(0));
                              out.object_paths.push_back(row.text(1));
                              out.total = static_cast<std::uint64_t>(row.i64(2));
                              out.definitions.push_back(static_cast<std::uint64_t>(row.i64(3)));
                            }));
  return out;
}

QueryError ambiguous_of(std::string_view qname, const std::vector<std::string>& object_paths,
                        std::uint64_t total) {
  std::string listed;
  for (const std::string& path : object_paths) {
    if (!listed.empty()) listed += " | ";
    listed += path;
  }
  return QueryError::Ambiguous{std::string(qname), total, std::move(listed)};
}

// The ambiguity error over distinct paths; a path that several symbols
// share is followed by the files that define it, the one thing that tells
// them apart.
Expected<QueryError, QueryError> ambiguous_with_files(store::Store& store, std::string_view qname, const Found& found,
                                                      std::int64_t project_id) {
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < found.object_paths.size(); ++i) {
    std::string entry = found.object_paths[i];
    if (found.definitions[i] > 1) {
      std::string files;
      TAVRO_TRY(rows::read_rows(store, sql::kFilesOfPath,
                                {found.object_paths[i], project_id},
                                [&](const rows::Row& row) {
                                  if (!files.empty()) files += ", ";
                                  files += row.text(0);
                                }));
      entry += " (" + std::to_string(found.definitions[i]) + " definitions";
      if (!files.empty()) entry += ": " + files;
      entry += ")";
    }
    listed.push_back(std::move(entry));
  }
  return ambiguous_of(qname, listed, found.total);
}

// The symbols of these ids with a file of each, in the order of the ids.
Expected<std::vector<SymbolRow>, QueryError> symbol_rows(store::Store& store, const std::vector<std::int64_t>& ids) {
  std::vector<SymbolRow> out;
  if (ids.empty()) return out;
  auto symbols = symbols_by_ids(store, ids);
  if (!symbols) return unexpected(std::move(symbols).error());
  std::unordered_map<std::int64_t, SymbolRow> by_id;
  for (model::Symbol& symbol : *symbols) {
    const std::int64_t id = symbol.id;
    by_id.try_emplace(id, SymbolRow{.symbol = std::move(symbol), .file = {}, .symbol_id = id});
  }
  TAVRO_TRY(rows::read_rows(store, sql::kPlacesByIds, {ids}, [&](const rows::Row& row) {
    const auto at = by_id.find(row.i64(0));
    if (at == by_id.end()) return;
    at->second.file = row.text(1);
    at->second.start_byte = row.i64(2);
    at->second.end_byte = row.i64(3);
  }));
  for (std::int64_t id : ids) {
    if (auto at = by_id.find(id); at != by_id.end()) out.push_back(std::move(at->second));
  }
  return out;
}

Expected<Candidates, QueryError> with_texts(store::Store& store, Found found) {
  auto rows = symbol_rows(store, found.ids);
  if (!rows) return unexpected(std::move(rows).error());
  return Candidates{std::move(*rows), found.total};
}

store::Param text(std::string_view value) { return std::string(value); }

}  // namespace

std::string QueryError::Storage::display() const { return error.display(); }
std::string QueryError::NotFound::display() const { return "not found: " + text; }
std::string QueryError::Ambiguous::display() const {
  return "ambiguous: " + text::debug_quoted(qname) + " matches " + std::to_string(count) + " symbols: " + candidates;
}
std::string QueryError::DiffParse::display() const { return "diff parse error: " + text; }

model::SymbolKind parse_kind(std::string_view text) {
  using model::SymbolKind;
  if (text == "method") return SymbolKind::Method;
  if (text == "type") return SymbolKind::Type;
  if (text == "interface") return SymbolKind::Interface;
  if (text == "var") return SymbolKind::Var;
  if (text == "const") return SymbolKind::Const;
  if (text == "field") return SymbolKind::Field;
  if (text == "package") return SymbolKind::Package;
  return SymbolKind::Function;
}

QueryError ambiguous(std::string_view qname, const Candidates& found) {
  std::vector<std::string> object_paths;
  for (const SymbolRow& row : found.rows) object_paths.push_back(row.symbol.object_path);
  return ambiguous_of(qname, object_paths, found.total);
}

namespace {

// Without a receiver, pkg.Name means the package-level name: methods of
// that name are candidates only when the package has none.
Expected<Found, QueryError> free_first(store::Store& store, const std::string& where, const rows::Params& params,
                                       std::string_view receiver) {
  if (receiver.empty()) {
    auto free = candidate_ids(store, where + sql::kAndFree, params, {});
    if (!free || !free->ids.empty()) return free;
  }
  return candidate_ids(store, where, params, receiver);
}

Expected<Found, QueryError> package_suffix_ids(store::Store& store, std::string_view package, std::string_view rest,
                                               std::int64_t project_id) {
  const Split split = split_receiver(rest);
  if (split.name.empty()) return Found{};
  return free_first(store, sql::kWherePackageSuffix,
                    {text("%/" + std::string(package)), text(package), text(split.name),
                     project_id},
                    split.receiver);
}

}  // namespace

Expected<Candidates, QueryError> lookup_by_package_suffix(store::Store& store, std::string_view package,
                                                          std::string_view rest, std::int64_t project_id) {
  auto found = package_suffix_ids(store, package, rest, project_id);
  if (!found) return unexpected(std::move(found).error());
  return with_texts(store, std::move(*found));
}

Expected<std::vector<std::int64_t>, QueryError> lookup_symbol_ids_by_qname(store::Store& store, std::string_view qname,
                                                                          std::int64_t project_id) {
  const store::Param project = project_id;
  using Answer = Expected<std::vector<std::int64_t>, QueryError>;
  // A name longer than every stored object path names nothing (a receiver
  // may carry stars the stored type has not): answered before any lookup
  // runs, and a name this long would cost each of them its length again.
  constexpr std::size_t kShortName = 256;
  if (qname.size() > kShortName) {
    std::int64_t longest = 0;
    TAVRO_TRY(rows::read_rows(store, sql::kLongestObjectPath, {project},
                              [&](const rows::Row& row) { longest = row.i64(0); }));
    std::size_t characters = 0;
    for (const char c : qname) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '*') ++characters;
    }
    if (characters > static_cast<std::size_t>(longest)) {
      return unexpected(QueryError(QueryError::NotFound{std::string(qname)}));
    }
  }
  // One path answers, with every symbol that shares it; several are
  // ambiguous; none goes on.
  auto decide = [&](const Found& found) -> std::optional<Answer> {
    if (found.ids.size() == 1) {
      if (found.definitions.front() == 1) return Answer(std::vector<std::int64_t>{found.ids.front()});
      auto definitions = definitions_of_path(store, found.object_paths.front(), project_id);
      if (!definitions) return Answer(unexpected(std::move(definitions).error()));
      std::vector<std::int64_t> twins;
      for (const PathDefinition& definition : *definitions) twins.push_back(definition.symbol_id);
      if (twins.empty()) twins.push_back(found.ids.front());
      return Answer(std::move(twins));
    }
    if (found.ids.size() > 1) {
      auto error = ambiguous_with_files(store, qname, found, project_id);
      if (!error) return Answer(unexpected(std::move(error).error()));
      return Answer(unexpected(std::move(*error)));
    }
    return std::nullopt;
  };

  // 1. The exact object path.
  auto exact = candidate_ids(store, sql::kWhereExactPath, {text(qname), project}, {});
  if (!exact) return unexpected(std::move(exact).error());
  if (auto answer = decide(*exact)) return std::move(*answer);

  // 2. A package prefix and a name, the longest prefix first. Only prefixes
  // that are import paths can match, so those are found first, in one
  // statement: a name of many dots costs one lookup per package it begins
  // with, not one per dot.
  std::vector<std::string> prefixes;
  TAVRO_TRY(rows::read_rows(store, sql::kPackagesPrefixing, {text(qname), project},
                            [&](const rows::Row& row) { prefixes.push_back(row.text(0)); }));
  for (const std::string& package : prefixes) {
    const std::string_view rest = qname.substr(package.size() + 1);
    if (rest.empty()) continue;
    const Split split = split_receiver(rest);
    if (split.name.empty()) continue;
    auto found = free_first(store, sql::kWherePackageAndName, {text(package), text(split.name), project},
                            split.receiver);
    if (!found) return unexpected(std::move(found).error());
    if (auto answer = decide(*found)) return std::move(*answer);
  }

  // 3. A name, optionally receiver-qualified.
  const Split split = split_receiver(qname);
  if (!split.name.empty()) {
    auto found = candidate_ids(store, sql::kWhereName, {text(split.name), project}, split.receiver);
    if (!found) return unexpected(std::move(found).error());
    if (auto answer = decide(*found)) return std::move(*answer);
  }

  // 4. A package named by the end of its import path.
  const auto dot = qname.find('.');
  if (dot != std::string_view::npos) {
    auto found = package_suffix_ids(store, qname.substr(0, dot), qname.substr(dot + 1), project_id);
    if (!found) return unexpected(std::move(found).error());
    if (auto answer = decide(*found)) return std::move(*answer);
  }
  return unexpected(QueryError(QueryError::NotFound{std::string(qname)}));
}

Expected<std::vector<PathDefinition>, QueryError> definitions_of_path(store::Store& store,
                                                                      std::string_view object_path,
                                                                      std::int64_t project_id) {
  std::vector<PathDefinition> out;
  TAVRO_TRY(rows::read_rows(store, sql::kSymbolsOfPath, {text(object_path), project_id},
                            [&](const rows::Row& row) { out.push_back({row.i64(0), row.text(1)}); }));
  return out;
}

Expected<std::int64_t, QueryError> lookup_symbol_id_by_qname(store::Store& store, std::string_view qname,
                                                             std::int64_t project_id) {
  auto ids = lookup_symbol_ids_by_qname(store, qname, project_id);
  if (!ids) return unexpected(std::move(ids).error());
  return ids->front();
}

Expected<SymbolRow, QueryError> lookup_symbol_by_qname(store::Store& store, std::string_view qname,
                                                       std::int64_t project_id) {
  auto id = lookup_symbol_id_by_qname(store, qname, project_id);
  if (!id) return unexpected(std::move(id).error());
  auto rows = symbol_rows(store, {*id});
  if (!rows) return unexpected(std::move(rows).error());
  // Found a moment ago; a symbol gone since then was never found.
  if (rows->empty()) return unexpected(QueryError(QueryError::NotFound{std::string(qname)}));
  return std::move(rows->front());
}

Expected<std::optional<std::pair<std::int64_t, std::string>>, QueryError> package_id(store::Store& store,
                                                                                     std::string_view import_path,
                                                                                     std::int64_t project_id) {
  std::optional<std::pair<std::int64_t, std::string>> found;
  TAVRO_TRY(rows::read_rows(store, sql::kPackageId, {text(import_path), project_id},
                            [&](const rows::Row& row) { found.emplace(row.i64(0), row.text(1)); }));
  return found;
}

}  // namespace tavro::query
