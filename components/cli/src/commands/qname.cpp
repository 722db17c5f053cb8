#include "tavro/cli/commands/qname.hpp"

#include <algorithm>

#include "tavro/cli/envelope.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/store/engine.hpp"

namespace tavro::cli::commands::qname {
namespace {

constexpr const char* kByObjectPath =
    "SELECT object_path FROM symbols WHERE project_id = $1 AND object_path = $2 ORDER BY is_test, object_path LIMIT 8";
constexpr const char* kByName =
    "SELECT object_path FROM symbols WHERE project_id = $1 AND name = $2 ORDER BY is_test, object_path LIMIT 8";
constexpr const char* kByNameAndReceiver =
    "SELECT object_path FROM symbols WHERE project_id = $1 AND name = $2 AND "
    "(TRIM(COALESCE(receiver_type, ''), '*') = TRIM($3, '*') OR object_path LIKE $4) "
    "ORDER BY is_test, object_path LIMIT 8";
constexpr const char* kByPackage =
    "SELECT sy.object_path FROM symbols sy JOIN packages pk ON pk.id = sy.package_id WHERE sy.project_id = $1 AND "
    "(pk.import_path = $2 OR pk.import_path LIKE $3) AND sy.name = $4 ORDER BY sy.is_test, sy.object_path LIMIT 8";
constexpr const char* kByPackageAndReceiver =
    "SELECT sy.object_path FROM symbols sy JOIN packages pk ON pk.id = sy.package_id WHERE sy.project_id = $1 AND "
    "(pk.import_path = $2 OR pk.import_path LIKE $3) AND sy.name = $4 AND "
    "(TRIM(COALESCE(sy.receiver_type, ''), '*') = TRIM($5, '*') OR sy.object_path LIKE $6) "
    "ORDER BY sy.is_test, sy.object_path LIMIT 8";

bool blank(std::string_view text) {
  if (!fs::is_valid_utf8(text)) return false;
  return fs::trim_whitespace(text).empty();
}

}  // namespace

Expected<std::vector<std::string>, store::StoreError> query_qnames(store::Store& store, const std::string& statement,
                                                                   duckdb::vector<duckdb::Value> params) {
  auto rows = store::engine::execute(store.connection(), statement, std::move(params));
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<std::string> out;
  for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
    const duckdb::Value value = (*rows)->GetValue(0, i);
    if (!value.IsNull()) out.push_back(value.ToString());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Expected<std::string, CommandError> resolve_symbol_qname(store::Store& store, std::int64_t project_id,
                                                         std::string_view typed) {
  if (blank(typed)) return unexpected(CommandError::user("symbol qname is required"));
  const std::string text(typed);
  // Stored names are valid UTF-8, so other text cannot match any of them.
  if (!fs::is_valid_utf8(text)) return unexpected(CommandError::user("symbol not found: " + fs::lossy_utf8(text)));
  const duckdb::Value project = duckdb::Value::BIGINT(project_id);
  auto run = [&](const char* statement, duckdb::vector<duckdb::Value> params)
      -> Expected<std::vector<std::string>, CommandError> {
    auto found = query_qnames(store, statement, std::move(params));
    if (!found) return unexpected(CommandError(std::move(found).error()));
    return std::move(*found);
  };

  auto candidates = run(kByObjectPath, {project, duckdb::Value(text)});
  if (!candidates) return unexpected(std::move(candidates).error());

  const std::size_t last_dot = text.rfind('.');
  const std::string name = last_dot == std::string::npos ? text : text.substr(last_dot + 1);
  const std::string prefix = last_dot == std::string::npos ? std::string() : text.substr(0, last_dot);
  if (candidates->empty() && !name.empty()) {
    candidates = prefix.empty()
                     ? run(kByName, {project, duckdb::Value(name)})
                     : run(kByNameAndReceiver, {project, duckdb::Value(name), duckdb::Value(prefix),
                                                duckdb::Value("%." + prefix + "." + name)});
    if (!candidates) return unexpected(std::move(candidates).error());
  }
  const std::size_t first_dot = text.find('.');
  if (candidates->empty() && first_dot != std::string::npos) {
    const std::string package = text.substr(0, first_dot);
    const std::string rest = text.substr(first_dot + 1);
    const std::size_t rest_dot = rest.rfind('.');
    const std::string rest_name = rest_dot == std::string::npos ? rest : rest.substr(rest_dot + 1);
    const std::string receiver = rest_dot == std::string::npos ? std::string() : rest.substr(0, rest_dot);
    if (!rest_name.empty()) {
      const duckdb::Value pattern("%/" + package);
      candidates = receiver.empty()
                       ? run(kByPackage, {project, duckdb::Value(package), pattern, duckdb::Value(rest_name)})
                       : run(kByPackageAndReceiver,
                             {project, duckdb::Value(package), pattern, duckdb::Value(rest_name),
                              duckdb::Value(receiver), duckdb::Value("%." + receiver + "." + rest_name)});
      if (!candidates) return unexpected(std::move(candidates).error());
    }
  }

  if (candidates->empty()) return unexpected(CommandError::user("symbol not found: " + text));
  if (candidates->size() == 1) return std::move(candidates->front());
  std::string joined;
  for (const std::string& candidate : *candidates) {
    if (!joined.empty()) joined += " | ";
    joined += candidate;
  }
  return unexpected(CommandError::user("ambiguous symbol " + debug_quoted(text) + "; matches: " + joined));
}

}  // namespace tavro::cli::commands::qname
