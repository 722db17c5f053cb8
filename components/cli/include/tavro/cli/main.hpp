#pragma once
// The `tavro` program: its parsed command line, the start-up that runs one
// command, and the dispatcher that hands the command to its handler.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/cli/envelope.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {

inline constexpr std::string_view kVersion = "0.1.0-preview.16";

struct QuerySub {
  struct Callers {
    std::string qname;
    std::optional<std::string> format;
    std::size_t limit = 10;
  };
  struct Callees {
    std::string qname;
    std::optional<std::string> format;
    std::uint32_t depth = 1;
    std::size_t limit = 10;
  };
  struct Impact {
    std::string qname;
    std::optional<std::string> format;
  };
  struct Anatomy {
    std::string target;
    std::optional<std::string> format;
  };
  std::variant<Callers, Callees, Impact, Anatomy> value;
};

struct DiffSub {
  struct Review {
    std::optional<std::string> format;
  };
  std::variant<Review> value;
};

struct HistorySub {
  struct Sync {
    std::optional<std::string> format;
  };
  struct Materialize {
    std::optional<std::string> format;
  };
  struct Log {
    std::string path;
    std::optional<std::string> format;
  };
  struct Symbol {
    std::string qname;
    std::optional<std::string> format;
  };
  struct AsOf {
    std::string sha;
    std::string qname;
    std::optional<std::string> format;
  };
  std::variant<Sync, Materialize, Log, Symbol, AsOf> value;
};

struct Command {
  struct Index {
    std::filesystem::path root;
    std::optional<std::string> format;
    bool include_tests = false;
    std::vector<std::string> exclude;
    bool verbose = false;
  };
  struct Status {
    std::optional<std::string> format;
  };
  struct Search {
    std::string query;
    std::optional<std::string> format;
    std::size_t limit = 10;
  };
  struct Rank {
    std::optional<std::string> target;
    std::optional<std::string> format;
    std::size_t limit = 10;
  };
  struct Query {
    QuerySub sub;
  };
  struct Diff {
    DiffSub sub;
  };
  struct Callgraph {
    std::optional<std::string> format;
    std::size_t limit = 50;
  };
  struct Metrics {
    std::optional<std::string> target;
    std::optional<std::string> format;
  };
  struct History {
    HistorySub sub;
  };
  struct Setup {};
  struct Update {};

  using Value = std::variant<Index, Status, Search, Rank, Query, Diff, Callgraph, Metrics, History, Setup, Update>;
  Value value;
};

struct Cli {
  bool explain = false;
  bool json = false;
  Command command;
};

// A command line the parser answered itself: help, version or a usage error.
// `status` is 0 (help, version; text for stdout) or 2 (usage; text for stderr).
struct ParserExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments (the first one is the program path).
Expected<Cli, ParserExit> parse_command_line(const std::vector<std::string>& args);

// The fixed name a run is logged under ("index", "query callers", ...).
std::string command_name(const Command& command);

// Whether the command reads the index of the current folder's project
// (start-up looks the project up for every command but these three).
bool skips_project_lookup(const Command& command);

// The --json / --format rule shared by every command with a --format option.
Expected<Format, CommandError> pick_format(const std::optional<std::string>& format, bool json);

// The project id, or the user error naming the current folder when it is 0.
Expected<std::int64_t, CommandError> require_project_id(std::int64_t project_id, const std::filesystem::path& cwd);

// Everything start-up hands the dispatcher.
struct DispatchInput {
  std::filesystem::path db_path;
  Command command;
  bool json = false;
  std::string run_id;
  std::int64_t project_id = 0;
  std::filesystem::path cwd;
  bool explain = false;
  // The store start-up opened to find the project, when it did; every
  // command but the history ones goes on with it instead of opening the file
  // a second time.
  std::optional<store::Store> store = std::nullopt;
  // `diff review`'s standard input, read whole before the store was opened.
  std::optional<Expected<std::string, CommandError>> diff_input = std::nullopt;
  // Start-up found the store held by a writer for longer than `status`
  // waits: status answers from that alone.
  bool store_written = false;
};

// Runs the command with its handler; output goes to standard output.
Expected<void, CommandError> dispatch(DispatchInput input);

// The whole program: returns the process exit status (0, 1 or 2).
int run_main(int argc, char** argv);

}  // namespace tavro::cli
