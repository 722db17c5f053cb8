#include "tavro/enrich/resolve.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>

#include "tavro/base/platform.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/indexer/language.hpp"
#include "db.hpp"
#include "sql.hpp"

namespace tavro::enrich::resolve {
namespace {

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

struct Triple {
  std::int64_t caller = 0;
  std::int64_t callee = 0;
  std::int64_t site = 0;
  friend bool operator==(const Triple&, const Triple&) = default;
};
struct TripleHash {
  std::size_t operator()(const Triple& t) const {
    const std::hash<std::int64_t> h;
    return combine(combine(h(t.caller), h(t.callee)), h(t.site));
  }
};

struct Candidate {
  std::int64_t callee_id = 0;
  double weight = 0.0;
  const char* resolver = "";
};

// The resolvers, by the evidence each has. A receiver or an import names
// the type or package outright; a bare name found in the caller's own
// package is what the language means by it.
constexpr ResolverRow kReceiver{"receiver", 0.9};
constexpr ResolverRow kPackage{"package", 0.9};
constexpr ResolverRow kPackageAmbiguous{"package_ambiguous", 0.5};
constexpr ResolverRow kMethod{"method", 0.7};
constexpr ResolverRow kMethodAmbiguous{"method_ambiguous", 0.4};
constexpr ResolverRow kQualifiedGlobal{"qualified_global", 0.5};
constexpr ResolverRow kLocal{"local", 1.0};
constexpr ResolverRow kLocalAmbiguous{"local_ambiguous", 0.6};
constexpr ResolverRow kGlobalName{"global_name", 0.7};
constexpr ResolverRow kGlobalAmbiguous{"global_ambiguous", 0.3};

Candidate candidate(std::int64_t id, const ResolverRow& row) { return Candidate{id, row.weight, row.name}; }

using indexer::Language;

LanguageCode language_code(std::string_view name) {
  const auto language = indexer::language_from_name(name);
  return language ? static_cast<LanguageCode>(static_cast<int>(*language) + 1) : LanguageCode{0};
}

std::optional<Language> language_of(LanguageCode code) {
  if (code == 0) return std::nullopt;
  return static_cast<Language>(code - 1);
}

constexpr LanguageCode kLanguageCount = 4;

// A list of several definitions of one name in one scope (build-tagged
// twins, a property's getter and setter) that holds the caller is a call of
// itself.
bool holds(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

template <class Map, class Key>
const std::vector<std::int64_t>* find_list(const Map& map, const Key& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// The free symbols named `name` in the packages a binding names: one
// package gives "package", several "package_ambiguous"; none, no edge.
std::optional<Candidate> from_packages(const SymbolIndex& index, LanguageCode language,
                                       const std::vector<std::int64_t>& packages, const std::string& name,
                                       std::int64_t caller) {
  const std::vector<std::int64_t>* first = nullptr;
  std::size_t hits = 0;
  for (const std::int64_t package : packages) {
    const auto* ids = find_list(index.by_package_name, PackageNameKey{language, package, name});
    if (ids == nullptr) continue;
    if (first == nullptr) first = ids;
    ++hits;
  }
  if (first == nullptr || holds(*first, caller)) return std::nullopt;
  return candidate(first->front(), hits == 1 ? kPackage : kPackageAmbiguous);
}

const ImportBinding* binding_for(const SymbolIndex& index, const BodyOwner& owner, std::string_view alias) {
  for (const ImportBinding& binding : index.file_imports[owner.file]) {
    if (binding.local_alias == alias) return &binding;
  }
  return nullptr;
}

std::optional<Candidate> pick_qualified(const SymbolIndex& index, const RawCall& call, LanguageCode language,
                                        const BodyOwner& owner) {
  const std::optional<Language> lang = language_of(language);
  // The caller's own receiver: self.m(), this.m(), Self::m(), or in Go the
  // receiver variable, which extraction records as the receiver type.
  if (!owner.receiver.empty() &&
      (call.qualifier == owner.receiver || (lang && indexer::is_receiver_word(*lang, call.qualifier)))) {
    if (const auto* ids = find_list(index.by_receiver_name, ReceiverNameKey{language, owner.receiver, call.callee_name})) {
      if (holds(*ids, owner.symbol_id)) return std::nullopt;
      return candidate(ids->front(), kReceiver);
    }
  }
  // A module the file imports: the call means that package's symbol or, for
  // a package outside the project, nothing here.
  if (const ImportBinding* binding = binding_for(index, owner, call.qualifier);
      binding != nullptr && binding->imported_symbol.empty()) {
    if (binding->packages.empty() || lang == Language::Go) {
      return from_packages(index, language, binding->packages, call.callee_name, owner.symbol_id);
    }
    // A Python or TypeScript module may pass a name on from elsewhere.
    if (auto found = from_packages(index, language, binding->packages, call.callee_name, owner.symbol_id)) {
      return found;
    }
  }
  const std::string receiver = qualifier_receiver(call.qualifier);
  if (const auto* ids = find_list(index.by_receiver_name, ReceiverNameKey{language, receiver, call.callee_name})) {
    // pkg.T, as extraction records a call on a Go variable of that type:
    // the methods of T in that package only.
    const std::size_t dot = call.qualifier.size() - receiver.size();
    if (lang == Language::Go && dot > 1 && call.qualifier[dot - 1] == '.') {
      const ImportBinding* binding = binding_for(index, owner, std::string_view(call.qualifier).substr(0, dot - 1));
      if (binding != nullptr && binding->imported_symbol.empty()) {
        std::int64_t first = 0;
        std::size_t hits = 0;
        for (const std::int64_t id : *ids) {
          const auto package = index.package_of_method.find(id);
          if (package == index.package_of_method.end() || !holds(binding->packages, package->second)) continue;
          if (hits++ == 0) first = id;
        }
        if (hits == 0) return std::nullopt;  // a promoted method, or a package outside the tree
        return candidate(first, hits == 1 ? kMethod : kMethodAmbiguous);
      }
    }
    // A bare Go type name is one of the caller's own package.
    if (lang == Language::Go && dot == 0) {
      std::int64_t first = 0;
      std::size_t hits = 0;
      for (const std::int64_t id : *ids) {
        const auto package = index.package_of_method.find(id);
        if (package == index.package_of_method.end() || package->second != owner.package_id) continue;
        if (hits++ == 0) first = id;
      }
      if (hits > 0) return candidate(first, hits == 1 ? kMethod : kMethodAmbiguous);
    }
    return candidate(ids->front(), ids->size() == 1 ? kMethod : kMethodAmbiguous);
  }
  if (const auto* ids = find_list(index.by_any_name, NameKey{language, call.callee_name}); ids && ids->size() == 1) {
    return candidate(ids->front(), kQualifiedGlobal);
  }
  return std::nullopt;
}

std::optional<Candidate> pick_unqualified(const SymbolIndex& index, const RawCall& call, LanguageCode language,
                                          const BodyOwner& owner) {
  const std::optional<Language> lang = language_of(language);
  if (const auto* ids = find_list(index.by_package_name, PackageNameKey{language, owner.package_id, call.callee_name})) {
    if (ids->size() > 1 && holds(*ids, owner.symbol_id)) return std::nullopt;
    return candidate(ids->front(), ids->size() == 1 ? kLocal : kLocalAmbiguous);
  }
  // A builtin the package does not shadow.
  if (lang && indexer::is_builtin_callable(*lang, call.callee_name)) return std::nullopt;
  // A name the file imports (Python's from-import, a TypeScript named
  // import); in Go, the packages of dot imports.
  if (const ImportBinding* binding = binding_for(index, owner, call.callee_name);
      binding != nullptr && !binding->imported_symbol.empty()) {
    // A name from outside the project is nothing here; one its module only
    // passes on (an index file's or an __init__'s re-export) is looked up
    // by name below.
    if (binding->packages.empty()) return std::nullopt;
    if (auto found = from_packages(index, language, binding->packages, binding->imported_symbol, owner.symbol_id)) {
      return found;
    }
  }
  if (lang == Language::Go) {
    // A bare Go name is declared in the package, comes from a dot import or
    // is a local variable: never a function of another package.
    if (const ImportBinding* dot = binding_for(index, owner, ".")) {
      return from_packages(index, language, dot->packages, call.callee_name, owner.symbol_id);
    }
    return std::nullopt;
  }
  if (const auto* ids = find_list(index.by_name, NameKey{language, call.callee_name})) {
    return candidate(ids->front(), ids->size() == 1 ? kGlobalName : kGlobalAmbiguous);
  }
  return std::nullopt;
}

std::optional<Candidate> pick(const SymbolIndex& index, const RawCall& call, LanguageCode language,
                              const BodyOwner& owner) {
  return call.qualifier.empty() ? pick_unqualified(index, call, language, owner)
                                : pick_qualified(index, call, language, owner);
}

// ---- building the index ----

char module_separator(LanguageCode language) { return language_of(language) == Language::Go ? '/' : '.'; }

// The keys a package path is found under: the whole path, its tails at
// separators (Go: every tail, since an import path is complete below the
// module; others: tails of two elements or more, so that a single common
// word does not match a tail), and the same without a trailing __init__
// or index element.
void module_keys(LanguageCode language, std::string_view path, std::vector<std::string>& out) {
  const char separator = module_separator(language);
  std::string_view trimmed = path;
  for (const std::string_view last : {std::string_view("__init__"), std::string_view("index")}) {
    if (trimmed.size() > last.size() + 1 && trimmed.ends_with(last) &&
        trimmed[trimmed.size() - last.size() - 1] == separator) {
      trimmed.remove_suffix(last.size() + 1);
    }
  }
  for (const std::string_view whole : {path, trimmed}) {
    out.emplace_back(whole);
    for (std::size_t at = whole.find(separator); at != std::string_view::npos; at = whole.find(separator, at + 1)) {
      const std::string_view tail = whole.substr(at + 1);
      if (tail.empty()) continue;
      if (separator != '/' && tail.find(separator) == std::string_view::npos) continue;
      out.emplace_back(tail);
    }
    if (trimmed == path) break;
  }
}

std::string drop_last(std::string_view path, char separator) {
  const std::size_t at = path.rfind(separator);
  return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at));
}

// The module texts a binding's target may stand for, most literal first.
// Relative Python (".x", "..") and TypeScript ("./x", "../x") targets are
// taken from the importing file's own package path.
std::vector<std::string> module_candidates(LanguageCode language, const std::string& target,
                                           const std::string& importer) {
  std::vector<std::string> out;
  const std::optional<Language> lang = language_of(language);
  if (lang == Language::Python && !target.empty() && target.front() == '.') {
    std::size_t dots = 0;
    while (dots < target.size() && target[dots] == '.') ++dots;
    std::string base = drop_last(importer, '.');
    for (std::size_t up = 1; up < dots; ++up) base = drop_last(base, '.');
    const std::string rest = target.substr(dots);
    out.push_back(base.empty() ? rest : rest.empty() ? base : base + "." + rest);
    return out;
  }
  if (lang == Language::TypeScript && (target.starts_with("./") || target.starts_with("../"))) {
    std::string base = drop_last(importer, '.');
    std::string_view rest = target;
    while (true) {
      if (rest.starts_with("./")) {
        rest.remove_prefix(2);
      } else if (rest.starts_with("../")) {
        rest.remove_prefix(3);
        base = drop_last(base, '.');
      } else {
        break;
      }
    }
    std::string dotted(rest);
    for (char& c : dotted) {
      if (c == '/') c = '.';
    }
    for (const std::string_view ext : {std::string_view(".tsx"), std::string_view(".ts"), std::string_view(".js")}) {
      if (dotted.ends_with(ext)) {
        dotted.resize(dotted.size() - ext.size());
        break;
      }
    }
    out.push_back(base.empty() ? dotted : base + "." + dotted);
    return out;
  }
  out.push_back(target);
  if (lang == Language::Go) {
    // A tree indexed without its module file names a package by its folder
    // from the workspace root: net/http/httputil is known as httputil (or
    // http/httputil), so the import path's tails come after it, longest first.
    for (std::size_t at = target.find('/'); at != std::string::npos; at = target.find('/', at + 1)) {
      if (at + 1 < target.size()) out.push_back(target.substr(at + 1));
    }
  }
  if (lang == Language::Python) {
    // A module beside the importing one (a script folder on the path).
    if (const std::string folder = drop_last(importer, '.'); !folder.empty()) out.push_back(folder + "." + target);
    // A tree indexed from inside its top package (django/ as the root) knows
    // django.db.models as db.models.
    for (std::size_t at = target.find('.'); at != std::string::npos; at = target.find('.', at + 1)) {
      const std::string tail = target.substr(at + 1);
      if (tail.find('.') == std::string::npos) break;
      out.push_back(tail);
    }
  }
  return out;
}

}  // namespace

std::vector<ResolverRow> resolver_table() {
  return {kReceiver, kPackage, kPackageAmbiguous, kMethod, kMethodAmbiguous, kQualifiedGlobal,
          kLocal,    kLocalAmbiguous, kGlobalName, kGlobalAmbiguous};
}

SymbolIndex build_symbol_index(const std::vector<SymbolFact>& symbols, const std::vector<PackageFact>& packages,
                               const std::vector<ImportFact>& imports) {
  SymbolIndex index;
  // Package paths by module key, per language.
  std::unordered_map<NameKey, std::vector<std::int64_t>, KeyHash> modules;
  std::unordered_map<std::int64_t, const std::string*> package_path;
  std::vector<std::string> keys;
  for (const PackageFact& package : packages) {
    package_path.emplace(package.id, &package.import_path);
    for (LanguageCode language = 1; language <= kLanguageCount; ++language) {
      keys.clear();
      module_keys(language, package.import_path, keys);
      for (std::string& key : keys) {
        auto& ids = modules[NameKey{language, std::move(key)}];
        if (!holds(ids, package.id)) ids.push_back(package.id);
      }
    }
  }

  // Bindings per importing file, looked up once per file and language.
  std::unordered_map<std::string, std::vector<const ImportFact*>> by_blob;
  for (const ImportFact& fact : imports) by_blob[fact.blob_hash].push_back(&fact);
  std::unordered_map<std::string, std::uint32_t> file_of_blob;

  for (const SymbolFact& symbol : symbols) {
    const LanguageCode known = language_code(symbol.language);
    const bool go = language_of(known) == Language::Go;
    const bool callable = symbol.kind == "function" || symbol.kind == "method";
    const bool target = !go || callable;
    // Unknown: listed under every language and under "unknown" itself.
    const LanguageCode first = known;
    const LanguageCode last = known == 0 ? kLanguageCount : known;
    for (LanguageCode language = first; language <= last; ++language) {
      if (!target) break;
      if (symbol.receiver_type.empty()) {
        index.by_package_name[PackageNameKey{language, symbol.package_id, symbol.name}].push_back(symbol.id);
        index.by_name[NameKey{language, symbol.name}].push_back(symbol.id);
      } else {
        index.by_receiver_name[ReceiverNameKey{language, symbol.receiver_type, symbol.name}].push_back(symbol.id);
        if (language == first) index.package_of_method.emplace(symbol.id, symbol.package_id);
      }
      index.by_any_name[NameKey{language, symbol.name}].push_back(symbol.id);
    }
    if (symbol.body_hash.empty()) continue;
    std::uint32_t file = 0;
    if (const auto bindings = by_blob.find(symbol.blob_hash); bindings != by_blob.end() && known != 0) {
      const auto [at, fresh] = file_of_blob.try_emplace(symbol.blob_hash, 0);
      if (fresh) {
        const auto importer = package_path.find(symbol.package_id);
        const std::string& importer_path = importer == package_path.end() ? std::string() : *importer->second;
        std::vector<ImportBinding> list;
        for (const ImportFact* fact : bindings->second) {
          ImportBinding binding{fact->local_alias, {}, fact->imported_symbol};
          std::vector<std::string> wanted = module_candidates(known, fact->target_module, importer_path);
          // A name taken from a module may itself be a module (Python's
          // from django.db import models): that reading comes first.
          std::vector<std::string> as_module;
          if (!fact->imported_symbol.empty() && language_of(known) == Language::Python) {
            for (const std::string& module : wanted) as_module.push_back(module + "." + fact->imported_symbol);
          }
          for (const std::string& module : as_module) {
            if (const auto found = modules.find(NameKey{known, module}); found != modules.end()) {
              binding.packages = found->second;
              binding.imported_symbol.clear();
              break;
            }
          }
          if (binding.packages.empty()) {
            for (const std::string& module : wanted) {
              if (const auto found = modules.find(NameKey{known, module}); found != modules.end()) {
                binding.packages = found->second;
                break;
              }
            }
          }
          list.push_back(std::move(binding));
        }
        at->second = static_cast<std::uint32_t>(index.file_imports.size());
        index.file_imports.push_back(std::move(list));
      }
      file = at->second;
    }
    index.by_body_hash[symbol.body_hash].push_back({symbol.id, symbol.package_id, symbol.receiver_type, file, known});
  }
  return index;
}

namespace {

Expected<std::vector<SymbolFact>, EnrichError> load_symbols(store::Session& session, std::int64_t project_id) {
  // The smallest content hash of each symbol's files, and each file's language.
  std::unordered_map<std::int64_t, std::string> blob_of;
  TAVRO_TRY(db::for_each_row(session, sql::kSymbolBlobs, {project_id}, [&](const db::Row& row) {
    const std::string_view blob = row.text(1);
    auto [at, fresh] = blob_of.try_emplace(row.i64(0), blob);
    if (!fresh && blob < at->second) at->second = std::string(blob);
  }));
  std::unordered_map<std::string, std::string> language_of_blob;
  TAVRO_TRY(db::for_each_row(session, sql::kFileLanguages, {project_id}, [&](const db::Row& row) {
    auto [at, fresh] = language_of_blob.try_emplace(std::string(row.text(0)), row.text(1));
    if (!fresh && row.text(1) < at->second) at->second = std::string(row.text(1));
  }));
  std::vector<SymbolFact> symbols;
  TAVRO_TRY(db::for_each_row(session, sql::kSymbolIndex, {project_id}, [&](const db::Row& row) {
    SymbolFact fact{.id = row.i64(0),
                    .package_id = row.i64(1),
                    .name = std::string(row.text(2)),
                    .receiver_type = std::string(row.optional_text(3)),
                    .body_hash = std::string(row.text(4)),
                    .kind = std::string(row.text(5))};
    if (const auto blob = blob_of.find(fact.id); blob != blob_of.end()) {
      if (const auto language = language_of_blob.find(blob->second); language != language_of_blob.end()) {
        fact.language = language->second;
      }
      fact.blob_hash = std::move(blob->second);
    }
    symbols.push_back(std::move(fact));
  }));
  return symbols;
}

struct ProjectFacts {
  std::vector<SymbolFact> symbols;
  std::vector<PackageFact> packages;
  std::vector<ImportFact> imports;
};

Expected<ProjectFacts, EnrichError> load_facts(store::Session& session, std::int64_t project_id) {
  ProjectFacts facts;
  auto symbols = load_symbols(session, project_id);
  if (!symbols) return unexpected(std::move(symbols).error());
  facts.symbols = std::move(*symbols);
  TAVRO_TRY(db::for_each_row(session, sql::kPackagePaths, {project_id}, [&](const db::Row& row) {
    facts.packages.push_back(PackageFact{row.i64(0), std::string(row.text(1))});
  }));
  TAVRO_TRY(db::for_each_row(session, sql::kImports, {project_id}, [&](const db::Row& row) {
    facts.imports.push_back(ImportFact{std::string(row.text(0)), std::string(row.text(1)), std::string(row.text(2)),
                                       std::string(row.text(3)), std::string(row.text(4))});
  }));
  return facts;
}

Expected<std::vector<RawCall>, EnrichError> load_raw_calls(store::Session& session, std::int64_t project_id) {
  std::vector<RawCall> calls;
  TAVRO_TRY(db::for_each_row(session, sql::kRawCalls, {project_id}, [&](const db::Row& row) {
    calls.push_back(RawCall{.caller_body_hash = std::string(row.text(0)),
                            .qualifier = std::string(row.text(1)),
                            .callee_name = std::string(row.text(2)),
                            .site_offset = row.i64(3),
                            .confidence = row.f64(4)});
  }));
  return calls;
}

// An edge as the table holds it.
struct StoredEdge {
  float confidence = 0.0F;
  std::string resolver;
  bool plain = true;  // no ordinals
};

Expected<std::unordered_map<Triple, StoredEdge, TripleHash>, EnrichError> load_stored_edges(store::Session& session,
                                                                                            std::int64_t project_id) {
  std::unordered_map<Triple, StoredEdge, TripleHash> stored;
  TAVRO_TRY(db::for_each_row(session, sql::kStoredEdges, {project_id}, [&](const db::Row& row) {
    stored.emplace(Triple{row.i64(0), row.i64(1), row.i64(2)},
                   StoredEdge{static_cast<float>(row.f64(3)), std::string(row.text(4)), row.i64(5) != 0});
  }));
  return stored;
}

Expected<void, EnrichError> delete_stale_edges(store::Session& session, std::int64_t project_id,
                                               const std::unordered_map<Triple, StoredEdge, TripleHash>& stale) {
  if (stale.empty()) return {};
  std::vector<Triple> keys;
  keys.reserve(stale.size());
  for (const auto& [key, edge] : stale) keys.push_back(key);
  auto staged = session.stage(sql::kStaleEdges, sql::kStaleEdgesColumns, keys, [](store::RowSink& sink, const Triple& key) {
    sink.int64(key.caller);
    sink.int64(key.callee);
    sink.int64(key.site);
  });
  if (!staged) return unexpected(db::database_error(staged.error()));
  TAVRO_TRY(db::execute(session, sql::kDeleteStaleEdges, {project_id}));
  return db::execute(session, sql::kDropStaleEdgesAfter);
}

// A calls_resolved row, its columns in the table's order; an edge of this
// pass has no ordinals.
struct CallRow {
  std::int64_t project_id = 0;
  std::int64_t caller_id = 0;
  std::int64_t callee_id = 0;
  std::int64_t site_offset = 0;
  std::optional<std::int64_t> from_ord;
  std::optional<std::int64_t> to_ord;
  double confidence = 0.0;
  std::string resolver;
  static constexpr auto kFields =
      std::tuple{tavro::field("project_id", &CallRow::project_id), tavro::field("caller_id", &CallRow::caller_id),
                 tavro::field("callee_id", &CallRow::callee_id),   tavro::field("site_offset", &CallRow::site_offset),
                 tavro::field("from_ord", &CallRow::from_ord),     tavro::field("to_ord", &CallRow::to_ord),
                 tavro::field("confidence", &CallRow::confidence), tavro::field("resolver", &CallRow::resolver)};
};

Expected<void, EnrichError> append_edges(store::Session& session, std::int64_t project_id,
                                         const std::vector<ResolvedEdge>& edges) {
  std::vector<CallRow> rows;
  rows.reserve(edges.size());
  for (const ResolvedEdge& edge : edges) {
    rows.push_back({.project_id = project_id,
                    .caller_id = edge.caller_id,
                    .callee_id = edge.callee_id,
                    .site_offset = edge.site_offset,
                    .from_ord = std::nullopt,
                    .to_ord = std::nullopt,
                    .confidence = edge.confidence,
                    .resolver = edge.resolver});
  }
  auto appended = session.append(sql::kCallsResolved, rows);
  if (!appended) return unexpected(db::database_error(appended.error()));
  return {};
}

}  // namespace

std::size_t KeyHash::operator()(const PackageNameKey& key) const {
  return combine(combine(key.language, std::hash<std::int64_t>{}(key.package_id)), std::hash<std::string>{}(key.name));
}

std::size_t KeyHash::operator()(const NameKey& key) const {
  return combine(key.language, std::hash<std::string>{}(key.name));
}

std::size_t KeyHash::operator()(const ReceiverNameKey& key) const {
  return combine(combine(key.language, std::hash<std::string>{}(key.receiver)), std::hash<std::string>{}(key.name));
}

std::string qualifier_receiver(const std::string& qualifier) {
  std::size_t end = qualifier.size();
  while (end > 0) {
    const std::size_t separator = qualifier.find_last_of(".:", end - 1);
    const std::size_t begin = separator == std::string::npos ? 0 : separator + 1;
    if (begin < end) return qualifier.substr(begin, end - begin);
    if (separator == std::string::npos) break;
    end = separator;
  }
  return qualifier;
}

namespace {

// An edge a call proposes before repeated triples are dropped.
struct Proposal {
  std::int64_t caller_id = 0;
  std::int64_t callee_id = 0;
  double confidence = 0.0;
  const char* resolver = "";
};

// The proposals of calls[begin, end) in call and owner order; `per_call[i]`
// counts those of call begin + i.
void propose(const SymbolIndex& index, const std::vector<RawCall>& calls, std::size_t begin, std::size_t end,
             std::vector<Proposal>& proposals, std::vector<std::uint32_t>& per_call) {
  per_call.assign(end - begin, 0);
  for (std::size_t i = begin; i < end; ++i) {
    const RawCall& call = calls[i];
    const auto owners = index.by_body_hash.find(call.caller_body_hash);
    if (owners == index.by_body_hash.end()) continue;
    const LanguageCode stated = language_code(call.language);
    for (const BodyOwner& caller : owners->second) {
      // The language of the calling file; the call's own when it says one.
      const LanguageCode language = stated != 0 ? stated : caller.language;
      const std::optional<Candidate> candidate = pick(index, call, language, caller);
      if (!candidate || candidate->callee_id == caller.symbol_id) continue;
      proposals.push_back(
          {caller.symbol_id, candidate->callee_id, candidate->weight * call.confidence, candidate->resolver});
      ++per_call[i - begin];
    }
  }
}

}  // namespace

std::pair<std::vector<ResolvedEdge>, ResolveStats> resolve_all(const SymbolIndex& index,
                                                               const std::vector<RawCall>& calls) {
  // The lookups, about a quarter of a million on a large tree, run in parts
  // side by side; which repeated triple comes first is decided afterwards,
  // in call order, exactly as one pass over the calls decides it.
  constexpr std::size_t kCallsPerPart = 16384;
  const std::size_t parts = (calls.size() + kCallsPerPart - 1) / kCallsPerPart;
  std::vector<std::vector<Proposal>> proposals(parts);
  std::vector<std::vector<std::uint32_t>> per_call(parts);
  platform::parallel_for(parts, [&](std::size_t part) {
    propose(index, calls, part * kCallsPerPart, std::min(calls.size(), (part + 1) * kCallsPerPart), proposals[part],
            per_call[part]);
  });

  std::size_t proposed = 0;
  for (const auto& part : proposals) proposed += part.size();
  std::vector<ResolvedEdge> edges;
  edges.reserve(proposed);
  ResolveStats stats;
  std::unordered_set<Triple, TripleHash> seen;
  seen.reserve(proposed);
  std::size_t call = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    std::size_t at = 0;
    for (const std::uint32_t count : per_call[part]) {
      bool has_edge = false;
      for (const Proposal& p : std::span(proposals[part]).subspan(at, count)) {
        const std::int64_t site = calls[call].site_offset;
        if (!seen.insert({p.caller_id, p.callee_id, site}).second) continue;
        edges.push_back({p.caller_id, p.callee_id, site, p.confidence, p.resolver});
        sat::increment(stats.edges);
        has_edge = true;
      }
      at += count;
      ++call;
      sat::increment(has_edge ? stats.resolved : stats.unresolved);
    }
  }
  return {std::move(edges), stats};
}

std::pair<std::vector<ResolvedEdge>, ResolveStats> resolve_facts(const std::vector<SymbolFact>& symbols,
                                                                 const std::vector<PackageFact>& packages,
                                                                 const std::vector<ImportFact>& imports,
                                                                 const std::vector<RawCall>& calls) {
  return resolve_all(build_symbol_index(symbols, packages, imports), calls);
}

Expected<ResolveStats, EnrichError> resolve_calls(store::Store& store, std::int64_t project_id) {
  store::Session session = store.session();
  return db::in_transaction(session, [&]() -> Expected<ResolveStats, EnrichError> {
    // The symbols are read on a connection of their own beside the raw
    // calls, each read about a tenth of a second on a large tree; without a
    // second connection, one after the other.
    std::optional<store::OwnedSession> side;
    if (auto other = store.another_session()) side.emplace(std::move(*other));
    std::future<Expected<SymbolIndex, EnrichError>> reading;
    const auto index_from = [project_id](store::Session& on) -> Expected<SymbolIndex, EnrichError> {
      auto facts = load_facts(on, project_id);
      if (!facts) return unexpected(std::move(facts).error());
      return build_symbol_index(facts->symbols, facts->packages, facts->imports);
    };
    if (side) reading = platform::beside([&] { return index_from(side->session()); });
    auto calls = load_raw_calls(session, project_id);
    if (!calls) return unexpected(std::move(calls).error());  // the symbols' read ends with `reading`
    auto index = reading.valid() ? reading.get() : index_from(session);
    if (!index) return unexpected(std::move(index).error());
    auto [edges, stats] = resolve_all(*index, *calls);
    // The table ends up holding exactly this run's edges. Only rows that
    // differ are deleted and appended: deleting rows under the table's
    // primary key is slow, and a re-run over an unchanged tree changes none.
    auto stale = load_stored_edges(session, project_id);
    if (!stale) return unexpected(std::move(stale).error());
    std::vector<ResolvedEdge> added;
    for (const ResolvedEdge& edge : edges) {
      const auto kept = stale->find({edge.caller_id, edge.callee_id, edge.site_offset});
      if (kept != stale->end() && kept->second.plain && kept->second.resolver == edge.resolver &&
          kept->second.confidence == static_cast<float>(edge.confidence)) {
        stale->erase(kept);
        continue;
      }
      added.push_back(edge);
    }
    TAVRO_TRY(delete_stale_edges(session, project_id, *stale));
    TAVRO_TRY(append_edges(session, project_id, added));
    return stats;
  });
}

}  // namespace tavro::enrich::resolve
