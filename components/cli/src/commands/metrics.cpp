/*
 * Answers one metrics request from the store: a summary over functions and methods when no target
 * is given, otherwise the figures of a single symbol. run_with opens the store unless the caller
 * handed one over, then either runs the aggregate query or resolves the typed target to an object
 * path, picks one definition of it and reads that definition by its id. Both reads go through
 * single_row, which turns one result row into a struct or an error. The struct is then written as
 * a JSON answer or as preformatted text lines.
 */
#include "tavro/cli/commands/metrics.hpp"
#include "tavro/cli/store_access.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>

#include "output.hpp"
#include "shown_paths.hpp"
#include "tavro/cli/commands/qname.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::metrics {
namespace {

// Averages and the maximum come only from symbols with a metrics row.
constexpr const char* kSummary =
    "SELECT COUNT(*), COALESCE(AVG(lm.cyclomatic), 0), COALESCE(AVG(lm.cognitive), 0), "
    "COALESCE(AVG(lm.loc_physical), 0), COALESCE(MAX(lm.cyclomatic), 0) FROM symbols s "
    "LEFT JOIN local_symbol_metrics lm ON lm.project_id = s.project_id AND lm.body_hash = s.body_hash "
    "WHERE ($1 = 0 OR s.project_id = $1) AND s.kind IN ('function','method')";
// Columns are read by position in read_row, so a change of order here must be made there too. The
// constant 0 at index 8 fills cohesion_lcom4, which is therefore 0 for every row this statement
// gives. A symbol without a metrics or scores row still yields a row, with zeros in those columns.
// Passing 0 as $1 lifts the project filter.
constexpr const char* kRow =
    "SELECT s.object_path, COALESCE(lm.cyclomatic, 0), COALESCE(lm.cognitive, 0), COALESCE(lm.nesting, 0), "
    "COALESCE(lm.halstead_volume, 0), COALESCE(lm.halstead_difficulty, 0), COALESCE(lm.loc_physical, 0), "
    "COALESCE(lm.lines_effective, 0), 0, COALESCE(lm.side_effect_score, 0), COALESCE(sc.fan_in, 0), "
    "COALESCE(sc.fan_out, 0) FROM symbols s "
    "LEFT JOIN local_symbol_metrics lm ON lm.project_id = s.project_id AND lm.body_hash = s.body_hash "
    "LEFT JOIN scores sc ON sc.symbol_id = s.id WHERE ($1 = 0 OR s.project_id = $1) AND s.id = $2 LIMIT 1";


// The single row of a statement as `read(cells)` gives it, or the engine's
// error (also when there is no row).
template <class Read>
auto single_row(store::Store& store, const char* sql, const store::Params& params, Read&& read)
    -> Expected<std::invoke_result_t<Read&, const store::Cells&>, store::StoreError> {
  // Stays empty when the callback never runs, which is how a missing row is told apart from a row
  // full of zeros.
  std::optional<std::invoke_result_t<Read&, const store::Cells&>> row;
  auto done = store.session().each_row(sql, params, [&](const store::Cells& cells) {
    row = read(cells);
    // One row is enough, so the callback asks for no more.
    return false;
  });
  // The engine's error is tested before the empty row, so a failed statement reports its own cause
  // and not "no row".
  if (!done) return unexpected(store::without_type_prefix(std::move(done).error()));
  if (!row) return unexpected(store::StoreError::duckdb("no row"));
  return std::move(*row);
}

// An aggregate without GROUP BY gives one row even when nothing matches, so an empty project reads
// as 0 symbols with zero averages, not as an error. The count can cover more symbols than the
// averages do: three functions of which two have metrics, with cyclomatic 4 and 8, give symbols 3
// and an average of 6.
Expected<MetricsSummary, store::StoreError> read_summary(store::Store& store, std::int64_t project_id) {
  return single_row(store, kSummary, {project_id}, [](const store::Cells& rows) {
    return MetricsSummary{.symbols = rows.int64(0),
                          .avg_cyclomatic = rows.real(1),
                          .avg_cognitive = rows.real(2),
                          .avg_loc = rows.real(3),
                          .max_cyclomatic = static_cast<std::int32_t>(rows.int64(4))};
  });
}

// The values 1 for definitions and empty for file are placeholders; the statement does not select
// them, and run_with fills them in from the picked definition.
Expected<MetricsRow, store::StoreError> read_row(store::Store& store, std::int64_t project_id,
                                                 std::int64_t symbol_id) {
  return single_row(store, kRow, {project_id, symbol_id}, [](const store::Cells& rows) {
    auto i32 = [&](std::size_t col) { return static_cast<std::int32_t>(rows.int64(col)); };
    auto f64 = [&](std::size_t col) { return rows.real(col); };
    return MetricsRow{.qname = rows.text(0),
                      .cyclomatic = i32(1),
                      .cognitive = i32(2),
                      .nesting = i32(3),
                      .halstead_volume = f64(4),
                      .halstead_difficulty = f64(5),
                      .loc_physical = i32(6),
                      .lines_effective = i32(7),
                      .cohesion_lcom4 = i32(8),
                      .side_effect_score = f64(9),
                      .fan_in = i32(10),
                      .fan_out = i32(11),
                      .definitions = 1,
                      .file = {}};
  });
}

// Stops at the first failed write and hands that error back, so earlier lines may already be out.
// Each line brings its own newline.
Expected<void, CommandError> write_lines(std::ostream& out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) TAVRO_TRY(write_text(out, line));
  return {};
}

}  // namespace

void write_json(json::Writer& writer, const MetricsSummary& summary) {
  writer.begin_object();
  writer.member("symbols", summary.symbols);
  writer.key("avg_cyclomatic").f64(summary.avg_cyclomatic);
  writer.key("avg_cognitive").f64(summary.avg_cognitive);
  writer.key("avg_loc").f64(summary.avg_loc);
  writer.member("max_cyclomatic", summary.max_cyclomatic);
  writer.end_object();
}

// Carries more than the text form: halstead_difficulty appears only here, and definitions and file
// are written even for a symbol with a single definition.
void write_json(json::Writer& writer, const MetricsRow& row) {
  writer.begin_object();
  writer.member("qname", row.qname);
  writer.member("cyclomatic", row.cyclomatic);
  writer.member("cognitive", row.cognitive);
  writer.member("nesting", row.nesting);
  writer.key("halstead_volume").f64(row.halstead_volume);
  writer.key("halstead_difficulty").f64(row.halstead_difficulty);
  writer.member("loc_physical", row.loc_physical);
  writer.member("lines_effective", row.lines_effective);
  writer.member("cohesion_lcom4", row.cohesion_lcom4);
  writer.key("side_effect_score").f64(row.side_effect_score);
  writer.member("fan_in", row.fan_in);
  writer.member("fan_out", row.fan_out);
  writer.member("definitions", row.definitions);
  writer.member("file", row.file);
  writer.end_object();
}

std::vector<std::string> summary_lines(const MetricsSummary& summary) {
  return {"metrics summary\n",
          fmt::format("  symbols:        {}\n", summary.symbols),
          fmt::format("  avg complexity: {:.2f}\n", summary.avg_cyclomatic),
          fmt::format("  avg cognitive:  {:.2f}\n", summary.avg_cognitive),
          fmt::format("  avg lines:      {:.2f}\n", summary.avg_loc),
          fmt::format("  max complexity: {}\n", summary.max_cyclomatic)};
}

std::vector<std::string> row_lines(const MetricsRow& row) {
  std::vector<std::string> lines{fmt::format("metrics {}\n", row.qname)};
  // The extra line is for paths shared by several symbols, to say which one the figures belong to.
  // With 3 definitions and the file a.go it ends in "3 (shown: a.go)".
  if (row.definitions > 1) {
    lines.push_back(fmt::format("  definitions:      {} (shown: {})\n", row.definitions,
                                row.file.empty() ? "no file" : row.file));
  }
  std::vector<std::string> rest{
          fmt::format("  complexity:       {}\n", row.cyclomatic),
          fmt::format("  cognitive:        {}\n", row.cognitive),
          fmt::format("  nesting:          {}\n", row.nesting),
          fmt::format("  physical lines:   {}\n", row.loc_physical),
          fmt::format("  effective lines:  {}\n", row.lines_effective),
          fmt::format("  side effects:     {:.3f}\n", row.side_effect_score),
          fmt::format("  fan-in / fan-out: {} / {}\n", row.fan_in, row.fan_out),
          fmt::format("  halstead volume:  {:.2f}\n", row.halstead_volume),
          fmt::format("  lcom4:            {}\n", row.cohesion_lcom4)};
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

Expected<void, CommandError> run_with(const std::filesystem::path& db_path, const std::optional<std::string>& target,
                                      std::int64_t project_id, Format format, std::ostream& out,
                                      std::optional<store::Store> store) {
  // Taken before the store is opened, so the time base given to write_json_answer includes any
  // wait for the store.
  const auto started = std::chrono::steady_clock::now();
  if (!store) {
    auto opened = open_store_waiting(db_path, store::Access::ReadOnly, store::EngineThreads::Configured);
    if (!opened) return unexpected(std::move(opened).error());
    store.emplace(std::move(*opened));
  }

  if (!target) {
    auto summary = read_summary(*store, project_id);
    if (!summary) return unexpected(CommandError(std::move(summary).error()));
    if (format == Format::Json) return write_json_answer(out, "metrics", *summary, started);
    return write_lines(out, summary_lines(*summary));
  }

  // The error is already a CommandError with its own wording, such as the list of ambiguous
  // matches, so it is passed on unchanged.
  auto object_path = qname::resolve_symbol_qname(*store, project_id, *target);
  if (!object_path) return unexpected(std::move(object_path).error());
  // One definition of the path, by the fixed rule, never rows of two.
  const qname::Definition shown = qname::pick_definition(*store, project_id, *object_path);
  // With no definition there is no id to look up, so the read is skipped. A made-up "no row" error
  // sends this case down the same branch as a failed read.
  auto row = shown.definitions == 0
                 ? Expected<MetricsRow, store::StoreError>(unexpected(store::StoreError::duckdb("no row")))
                 : read_row(*store, project_id, shown.symbol_id);
  // The symbol was just found; any failure to read its row reads as absent.
  if (!row) return unexpected(CommandError::user("symbol not found: " + *object_path));
  row->definitions = shown.definitions;
  // The path is converted before the format is chosen, so JSON and text name the same file.
  row->file = shown_paths(*store, project_id)(shown.file);
  if (format == Format::Json) return write_json_answer(out, "metrics", *row, started);
  return write_lines(out, row_lines(*row));
}

}  // namespace tavro::cli::commands::metrics
