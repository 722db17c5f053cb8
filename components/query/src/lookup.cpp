#include "tavro/query/lookup.hpp"

#include "rows.hpp"
#include "sql.hpp"
#include "tavro/base/text.hpp"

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

// Runs one lookup statement: `where` with its parameters, then the receiver
// condition when a receiver is given.
Expected<Candidates, QueryError> candidates(store::Store& store, std::string where, rows::Params params,
                                            std::string_view receiver) {
  if (!receiver.empty()) {
    where += sql::and_receiver(static_cast<int>(params.size()) + 1);
    params.emplace_back(std::string(receiver));
  }
  Candidates out;
  TAVRO_TRY(rows::read_rows(store, std::string(sql::kLookupHead) + where + sql::kLookupTail, std::move(params),
                            [&](const rows::Row& row) {
                              SymbolRow found;
                              found.symbol = row.symbol(0);
                              found.symbol_id = found.symbol.id;
                              found.file = row.text(14);
                              found.start_byte = row.i64(15);
                              found.end_byte = row.i64(16);
                              out.total = static_cast<std::uint64_t>(row.i64(17));
                              out.rows.push_back(std::move(found));
                            }));
  return out;
}

duckdb::Value text(std::string_view value) { return duckdb::Value(std::string(value)); }

}  // namespace

std::string QueryError::display() const {
  struct Visitor {
    std::string operator()(const Storage& e) const { return e.error.display(); }
    std::string operator()(const NotFound& e) const { return "not found: " + e.text; }
    std::string operator()(const Ambiguous& e) const {
      return "ambiguous: " + text::debug_quoted(e.qname) + " matches " + std::to_string(e.count) +
             " symbols: " + e.candidates;
    }
    std::string operator()(const DiffParse& e) const { return "diff parse error: " + e.text; }
  };
  return std::visit(Visitor{}, value);
}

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
  std::string listed;
  for (const SymbolRow& row : found.rows) {
    if (!listed.empty()) listed += " | ";
    listed += row.symbol.object_path;
  }
  return QueryError::Ambiguous{std::string(qname), found.total, std::move(listed)};
}

Expected<Candidates, QueryError> lookup_by_package_suffix(store::Store& store, std::string_view package,
                                                          std::string_view rest, std::int64_t project_id) {
  const Split split = split_receiver(rest);
  if (split.name.empty()) return Candidates{};
  return candidates(store, sql::kWherePackageSuffix,
                    {text("%/" + std::string(package)), text(package), text(split.name),
                     duckdb::Value::BIGINT(project_id)},
                    split.receiver);
}

Expected<SymbolRow, QueryError> lookup_symbol_by_qname(store::Store& store, std::string_view qname,
                                                       std::int64_t project_id) {
  const duckdb::Value project = duckdb::Value::BIGINT(project_id);
  // One candidate answers, several are ambiguous, none goes on.
  auto decide = [&](Candidates found) -> std::optional<Expected<SymbolRow, QueryError>> {
    if (found.rows.size() == 1) return Expected<SymbolRow, QueryError>(std::move(found.rows.front()));
    if (found.rows.size() > 1) return Expected<SymbolRow, QueryError>(unexpected(ambiguous(qname, found)));
    return std::nullopt;
  };

  // 1. The exact object path.
  auto exact = candidates(store, sql::kWhereExactPath, {text(qname), project}, {});
  if (!exact) return unexpected(std::move(exact).error());
  if (auto answer = decide(std::move(*exact))) return std::move(*answer);

  // 2. A package prefix and a name, the longest prefix first.
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto dot = qname.find('.', from);
    parts.push_back(qname.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  for (std::size_t j = parts.size() - 1; j >= 1 && parts.size() >= 2; --j) {
    const std::size_t package_end = static_cast<std::size_t>(parts[j - 1].data() + parts[j - 1].size() - qname.data());
    const std::string_view package = qname.substr(0, package_end);
    const std::string_view rest = qname.substr(package_end + 1);
    if (rest.empty()) continue;
    const Split split = split_receiver(rest);
    if (split.name.empty()) continue;
    auto found = candidates(store, sql::kWherePackageAndName, {text(package), text(split.name), project},
                            split.receiver);
    if (!found) return unexpected(std::move(found).error());
    if (auto answer = decide(std::move(*found))) return std::move(*answer);
  }

  // 3. A name, optionally receiver-qualified.
  const Split split = split_receiver(qname);
  if (!split.name.empty()) {
    auto found = candidates(store, sql::kWhereName, {text(split.name), project}, split.receiver);
    if (!found) return unexpected(std::move(found).error());
    if (auto answer = decide(std::move(*found))) return std::move(*answer);
  }

  // 4. A package named by the end of its import path.
  const auto dot = qname.find('.');
  if (dot != std::string_view::npos) {
    auto found = lookup_by_package_suffix(store, qname.substr(0, dot), qname.substr(dot + 1), project_id);
    if (!found) return unexpected(std::move(found).error());
    if (auto answer = decide(std::move(*found))) return std::move(*answer);
  }
  return unexpected(QueryError(QueryError::NotFound{std::string(qname)}));
}

Expected<std::optional<std::pair<std::int64_t, std::string>>, QueryError> package_id(store::Store& store,
                                                                                     std::string_view import_path,
                                                                                     std::int64_t project_id) {
  std::optional<std::pair<std::int64_t, std::string>> found;
  TAVRO_TRY(rows::read_rows(store, sql::kPackageId, {text(import_path), duckdb::Value::BIGINT(project_id)},
                            [&](const rows::Row& row) { found.emplace(row.i64(0), row.text(1)); }));
  return found;
}

}  // namespace tavro::query
