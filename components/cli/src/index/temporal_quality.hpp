#pragma once
// Historical per-symbol quality: every pending parse unit is parsed once at
// the commit where it first appeared, its functions are scored at every tick
// where that version was current, and the scores become symbol intervals.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/one_of.hpp"
#include "tavro/store/db.hpp"
#include "tavro/temporal/materialize.hpp"
#include "index/dispatch.hpp"
#include "index/fact_cache.hpp"

namespace tavro::cli::temporal_quality {

struct TemporalQualityError : OneOf<TemporalQualityError> {
  // Each kind but Cancelled carries the lower error's text.
  struct Temporal {
    std::string text;
    std::string display() const { return "temporal: " + text; }
  };
  struct Indexer {
    std::string text;
    std::string display() const { return "indexer: " + text; }
  };
  struct Store {
    std::string text;
    std::string display() const { return "store: " + text; }
  };
  struct Storage {
    std::string text;
    std::string display() const { return "storage: " + text; }
  };
  struct Io {
    std::string text;
    std::string display() const { return "io: " + text; }
  };
  struct Worker {
    std::string text;
    std::string display() const { return "worker: " + text; }
  };
  struct Cancelled {
    std::string display() const { return "cancelled"; }
  };

  using Value = std::variant<Temporal, Indexer, Store, Storage, Io, Worker, Cancelled>;

  TemporalQualityError() = default;
  template <AlternativeOf<TemporalQualityError> T>
  TemporalQualityError(T&& error) : value(std::forward<T>(error)) {}

  Value value{Storage{}};
};

struct TemporalQualityCounts {
  std::uint32_t parse_units = 0;
  std::uint32_t raw_fact_rows = 0;
  std::uint32_t intervals_written = 0;
  // File versions of the parsed units whose facts the parse step of the run
  // held, those read from the parse-fact cache, and those extracted.
  std::uint32_t files_from_parse_step = 0;
  std::uint32_t files_from_cache = 0;
  std::uint32_t files_extracted = 0;
};

// Called on the caller's thread with (units done, units total).
using TemporalQualityProgress = std::function<void(std::uint32_t, std::uint32_t)>;

// One current function or method.
struct CurrentSymbol {
  std::string object_path;
  std::string name;
  std::string rel_path;
  std::int64_t id = 0;
};

struct CurrentSymbols {
  std::unordered_map<std::string, CurrentSymbol> by_object_path;
  std::map<std::pair<std::string, std::string>, CurrentSymbol> by_file_and_name;
  std::set<std::pair<std::string, std::string>> ambiguous_pairs;
};

// Commit times of the lineage.
struct ChurnIndex {
  std::unordered_map<std::int64_t, std::int64_t> tick_times;                // ord -> committed_at
  std::unordered_map<std::string, std::vector<std::int64_t>> change_times;  // path -> sorted times

  static Expected<ChurnIndex, TemporalQualityError> load(store::Store& store, std::int64_t lineage_id);
};

struct HistoricalLookups {
  std::unordered_map<std::string, std::int64_t> file_origins;  // path -> file origin id
  ChurnIndex churn;
};

// One function or method parsed at a historical commit.
struct ParsedSymbol {
  std::string object_path;
  std::string name;
  std::string file_path;  // absolute, under the repository root
  std::string doc;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  std::int32_t nesting = 0;
  std::int32_t loc_physical = 0;
  double halstead_volume = 0.0;
  double side_effect_score = 0.0;
  std::string body_hash;
  double fan_in = 0.0;
  double fan_out = 0.0;
};

// One score row of a symbol at a tick.
struct RawScore {
  // The end of the parse-unit interval the row was scored in; no interval
  // of the row reaches past it.
  std::optional<std::int64_t> unit_valid_to_ord;
  std::optional<double> fan_in;
  std::optional<double> fan_out;
  std::string qname;
  std::string body_hash;
  std::int64_t symbol_id = 0;
  std::int64_t symbol_origin_id = 0;
  std::int64_t file_origin_id = 0;
  std::int64_t valid_from_ord = 0;
  double cyclomatic = 0.0;
  double cognitive = 0.0;
  double nesting = 0.0;
  double halstead_volume = 0.0;
  double loc_physical = 0.0;
  std::string call_graph_algorithm = "static";
  double churn = 0.0;
  double side_effect_score = 0.0;
  double ambiguity_score = 0.0;
  bool call_graph_complete = false;
};

// One row of temporal_symbol_intervals, fields in column order.
struct RawFactIntervalRow {
  std::int64_t project_id = 0;
  std::int64_t lineage_id = 0;
  std::int64_t symbol_origin_id = 0;
  std::int64_t valid_from_ord = 0;
  std::optional<std::int64_t> valid_to_ord;
  std::int64_t symbol_id = 0;
  std::int64_t file_origin_id = 0;
  std::string qname;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  std::int32_t nesting = 0;
  double halstead_volume = 0.0;
  std::int32_t loc_physical = 0;
  std::optional<double> fan_in;
  std::optional<double> fan_out;
  std::optional<std::string> call_graph_algorithm;
  bool call_graph_complete = false;
  double churn = 0.0;
  double side_effect_score = 0.0;
  double ambiguity_score = 0.0;
  std::string body_hash;
  // Not stored: bounds the row's end (see RawScore).
  std::optional<std::int64_t> unit_valid_to_ord;
};

// A tick at which a parse unit became current, with the end of that interval.
struct SpanTick {
  std::int64_t ord = 0;
  std::optional<std::int64_t> valid_to_ord;
  std::string commit_sha;
};

struct QualityWorkItem {
  temporal::PendingParseUnit unit;
  std::vector<SpanTick> span_ticks;
  DetectedLanguage language = DetectedLanguage::Go;
};

struct QualityWorkOutput {
  std::uint64_t elapsed_ms = 0;
  temporal::PendingParseUnit unit;
  std::vector<RawScore> rows;
  std::vector<std::int64_t> processed_ords;
  std::uint32_t span_tick_count = 0;
  std::uint32_t parsed_symbol_count = 0;
};

// A work item that failed. A fault of the unit's own input (an unreadable
// blob, too large a unit, the extractor) marks only that unit "failed"; any
// other fault (temporary folder, module file) ends the run.
struct QualityItemFailure {
  TemporalQualityError error;
  bool unit_fault = false;
};

// Worker count: TAVRO_HISTORICAL_PARSE_THREADS when it is an unsigned
// decimal number (optional "+"; 0 counts as 1), else the processors clamped
// to 1..4.
unsigned historical_parse_threads();
// The same from the variable's value (null when unset) and the processor
// count (0 when unknown).
unsigned historical_parse_threads_from(const char* value, unsigned processors);

std::string rel_path(const std::filesystem::path& root, const std::filesystem::path& path);
bool is_excluded_by_patterns(std::string_view path, const std::vector<std::string>& patterns);

Expected<CurrentSymbols, TemporalQualityError> load_current_symbols(store::Store& store, std::int64_t project_id,
                                                                    const std::filesystem::path& root,
                                                                    std::optional<std::int64_t> branch_id);
Expected<HistoricalLookups, TemporalQualityError> load_historical_lookups(store::Store& store,
                                                                          std::int64_t lineage_id);

// Changes of the path whose time lies in [tick time - 90 days, tick time].
double churn_at(const ChurnIndex& churn, const std::string& path, std::int64_t ord);

std::optional<RawScore> score_symbol(const ParsedSymbol& symbol, std::int64_t ord, const std::filesystem::path& root,
                                     const CurrentSymbols& current, const HistoricalLookups& lookups);

Expected<void, TemporalQualityError> write_go_module_file_from_blobs(
    const std::filesystem::path& folder, const std::unordered_map<std::string, std::string>& blobs,
    const std::string& name, bool write_default);

Expected<QualityWorkOutput, QualityItemFailure> parse_quality_work_item(const std::filesystem::path& root,
                                                                        const CurrentSymbols& current,
                                                                        const HistoricalLookups& lookups,
                                                                        bool include_tests,
                                                                        const std::vector<std::string>& patterns,
                                                                        QualityWorkItem item);

Expected<std::map<std::int64_t, std::vector<SpanTick>>, TemporalQualityError> parse_unit_span_ticks_for_units(
    store::Store& store, const std::vector<std::int64_t>& ids);

std::vector<RawFactIntervalRow> raw_fact_rows(std::int64_t project_id, std::int64_t lineage_id,
                                              std::vector<RawScore> scores);

// Stores a batch in one transaction: its intervals, the run row, and the
// given status of each listed unit. Returns the rows appended.
Expected<std::uint32_t, TemporalQualityError> write_raw_fact_rows(
    store::Store& store, std::int64_t project_id, std::int64_t lineage_id, const std::vector<RawFactIntervalRow>& rows,
    std::size_t processed_ords, const std::vector<std::pair<std::int64_t, std::string>>& unit_statuses);

Expected<TemporalQualityCounts, TemporalQualityError> materialize_temporal_quality(
    store::Store& store, std::int64_t project_id, const std::filesystem::path& root,
    const std::vector<DetectedLanguage>& languages, bool include_tests, const std::vector<std::string>& exclude,
    const TemporalQualityProgress& progress, const std::shared_ptr<std::atomic<bool>>& cancel = nullptr,
    const std::shared_ptr<FactsMemo>& known_facts = nullptr);

}  // namespace tavro::cli::temporal_quality
