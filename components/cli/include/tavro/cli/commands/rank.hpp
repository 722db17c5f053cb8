#pragma once
// `tavro rank`: the project's functions and methods ranked by their combined
// quality score or by one theme, with a verdict summary per row; or, for any
// other target, the report card of the symbol it names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/cli/envelope.hpp"
#include "tavro/render/verdict.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::rank {

using render::verdict::Theme;
// A ranking dimension: one theme, or none for the combined ranking.
using Dimension = std::optional<Theme>;

struct RankInput {
  std::filesystem::path db_path;
  std::optional<std::string> target;  // as typed
  std::int64_t project_id = 0;
  std::uint64_t limit = 10;
  Format format = Format::Text;
  bool explain = false;
};

// One row of the list or card statement.
struct RawRow {
  std::string qname;
  double combined_score = 0.0;
  render::verdict::VerdictInputs inputs;
};

struct RankListRow {
  std::string qname;
  std::int32_t loc = 0;
  double combined_score = 0.0;
  double complexity_rank = 0.0;
  double coupling_rank = 0.0;
  double churn_rank = 0.0;
  double side_effect_score = 0.0;
  double ambiguity_score = 0.0;
  Theme headline_theme = Theme::Complexity;
  render::verdict::Verdict headline_verdict = render::verdict::Verdict::Ok;
  std::string summary;
};

// The inputs behind one row.
struct RawExplain {
  std::string qname;
  double combined_score = 0.0;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  std::int32_t nesting = 0;
  std::int32_t loc_physical = 0;
  double side_effect_score = 0.0;
  std::int32_t fan_in = 0;
  std::int32_t fan_out = 0;
  double complexity_rank = 0.0;
  double coupling_rank = 0.0;
  double churn_rank = 0.0;
  double ambiguity_score = 0.0;
};

struct ListPayload {
  std::vector<RankListRow> rows;
  std::optional<std::vector<RawExplain>> explain;  // key left out when absent
};

struct CardPayload {
  render::verdict::ReportCard card;
  std::optional<RawExplain> explain;  // key left out when absent
};

void write_json(json::Writer& writer, const RankListRow& row);
void write_json(json::Writer& writer, const RawExplain& row);
void write_json(json::Writer& writer, const ListPayload& payload);
void write_json(json::Writer& writer, const CardPayload& payload);

// "complexity", "coupling", "churn", "ambiguity", and "effects",
// "sideeffects", "side-effects", "side_effects"; byte for byte.
bool is_dimension_target(std::string_view text);
Theme theme_from_str(std::string_view text);

// Rows of the list statement in statement order: the candidates with the
// highest order value of the dimension, ties broken by object path and id.
Expected<std::vector<RawRow>, store::StoreError> query_rows(store::Store& store, std::int64_t project_id,
                                                            Dimension dimension, std::int64_t fetch);
// The row of one symbol; any failure reads as none.
std::optional<RawRow> query_one(store::Store& store, std::int64_t project_id, std::int64_t symbol_id);
// The symbol's kind; empty when it cannot be read.
std::string row_meta(store::Store& store, std::int64_t project_id, std::int64_t symbol_id);

std::string render_rank_table(const std::vector<RankListRow>& rows, Dimension dimension);
// The "inputs:" block of a ranking; none without ranked rows.
std::optional<std::string> explain_blocks_for(const std::vector<RawRow>& fetched, const std::vector<RankListRow>& ranked);
// The text cut to at most `width` characters, the last one "…" when cut.
std::string truncate(std::string_view text, std::size_t width);
// The eleven input lines of a report card with --explain.
std::string card_input_lines(const RawRow& row);

// `store`: the store start-up already opened, or none to open it here.
Expected<void, CommandError> run_with(const RankInput& input, std::ostream& out,
                                      std::optional<store::Store> store = std::nullopt);

}  // namespace tavro::cli::commands::rank
