// The materialisation run: ticks, changes, file origins and intervals,
// parse units and their intervals, and the head seeding of symbol
// intervals. A batch's rows are gathered in memory and written set-based
// in one transaction at the batch's end; the run's maps mirror the store's
// open intervals, so a commit reads nothing from the store.
#include "tavro/temporal/materialize.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "commit_log_data.hpp"
#include "line_counts.hpp"
#include "sql.hpp"
#include "stage.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/base/sha256.hpp"
#include "commit_reader.hpp"
#include "tavro/temporal/repo.hpp"

namespace tavro::temporal {
namespace {

using Clock = std::chrono::steady_clock;
using store::StoreError;
namespace engine = store::engine;

constexpr std::size_t kDefaultBatch = 100;
constexpr const char* kParserVersion = "git-tree-v1";

TemporalError storage(const StoreError& error) { return TemporalError::Storage{error.display()}; }

std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Information events under the history library's own target.
template <class... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  auto base = spdlog::default_logger();
  if (!base) return;
  spdlog::logger logger("tavro_temporal", base->sinks().begin(), base->sinks().end());
  logger.set_level(base->level());
  logger.info(format, std::forward<Args>(args)...);
}

duckdb::Value big(std::int64_t value) { return duckdb::Value::BIGINT(value); }
duckdb::Value text(const std::string& value) { return duckdb::Value(value); }

// The first column of the first row, none without a row or for NULL.
Expected<std::optional<duckdb::Value>, StoreError> single(duckdb::Connection& conn, const char* statement,
                                                          duckdb::vector<duckdb::Value> params) {
  auto result = engine::execute(conn, statement, std::move(params));
  if (!result) return unexpected(std::move(result).error());
  if ((*result)->RowCount() == 0) return std::optional<duckdb::Value>();
  duckdb::Value value = (*result)->GetValue(0, 0);
  if (value.IsNull()) return std::optional<duckdb::Value>();
  return std::optional<duckdb::Value>(std::move(value));
}

// The number of rows a write statement changed.
Expected<std::uint64_t, StoreError> changed_rows(duckdb::Connection& conn, const char* statement,
                                                 duckdb::vector<duckdb::Value> params) {
  auto result = engine::execute(conn, statement, std::move(params));
  if (!result) return unexpected(std::move(result).error());
  if ((*result)->RowCount() == 0) return std::uint64_t{0};
  const duckdb::Value value = (*result)->GetValue(0, 0);
  return value.IsNull() ? std::uint64_t{0} : static_cast<std::uint64_t>(value.GetValue<std::int64_t>());
}

std::string unit_hash(const ParseUnit& unit, const std::vector<PendingParseUnitFile>& files) {
  sha256::Hasher hasher;
  const char zero = '\0';
  hasher.update(unit.language);
  hasher.update(&zero, 1);
  hasher.update(unit.unit_key);
  hasher.update(&zero, 1);
  for (const PendingParseUnitFile& file : files) {
    hasher.update(file.path);
    hasher.update(&zero, 1);
    hasher.update(file.content_hash);
    hasher.update(&zero, 1);
  }
  return sha256::hex(hasher.finish());
}

bool has_go_extension(const std::string& path) {
  if (path.size() < 3) return false;
  const std::string tail = path.substr(path.size() - 3);
  return tail[0] == '.' && (tail[1] == 'g' || tail[1] == 'G') && (tail[2] == 'o' || tail[2] == 'O');
}

using UnitKey = std::pair<ParseUnit, std::string>;  // unit and unit hash

// The run's in-memory state (loaded once, then kept in step with its writes).
struct RunState {
  std::int64_t project_id = 0;
  std::int64_t lineage_id = 0;
  std::unordered_map<std::string, std::int64_t> origin_of_path;
  std::int64_t next_origin = 1;
  std::unordered_map<std::int64_t, std::string> open_file_hash;  // origin -> blob id
  std::map<ParseUnit, std::string> open_unit_hash;                // unit -> unit hash
  std::map<std::string, std::vector<PendingParseUnitFile>> go_files;  // directory -> sorted files
  std::unordered_set<std::int64_t> symbol_origins;  // file origins with open symbol intervals
  bool rows_past_resume = false;  // ticks or intervals stored after the resume ord
  // The ids of the project's stored changes and parse units: a stored one
  // keeps its row, so only the others are inserted.
  std::unordered_map<std::string, std::int64_t> change_ids;  // commit sha -> id
  std::map<UnitKey, std::int64_t> unit_ids;
  std::unordered_set<std::string> changed_paths;
  MaterializeStats stats;
};

// The rows one batch writes.
struct BatchRows {
  struct Change {
    std::string sha;
    GitHeader header;
  };
  struct Tick {
    std::int64_t ord;
    std::string sha;
  };
  struct FileChange {
    std::string sha;
    std::string path;
    char status;
    std::shared_ptr<PendingLineCounts> lines;  // the commit's counts, this entry's at `entry`
    std::size_t entry;
  };
  struct Origin {
    std::int64_t origin;
    std::string path;
  };
  struct OriginClose {
    std::int64_t origin;
    std::int64_t ord;
  };
  struct FileInterval {
    std::int64_t origin;
    std::int64_t from;
    std::optional<std::int64_t> to;
    std::string path;
    std::string hash;
  };
  struct Unit {
    ParseUnit unit;
    std::string hash;
    std::vector<PendingParseUnitFile> files;
  };
  struct UnitClose {
    ParseUnit unit;
    std::int64_t ord;
  };
  struct UnitInterval {
    ParseUnit unit;
    std::string hash;
    std::int64_t from;
    std::optional<std::int64_t> to;
  };

  std::vector<Change> changes;
  std::vector<Tick> ticks;
  std::vector<FileChange> file_changes;
  std::vector<Origin> origins;
  std::vector<OriginClose> file_closes;    // intervals opened before the batch
  std::vector<OriginClose> symbol_closes;  // the first closing tick of each origin
  std::vector<FileInterval> file_intervals;
  std::unordered_map<std::int64_t, std::size_t> open_file_interval;  // origin -> index in file_intervals
  std::vector<Unit> units;
  std::set<std::pair<ParseUnit, std::string>> unit_seen;
  std::vector<UnitClose> unit_closes;  // intervals opened before the batch
  std::vector<UnitInterval> unit_intervals;
  std::map<ParseUnit, std::size_t> open_unit_interval;  // unit -> index in unit_intervals
};

// --- Loading the maps --------------------------------------------------------

Expected<void, StoreError> load_maps(duckdb::Connection& conn, RunState& run) {
  const duckdb::vector<duckdb::Value> lineage{big(run.lineage_id)};
  {
    auto rows = engine::execute(conn, sql::kSelectFileOrigins, lineage);
    if (!rows) return unexpected(std::move(rows).error());
    std::int64_t largest = 0;
    for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
      const std::int64_t origin = (*rows)->GetValue(0, i).GetValue<std::int64_t>();
      run.origin_of_path[(*rows)->GetValue(1, i).ToString()] = origin;
      largest = std::max(largest, origin);
    }
    run.next_origin = largest + 1;
  }
  {
    auto rows = engine::execute(conn, sql::kSelectOpenFileIntervals, lineage);
    if (!rows) return unexpected(std::move(rows).error());
    for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
      run.open_file_hash[(*rows)->GetValue(0, i).GetValue<std::int64_t>()] = (*rows)->GetValue(1, i).ToString();
    }
  }
  {
    auto rows = engine::execute(conn, sql::kSelectOpenParseUnits, lineage);
    if (!rows) return unexpected(std::move(rows).error());
    for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
      std::string language = (*rows)->GetValue(0, i).ToString();
      if (language != "go" && language != "rust" && language != "python" && language != "typescript") {
        language = "unknown";
      }
      run.open_unit_hash[ParseUnit{std::move(language), (*rows)->GetValue(1, i).ToString()}] =
          (*rows)->GetValue(2, i).ToString();
    }
  }
  {
    auto rows = engine::execute(conn, sql::kSelectChangeIds, {big(run.project_id)});
    if (!rows) return unexpected(std::move(rows).error());
    for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
      run.change_ids[(*rows)->GetValue(0, i).ToString()] = (*rows)->GetValue(1, i).GetValue<std::int64_t>();
    }
  }
  {
    auto rows = engine::execute(conn, sql::kSelectUnitIds, {big(run.project_id)});
    if (!rows) return unexpected(std::move(rows).error());
    for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
      run.unit_ids[UnitKey{ParseUnit{(*rows)->GetValue(0, i).ToString(), (*rows)->GetValue(1, i).ToString()},
                           (*rows)->GetValue(2, i).ToString()}] = (*rows)->GetValue(3, i).GetValue<std::int64_t>();
    }
  }
  {
    auto rows = engine::execute(conn, sql::kSelectOpenSymbolOrigins, lineage);
    if (!rows) return unexpected(std::move(rows).error());
    for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
      run.symbol_origins.insert((*rows)->GetValue(0, i).GetValue<std::int64_t>());
    }
  }
  {
    auto rows = engine::execute(conn, sql::kSelectOpenGoFiles, lineage);
    if (!rows) return unexpected(std::move(rows).error());
    for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) {
      run.go_files[(*rows)->GetValue(0, i).ToString()].push_back(
          PendingParseUnitFile{(*rows)->GetValue(1, i).ToString(), (*rows)->GetValue(2, i).ToString()});
    }
  }
  return {};
}

// --- File origins and intervals ---------------------------------------------

void close_file_interval(RunState& run, BatchRows& batch, std::int64_t origin, std::int64_t ord) {
  if (run.open_file_hash.erase(origin) == 0) return;
  sat::increment(run.stats.file_intervals_closed);
  if (auto it = batch.open_file_interval.find(origin); it != batch.open_file_interval.end()) {
    batch.file_intervals[it->second].to = ord;
    batch.open_file_interval.erase(it);
  } else {
    batch.file_closes.push_back(BatchRows::OriginClose{origin, ord});
  }
  // Symbol intervals are only opened at the run's end, so the open ones of
  // the origin all predate the run and close at its first closing tick.
  if (run.symbol_origins.erase(origin) != 0) {
    batch.symbol_closes.push_back(BatchRows::OriginClose{origin, ord});
  }
}

// The commit's row for one path it changed; its line counts are entry
// `index` of the commit's pending counts.
void record_file_change(BatchRows& batch, const std::string& sha, const ChangedEntry& entry,
                        const std::shared_ptr<PendingLineCounts>& lines, std::size_t index) {
  batch.file_changes.push_back(BatchRows::FileChange{sha, entry.path, entry.status, lines, index});
}

void apply_file_entry(RunState& run, BatchRows& batch, std::int64_t ord, const ChangedEntry& entry) {
  if (!entry.blob_id) {
    if (auto it = run.origin_of_path.find(entry.path); it != run.origin_of_path.end()) {
      close_file_interval(run, batch, it->second, ord);
    }
    return;
  }
  auto [it, created] = run.origin_of_path.emplace(entry.path, run.next_origin);
  const std::int64_t origin = it->second;
  if (created) {
    ++run.next_origin;
    batch.origins.push_back(BatchRows::Origin{origin, entry.path});
  }
  if (auto open = run.open_file_hash.find(origin); open != run.open_file_hash.end()) {
    if (open->second == *entry.blob_id) return;
    close_file_interval(run, batch, origin, ord);
  }
  batch.open_file_interval[origin] = batch.file_intervals.size();
  batch.file_intervals.push_back(BatchRows::FileInterval{origin, ord, std::nullopt, entry.path, *entry.blob_id});
  run.open_file_hash[origin] = *entry.blob_id;
  sat::increment(run.stats.file_intervals_opened);
}

// --- Parse units --------------------------------------------------------------

void apply_go_change(RunState& run, const ChangedEntry& entry) {
  if (!has_go_extension(entry.path)) return;
  const std::string dir = parent_dir(entry.path);
  auto& files = run.go_files[dir];
  auto it = std::lower_bound(files.begin(), files.end(), entry.path,
                             [](const PendingParseUnitFile& f, const std::string& p) { return f.path < p; });
  const bool found = it != files.end() && it->path == entry.path;
  if (found) {
    if (entry.blob_id) {
      it->content_hash = *entry.blob_id;
    } else {
      files.erase(it);
    }
  } else if (entry.blob_id) {
    files.insert(it, PendingParseUnitFile{entry.path, *entry.blob_id});
  }
  if (files.empty()) run.go_files.erase(dir);
}

void close_unit_interval(RunState& run, BatchRows& batch, const ParseUnit& unit, std::int64_t ord) {
  if (run.open_unit_hash.erase(unit) == 0) return;
  sat::increment(run.stats.parse_unit_intervals_closed);
  if (auto it = batch.open_unit_interval.find(unit); it != batch.open_unit_interval.end()) {
    batch.unit_intervals[it->second].to = ord;
    batch.open_unit_interval.erase(it);
  } else {
    batch.unit_closes.push_back(BatchRows::UnitClose{unit, ord});
  }
}

// What a commit's processing reads from the repository: its header, the
// paths that differ from the previous commit of the run (which move the
// intervals), the paths the commit itself changed when they differ from
// those with the lines each of them adds and deletes, and the blob ids at the commit of the touched single-file units
// that are not among its non-deleted entries.
struct CommitRead {
  GitHeader header;
  std::vector<ChangedEntry> entries;
  std::optional<std::vector<ChangedEntry>> own_changes;
  std::shared_ptr<PendingLineCounts> lines;  // of the paths the commit itself changed
  std::map<std::string, std::optional<std::string>> unit_blobs;  // unit key -> blob id
};

// The commit a commit's own changes are measured against: its first parent
// when that is on the lineage, as git log shows a commit; otherwise the
// previous commit of the run, so that commits left out by a limit are
// covered by the oldest kept one. Empty for a root commit.
Expected<std::optional<std::string>, TemporalError> own_base(Repo& repo, const std::string& sha,
                                                             const std::optional<std::string>& previous,
                                                             const std::unordered_set<std::string>& on_lineage) {
  auto oid = commit_reader::parse_sha(sha);
  if (!oid) return unexpected(TemporalError::Git{"invalid sha " + sha + ": " + oid.error()});
  auto commit = commit_reader::read_commit(repo, *oid);
  if (!commit) return unexpected(TemporalError::Git{"find commit " + sha + ": " + commit.error().message});
  if (commit->parents.empty()) return std::optional<std::string>();
  std::string parent = commit_reader::sha_text(commit->parents.front());
  if (on_lineage.count(parent) != 0) return std::optional<std::string>(std::move(parent));
  return previous;
}

// The reading from the run's commit log when the commit follows its first
// parent (a linear stretch of history): the header and the changes the log
// holds, which then serve both the intervals and the commit's own changes.
// None when the log cannot serve it, so the commit is read on its own.
Expected<std::optional<CommitRead>, TemporalError> read_from_log(Repo& repo, CommitLog::Data* log,
                                                                 const std::string& sha,
                                                                 const std::optional<std::string>& previous) {
  if (log == nullptr || !previous) return std::optional<CommitRead>();
  auto it = log->index_of_sha.find(sha);
  if (it == log->index_of_sha.end()) return std::optional<CommitRead>();
  LoggedCommit& logged = log->newest_first[it->second];
  if (logged.commit.parents.empty() || commit_reader::sha_text(logged.commit.parents.front()) != *previous) {
    return std::optional<CommitRead>();
  }
  auto changes = first_parent_changes(repo, *log, logged);
  if (!changes) return unexpected(TemporalError::Git{"diff " + *previous + "->" + sha + ": " + changes.error()});
  CommitRead read{commit_reader::header_of(logged.commit), regular_entries(**changes), std::nullopt, {}, {}};
  logged.first_parent.reset();  // read once; the memory goes back
  return std::optional<CommitRead>(std::move(read));
}

Expected<CommitRead, TemporalError> read_commit(Repo& repo, const std::filesystem::path& root, const std::string& sha,
                                                const std::optional<std::string>& previous,
                                                const std::unordered_set<std::string>& on_lineage,
                                                CommitLog::Data* log) {
  auto logged = read_from_log(repo, log, sha, previous);
  if (!logged) return unexpected(std::move(logged).error());
  const bool follows_first_parent = logged->has_value();
  CommitRead read;
  if (follows_first_parent) {
    read = std::move(**logged);
  } else {
    auto header = git_show_header(repo, sha);
    if (!header) return unexpected(std::move(header).error());
    auto entries = previous ? git_diff_entries(repo, *previous, sha) : git_tree_entries(repo, sha);
    if (!entries) return unexpected(std::move(entries).error());
    read = CommitRead{std::move(*header), std::move(*entries), std::nullopt, {}, {}};
  }
  // A commit that follows its first parent has that parent, on the lineage,
  // as the base of its own changes: they are its entries.
  if (previous && !follows_first_parent) {
    auto base = own_base(repo, sha, previous, on_lineage);
    if (!base) return unexpected(std::move(base).error());
    if (*base != previous) {
      auto own = *base ? git_diff_entries(repo, **base, sha) : git_tree_entries(repo, sha);
      if (!own) return unexpected(std::move(own).error());
      read.own_changes = std::move(*own);
    }
  }
  read.lines = std::make_shared<PendingLineCounts>(repo, root, read.own_changes ? *read.own_changes : read.entries);
  std::set<ParseUnit> touched;
  std::unordered_set<std::string> kept;
  for (const ChangedEntry& entry : read.entries) {
    if (auto unit = parse_unit_for_path(entry.path)) touched.insert(std::move(*unit));
    if (entry.blob_id) kept.insert(entry.path);
  }
  for (const ParseUnit& unit : touched) {
    if (unit.language == "go" || kept.count(unit.unit_key) != 0) continue;
    auto blob = git_blob_hash(repo, sha, unit.unit_key);
    if (!blob) return unexpected(std::move(blob).error());
    read.unit_blobs[unit.unit_key] = std::move(*blob);
  }
  return read;
}

// Reads the run's commits in order on a thread of its own, with its own
// repository handle, at most `ahead` commits before the run takes them, so
// that reading the next batch overlaps writing this one. A failed read ends
// the reading; the run meets the error at that commit.
class ReadAhead {
 public:
  // `on_lineage`: the commits of the lineage's stored ticks.
  // `log`: the run's commit log, or null; only the reading thread uses it
  // while the reading lasts.
  ReadAhead(std::filesystem::path root, const std::vector<std::string>& commits, std::optional<std::string> previous,
            std::unordered_set<std::string> on_lineage, std::size_t ahead, std::shared_ptr<CommitLog::Data> log)
      : ahead_(std::max<std::size_t>(ahead, 1)),
        on_lineage_(std::move(on_lineage)),
        log_(std::move(log)),
        thread_([this, root = std::move(root), &commits, previous = std::move(previous)]() mutable {
          read_all(root, commits, std::move(previous));
        }) {}
  ~ReadAhead() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next commit's reading, waiting for it when needed.
  Expected<CommitRead, TemporalError> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty(); });
    Expected<CommitRead, TemporalError> read = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return read;
  }

 private:
  void read_all(const std::filesystem::path& root, const std::vector<std::string>& commits,
                std::optional<std::string> previous) {
    auto repo = open_repo(root);
    for (const std::string& sha : commits) {
      Expected<CommitRead, TemporalError> read =
          repo ? read_commit(*repo, root, sha, previous, on_lineage_, log_.get())
               : Expected<CommitRead, TemporalError>(unexpected(repo.error()));
      const bool failed = !read;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || ready_.size() < ahead_; });
      if (stop_) return;
      ready_.push_back(std::move(read));
      changed_.notify_all();
      if (failed) return;
      on_lineage_.insert(sha);
      previous = sha;
    }
  }

  const std::size_t ahead_;
  std::unordered_set<std::string> on_lineage_;  // the reading thread's own
  std::shared_ptr<CommitLog::Data> log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Expected<CommitRead, TemporalError>> ready_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

void materialize_units(RunState& run, BatchRows& batch, std::int64_t ord, const std::set<ParseUnit>& touched,
                       const std::unordered_map<std::string, std::string>& blob_of_path,
                       const std::map<std::string, std::optional<std::string>>& unit_blobs) {
  for (const ParseUnit& unit : touched) {
    std::vector<PendingParseUnitFile> files;
    if (unit.language == "go") {
      if (auto it = run.go_files.find(unit.unit_key); it != run.go_files.end()) files = it->second;
    } else if (auto it = blob_of_path.find(unit.unit_key); it != blob_of_path.end()) {
      files.push_back(PendingParseUnitFile{unit.unit_key, it->second});
    } else if (auto blob = unit_blobs.find(unit.unit_key); blob != unit_blobs.end() && blob->second) {
      files.push_back(PendingParseUnitFile{unit.unit_key, *blob->second});
    }
    if (files.empty()) {
      close_unit_interval(run, batch, unit, ord);
      continue;
    }
    std::string hash = unit_hash(unit, files);
    if (auto open = run.open_unit_hash.find(unit); open != run.open_unit_hash.end()) {
      if (open->second == hash) {
        sat::increment(run.stats.parse_unit_cache_hits);
        continue;
      }
      close_unit_interval(run, batch, unit, ord);
    }
    if (batch.unit_seen.emplace(unit, hash).second) batch.units.push_back(BatchRows::Unit{unit, hash, files});
    batch.open_unit_interval[unit] = batch.unit_intervals.size();
    batch.unit_intervals.push_back(BatchRows::UnitInterval{unit, hash, ord, std::nullopt});
    run.open_unit_hash[unit] = std::move(hash);
    sat::increment(run.stats.parse_unit_intervals_opened);
  }
}

// --- One commit ---------------------------------------------------------------

void process_commit(RunState& run, BatchRows& batch, const std::string& sha, CommitRead read, std::int64_t ord) {
  batch.changes.push_back(BatchRows::Change{sha, std::move(read.header)});
  batch.ticks.push_back(BatchRows::Tick{ord, sha});

  std::set<ParseUnit> touched;
  for (const ChangedEntry& entry : read.entries) {
    if (auto unit = parse_unit_for_path(entry.path)) touched.insert(std::move(*unit));
    apply_go_change(run, entry);
  }
  std::unordered_map<std::string, std::string> blob_of_path;
  for (const ChangedEntry& entry : read.entries) {
    apply_file_entry(run, batch, ord, entry);
    if (entry.blob_id) blob_of_path[entry.path] = *entry.blob_id;
  }
  const std::vector<ChangedEntry>& own = read.own_changes ? *read.own_changes : read.entries;
  for (std::size_t i = 0; i < own.size(); ++i) {
    run.changed_paths.insert(own[i].path);
    record_file_change(batch, sha, own[i], read.lines, i);
  }
  materialize_units(run, batch, ord, touched, blob_of_path, read.unit_blobs);
}

// --- Writing a batch ------------------------------------------------------------

Expected<std::uint64_t, StoreError> seed_open_symbol_intervals_at_head(duckdb::Connection& conn, std::int64_t project,
                                                                       std::int64_t lineage, std::int64_t ord) {
  auto branch = single(conn, sql::kSelectNewestBranch, {big(project)});
  if (!branch) return unexpected(std::move(branch).error());
  if (!*branch) return std::uint64_t{0};
  auto root = single(conn, sql::kSelectProjectRoot, {big(project)});
  if (!root) return unexpected(std::move(root).error());
  const duckdb::Value root_path = *root ? duckdb::Value((*root)->ToString()) : duckdb::Value(duckdb::LogicalType::VARCHAR);
  return changed_rows(conn, sql::kSeedSymbolIntervals,
                      {big(project), big(lineage), big(kSymbolOriginBase), big(ord),
                       big((*branch)->GetValue<std::int64_t>()), root_path});
}

Expected<void, StoreError> write_materialization_checkpoint(duckdb::Connection& conn, std::int64_t project,
                                                            std::int64_t lineage, std::int64_t last_ord) {
  auto change = single(conn, sql::kSelectTickChange, {big(lineage), big(last_ord)});
  if (!change) return unexpected(std::move(change).error());
  const duckdb::Value change_id = *change ? **change : duckdb::Value(duckdb::LogicalType::BIGINT);
  const std::int64_t now = std::max<std::int64_t>(platform::unix_seconds(), 0);
  TAVRO_TRY(engine::execute(conn, sql::kUpsertMaterialization,
                            {big(lineage), big(project), big(last_ord), change_id, big(now)}));
  return {};
}

// `count` new ids of the generic id sequence, ascending.
Expected<std::vector<std::int64_t>, StoreError> next_ids(duckdb::Connection& conn, std::size_t count) {
  std::vector<std::int64_t> ids;
  if (count == 0) return ids;
  auto rows = engine::execute(conn, sql::kNextIds, {big(static_cast<std::int64_t>(count))});
  if (!rows) return unexpected(std::move(rows).error());
  ids.reserve(count);
  for (duckdb::idx_t i = 0; i < (*rows)->RowCount(); ++i) ids.push_back((*rows)->GetValue(0, i).GetValue<std::int64_t>());
  return ids;
}

// Inserts the batch's commits that are not stored yet and learns their ids;
// tells whether any commit of the batch was stored before. Every commit of
// the batch draws an id, as an insert-or-ignore of them all would, so the
// ids given do not depend on which were stored.
Expected<bool, StoreError> write_changes(duckdb::Connection& conn, RunState& run, const BatchRows& batch) {
  auto ids = next_ids(conn, batch.changes.size());
  if (!ids) return unexpected(std::move(ids).error());
  struct Fresh {
    std::int64_t id;
    const BatchRows::Change* change;
  };
  std::vector<Fresh> fresh;
  for (std::size_t i = 0; i < batch.changes.size(); ++i) {
    const BatchRows::Change& change = batch.changes[i];
    if (run.change_ids.emplace(change.sha, (*ids)[i]).second) fresh.push_back(Fresh{(*ids)[i], &change});
  }
  TAVRO_TRY(stage::run(conn, sql::kInsertChanges, fresh, [&](duckdb::BaseAppender& a, const Fresh& r) {
    a.Append<std::int64_t>(r.id);
    a.Append<std::int64_t>(run.project_id);
    stage::text(a, r.change->sha);
    stage::optional_text(a, r.change->header.author_name);
    stage::optional_text(a, r.change->header.author_email);
    stage::optional_int(a, r.change->header.author_time);
    stage::optional_int(a, r.change->header.commit_time);
    stage::optional_text(a, r.change->header.subject);
  }));
  return fresh.size() != batch.changes.size();
}

// Inserts the batch's unit contents that are not stored yet and learns their
// ids, drawing an id for each as `write_changes` does; `stored_before`
// learns the others.
Expected<void, StoreError> write_units(duckdb::Connection& conn, RunState& run, const BatchRows& batch,
                                       std::set<UnitKey>& stored_before) {
  auto ids = next_ids(conn, batch.units.size());
  if (!ids) return unexpected(std::move(ids).error());
  struct Fresh {
    std::int64_t id;
    const BatchRows::Unit* unit;
  };
  std::vector<Fresh> fresh;
  for (std::size_t i = 0; i < batch.units.size(); ++i) {
    const BatchRows::Unit& unit = batch.units[i];
    UnitKey key{unit.unit, unit.hash};
    if (run.unit_ids.count(key) != 0) {
      stored_before.insert(std::move(key));
      continue;
    }
    run.unit_ids.emplace(std::move(key), (*ids)[i]);
    fresh.push_back(Fresh{(*ids)[i], &unit});
  }
  return stage::run(conn, sql::kInsertUnits, fresh, [&](duckdb::BaseAppender& a, const Fresh& r) {
    a.Append<std::int64_t>(r.id);
    a.Append<std::int64_t>(run.project_id);
    stage::text(a, r.unit->unit.language);
    stage::text(a, r.unit->unit.unit_key);
    stage::text(a, r.unit->hash);
  });
}

// Writes the batch's rows; returns the symbol intervals its closings ended.
Expected<std::uint64_t, StoreError> write_batch(duckdb::Connection& conn, RunState& run,
                                                const BatchRows& batch) {
  const std::int64_t project = run.project_id;
  const std::int64_t lineage = run.lineage_id;
  using B = BatchRows;
  auto changes_stored_before = write_changes(conn, run, batch);
  if (!changes_stored_before) return unexpected(std::move(changes_stored_before).error());
  const auto& changes = run.change_ids;
  // A row of this batch can meet a stored one only when the lineage holds
  // rows past the resume ord or a commit of the batch was stored before
  // (new change ids have no rows; origins are numbered after the stored
  // ones); otherwise the inserts need no insert-or-ignore clause.
  const bool may_conflict = run.rows_past_resume || *changes_stored_before;
  TAVRO_TRY(stage::run(conn, sql::kInsertTicks, batch.ticks, [&](duckdb::BaseAppender& a, const B::Tick& r) {
    a.Append<std::int64_t>(project);
    a.Append<std::int64_t>(lineage);
    a.Append<std::int64_t>(r.ord);
    a.Append<std::int64_t>(changes.at(r.sha));
    stage::text(a, r.sha);
  }, may_conflict));
  TAVRO_TRY(stage::run(conn, sql::kInsertFileChanges, batch.file_changes,
                       [&](duckdb::BaseAppender& a, const B::FileChange& r) {
                         a.Append<std::int64_t>(project);
                         a.Append<std::int64_t>(changes.at(r.sha));
                         stage::text(a, r.path);
                         stage::text(a, std::string(1, r.status));
                         const LineCounts lines = r.lines->at(r.entry);
                         a.Append<std::int64_t>(lines.additions);
                         a.Append<std::int64_t>(lines.deletions);
                       }, may_conflict));
  TAVRO_TRY(stage::run(conn, sql::kInsertOrigins, batch.origins, [&](duckdb::BaseAppender& a, const B::Origin& r) {
    a.Append<std::int64_t>(project);
    a.Append<std::int64_t>(lineage);
    a.Append<std::int64_t>(r.origin);
    stage::text(a, r.path);
  }, may_conflict));
  TAVRO_TRY(stage::run(conn, sql::kCloseFileIntervals, batch.file_closes,
                       [&](duckdb::BaseAppender& a, const B::OriginClose& r) {
                         a.Append<std::int64_t>(lineage);
                         a.Append<std::int64_t>(r.origin);
                         a.Append<std::int64_t>(r.ord);
                       }));
  std::uint64_t symbols_closed = 0;
  if (!batch.symbol_closes.empty()) {
    TAVRO_TRY(stage::fill(conn, sql::kOriginCloseStage, batch.symbol_closes,
                          [](duckdb::BaseAppender& a, const B::OriginClose& r) {
                            a.Append<std::int64_t>(r.origin);
                            a.Append<std::int64_t>(r.ord);
                          }));
    auto closed = changed_rows(conn, sql::kCloseSymbolIntervals, {big(lineage)});
    if (!closed) return unexpected(std::move(closed).error());
    symbols_closed = *closed;
    TAVRO_TRY(stage::drop(conn, sql::kOriginCloseStage));
  }
  TAVRO_TRY(stage::run(conn, sql::kInsertFileIntervals, batch.file_intervals,
                       [&](duckdb::BaseAppender& a, const B::FileInterval& r) {
                         a.Append<std::int64_t>(project);
                         a.Append<std::int64_t>(lineage);
                         a.Append<std::int64_t>(r.origin);
                         a.Append<std::int64_t>(r.from);
                         stage::optional_int(a, r.to);
                         stage::text(a, r.path);
                         stage::text(a, r.hash);
                       }, may_conflict));
  std::set<UnitKey> units_stored_before;
  TAVRO_TRY(write_units(conn, run, batch, units_stored_before));
  const auto& units = run.unit_ids;
  struct UnitFile {
    std::int64_t unit_id;
    const PendingParseUnitFile* file;
  };
  // The files of a unit stored before may be stored already.
  std::vector<UnitFile> new_unit_files;
  std::vector<UnitFile> old_unit_files;
  for (const B::Unit& unit : batch.units) {
    const UnitKey key{unit.unit, unit.hash};
    auto& files = units_stored_before.count(key) != 0 ? old_unit_files : new_unit_files;
    for (const PendingParseUnitFile& file : unit.files) files.push_back(UnitFile{units.at(key), &file});
  }
  auto append_unit_file = [&](duckdb::BaseAppender& a, const UnitFile& r) {
    a.Append<std::int64_t>(r.unit_id);
    a.Append<std::int64_t>(project);
    stage::text(a, r.file->path);
    stage::text(a, r.file->content_hash);
  };
  TAVRO_TRY(stage::run(conn, sql::kInsertUnitFiles, new_unit_files, append_unit_file, may_conflict));
  TAVRO_TRY(stage::run(conn, sql::kInsertUnitFiles, old_unit_files, append_unit_file, true));
  TAVRO_TRY(stage::run(conn, sql::kCloseUnitIntervals, batch.unit_closes,
                       [&](duckdb::BaseAppender& a, const B::UnitClose& r) {
                         a.Append<std::int64_t>(lineage);
                         stage::text(a, r.unit.language);
                         stage::text(a, r.unit.unit_key);
                         a.Append<std::int64_t>(r.ord);
                       }));
  TAVRO_TRY(stage::run(conn, sql::kInsertUnitIntervals, batch.unit_intervals,
                       [&](duckdb::BaseAppender& a, const B::UnitInterval& r) {
                         a.Append<std::int64_t>(project);
                         a.Append<std::int64_t>(lineage);
                         stage::text(a, r.unit.language);
                         stage::text(a, r.unit.unit_key);
                         a.Append<std::int64_t>(units.at(UnitKey{r.unit, r.hash}));
                         a.Append<std::int64_t>(r.from);
                         stage::optional_int(a, r.to);
                       }, may_conflict));
  return symbols_closed;
}

struct ResumeMarker {
  std::int64_t ord = -1;
  std::optional<std::string> sha;
};

Expected<ResumeMarker, StoreError> read_resume_marker(duckdb::Connection& conn, std::int64_t lineage) {
  auto last = single(conn, sql::kSelectLastOrd, {big(lineage)});
  if (!last) return unexpected(std::move(last).error());
  if (!*last || (*last)->GetValue<std::int64_t>() < 0) return ResumeMarker{};
  const std::int64_t ord = (*last)->GetValue<std::int64_t>();
  auto sha = single(conn, sql::kSelectTickSha, {big(lineage), big(ord)});
  if (!sha) return unexpected(std::move(sha).error());
  if (!*sha) return ResumeMarker{};
  return ResumeMarker{ord, (*sha)->ToString()};
}

// A batch's statements are small, so the engine's worker threads cost more
// in hand-offs than they give, most of all on a busy machine: the run asks
// for one and gives the store its own setting back when it ends.
class OneEngineThread {
 public:
  explicit OneEngineThread(duckdb::Connection& conn) : conn_(conn) {
    auto current = single(conn, sql::kSelectThreads, {});
    if (!current || !*current) return;
    const std::int64_t threads = (*current)->GetValue<std::int64_t>();
    if (threads > 1 && engine::query(conn, std::string(sql::kSetThreads) + "1")) restore_ = threads;
  }
  ~OneEngineThread() {
    if (restore_) (void)engine::query(conn_, std::string(sql::kSetThreads) + std::to_string(*restore_));
  }
  OneEngineThread(const OneEngineThread&) = delete;
  OneEngineThread& operator=(const OneEngineThread&) = delete;

 private:
  duckdb::Connection& conn_;
  std::optional<std::int64_t> restore_;
};

bool cancelled(const std::shared_ptr<std::atomic<bool>>& cancel) { return cancel && cancel->load(); }

}  // namespace

std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

std::optional<ParseUnit> parse_unit_for_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "go") return ParseUnit{"go", parent_dir(path)};
  if (ext == "rs") return ParseUnit{"rust", path};
  if (ext == "py") return ParseUnit{"python", path};
  if (ext == "ts" || ext == "tsx" || ext == "js" || ext == "jsx") return ParseUnit{"typescript", path};
  return std::nullopt;
}

Expected<std::int64_t, TemporalError> ensure_lineage(store::Store& store, std::int64_t project_id,
                                                     const std::string& name) {
  duckdb::Connection& conn = store.connection();
  if (auto inserted = engine::execute(conn, sql::kInsertLineage, {big(project_id), text(name)}); !inserted) {
    return unexpected(storage(inserted.error()));
  }
  auto id = single(conn, sql::kSelectLineage, {big(project_id), text(name)});
  if (!id) return unexpected(storage(id.error()));
  if (!*id) return unexpected(TemporalError::Storage{"lineage " + name + " was not stored"});
  return (*id)->GetValue<std::int64_t>();
}

Expected<MaterializeStats, TemporalError> materialize(store::Store& store, std::int64_t project_id,
                                                      const std::filesystem::path& root) {
  return materialize_with_progress_cancel_options(store, project_id, root, MaterializeOptions{}, nullptr, nullptr);
}

Expected<MaterializeStats, TemporalError> materialize_with_progress_cancel_options(
    store::Store& store, std::int64_t project_id, const std::filesystem::path& root,
    const MaterializeOptions& options, const MaterializeProgress& progress,
    const std::shared_ptr<std::atomic<bool>>& cancel, const CommitLog& commit_log) {
  if (cancelled(cancel)) return unexpected(TemporalError::Cancelled{});
  duckdb::Connection& conn = store.connection();
  auto lineage = ensure_lineage(store, project_id, "main");
  if (!lineage) return unexpected(std::move(lineage).error());
  auto marker = read_resume_marker(conn, *lineage);
  if (!marker) return unexpected(storage(marker.error()));

  auto repo = open_repo(root);
  if (!repo) return unexpected(std::move(repo).error());
  auto head = git_rev_parse_head(*repo);
  if (!head) return unexpected(std::move(head).error());
  // A resume commit that a history rewrite has pruned cannot be diffed
  // against: the lineage starts over from ord 0.
  const bool start_over = marker->sha && !has_commit(*repo, *marker->sha);
  if (start_over) *marker = ResumeMarker{};
  // A lineage that starts from the first commit lists the run's commit log,
  // the same walk from HEAD; a resumed one lists what follows its resume
  // commit.
  std::shared_ptr<CommitLog::Data> log;
  if (commit_log.data && !marker->sha && commit_log.data->head == *head) log = commit_log.data;
  std::vector<std::string> commits;
  if (log) {
    commits.reserve(log->newest_first.size());
    for (auto it = log->newest_first.rbegin(); it != log->newest_first.rend(); ++it) commits.push_back(it->sha);
  } else {
    auto listed = git_rev_list_reverse(*repo, root, marker->sha, *head);
    if (!listed) return unexpected(std::move(listed).error());
    commits = std::move(*listed);
  }

  if (options.max_commits) {
    if (*options.max_commits == 0) return MaterializeStats{};
    if (*options.max_commits < commits.size()) {
      commits.erase(commits.begin(), commits.end() - static_cast<std::ptrdiff_t>(*options.max_commits));
    }
  }
  if (commits.empty()) return MaterializeStats{};

  const std::uint32_t total = sat::narrow<std::uint32_t>(commits.size());
  if (progress) progress(0, total);
  if (cancelled(cancel)) return unexpected(TemporalError::Cancelled{});

  const OneEngineThread one_thread(conn);
  RunState run;
  run.project_id = project_id;
  run.lineage_id = *lineage;
  if (!start_over) {
    if (auto loaded = load_maps(conn, run); !loaded) return unexpected(storage(loaded.error()));
    auto past = single(conn, sql::kSelectRowsPastOrd, {big(run.lineage_id), big(marker->ord)});
    if (!past) return unexpected(storage(past.error()));
    run.rows_past_resume = *past && (*past)->GetValue<bool>();
  }
  std::int64_t last_ord = marker->ord;

  const std::size_t batch_size =
      options.batch_commits && *options.batch_commits != 0 ? *options.batch_commits : kDefaultBatch;
  const std::size_t batch_total = (commits.size() + batch_size - 1) / batch_size;
  const Clock::time_point run_started = Clock::now();
  log_info("temporal materialize started project_id={} lineage_id={} pending_commits={} max_commits={} "
           "batch_commits={} resume_ord={} open_go_units={}",
           project_id, run.lineage_id, commits.size(),
           options.max_commits ? std::to_string(*options.max_commits) : std::string("none"), batch_size, marker->ord,
           run.go_files.size());

  std::unordered_set<std::string> on_lineage;
  if (!start_over) {
    auto stored = engine::execute(conn, sql::kSelectTickShas, {big(run.lineage_id)});
    if (!stored) return unexpected(storage(stored.error()));
    for (duckdb::idx_t i = 0; i < (*stored)->RowCount(); ++i) on_lineage.insert((*stored)->GetValue(0, i).ToString());
  }
  ReadAhead reader(root, commits, marker->sha, std::move(on_lineage), batch_size, std::move(log));
  std::size_t done = 0;
  for (std::size_t batch_index = 0; batch_index < batch_total; ++batch_index) {
    const Clock::time_point batch_started = Clock::now();
    const MaterializeStats before = run.stats;
    const std::size_t paths_before = run.changed_paths.size();
    BatchRows batch;
    std::int64_t read_wait_us = 0;
    const std::size_t end = std::min(commits.size(), (batch_index + 1) * batch_size);
    for (; done < end; ++done) {
      if (cancelled(cancel)) return unexpected(TemporalError::Cancelled{});
      const std::string& sha = commits[done];
      const std::int64_t ord = last_ord + 1;
      const Clock::time_point wait_started = Clock::now();
      auto read = reader.next();
      read_wait_us += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - wait_started).count();
      if (!read) return unexpected(std::move(read).error());
      process_commit(run, batch, sha, std::move(*read), ord);
      last_ord = ord;
      sat::increment(run.stats.commits_processed);
      if (progress) progress(sat::narrow<std::uint32_t>(done + 1), total);
    }

    const Clock::time_point write_started = Clock::now();
    if (auto begun = engine::query(conn, "BEGIN TRANSACTION"); !begun) return unexpected(storage(begun.error()));
    auto written = [&]() -> Expected<void, StoreError> {
      if (start_over && batch_index == 0) {
        for (const char* statement : sql::kClearTemporalRows) TAVRO_TRY(engine::execute(conn, statement, {big(project_id)}));
      }
      auto symbols_closed = write_batch(conn, run, batch);
      if (!symbols_closed) return unexpected(std::move(symbols_closed).error());
      sat::add_to(run.stats.symbol_intervals_closed, *symbols_closed);
      if (done == commits.size()) {
        auto seeded = seed_open_symbol_intervals_at_head(conn, project_id, run.lineage_id, last_ord);
        if (!seeded) return unexpected(std::move(seeded).error());
        sat::add_to(run.stats.symbol_intervals_opened, *seeded);
      }
      TAVRO_TRY(write_materialization_checkpoint(conn, project_id, run.lineage_id, last_ord));
      TAVRO_TRY(engine::query(conn, "COMMIT"));
      return {};
    }();
    if (!written) {
      (void)engine::query(conn, "ROLLBACK");  // the batch is abandoned either way
      return unexpected(storage(written.error()));
    }
    const std::int64_t write_ms = millis_since(write_started);
    const Clock::time_point checkpoint_started = Clock::now();
    if (auto checkpointed = engine::query(conn, "CHECKPOINT;"); !checkpointed) {
      return unexpected(storage(checkpointed.error()));
    }
    log_info("temporal materialize batch committed project_id={} lineage_id={} batch={} batch_total={} "
             "done_commits={} total_commits={} batch_elapsed_ms={} read_wait_ms={} write_ms={} checkpoint_elapsed_ms={} run_elapsed_ms={} "
             "files_seen_delta={} file_intervals_opened={} file_intervals_closed={} parse_unit_intervals_opened={} "
             "parse_unit_intervals_closed={} parse_unit_cache_hits={} open_go_units={}",
             project_id, run.lineage_id, batch_index + 1, batch_total, done, commits.size(),
             millis_since(batch_started), read_wait_us / 1000, write_ms, millis_since(checkpoint_started), millis_since(run_started),
             run.changed_paths.size() - paths_before,
             run.stats.file_intervals_opened - before.file_intervals_opened,
             run.stats.file_intervals_closed - before.file_intervals_closed,
             run.stats.parse_unit_intervals_opened - before.parse_unit_intervals_opened,
             run.stats.parse_unit_intervals_closed - before.parse_unit_intervals_closed,
             run.stats.parse_unit_cache_hits - before.parse_unit_cache_hits, run.go_files.size());
    if (done < commits.size() && cancelled(cancel)) return unexpected(TemporalError::Cancelled{});
  }

  run.stats.files_changed = sat::narrow<std::uint32_t>(run.changed_paths.size());
  const MaterializeStats& s = run.stats;
  log_info("temporal materialize completed project_id={} lineage_id={} elapsed_ms={} commits_processed={} "
           "files_changed={} file_intervals_opened={} file_intervals_closed={} parse_unit_intervals_opened={} "
           "parse_unit_intervals_closed={} parse_unit_cache_hits={}",
           project_id, run.lineage_id, millis_since(run_started), s.commits_processed, s.files_changed,
           s.file_intervals_opened, s.file_intervals_closed, s.parse_unit_intervals_opened,
           s.parse_unit_intervals_closed, s.parse_unit_cache_hits);
  return run.stats;
}

}  // namespace tavro::temporal
