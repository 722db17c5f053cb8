/*
 * Reports how far a project is indexed, with row counts, a state word and the next step to take,
 * as JSON or text. run reads the counts and, for a known project, the stored index status, and
 * summarize_counts reduces both to one summary. run_while_written serves the time when another
 * process writes the database: it takes no store, reads no counts and fills the same StatusData
 * from the writer's pid. Both paths end in the same JSON and text writers, so a new field has to
 * make sense for each of them.
 */
#include "tavro/cli/commands/status.hpp"
#include "tavro/cli/store_access.hpp"
#include "tavro/fs/text.hpp"

#include <chrono>

#include "output.hpp"

namespace tavro::cli::status {
namespace {

// The key is written even without a value, as null, so the JSON keeps the same keys in every
// state.
void write_optional(json::Writer& writer, std::string_view name, const std::optional<std::int64_t>& value) {
  writer.key(name);
  if (value) {
    writer.integer(*value);
  } else {
    writer.null();
  }
}

}  // namespace

void write_json(json::Writer& writer, const StatusData& data) {
  writer.begin_object();
  writer.key("counts").begin_object();
  writer.member("branches", data.counts.branches);
  writer.member("calls", data.counts.calls);
  writer.member("embeddings", data.counts.embeddings);
  writer.member("files", data.counts.files);
  writer.member("impls", data.counts.impls);
  writer.member("packages", data.counts.packages);
  writer.member("symbols", data.counts.symbols);
  writer.end_object();
  writer.member("db_path", data.db_path);
  write_optional(writer, "project_id", data.project_id);
  const StatusSummary& summary = data.summary;
  writer.key("summary").begin_object();
  writer.member("has_indexed_code", summary.has_indexed_code);
  write_optional(writer, "last_indexed_at", summary.last_indexed_at);
  write_optional(writer, "index_finished_at", summary.index_finished_at);
  writer.member("semantic_search_ready", summary.semantic_search_ready);
  writer.member("state", summary.state);
  writer.member("next_action", summary.next_action);
  writer.key("detail");
  if (summary.detail) {
    writer.string(*summary.detail);
  } else {
    writer.null();
  }
  writer.end_object();
  writer.end_object();
}

// Counts one project's rows when an id is given and whole tables otherwise. Packages, files,
// symbols, impls and branches are required: the first that fails ends the read with its error.
// Calls and embeddings fall back to 0 instead, so a zero there can also mean that the count could
// not be read.
Expected<Counts, store::StoreError> read_counts(store::Store& store, std::optional<std::int64_t> project_id) {
  using store::Table;
  // The enum serves the per-project count and the name the whole-table count, so each call must
  // pass a pair that means the same table.
  auto count = [&](Table table, std::string_view name) -> Expected<std::int64_t, store::StoreError> {
    if (project_id) return store.count_project_rows(table, *project_id);
    return store.count(name);
  };
  auto tolerant = [&](Table table, std::string_view name) -> std::int64_t {
    auto value = count(table, name);
    return value ? *value : 0;
  };
  Counts counts;
  auto packages = count(Table::Packages, "packages");
  if (!packages) return unexpected(std::move(packages).error());
  counts.packages = *packages;
  auto files = count(Table::Files, "files");
  if (!files) return unexpected(std::move(files).error());
  counts.files = *files;
  auto symbols = count(Table::Symbols, "symbols");
  if (!symbols) return unexpected(std::move(symbols).error());
  counts.symbols = *symbols;
  counts.calls = tolerant(Table::CallsResolved, "calls_resolved");
  auto impls = count(Table::Impls, "impls");
  if (!impls) return unexpected(std::move(impls).error());
  counts.impls = *impls;
  // What search can use: the current symbols' vectors (the vector cache
  // survives a re-index that gave no symbol a vector).
  auto vectors = store.count_symbol_vectors(project_id);
  // A failed count gives 0, which makes the summary report semantic search as not ready.
  counts.embeddings = vectors ? *vectors : 0;
  auto branches = count(Table::Branches, "branches");
  if (!branches) return unexpected(std::move(branches).error());
  counts.branches = *branches;
  return counts;
}

// The order of the checks decides the state: a missing project comes first, then a recorded
// failure, interruption or live run, and only then the counts. A project with 500 symbols whose
// last run failed is therefore "failed", not "ready".
StatusSummary summarize_counts(const Counts& counts, bool has_project,
                               const std::optional<store::ProjectIndexStatus>& status) {
  // All three counts must be positive. With 1 package, 3 files and 0 symbols no code is present,
  // and the state becomes "empty" unless the status says otherwise.
  const bool code_present = counts.packages > 0 && counts.files > 0 && counts.symbols > 0;
  const bool embeddings_present = counts.embeddings > 0;

  StatusSummary summary;
  // Counts play no part here: without a project they cover whole tables and may be nonzero because
  // of other projects.
  if (!has_project) {
    summary.state = "not-indexed";
    summary.next_action = "run `tavro index .` from the project root";
    summary.detail = "This folder has not been indexed yet.";
    return summary;
  }
  if (status) {
    summary.last_indexed_at = status->last_indexed_at;
    summary.index_finished_at = status->index_finished_at;
  }
  // A view into the caller's status, valid for the length of this call; it is empty when there is
  // no status.
  const std::string_view state = status ? std::string_view(status->index_state) : std::string_view();
  if (status && state == "failed") {
    // Failed and interrupted runs leave both readiness fields at their defaults, whatever the
    // counts say.
    summary.state = "failed";
    summary.next_action = "fix the reported issue and run `tavro index .` again";
    summary.detail = status->index_error;
  } else if (status && state == "interrupted") {
    summary.state = "interrupted";
    summary.next_action = "run `tavro index .` again; the previous run did not finish";
    summary.detail = status->index_error.value_or("The latest index run exited before completion.");
  } else if (status && state == "running" && status->pid_alive) {
    summary.state = "indexing";
    summary.next_action = "wait for `tavro index` to finish; do not open stale results yet";
    if (status->index_pid) summary.detail = "indexer pid " + std::to_string(*status->index_pid) + " is still running";
    // During a live run these fields describe the rows counted so far, so they can be true before
    // indexing has finished.
    summary.has_indexed_code = code_present;
    summary.semantic_search_ready = embeddings_present;
  } else if (code_present) {
    summary.state = "ready";
    summary.next_action = "query with `tavro search`, `tavro rank`, or `tavro query`";
    summary.has_indexed_code = true;
    summary.semantic_search_ready = embeddings_present;
  } else {
    summary.state = "empty";
    summary.next_action = "run `tavro index .` from the project root";
    summary.semantic_search_ready = embeddings_present;
  }
  return summary;
}

// Prints a subset of the JSON data: the embedding count, finish time, database path, project id
// and readiness fields are left out. The index time appears as the stored integer, without
// conversion to a date.
std::string status_text(const StatusData& data) {
  const StatusSummary& summary = data.summary;
  const Counts& counts = data.counts;
  std::string text = "tavro project status: " + summary.state + "\n";
  if (summary.last_indexed_at) text += "  last indexed at: " + std::to_string(*summary.last_indexed_at) + "\n";
  text += "  next: " + summary.next_action + "\n";
  if (summary.detail) text += "  detail: " + *summary.detail + "\n";
  text += "  packages indexed:     " + std::to_string(counts.packages) + "\n";
  text += "  files indexed:        " + std::to_string(counts.files) + "\n";
  text += "  symbols indexed:      " + std::to_string(counts.symbols) + "\n";
  text += "  call edges indexed:   " + std::to_string(counts.calls) + "\n";
  text += "  type edges indexed:   " + std::to_string(counts.impls) + "\n";
  text += "  history snapshots:    " + std::to_string(counts.branches) + "\n";
  return text;
}

Expected<void, CommandError> run(std::optional<std::int64_t> project_id, const std::filesystem::path& db_path,
                                 Format format, std::ostream& out, std::optional<store::Store> store) {
  // Taken first so that time measured from here covers opening the store.
  const auto started = std::chrono::steady_clock::now();
  if (!store) {
    auto opened = open_store_waiting(db_path, store::Access::ReadOnly, store::EngineThreads::One);
    if (!opened) return unexpected(std::move(opened).error());
    store.emplace(std::move(*opened));
  }
  auto counts = read_counts(*store, project_id);
  if (!counts) return unexpected(CommandError(std::move(counts).error()));
  std::optional<store::ProjectIndexStatus> status;
  // Without a project the status stays empty, and summarize_counts answers "not-indexed" from
  // has_project alone.
  if (project_id) {
    auto read = store->project_index_status(*project_id);
    if (!read) return unexpected(CommandError(std::move(read).error()));
    status = std::move(*read);
  }
  // A native path need not be valid UTF-8, so it is converted before it goes into the output.
  StatusData data{*counts, fs::lossy_utf8(db_path.native()), project_id,
                  summarize_counts(*counts, project_id.has_value(), status)};
  if (format == Format::Json) return write_json_answer(out, "status", data, started);
  return write_text(out, status_text(data));
}

// Uses the same state and next action as a live run in summarize_counts, so both texts must be
// changed together. Counts keep their defaults and the project id is absent, as nothing is read
// from the store; without a pid there is no detail.
StatusData status_while_written(const std::filesystem::path& db_path, std::optional<std::int64_t> writer_pid) {
  StatusSummary summary;
  summary.state = "indexing";
  summary.next_action = "wait for `tavro index` to finish; do not open stale results yet";
  if (writer_pid) summary.detail = "indexer pid " + std::to_string(*writer_pid) + " is still running";
  return StatusData{Counts{}, fs::lossy_utf8(db_path.native()), std::nullopt, std::move(summary)};
}

// The pid is looked up from the database path alone, and the answer goes out under the same
// "status" name as in run, so callers can parse both alike.
Expected<void, CommandError> run_while_written(const std::filesystem::path& db_path, Format format,
                                               std::ostream& out) {
  const auto started = std::chrono::steady_clock::now();
  const StatusData data = status_while_written(db_path, store::file_writer_pid(db_path));
  if (format == Format::Json) return write_json_answer(out, "status", data, started);
  return write_text(out, status_text(data));
}

}  // namespace tavro::cli::status
