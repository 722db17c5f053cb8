#pragma once
// `tavro metrics`: a summary over the project's functions and methods, or the
// raw metric row of one symbol named by its qualified name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/cli/envelope.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::metrics {

struct MetricsSummary {
  std::int64_t symbols = 0;  // every function and method, tests included
  double avg_cyclomatic = 0.0;
  double avg_cognitive = 0.0;
  double avg_loc = 0.0;
  std::int32_t max_cyclomatic = 0;
};

struct MetricsRow {
  std::string qname;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  std::int32_t nesting = 0;
  double halstead_volume = 0.0;
  double halstead_difficulty = 0.0;
  std::int32_t loc_physical = 0;
  std::int32_t lines_effective = 0;
  std::int32_t cohesion_lcom4 = 0;  // not computed: always 0
  double side_effect_score = 0.0;
  std::int32_t fan_in = 0;
  std::int32_t fan_out = 0;
  // Symbols sharing the qname (build-tagged twins) and the file of the one
  // this row shows.
  std::uint32_t definitions = 1;
  std::string file{};
};

void write_json(json::Writer& writer, const MetricsSummary& summary);
void write_json(json::Writer& writer, const MetricsRow& row);

// The text answers, line by line, every line ending in a newline.
std::vector<std::string> summary_lines(const MetricsSummary& summary);
std::vector<std::string> row_lines(const MetricsRow& row);

// No target: the summary; any target, even an empty one: that symbol's row.
// Reads on `store`, or on a store it opens when none is given.
Expected<void, CommandError> run_with(const std::filesystem::path& db_path, const std::optional<std::string>& target,
                                      std::int64_t project_id, Format format, std::ostream& out,
                                      std::optional<store::Store> store);

}  // namespace tavro::cli::commands::metrics
