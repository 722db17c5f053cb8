// The program's start-up and exit: support log, command line, run id, data
// path, project lookup, dispatch, and how the run ended.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "tavro/cli/main.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/cli/commands/diff.hpp"
#include "tavro/cli/support_log.hpp"
#include "tavro/cli/update.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {
namespace {

constexpr std::string_view kTarget = "tavro_cli";

void print_error_line(std::string_view text) {
  std::cerr << "tavro: " << text << '\n';
  std::cerr.flush();
}

// The project registered for the canonical form of `cwd` (0 when none), and
// the store opened to find it, which every command but the history ones goes
// on with.
struct FoundProject {
  std::int64_t id = 0;
  store::Store store;
};

Expected<FoundProject, store::StoreError> lookup_project(const std::filesystem::path& db_path,
                                                         const std::filesystem::path& cwd,
                                                         store::EngineThreads threads) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(cwd, ec);
  if (ec) canonical = cwd;
  auto store = store::Store::open(db_path, threads);
  if (!store) return unexpected(std::move(store).error());
  auto id = store->project_id_for(canonical);
  if (!id) return unexpected(std::move(id).error());
  return FoundProject{id->value_or(0), std::move(*store)};
}

int run(int argc, char** argv) {
  init("tavro-cli");

  auto parsed = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (!parsed) {
    const ParserExit& exit = parsed.error();
    std::cout << exit.out << std::flush;
    std::cerr << exit.err << std::flush;
    return exit.status;
  }
  Cli cli = std::move(*parsed);

  const std::string run_id = new_run_id();
  const std::string name = command_name(cli.command);
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&started] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };

  auto db_path = store::Store::default_path();
  if (!db_path) {
    log_event(LogLevel::Error, kTarget, "failed to resolve data path",
              {{"run_id", run_id}, {"command", name}, {"error", sanitize_error(db_path.error().display())}});
    print_error_line("couldn't determine where to keep tavro's data");
    return 1;
  }

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";

  // `diff review` reads its whole input before the store is opened: a slow
  // `git diff` then never holds the store, and the store that finds the
  // project also serves the review.
  const bool is_diff = std::holds_alternative<Command::Diff>(cli.command.value);
  std::optional<Expected<std::string, CommandError>> diff_input;
  if (is_diff) diff_input = commands::diff::read_input(std::cin);

  std::int64_t project_id = 0;
  std::optional<store::Store> opened;
  std::optional<update::NoticeSettings> notice_settings;
  if (!skips_project_lookup(cli.command)) {
    // The short reads run on one engine thread; the review reads several
    // parts of the stored file bytes at once, and the call graph and metrics
    // read whole tables.
    const bool whole_reads = is_diff || std::holds_alternative<Command::Callgraph>(cli.command.value) ||
                             std::holds_alternative<Command::Metrics>(cli.command.value);
    const auto threads = whole_reads ? store::EngineThreads::Configured : store::EngineThreads::One;
    auto found = lookup_project(*db_path, cwd, threads);
    if (!found) {
      print_error_line(CommandError(std::move(found).error()).display());
      return 1;
    }
    project_id = found->id;
    // Read from the store that is open anyway: the reminder after the command
    // then opens none of its own unless a check is due.
    if (update::notice_wanted(cli.json)) notice_settings = update::read_notice_settings(found->store);
    opened.emplace(std::move(found->store));
  }

  log_event(LogLevel::Info, kTarget, "command started",
            {{"run_id", run_id},
             {"command", name},
             {"cwd", cwd.string()},
             {"db_path", db_path->string()},
             {"project_id", project_id},
             {"explain", cli.explain},
             {"json", cli.json}});

  const bool is_update = std::holds_alternative<Command::Update>(cli.command.value);
  auto result = dispatch(DispatchInput{*db_path, std::move(cli.command), cli.json, run_id, project_id, cwd,
                                       cli.explain, std::move(opened), std::move(diff_input)});
  if (result) {
    log_event(LogLevel::Info, kTarget, "command completed",
              {{"run_id", run_id}, {"command", name}, {"elapsed_ms", elapsed_ms()}});
    if (!is_update) update::maybe_notify(*db_path, cli.json, notice_settings);
    return 0;
  }
  const CommandError& error = result.error();
  // A user message is tavro's own text, with the user's paths in it: the
  // engine's words were taken out of whatever it quotes when it was made.
  // Only the texts of lower errors are cleaned here.
  const bool own_text = error.is<CommandError::User>();
  const std::string user_message = own_text ? error.display() : sanitize_error(error.display());
  log_event(LogLevel::Error, kTarget, "command failed",
            {{"run_id", run_id},
             {"command", name},
             {"elapsed_ms", elapsed_ms()},
             {"error", own_text ? error.detail() : sanitize_error(error.detail())},
             {"user_message", user_message}});
  print_error_line(user_message);
  return 1;
}

}  // namespace

int run_main(int argc, char** argv) {
  // Before any file is opened: a closed standard stream would hand its number
  // to the next file (the store, the log) and output would land inside it.
  platform::reserve_standard_descriptors();
  // A closed reader (`tavro ... | head -1`) must end the command with an i/o
  // error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Answers reach a pipe line by line, as they do a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  const int status = run(argc, argv);
  // The last events ("command completed" / "command failed") must reach the file.
  shutdown_log();
  return status;
}

}  // namespace tavro::cli
