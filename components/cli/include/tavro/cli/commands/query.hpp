#pragma once
// `tavro query callers|callees|impact|anatomy`: one call-graph or anatomy
// query of the current folder's project, printed as prose or as the JSON
// envelope around the query's own record.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/cli/envelope.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/query/types.hpp"
#include "tavro/render/render.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::query {

struct QueryInput {
  std::filesystem::path db_path;
  std::string target;  // as the user typed it
  std::int64_t project_id = 0;
  Format format = Format::Text;
  bool explain = false;
  // The store start-up already opened to find the project, or none to open
  // it here: one open less per command.
  std::optional<store::Store> store;
};

// `--limit` saturated to 32 bits.
std::uint32_t narrow_limit(std::size_t limit);

Expected<void, CommandError> run_callers(QueryInput input, std::size_t limit, std::ostream& out);
Expected<void, CommandError> run_callees(QueryInput input, std::size_t limit, std::uint32_t depth,
                                         std::ostream& out);
Expected<void, CommandError> run_impact(QueryInput input, std::ostream& out);
Expected<void, CommandError> run_anatomy(QueryInput input, std::ostream& out);

// The user message of a query error; writes one "query failed" warning.
CommandError map_query_err(std::string_view command, std::string_view target, const tavro::query::QueryError& error);

// Renderer rows of the query records.
render::SymbolRow symbol_to_render_row(const model::Symbol& symbol, std::string file, std::uint32_t line);
render::UsageRow usage_to_render(const tavro::query::UsageRow& usage);
render::ImpactRow impact_to_render(const tavro::query::ImpactRow& impact, std::string_view qname);
render::FileAnatomyRow anatomy_to_render(const tavro::query::FileAnatomyRow& anatomy);

}  // namespace tavro::cli::query
