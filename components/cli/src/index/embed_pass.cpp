#include "index/embed_pass.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "index/steps.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/embed/cache.hpp"

namespace tavro::cli {
namespace {

constexpr std::size_t kWriteBatch = 64;
// How long the collector waits for a result before it looks at the cancel
// flag again.
constexpr std::chrono::milliseconds kCancelPoll{50};

// The jobs of the pass, staged per kind on the connection: the cache pass
// joins them with the cache in bulk, and the end of the pass prunes the
// cache rows that no job used. One statement per text costs milliseconds in
// this engine, minutes over a large repository's texts.
constexpr const char* kCreateJobs =
    "CREATE TEMP TABLE IF NOT EXISTS embed_pass_jobs (kind VARCHAR, idx BIGINT, hash VARCHAR, symbol_id BIGINT)";
constexpr const char* kDropJobs = "DROP TABLE IF EXISTS temp.main.embed_pass_jobs";
constexpr const char* kClearKindJobs = "DELETE FROM temp.main.embed_pass_jobs WHERE kind = $1";

// A job's usable cache row ($1 project, $2 kind, $3 bytes of one vector of
// the pool's width): a vector of another width is a miss.
const std::string kCachedRowOfJob =
    "e.project_id = $1 AND e.kind = j.kind AND e.hash = j.hash AND octet_length(e.vector) = $3";
const std::string kDropHitSymbolVectors =
    "DELETE FROM vec_symbol_embeddings WHERE kind = $2 AND symbol_id IN (SELECT j.symbol_id FROM "
    "temp.main.embed_pass_jobs j JOIN embeddings e ON " + kCachedRowOfJob + " WHERE j.kind = $2)";
const std::string kPutHitSymbolVectors =
    "INSERT INTO vec_symbol_embeddings(symbol_id, project_id, kind, embedding) SELECT j.symbol_id, $1, $2, e.vector "
    "FROM temp.main.embed_pass_jobs j JOIN embeddings e ON " + kCachedRowOfJob + " WHERE j.kind = $2 ORDER BY j.idx";
const std::string kMissedJobs =
    "SELECT j.idx FROM temp.main.embed_pass_jobs j WHERE j.kind = $2 AND NOT EXISTS (SELECT 1 FROM embeddings e "
    "WHERE " + kCachedRowOfJob + ") ORDER BY j.idx";

// The computed vectors of one write, staged for the bulk statements below.
constexpr const char* kCreateResults =
    "CREATE TEMP TABLE IF NOT EXISTS embed_pass_results (idx BIGINT, hash VARCHAR, symbol_id BIGINT, dim INTEGER, "
    "vector BLOB)";
constexpr const char* kDropResults = "DROP TABLE IF EXISTS temp.main.embed_pass_results";
constexpr const char* kClearResults = "DELETE FROM temp.main.embed_pass_results";
// $1 project, $2 kind, $3 model id. Two results of one text (equal but for
// white space) share a cache row: the later job's vector is kept, as
// writing them one by one would leave it.
constexpr const char* kPutResultCacheRows =
    "INSERT OR REPLACE INTO embeddings(project_id, hash, kind, model, dim, vector) SELECT $1, hash, $2, $3, dim, "
    "vector FROM temp.main.embed_pass_results QUALIFY row_number() OVER (PARTITION BY hash ORDER BY idx DESC) = 1";
constexpr const char* kDropResultSymbolVectors =
    "DELETE FROM vec_symbol_embeddings WHERE kind = $1 AND symbol_id IN (SELECT symbol_id FROM "
    "temp.main.embed_pass_results)";
constexpr const char* kPutResultSymbolVectors =
    "INSERT INTO vec_symbol_embeddings(symbol_id, project_id, kind, embedding) SELECT symbol_id, $1, $2, vector FROM "
    "temp.main.embed_pass_results ORDER BY idx";

// Cache rows of the project whose text no job of this pass has.
constexpr const char* kPruneCache =
    "DELETE FROM embeddings WHERE project_id = $1 AND NOT EXISTS (SELECT 1 FROM temp.main.embed_pass_jobs j "
    "WHERE j.kind = embeddings.kind AND j.hash = embeddings.hash)";
constexpr const char* kClearCache = "DELETE FROM embeddings WHERE project_id = $1";

// The app setting that records which model file filled a project's cache.
std::string cache_model_key(std::int64_t project_id) {
  return "embedding_cache_model." + std::to_string(project_id);
}

bool is_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

std::string_view kind_label(std::string_view kind) {
  if (kind == "doc") return "doc comments";
  if (kind == "sig") return "function fingerprints";
  return kind;
}

// Overall progress once x of the pass's `total` jobs are written.
float fraction_for(const StepWeights& w, std::size_t x, std::size_t total) {
  const std::uint32_t denominator = sat::narrow<std::uint32_t>(total);
  float ratio = 0.0F;
  if (denominator != 0) {
    ratio = std::min(static_cast<float>(sat::narrow<std::uint32_t>(x)) / static_cast<float>(denominator), 1.0F);
  }
  return std::clamp(progress_within(w, Step::Embeddings, ratio), 0.0F, 1.0F);
}

using store::RowSink;
using store::Session;
using store::StoreError;

// The index run has always shown these statements' failures with the
// engine's bare message.
Expected<void, StoreError> execute(Session& session, std::string_view sql, const store::Params& params = {}) {
  auto done = session.execute(sql, params);
  if (!done) return unexpected(store::without_type_prefix(std::move(done).error()));
  return {};
}

struct SymbolText {
  std::int64_t id = 0;
  std::string doc;
  std::string signature;
  std::string name;
  std::string name_expanded;
};

constexpr const char* kSelectSymbolTexts =
    "SELECT id, COALESCE(doc, ''), COALESCE(signature_structured, ''), COALESCE(name, ''), "
    "COALESCE(name_expanded, '') FROM symbols WHERE project_id = ?";

Expected<std::vector<SymbolText>, store::StoreError> read_symbol_texts(store::Store& store, std::int64_t project_id) {
  std::vector<SymbolText> rows;
  // Streamed: the texts of every symbol would otherwise be held twice.
  TAVRO_TRY(store.session().stream_rows(kSelectSymbolTexts, {project_id}, [&](const store::Cells& row) {
    rows.push_back(SymbolText{row.int64(0), row.text(1), row.text(2), row.text(3), row.text(4)});
  }));
  return rows;
}

// Stages the kind's jobs and returns the indexes of those the cache does not
// hold, in order; the hits' vectors are written for their symbols in one
// transaction, whose failure is not reported (like a failed symbol-vector
// write of a computed vector).
Expected<std::vector<std::size_t>, store::StoreError> cache_pass(store::Store& store, std::int64_t project_id,
                                                                 std::string_view kind,
                                                                 const std::vector<EmbedTask>& jobs,
                                                                 std::size_t dim) {
  Session session = store.session();
  TAVRO_TRY(execute(session, kCreateJobs));
  TAVRO_TRY(execute(session, kClearKindJobs, {kind}));
  TAVRO_TRY(session.append_stage("embed_pass_jobs", jobs, [&](RowSink& sink, const EmbedTask& job) {
    sink.text(kind);
    sink.int64(static_cast<std::int64_t>(&job - jobs.data()));
    sink.text(job.hash);
    sink.int64(job.symbol_id);
  }));

  const store::Params params = {project_id, kind, static_cast<std::int64_t>(dim * 4)};
  std::vector<std::size_t> missed;
  TAVRO_TRY(session.for_each<std::int64_t>(kMissedJobs, params, [&](std::int64_t index) {
    missed.push_back(static_cast<std::size_t>(index));
  }));

  if (missed.size() < jobs.size()) {
    // The hits stay counted, as with a failed single write.
    (void)session.transaction([&]() -> Expected<void, StoreError> {
      TAVRO_TRY(session.execute(kDropHitSymbolVectors, params));
      TAVRO_TRY(session.execute(kPutHitSymbolVectors, params));
      return {};
    });
  }
  return missed;
}

// Empties the project's cache when another model file filled it (vectors of
// another model must not be reused, even of the same width), and records
// the current one.
Expected<void, store::StoreError> forget_other_models_vectors(store::Store& store, std::int64_t project_id,
                                                              const std::string& identity) {
  const std::string key = cache_model_key(project_id);
  auto recorded = store.get_setting(key);
  if (!recorded) return unexpected(std::move(recorded).error());
  if (*recorded == identity) return {};
  Session session = store.session();
  TAVRO_TRY(execute(session, kClearCache, {project_id}));
  return store.set_setting(key, identity);
}

// Feeds the pending jobs to the pool in index order until they are all
// queued, the run is cancelled or the pool stops accepting jobs.
void submit_all(embed::EmbedderPool& pool, const std::vector<const EmbedTask*>& pending, const CancelFlag& cancel) {
  for (std::size_t index = 0; index < pending.size(); ++index) {
    if (is_cancelled(cancel)) return;
    if (!pool.submit(embed::EmbedJob{pending[index]->text, index})) return;
  }
}

}  // namespace

std::string vec_to_le_bytes(const std::vector<float>& vector) {
  std::string bytes(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &vector[i], sizeof bits);
    for (std::size_t k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
  }
  return bytes;
}

Expected<void, EmbedSkip> embed_kind(store::Store& store, std::int64_t project_id, embed::EmbedderPool& pool,
                                     const std::string& model_id, std::string_view kind,
                                     const std::vector<EmbedTask>& jobs, EmbedPassCounts& counts,
                                     const EventCallback& on_event, std::size_t offset, std::size_t total,
                                     const CancelFlag& cancel, const StepWeights& weights) {
  if (jobs.empty()) return {};
  Session session = store.session();
  if (auto created = execute(session, kCreateResults); !created) {
    return unexpected(EmbedSkip::Failed{"cache_store: " + created.error().detail()});
  }

  // Cache pass: hits are stored for their symbols at once, misses wait.
  if (is_cancelled(cancel)) return unexpected(EmbedSkip::Cancelled{});
  auto missed = cache_pass(store, project_id, kind, jobs, pool.dim());
  if (!missed) {
    return unexpected(EmbedSkip::Failed{"cache_lookup: " + embed::EmbedError::from_store(missed.error()).display()});
  }
  sat::add_to(counts.cached, jobs.size() - missed->size());
  std::vector<const EmbedTask*> pending;
  pending.reserve(missed->size());
  for (const std::size_t index : *missed) pending.push_back(&jobs[index]);
  if (pending.empty()) return {};

  const std::size_t total_pending = pending.size();
  const std::string label(kind_label(kind));
  const auto report = [&](std::size_t written) {
    on_event(IndexEvent::EmbedProgress{written, total_pending, std::string(kind)});
    on_event(IndexEvent::Status{fraction_for(weights, offset + written, total),
                                fmt::format("Processing {} of {} {}", sat::narrow<std::uint32_t>(written),
                                            sat::narrow<std::uint32_t>(total_pending), label)});
  };
  report(0);

  std::thread submitter;
  try {
    submitter = std::thread([&pool, &pending, &cancel] { submit_all(pool, pending, cancel); });
  } catch (const std::system_error& e) {
    return unexpected(EmbedSkip::Failed{fmt::format("spawn submitter: {}", e.what())});
  }

  // Collector: results arrive in completion order; the reorder buffer puts
  // them back into job order so rows are written in that order.
  std::map<std::size_t, std::vector<float>> buffer;
  std::size_t next = 0;
  std::size_t written = 0;
  std::size_t received = 0;
  std::optional<std::string> embed_error;
  // One transaction per write: the results staged, then three bulk
  // statements; a failure of the two symbol-vector statements is not
  // reported (the commit then fails if the engine gave up the transaction).
  const auto write_run = [&](std::size_t n) -> std::optional<EmbedSkip> {
    if (auto begun = session.run_script("BEGIN TRANSACTION"); !begun) {
      return EmbedSkip::Failed{"begin tx: " + begun.error().detail()};
    }
    std::vector<std::size_t> indexes(n);
    for (std::size_t i = 0; i < n; ++i) indexes[i] = next + i;
    auto staged = execute(session, kClearResults);
    if (staged) {
      staged = session.append_stage("embed_pass_results", indexes, [&](RowSink& sink, std::size_t index) {
        const std::vector<float>& vector = buffer.at(index);
        sink.int64(static_cast<std::int64_t>(index));
        sink.text(pending[index]->hash);
        sink.int64(pending[index]->symbol_id);
        sink.int32(
            static_cast<std::int32_t>(std::min<std::size_t>(vector.size(), std::numeric_limits<std::int32_t>::max())));
        sink.blob(vec_to_le_bytes(vector));
      });
    }
    if (staged) staged = execute(session, kPutResultCacheRows, {project_id, kind, model_id});
    if (!staged) {
      (void)session.run_script("ROLLBACK");
      return EmbedSkip::Failed{"cache_store: " + staged.error().detail()};
    }
    (void)session.execute(kDropResultSymbolVectors, {kind});
    (void)session.execute(kPutResultSymbolVectors, {project_id, kind});
    for (const std::size_t index : indexes) buffer.erase(index);
    sat::add_to(counts.added, n);
    if (auto committed = session.run_script("COMMIT"); !committed) {
      (void)session.run_script("ROLLBACK");
      return EmbedSkip::Failed{"commit tx: " + committed.error().detail()};
    }
    next += n;
    written += n;
    if (written < total_pending) report(written);
    return std::nullopt;
  };

  std::optional<EmbedSkip> stopped;
  while (!stopped) {
    if (is_cancelled(cancel)) {
      // Queued texts are dropped and decodes under way stopped, so that the
      // pool's shutdown does not wait for work nobody will read.
      pool.abandon();
      stopped = EmbedSkip::Cancelled{};
      break;
    }
    // A decode of the production model can take seconds: the cancel flag is
    // looked at between waits, not only between results.
    embed::EmbedderPool::Waited waited = pool.next_result_within(kCancelPoll);
    if (!waited.result) {
      if (!waited.closed) continue;
      stopped = EmbedSkip::Failed{"embedding pool closed before completing all jobs"};
      break;
    }
    std::optional<embed::EmbedResult>& result = waited.result;
    if (result->vector) {
      buffer.emplace(result->index, std::move(*result->vector));
    } else if (!embed_error) {
      embed_error = "embed_one: " + result->vector.error().display();
    }
    ++received;

    const bool all_received = received >= total_pending;
    for (;;) {
      std::size_t run = 0;
      for (auto it = buffer.find(next); it != buffer.end() && it->first == next + run; ++it) ++run;
      std::size_t n = 0;
      if (run >= kWriteBatch) {
        n = all_received ? run : kWriteBatch;
      } else if (all_received && run != 0) {
        n = run;
      }
      if (n == 0) break;
      if (auto failed = write_run(n)) {
        stopped = std::move(*failed);
        break;
      }
    }
    if (all_received) break;
  }
  submitter.join();

  if (stopped) return unexpected(std::move(*stopped));
  if (embed_error) return unexpected(EmbedSkip::Failed{*embed_error});
  on_event(IndexEvent::EmbedProgress{total_pending, total_pending, std::string(kind)});
  on_event(IndexEvent::Status{fraction_for(weights, offset + total_pending, total),
                              fmt::format("Processing {} of {} {}", sat::narrow<std::uint32_t>(total_pending),
                                          sat::narrow<std::uint32_t>(total_pending), label)});
  return {};
}

Expected<EmbedPassCounts, EmbedSkip> run_embedding_pass_with(store::Store& store, std::int64_t project_id,
                                                             const EventCallback& on_event, const CancelFlag& cancel,
                                                             const StepWeights& weights,
                                                             const EmbedPoolFactory& make_pool) {
  if (is_cancelled(cancel)) return unexpected(EmbedSkip::Cancelled{});
  auto created = make_pool();
  if (!created) {
    const embed::EmbedError& error = created.error();
    if (const auto* not_found = error.get<embed::EmbedError::NotFound>()) {
      std::vector<std::string> searched;
      for (const auto& path : not_found->searched) searched.push_back(path.string());
      return unexpected(EmbedSkip::ModelNotFound{std::move(searched)});
    }
    return unexpected(EmbedSkip::Failed{error.display()});
  }
  EmbedModel model = std::move(*created);
  embed::EmbedderPool& pool = model.pool;
  const std::string model_id = pool.model_id();

  auto rows = read_symbol_texts(store, project_id);
  // The pool is only released here: its workers are left to end on their own.
  if (!rows) return unexpected(EmbedSkip::Failed{"read symbols: " + rows.error().display()});
  if (auto kept = forget_other_models_vectors(store, project_id, model.identity); !kept) {
    pool.shutdown();
    return unexpected(EmbedSkip::Failed{"cache_store: " + embed::EmbedError::from_store(kept.error()).display()});
  }
  Session session = store.session();
  (void)session.run_script(kDropJobs);  // a staging table left by an earlier pass, if any

  std::vector<EmbedTask> docs;
  std::vector<EmbedTask> sigs;
  for (const SymbolText& row : *rows) {
    if (!row.doc.empty()) docs.push_back(EmbedTask{embed::hash_doc(model_id, row.doc), row.id, row.doc});
    const std::string& sig = !row.signature.empty()       ? row.signature
                             : !row.name_expanded.empty() ? row.name_expanded
                                                          : row.name;
    if (!sig.empty()) sigs.push_back(EmbedTask{embed::hash_doc(model_id, sig), row.id, sig});
  }
  const std::size_t total = docs.size() + sigs.size();

  EmbedPassCounts counts;
  if (auto done = embed_kind(store, project_id, pool, model_id, "doc", docs, counts, on_event, 0, total, cancel,
                             weights);
      !done) {
    pool.shutdown();
    return unexpected(std::move(done).error());
  }
  if (is_cancelled(cancel)) {
    pool.shutdown();
    return unexpected(EmbedSkip::Cancelled{});
  }
  if (auto done = embed_kind(store, project_id, pool, model_id, "sig", sigs, counts, on_event, docs.size(), total,
                             cancel, weights);
      !done) {
    pool.shutdown();
    return unexpected(std::move(done).error());
  }
  pool.shutdown();
  // Both kinds are complete: the cache keeps the current texts only. A
  // failed prune only leaves unused rows behind.
  if (auto pruned = execute(session, kPruneCache, {project_id}); !pruned) {
    spdlog::warn("embedding cache prune: {}", pruned.error().display());
  }
  // Connection-local tables: dropping them only frees their memory early.
  (void)session.run_script(kDropJobs);
  (void)session.run_script(kDropResults);
  on_event(IndexEvent::Status{1.0F, "Indexed."});
  return counts;
}

Expected<EmbedPassCounts, EmbedSkip> run_embedding_pass(store::Store& store, std::int64_t project_id,
                                                        const EventCallback& on_event, const CancelFlag& cancel,
                                                        const StepWeights& weights) {
  return run_embedding_pass_with(store, project_id, on_event, cancel, weights,
                                 []() -> Expected<EmbedModel, embed::EmbedError> {
                                   auto path = embed::resolve_model_path(std::nullopt);
                                   if (!path) return unexpected(std::move(path).error());
                                   auto pool = embed::EmbedderPool::create(embed::default_workers(), *path);
                                   if (!pool) return unexpected(std::move(pool).error());
                                   return EmbedModel{std::move(*pool), embed::model_file_identity(*path)};
                                 });
}

}  // namespace tavro::cli
