#include "tavro/query/anatomy.hpp"

#include "rows.hpp"
#include "sql.hpp"

namespace tavro::query {
Expected<FileAnatomyRow, QueryError> anatomy(store::Store& store, std::string_view target,
                                             const AnatomyOptions& options) {
  const duckdb::Value project = duckdb::Value::BIGINT(options.project_id);
  FileAnatomyRow out;
  out.path = std::string(target);
  auto collect = [&](const rows::Row& row) { out.symbols.push_back(row.symbol(0)); };

  auto package = package_id(store, target, options.project_id);
  if (!package) return unexpected(std::move(package).error());
  if (*package) {
    out.package = (*package)->second;
    TAVRO_TRY(rows::read_rows(store, sql::kPackageSymbols, {duckdb::Value::BIGINT((*package)->first), project},
                              collect));
    return out;
  }

  // A file: its path equals the target or ends with "/" and the target.
  std::optional<std::int64_t> file_id;
  TAVRO_TRY(rows::read_rows(store, sql::kFileMatch,
                            {duckdb::Value(std::string(target)), duckdb::Value("%/" + rows::like_literal(target)),
                             project},
                            [&](const rows::Row& row) {
                              file_id = row.i64(0);
                              out.package = row.text(2);
                            }));
  if (!file_id) return unexpected(QueryError(QueryError::NotFound{"file " + std::string(target)}));
  // Placements first, then the texts of only those symbols.
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> starts;
  TAVRO_TRY(rows::read_rows(store, sql::kFilePlacements, {duckdb::Value::BIGINT(*file_id), project},
                            [&](const rows::Row& row) {
                              ids.push_back(row.i64(0));
                              starts.push_back(row.i64(1));
                            }));
  if (ids.empty()) return out;
  TAVRO_TRY(rows::read_rows(store, sql::kPlacedSymbols, {rows::id_list(ids), rows::id_list(starts)}, collect));
  return out;
}

}  // namespace tavro::query
