#pragma once
// The sink for extracted facts and its store implementation, which writes
// one batch of files in one transaction: every kind buffered and merged in
// bulk on commit, or appended straight into the tables when the run cleared
// the project first.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/fields.hpp"
#include "tavro/model/local_metrics.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/store/error.hpp"
#include "tavro/store/session.hpp"

namespace tavro::store {

class Store;        // tavro/store/db.hpp
class CommitQueue;  // below

// Arguments of the writer operations. Texts are views of the caller's data;
// a writer copies what it keeps. Missing texts are passed empty.
struct LocalMetricInput {
  std::string_view body_hash;
  model::LocalMetrics metrics;
};

struct FileInput {
  std::string_view path;
  std::string_view language;
  std::string_view content_hash;
  std::optional<std::int64_t> package_id;
  bool is_generated = false;
  std::uint32_t line_count = 0;
  std::uint64_t size_bytes = 0;
};

struct RegionInput {
  std::string_view body_hash;
  std::string_view region_key;
  std::string_view kind;
  std::optional<std::string_view> parent_region_key;
  std::optional<std::string_view> decision_kind;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t nesting = 0;
};

struct SymbolInput {
  std::int64_t package_id = 0;
  std::string_view object_path;
  std::string_view name;
  std::string_view display_name;
  std::string_view name_expanded;
  std::string_view receiver_type;
  std::string_view signature_structured;
  std::string_view doc;
  std::string_view body_hash;
  std::string_view token_hash;
  std::string_view blob_hash;  // content hash of the file holding the symbol
  model::SymbolKind kind = model::SymbolKind::Function;
  bool is_exported = false;
  bool is_test = false;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
};

struct PackageInput {
  std::string_view import_path;
  std::string_view module;
};

struct RawCallInput {
  std::string_view caller_body_hash;
  std::string_view language;
  std::string_view raw_text;
  std::string_view qualifier;
  std::string_view callee_name;
  std::uint32_t site_offset = 0;
  float confidence = 1.0f;
};

// One import binding of a file version (the `imports` table).
struct ImportInput {
  std::string_view blob_hash;  // content hash of the importing file
  std::string_view language;
  std::string_view local_alias;
  std::string_view target_module;
  std::string_view imported_symbol;
  std::string_view kind;
  bool is_default = false;
};

struct FieldUseInput {
  std::int64_t package_id = 0;
  std::string_view type_object_path;
  std::string_view method_body_hash;
  std::string_view field_qname;
  std::string_view access;
};

// Where extraction reports the facts of a file. Operations never fail from
// the caller's point of view; a store writer reports failures on commit.
class IndexWriter {
 public:
  virtual ~IndexWriter() = default;
  virtual void file_content(std::string_view content_hash, std::string_view content,
                            std::uint32_t line_count, std::string_view encoding) = 0;
  virtual void local_metric(const LocalMetricInput& metric) = 0;
  virtual std::int64_t file(const FileInput& file) = 0;  // the file id
  virtual void region(const RegionInput& region) = 0;
  virtual std::int64_t symbol(const SymbolInput& symbol) = 0;  // the symbol id
  virtual std::int64_t package(const PackageInput& package) = 0;  // the package id
  virtual void raw_call(const RawCallInput& call) = 0;
  virtual void field_use(const FieldUseInput& use) = 0;
  // Import bindings matter only to call resolution; a sink that has no use
  // for them keeps the default, which drops them.
  virtual void import_binding(const ImportInput& binding) { (void)binding; }
};

// Buffered rows, owning their texts, in the column order they are staged in.
struct SymbolRow {
  std::int64_t id = 0;
  std::int64_t package_id = 0;
  std::string object_path;
  std::string name;
  std::string display_name;
  std::string name_expanded;
  std::string kind;  // the kind's text form
  std::string receiver_type;
  std::string signature_structured;
  std::string doc;
  bool is_exported = false;
  bool is_test = false;
  std::string body_hash;
  std::string token_hash;
};

struct SymbolRangeRow {
  std::int64_t symbol_id = 0;
  std::string blob_hash;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
};

struct RawCallRow {
  std::string caller_body_hash;
  std::string language;
  std::string raw_text;
  std::string qualifier;
  std::string callee_name;
  std::uint32_t site_offset = 0;
  float confidence = 1.0f;
};

struct ImportRow {
  std::string blob_hash;
  std::string language;
  std::string local_alias;
  std::string target_module;
  std::string imported_symbol;
  std::string kind;
  bool is_default = false;
};

struct RegionRow {
  std::string body_hash;
  std::string region_key;
  std::optional<std::string> parent_region_key;
  std::string kind;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t nesting = 0;
  std::optional<std::string> decision_kind;
};

// Its field list gives the staged columns after `project_id`.
struct LocalMetricRow {
  std::string body_hash;
  model::LocalMetrics metrics;

  static constexpr auto kFields =
      std::tuple{tavro::field("body_hash", &LocalMetricRow::body_hash),
                 tavro::embedded(&LocalMetricRow::metrics)};
};

// Successful calls per kind in one batch (calls, not rows); saturating.
struct WriteCounts {
  std::uint32_t packages = 0;
  std::uint32_t files = 0;
  std::uint32_t symbols = 0;
  std::uint32_t raw_calls = 0;
  std::uint32_t regions = 0;
  std::uint32_t field_uses = 0;
  std::uint32_t local_metrics = 0;

  friend bool operator==(const WriteCounts&, const WriteCounts&) = default;
};

// The keys that the committed batches of one index run wrote into a project
// that held no rows when the run began (the run cleared it under the
// project's lock). Given these, a writer knows which of its rows an earlier
// batch already stored and appends the others straight into the tables.
class FreshRunKeys {
 public:
  FreshRunKeys();
  FreshRunKeys(FreshRunKeys&&) noexcept;
  FreshRunKeys& operator=(FreshRunKeys&&) noexcept;
  FreshRunKeys(const FreshRunKeys&) = delete;
  FreshRunKeys& operator=(const FreshRunKeys&) = delete;
  ~FreshRunKeys();

  // Batches committed by appending (the others were merged).
  std::size_t appended_batches() const;

 private:
  friend class DuckWriter;
  struct Sets;
  std::unique_ptr<Sets> sets_;
};

// The keys of one repository's parse-fact cache records, read in one
// statement so that asking whether a file is cached costs no statement, each
// with the row that held it when read.
class CachedFactKeys {
 public:
  // The record's row, or none when the record is not cached.
  std::optional<std::int64_t> row(std::string_view rel_path, std::string_view content_hash) const;
  std::size_t size() const { return rows_.size(); }

 private:
  friend CachedFactKeys cached_fact_keys(Store& store, std::string_view repo_id);
  std::unordered_map<std::string, std::int64_t> rows_;
};

// Reads the keys of `repo_id`'s cache records. A failed read gives an empty
// set: every file is then extracted, which costs time but no facts.
CachedFactKeys cached_fact_keys(Store& store, std::string_view repo_id);

// A cached record to read: its key and the row CachedFactKeys gave for it.
struct CachedFactsKey {
  std::int64_t row = 0;
  std::string_view rel_path;
  std::string_view content_hash;
};

// The facts of several records of `repo_id` in one statement on
// `session` (the store's, or one on another of its connections), in the order
// of `keys`. The engine decompresses stored facts a large block of rows at a
// time, so reading many records at once costs about what reading one does.
// A record no longer at its row (the table was rewritten since the keys were
// read) and any failure read as no value.
std::vector<std::optional<std::string>> read_cached_facts(Session& session, std::string_view repo_id,
                                                          std::span<const CachedFactsKey> keys);

// One parse-fact cache record of a repository, on its way to the store.
struct CachedFactsRecord {
  std::string rel_path;
  std::string content_hash;
  std::string facts;
};

// Stores one repository's parse-fact cache records on a connection and a
// thread of its own, so that the writer of the index tables does not carry
// them (a Go file's record is about 40 KB). A `save` is stored after those
// saved before it, in transactions of a few megabytes each. As with `DuckWriter::put_cached_facts`,
// an existing row is never replaced, the first record of a key wins, and a
// failed transaction is dropped: it costs only the saving.
class CachedFactsSaver {
 public:
  // Fails when the store cannot give a second connection.
  static Expected<std::unique_ptr<CachedFactsSaver>, StoreError> start(Store& store, std::string repo_id);
  CachedFactsSaver(const CachedFactsSaver&) = delete;
  CachedFactsSaver& operator=(const CachedFactsSaver&) = delete;
  // Drops the records not stored yet, once the transaction under way ends.
  ~CachedFactsSaver();

  // Queues the records; waits while a few saves, or some tens of megabytes,
  // are queued already, which bounds the memory the queue holds.
  void save(std::vector<CachedFactsRecord> records);
  // Returns once every queued record is stored or dropped.
  void finish();

 private:
  CachedFactsSaver(OwnedSession side, std::string repo_id);
  void work();
  void store(const std::vector<CachedFactsRecord>& records);

  OwnedSession side_;
  std::string repo_id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<CachedFactsRecord>> queue_;
  std::size_t queued_bytes_ = 0;  // of the records queued or being stored
  bool storing_ = false;
  bool stop_ = false;
  std::jthread thread_;
};

// One open transaction on a store connection for one project's batch; a
// CommitQueue's writer begins its transaction only when it is committed (see
// CommitQueue). Dropping it without commit rolls the batch back.
class DuckWriter final : public IndexWriter {
 public:
  // Sends BEGIN TRANSACTION on the session's connection, which must outlive
  // the writer. With `fresh` (which must outlive the writer too), the batch
  // is appended straight into the tables (see FreshRunKeys); should the
  // engine refuse a row there, the batch is rolled back and merged instead,
  // so the stored rows and the error are those of merging.
  static Expected<DuckWriter, StoreError> begin(Session session, std::int64_t project_id,
                                                FreshRunKeys* fresh = nullptr);

  DuckWriter(DuckWriter&& other) noexcept;
  DuckWriter& operator=(DuckWriter&&) = delete;
  DuckWriter(const DuckWriter&) = delete;
  DuckWriter& operator=(const DuckWriter&) = delete;
  ~DuckWriter() override;

  void file_content(std::string_view content_hash, std::string_view content,
                    std::uint32_t line_count, std::string_view encoding) override;
  void local_metric(const LocalMetricInput& metric) override;
  std::int64_t file(const FileInput& file) override;
  void region(const RegionInput& region) override;
  std::int64_t symbol(const SymbolInput& symbol) override;
  std::int64_t package(const PackageInput& package) override;
  void raw_call(const RawCallInput& call) override;
  void field_use(const FieldUseInput& use) override;
  void import_binding(const ImportInput& binding) override;

  // Closes the batch the calls so far belong to; the calls that follow
  // start the next batch of the same transaction. Rows merge within a batch
  // only, and a batch meets the rows of the batches before it as stored
  // rows: committing several batches at once stores what committing each on
  // its own would.
  void seal_batch();

  // Stages and merges the buffers and commits; on any failure (the first
  // failed immediate write included) every batch of the transaction is
  // rolled back. A queue's writer committed here, not handed over, commits
  // on the store's connection once the queue is idle.
  Expected<WriteCounts, StoreError> commit() &&;

  // The parse-fact cache. A put is readable at once and stored after the
  // batch commits, in a transaction of its own (a rolled-back batch stores
  // none). A failed lookup reads as no value and a failed store is ignored;
  // neither touches the writer's first error. An existing row is never
  // replaced, and the first put of a key wins.
  std::optional<std::string> cached_facts(std::string_view repo_id, std::string_view rel_path,
                                          std::string_view content_hash);
  void put_cached_facts(std::string_view repo_id, std::string_view rel_path,
                        std::string_view content_hash, std::string_view facts);

  std::int64_t project_id() const { return project_id_; }
  const WriteCounts& counts() const { return counts_; }

 private:
  friend class CommitQueue;
  struct Statements;
  struct FileRows;

  struct Folded;
  struct Batch;

  DuckWriter(std::optional<Session> session, CommitQueue* queue, std::int64_t project_id, FreshRunKeys* fresh);
  bool open() const { return session_.has_value() || queue_ != nullptr; }
  Session* session();
  Expected<WriteCounts, StoreError> commit_sealed(Session* begin_on, const std::function<bool()>& turn);
  void keep_first_error(StoreError error);
  Expected<void, StoreError> write_rows(bool append);
  Folded fold(const Batch& batch) const;
  bool can_append() const;
  void remember_keys(const Folded& folded);
  void forget_keys(const Folded& folded);
  Expected<void, StoreError> append_cached_facts();
  void store_cached_facts();
  void rollback();

  std::optional<Session> session_;  // none once committed, rolled back or moved from, and while queued
  CommitQueue* queue_;              // while queued: the writer has no transaction yet
  std::int64_t project_id_;
  FreshRunKeys* fresh_;
  bool wrote_immediately_ = false;  // a single-row statement stored a row
  std::optional<StoreError> first_error_;
  std::unique_ptr<Statements> statements_;
  std::unique_ptr<Batch> batch_;                // the batch the calls go to
  std::vector<std::unique_ptr<Batch>> sealed_;  // earlier batches of the transaction
  WriteCounts counts_;
};

// Commits one run's transactions in the order they are handed over, each as
// DuckWriter::commit would commit it in its turn, while the caller goes on
// with the next. A fresh run's writers buffer their rows without a
// transaction; threads of the queue, each with a connection of its own, append
// the rows of several transactions side by side and commit them one after the
// other, each once every transaction before it has committed (their keys never
// meet: each was folded against the keys of those before it). A transaction
// that must merge begins only then, so that it meets their rows. A writer that
// needs the engine while it is filled (a row refused before buffering, a read
// of the parse-fact cache), and every writer that is not a fresh run's or
// finds no connection to spare, works on the store's connection once the
// transactions before it have ended, and commits when handed over.
class CommitQueue {
 public:
  // With up to `connections` of its own, as many as the store gives (none:
  // every writer commits when handed over).
  static std::unique_ptr<CommitQueue> start(Store& store, unsigned connections);
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;
  // Stops first: nothing not committing yet commits.
  ~CommitQueue();

  // A writer for the queue's next transaction of `project_id`; with `fresh`,
  // one of that run's (see DuckWriter::begin). Only a writer that begins on
  // the store's connection can fail, as DuckWriter::begin fails.
  Expected<DuckWriter, StoreError> writer(std::int64_t project_id, FreshRunKeys* fresh);
  // Hands a writer of this queue over to be committed after those handed over
  // before it; waits while every connection has a transaction to commit.
  void submit(DuckWriter writer);
  // The outcome of the oldest transaction handed over and not taken yet; with
  // `wait`, once it ended, else none while it has not. None as well when no
  // transaction is left, or the ones left were stopped.
  std::optional<Expected<WriteCounts, StoreError>> take(bool wait);
  // From now on nothing commits: the transactions that are not committing are
  // rolled back. Returns once the one committing, if any, has ended. A failed
  // commit stops the queue as well, since its run ends there.
  void stop();

 private:
  friend class DuckWriter;
  struct State;
  explicit CommitQueue(Store& store);
  Session store_session_when_idle();
  void work(Session session);

  Store* store_;
  std::unique_ptr<State> state_;
  std::vector<OwnedSession> connections_;
  std::vector<std::jthread> threads_;
};

}  // namespace tavro::store
