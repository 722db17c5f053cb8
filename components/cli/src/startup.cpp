// The program's start-up and exit: support log, command line, run id, data
// path, project lookup, dispatch, and how the run ended.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "tavro/cli/main.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/base/text.hpp"
#include "tavro/cli/commands/diff.hpp"
#include "tavro/cli/store_access.hpp"
#include "tavro/cli/support_log.hpp"
#include "tavro/cli/update.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {
namespace {

constexpr std::string_view kTarget = "tavro_cli";

// Messages quote what the user typed and what repositories named (a qname,
// a path): control characters in them are shown as \xNN, never sent to the
// terminal.
void print_error_line(std::string_view text) {
  std::cerr << "tavro: " << text::escape_controls(text) << '\n';
  std::cerr.flush();
}

// The project registered for the canonical form of `cwd` (0 when none), and
// the store opened to find it, which every command but the history ones goes
// on with.
struct FoundProject {
  std::int64_t id = 0;
  store::Store store;
};

// Every command that finds its project here only reads the store, so it
// opens it read-only beside any other reader; the history writers open their
// own store later.
Expected<FoundProject, CommandError> lookup_project(const std::filesystem::path& db_path,
                                                    const std::filesystem::path& cwd, store::EngineThreads threads,
                                                    std::optional<std::int64_t> give_up_seconds) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(cwd, ec);
  if (ec) canonical = cwd;
  auto store = open_store_waiting(db_path, store::Access::ReadOnly, threads, give_up_seconds);
  if (!store) return unexpected(std::move(store).error());
  auto id = store->project_id_for(canonical);
  if (!id) return unexpected(CommandError(std::move(id).error()));
  return FoundProject{id->value_or(0), std::move(*store)};
}

// How long `status` waits for a writer before it answers that the index is
// being written: long enough for the short writes of other commands and the
// desktop, short enough to answer at once during an index run.
constexpr std::int64_t kStatusBusyWaitSeconds = 1;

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
  if (is_diff) diff_input = commands::diff::read_input(STDIN_FILENO);

  std::int64_t project_id = 0;
  std::optional<store::Store> opened;
  std::optional<update::NoticeSettings> notice_settings;
  bool store_written = false;
  // Input that could not be read is the answer; the store is left alone.
  const bool unreadable_diff = diff_input && !*diff_input;
  if (!skips_project_lookup(cli.command) && !unreadable_diff) {
    // The short reads run on one engine thread; the review reads several
    // parts of the stored file bytes at once, and the call graph and metrics
    // read whole tables.
    const bool whole_reads = is_diff || std::holds_alternative<Command::Callgraph>(cli.command.value) ||
                             std::holds_alternative<Command::Metrics>(cli.command.value);
    const auto threads = whole_reads ? store::EngineThreads::Configured : store::EngineThreads::One;
    const bool is_status = std::holds_alternative<Command::Status>(cli.command.value);
    auto found = lookup_project(*db_path, cwd, threads,
                                is_status ? std::optional<std::int64_t>(kStatusBusyWaitSeconds) : std::nullopt);
    if (found) {
      project_id = found->id;
      // Read from the store that is open anyway: the reminder after the command
      // then opens none of its own unless a check is due.
      if (update::notice_wanted(cli.json)) notice_settings = update::read_notice_settings(found->store);
      opened.emplace(std::move(found->store));
    } else if (is_status && is_busy_store_error(found.error())) {
      store_written = true;
    } else {
      print_error_line(found.error().display());
      return 1;
    }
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
                                       cli.explain, std::move(opened), std::move(diff_input), store_written});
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
