// Historical quality: parses the pending parse units of the history lineage
// on a pool of workers and stores each matched function's scores as symbol
// intervals. Only the run's thread touches the store.
#include "index/temporal_quality.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "index/fact_cache.hpp"
#include "index/fact_index.hpp"
#include "index/temporal_quality_sql.hpp"
#include "tavro/enrich/ambiguity.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/enrich/resolve.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/indexer/language.hpp"
#include "tavro/store/writer.hpp"
#include "tavro/temporal/materialize.hpp"
#include "tavro/temporal/repo.hpp"

namespace tavro::cli::temporal_quality {
namespace {

using store::Cells;
using Clock = std::chrono::steady_clock;

// One fetch of pending units, and with it one write transaction, covers up to this many units. A
// run that stops partway loses at most the unwritten scores of the current batch.
constexpr std::uint32_t kBatchUnits = 500;
// Units whose files are read from git, looked up in the parse-fact cache and
// held at once.
constexpr std::size_t kChunkUnits = 128;
constexpr std::int64_t kChurnWindowSeconds = 7776000;  // 90 days
// Bounds on what one unit may bring into memory from git.
constexpr std::uint64_t kMaxFileBytes = 16ULL << 20;
// Measured over everything read for the unit, module files and test files included. A unit above
// it is marked failed, and the run goes on with the others.
constexpr std::uint64_t kMaxUnitBytes = 64ULL << 20;
// Stands in for a missing module file only when the caller of write_go_module_file_from_blobs asks
// for a default. prepare_unit does not ask, so its snapshots hold just the module files the commit
// had.
constexpr const char* kDefaultGoModule = "module tavro.local/history\n\ngo 1.22\n";

TemporalQualityError storage(const store::StoreError& error) {
  return TemporalQualityError::Storage{error.display()};
}

// Whole milliseconds, cut off rather than rounded. The steady clock never runs backwards, so the
// cast to unsigned cannot wrap.
std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::optional<std::int64_t> optional_int(const Cells& row, std::size_t column) {
  if (row.is_null(column)) return std::nullopt;
  return row.int64(column);
}

// A path the snapshot may join under its root: relative, with no empty,
// "." or ".." component, so no snapshot points outside that root.
bool is_safe_relative_path(std::string_view path) {
  // The loop checks one component per turn. "a//b" fails on the empty part in the middle, and "a/"
  // fails too, because the search after the last slash leaves an empty final part.
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Removes a temporary folder on every way out.
struct TempFolder {
  // Empty until a folder has been created, and the destructor then removes nothing. Copies are
  // deleted because two owners would both remove the same folder.
  std::filesystem::path path;
  TempFolder() = default;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (path.empty()) return;
    // Removal runs in a destructor, so it takes an error code instead of throwing, and a folder
    // that cannot be removed is left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The flag decides how far a failure reaches. With true the run marks this unit failed and
// continues; failures built with false, such as a missing temporary folder, stop the run.
QualityItemFailure unit_fault(TemporalQualityError error) {
  return {std::move(error), true};
}

}  // namespace

// A value that parses completely wins and is not capped: "6" gives 6, "+6" gives 6 and "0" is
// raised to 1. Null, "", "6x", " 6" or a number too large for unsigned is ignored, and the
// processor count decides instead.
unsigned historical_parse_threads_from(const char* value, unsigned processors) {
  if (value != nullptr) {
    std::string_view text(value);
    // from_chars does not accept a leading plus, so one is taken off first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    unsigned parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Comparing the end pointer with the end of the text rejects trailing characters, which
    // from_chars would otherwise just stop at.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return std::max(parsed, 1U);
  }
  // hardware_concurrency may return 0 when the count is unknown. Otherwise the default is the
  // processor count held between 1 and 4, so 2 processors give 2 workers and 16 give 4.
  if (processors == 0) return 4;
  return std::clamp(processors, 1U, 4U);
}

unsigned historical_parse_threads() {
  return historical_parse_threads_from(std::getenv("TAVRO_HISTORICAL_PARSE_THREADS"),
                                       std::thread::hardware_concurrency());
}

// Compares the two paths component by component, so "/repo" is not taken as a prefix of
// "/repo2/a.go". With root "/repo/", "/repo/a/b.go" becomes "a/b.go" and the root itself becomes
// an empty string. The comparison is purely lexical: links and ".." are not resolved.
std::string rel_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::string out;
  bool under = false;
  if (path.is_absolute()) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end() && p != path.end(); ++r, ++p) {
      if (r->empty()) break;  // a trailing separator of the root
      if (*r != *p) break;
    }
    // The path lies under the root only if the root's components ran out first. What p still
    // points at is then the relative rest.
    if (r == root.end() || r->empty()) {
      under = true;
      std::filesystem::path rest;
      for (; p != path.end(); ++p) rest /= *p;
      out = rest.generic_string();
    }
  }
  // A relative path, or one outside the root, comes back whole with only its separators changed,
  // so callers can still use it as a key.
  if (!under) out = path.string();
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Patterns are plain folder or file paths, not globs, and match on whole components. After
// trimming, "/vendor/" takes "vendor/a.go" and "lib/vendor/a.go" but leaves "myvendor/a.go".
bool is_excluded_by_patterns(std::string_view path, const std::vector<std::string>& patterns) {
  std::string normal(path);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  for (const std::string& pattern : patterns) {
    std::string_view q(pattern);
    while (!q.empty() && std::isspace(static_cast<unsigned char>(q.front()))) q.remove_prefix(1);
    while (!q.empty() && std::isspace(static_cast<unsigned char>(q.back()))) q.remove_suffix(1);
    while (!q.empty() && q.front() == '/') q.remove_prefix(1);
    while (!q.empty() && q.back() == '/') q.remove_suffix(1);
    // A pattern made only of spaces and slashes trims to nothing and is ignored.
    if (q.empty()) continue;
    const std::string slashed = std::string(q) + "/";
    if (normal == q || normal.starts_with(slashed) || normal.find("/" + slashed) != std::string::npos) return true;
  }
  return false;
}

// Builds the two ways score_symbol finds a current symbol: by object path, and by file and name.
// The second holds only pairs that name exactly one symbol, so a moved or renamed object path is
// never matched to an arbitrary namesake.
Expected<CurrentSymbols, TemporalQualityError> load_current_symbols(store::Store& store, std::int64_t project_id,
                                                                    const std::filesystem::path& root,
                                                                    std::optional<std::int64_t> branch_id) {
  CurrentSymbols current;
  auto rows = store.session().each_row(sql::kSelectCurrentSymbols, {project_id, branch_id}, [&](const Cells& row) {
    CurrentSymbol symbol{row.text(1), row.text(2), rel_path(root, row.text(3)), row.int64(0)};
    // The first row for an object path is kept and later ones are dropped. The symbol is passed by
    // copy because the code below may still move it into the second map.
    current.by_object_path.try_emplace(symbol.object_path, symbol);
    if (symbol.rel_path.empty() || symbol.name.empty()) return true;
    auto pair = std::make_pair(symbol.rel_path, symbol.name);
    // Once a pair is known to be ambiguous it stays out. Without this check a third symbol of that
    // name would find the place empty after the erase below and be taken as unique.
    if (current.ambiguous_pairs.contains(pair)) return true;
    auto found = current.by_file_and_name.find(pair);
    if (found == current.by_file_and_name.end()) {
      // The first symbol for this pair holds the place for now; a later row with another id takes
      // it out again.
      current.by_file_and_name.emplace(std::move(pair), std::move(symbol));
    } else if (found->second.id != symbol.id) {
      // Two different ids share the pair, so neither may stand for it. A repeated row with the
      // same id does not come here and changes nothing.
      current.by_file_and_name.erase(found);
      current.ambiguous_pairs.insert(std::move(pair));
    }
    return true;
  });
  if (!rows) return unexpected(storage(rows.error()));
  return current;
}

// Reads the time of each tick and, per path, the times of the changes that touched it. churn_at
// needs both, and its binary searches rely on the sort at the end.
Expected<ChurnIndex, TemporalQualityError> ChurnIndex::load(store::Store& store, std::int64_t lineage_id) {
  ChurnIndex churn;
  store::Session session = store.session();
  auto ticks = session.each_row(sql::kSelectTickTimes, {lineage_id}, [&](const Cells& row) {
    auto time = optional_int(row, 1);
    // A tick without a time gets no entry, and churn_at then returns 0 for it.
    if (time) churn.tick_times[row.int64(0)] = *time;
    return true;
  });
  if (!ticks) return unexpected(storage(ticks.error()));
  // Counts a change once per path, however many rows name that path and change together.
  std::set<std::pair<std::string, std::int64_t>> seen;
  auto insert = [&](const std::string& path, std::int64_t change_id, std::int64_t time) {
    if (seen.emplace(path, change_id).second) churn.change_times[path].push_back(time);
  };
  auto changes = session.each_row(sql::kSelectChangeTimes, {lineage_id}, [&](const Cells& row) {
    auto time = optional_int(row, 3);
    if (!time) return true;
    const std::int64_t change_id = row.int64(2);
    insert(row.text(0), change_id, *time);
    // A row may name a second path. The change then counts for both, so churn can be looked up
    // under either one.
    if (!row.is_null(1)) insert(row.text(1), change_id, *time);
    return true;
  });
  if (!changes) return unexpected(storage(changes.error()));
  for (auto& [path, times] : churn.change_times) std::sort(times.begin(), times.end());
  return churn;
}

// Gathers what scoring needs from the store before the workers start. They only read it
// afterwards, so they can share it without a lock.
Expected<HistoricalLookups, TemporalQualityError> load_historical_lookups(store::Store& store,
                                                                          std::int64_t lineage_id) {
  HistoricalLookups lookups;
  auto origins = store.session().each_row(sql::kSelectFileOrigins, {lineage_id}, [&](const Cells& row) {
    // If a path comes in several rows, the last one read gives its origin.
    lookups.file_origins[row.text(0)] = row.int64(1);
    return true;
  });
  if (!origins) return unexpected(storage(origins.error()));
  auto churn = ChurnIndex::load(store, lineage_id);
  if (!churn) return unexpected(std::move(churn).error());
  lookups.churn = std::move(*churn);
  return lookups;
}

// Counts the changes to a path from 90 days before the tick up to the tick, both ends included.
// With t = 10000000 the window starts at 2224000; of the times 2223999, 2224000, 9000000 and
// 10000001, the searches give upto = 3 and before = 1, so the churn is 2. An unknown tick or path
// gives 0.
double churn_at(const ChurnIndex& churn, const std::string& path, std::int64_t ord) {
  auto tick = churn.tick_times.find(ord);
  if (tick == churn.tick_times.end()) return 0.0;
  auto times = churn.change_times.find(path);
  if (times == churn.change_times.end()) return 0.0;
  const std::int64_t t = tick->second;
  // Subtracting the window from a time near the minimum would overflow a signed integer, which is
  // undefined, so the start stops at the minimum.
  const std::int64_t w = t < std::numeric_limits<std::int64_t>::min() + kChurnWindowSeconds
                             ? std::numeric_limits<std::int64_t>::min()
                             : t - kChurnWindowSeconds;
  const auto& list = times->second;
  const auto upto = std::upper_bound(list.begin(), list.end(), t) - list.begin();
  const auto before = std::lower_bound(list.begin(), list.end(), w) - list.begin();
  return upto > before ? static_cast<double>(upto - before) : 0.0;
}

// Ties a function from history to a symbol of the current index and returns its score at one tick.
// It gives no score when the function has no counterpart today or its file has no origin in the
// lineage, because a stored interval needs both ids.
std::optional<RawScore> score_symbol(const ParsedSymbol& symbol, std::int64_t ord, const std::filesystem::path& root,
                                     const CurrentSymbols& current, const HistoricalLookups& lookups) {
  const std::string rel = rel_path(root, symbol.file_path);
  const CurrentSymbol* match = nullptr;
  // The object path is tried first as the stricter key. File and name are the second try, for a
  // function whose object path differs today, and work only where load_current_symbols found the
  // pair unique.
  if (auto it = current.by_object_path.find(symbol.object_path); it != current.by_object_path.end()) {
    match = &it->second;
  } else if (auto pair = current.by_file_and_name.find({rel, symbol.name}); pair != current.by_file_and_name.end()) {
    match = &pair->second;
  }
  if (match == nullptr) return std::nullopt;
  auto origin = lookups.file_origins.find(rel);
  if (origin == lookups.file_origins.end()) return std::nullopt;

  RawScore score;
  score.fan_in = symbol.fan_in;
  score.fan_out = symbol.fan_out;
  // Takes the current symbol's path, not the historical one, so the rows of one symbol carry one
  // name even when its object path changed over time.
  score.qname = match->object_path;
  score.body_hash = symbol.body_hash;
  score.symbol_id = match->id;
  // The origin wraps like the unsigned addition it is.
  score.symbol_origin_id = static_cast<std::int64_t>(static_cast<std::uint64_t>(match->id) +
                                                     static_cast<std::uint64_t>(temporal::kSymbolOriginBase));
  score.file_origin_id = origin->second;
  score.valid_from_ord = ord;
  // The size and complexity metrics are held at zero or above. Fan-in, fan-out and the side-effect
  // score pass through as they are.
  score.cyclomatic = std::max(symbol.cyclomatic, 0);
  score.cognitive = std::max(symbol.cognitive, 0);
  score.nesting = std::max(symbol.nesting, 0);
  score.halstead_volume = std::max(symbol.halstead_volume, 0.0);
  score.loc_physical = std::max(symbol.loc_physical, 0);
  // Churn is looked up under the path the file had in this snapshot. finish_unit computes it again
  // for each tick, since it is the one metric that depends on the tick.
  score.churn = churn_at(lookups.churn, rel, ord);
  score.side_effect_score = symbol.side_effect_score;
  score.ambiguity_score = enrich::ambiguity::score({0, symbol.name, symbol.doc, symbol.loc_physical});
  return score;
}

// Puts one module file into the snapshot folder. A file absent from the blobs is no error: without
// write_default nothing is written and the call succeeds.
Expected<void, TemporalQualityError> write_go_module_file_from_blobs(
    const std::filesystem::path& folder, const std::unordered_map<std::string, std::string>& blobs,
    const std::string& name, bool write_default) {
  const std::filesystem::path target = folder / name;
  auto found = blobs.find(name);
  if (found == blobs.end() && !write_default) return {};
  std::error_code ec;
  // The name may contain folders, as in "a/b/go.mod". Folders that already exist are not an error.
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return unexpected(TemporalQualityError::Io{ec.message()});
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  // One branch makes a new string, so the whole expression yields a temporary. Binding it to a
  // const reference keeps it alive until the function ends.
  const std::string& bytes = found != blobs.end() ? found->second : std::string(kDefaultGoModule);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only at that point still shows in the check
  // below.
  out.close();
  if (!out) {
    return unexpected(TemporalQualityError::Io{"cannot write " + target.string()});
  }
  return {};
}

namespace {

// "dir/go.mod" for the unit's folder and each folder above it, the root's
// "go.mod" last: where the extraction looks for the module of a Go file.
std::vector<std::string> go_manifests_above(const std::string& unit_dir) {
  // Works from the innermost folder outwards: "a/b" gives "a/b/go.mod", "a/go.mod" and "go.mod",
  // and "." gives "go.mod" alone.
  std::vector<std::string> out;
  std::string dir = unit_dir == "." ? std::string() : unit_dir;
  while (!dir.empty()) {
    // A folder name that is not a plain relative path is left out, but the walk goes on to the
    // folders above it.
    if (is_safe_relative_path(dir)) out.push_back(dir + "/go.mod");
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
  }
  out.emplace_back("go.mod");
  return out;
}

using Facts = ScoredFacts;

// One file of a unit version: its bytes at the commit, its parse-fact cache
// key as the parse step would compute it for these bytes at this place, and
// its facts once they are known (none when extraction declines the file).
struct SnapshotSource {
  std::string path;  // relative to the snapshot root
  // Points into the owning PreparedUnit's blobs and is valid only until finish_unit clears them.
  // Moving the unit does not disturb it, because the map's nodes stay where they are.
  const std::string* content;
  std::string content_key;
  Facts facts;
};

// One file handed to parse_snapshot. Its facts must not be null there, so finish_unit leaves out
// the files that extraction declined.
struct Extracted {
  std::string path;
  Facts facts;
};

// Extracts a file under the snapshot root; none when extraction declines
// it. `record`, when given, receives the file's cache record.
Facts extract_source(const std::filesystem::path& snapshot_root, const std::string& path, std::string_view content,
                     std::string* record) {
  CapturedFile captured;
  CapturingWriter writer(captured);
  // The source text comes from memory; the path under the snapshot root only says where the file
  // stands. The file itself need not exist on disk.
  if (!index_source_into(writer, {snapshot_root}, snapshot_root / path, content)) return nullptr;
  // The record must be written before the next line moves the captured facts away.
  if (record != nullptr) *record = write_captured_file(captured);
  return scored_part(std::move(captured));
}

// The functions and methods of a snapshot's files, as the extraction the
// current index runs found them (the same package paths, docs, metrics and
// call sites), with fan-in and fan-out from the enrichment pass's call
// resolution over the snapshot's own symbols. Files come in path order and a
// symbol defined twice keeps its first definition by file path, then byte
// offset, so the result never depends on timing.
std::vector<ParsedSymbol> parse_snapshot(const std::filesystem::path& root, const std::vector<Extracted>& files) {
  // Symbol ids in extraction order, as the store numbers them.
  std::vector<enrich::resolve::SymbolFact> symbol_facts;
  std::vector<enrich::resolve::PackageFact> package_facts;
  std::vector<enrich::resolve::ImportFact> import_facts;
  // Files with the same import path share one package id. Files without a package all fall under
  // the empty path.
  std::map<std::string, std::int64_t> package_ids;
  struct Function {
    std::int64_t id;
    const Extracted* file;
    const OwnedSymbol* symbol;
  };
  std::vector<Function> functions;
  std::int64_t next_id = 1;
  std::vector<enrich::resolve::RawCall> calls;
  std::set<std::tuple<std::string, std::uint32_t, std::string>> call_keys;
  for (const Extracted& file : files) {
    const CapturedFile& facts = *file.facts;
    const std::string package = facts.package ? facts.package->import_path : std::string();
    // The size is read before the insertion, so ids run 1, 2, 3 in order of first appearance. For
    // a known package the new number is discarded and its old id returned.
    const auto [known, fresh] = package_ids.try_emplace(package, static_cast<std::int64_t>(package_ids.size()) + 1);
    const std::int64_t package_id = known->second;
    if (fresh) package_facts.push_back(enrich::resolve::PackageFact{.id = package_id, .import_path = package});
    const std::string language = facts.file ? facts.file->language : std::string();
    for (const OwnedImport& import : facts.imports) {
      import_facts.push_back(enrich::resolve::ImportFact{.blob_hash = import.blob_hash,
                                                         .local_alias = import.local_alias,
                                                         .target_module = import.target_module,
                                                         .imported_symbol = import.imported_symbol,
                                                         .kind = import.kind});
    }
    // Sorted by position through pointers, leaving the facts untouched, since other units may be
    // reading the same ones.
    std::vector<const OwnedSymbol*> ordered;
    for (const OwnedSymbol& symbol : facts.symbols) ordered.push_back(&symbol);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const OwnedSymbol* a, const OwnedSymbol* b) { return a->start_byte < b->start_byte; });
    for (const OwnedSymbol* symbol : ordered) {
      // Every kind of symbol takes an id and goes to call resolution, not just functions. The
      // number also links resolved edges back to the functions kept below.
      const std::int64_t id = next_id++;
      symbol_facts.push_back(enrich::resolve::SymbolFact{.id = id,
                                                         .package_id = package_id,
                                                         .name = symbol->name,
                                                         .receiver_type = symbol->receiver_type,
                                                         .body_hash = symbol->body_hash,
                                                         .kind = std::string(model::to_string(symbol->kind)),
                                                         .language = language,
                                                         .blob_hash = symbol->blob_hash});
      if (symbol->kind == model::SymbolKind::Function || symbol->kind == model::SymbolKind::Method) {
        functions.push_back(Function{id, &file, symbol});
      }
    }
    // The store keeps one call site per (caller body, offset, callee name).
    for (const OwnedRawCall& call : facts.raw_calls) {
      // A repeated call site is dropped here, so a body that appears in two files does not hand
      // the resolver the same call twice.
      if (!call_keys.emplace(call.caller_body_hash, call.site_offset, call.callee_name).second) continue;
      calls.push_back(enrich::resolve::RawCall{.caller_body_hash = call.caller_body_hash,
                                               .qualifier = call.qualifier,
                                               .callee_name = call.callee_name,
                                               .site_offset = call.site_offset,
                                               .confidence = call.confidence});
    }
  }
  // Sorted on the same three fields that make a call unique, so the order is fully determined and
  // does not depend on which file brought the call.
  std::sort(calls.begin(), calls.end(), [](const enrich::resolve::RawCall& a, const enrich::resolve::RawCall& b) {
    return std::tie(a.caller_body_hash, a.site_offset, a.callee_name) <
           std::tie(b.caller_body_hash, b.site_offset, b.callee_name);
  });
  const auto [edges, stats] = enrich::resolve::resolve_facts(symbol_facts, package_facts, import_facts, calls);
  (void)stats;  // the counters describe the resolution, not the symbols
  // Sets count distinct partners, not call sites: if f calls g in three places, g gains one caller
  // and f gains one callee.
  std::unordered_map<std::int64_t, std::set<std::int64_t>> callers_of;
  std::unordered_map<std::int64_t, std::set<std::int64_t>> callees_of;
  for (const enrich::resolve::ResolvedEdge& edge : edges) {
    callers_of[edge.callee_id].insert(edge.caller_id);
    callees_of[edge.caller_id].insert(edge.callee_id);
  }

  std::vector<ParsedSymbol> parsed;
  std::set<std::string> seen;
  for (const Function& function : functions) {
    const OwnedSymbol& symbol = *function.symbol;
    // Tests and symbols without a body get no score of their own, but they took part in call
    // resolution, so edges from them still count in the fan-in of what they call.
    if (symbol.is_test || symbol.body_hash.empty()) continue;
    // Functions arrive in file and byte order, which makes the first insertion the first
    // definition. Tests were skipped above and so cannot take the path of a real definition.
    if (!seen.insert(symbol.object_path).second) continue;
    const auto& metrics = function.file->facts->local_metrics;
    // Metrics are joined to the symbol by body hash within its own file. A function without a
    // metric entry has nothing to score and is dropped.
    const auto metric = std::find_if(metrics.begin(), metrics.end(),
                                     [&](const OwnedLocalMetric& m) { return m.body_hash == symbol.body_hash; });
    if (metric == metrics.end()) continue;
    ParsedSymbol p;
    p.object_path = symbol.object_path;
    p.name = symbol.name;
    // The root here is the repository's, even when extraction ran in a temporary folder.
    // score_symbol strips it again with rel_path to get the path that the lookups use.
    p.file_path = ::tavro::fs::lossy_utf8((root / function.file->path).string());
    p.doc = symbol.doc;
    p.cyclomatic = metric->metrics.cyclomatic;
    p.cognitive = metric->metrics.cognitive;
    p.nesting = metric->metrics.nesting;
    p.loc_physical = metric->metrics.loc_physical;
    p.halstead_volume = metric->metrics.halstead_volume;
    p.side_effect_score = metric->metrics.side_effect_score;
    p.body_hash = symbol.body_hash;
    const auto in = callers_of.find(function.id);
    const auto out = callees_of.find(function.id);
    // A function with no edges has no entry in the maps and gets zero, not a missing value.
    p.fan_in = in == callers_of.end() ? 0.0 : static_cast<double>(in->second.size());
    p.fan_out = out == callees_of.end() ? 0.0 : static_cast<double>(out->second.size());
    parsed.push_back(std::move(p));
  }
  return parsed;
}

// A unit version read from git and laid out for extraction: its files'
// bytes, the folder the extraction sees as the root, and per file the cache
// key the parse step would give those bytes at that place.
struct PreparedUnit {
  // Held by pointer because TempFolder itself can be neither copied nor moved, while the unit is
  // moved between the phases. It stays null for languages other than Go.
  std::unique_ptr<TempFolder> temp;  // the Go snapshot's folder, removed with the unit
  std::filesystem::path snapshot_root;
  // Owns the bytes that the sources point into, so it must live as long as any source's content is
  // read.
  std::unordered_map<std::string, std::string> blobs;
  std::vector<SnapshotSource> sources;
  // Time spent in prepare_unit. finish_unit adds its own to give the unit's total.
  std::chrono::steady_clock::duration elapsed{};
};

// Filters the unit's files, reads them from git in one call, lays out a Go snapshot when needed
// and computes the cache keys. Failures of the git read or the size limit belong to the unit;
// failures of the temporary folder would hit the next unit too and therefore stop the run.
Expected<PreparedUnit, QualityItemFailure> prepare_unit(const std::filesystem::path& root, bool include_tests,
                                                        const std::vector<std::string>& patterns,
                                                        const QualityWorkItem& item) {
  const Clock::time_point started = Clock::now();
  PreparedUnit prepared;
  // Other languages keep the repository as their root. Their historical bytes stay in memory and
  // are not written into the working tree.
  prepared.snapshot_root = root;
  const bool is_go = item.language == DetectedLanguage::Go;
  std::vector<temporal::PendingParseUnitFile> kept;
  for (const auto& file : item.unit.files) {
    if (!is_safe_relative_path(file.path)) continue;
    if (is_excluded_by_patterns(file.path, patterns)) continue;
    kept.push_back(file);
  }
  // A unit with no files left is not a failure. It goes on with no sources, yields no rows and is
  // marked done, so it is not fetched again.
  if (kept.empty()) return prepared;
  // The go.mod files of the commit stand where they stand in the tree, so
  // the package paths come out as the current index names them; without
  // one the package clause names the package, as it does there.
  std::vector<std::string> module_files;
  if (is_go) {
    module_files = go_manifests_above(item.unit.unit_key);
    // These are looked for at the root only, while go.mod is looked for in each folder above the
    // unit.
    for (const char* module_file : {"go.sum", "go.work", "go.work.sum"}) module_files.emplace_back(module_file);
  }
  std::vector<std::string> paths = module_files;
  for (const auto& file : kept) paths.push_back(file.path);
  // Sorting brings equal paths together so that unique can drop them, and a path named both as a
  // module file and as a unit file is read and counted once.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  auto read = temporal::read_blobs_at_commit(root, item.unit.commit_sha, paths, kMaxFileBytes);
  if (!read) return unexpected(unit_fault(TemporalQualityError::Temporal{read.error().display()}));
  std::uint64_t unit_bytes = 0;
  for (auto& [path, bytes] : *read) {
    // A path that came back without bytes is left out. A missing module file is then not written,
    // and a missing source file gets no entry in the sources.
    if (!bytes) continue;
    unit_bytes += bytes->size();
    prepared.blobs.emplace(path, std::move(*bytes));
  }
  if (unit_bytes > kMaxUnitBytes) {
    return unexpected(unit_fault(TemporalQualityError::Io{
        fmt::format("unit {} holds {} bytes, more than {}", item.unit.unit_key, unit_bytes, kMaxUnitBytes)}));
  }

  if (is_go) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return unexpected(QualityItemFailure{TemporalQualityError::Io{ec.message()}, false});
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string, which
    // afterwards holds the real folder name.
    std::string name = (base / "tavro-go-history-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      // errno is saved at once, before the formatting below can change it.
      const std::error_code error(errno, std::generic_category());
      return unexpected(QualityItemFailure{
          TemporalQualityError::Io{fmt::format("{}: {}", base.string(), error.message())}, false});
    }
    // The folder gets its owner right after creation, so a failed write below still removes it on
    // the way out.
    prepared.temp = std::make_unique<TempFolder>();
    prepared.temp->path = name;
    prepared.snapshot_root = prepared.temp->path;
    // The module files have to be in place before the keys below are computed and before anything
    // is extracted, since both look at them through the snapshot root.
    for (const std::string& module_file : module_files) {
      auto written = write_go_module_file_from_blobs(prepared.temp->path, prepared.blobs, module_file, false);
      if (!written) return unexpected(QualityItemFailure{std::move(written).error(), false});
    }
  }

  // The key folds in what decides a file's facts besides its bytes (the
  // tool's version, the module file above it and where it stands), seen from
  // the folder the extraction sees, so a record found under it is what
  // extracting the file there would give.
  FactCacheKeys keys;
  for (const auto& file : kept) {
    auto bytes = prepared.blobs.find(file.path);
    // A file that was not in the commit, or whose bytes are not valid UTF-8, is passed over
    // without failing the unit.
    if (bytes == prepared.blobs.end() || !::tavro::fs::is_valid_utf8(bytes->second)) continue;
    // Test files are outside the current index unless it includes them.
    if (!include_tests && indexer::is_test_source_path(file.path)) continue;
    prepared.sources.push_back(SnapshotSource{
        file.path, &bytes->second,
        keys.content_key(prepared.snapshot_root / file.path, sha256::hex_digest(bytes->second)), nullptr});
  }
  // What no source points at (test files, module files) is not needed again.
  std::set<std::string_view> used;
  // The views point into the sources' own paths, so the vector must not change while this set is
  // in use.
  for (const SnapshotSource& source : prepared.sources) used.insert(source.path);
  // Erasing some entries of the map leaves the others in place, so the content pointers taken
  // above stay valid.
  std::erase_if(prepared.blobs, [&](const auto& entry) { return !used.contains(entry.first); });
  prepared.elapsed = Clock::now() - started;
  return prepared;
}

// Call resolution and scores of a prepared unit whose sources carry their
// facts, at each of its span ticks.
QualityWorkOutput finish_unit(const std::filesystem::path& root, const CurrentSymbols& current,
                              const HistoricalLookups& lookups, PreparedUnit prepared, QualityWorkItem item) {
  // The unit is taken by value and used up here. Its facts must already be filled in; a source
  // still without facts is treated as declined.
  const Clock::time_point started = Clock::now();
  QualityWorkOutput output;
  std::vector<ParsedSymbol> parsed;
  if (!prepared.sources.empty()) {
    // parse_snapshot numbers symbols and settles duplicates in file order, so the files are sorted
    // by path first, whatever order the unit listed them in.
    std::sort(prepared.sources.begin(), prepared.sources.end(),
              [](const SnapshotSource& a, const SnapshotSource& b) { return a.path < b.path; });
    std::vector<Extracted> files;
    for (SnapshotSource& source : prepared.sources) {
      if (source.facts) files.push_back(Extracted{source.path, std::move(source.facts)});
    }
    parsed = parse_snapshot(root, files);
  }
  // Extraction is over, so the bytes and the temporary folder go before scoring and cut what the
  // workers hold at once. The sources' content pointers must not be followed after this.
  prepared.blobs.clear();
  prepared.temp.reset();

  // A symbol's match, metrics and ambiguity are the same at every tick; only
  // the start and the churn window move.
  struct Scored {
    RawScore score;
    std::string rel;
  };
  std::vector<Scored> scored;
  if (!item.span_ticks.empty()) {
    for (const ParsedSymbol& symbol : parsed) {
      // The first tick only serves to obtain a base score. Its start and churn are replaced for
      // each tick below, the first one included. A symbol without a current counterpart drops out
      // here once, not at every tick.
      if (auto score = score_symbol(symbol, item.span_ticks.front().ord, root, current, lookups)) {
        scored.push_back(Scored{std::move(*score), rel_path(root, symbol.file_path)});
      }
    }
  }
  // One row for each scored symbol at each tick: 3 symbols over 4 ticks give 12 rows.
  output.rows.reserve(scored.size() * item.span_ticks.size());
  for (const SpanTick& tick : item.span_ticks) {
    for (const Scored& base : scored) {
      RawScore score = base.score;
      score.valid_from_ord = tick.ord;
      score.churn = churn_at(lookups.churn, base.rel, tick.ord);
      // Carries the end of the unit's own interval along, so that with_batch_ends can keep a row
      // from reaching past the version it was scored in.
      score.unit_valid_to_ord = tick.valid_to_ord;
      output.rows.push_back(std::move(score));
    }
    // A tick counts as processed even when no symbol was scored at it.
    output.processed_ords.push_back(tick.ord);
  }
  sat::add_to(output.span_tick_count, item.span_ticks.size());
  sat::add_to(output.parsed_symbol_count, parsed.size());
  output.unit = std::move(item.unit);
  // Adds the time of prepare_unit to the time spent here. The extraction between the two is not
  // part of the figure.
  output.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(prepared.elapsed + (Clock::now() - started)).count());
  return output;
}

}  // namespace

// Takes one unit from git to scores in a single call, without the fact cache. It shares
// prepare_unit and finish_unit with the run, which differs only in where the facts come from.
Expected<QualityWorkOutput, QualityItemFailure> parse_quality_work_item(const std::filesystem::path& root,
                                                                        const CurrentSymbols& current,
                                                                        const HistoricalLookups& lookups,
                                                                        bool include_tests,
                                                                        const std::vector<std::string>& patterns,
                                                                        QualityWorkItem item) {
  auto prepared = prepare_unit(root, include_tests, patterns, item);
  if (!prepared) return unexpected(std::move(prepared).error());
  for (SnapshotSource& source : prepared->sources) {
    // The null record says that nothing is to be saved. The unit still owns its snapshot folder
    // here, which the extraction may look into.
    source.facts = extract_source(prepared->snapshot_root, source.path, *source.content, nullptr);
  }
  return finish_unit(root, current, lookups, std::move(*prepared), std::move(item));
}

Expected<std::map<std::int64_t, std::vector<SpanTick>>, TemporalQualityError> parse_unit_span_ticks_for_units(
    store::Store& store, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, std::vector<SpanTick>> ticks;
  // With no ids there is nothing to ask, so no statement is run.
  if (ids.empty()) return ticks;
  auto rows = store.session().each_row(sql::kSelectSpanTicks, {ids}, [&](const Cells& row) {
    // Ticks keep the order in which the query returns them. A unit without ticks has no entry,
    // which the run turns into an empty list.
    ticks[row.int64(0)].push_back(SpanTick{row.int64(1), optional_int(row, 2), row.text(3)});
    return true;
  });
  if (!rows) return unexpected(storage(rows.error()));
  return ticks;
}

std::vector<RawFactIntervalRow> raw_fact_rows(std::int64_t project_id, std::int64_t lineage_id,
                                              std::vector<RawScore> scores) {
  // Halves go away from zero, so 2.5 becomes 3 and -2.5 becomes -3. The bounds are tested before
  // the cast, because casting a double outside the integer's range is undefined.
  auto round = [](double value) {
    const double r = std::round(value);  // halves away from zero
    if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
  };
  std::vector<RawFactIntervalRow> rows;
  rows.reserve(scores.size());
  // The loop takes the strings out of the scores, which were passed by value for that purpose. The
  // interval's end is not set here; write_raw_fact_rows works it out for the whole batch.
  for (RawScore& s : scores) {
    RawFactIntervalRow row;
    row.project_id = project_id;
    row.lineage_id = lineage_id;
    row.symbol_origin_id = s.symbol_origin_id;
    row.valid_from_ord = s.valid_from_ord;
    row.symbol_id = s.symbol_id;
    row.file_origin_id = s.file_origin_id;
    row.qname = std::move(s.qname);
    row.cyclomatic = round(s.cyclomatic);
    row.cognitive = round(s.cognitive);
    row.nesting = round(s.nesting);
    row.halstead_volume = s.halstead_volume;
    row.loc_physical = round(s.loc_physical);
    row.fan_in = s.fan_in;
    row.fan_out = s.fan_out;
    row.call_graph_algorithm = std::move(s.call_graph_algorithm);
    row.call_graph_complete = s.call_graph_complete;
    row.churn = s.churn;
    row.side_effect_score = s.side_effect_score;
    row.ambiguity_score = s.ambiguity_score;
    row.body_hash = std::move(s.body_hash);
    row.unit_valid_to_ord = s.unit_valid_to_ord;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// Each row ends at the next start of its origin in the batch, and never
// after the parse-unit interval it was scored in.
std::vector<RawFactIntervalRow> with_batch_ends(const std::vector<RawFactIntervalRow>& rows) {
  // The starts of each symbol origin in this batch, sorted below so that the next one can be found
  // by binary search.
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> starts;
  for (const auto& row : rows) starts[row.symbol_origin_id].push_back(row.valid_from_ord);
  for (auto& [origin, list] : starts) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::vector<RawFactIntervalRow> out = rows;
  for (auto& row : out) {
    const auto& list = starts[row.symbol_origin_id];
    // Looks strictly past the row's own start, so a row never ends where it begins because of
    // itself.
    auto next = std::upper_bound(list.begin(), list.end(), row.valid_from_ord);
    std::optional<std::int64_t> end;
    if (next != list.end()) end = *next;
    // The earlier of the two ends wins. With starts 10 and 20, the row at 10 ends at 15 if its
    // unit ends at 15, but at 20 if its unit ends at 30. The row at 20 with no unit end stays
    // open.
    if (row.unit_valid_to_ord && (!end || *row.unit_valid_to_ord < *end)) end = row.unit_valid_to_ord;
    row.valid_to_ord = end;
  }
  return out;
}

// Values are written by position, so their order must match the stage's column list. A new column
// has to be added in both places. The unit's own end is not written, since valid_to_ord already
// takes it into account.
void put_row(store::RowSink& a, const RawFactIntervalRow& r) {
  using store::Column;
  a.int64(r.project_id);
  a.int64(r.lineage_id);
  a.int64(r.symbol_origin_id);
  a.int64(r.valid_from_ord);
  Column<std::optional<std::int64_t>>::write(a, r.valid_to_ord);
  a.int64(r.symbol_id);
  a.int64(r.file_origin_id);
  a.text(r.qname);
  a.int32(r.cyclomatic);
  a.int32(r.cognitive);
  a.int32(r.nesting);
  a.real(r.halstead_volume);
  a.int32(r.loc_physical);
  Column<std::optional<double>>::write(a, r.fan_in);
  Column<std::optional<double>>::write(a, r.fan_out);
  Column<std::optional<std::string>>::write(a, r.call_graph_algorithm);
  a.int32(r.call_graph_complete ? 1 : 0);
  a.real(r.churn);
  a.real(r.side_effect_score);
  a.real(r.ambiguity_score);
  a.text(r.body_hash);
}

}  // namespace

// Stores a batch's intervals and its unit statuses in one transaction, so that units are not
// marked done without their rows. The result is the number of rows staged, not a count reported by
// the insert. processed_ords matters only as zero or not zero.
Expected<std::uint32_t, TemporalQualityError> write_raw_fact_rows(
    store::Store& store, std::int64_t project_id, std::int64_t lineage_id, const std::vector<RawFactIntervalRow>& rows,
    std::size_t processed_ords, const std::vector<std::pair<std::int64_t, std::string>>& unit_statuses) {
  if (processed_ords == 0 && unit_statuses.empty()) return 0U;
  store::Session session = store.session();
  std::uint32_t appended = 0;
  auto written = session.transaction([&]() -> Expected<void, store::StoreError> {
    if (processed_ords != 0 && !rows.empty()) {
      // Doubled braces are literal in a format string, so 12 rows give {"raw_fact_rows":12}.
      const std::string stats = fmt::format("{{\"raw_fact_rows\":{}}}", rows.size());
      TAVRO_TRY(session.execute(sql::kInsertQualityRun, {project_id, lineage_id, stats}));
      const std::vector<RawFactIntervalRow> ended = with_batch_ends(rows);
      // Fills the stage that the scripts below work on. They must run after this and before the
      // stage is dropped.
      TAVRO_TRY(session.stage(sql::kIntervalStage, sql::kIntervalStageColumns, ended, put_row));
      sat::add_to(appended, ended.size());
      TAVRO_TRY(session.run_script(sql::kEndAtStoredStarts));
      TAVRO_TRY(session.run_script(sql::kCloseOlderIntervals));
      TAVRO_TRY(session.run_script(sql::kInsertIntervals));
      TAVRO_TRY(session.drop_stage(sql::kIntervalStage));
    }
    // Grouped so that each status takes one statement: 498 units done and 2 failed need two
    // updates, not 500.
    std::map<std::string, std::vector<std::int64_t>> ids_by_status;
    for (const auto& [id, status] : unit_statuses) ids_by_status[status].push_back(id);
    for (auto& [status, ids] : ids_by_status) TAVRO_TRY(session.execute(sql::kMarkUnitsStatus, {status, std::move(ids)}));
    return {};
  });
  if (!written) return unexpected(storage(written.error()));
  return appended;
}

namespace {

// Progress and cancellation of one run.
struct Context {
  // Both members are references, so the caller's callback and flag must outlive the context.
  // Either may be empty: then nothing is reported, or the run cannot be cancelled.
  const TemporalQualityProgress& progress;
  const std::shared_ptr<std::atomic<bool>>& cancel;
  std::uint32_t total = 0;
  std::uint32_t done = 0;

  bool cancelled() const { return cancel && cancel->load(); }
  // Passes on every tenth value and the end. With a total of 25 the callback sees 10, 20 and 25; a
  // value above the total is shown as the total.
  void report(std::uint32_t d) const {
    if (progress && (d >= total || d % 10 == 0)) progress(std::min(d, total), total);
  }
};

// Runs `work(i)` for every i below `count` on up to `threads` threads, this
// one among them; no work starts once the run is cancelled.
template <class Work>
void for_each_parallel(std::size_t count, unsigned threads, const Context& ctx, Work&& work) {
  // After a cancellation the remaining indexes return at once, so some slots may never be filled.
  // Callers therefore check for cancellation after the call and before using the results.
  platform::parallel_for(
      count, [&](std::size_t i) {
        if (!ctx.cancelled()) work(i);
      },
      std::max(threads, 1U));
}

}  // namespace

// Fetches batches until no unit is pending. The loop ends only because every fetched unit leaves
// that state: it is marked skipped, done or failed, or the run returns. A batch cut short by an
// error or a cancellation leaves its unwritten units pending for the next run.
Expected<TemporalQualityCounts, TemporalQualityError> materialize_temporal_quality(
    store::Store& store, std::int64_t project_id, const std::filesystem::path& root,
    const std::vector<DetectedLanguage>& languages, bool include_tests, const std::vector<std::string>& exclude,
    const TemporalQualityProgress& progress, const std::shared_ptr<std::atomic<bool>>& cancel,
    const std::shared_ptr<FactsMemo>& known_facts) {
  const Clock::time_point run_started = Clock::now();
  store::Session session = store.session();
  auto lineage_row = session.query_one<std::int64_t>(sql::kSelectMainLineage, {project_id});
  if (!lineage_row) return unexpected(storage(lineage_row.error()));
  // Without a main lineage there is no history to score, so the run ends successfully with zero
  // counts and reports no progress.
  if (!*lineage_row) return TemporalQualityCounts{};
  const std::int64_t lineage_id = **lineage_row;
  auto branch_row = session.query_one<std::int64_t>(sql::kSelectNewestBranch, {project_id});
  if (!branch_row) return unexpected(storage(branch_row.error()));
  const std::optional<std::int64_t> branch_id = *branch_row;

  auto current = load_current_symbols(store, project_id, root, branch_id);
  if (!current) return unexpected(std::move(current).error());
  auto lookups = load_historical_lookups(store, lineage_id);
  if (!lookups) return unexpected(std::move(lookups).error());
  std::set<std::string> names;
  for (DetectedLanguage language : languages) names.emplace(language_name(language));

  auto pending = session.query_one<std::int64_t>(sql::kCountPendingUnits, {project_id});
  if (!pending) return unexpected(storage(pending.error()));
  Context ctx{progress, cancel};
  const std::int64_t pending_count = pending->value_or(0);
  // Counted once, before the loop, and used as the fixed end of the progress display.
  ctx.total = sat::narrow<std::uint32_t>(pending_count);
  if (progress) progress(0, ctx.total);
  spdlog::info("temporal quality materialize started project_id={} lineage_id={} pending_parse_units={} "
               "file_origins={} churn_paths={}",
               project_id, lineage_id, ctx.total, lookups->file_origins.size(), lookups->churn.change_times.size());

  TemporalQualityCounts counts;
  std::uint32_t batch = 0;
  const unsigned threads = historical_parse_threads();
  // The parse step's records of this repository, HEAD's among them, and
  // those of unit versions parsed in earlier runs.
  const std::string repo_id = repository_id(root);
  store::CachedFactKeys cached_keys = store::cached_fact_keys(store, repo_id);
  // Decoded facts of the file versions met so far, the parse step's among
  // them when it kept them: a package's versions share most of their files.
  FactsMemo own_memo(kFactsMemoBytes);
  // The caller's memo is used when there is one, so facts decoded by the parse step are found here
  // and those added here remain in it. Otherwise the memo lasts for this call only.
  FactsMemo& memo = known_facts ? *known_facts : own_memo;
  // Keeps the three file counters apart: a file version used by many units is counted once, under
  // the way it was first obtained.
  std::unordered_set<std::string> counted;  // file versions this step has counted
  while (true) {
    if (ctx.cancelled()) return unexpected(TemporalQualityError::Cancelled{});
    auto units = temporal::pending_parse_units(store, project_id, kBatchUnits);
    if (!units) return unexpected(TemporalQualityError::Temporal{units.error().display()});
    if (units->empty()) break;
    sat::increment(batch);
    const Clock::time_point batch_started = Clock::now();
    std::uint32_t skipped = 0;
    std::vector<temporal::PendingParseUnit> kept;
    for (auto& unit : *units) {
      if (names.contains(unit.language)) {
        kept.push_back(std::move(unit));
        continue;
      }
      // Stored at once and outside the batch's transaction, so units in languages that were not
      // asked for are out of the way even if the batch later fails.
      if (auto marked = temporal::mark_parse_unit_status(store, unit.parse_unit_id, "skipped"); !marked) {
        return unexpected(TemporalQualityError::Temporal{marked.error().display()});
      }
      sat::increment(skipped);
      sat::increment(ctx.done);
      ctx.report(ctx.done);
    }
    // Everything in this batch was marked skipped, so the next fetch brings different units.
    if (kept.empty()) {
      spdlog::info("temporal quality batch skipped project_id={} batch={} skipped_units={} done_units={} "
                   "total_units={} elapsed_ms={}",
                   project_id, batch, skipped, ctx.done, ctx.total, millis_since(batch_started));
      continue;
    }
    std::vector<std::int64_t> ids;
    for (const auto& unit : kept) ids.push_back(unit.parse_unit_id);
    auto spans = parse_unit_span_ticks_for_units(store, ids);
    if (!spans) return unexpected(std::move(spans).error());
    std::vector<QualityWorkItem> items;
    // Items are ordered by language as given, then by the order of the fetch. Outputs keep the
    // same positions, and this order decides which of two equal rows is kept.
    for (DetectedLanguage language : languages) {
      for (const auto& unit : kept) {
        if (unit.language != language_name(language)) continue;
        auto span = spans->find(unit.parse_unit_id);
        items.push_back(
            QualityWorkItem{unit, span == spans->end() ? std::vector<SpanTick>() : span->second, language});
      }
    }

    // Units go in chunks: the workers read each unit's files from git and
    // key them, one statement reads the cache records of the whole chunk,
    // then the workers take the cached facts or extract, resolve the calls
    // and score. The records of what they extracted are stored before the
    // next chunk, which may need the same file versions.
    std::vector<std::optional<QualityWorkOutput>> outputs(items.size());
    std::vector<std::pair<std::int64_t, std::string>> failed_units;
    // Set by a failure that is not the unit's own. It ends the chunk loop and then the run, before
    // anything of this batch is written.
    std::optional<std::string> first_failure;
    std::uint64_t batch_rows = 0;
    std::set<std::int64_t> processed_ords;
    std::uint32_t batch_cached = 0;
    std::uint32_t batch_extracted = 0;
    std::uint32_t batch_known = 0;
    // Where the batch's time went, for the support log.
    std::uint64_t git_ms = 0;
    std::uint64_t cache_read_ms = 0;
    std::uint64_t facts_ms = 0;
    std::uint64_t score_ms = 0;
    std::uint64_t cache_save_ms = 0;
    // Its connection ends before the store's connection is refreshed.
    std::unique_ptr<store::CachedFactsSaver> saver;
    // If the saver cannot start, the run continues without it. New facts are then not saved, but
    // the scores are unaffected.
    if (auto begun = store::CachedFactsSaver::start(store, repo_id)) saver = std::move(*begun);
    // 300 items go as 0 to 127, 128 to 255 and 256 to 299. Chunks bound how many units have their
    // file contents in memory at the same time.
    for (std::size_t from = 0; from < items.size() && !first_failure; from += kChunkUnits) {
      const std::size_t to = std::min(items.size(), from + kChunkUnits);
      // Three states per slot: empty when cancellation kept the work from starting, an error when
      // preparation failed, otherwise the unit.
      std::vector<std::optional<Expected<PreparedUnit, QualityItemFailure>>> prepared(to - from);
      Clock::time_point phase = Clock::now();
      // Each worker writes only its own slot and reads shared data that nothing changes meanwhile,
      // so no lock is needed. The vector was sized beforehand because growing it would move the
      // slots.
      for_each_parallel(to - from, threads, ctx, [&](std::size_t k) {
        prepared[k] = prepare_unit(root, include_tests, exclude, items[from + k]);
      });
      if (ctx.cancelled()) return unexpected(TemporalQualityError::Cancelled{});
      git_ms += millis_since(phase);
      phase = Clock::now();

      // Each file version the chunk needs and the run has not decoded yet,
      // once: its record read from the cache in one statement and decoded,
      // or, without one, extracted under the snapshot of a unit holding it.
      struct Needed {
        // This pointer and the next lead into the prepared units, which must stay in place until
        // the list is cleared.
        const SnapshotSource* source;
        const std::filesystem::path* snapshot_root;
        std::optional<std::int64_t> row;
        std::optional<std::string> record;
        // The new cache record, filled only when the file had to be extracted.
        std::string fresh;
        Facts facts;
        bool cached = false;
      };
      std::vector<Needed> needed;
      std::unordered_map<std::string, std::size_t> needed_at;
      for (auto& unit : prepared) {
        if (!unit || !*unit) continue;
        for (SnapshotSource& source : (*unit)->sources) {
          std::string key = memo_key(source.path, source.content_key);
          // The assignment is intended: facts found in the memo go straight to the source, and
          // null means they still have to be obtained.
          if ((source.facts = memo.find(key))) {
            // Known before this step began: the parse step's own facts.
            if (counted.insert(key).second) sat::increment(batch_known);
            continue;
          }
          // A second unit with the same file version adds no entry. It receives the facts later
          // through this index, so a version is decoded or extracted once per chunk.
          if (!needed_at.try_emplace(std::move(key), needed.size()).second) continue;
          needed.push_back(Needed{&source, &(*unit)->snapshot_root,
                                  cached_keys.row(source.path, source.content_key), std::nullopt, {}, nullptr, false});
        }
      }
      std::vector<store::CachedFactsKey> keys;
      // Runs parallel to keys and remembers which entry each key belongs to. If entries 0 and 2 of
      // three have a cache row, keyed is {0, 2}, and the second record returned goes to entry 2.
      std::vector<std::size_t> keyed;
      for (std::size_t k = 0; k < needed.size(); ++k) {
        if (!needed[k].row) continue;
        keys.push_back({*needed[k].row, needed[k].source->path, needed[k].source->content_key});
        keyed.push_back(k);
      }
      if (!keys.empty()) {
        store::Session cache_reader = store.session();
        std::vector<std::optional<std::string>> records = store::read_cached_facts(cache_reader, repo_id, keys);
        for (std::size_t k = 0; k < keyed.size(); ++k) needed[keyed[k]].record = std::move(records[k]);
      }
      cache_read_ms += millis_since(phase);
      phase = Clock::now();
      for_each_parallel(needed.size(), threads, ctx, [&](std::size_t k) {
        Needed& need = needed[k];
        // A record that is missing or cannot be decoded leads to extraction below. Because cached
        // then stays false, a new record is saved for it.
        if (need.record) {
          std::optional<CapturedFile> decoded = read_captured_file(*need.record);
          if (decoded) {
            need.facts = scored_part(std::move(*decoded));
            need.cached = true;
            return;
          }
        }
        need.facts = extract_source(*need.snapshot_root, need.source->path, *need.source->content, &need.fresh);
      });
      if (ctx.cancelled()) return unexpected(TemporalQualityError::Cancelled{});
      std::vector<store::CachedFactsRecord> records;
      for (auto& [key, k] : needed_at) {
        Needed& need = needed[k];
        // Extraction declined the file. It is neither counted nor remembered, so a later chunk
        // that needs it will try again.
        if (!need.facts) continue;
        if (counted.insert(key).second) sat::increment(need.cached ? batch_cached : batch_extracted);
        // Must come before the record is moved out below, since it reads the record's length.
        memo.put(key, need.facts, need.record ? need.record->size() : need.fresh.size());
        if (!need.cached) {
          records.push_back({need.source->path, need.source->content_key, std::move(need.fresh)});
        }
      }
      for (auto& unit : prepared) {
        if (!unit || !*unit) continue;
        for (SnapshotSource& source : (*unit)->sources) {
          // Sources served from the memo already have their facts. The rest look up their entry by
          // the same key, so every unit with that file version gets the same result.
          if (source.facts) continue;
          const auto at = needed_at.find(memo_key(source.path, source.content_key));
          if (at != needed_at.end()) source.facts = needed[at->second].facts;
        }
      }
      // The entries point into units that the next phase moves away, so they are dropped first.
      needed.clear();
      facts_ms += millis_since(phase);
      phase = Clock::now();

      for_each_parallel(to - from, threads, ctx, [&](std::size_t k) {
        auto& unit = prepared[k];
        if (!unit || !*unit) return;
        // Uses up both the prepared unit and the item. The loop after this phase therefore reads
        // an item only for units that failed in preparation.
        outputs[from + k] = finish_unit(root, *current, *lookups, std::move(**unit), std::move(items[from + k]));
        // Frees the unit as soon as it is scored instead of at the end of the chunk. The empty
        // slot also tells the loop below that this unit did not fail.
        unit.reset();
      });
      if (ctx.cancelled()) return unexpected(TemporalQualityError::Cancelled{});
      score_ms += millis_since(phase);
      phase = Clock::now();

      for (std::size_t k = 0; k < to - from; ++k) {
        if (prepared[k] && !*prepared[k]) {
          const QualityItemFailure& failure = prepared[k]->error();
          const QualityWorkItem& item = items[from + k];
          if (failure.unit_fault) {
            spdlog::warn("temporal quality parse unit failed project_id={} batch={} parse_unit_id={} language={} "
                         "unit_key={} error={}",
                         project_id, batch, item.unit.parse_unit_id, item.unit.language, item.unit.unit_key,
                         failure.error.display());
            // A failed unit is stored with that status, so it leaves the pending set and cannot
            // keep the loop running.
            failed_units.emplace_back(item.unit.parse_unit_id, "failed");
          } else if (!first_failure) {
            first_failure = failure.error.display();
          }
          continue;
        }
        const std::optional<QualityWorkOutput>& output = outputs[from + k];
        if (!output) continue;
        // A set, because units often share ticks and each tick should count once for the batch.
        processed_ords.insert(output->processed_ords.begin(), output->processed_ords.end());
        batch_rows += output->rows.size();
        if (output->elapsed_ms >= 5000) {
          spdlog::info("temporal quality slow parse unit completed project_id={} batch={} parse_unit_id={} "
                       "language={} unit_key={} files={} span_ticks={} parsed_symbols={} raw_rows={} elapsed_ms={}",
                       project_id, batch, output->unit.parse_unit_id, output->unit.language, output->unit.unit_key,
                       output->unit.files.size(), output->span_tick_count, output->parsed_symbol_count,
                       output->rows.size(), output->elapsed_ms);
        }
      }
      if (saver && !records.empty()) {
        saver->save(std::move(records));
        saver->finish();
        // Read again so that the next chunk's row lookups include the records just saved.
        cached_keys = store::cached_fact_keys(store, repo_id);
      }
      cache_save_ms += millis_since(phase);
      // As each of the chunk's units finished, in item order.
      for (std::size_t k = from; k < to; ++k) {
        std::uint32_t shown = ctx.done;
        // ctx.done rises only after the batch is written, so the position in the batch is added to
        // a copy. With 500 units done, the tenth item shows 510.
        sat::add_to(shown, k + 1);
        ctx.report(shown);
      }
      spdlog::info("temporal quality batch progress project_id={} batch={} batch_done={} supported_units={} "
                   "parse_threads={} raw_rows={} processed_ords={} files_from_cache={} files_extracted={} "
                   "elapsed_ms={}",
                   project_id, batch, to, kept.size(), threads, batch_rows, processed_ords.size(), batch_cached,
                   batch_extracted, millis_since(batch_started));
    }
    saver.reset();
    if (first_failure) return unexpected(TemporalQualityError::Worker{*first_failure});

    // Scores in work-item order, so the stored rows never depend on which
    // worker finished first; the first row per (origin, start) wins.
    std::vector<RawScore> scores;
    std::vector<std::int64_t> completed;
    // Two historical functions can lead to the same current symbol, one by object path and one by
    // file and name. They would then give two rows with the same origin and start.
    std::set<std::pair<std::int64_t, std::int64_t>> keys;
    for (auto& output : outputs) {
      if (!output) continue;
      completed.push_back(output->unit.parse_unit_id);
      for (RawScore& score : output->rows) {
        if (keys.emplace(score.symbol_origin_id, score.valid_from_ord).second) scores.push_back(std::move(score));
      }
    }
    std::sort(completed.begin(), completed.end());
    std::vector<std::pair<std::int64_t, std::string>> statuses;
    for (std::int64_t id : completed) statuses.emplace_back(id, "done");
    // Failed units go into the same write as the completed ones, so the whole batch leaves the
    // pending set together.
    statuses.insert(statuses.end(), failed_units.begin(), failed_units.end());
    const Clock::time_point write_started = Clock::now();
    const std::vector<RawFactIntervalRow> rows = raw_fact_rows(project_id, lineage_id, std::move(scores));
    auto written = write_raw_fact_rows(store, project_id, lineage_id, rows, processed_ords.size(), statuses);
    if (!written) return unexpected(std::move(written).error());
    const std::uint64_t write_ms = millis_since(write_started);

    // Adds completed and failed units. Skipped ones were counted when they were marked.
    sat::add_to(ctx.done, statuses.size());
    ctx.report(ctx.done);
    sat::add_to(counts.parse_units, completed.size());
    sat::add_to(counts.raw_fact_rows, rows.size());
    sat::add_to(counts.intervals_written, *written);
    sat::add_to(counts.files_from_cache, batch_cached);
    sat::add_to(counts.files_extracted, batch_extracted);
    sat::add_to(counts.files_from_parse_step, batch_known);
    spdlog::info("temporal quality batch completed project_id={} lineage_id={} batch={} processed_units={} "
                 "skipped_units={} raw_fact_rows={} intervals_written={} processed_ords={} files_from_parse_step={} "
                 "files_from_cache={} files_extracted={} done_units={} total_units={} git_ms={} cache_read_ms={} "
                 "facts_ms={} score_ms={} cache_save_ms={} write_ms={} elapsed_ms={} run_elapsed_ms={}",
                 project_id, lineage_id, batch, completed.size(), skipped, rows.size(), *written,
                 processed_ords.size(), batch_known, batch_cached, batch_extracted, ctx.done, ctx.total, git_ms,
                 cache_read_ms, facts_ms, score_ms, cache_save_ms, write_ms, millis_since(batch_started),
                 millis_since(run_started));
    // Done after each written batch, once the saver is gone. A failure here ends the run, but the
    // batches already written stay stored.
    if (auto refreshed = store.refresh_connection(); !refreshed) {
      return unexpected(TemporalQualityError::Store{refreshed.error().display()});
    }
  }
  spdlog::info("temporal quality materialize completed project_id={} lineage_id={} elapsed_ms={} parse_units={} "
               "raw_fact_rows={} intervals_written={} files_from_parse_step={} parse_fact_cache_hits={} "
               "files_extracted={}",
               project_id, lineage_id, millis_since(run_started), counts.parse_units, counts.raw_fact_rows,
               counts.intervals_written, counts.files_from_parse_step, counts.files_from_cache,
               counts.files_extracted);
  return counts;
}

}  // namespace tavro::cli::temporal_quality
