// The dispatcher: project check, output format, then the command's handler.
// The `index` command is carried out here on top of the indexing pipeline.

#include <unistd.h>

#include <iostream>
#include <utility>
#include <variant>

#include "output.hpp"
#include "tavro/cli/commands/query.hpp"
#include "tavro/cli/commands/callgraph.hpp"
#include "tavro/cli/commands/diff.hpp"
#include "tavro/cli/commands/metrics.hpp"
#include "tavro/cli/commands/rank.hpp"
#include "tavro/cli/commands/search.hpp"
#include "tavro/cli/commands/setup.hpp"
#include "tavro/cli/commands/status.hpp"
#include "tavro/cli/commands/history.hpp"
#include "tavro/cli/index_command.hpp"
#include "tavro/cli/main.hpp"
#include "tavro/cli/progress_bar.hpp"
#include "tavro/cli/support_log.hpp"
#include "tavro/cli/update.hpp"

namespace tavro::cli {
namespace {

// Shared by the three log events of an index run, which are tied together by the same run_id
// field.
constexpr std::string_view kIndexTarget = "tavro_cli::index";

// The engine's words are taken out of the texts of lower errors; the
// workspace path that tavro itself puts into a message stays as it is.
std::string index_error_text(const IndexError& error) {
  if (error.is<IndexError::EmptyWorkspace>()) return error.display();
  return sanitize_error(error.display());
}

// Picks the history function by the type held in the variant, so a new subcommand that gets no
// branch of its own lands in the last one and fails to compile unless it has sha and qname. The
// format has already been settled by dispatch, which is why a plain bool is enough here.
Expected<void, CommandError> run_history(const Command::History& command, const DispatchInput& input, bool json) {
  return std::visit(
      [&](const auto& sub) -> Expected<void, CommandError> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, HistorySub::Sync>) {
          return history::run_sync({input.db_path, input.cwd, input.project_id, json}, std::cout);
        } else if constexpr (std::is_same_v<T, HistorySub::Materialize>) {
          return history::run_materialize({input.db_path, input.cwd, input.project_id, json}, std::cout);
        } else if constexpr (std::is_same_v<T, HistorySub::Log>) {
          // Takes neither the store path nor a project id, which is what lets dispatch run this
          // subcommand with project_id 0.
          return history::run_log({input.cwd, sub.path, json}, std::cout);
        } else if constexpr (std::is_same_v<T, HistorySub::Symbol>) {
          return history::run_symbol({input.db_path, sub.qname, input.project_id, json}, std::cout);
        } else {
          return history::run_as_of({input.db_path, input.cwd, sub.sha, sub.qname, input.project_id, json},
                                    std::cout);
        }
      },
      command.sub.value);
}

// Builds the text answer of a finished run. The first line is unconditional; the later ones appear
// only when the matching stage reports that it ran, so a skipped stage leaves no line with zeros.
std::string index_summary(const IndexOutcome& outcome) {
  // The sum stops at UINT64_MAX instead of wrapping round. With metrics_applied at UINT64_MAX - 1
  // and lcom4_applied at 3, the limit UINT64_MAX - 3 is exceeded and the maximum is shown, where a
  // plain addition would give 1.
  const std::uint64_t metrics = outcome.metrics_applied > UINT64_MAX - outcome.lcom4_applied
                                    ? UINT64_MAX
                                    : outcome.metrics_applied + outcome.lcom4_applied;
  std::string text = "indexed " + std::to_string(outcome.packages) + " package(s), " +
                     std::to_string(outcome.symbols) + " symbol(s), " + std::to_string(outcome.calls) +
                     " call(s), " + std::to_string(outcome.impls) + " impl(s); " + std::to_string(metrics) +
                     " metric(s) computed; " + std::to_string(outcome.dropped) + " dropped\n";
  if (outcome.temporal_ran) {
    text += "recent churn: " + std::to_string(outcome.temporal_commits) + " commit(s) scanned, " +
            std::to_string(outcome.temporal_files) + " file(s) signaled\n";
  }
  if (outcome.historical_quality_ran) {
    text += "historical quality: " + std::to_string(outcome.historical_quality_parse_units) +
            " snapshot(s) analyzed\n";
  }
  if (outcome.enrichment_ran) {
    // The three passes report separate counts, and the largest is shown rather than their sum: 40,
    // 38 and 40 give "scored 40 symbol(s)", not 118.
    const std::uint32_t scored = std::max({outcome.pagerank_scored, outcome.hotspot_scored, outcome.risk_scored});
    text += "scored " + std::to_string(scored) + " symbol(s)\n";
  }
  if (outcome.embedding_ran) text += "prepared searchable code context\n";
  return text;
}

// Runs the pipeline and reports it in two places: structured log events that share run_id, and the
// answer on stdout. The user sees user_message(), while the log also gets the longer error text
// passed through index_error_text.
Expected<void, CommandError> run_index_command(const Command::Index& args, bool json, const std::string& run_id) {
  // Settled before any indexing starts, so conflicting format flags end the command at once and
  // not after a long run.
  auto format = pick_format(args.format, json);
  if (!format) return unexpected(std::move(format).error());
  const auto started = std::chrono::steady_clock::now();

  IndexOptions options;
  options.root = args.root;
  options.exclude = args.exclude;
  options.include_tests = args.include_tests;

  log_event(LogLevel::Info, kIndexTarget, "index command started",
            {{"run_id", run_id},
             {"root", args.root.string()},
             {"include_tests", args.include_tests},
             {"verbose", args.verbose},
             {"format", format_name(*format)}});

  // The lambda gives the progress display a scope of its own: it is finished and destroyed before
  // the result is logged or anything is written to stdout.
  Expected<IndexOutcome, IndexError> result = [&]() -> Expected<IndexOutcome, IndexError> {
    if (args.verbose) return run_index(options);
    TerminalProgress progress;
    // A phase event puts the bar back to zero under a new title, and a status event brings its own
    // fraction. Other kinds of event leave the display as it is.
    auto outcome = run_index_with_events(options, [&progress](IndexEvent event) {
      if (const auto* phase = event.get<IndexEvent::Phase>()) {
        progress.render(phase->title, 0.0F);
      } else if (const auto* status = event.get<IndexEvent::Status>()) {
        progress.render(status->text, status->fraction);
      }
    });
    // Reached on success and failure alike, so the bar gets a closing line in both cases before
    // the error travels on to the caller.
    progress.finish(outcome ? std::string("Indexed.") : "Indexing failed: " + outcome.error().user_message());
    return outcome;
  }();

  if (!result) {
    const IndexError& error = result.error();
    log_event(LogLevel::Error, kIndexTarget, "index command failed",
              {{"run_id", run_id}, {"error", index_error_text(error)}, {"user_message", error.user_message()}});
    return unexpected(CommandError::user(error.user_message()));
  }
  const IndexOutcome& outcome = *result;
  log_event(LogLevel::Info, kIndexTarget, "index command completed",
            {{"run_id", run_id}, {"outcome", outcome.debug()}});

  // JSON is chosen first, so a reused index still yields the full outcome object there; the short
  // "index is current" line belongs to text output.
  if (*format == Format::Json) return write_json_answer(std::cout, "index", outcome, started);
  if (outcome.reused_existing) return write_text(std::cout, "index is current; no files changed\n");
  return write_text(std::cout, index_summary(outcome));
}

// Checks the project, then the format, and only then hands the store over. The checks come first
// so that their errors reach the user without a query being started.
Expected<void, CommandError> run_query_command(const QuerySub& sub, const DispatchInput& input,
                                               std::optional<store::Store> opened) {
  auto project = require_project_id(input.project_id, input.cwd);
  if (!project) return unexpected(std::move(project).error());
  return std::visit(
      [&](const auto& args) -> Expected<void, CommandError> {
        using T = std::decay_t<decltype(args)>;
        auto format = pick_format(args.format, input.json);
        if (!format) return unexpected(std::move(format).error());
        // Moving from the captured store is fine because std::visit calls the lambda once, for the
        // one alternative held. The empty second field is the target, which each branch below
        // fills from its own argument name.
        query::QueryInput in{input.db_path, {}, *project, *format, input.explain, std::move(opened)};
        if constexpr (std::is_same_v<T, QuerySub::Callers>) {
          in.target = args.qname;
          return query::run_callers(std::move(in), args.limit, std::cout);
        } else if constexpr (std::is_same_v<T, QuerySub::Callees>) {
          in.target = args.qname;
          return query::run_callees(std::move(in), args.limit, args.depth, std::cout);
        } else if constexpr (std::is_same_v<T, QuerySub::Impact>) {
          in.target = args.qname;
          return query::run_impact(std::move(in), std::cout);
        } else {
          in.target = args.target;
          return query::run_anatomy(std::move(in), std::cout);
        }
      },
      sub.value);
}

}  // namespace

// Joins the global --json flag with a command's own --format value. Without --json a missing
// format means text; with it, a missing format or "json" gives JSON and any other value is a
// conflict. So `--json --format json` passes and `--json --format text` is refused.
Expected<Format, CommandError> pick_format(const std::optional<std::string>& format, bool json) {
  if (json) {
    if (!format || *format == "json") return Format::Json;
    return unexpected(CommandError::user("choose either --json or --format text; they conflict"));
  }
  if (!format) return Format::Text;
  auto parsed = parse_format_user(*format);
  if (!parsed) return unexpected(std::move(parsed).error());
  return *parsed;
}

// Zero is the mark for "no project found", so it must never be handed out as a real id by the
// lookup that fills DispatchInput. Other values are returned unchanged; cwd serves just the
// message.
Expected<std::int64_t, CommandError> require_project_id(std::int64_t project_id, const std::filesystem::path& cwd) {
  if (project_id != 0) return project_id;
  return unexpected(CommandError::user("this folder is not indexed yet: " + cwd.string() +
                                       ". Run `tavro index .` from the project root first."));
}

// Tries the commands one after another and returns from the first that matches. The order matters:
// index, status, setup and update come before the common project check further down, and query,
// search and rank make that check themselves. Since input is taken by value, the command reference
// and the pointers into it stay valid until the return.
Expected<void, CommandError> dispatch(DispatchInput input) {
  const Command& command = input.command;
  // One process holds the store file once: the history commands open their
  // own, so the start-up's store is closed before them; the reads go on with it.
  std::optional<store::Store> opened = std::exchange(input.store, std::nullopt);
  // Must happen before any history function runs, as those receive db_path and open the file on
  // their own.
  if (std::holds_alternative<Command::History>(command.value)) opened.reset();
  if (const auto* index = std::get_if<Command::Index>(&command.value)) {
    return run_index_command(*index, input.json, input.run_id);
  }
  if (const auto* status = std::get_if<Command::Status>(&command.value)) {
    auto format = pick_format(status->format, input.json);
    if (!format) return unexpected(std::move(format).error());
    std::optional<std::int64_t> project;
    // A missing project is not an error for status: the zero id becomes an empty optional, and
    // status::run still gets called.
    if (input.project_id != 0) project = input.project_id;
    // While the store is being written, status takes another route that gets neither the project
    // nor an opened store, just the path.
    if (input.store_written) return status::run_while_written(input.db_path, *format, std::cout);
    return status::run(project, input.db_path, *format, std::cout, std::move(opened));
  }
  if (std::holds_alternative<Command::Setup>(command.value)) {
    std::error_code ec;
    // The error_code overload does not throw when the working directory cannot be read, for
    // instance because it was deleted. The relative path "." then stands in, giving "./.tavro".
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd = ".";
    return setup::run_with_format_writer(cwd / ".tavro", input.json, std::cout);
  }
  if (std::holds_alternative<Command::Update>(command.value)) return update::run_update();
  if (const auto* query = std::get_if<Command::Query>(&command.value)) {
    return run_query_command(query->sub, input, std::move(opened));
  }
  if (const auto* search = std::get_if<Command::Search>(&command.value)) {
    auto project = require_project_id(input.project_id, input.cwd);
    if (!project) return unexpected(std::move(project).error());
    auto format = pick_format(search->format, input.json);
    if (!format) return unexpected(std::move(format).error());
    return commands::search::run_with(
        {input.db_path, search->query, *project, search->limit, *format, input.explain}, std::cout, std::move(opened));
  }
  if (const auto* rank = std::get_if<Command::Rank>(&command.value)) {
    auto project = require_project_id(input.project_id, input.cwd);
    if (!project) return unexpected(std::move(project).error());
    auto format = pick_format(rank->format, input.json);
    if (!format) return unexpected(std::move(format).error());
    return commands::rank::run_with({input.db_path, rank->target, *project, rank->limit, *format, input.explain},
                                    std::cout, std::move(opened));
  }

  // The commands below read the project of the current folder; only
  // `history log` works without one.
  const auto* history = std::get_if<Command::History>(&command.value);
  // An unreadable diff is reported as it was found, before anything else.
  if (input.diff_input && !*input.diff_input) return unexpected(std::move(*input.diff_input).error());
  // The null test comes first because history is a null pointer for callgraph, metrics and diff;
  // these need a project, as do the history subcommands other than log.
  const bool needs_project = history == nullptr || !std::holds_alternative<HistorySub::Log>(history->sub.value);
  if (needs_project) {
    auto project = require_project_id(input.project_id, input.cwd);
    if (!project) return unexpected(std::move(project).error());
  }
  if (const auto* callgraph = std::get_if<Command::Callgraph>(&command.value)) {
    // Callgraph accepts four formats, so it cannot use pick_format, which knows two. The conflict
    // rule is the same: --json goes with no format or with "json", and `--json --format dot` is
    // refused.
    if (input.json && callgraph->format && *callgraph->format != "json") {
      return unexpected(CommandError::user("choose either --json or --format text|mermaid|dot; they conflict"));
    }
    // After the conflict check --json can simply win, and without it a missing format falls back
    // to "text".
    auto format = commands::callgraph::parse_user(input.json ? "json" : callgraph->format.value_or("text"));
    if (!format) return unexpected(std::move(format).error());
    return commands::callgraph::run_with(input.db_path, input.project_id, callgraph->limit, *format, std::cout,
                                         std::move(opened));
  }
  if (const auto* metrics = std::get_if<Command::Metrics>(&command.value)) {
    auto format = pick_format(metrics->format, input.json);
    if (!format) return unexpected(std::move(format).error());
    return commands::metrics::run_with(input.db_path, metrics->target, input.project_id, *format, std::cout,
                                       std::move(opened));
  }
  if (const auto* diff = std::get_if<Command::Diff>(&command.value)) {
    auto format = pick_format(std::get<DiffSub::Review>(diff->sub.value).format, input.json);
    if (!format) return unexpected(std::move(format).error());
    // A diff that was read before dispatch is used as it is; otherwise stdin is read here, after
    // the project and format checks, so a command that is going to fail on those does not first
    // wait for piped input.
    auto text = input.diff_input ? std::move(*input.diff_input) : commands::diff::read_input(STDIN_FILENO);
    if (!text) return unexpected(std::move(text).error());
    return commands::diff::run_review(input.db_path, input.project_id, *format, *text, std::cout, std::move(opened));
  }
  // Only the history group is left: every other command returned above.
  const std::optional<std::string>& format =
      std::visit([](const auto& sub) -> const std::optional<std::string>& { return sub.format; }, history->sub.value);
  // The visitor above returns a reference into the command, which works for each history
  // subcommand because they all carry a format field. One without it would not compile.
  auto picked = pick_format(format, input.json);
  if (!picked) return unexpected(std::move(picked).error());
  return run_history(*history, input, *picked == Format::Json);
}

}  // namespace tavro::cli
