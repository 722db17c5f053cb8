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
#include "tavro/base/platform.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/base/sha256.hpp"
#include "commit_reader.hpp"
#include "tavro/temporal/repo.hpp"

namespace tavro::temporal {
namespace {

using Clock = std::chrono::steady_clock;
using store::StoreError;
using store::Params;
using store::RowSink;
using store::Session;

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

// The first column of the first row, none without a row or for NULL.
template <class T>
Expected<std::optional<T>, StoreError> single(Session& session, const char* statement, const Params& params) {
  auto row = session.query_one<std::optional<T>>(statement, params);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<T>();
  return std::move(**row);
}

// Runs `statement` over `rows`, an insert with "ON CONFLICT DO NOTHING"
// added when `ignore_conflicts`; nothing happens without rows.
template <class Row, class Put>
Expected<void, StoreError> run_over(Session& session, const sql::OverRows& statement, const std::vector<Row>& rows,
                                    Put&& put, bool ignore_conflicts = false) {
  if (rows.empty()) return {};
  std::string text = statement.sql;
  if (ignore_conflicts) text += " ON CONFLICT DO NOTHING";
  return session.run_over(text, statement.columns, rows, std::forward<Put>(put));
}

void optional_text(RowSink& sink, const std::optional<std::string>& value) {
  store::Column<std::optional<std::string>>::write(sink, value);
}

void optional_int(RowSink& sink, const std::optional<std::int64_t>& value) {
  store::Column<std::optional<std::int64_t>>::write(sink, value);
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

Expected<void, StoreError> load_maps(Session& session, RunState& run) {
  using store::Cells;
  const Params lineage{run.lineage_id};
  std::int64_t largest = 0;
  TAVRO_TRY(session.each_row(sql::kSelectFileOrigins, lineage, [&](const Cells& row) {
    const std::int64_t origin = row.int64(0);
    run.origin_of_path[row.text(1)] = origin;
    largest = std::max(largest, origin);
    return true;
  }));
  run.next_origin = largest + 1;
  TAVRO_TRY(session.each_row(sql::kSelectOpenFileIntervals, lineage, [&](const Cells& row) {
    run.open_file_hash[row.int64(0)] = row.text(1);
    return true;
  }));
  TAVRO_TRY(session.each_row(sql::kSelectOpenParseUnits, lineage, [&](const Cells& row) {
    std::string language = row.text(0);
    if (language != "go" && language != "rust" && language != "python" && language != "typescript") {
      language = "unknown";
    }
    run.open_unit_hash[ParseUnit{std::move(language), row.text(1)}] = row.text(2);
    return true;
  }));
  TAVRO_TRY(session.each_row(sql::kSelectChangeIds, {run.project_id}, [&](const Cells& row) {
    run.change_ids[row.text(0)] = row.int64(1);
    return true;
  }));
  TAVRO_TRY(session.each_row(sql::kSelectUnitIds, {run.project_id}, [&](const Cells& row) {
    run.unit_ids[UnitKey{ParseUnit{row.text(0), row.text(1)}, row.text(2)}] = row.int64(3);
    return true;
  }));
  TAVRO_TRY(session.each_row(sql::kSelectOpenSymbolOrigins, lineage, [&](const Cells& row) {
    run.symbol_origins.insert(row.int64(0));
    return true;
  }));
  TAVRO_TRY(session.each_row(sql::kSelectOpenGoFiles, lineage, [&](const Cells& row) {
    run.go_files[row.text(0)].push_back(PendingParseUnitFile{row.text(1), row.text(2)});
    return true;
  }));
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
  if (!oid) return unexpected(TemporalError::Git{"invalid sha " + sha + ": " + oid.error().text});
  auto commit = commit_reader::read_commit(repo, *oid);
  if (!commit) return unexpected(TemporalError::Git{"find commit " + sha + ": " + commit.error().display()});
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
  if (!changes) return unexpected(TemporalError::Git{"diff " + *previous + "->" + sha + ": " + changes.error().text});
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

Expected<std::uint64_t, StoreError> seed_open_symbol_intervals_at_head(Session& session, std::int64_t project,
                                                                       std::int64_t lineage, std::int64_t ord) {
  auto branch = single<std::int64_t>(session, sql::kSelectNewestBranch, {project});
  if (!branch) return unexpected(std::move(branch).error());
  if (!*branch) return std::uint64_t{0};
  auto root = single<std::string>(session, sql::kSelectProjectRoot, {project});
  if (!root) return unexpected(std::move(root).error());
  return session.execute(sql::kSeedSymbolIntervals, {project, lineage, kSymbolOriginBase, ord, **branch, *root});
}

Expected<void, StoreError> write_materialization_checkpoint(Session& session, std::int64_t project,
                                                            std::int64_t lineage, std::int64_t last_ord) {
  auto change = single<std::int64_t>(session, sql::kSelectTickChange, {lineage, last_ord});
  if (!change) return unexpected(std::move(change).error());
  const std::int64_t now = std::max<std::int64_t>(platform::unix_seconds(), 0);
  TAVRO_TRY(session.execute(sql::kUpsertMaterialization, {lineage, project, last_ord, *change, now}));
  return {};
}

// `count` new ids of the generic id sequence, ascending.
Expected<std::vector<std::int64_t>, StoreError> next_ids(Session& session, std::size_t count) {
  if (count == 0) return std::vector<std::int64_t>{};
  return session.query<std::int64_t>(sql::kNextIds, {static_cast<std::int64_t>(count)});
}

// Inserts the batch's commits that are not stored yet and learns their ids;
// tells whether any commit of the batch was stored before. Every commit of
// the batch draws an id, as an insert-or-ignore of them all would, so the
// ids given do not depend on which were stored.
Expected<bool, StoreError> write_changes(Session& session, RunState& run, const BatchRows& batch) {
  auto ids = next_ids(session, batch.changes.size());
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
  TAVRO_TRY(run_over(session, sql::kInsertChanges, fresh, [&](RowSink& a, const Fresh& r) {
    a.int64(r.id);
    a.int64(run.project_id);
    a.text(r.change->sha);
    optional_text(a, r.change->header.author_name);
    optional_text(a, r.change->header.author_email);
    optional_int(a, r.change->header.author_time);
    optional_int(a, r.change->header.commit_time);
    optional_text(a, r.change->header.subject);
  }));
  return fresh.size() != batch.changes.size();
}

// Inserts the batch's unit contents that are not stored yet and learns their
// ids, drawing an id for each as `write_changes` does; `stored_before`
// learns the others.
Expected<void, StoreError> write_units(Session& session, RunState& run, const BatchRows& batch,
                                       std::set<UnitKey>& stored_before) {
  auto ids = next_ids(session, batch.units.size());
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
  return run_over(session, sql::kInsertUnits, fresh, [&](RowSink& a, const Fresh& r) {
    a.int64(r.id);
    a.int64(run.project_id);
    a.text(r.unit->unit.language);
    a.text(r.unit->unit.unit_key);
    a.text(r.unit->hash);
  });
}

// Writes the batch's rows; returns the symbol intervals its closings ended.
Expected<std::uint64_t, StoreError> write_batch(Session& session, RunState& run,
                                                const BatchRows& batch) {
  const std::int64_t project = run.project_id;
  const std::int64_t lineage = run.lineage_id;
  using B = BatchRows;
  auto changes_stored_before = write_changes(session, run, batch);
  if (!changes_stored_before) return unexpected(std::move(changes_stored_before).error());
  const auto& changes = run.change_ids;
  // A row of this batch can meet a stored one only when the lineage holds
  // rows past the resume ord or a commit of the batch was stored before
  // (new change ids have no rows; origins are numbered after the stored
  // ones); otherwise the inserts need no insert-or-ignore clause.
  const bool may_conflict = run.rows_past_resume || *changes_stored_before;
  TAVRO_TRY(run_over(session, sql::kInsertTicks, batch.ticks, [&](RowSink& a, const B::Tick& r) {
    a.int64(project);
    a.int64(lineage);
    a.int64(r.ord);
    a.int64(changes.at(r.sha));
    a.text(r.sha);
  }, may_conflict));
  TAVRO_TRY(run_over(session, sql::kInsertFileChanges, batch.file_changes,
                       [&](RowSink& a, const B::FileChange& r) {
                         a.int64(project);
                         a.int64(changes.at(r.sha));
                         a.text(r.path);
                         a.text(std::string(1, r.status));
                         const LineCounts lines = r.lines->at(r.entry);
                         a.int64(lines.additions);
                         a.int64(lines.deletions);
                       }, may_conflict));
  TAVRO_TRY(run_over(session, sql::kInsertOrigins, batch.origins, [&](RowSink& a, const B::Origin& r) {
    a.int64(project);
    a.int64(lineage);
    a.int64(r.origin);
    a.text(r.path);
  }, may_conflict));
  TAVRO_TRY(run_over(session, sql::kCloseFileIntervals, batch.file_closes,
                       [&](RowSink& a, const B::OriginClose& r) {
                         a.int64(lineage);
                         a.int64(r.origin);
                         a.int64(r.ord);
                       }));
  std::uint64_t symbols_closed = 0;
  if (!batch.symbol_closes.empty()) {
    TAVRO_TRY(session.stage(sql::kOriginCloseStage.name, sql::kOriginCloseStage.columns, batch.symbol_closes,
                            [](RowSink& a, const B::OriginClose& r) {
                              a.int64(r.origin);
                              a.int64(r.ord);
                            }));
    auto closed = session.execute(sql::kCloseSymbolIntervals, {lineage});
    if (!closed) return unexpected(std::move(closed).error());
    symbols_closed = *closed;
    TAVRO_TRY(session.drop_stage(sql::kOriginCloseStage.name));
  }
  TAVRO_TRY(run_over(session, sql::kInsertFileIntervals, batch.file_intervals,
                       [&](RowSink& a, const B::FileInterval& r) {
                         a.int64(project);
                         a.int64(lineage);
                         a.int64(r.origin);
                         a.int64(r.from);
                         optional_int(a, r.to);
                         a.text(r.path);
                         a.text(r.hash);
                       }, may_conflict));
  std::set<UnitKey> units_stored_before;
  TAVRO_TRY(write_units(session, run, batch, units_stored_before));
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
  auto append_unit_file = [&](RowSink& a, const UnitFile& r) {
    a.int64(r.unit_id);
    a.int64(project);
    a.text(r.file->path);
    a.text(r.file->content_hash);
  };
  TAVRO_TRY(run_over(session, sql::kInsertUnitFiles, new_unit_files, append_unit_file, may_conflict));
  TAVRO_TRY(run_over(session, sql::kInsertUnitFiles, old_unit_files, append_unit_file, true));
  TAVRO_TRY(run_over(session, sql::kCloseUnitIntervals, batch.unit_closes,
                       [&](RowSink& a, const B::UnitClose& r) {
                         a.int64(lineage);
                         a.text(r.unit.language);
                         a.text(r.unit.unit_key);
                         a.int64(r.ord);
                       }));
  TAVRO_TRY(run_over(session, sql::kInsertUnitIntervals, batch.unit_intervals,
                       [&](RowSink& a, const B::UnitInterval& r) {
                         a.int64(project);
                         a.int64(lineage);
                         a.text(r.unit.language);
                         a.text(r.unit.unit_key);
                         a.int64(units.at(UnitKey{r.unit, r.hash}));
                         a.int64(r.from);
                         optional_int(a, r.to);
                       }, may_conflict));
  return symbols_closed;
}

struct ResumeMarker {
  std::int64_t ord = -1;
  std::optional<std::string> sha;
};

Expected<ResumeMarker, StoreError> read_resume_marker(Session& session, std::int64_t lineage) {
  auto last = single<std::int64_t>(session, sql::kSelectLastOrd, {lineage});
  if (!last) return unexpected(std::move(last).error());
  if (!*last || **last < 0) return ResumeMarker{};
  const std::int64_t ord = **last;
  auto sha = single<std::string>(session, sql::kSelectTickSha, {lineage, ord});
  if (!sha) return unexpected(std::move(sha).error());
  if (!*sha) return ResumeMarker{};
  return ResumeMarker{ord, std::move(**sha)};
}

// A batch's statements are small, so the engine's worker threads cost more
// in hand-offs than they give, most of all on a busy machine: the run asks
// for one and gives the store its own setting back when it ends.
class OneEngineThread {
 public:
  explicit OneEngineThread(Session& session) : session_(session) {
    auto current = single<std::int64_t>(session, sql::kSelectThreads, {});
    if (!current || !*current) return;
    const std::int64_t threads = **current;
    // A setting takes no parameter; the number is the engine's own.
    if (threads > 1 && session.run_script(std::string(sql::kSetThreads) + "1")) restore_ = threads;
  }
  ~OneEngineThread() {
    if (restore_) (void)session_.run_script(std::string(sql::kSetThreads) + std::to_string(*restore_));
  }
  OneEngineThread(const OneEngineThread&) = delete;
  OneEngineThread& operator=(const OneEngineThread&) = delete;

 private:
  Session& session_;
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
  Session session = store.session();
  if (auto inserted = session.execute(sql::kInsertLineage, {project_id, name}); !inserted) {
    return unexpected(storage(inserted.error()));
  }
  auto id = single<std::int64_t>(session, sql::kSelectLineage, {project_id, name});
  if (!id) return unexpected(storage(id.error()));
  if (!*id) return unexpected(TemporalError::Storage{"lineage " + name + " was not stored"});
  return **id;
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
  Session session = store.session();
  auto lineage = ensure_lineage(store, project_id, "main");
  if (!lineage) return unexpected(std::move(lineage).error());
  auto marker = read_resume_marker(session, *lineage);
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

  const OneEngineThread one_thread(session);
  RunState run;
  run.project_id = project_id;
  run.lineage_id = *lineage;
  if (!start_over) {
    if (auto loaded = load_maps(session, run); !loaded) return unexpected(storage(loaded.error()));
    auto past = single<bool>(session, sql::kSelectRowsPastOrd, {run.lineage_id, marker->ord});
    if (!past) return unexpected(storage(past.error()));
    run.rows_past_resume = *past && **past;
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
    auto stored = session.for_each<std::string>(sql::kSelectTickShas, {run.lineage_id},
                                                [&](std::string sha) { on_lineage.insert(std::move(sha)); });
    if (!stored) return unexpected(storage(stored.error()));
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
    auto written = session.transaction([&]() -> Expected<void, StoreError> {
      if (start_over && batch_index == 0) {
        for (const char* statement : sql::kClearTemporalRows) TAVRO_TRY(session.execute(statement, {project_id}));
      }
      auto symbols_closed = write_batch(session, run, batch);
      if (!symbols_closed) return unexpected(std::move(symbols_closed).error());
      sat::add_to(run.stats.symbol_intervals_closed, *symbols_closed);
      if (done == commits.size()) {
        auto seeded = seed_open_symbol_intervals_at_head(session, project_id, run.lineage_id, last_ord);
        if (!seeded) return unexpected(std::move(seeded).error());
        sat::add_to(run.stats.symbol_intervals_opened, *seeded);
      }
      TAVRO_TRY(write_materialization_checkpoint(session, project_id, run.lineage_id, last_ord));
      return {};
    });
    if (!written) return unexpected(storage(written.error()));
    const std::int64_t write_ms = millis_since(write_started);
    const Clock::time_point checkpoint_started = Clock::now();
    if (auto checkpointed = session.run_script("CHECKPOINT;"); !checkpointed) {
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
