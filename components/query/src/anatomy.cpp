#include "tavro/query/anatomy.hpp"

#include <optional>

#include "rows.hpp"
#include "sql.hpp"

namespace tavro::query {
namespace {

// Up to this many ids, a join reads the symbols through their id index;
// beyond it the engine scans the whole table.
constexpr std::size_t kIndexedIds = 50;

}  // namespace

Expected<FileAnatomyRow, QueryError> anatomy(store::Store& store, std::string_view target,
                                             const AnatomyOptions& options) {
  const store::Param project = options.project_id;
  FileAnatomyRow out;
  out.path = std::string(target);

  auto package = package_id(store, target, options.project_id);
  if (!package) return unexpected(std::move(package).error());
  if (*package) {
    out.package = (*package)->second;
    TAVRO_TRY(rows::read_rows(store, sql::kPackageSymbols, {(*package)->first, project},
                              [&](const rows::Row& row) { out.symbols.push_back(row.symbol(0)); }));
    return out;
  }

  // A file: its path equals the target or ends with "/" and the target.
  struct File {
    std::int64_t id = 0;
    std::string path;
    std::int64_t project_id = 0;
  };
  std::optional<File> file;
  TAVRO_TRY(rows::read_rows(store, sql::kFileMatch,
                            {std::string(target), "%/" + rows::like_literal(target),
                             project},
                            [&](const rows::Row& row) {
                              file = File{row.i64(0), row.text(1), row.i64(3)};
                              out.package = row.text(2);
                            }));
  if (!file) return unexpected(QueryError(QueryError::NotFound{"file " + std::string(target)}));
  // The placements first, then the texts of only those symbols; a symbol
  // of another project than its branch row is not the file's.
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> starts;
  TAVRO_TRY(rows::read_rows(store, sql::kFilePlacements,
                            {file->path, file->project_id},
                            [&](const rows::Row& row) {
                              ids.push_back(row.i64(0));
                              starts.push_back(row.i64(1));
                            }));
  if (ids.empty()) return out;
  rows::Params params{ids, starts};
  const char* statement = sql::kPlacedSymbols;
  if (ids.size() > kIndexedIds) {
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    TAVRO_TRY(rows::read_rows(store, sql::kSymbolRowRange, {ids},
                              [&](const rows::Row& row) { range.emplace(row.i64(0), row.i64(1)); }));
    if (!range) return out;
    params.push_back(range->first);
    params.push_back(range->second);
    statement = sql::kPlacedSymbolsInRows;
  }
  TAVRO_TRY(rows::read_rows(store, statement, std::move(params), [&](const rows::Row& row) {
    if (row.i64(12) == file->project_id) out.symbols.push_back(row.symbol(0));
  }));
  return out;
}

}  // namespace tavro::query
