#pragma once
// One blocking index run of a workspace: its options, the progress events it
// reports, the outcome of a successful run and the errors that end it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavro/app/error.hpp"
#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/base/one_of.hpp"
#include "tavro/enrich/error.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/error.hpp"

namespace tavro::cli {

// The cancel request of a run: the caller keeps a second handle and sets it
// from any thread; the run only reads it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct IndexOptions {
  std::filesystem::path root;
  std::vector<std::string> exclude;
  std::optional<std::string> name;
  CancelFlag cancel;
  bool include_tests = false;
};

// A (language name, file count) pair.
using LanguageCount = std::pair<std::string, std::uint32_t>;

// One progress event. The variant index is the event's tag.
struct IndexEvent : OneOf<IndexEvent> {
  struct Step {
    std::uint8_t index = 0;
    std::uint8_t total = 0;
    std::string label;
  };
  struct Languages {
    std::vector<std::string> indexed;
    std::vector<std::string> skipped;
  };
  struct Totals {
    std::uint32_t files = 0;
    std::uint32_t commits = 0;
    std::vector<LanguageCount> per_language;
  };
  struct LanguageStarted {
    std::string language;
  };
  struct LanguageFinished {
    std::uint64_t packages = 0;
    std::uint64_t symbols = 0;
    std::uint64_t calls = 0;
    std::uint64_t elapsed_ms = 0;
    std::string language;
  };
  struct ParseProgress {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    std::string language;
  };
  struct GitProgress {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
  };
  struct GitSummary {
    std::uint32_t commits = 0;
    std::uint32_t files = 0;
  };
  struct HistorySummary {
    std::uint32_t parse_units = 0;
    std::uint32_t raw_fact_rows = 0;
    std::uint32_t intervals = 0;
  };
  struct HistoryProgress {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
  };
  struct Notice {
    std::string text;
  };
  struct FunctionCount {
    std::uint32_t functions = 0;
  };
  struct EnrichProgress {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
  };
  struct Scored {
    std::uint32_t pagerank_scored = 0;
    std::uint32_t hotspot_scored = 0;
    std::uint32_t risk_scored = 0;
  };
  struct EmbedProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string kind;  // "doc" or "sig"
  };
  struct EmbedCounts {
    std::uint32_t added = 0;
    std::uint32_t cached = 0;
  };
  struct EmbedNotice {
    std::string text;
  };
  struct Phase {
    std::string title;
  };
  struct Plan {
    std::vector<LanguageCount> per_language;
    std::uint32_t files = 0;
    std::uint32_t commits = 0;
  };
  struct Status {
    float fraction = 0.0F;
    std::string text;
  };

  using Value = std::variant<Step, Languages, Totals, LanguageStarted, LanguageFinished, ParseProgress,
                             GitProgress, GitSummary, HistorySummary, HistoryProgress, Notice, FunctionCount,
                             EnrichProgress, Scored, EmbedProgress, EmbedCounts, EmbedNotice, Phase, Plan,
                             Status>;

  template <AlternativeOf<IndexEvent> T>
  IndexEvent(T&& event) : value(std::forward<T>(event)) {}

  Value value;
};

// Receives every event of a run, one at a time, on the run's thread.
using EventCallback = std::function<void(IndexEvent)>;

struct IndexOutcome {
  bool reused_existing = false;
  std::uint64_t files = 0;
  std::uint64_t packages = 0;
  std::uint64_t symbols = 0;
  std::uint64_t calls = 0;
  std::uint64_t impls = 0;
  std::uint64_t metrics_applied = 0;
  std::uint64_t lcom4_applied = 0;
  std::uint64_t dropped = 0;
  std::vector<std::string> languages_indexed;
  std::vector<std::string> languages_skipped;
  bool temporal_ran = false;
  std::uint32_t temporal_files = 0;
  std::uint32_t temporal_commits = 0;
  bool historical_quality_ran = false;
  std::uint32_t historical_quality_parse_units = 0;
  std::uint32_t historical_quality_raw_fact_rows = 0;
  std::uint32_t historical_quality_intervals_written = 0;
  bool enrichment_ran = false;
  std::uint32_t pagerank_scored = 0;
  std::uint32_t hotspot_scored = 0;
  std::uint32_t risk_scored = 0;
  bool embedding_ran = false;
  std::uint32_t embeddings_added = 0;
  std::uint32_t embeddings_cached = 0;

  // "IndexOutcome { reused_existing: false, files: 3, ... }": every field by
  // name, in declaration order (for logs).
  std::string debug() const;
};

// Writes the outcome as one JSON object with its 25 keys in declaration order.
void write_json(json::Writer& writer, const IndexOutcome& outcome);

// Why a run failed. The variant index is the error's tag.
struct IndexError : OneOf<IndexError> {
  // Each kind's display() is a short technical text for logs.
  struct Store {
    store::StoreError error;
    std::string display() const;
  };
  struct ProjectRegistry {
    app::AppError error;
    std::string display() const;
  };
  struct Enrich {
    enrich::EnrichError error;
    std::string display() const;
  };
  struct EmptyWorkspace {
    std::filesystem::path root;
    std::string display() const;
  };
  struct Cancelled {
    std::string display() const;
  };
  struct AlreadyRunning {
    std::int64_t pid = 0;
    std::int64_t acquired_at = 0;
    std::string display() const;
  };
  struct UnreadableStore {
    std::string display() const;
  };
  struct IndexBusy {
    std::string display() const;
  };
  struct DiskFull {
    std::string display() const;
  };
  struct PermissionDenied {
    std::string display() const;
  };
  struct StoreReadOnly {
    std::string display() const;
  };

  using Value = std::variant<Store, ProjectRegistry, Enrich, EmptyWorkspace, Cancelled, AlreadyRunning,
                             UnreadableStore, IndexBusy, DiskFull, PermissionDenied, StoreReadOnly>;

  IndexError() = default;
  template <AlternativeOf<IndexError> T>
  IndexError(T&& error) : value(std::forward<T>(error)) {}

  // The sentence shown to people; depends on the variant alone.
  std::string user_message() const;

  Value value;
};

// Maps a store failure to the fixed user-facing kinds (busy, disk full,
// permission, read-only, unreadable); anything else stays whole in Store.
IndexError classify_store_error(store::StoreError error);

// The keyword rules behind classify_store_error, over an error text.
std::optional<IndexError> classify_storage_error_text(std::string_view text);

// Why the embedding step stopped early.
struct EmbedSkip : OneOf<EmbedSkip> {
  struct ModelNotFound {
    std::vector<std::string> searched;
  };
  struct Cancelled {};
  struct Failed {
    std::string text;
  };

  using Value = std::variant<ModelNotFound, Cancelled, Failed>;

  EmbedSkip() = default;
  template <AlternativeOf<EmbedSkip> T>
  EmbedSkip(T&& skip) : value(std::forward<T>(skip)) {}

  Value value;
};

// Shares of steps 1 to 5 (parsing, git history, computing scores, historical
// quality, embeddings) in the overall progress fraction; they sum to 1.
using StepWeights = std::array<float, 5>;

// The weights with and without a usable embedding model.
StepWeights step_weights(bool model_available);

// One blocking index run. Events go to `on_event` synchronously.
Expected<IndexOutcome, IndexError> run_index_with_events(const IndexOptions& options, const EventCallback& on_event);

// run_index_with_events printing every event with print_event.
Expected<IndexOutcome, IndexError> run_index(const IndexOptions& options);

// The work of a run once the store is open, the project registered and locked
// and the index marked running: clear, scan and the five steps.
Expected<IndexOutcome, IndexError> run_index_inner(store::Store& store, std::int64_t project_id,
                                                   const std::filesystem::path& root, const IndexOptions& options,
                                                   const EventCallback& on_event);

// Verbose progress: the text of one event (several lines joined by '\n'), or
// nothing for pure progress events.
std::optional<std::string> event_text(const IndexEvent& event);
// Writes event_text and a newline to stderr in one locked write.
void print_event(IndexEvent event);

// Status texts for progress displays.
std::string label_parse(std::string_view language, std::uint32_t done, std::uint32_t total);
std::string label_enrich(std::uint32_t done, std::uint32_t total);
std::string label_git(std::uint32_t done, std::uint32_t total);

// The outcome of an unchanged index, counted from the store.
Expected<IndexOutcome, store::StoreError> existing_index_outcome(store::Store& store, std::int64_t project_id);
std::uint32_t count_temporal_lineage_files(store::Store& store, std::int64_t project_id);
std::uint32_t count_temporal_lineage_ticks(store::Store& store, std::int64_t project_id);

// Thins out the progress events of the git history step.
struct Throttle {
  std::chrono::steady_clock::time_point last;
  std::chrono::milliseconds min_interval{100};
  std::uint32_t every = 10;
  std::uint32_t count = 0;

  static Throttle make();
  bool allow();
};

// The git history progress callback: (done, total) -> throttled GitProgress
// and Status events with the fraction base + span * done / total.
std::function<void(std::uint32_t, std::uint32_t)> history_progress_callback(const EventCallback& on_event,
                                                                            float base, float span);

// TAVRO_INLINE_HISTORY_COMMITS: the number of commits a run materialises, or
// nothing for no limit.
std::optional<std::size_t> inline_history_commit_limit();

// TAVRO_INDEX_BATCH_FILES: files per store transaction (default 32).
std::size_t index_batch_files();

// Reopens the store connection after a heavy phase to give memory back.
Expected<void, IndexError> refresh_store_after_heavy_phase(store::Store& store, std::string_view phase);

}  // namespace tavro::cli
