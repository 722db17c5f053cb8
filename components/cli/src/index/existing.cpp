// The outcome of an unchanged index and the history counts, counted from the
// project's rows.
#include "tavro/base/saturate.hpp"
#include "tavro/cli/index_command.hpp"

namespace tavro::cli {
namespace {

// The first column of the first row as an integer (0 without a row or for
// NULL); a failure carries the engine's bare message, as it always has.
Expected<std::int64_t, store::StoreError> query_int(store::Store& store, std::string_view sql,
                                                    std::int64_t project_id) {
  auto value = store.session().query_one<std::optional<std::int64_t>>(sql, {project_id});
  if (!value) return unexpected(store::without_type_prefix(std::move(value).error()));
  return value->value_or(std::nullopt).value_or(0);
}

}  // namespace

Expected<IndexOutcome, store::StoreError> existing_index_outcome(store::Store& store, std::int64_t project_id) {
  IndexOutcome outcome;
  // Optional: an unreadable vector table reads as no embeddings. Counted
  // from the symbols' vectors, not the vector cache, which a re-index
  // without the model keeps although no symbol has a vector then.
  auto embedding_rows = store.count_symbol_vectors(project_id);
  const std::int64_t embeddings = embedding_rows ? *embedding_rows : 0;

  auto languages = store.session().for_each<std::optional<std::string>>(
      "SELECT DISTINCT language FROM files WHERE project_id = ? AND language IS NOT NULL AND language <> '' "
      "ORDER BY language",
      {project_id}, [&](std::optional<std::string> language) {
        if (language && (language == "go" || language == "rust" || language == "python" || language == "typescript")) {
          outcome.languages_indexed.push_back(std::move(*language));
        }
      });
  if (!languages) return unexpected(store::without_type_prefix(std::move(languages).error()));

  auto files = store.count_project_rows(store::Table::Files, project_id);
  if (!files) return unexpected(std::move(files).error());
  auto packages = store.count_project_rows(store::Table::Packages, project_id);
  if (!packages) return unexpected(std::move(packages).error());
  auto symbols = store.count_project_rows(store::Table::Symbols, project_id);
  if (!symbols) return unexpected(std::move(symbols).error());
  auto calls = store.count_project_rows(store::Table::CallsResolved, project_id);
  auto impls = store.count_project_rows(store::Table::Impls, project_id);
  if (!impls) return unexpected(std::move(impls).error());
  auto scores = store.count_project_rows(store::Table::Scores, project_id);
  if (!scores) return unexpected(std::move(scores).error());

  outcome.files = static_cast<std::uint64_t>(*files);
  outcome.packages = static_cast<std::uint64_t>(*packages);
  outcome.symbols = static_cast<std::uint64_t>(*symbols);
  outcome.calls = calls ? static_cast<std::uint64_t>(*calls) : 0;
  outcome.impls = static_cast<std::uint64_t>(*impls);
  outcome.enrichment_ran = *scores != 0;
  outcome.embedding_ran = embeddings > 0;
  outcome.embeddings_cached = sat::narrow<std::uint32_t>(embeddings);
  return outcome;
}

std::uint32_t count_temporal_lineage_files(store::Store& store, std::int64_t project_id) {
  auto value = query_int(store,
                        "SELECT COUNT(DISTINCT i.file_origin_id) FROM temporal_file_intervals i "
                        "JOIN temporal_lineages l ON l.id = i.lineage_id "
                        "WHERE i.project_id = ? AND l.name = 'main'",
                        project_id);
  return value ? sat::narrow<std::uint32_t>(*value) : 0;
}

std::uint32_t count_temporal_lineage_ticks(store::Store& store, std::int64_t project_id) {
  auto value = query_int(store,
                        "SELECT COUNT(*) FROM temporal_lineage_ticks t "
                        "JOIN temporal_lineages l ON l.id = t.lineage_id "
                        "WHERE t.project_id = ? AND l.name = 'main'",
                        project_id);
  return value ? sat::narrow<std::uint32_t>(*value) : 0;
}

}  // namespace tavro::cli
