/*
 * Turns the text typed for a symbol into one stored object path, and picks one definition when
 * several symbols share that path. resolve_symbol_qname tries lookups in a fixed order (the exact
 * path, then the last name with whatever precedes it, then a package with a name) and stops at the
 * first that finds something. One match is the answer, several are reported as ambiguous, and none
 * as not found. pick_definition expects the full path that this resolution gives, so it comes
 * second.
 */
#include "tavro/cli/commands/qname.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>
#include <variant>

#include "tavro/cli/envelope.hpp"
#include "tavro/query/lookup.hpp"

namespace tavro::cli::commands::qname {
namespace {

// Each lookup keeps non-test symbols ahead for the 8 places; the list is
// re-sorted by path afterwards so the answer never depends on engine order.
constexpr const char* kExactPath =
    "SELECT object_path FROM symbols WHERE project_id = $1 AND object_path = $2 "
    "GROUP BY object_path ORDER BY MIN(is_test), object_path LIMIT 8";
// Grouping makes symbols that share a path count as one match. MIN(is_test) puts a path ahead as
// soon as one of its definitions is not a test.
constexpr const char* kByName =
    "SELECT object_path FROM symbols WHERE project_id = $1 AND name = $2 GROUP BY object_path ORDER BY MIN(is_test), object_path LIMIT 8";
// A stored receiver may be a pointer type (*Writer); compare without the stars.
constexpr const char* kByNameAndPrefix =
    "SELECT object_path FROM symbols WHERE project_id = $1 AND name = $2 "
    "AND (TRIM(COALESCE(receiver_type, ''), '*') = TRIM($3, '*') OR object_path LIKE $4) "
    "GROUP BY object_path ORDER BY MIN(is_test), object_path LIMIT 8";
// $2 is compared with the whole import path and $3 with its end after a slash, so "store" finds
// "store" and "app/store" but not "app/mystore".
constexpr const char* kByPackage =
    "SELECT sy.object_path FROM symbols sy JOIN packages pk ON pk.id = sy.package_id "
    "WHERE sy.project_id = $1 AND (pk.import_path = $2 OR pk.import_path LIKE $3) AND sy.name = $4 "
    "GROUP BY sy.object_path ORDER BY MIN(sy.is_test), sy.object_path LIMIT 8";
// pkg.Name without a receiver means the package-level name first.
constexpr const char* kByPackageFree =
    "SELECT sy.object_path FROM symbols sy JOIN packages pk ON pk.id = sy.package_id "
    "WHERE sy.project_id = $1 AND (pk.import_path = $2 OR pk.import_path LIKE $3) AND sy.name = $4 "
    "AND COALESCE(sy.receiver_type, '') = '' GROUP BY sy.object_path ORDER BY MIN(sy.is_test), sy.object_path LIMIT 8";
constexpr const char* kByPackageAndReceiver =
    "SELECT sy.object_path FROM symbols sy JOIN packages pk ON pk.id = sy.package_id "
    "WHERE sy.project_id = $1 AND (pk.import_path = $2 OR pk.import_path LIKE $3) AND sy.name = $4 "
    "AND (TRIM(COALESCE(sy.receiver_type, ''), '*') = TRIM($5, '*') OR sy.object_path LIKE $6) "
    "GROUP BY sy.object_path ORDER BY MIN(sy.is_test), sy.object_path LIMIT 8";


// Empty, or only Unicode white space (bytes that are not valid UTF-8 count as
// text).
bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT moves `at` past the character and sets c negative for ill-formed bytes, so such text
    // counts as not blank.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Pairs with after_last_dot: "a.b.c" splits into "a.b" and "c". Without a dot the prefix is empty
// and the name is the whole text; with a dot at the end the name is empty.
std::string before_last_dot(std::string_view text) {
  const auto dot = text.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(text.substr(0, dot));
}

std::string after_last_dot(std::string_view text) {
  const auto dot = text.rfind('.');
  return std::string(dot == std::string_view::npos ? text : text.substr(dot + 1));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

Expected<std::vector<std::string>, store::StoreError> query_qnames(store::Store& store, std::string_view sql,
                                                                   const std::vector<Param>& params) {
  store::Params values;
  // Visiting the variant binds each parameter with the type it holds, so integers are not passed
  // as text.
  for (const Param& param : params) std::visit([&](const auto& value) { values.emplace_back(value); }, param);
  auto read = store.session().query<std::string>(sql, values);
  if (!read) return unexpected(store::without_type_prefix(std::move(read).error()));
  std::vector<std::string> names = std::move(*read);
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Expected<std::string, CommandError> resolve_symbol_qname(store::Store& store, std::int64_t project_id,
                                                         std::string_view typed) {
  if (is_blank(typed)) return unexpected(CommandError::user("symbol qname is required"));
  const std::string text(typed);
  const bool dotted = typed.find('.') != std::string_view::npos;

  auto run = [&](const char* sql, std::vector<Param> params) -> Expected<std::vector<std::string>, CommandError> {
    auto names = query_qnames(store, sql, params);
    if (!names) return unexpected(CommandError(std::move(names).error()));
    return std::move(*names);
  };

  auto candidates = run(kExactPath, {project_id, text});
  if (!candidates) return unexpected(std::move(candidates).error());

  const std::string name = after_last_dot(typed);
  // For "Writer.Flush" the name is "Flush", the prefix "Writer" and the pattern "%.Writer.Flush",
  // so a match comes through the receiver or through the end of the path. Text ending in a dot has
  // no name and skips this step.
  if (candidates->empty() && !name.empty()) {
    const std::string prefix = before_last_dot(typed);
    candidates = prefix.empty()
                     ? run(kByName, {project_id, name})
                     : run(kByNameAndPrefix, {project_id, name, prefix, "%." + prefix + "." + name});
    if (!candidates) return unexpected(std::move(candidates).error());
  }

  // The last try splits at the first dot, taking the front as a package. "store.Writer.Flush"
  // gives package "store", receiver "Writer" and name "Flush"; "store.Open" gives an empty
  // receiver.
  if (candidates->empty() && dotted) {
    const auto first_dot = typed.find('.');
    const std::string package(typed.substr(0, first_dot));
    const std::string_view rest = typed.substr(first_dot + 1);
    const std::string rest_name = after_last_dot(rest);
    const std::string receiver = before_last_dot(rest);
    if (!rest_name.empty()) {
      const std::string import_pattern = "%/" + package;
      if (receiver.empty()) {
        candidates = run(kByPackageFree, {project_id, package, import_pattern, rest_name});
        // Methods are considered only when no package-level symbol has the name. The first test
        // keeps a failed lookup from being overwritten, so the check below still returns its
        // error.
        if (candidates && candidates->empty()) candidates = run(kByPackage, {project_id, package, import_pattern, rest_name});
      } else {
        candidates = run(kByPackageAndReceiver,
                         {project_id, package, import_pattern, rest_name, receiver, "%." + receiver + "." + rest_name});
      }
      if (!candidates) return unexpected(std::move(candidates).error());
    }
  }

  if (candidates->empty()) return unexpected(CommandError::user("symbol not found: " + text));
  if (candidates->size() == 1) return std::move(candidates->front());
  // Each lookup stops at 8 paths, so a list of eight may not be complete.
  return unexpected(
      CommandError::user("ambiguous symbol " + debug_quoted(typed) + "; matches: " + join(*candidates, " | ")));
}

Definition pick_definition(store::Store& store, std::int64_t project_id, const std::string& object_path) {
  // The query layer's order, so the card shows the definition whose callers
  // and impact the queries list first.
  auto definitions = query::definitions_of_path(store, object_path, project_id);
  // A failed lookup and an unknown path both come back as a default Definition. Callers must test
  // definitions == 0 before they use symbol_id.
  if (!definitions || definitions->empty()) return {};
  return Definition{.symbol_id = definitions->front().symbol_id,
                    .file = std::move(definitions->front().file),
                    .definitions = static_cast<std::uint32_t>(definitions->size())};
}

}  // namespace tavro::cli::commands::qname
