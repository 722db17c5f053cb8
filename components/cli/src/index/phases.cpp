// The work of one index run once the project is locked and marked running:
// clear the project, scan, then parsing, git history, scores, historical
// quality and embeddings, with progress events throughout.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "tavro/base/platform.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/cli/index_command.hpp"
#include "tavro/embed/pool.hpp"
#include "tavro/enrich/ambiguity.hpp"
#include "tavro/enrich/resolve.hpp"
#include "tavro/fs/ignore_file.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/indexer/native_indexer.hpp"
#include "tavro/store/writer.hpp"
#include "tavro/temporal/materialize.hpp"
#include "tavro/temporal/signals.hpp"
#include "index/dispatch.hpp"
#include "index/driver.hpp"
#include "index/embed_pass.hpp"
#include "index/fact_cache.hpp"
#include "index/fact_index.hpp"
#include "index/git.hpp"
#include "index/lookahead.hpp"
#include "index/steps.hpp"
#include "index/temporal_quality.hpp"

namespace tavro::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

float clamp01(float value) { return std::clamp(value, 0.0F, 1.0F); }

float ratio(std::uint32_t done, std::uint32_t total) {
  if (total == 0) return 0.0F;
  return std::min(static_cast<float>(done) / static_cast<float>(total), 1.0F);
}

// Everything one run needs besides the store.
struct Run {
  std::int64_t project_id;
  const std::filesystem::path& root;
  const IndexOptions& options;
  const EventCallback& on_event;
  StepWeights w{};
  IndexOutcome outcome{};
  FactCacheKeys cache_keys{};
  // What this run's batches wrote into the project it cleared.
  store::FreshRunKeys fresh_keys{};
  // In a repository with commits: the facts the parse step extracted or
  // read, kept for the history's scores, whose versions at HEAD are these.
  std::shared_ptr<FactsMemo> history_facts{};

  // What the preparation found.
  std::vector<std::string> exclude{};
  std::vector<DetectedLanguage> languages{};
  std::vector<LanguageCount> per_language{};
  LanguageFiles lists{};  // each language's files, taken by its parsing
  std::uint32_t planned = 0;  // files
  std::uint32_t commits = 0;
  // The commits of HEAD, read once for the count, the churn signals and the
  // materialisation.
  temporal::CommitLog commit_log{};

  // What a step leaves to the ones after it.
  Clock::time_point step_started{};
  std::uint32_t functions = 0;
  bool history_materialized = false;
  // Moves the parse step's rows into the file while the next steps begin.
  std::optional<store::BackgroundCheckpoint> parse_checkpoint{};
  Clock::time_point checkpoint_started{};
  std::jthread keys_freed{};  // frees the parse step's appended keys

  void send(IndexEvent event) const { on_event(std::move(event)); }
  void status(float fraction, std::string text) const {
    on_event(IndexEvent::Status{clamp01(fraction), std::move(text)});
  }
  bool cancelled() const { return options.cancel && options.cancel->load(); }
};

#define TAVRO_CANCEL_CHECK(run)                                   \
  do {                                                            \
    if ((run).cancelled()) return unexpected(IndexError::Cancelled{}); \
  } while (false)

using store::Table;

// Rows of one project in a table; a count that fails reads 0.
std::uint64_t project_rows(store::Store& store, Table table, std::int64_t project_id) {
  auto value = store.count_project_rows(table, project_id);
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

constexpr const char* kInsertIgnore =
    "INSERT OR REPLACE INTO ignores(project_id, pattern, source, added_at) VALUES(?, ?, ?, ?)";

void record_ignores(store::Store& store, std::int64_t project_id, const std::vector<std::string>& ignore_lines,
                    const std::vector<std::string>& cli_excludes) {
  const std::int64_t added_at = std::max<std::int64_t>(platform::unix_seconds(), 0);
  std::vector<std::pair<std::string_view, const char*>> rows;
  for (std::string_view name : DEFAULT_EXCLUDED_NAMES) rows.emplace_back(name, "default");
  for (const auto& line : ignore_lines) rows.emplace_back(line, "project");
  for (const auto& value : cli_excludes) rows.emplace_back(value, "cli");
  const auto values = [&](std::string_view pattern, const char* source) {
    return store::Params{project_id, pattern, source, added_at};
  };
  // One statement for all of them, each pattern of a source once (a repeat
  // would replace its row with the same values). Should it fail, each
  // pattern is inserted on its own and one that fails is only skipped.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::string statement = "INSERT OR REPLACE INTO ignores(project_id, pattern, source, added_at) VALUES ";
  store::Params parameters;
  for (const auto& [pattern, source] : rows) {
    if (!seen.emplace(pattern, source).second) continue;
    statement += parameters.empty() ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
    for (store::Param& value : values(pattern, source)) parameters.push_back(std::move(value));
  }
  store::Session session = store.session();
  if (session.execute(statement, parameters)) return;
  for (const auto& [pattern, source] : rows) {
    (void)session.execute(kInsertIgnore, values(pattern, source));  // a pattern that fails is only skipped
  }
}

// `git rev-list --count HEAD`; 0 when git cannot answer.
std::uint32_t commit_count(const std::filesystem::path& root) {
  auto output = git::run({"-C", root.string(), "rev-list", "--count", "HEAD"});
  if (!output || !output->success()) return 0;
  std::string text = git::trim(fs::lossy_utf8(output->out));
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::string relative_text(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::string text;
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (root_end == root.end()) {
    std::filesystem::path rel;
    for (auto it = path_it; it != path.end(); ++it) rel /= *it;
    text = rel.string();
  } else {
    text = path.string();
  }
  text = fs::lossy_utf8(text);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

struct LoadedFile {
  bool readable = false;
  std::string content;
  std::string error;
};

LoadedFile read_source(const std::filesystem::path& path) {
  LoadedFile file;
  std::optional<std::string> bytes = fs::read_file_bytes(path);
  if (!bytes) {
    file.error = "cannot open or read file";
    return file;
  }
  file.content = std::move(*bytes);
  if (!fs::is_valid_utf8(file.content)) {
    file.error = "stream did not contain valid UTF-8";
    return file;
  }
  file.readable = true;
  return file;
}

// One file of a parse batch on its way to the store.
struct BatchFile {
  std::filesystem::path path;
  LoadedFile loaded;
  std::string rel_path;
  std::string content_key;
  std::optional<std::int64_t> cached_row;  // where its cache record was, when it has one
  std::optional<CapturedFile> facts;  // from the cache, or freshly extracted
  bool cached = false;
  std::string record;  // the cache record of freshly extracted facts
  bool syntax_errors = false;  // found by this run's extraction
};

// How many files of a language the grammar could not read whole; the first
// few paths name them in the support log.
struct SyntaxErrorFiles {
  static constexpr std::size_t kNamed = 5;
  std::uint32_t count = 0;
  std::vector<std::string> first;

  void add(const std::string& rel_path) {
    ++count;
    if (first.size() < kNamed) first.push_back(rel_path);
  }
};

// The path that opens a scanned file.
std::filesystem::path disk_path_of(const protocol::ScannedFile& file) {
  return file.disk_path.empty() ? std::filesystem::path(file.path) : file.disk_path;
}

// Files are admitted to reading and extraction by their bytes: what one file
// holds in flight (its bytes, parse tree, facts and cache record) grows with
// its size, so a count of files alone let a few dozen files of several
// megabytes exhaust memory. A batch, a read of cached facts and a
// transaction each end before they would pass kPartBytes of source (each
// takes at least one file); the files read and not yet written stay within
// twice that, so the writer's batch and a read ahead of it always fit.
constexpr std::uint64_t kPartBytes = 8ULL << 20;
constexpr std::uint64_t kInFlightBytes = 2 * kPartBytes;

std::vector<std::uint64_t> file_sizes(const std::vector<protocol::ScannedFile>& files) {
  std::vector<std::uint64_t> sizes(files.size(), 0);
  platform::parallel_for(files.size(), [&](std::size_t i) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(disk_path_of(files[i]), ec);
    if (!ec) sizes[i] = size;  // a file that cannot be sized is read as empty would be: cheaply
  });
  return sizes;
}

// The end of the files from `from` on that one part takes: at most `most`
// files, and no more bytes than kPartBytes unless one file has more.
std::size_t part_end(const std::vector<std::uint64_t>& sizes, std::size_t from, std::size_t most) {
  std::size_t end = std::min(sizes.size(), from + 1);
  std::uint64_t bytes = from < sizes.size() ? sizes[from] : 0;
  while (end < sizes.size() && end - from < most && bytes + sizes[end] <= kPartBytes) bytes += sizes[end++];
  return end;
}

// Extraction holds the file's syntax tree, about forty bytes per byte of
// source, until its facts are taken: large files extracted side by side held
// about 190 MB each for a 3.9 MiB file, however few. Files are admitted to
// extraction while the estimated trees stay within kTreeBudgetBytes (a file
// larger than that is extracted alone); the many small files of an ordinary
// tree never come near it.
// Committed rows stay in the engine's memory, uncompressed, until a
// checkpoint moves them into the file: about thirty bytes per byte of
// source with the file's cache record, and the automatic checkpoint waits for
// a log of 1 GB, which concurrent transactions keep putting off. Forty
// generated files of 3.9 MiB held over 3 GB that way by the parse step's end.
// The parse step checkpoints itself once kUnmovedBytes of a language's
// source committed since the last one. Each checkpoint drains the commits
// and costs a few seconds, and checkpoints every 24 MiB made the parse step
// of those files half as long again, so it is rare: the Go standard
// library's 58 MiB never reaches it.
constexpr std::uint64_t kUnmovedBytes = 64ULL << 20;

constexpr std::uint64_t kTreeBytesPerSourceByte = 48;
constexpr std::uint64_t kTreeBudgetBytes = 512ULL << 20;

void extract(BatchFile& file, const std::filesystem::path& root, MemoryBudget& trees) {
  CapturedFile captured;
  CapturingWriter capturing(captured);
  bool extracted = false;
  {
    const MemoryBudget::Lease lease = trees.admit(file.loaded.content.size() * kTreeBytesPerSourceByte);
    extracted = index_source_into(capturing, {root}, file.path, file.loaded.content, &file.syntax_errors);
  }  // the tree is gone: the next file may take its place
  if (extracted) {
    file.record = write_captured_file(captured);
    file.facts = std::move(captured);
  }
}

// Step 1 for one language. `listed`: the language's files when they were
// listed before, else they are listed here.
Expected<void, IndexError> parse_language(store::Store& store, Run& run, DetectedLanguage language,
                                          std::optional<std::vector<protocol::ScannedFile>> listed,
                                          std::uint32_t expected, const std::vector<std::string>& exclude,
                                          std::uint32_t finished_before, std::uint32_t planned) {
  const std::string name(language_name(language));
  TAVRO_CANCEL_CHECK(run);
  const Clock::time_point started = Clock::now();
  run.send(IndexEvent::LanguageStarted{name});
  const std::uint64_t packages_before = project_rows(store, Table::Packages, run.project_id);
  const std::uint64_t symbols_before = project_rows(store, Table::Symbols, run.project_id);
  const std::uint64_t calls_before = project_rows(store, Table::RawCalls, run.project_id);
  TAVRO_CANCEL_CHECK(run);

  const std::vector<protocol::ScannedFile> files =
      listed ? std::move(*listed)
             : std::move(list_files_per_language(run.root, exclude, {language}, run.options.include_tests).front());
  const std::uint32_t total = std::max(expected, sat::narrow<std::uint32_t>(files.size()));

  const std::size_t batch = index_batch_files();
  const std::string repo_id = repository_id(run.root);
  const auto fraction_for = [&](std::uint32_t done) {
    return planned == 0 ? 0.0F : progress_within(run.w, Step::Parse, ratio(sat::add(finished_before, done), planned));
  };

  // Reading, hashing and extraction run on worker threads ahead of the
  // writer; every write runs here, batch by batch in file order, so the
  // store sees exactly what a one-file-at-a-time loop would give it. One
  // statement reads the cached keys. The engine decompresses stored facts a
  // large block at a time, so the facts of cached files are read for
  // kFactsPerRead files at once, not per file or per batch, on connections and
  // threads of their own, whose reads would hold the writer's connection for
  // about half a second. A read runs on one engine thread and takes about as
  // long as the writer takes over the chunk's files, so kFactsReaders reads
  // run side by side, one chunk after another ahead of the writer's; the
  // workers run one chunk past the last of them, which bounds what they hold.
  // Without a second connection nothing is read from the cache and every file
  // is extracted.
  constexpr std::size_t kFactsPerRead = 512;
  constexpr std::size_t kFactsReaders = 2;
  std::vector<store::OwnedSession> readers;
  if (auto other = store.another_session()) readers.push_back(std::move(*other));
  const store::CachedFactKeys cached_keys =
      readers.empty() ? store::CachedFactKeys{} : store::cached_fact_keys(store, repo_id);
  while (cached_keys.size() != 0 && readers.size() < kFactsReaders) {
    auto other = store.another_session();
    if (!other) break;
    readers.push_back(std::move(*other));
  }
  std::vector<BatchFile> work(files.size());
  std::mutex cache_keys_mutex;
  const unsigned threads = std::max(1U, platform::available_parallelism());
  const std::vector<std::uint64_t> sizes = file_sizes(files);
  MemoryBudget trees(kTreeBudgetBytes);
  Lookahead lookahead(files.size(), std::max((kFactsReaders + 1) * kFactsPerRead + batch, 4 * batch),
                      std::max(1U, threads - 1),
                      [&](std::size_t i) {
                        BatchFile& file = work[i];
                        file.path = disk_path_of(files[i]);
                        file.loaded = read_source(file.path);
                        if (!file.loaded.readable) return;
                        file.rel_path = relative_text(file.path, run.root);
                        const std::string content_hash = sha256::hex_digest(file.loaded.content);
                        {
                          std::lock_guard lock(cache_keys_mutex);
                          file.content_key = run.cache_keys.content_key(file.path, content_hash);
                        }
                        file.cached_row = cached_keys.row(file.rel_path, file.content_key);
                        if (!file.cached_row) extract(file, run.root, trees);
                      },
                      sizes, kInFlightBytes);
  std::atomic<std::size_t> cache_reads{0};
  const auto read_facts = [&](store::Session& reader, std::size_t from, std::size_t to) {
    lookahead.wait_until_prepared(to);
    std::vector<store::CachedFactsKey> keys;
    std::vector<std::size_t> key_files;
    for (std::size_t i = from; i < to; ++i) {
      if (!work[i].cached_row) continue;
      keys.push_back({*work[i].cached_row, work[i].rel_path, work[i].content_key});
      key_files.push_back(i);
    }
    if (keys.empty()) return;
    std::vector<std::optional<std::string>> blobs = store::read_cached_facts(reader, repo_id, keys);
    ++cache_reads;
    // Decoded all at once: spread over the cores, a few batches' worth at a
    // time keeps them busy where one batch did not.
    platform::parallel_for(key_files.size(), [&](std::size_t k) {
      BatchFile& file = work[key_files[k]];
      if (blobs[k]) file.facts = read_captured_file(*blobs[k]);
      blobs[k].reset();
      file.cached = file.facts.has_value();
      // Gone since the keys were read, or not a valid record: extracted
      // like any file that is not cached.
      if (!file.cached) extract(file, run.root, trees);
    });
  };
  struct FactsRead {
    std::size_t end;  // of its chunk
    std::future<void> done;
  };
  std::deque<FactsRead> reads;    // under way, oldest first
  std::size_t read_end = 0;       // the cached facts of the files before it are read
  std::size_t requested_end = 0;  // ... or being read
  std::size_t reads_started = 0;
  // Read k runs on reader k modulo their number: it starts once read k minus
  // that number has been taken, so no reader has two reads at once.
  const auto read_ahead = [&] {
    while (reads.size() < readers.size() && requested_end < files.size()) {
      const std::size_t from = requested_end;
      requested_end = part_end(sizes, from, kFactsPerRead);
      store::Session& reader = readers[reads_started++ % readers.size()].session();
      reads.push_back({requested_end, platform::beside([&read_facts, &reader, from, to = requested_end] {
                         read_facts(reader, from, to);
                       })});
    }
  };

  std::size_t replayed = 0;
  std::uint32_t done = 0;
  SyntaxErrorFiles syntax_errors;
  // A run appending into the project it cleared commits several batches per
  // transaction: each commit has a cost of its own, about a quarter of the
  // parse step with one batch of 32 files per transaction. The batches still
  // merge their rows one batch at a time, so the rows stay those of one
  // transaction per batch; progress is reported once the batches commit.
  // Up to 256 files, and for a language of fewer than 4,096 files about a
  // sixteenth of them, in whole batches: the first transaction's appends and
  // the last one's commit are what no other transaction overlaps, so with a
  // few large transactions they are most of a small tree's parse step. For
  // the same reason the first transactions are smaller, one batch and then
  // twice the one before: the commits, which the engine runs one at a time,
  // set the step's pace, and the first can begin once its few files are
  // extracted.
  const std::size_t files_per_transaction =
      std::max(batch, std::min<std::size_t>(256, (files.size() / 16 + batch / 2) / batch * batch));
  std::size_t transaction_files = batch;
  // Cache records are stored beside the writer, on a connection and thread
  // of their own, once their transaction commits; without a second
  // connection they go with the batches.
  std::unique_ptr<store::CachedFactsSaver> saver;
  if (auto begun = store::CachedFactsSaver::start(store, repo_id)) saver = std::move(*begun);
  // The transactions of a fresh run commit in order on threads of their own
  // while this thread replays the files of the next; what follows a commit
  // (its cache records, its progress events) is done here as each is taken.
  const std::unique_ptr<store::CommitQueue> commits = store::CommitQueue::start(store, commit_connections);
  std::optional<store::DuckWriter> writer;
  struct Handed {
    std::vector<std::uint32_t> dones;  // `done` after each of its batches
    std::vector<store::CachedFactsRecord> unsaved;
    std::uint64_t bytes = 0;  // of its files' source
  };
  std::deque<Handed> handed;  // transactions handed over and not taken, oldest first
  Handed filling;             // the transaction being filled
  std::size_t files_in_transaction = 0;
  std::uint64_t bytes_in_transaction = 0;
  std::uint64_t handed_bytes = 0;  // source bytes of the transactions handed over and not taken
  std::uint64_t unmoved_bytes = 0;  // source bytes committed since the last checkpoint
  const auto take_one = [&](Expected<store::WriteCounts, store::StoreError> committed) -> Expected<void, IndexError> {
    Handed taken = std::move(handed.front());
    handed.pop_front();
    handed_bytes -= taken.bytes;
    if (!committed) return unexpected(classify_store_error(std::move(committed).error()));
    unmoved_bytes += taken.bytes;
    if (saver && !taken.unsaved.empty()) saver->save(std::move(taken.unsaved));
    for (std::uint32_t batch_done : taken.dones) {
      run.send(IndexEvent::ParseProgress{batch_done, total, name});
      run.status(fraction_for(batch_done), label_parse(name, batch_done, total));
    }
    return {};
  };
  const auto take_commits = [&](bool wait) -> Expected<void, IndexError> {
    while (auto committed = commits->take(wait)) TAVRO_TRY(take_one(std::move(*committed)));
    return {};
  };
  const auto commit = [&]() -> Expected<void, IndexError> {
    // The engine needs a few times a transaction's rows while it commits:
    // transactions of large files commit one after another, not side by
    // side, so their rows are not all held at once.
    while (!handed.empty() && handed_bytes + bytes_in_transaction > kPartBytes) {
      auto committed = commits->take(true);
      if (!committed) break;
      TAVRO_TRY(take_one(std::move(*committed)));
    }
    filling.bytes = bytes_in_transaction;
    handed_bytes += bytes_in_transaction;
    commits->submit(std::move(*writer));
    writer.reset();
    files_in_transaction = 0;
    bytes_in_transaction = 0;
    transaction_files = std::min(files_per_transaction, 2 * transaction_files);
    handed.push_back(std::exchange(filling, {}));
    return Expected<void, IndexError>{};
  };
  for (std::size_t next = 0; next < files.size();) {
    if (run.cancelled()) {
      // What committed before the cancel stays, with its events; nothing
      // handed over but not yet committing commits.
      commits->stop();
      TAVRO_TRY(take_commits(true));
      return unexpected(IndexError::Cancelled{});
    }
    const std::size_t begin = next;
    const std::size_t end = part_end(sizes, next, batch);
    next = end;
    parse_writer_wait_us += static_cast<std::uint64_t>(lookahead.wait_until_prepared(end).count());

    while (cached_keys.size() != 0 && read_end < end) {
      read_ahead();
      const Clock::time_point read_wait = Clock::now();
      reads.front().done.get();
      parse_writer_wait_us += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - read_wait).count());
      read_end = reads.front().end;
      reads.pop_front();
      read_ahead();
    }
    if (!writer) {
      auto begun = commits->writer(run.project_id, fresh_run_appends ? &run.fresh_keys : nullptr);
      if (!begun) return unexpected(classify_store_error(std::move(begun).error()));
      writer.emplace(std::move(*begun));
    }
    for (std::size_t i = begin; i < end; ++i) {
      BatchFile& file = work[i];
      if (!file.loaded.readable) {
        spdlog::debug("skip unreadable {}: {}", file.path.string(), file.loaded.error);
      } else if (file.facts) {
        if (!file.cached && saver) {
          filling.unsaved.push_back({file.rel_path, file.content_key, std::move(file.record)});
        } else if (!file.cached) {
          writer->put_cached_facts(repo_id, file.rel_path, file.content_key, file.record);
        }
        replay(*file.facts, file.loaded.content, fs::lossy_utf8(file.path.string()), *writer);
        if (run.history_facts) {
          // What the history's scores read of the facts, once they are
          // replayed; about the size of the file's cache record.
          run.history_facts->put(memo_key(file.rel_path, file.content_key), scored_part(std::move(*file.facts)),
                                 3 * file.loaded.content.size());
        }
        ++run.outcome.files;
        if (file.syntax_errors) syntax_errors.add(file.rel_path);
        if (file.cached) ++replayed;
      }
      sat::increment(done);
    }
    for (std::size_t i = begin; i < end; ++i) work[i] = BatchFile{};
    lookahead.release(end);
    filling.dones.push_back(done);
    files_in_transaction += end - begin;
    for (std::size_t i = begin; i < end; ++i) bytes_in_transaction += sizes[i];
    if (!fresh_run_appends || files_in_transaction >= transaction_files || bytes_in_transaction >= kPartBytes ||
        end == files.size()) {
      TAVRO_TRY(commit());
    } else {
      writer->seal_batch();
    }
    TAVRO_TRY(take_commits(false));
    if (!writer && end < files.size() && unmoved_bytes + handed_bytes >= kUnmovedBytes) {
      // Let what is handed over commit and the records be stored, so that
      // the checkpoint finds no other transaction and moves all of it.
      TAVRO_TRY(take_commits(true));
      if (saver) saver->finish();
      const Clock::time_point moving = Clock::now();
      if (auto moved = store.checkpoint(); !moved) {
        spdlog::debug("checkpoint within the parse step: {}", moved.error().display());
      } else {
        spdlog::debug("checkpoint within the parse step bytes={} elapsed_ms={}", unmoved_bytes, millis_since(moving));
      }
      unmoved_bytes = 0;
    }
  }
  TAVRO_TRY(take_commits(true));
  if (saver) saver->finish();
  spdlog::debug("parse cache {}: {} of {} files replayed with {} reads of cached facts ({} records of the repository)",
                name, replayed, files.size(), cache_reads.load(), cached_keys.size());
  if (expected != 0) {
    run.send(IndexEvent::ParseProgress{expected, expected, name});
    run.status(fraction_for(expected), label_parse(name, expected, expected));
  }

  // Growth in rows, not writer calls: a package shared by many files is one.
  const auto growth = [&](Table table, std::uint64_t before) {
    const std::uint64_t after = project_rows(store, table, run.project_id);
    return after > before ? after - before : 0;
  };
  run.send(IndexEvent::LanguageFinished{growth(Table::Packages, packages_before),
                                        growth(Table::Symbols, symbols_before), growth(Table::RawCalls, calls_before),
                                        millis_since(started), name});
  if (syntax_errors.count != 0) {
    // Declarations inside syntax the grammar does not know give no symbols:
    // say so, or a missing symbol has no explanation.
    spdlog::warn("files with syntax errors language={} count={} first=[{}]", name, syntax_errors.count,
                 fmt::join(syntax_errors.first, ", "));
    run.send(IndexEvent::Notice{fmt::format("{} {} file(s) with syntax errors; some of their symbols may be missing",
                                            syntax_errors.count, name)});
  }
  run.outcome.languages_indexed.push_back(name);
  return {};
}

// The workspace's languages and, when it has any, the scan worker listing
// their files.
struct StartedScan {
  std::vector<DetectedLanguage> languages;
  Clock::time_point at;  // when the worker started
  std::optional<Expected<ScanWorker, ScanSpawnError>> worker;
};

// Detects the languages and starts the scan, beside the caller.
std::future<StartedScan> start_scan(const std::filesystem::path& root, const std::vector<std::string>& exclude,
                                    bool include_tests) {
  return platform::beside([root, exclude, include_tests] {
    StartedScan started;
    started.languages = detect_languages_with_excludes(root, exclude);
    if (started.languages.empty()) return started;
    started.at = Clock::now();
    started.worker.emplace(scan_workspace(root, exclude, started.languages, include_tests));
    return started;
  });
}

// Frees `value` on a thread of its own while the caller goes on; the thread
// is joined when the returned handle is dropped. Inline when no thread can be
// started.
template <class T>
std::jthread free_beside(T value) {
  try {
    return std::jthread([held = std::move(value)]() mutable { T gone = std::move(held); });
  } catch (const std::system_error&) {
    return {};  // `value` is freed here, on return
  }
}

Expected<void, IndexError> refresh(store::Store& store, std::string_view phase) {
  return refresh_store_after_heavy_phase(store, phase);
}

// Preparation. Detecting the languages and starting the scan read only the
// workspace, so they run beside the clearing of the project's rows, which
// takes a tenth of a second or more when a large tree is indexed again.
Expected<void, IndexError> prepare(store::Store& store, Run& run) {
  const std::vector<std::string> ignore_lines = fs::read_tavroignore(run.root);
  run.exclude = build_exclude_set(ignore_lines, run.options.exclude);
  std::future<StartedScan> scanning = start_scan(run.root, run.exclude, run.options.include_tests);
  if (auto cleared = store.clear_project_data(run.project_id); !cleared) {
    return unexpected(classify_store_error(std::move(cleared).error()));
  }
  record_ignores(store, run.project_id, ignore_lines, run.options.exclude);
  TAVRO_CANCEL_CHECK(run);
  run.w = step_weights(embed::default_model_available());

  run.send(IndexEvent::Phase{"Scanning project\u2026"});
  run.status(0.0F, "Scanning project\u2026");
  StartedScan scan_start = scanning.get();
  run.languages = std::move(scan_start.languages);
  if (run.languages.empty()) return unexpected(IndexError::EmptyWorkspace{run.root});

  const Clock::time_point scan_started = scan_start.at;
  Expected<ScanWorker, ScanSpawnError>& scan = *scan_start.worker;
  // The commits of HEAD are walked once per run: the count shown while
  // indexing, the churn signals and the materialisation all read this log.
  if (auto logged = temporal::CommitLog::read(run.root)) {
    run.commit_log = std::move(*logged);
    run.commits = sat::narrow<std::uint32_t>(run.commit_log.size());
  } else if (const auto* git_error = logged.error().get<temporal::TemporalError::Git>();
             git_error == nullptr || git_error->text.find("not a git repository") == std::string::npos) {
    run.commits = commit_count(run.root);  // a repository libgit2 cannot walk; git may still count it
  }
  if (run.commits != 0) run.history_facts = std::make_shared<FactsMemo>(kFactsMemoBytes);
  // Without a worker thread the files are listed here instead: slower, but
  // the run needs no second thread to be correct. Each language's parsing
  // takes its list from here rather than walking the tree again.
  if (scan) {
    run.per_language = scan->join();
    run.lists = scan->files();
  } else {
    run.lists = list_files_per_language(run.root, run.exclude, run.languages, run.options.include_tests);
    run.per_language = count_files(run.languages, run.lists);
  }
  for (const auto& [language, count] : run.per_language) run.planned = sat::add(run.planned, count);
  std::string language_counts;
  for (const auto& [language, count] : run.per_language) {
    language_counts += fmt::format("{}{}={}", language_counts.empty() ? "" : ",", language, count);
  }
  spdlog::info("index scan completed project_id={} root={} files_total={} commits_total={} languages=[{}] "
               "elapsed_ms={}",
               run.project_id, run.root.string(), run.planned, run.commits, language_counts,
               millis_since(scan_started));
  run.send(IndexEvent::Plan{run.per_language, run.planned, run.commits});
  return {};
}

// Ends the checkpoint the parse step began, when it still runs. A checkpoint
// that fails leaves the log to the next one.
void end_parse_checkpoint(Run& run) {
  if (!run.parse_checkpoint) return;
  if (auto ended = run.parse_checkpoint->finish(); !ended) {
    spdlog::warn("checkpoint after the parse step: {}", ended.error().display());
  } else {
    spdlog::debug("checkpoint after the parse step ended elapsed_ms={}", millis_since(run.checkpoint_started));
  }
  run.parse_checkpoint.reset();
}

// Whether a step held enough of the engine's memory that reopening the store
// after it is worth its cost.
enum class StoreUse : std::uint8_t { Light, Heavy };

Expected<StoreUse, IndexError> parse_step(store::Store& store, Run& run) {
  std::vector<std::string> names;
  for (DetectedLanguage language : run.languages) names.emplace_back(language_name(language));
  run.send(IndexEvent::Languages{names, {}});
  run.send(IndexEvent::Totals{run.planned, run.commits, run.per_language});
  run.status(0.0F, run.commits != 0
                       ? fmt::format("Indexing {} files, {} git commits\u2026", run.planned, run.commits)
                       : fmt::format("Indexing {} files\u2026", run.planned));

  parse_writer_wait_us = 0;
  std::uint32_t finished = 0;
  for (std::size_t i = 0; i < run.languages.size(); ++i) {
    const DetectedLanguage language = run.languages[i];
    std::uint32_t expected = 0;
    for (const auto& [counted, count] : run.per_language) {
      if (counted == language_name(language)) expected = count;
    }
    std::optional<std::vector<protocol::ScannedFile>> listed;
    if (i < run.lists.size()) listed = std::move(run.lists[i]);
    TAVRO_TRY(parse_language(store, run, language, std::move(listed), expected, run.exclude, finished, run.planned));
    finished = sat::add(finished, expected);
  }
  // The keys of every row the parse step appended (some 700,000 on Go's
  // standard library) are not needed after it, and freeing them one by one
  // took about 70 ms at the end of the run.
  run.keys_freed = free_beside(std::move(run.fresh_keys));
  IndexOutcome& outcome = run.outcome;
  // Counted as rows so that a re-run of the unchanged workspace, which counts
  // the stored rows, reports the same numbers.
  outcome.files = project_rows(store, Table::Files, run.project_id);
  outcome.packages = project_rows(store, Table::Packages, run.project_id);
  outcome.symbols = project_rows(store, Table::Symbols, run.project_id);
  spdlog::info("index parse completed project_id={} elapsed_ms={} files={} packages={} symbols={} calls={}",
               run.project_id, millis_since(run.step_started), outcome.files, outcome.packages, outcome.symbols,
               project_rows(store, Table::RawCalls, run.project_id));
  if (run.planned != 0) run.status(progress_after(run.w, Step::Parse), fmt::format("Read {} files", run.planned));
  run.functions = sat::narrow<std::uint32_t>(outcome.symbols);
  run.send(IndexEvent::FunctionCount{run.functions});
  if (auto head = populate_head_branch(store, run.project_id); !head) {
    return unexpected(classify_store_error(std::move(head).error()));
  }
  // The parse step's rows are still in the log, and moving them into the
  // file takes about a second, most of it compressing. Begun here, beside
  // this connection, it runs while call resolution reads and resolves; the
  // first statement that writes waits for it. Ended before any reopen.
  run.checkpoint_started = Clock::now();
  if (auto started = store::BackgroundCheckpoint::start(store)) run.parse_checkpoint.emplace(std::move(*started));
  return StoreUse::Light;
}

Expected<StoreUse, IndexError> git_history_step(store::Store& store, Run& run) {
  const std::uint32_t commits = run.commits;
  IndexOutcome& outcome = run.outcome;
  if (commits != 0) {
    run.send(IndexEvent::GitProgress{0, commits});
    run.status(progress_before(run.w, Step::GitHistory), label_git(0, commits));
  }
  bool materialize = true;
  auto signals = temporal::populate_git_signals(store, run.project_id, run.root, run.commit_log);
  if (signals) {
    outcome.temporal_ran = true;
    outcome.temporal_commits = signals->commits_scanned;
    outcome.temporal_files = signals->files_with_signal;
    const std::uint32_t seen = std::max(commits, signals->commits_scanned);
    if (seen != 0) {
      run.send(IndexEvent::GitProgress{seen, seen});
      run.status(progress_after(run.w, Step::GitHistory), label_git(seen, seen));
    }
    run.send(IndexEvent::GitSummary{signals->commits_scanned, signals->files_with_signal});
  } else {
    const temporal::TemporalError& error = signals.error();
    const auto* git_error = error.get<temporal::TemporalError::Git>();
    if (git_error != nullptr && (git_error->text.find("not a git repository") != std::string::npos ||
                                 git_error->text.find("not found on PATH") != std::string::npos)) {
      run.send(IndexEvent::Notice{git_error->text});
      materialize = false;
    } else {
      run.send(IndexEvent::Notice{"recent churn signal skipped: git error: " + error.display()});
      materialize = commits != 0;
    }
  }
  if (!materialize) return StoreUse::Light;

  const std::optional<std::size_t> limit = inline_history_commit_limit();
  spdlog::info("index temporal materialize starting project_id={} max_commits={}", run.project_id,
               limit ? std::to_string(*limit) : std::string("none"));
  const Clock::time_point materialize_started = Clock::now();
  temporal::MaterializeOptions materialize_options;
  materialize_options.max_commits = limit;
  auto progress = history_progress_callback(run.on_event, progress_before(run.w, Step::GitHistory),
                                            share(run.w, Step::GitHistory));
  auto stats = temporal::materialize_with_progress_cancel_options(store, run.project_id, run.root,
                                                                  materialize_options, progress, run.options.cancel,
                                                                  run.commit_log);
  run.commit_log = {};  // its memory goes back before the scores
  if (stats) {
    outcome.temporal_commits = count_temporal_lineage_ticks(store, run.project_id);
    outcome.temporal_files = count_temporal_lineage_files(store, run.project_id);
    spdlog::info(
        "index temporal materialize completed project_id={} elapsed_ms={} commits_processed={} files_changed={} "
        "parse_unit_intervals_opened={} parse_unit_cache_hits={} total_lineage_commits={}",
        run.project_id, millis_since(materialize_started), stats->commits_processed, stats->files_changed,
        stats->parse_unit_intervals_opened, stats->parse_unit_cache_hits, outcome.temporal_commits);
    run.history_materialized = true;
  } else if (stats.error().is<temporal::TemporalError::Cancelled>()) {
    return unexpected(IndexError::Cancelled{});
  } else {
    spdlog::warn("temporal materialize: {}", stats.error().display());
  }
  // Reopening hands back what materialisation held; it also writes the
  // history's log into the file. With no history to materialise the step
  // held nothing, and the refresh after the scores does that writing.
  end_parse_checkpoint(run);
  return StoreUse::Heavy;
}

// Call resolution, then the scoring passes in order, each logged with its time.
Expected<enrich::resolve::ResolveStats, IndexError> resolve_and_score(store::Store& store, std::int64_t project_id) {
  // Ambiguity reads only what the parse step wrote: its rows are scored on
  // a connection and thread of their own while the passes before it run,
  // and written in its turn. Both end with this function, before the reopen.
  std::optional<store::OwnedSession> scoring;
  if (auto other = store.another_session()) scoring.emplace(std::move(*other));
  std::future<Expected<std::vector<enrich::ScoreValue>, enrich::EnrichError>> ambiguity_scores;
  if (scoring) {
    ambiguity_scores = std::async(std::launch::async,
                                  [&] { return enrich::ambiguity::score_rows(scoring->session(), project_id); });
  }
  const Clock::time_point resolve_started = Clock::now();
  auto counts = enrich::resolve::resolve_calls(store, project_id);
  if (!counts) return unexpected(IndexError::Enrich{std::move(counts).error()});
  const enrich::resolve::ResolveStats resolved = *counts;
  spdlog::info("enrichment pass completed: resolve_calls project_id={} elapsed_ms={} resolved={} edges={} "
               "unresolved={}",
               project_id, millis_since(resolve_started), resolved.resolved, resolved.edges, resolved.unresolved);

  using Pass = std::function<Expected<void, enrich::EnrichError>(store::Store&, std::int64_t)>;
  // The counts two passes return are not used by the run.
  const Pass pagerank = [](store::Store& s, std::int64_t id) -> Expected<void, enrich::EnrichError> {
    TAVRO_TRY(enrich::resolve::compute_pagerank(s, id));
    return {};
  };
  const Pass ambiguity = [&](store::Store& s, std::int64_t id) -> Expected<void, enrich::EnrichError> {
    if (!ambiguity_scores.valid()) {
      TAVRO_TRY(enrich::ambiguity::compute_ambiguity(s, id));
      return {};
    }
    auto scores = ambiguity_scores.get();
    if (!scores) return unexpected(std::move(scores).error());
    TAVRO_TRY(enrich::ambiguity::write_scores(s, id, *scores));
    return {};
  };
  const std::pair<const char*, Pass> passes[] = {
      {"compute_degrees", &enrich::resolve::compute_degrees}, {"compute_pagerank", pagerank},
      {"compute_scores", &enrich::resolve::compute_scores},   {"compute_ambiguity", ambiguity},
      {"compute_risk", &enrich::resolve::compute_risk},       {"compute_churn", &enrich::resolve::compute_churn},
  };
  for (const auto& [pass_name, pass] : passes) {
    const Clock::time_point pass_started = Clock::now();
    if (auto done = pass(store, project_id); !done) {
      return unexpected(IndexError::Enrich{std::move(done).error()});
    }
    spdlog::info("enrichment pass completed: {} project_id={} elapsed_ms={}", pass_name, project_id,
                 millis_since(pass_started));
  }
  return resolved;
}

Expected<StoreUse, IndexError> scores_step(store::Store& store, Run& run) {
  IndexOutcome& outcome = run.outcome;
  const std::uint32_t functions = run.functions;
  if (outcome.symbols != 0) {
    run.send(IndexEvent::EnrichProgress{0, functions});
    run.status(progress_before(run.w, Step::Scores), label_enrich(0, functions));
  }
  auto resolved = resolve_and_score(store, run.project_id);
  if (!resolved) return unexpected(std::move(resolved).error());
  const std::uint32_t scored = sat::narrow<std::uint32_t>(project_rows(store, Table::Scores, run.project_id));
  outcome.enrichment_ran = true;
  outcome.pagerank_scored = outcome.hotspot_scored = outcome.risk_scored = scored;
  // The unchanged-index outcome reports resolved call edges; so does this one.
  outcome.calls = project_rows(store, Table::CallsResolved, run.project_id);
  spdlog::info("resolved {} raw call sites into {} edges ({} unresolved) project_id={} elapsed_ms={}",
               resolved->resolved, resolved->edges, resolved->unresolved, run.project_id,
               millis_since(run.step_started));
  if (outcome.symbols != 0) {
    run.send(IndexEvent::EnrichProgress{functions, functions});
    run.status(progress_after(run.w, Step::Scores), label_enrich(functions, functions));
  }
  run.send(IndexEvent::Scored{scored, scored, scored});
  end_parse_checkpoint(run);
  return StoreUse::Heavy;
}

Expected<StoreUse, IndexError> historical_quality_step(store::Store& store, Run& run) {
  constexpr Step kStep = Step::HistoricalQuality;
  if (!run.history_materialized) {
    run.send(IndexEvent::Notice{"historical quality skipped until detailed git history is materialized"});
    run.status(progress_after(run.w, kStep), "Historical quality deferred.");
    return StoreUse::Light;  // deferred, the step held nothing worth handing back
  }
  const Clock::time_point quality_started = Clock::now();
  run.status(progress_before(run.w, kStep), "Checking historical quality\u2026");
  auto quality = temporal_quality::materialize_temporal_quality(
      store, run.project_id, run.root, run.languages, run.options.include_tests, run.exclude,
      [&](std::uint32_t done, std::uint32_t total) {
        run.send(IndexEvent::HistoryProgress{done, total});
        if (total == 0) {
          run.status(progress_after(run.w, kStep), "Checking historical quality\u2026");
        } else {
          run.status(progress_within(run.w, kStep, ratio(done, total)),
                     fmt::format("Computing historical quality {} of {} snapshots", done, total));
        }
      },
      run.options.cancel, run.history_facts);
  run.history_facts.reset();
  IndexOutcome& outcome = run.outcome;
  if (quality) {
    outcome.historical_quality_ran = true;
    outcome.historical_quality_parse_units = quality->parse_units;
    outcome.historical_quality_raw_fact_rows = quality->raw_fact_rows;
    outcome.historical_quality_intervals_written = quality->intervals_written;
    run.send(IndexEvent::HistorySummary{quality->parse_units, quality->raw_fact_rows, quality->intervals_written});
    run.status(progress_after(run.w, kStep),
               quality->parse_units == 0
                   ? std::string("Historical quality is up to date.")
                   : fmt::format("Computed historical quality for {} snapshots", quality->parse_units));
    spdlog::info("temporal quality: {} parse units, {} raw fact rows, {} intervals project_id={} elapsed_ms={}",
                 quality->parse_units, quality->raw_fact_rows, quality->intervals_written, run.project_id,
                 millis_since(quality_started));
  } else if (!quality.error().is<temporal_quality::TemporalQualityError::Cancelled>()) {
    run.send(IndexEvent::Notice{"historical quality skipped: " + quality.error().display()});
    spdlog::warn("temporal quality materialize: {}", quality.error().display());
  }
  return StoreUse::Heavy;
}

Expected<StoreUse, IndexError> embeddings_step(store::Store& store, Run& run) {
  run.status(progress_before(run.w, Step::Embeddings), "Preparing embeddings\u2026");
  auto embedded = run_embedding_pass(store, run.project_id, run.on_event, run.options.cancel, run.w);
  if (embedded) {
    run.outcome.embedding_ran = true;
    run.outcome.embeddings_added = embedded->added;
    run.outcome.embeddings_cached = embedded->cached;
    run.send(IndexEvent::EmbedCounts{embedded->added, embedded->cached});
    return StoreUse::Light;
  }
  const EmbedSkip& skip = embedded.error();
  if (const auto* missing = skip.get<EmbedSkip::ModelNotFound>()) {
    std::string searched = "[";
    for (std::size_t i = 0; i < missing->searched.size(); ++i) {
      if (i != 0) searched += ", ";
      searched += fmt::format("\"{}\"", missing->searched[i]);
    }
    searched += "]";
    run.send(IndexEvent::EmbedNotice{fmt::format(
        "embedding model not found \u2014 semantic search disabled. Searched: {}. Install with: "
        "huggingface-cli download Qwen/Qwen3-Embedding-0.6B-GGUF qwen3-embedding-0.6b-q8_0.gguf --local-dir "
        "~/.tavro/models",
        searched)});
  } else if (const auto* failed = skip.get<EmbedSkip::Failed>()) {
    run.send(IndexEvent::EmbedNotice{"embedding error: " + failed->text});
  } else {
    return unexpected(IndexError::Cancelled{});
  }
  return StoreUse::Light;
}

struct StepSpec {
  Step step;
  const char* label;  // of the step event
  Expected<StoreUse, IndexError> (*run)(store::Store&, Run&);
  const char* refresh_phase;  // named by the refresh after a heavy run of the step
  // The scores step is not followed by a check: a run cancelled while it
  // scores begins the historical quality step, which watches the flag itself
  // and is checked after. Nor is the last: the embedding pass watches the
  // flag itself, and a cancel after it leaves the finished run as it is.
  bool cancel_check_after;
};

// The steps in the order they run; each one's weight is its place in StepWeights.
constexpr StepSpec kSteps[] = {
    {Step::Parse, "parsing", &parse_step, "", true},
    {Step::GitHistory, "git history", &git_history_step, "temporal materialize", true},
    {Step::Scores, "computing scores", &scores_step, "enrichment", false},
    {Step::HistoricalQuality, "historical quality", &historical_quality_step, "historical quality", true},
    {Step::Embeddings, "embeddings", &embeddings_step, "", false},
};
static_assert(std::size(kSteps) == kStepCount);
static_assert([] {
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    if (step_index(kSteps[i].step) != i) return false;  // the event's number is the place in the table
  }
  return true;
}());

// What every step shares: its event, its start time, the reopen after a step
// that held the engine's memory, and the cancel check.
Expected<void, IndexError> run_step(store::Store& store, Run& run, const StepSpec& entry) {
  run.step_started = Clock::now();
  run.send(IndexEvent::Step{static_cast<std::uint8_t>(step_index(entry.step) + 1), kStepCount, entry.label});
  auto used = entry.run(store, run);
  if (!used) return unexpected(std::move(used).error());
  if (*used == StoreUse::Heavy) TAVRO_TRY(refresh(store, entry.refresh_phase));
  if (entry.cancel_check_after) TAVRO_CANCEL_CHECK(run);
  return {};
}

}  // namespace

Expected<void, IndexError> refresh_store_after_heavy_phase(store::Store& store, std::string_view phase) {
  const Clock::time_point started = Clock::now();
  TAVRO_TRY(reattach_store_with_retry(store));
  spdlog::info("store connection refreshed after heavy phase phase={} elapsed_ms={}", phase, millis_since(started));
  return {};
}

Expected<IndexOutcome, IndexError> run_index_inner(store::Store& store, std::int64_t project_id,
                                                   const std::filesystem::path& root, const IndexOptions& options,
                                                   const EventCallback& on_event) {
  const Clock::time_point run_started = Clock::now();
  Run run{project_id, root, options, on_event};
  TAVRO_TRY(prepare(store, run));
  for (const StepSpec& step : kSteps) TAVRO_TRY(run_step(store, run, step));
  spdlog::info("index pipeline completed project_id={} elapsed_ms={} outcome={}", project_id,
               millis_since(run_started), run.outcome.debug());
  return std::move(run.outcome);
}

}  // namespace tavro::cli
