/*
 * Runs the callers, callees, impact and anatomy queries and prints their answers. Each handler
 * takes the same path: open_session supplies a store and a start time, the query layer gives the
 * result, its stored paths are replaced by the ones to show, and the result is written as JSON or
 * converted to render rows and rendered as text. The paths are replaced before the format is
 * chosen, so both outputs agree. Query failures pass through map_query_err, which logs them and
 * words them for the user.
 */
#include "tavro/cli/commands/query.hpp"
#include "tavro/cli/store_access.hpp"

#include <chrono>
#include <iostream>
#include <limits>

#include "output.hpp"
#include "shown_paths.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/cli/support_log.hpp"
#include "tavro/query/anatomy.hpp"
#include "tavro/query/graph.hpp"
#include "tavro/query/impact.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::query {
namespace {

namespace tq = ::tavro::query;
using Clock = std::chrono::steady_clock;

// The open store and the start instant of one handler.
struct Session {
  store::Store store;
  Clock::time_point started;
};

// Takes the input by reference because it moves a supplied store out of it. The other fields stay
// usable, and the handlers still read target, format and project_id afterwards.
Expected<Session, CommandError> open_session(QueryInput& input) {
  const auto started = Clock::now();
  if (input.store) {
    Session session{std::move(*input.store), started};
    // Moving the value out leaves the optional engaged, so it is cleared to keep anyone from using
    // the emptied store.
    input.store.reset();
    return session;
  }
  auto store = open_store_waiting(input.db_path, store::Access::ReadOnly);
  if (!store) return unexpected(std::move(store).error());
  return Session{std::move(*store), started};
}

Expected<void, CommandError> print_usages(const QueryInput& input, std::string_view command, const Session& session,
                                          const tq::UsageList& list, std::uint32_t limit, std::ostream& out) {
  // JSON is written straight from the query's own rows; the render rows below exist only for the
  // text form.
  if (input.format == Format::Json) return write_json_answer(out, command, list, session.started, list.truncated);
  std::vector<render::UsageRow> rows;
  rows.reserve(list.rows.size());
  for (const tq::UsageRow& row : list.rows) rows.push_back(usage_to_render(row));
  std::string text = render::render_usages(rows, {.limit = limit, .detail = 1, .verbose = input.explain});
  // find gives the first occurrence and only that one is replaced, so the same word further on,
  // for instance in a symbol's name, is left alone. The 7 is the length of "callers".
  if (command == "query callees") {
    // The renderer speaks of callers; only its own word is changed.
    if (const auto at = text.find("callers"); at != std::string::npos) text.replace(at, 7, "callees");
  }
  return write_text(out, text);
}

}  // namespace

// Every failure is logged with its sanitized detail. The user sees that detail only when it is not
// a storage error; a storage error becomes advice to index again.
CommandError map_query_err(std::string_view command, std::string_view target, const tq::QueryError& error) {
  log_event(LogLevel::Warn, "tavro_cli::query", "query failed",
            {{"command", command}, {"query_target", target}, {"error", sanitize_error(error.display())}});
  if (error.get<tq::QueryError::Storage>() != nullptr) {
    return CommandError::user("query failed while reading the index; run `tavro index .` and try again");
  }
  return CommandError::user(error.display());
}

// The file is passed separately because its source differs: usages and anatomy supply a path,
// while impact rows pass an empty one. All callers here pass 0 as the line.
render::SymbolRow symbol_to_render_row(const model::Symbol& symbol, std::string file, std::uint32_t line) {
  return render::SymbolRow{.id = symbol.id,
                           .qname = symbol.qname(),
                           .kind = std::string(model::to_string(symbol.kind)),
                           .file = std::move(file),
                           .line = line,
                           .doc = symbol.doc,
                           .signature = symbol.signature_structured};
}

render::UsageRow usage_to_render(const tq::UsageRow& usage) {
  // A usage without an enclosing symbol shows its target in that place, so target must be set
  // whenever enclosing is not.
  const model::Symbol& other = usage.enclosing ? *usage.enclosing : *usage.target;
  return render::UsageRow{.from = symbol_to_render_row(other, usage.file, 0),
                          .call_site_line = 0,
                          .algorithm = std::string(model::to_string(usage.algorithm)),
                          .confidence = usage.confidence};
}

render::ImpactRow impact_to_render(const tq::ImpactRow& impact, std::string_view qname) {
  render::ImpactRow out;
  out.root.qname = std::string(qname);
  for (const tq::UsageRow& row : impact.direct_callers.rows) {
    // Direct callers without an enclosing symbol are left out, so the rendered list can be shorter
    // than the one in JSON. usage_to_render handles the same case differently and falls back to
    // the target.
    if (row.enclosing) out.direct.push_back(symbol_to_render_row(*row.enclosing, {}, 0));
  }
  for (const model::Symbol& symbol : impact.transitive_callers) out.transitive.push_back(symbol_to_render_row(symbol, {}, 0));
  for (const model::Symbol& symbol : impact.tests_reaching) out.tests.push_back(symbol_to_render_row(symbol, {}, 0));
  return out;
}

// The path set here is also given to every symbol as its file, so it should already be the path to
// show; run_anatomy replaces it beforehand.
render::FileAnatomyRow anatomy_to_render(const tq::FileAnatomyRow& anatomy) {
  render::FileAnatomyRow out;
  out.path = anatomy.path;
  // A package target comes back with its own import path as the package.
  out.kind = anatomy.path == anatomy.package ? "package" : "file";
  for (const model::Symbol& symbol : anatomy.symbols) out.symbols.push_back(symbol_to_render_row(symbol, anatomy.path, 0));
  return out;
}

Expected<void, CommandError> run_callers(QueryInput input, std::size_t limit, std::ostream& out) {
  constexpr std::string_view kCommand = "query callers";
  auto session = open_session(input);
  if (!session) return unexpected(std::move(session).error());
  // The query and the renderer both take this 32-bit value. A plain cast would turn a limit of
  // 4294967296 into 0.
  const std::uint32_t narrowed = sat::narrow<std::uint32_t>(limit);
  auto rows = tq::callers(session->store, input.target, {.project_id = input.project_id, .limit = narrowed});
  if (!rows) return unexpected(map_query_err(kCommand, input.target, rows.error()));
  // Changes the rows in place, so it must run after the query and before print_usages.
  show_paths(*rows, shown_paths(session->store, input.project_id));
  return print_usages(input, kCommand, *session, *rows, narrowed, out);
}

Expected<void, CommandError> run_callees(QueryInput input, std::size_t limit, std::uint32_t depth,
                                         std::ostream& out) {
  constexpr std::string_view kCommand = "query callees";
  auto session = open_session(input);
  if (!session) return unexpected(std::move(session).error());
  const std::uint32_t narrowed = sat::narrow<std::uint32_t>(limit);
  // Follows run_callers step for step, except that the depth is handed to the query as well.
  auto rows = tq::callees(session->store, input.target,
                          {.project_id = input.project_id, .limit = narrowed, .depth = depth});
  if (!rows) return unexpected(map_query_err(kCommand, input.target, rows.error()));
  show_paths(*rows, shown_paths(session->store, input.project_id));
  return print_usages(input, kCommand, *session, *rows, narrowed, out);
}

Expected<void, CommandError> run_impact(QueryInput input, std::ostream& out) {
  constexpr std::string_view kCommand = "query impact";
  auto session = open_session(input);
  if (!session) return unexpected(std::move(session).error());
  auto row = tq::impact(session->store, input.target, {.project_id = input.project_id, .depth = 0});
  if (!row) return unexpected(map_query_err(kCommand, input.target, row.error()));
  show_paths(*row, shown_paths(session->store, input.project_id));
  if (input.format == Format::Json) {
    // The truncation flag reflects the direct callers alone; the transitive callers and the tests
    // have no say in it.
    return write_json_answer(out, kCommand, *row, session->started, row->direct_callers.truncated);
  }
  return write_text(out, render::render_impact(impact_to_render(*row, input.target), {.limit = 0, .detail = 1, .verbose = input.explain}));
}

Expected<void, CommandError> run_anatomy(QueryInput input, std::ostream& out) {
  constexpr std::string_view kCommand = "query anatomy";
  auto session = open_session(input);
  if (!session) return unexpected(std::move(session).error());
  auto row = tq::anatomy(session->store, input.target, {.project_id = input.project_id});
  if (!row) return unexpected(map_query_err(kCommand, input.target, row.error()));
  // This result has a single path to convert, so the converter that shown_paths returns is called
  // directly.
  row->path = shown_paths(session->store, input.project_id)(row->path);
  if (input.format == Format::Json) return write_json_answer(out, kCommand, *row, session->started);
  return write_text(out, render::render_anatomy(anatomy_to_render(*row), {.limit = 0, .detail = 1, .verbose = input.explain}));
}

}  // namespace tavro::cli::query
