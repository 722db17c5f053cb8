#include "index/embed_pass.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "duckdb.hpp"
#include "tavro/embed/cache.hpp"

namespace tavro::cli {
namespace {

constexpr std::size_t kWriteBatch = 64;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool is_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

std::uint32_t sat32(std::size_t value) { return static_cast<std::uint32_t>(std::min<std::size_t>(value, kU32Max)); }

void add_one(std::uint32_t& counter) {
  if (counter < kU32Max) ++counter;
}

std::string_view kind_label(std::string_view kind) {
  if (kind == "doc") return "doc comments";
  if (kind == "sig") return "function fingerprints";
  return kind;
}

// Overall progress once x of the pass's `total` jobs are written.
float fraction_for(const StepWeights& w, std::size_t x, std::size_t total) {
  const std::size_t denominator = std::min<std::size_t>(total, kU32Max);
  float ratio = 0.0F;
  if (denominator != 0) {
    ratio = std::min(static_cast<float>(std::min<std::size_t>(x, kU32Max)) / static_cast<float>(denominator), 1.0F);
  }
  return std::clamp(w[0] + w[1] + w[2] + w[3] + w[4] * ratio, 0.0F, 1.0F);
}

std::string engine_message(const duckdb::ErrorData& error) { return error.Message(); }

// Runs a prepared statement; the error text on failure.
std::optional<std::string> execute(duckdb::PreparedStatement& statement, duckdb::vector<duckdb::Value> params) {
  try {
    auto result = statement.Execute(params, false);
    if (result->HasError()) return engine_message(result->GetErrorObject());
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> run_sql(duckdb::Connection& conn, const std::string& sql) {
  try {
    auto result = conn.Query(sql);
    if (result->HasError()) return engine_message(result->GetErrorObject());
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

duckdb::Value blob(const std::string& bytes) {
  return duckdb::Value::BLOB(reinterpret_cast<const duckdb::data_t*>(bytes.data()), bytes.size());
}

// The statements of one kind's writes, prepared once.
struct VectorStatements {
  duckdb::unique_ptr<duckdb::PreparedStatement> put_cache;
  duckdb::unique_ptr<duckdb::PreparedStatement> drop_symbol_vector;
  duckdb::unique_ptr<duckdb::PreparedStatement> put_symbol_vector;

  static Expected<VectorStatements, std::string> prepare(duckdb::Connection& conn) {
    VectorStatements s;
    try {
      s.put_cache = conn.Prepare(
          "INSERT OR REPLACE INTO embeddings(project_id, hash, kind, model, dim, vector) VALUES (?, ?, ?, ?, ?, ?)");
      s.drop_symbol_vector = conn.Prepare("DELETE FROM vec_symbol_embeddings WHERE symbol_id = ? AND kind = ?");
      s.put_symbol_vector =
          conn.Prepare("INSERT INTO vec_symbol_embeddings(symbol_id, project_id, kind, embedding) VALUES (?, ?, ?, ?)");
    } catch (const std::exception& e) {
      return unexpected(std::string(e.what()));
    }
    for (auto* statement : {s.put_cache.get(), s.drop_symbol_vector.get(), s.put_symbol_vector.get()}) {
      if (statement->HasError()) return unexpected(statement->GetError());
    }
    return s;
  }

  // Replaces the symbol's vector of this kind; failures are not reported.
  void store_symbol_vector(std::int64_t symbol_id, std::int64_t project_id, std::string_view kind,
                           const std::string& bytes) {
    const duckdb::Value kind_value{std::string(kind)};
    (void)execute(*drop_symbol_vector, {duckdb::Value::BIGINT(symbol_id), kind_value});
    (void)execute(*put_symbol_vector,
                  {duckdb::Value::BIGINT(symbol_id), duckdb::Value::BIGINT(project_id), kind_value, blob(bytes)});
  }
};

struct SymbolText {
  std::int64_t id = 0;
  std::string doc;
  std::string signature;
  std::string name;
  std::string name_expanded;
};

Expected<std::vector<SymbolText>, store::StoreError> read_symbol_texts(store::Store& store, std::int64_t project_id) {
  try {
    auto statement = store.connection().Prepare(
        "SELECT id, COALESCE(doc, ''), COALESCE(signature_structured, ''), COALESCE(name, ''), "
        "COALESCE(name_expanded, '') FROM symbols WHERE project_id = ?");
    if (statement->HasError()) return unexpected(store::StoreError::duckdb(statement->GetError()));
    auto result = statement->Execute(duckdb::Value::BIGINT(project_id));
    if (result->HasError()) return unexpected(store::StoreError::duckdb(result->GetError()));
    std::vector<SymbolText> rows;
    while (auto chunk = result->Fetch()) {
      if (chunk->size() == 0) break;
      for (duckdb::idx_t row = 0; row < chunk->size(); ++row) {
        const auto text = [&](duckdb::idx_t column) { return duckdb::StringValue::Get(chunk->GetValue(column, row)); };
        rows.push_back(SymbolText{chunk->GetValue(0, row).GetValue<std::int64_t>(), text(1), text(2), text(3), text(4)});
      }
    }
    return rows;
  } catch (const std::exception& e) {
    return unexpected(store::StoreError::duckdb(e.what()));
  }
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
  duckdb::Connection& conn = store.connection();
  auto prepared = VectorStatements::prepare(conn);
  if (!prepared) return unexpected(EmbedSkip::Failed{"cache_store: " + prepared.error()});
  VectorStatements& statements = *prepared;

  // Cache pass: hits are stored for their symbol at once, misses wait.
  std::vector<const EmbedTask*> pending;
  for (const EmbedTask& job : jobs) {
    if (is_cancelled(cancel)) return unexpected(EmbedSkip::Cancelled{});
    auto hit = embed::cache_lookup_kind(store, project_id, job.hash, kind);
    if (!hit) return unexpected(EmbedSkip::Failed{"cache_lookup: " + hit.error().display()});
    if (*hit) {
      add_one(counts.cached);
      statements.store_symbol_vector(job.symbol_id, project_id, kind, vec_to_le_bytes(**hit));
    } else {
      pending.push_back(&job);
    }
  }
  if (pending.empty()) return {};

  const std::size_t total_pending = pending.size();
  const std::string label(kind_label(kind));
  const auto report = [&](std::size_t written) {
    on_event(IndexEvent::EmbedProgress{written, total_pending, std::string(kind)});
    on_event(IndexEvent::Status{fraction_for(weights, offset + written, total),
                                fmt::format("Processing {} of {} {}", sat32(written), sat32(total_pending), label)});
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
  const auto write_run = [&](std::size_t n) -> std::optional<EmbedSkip> {
    if (auto failed = run_sql(conn, "BEGIN TRANSACTION")) return EmbedSkip::Failed{"begin tx: " + *failed};
    for (std::size_t index = next; index < next + n; ++index) {
      auto node = buffer.extract(index);
      const EmbedTask& job = *pending[index];
      const std::string bytes = vec_to_le_bytes(node.mapped());
      if (auto failed = execute(*statements.put_cache,
                                {duckdb::Value::BIGINT(project_id), duckdb::Value(job.hash),
                                 duckdb::Value(std::string(kind)), duckdb::Value(model_id),
                                 duckdb::Value::INTEGER(static_cast<std::int32_t>(
                                     std::min<std::size_t>(node.mapped().size(), std::numeric_limits<std::int32_t>::max()))),
                                 blob(bytes)})) {
        (void)run_sql(conn, "ROLLBACK");
        return EmbedSkip::Failed{"cache_store: " + *failed};
      }
      statements.store_symbol_vector(job.symbol_id, project_id, kind, bytes);
      add_one(counts.added);
    }
    if (auto failed = run_sql(conn, "COMMIT")) {
      (void)run_sql(conn, "ROLLBACK");
      return EmbedSkip::Failed{"commit tx: " + *failed};
    }
    next += n;
    written += n;
    if (written < total_pending) report(written);
    return std::nullopt;
  };

  std::optional<EmbedSkip> stopped;
  while (!stopped) {
    if (is_cancelled(cancel)) {
      stopped = EmbedSkip::Cancelled{};
      break;
    }
    std::optional<embed::EmbedResult> result = pool.next_result();
    if (!result) {
      stopped = EmbedSkip::Failed{"embedding pool closed before completing all jobs"};
      break;
    }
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
                              fmt::format("Processing {} of {} {}", sat32(total_pending), sat32(total_pending), label)});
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
    if (error.kind == embed::EmbedError::Kind::NotFound) {
      std::vector<std::string> searched;
      for (const auto& path : error.searched) searched.push_back(path.string());
      return unexpected(EmbedSkip::ModelNotFound{std::move(searched)});
    }
    return unexpected(EmbedSkip::Failed{error.display()});
  }
  embed::EmbedderPool pool = std::move(*created);
  const std::string model_id = pool.model_id();

  auto rows = read_symbol_texts(store, project_id);
  // The pool is only released here: its workers are left to end on their own.
  if (!rows) return unexpected(EmbedSkip::Failed{"read symbols: " + rows.error().display()});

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
  on_event(IndexEvent::Status{1.0F, "Indexed."});
  return counts;
}

Expected<EmbedPassCounts, EmbedSkip> run_embedding_pass(store::Store& store, std::int64_t project_id,
                                                        const EventCallback& on_event, const CancelFlag& cancel,
                                                        const StepWeights& weights) {
  return run_embedding_pass_with(store, project_id, on_event, cancel, weights, [] {
    return embed::EmbedderPool::create(embed::default_workers(), std::nullopt);
  });
}

}  // namespace tavro::cli
