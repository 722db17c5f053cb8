// The command table of `tavro` on CLI11, bent to the program's rules: usage
// errors end with status 2, help goes to stdout with 0 (or, for a bare parent
// command, that level's help to stderr with 2), no option may be repeated
// (except --exclude), numbers are decimal only, and the global flags are
// accepted at every level.

#include <CLI/CLI.hpp>

#include <deque>
#include <memory>
#include <sstream>

#include "decimal.hpp"
#include "tavro/cli/main.hpp"
#include "tavro/fs/text.hpp"

namespace tavro::cli {
namespace {

// The short description, given to the app when it is built. The long one below replaces it for a
// run whose arguments contain --help.
constexpr std::string_view kAbout = "Codebase context for AI coding agents";
constexpr std::string_view kLongAbout =
    "tavro indexes a codebase into a local structural map that agents and humans can query. It records "
    "symbols, calls, quality scores, git-derived churn, and searchable code context. Indexing is blocking: "
    "when `tavro index` returns successfully, the store is ready for query commands.";

constexpr std::string_view kAfterHelp =
    "Output:\n"
    "  Text is the default for every command.\n"
    "  Use --json as a global shortcut for stable JSON envelopes.\n"
    "  Use --format json when a command exposes a format flag.\n"
    "\n"
    "High-value workflows:\n"
    "  tavro index .\n"
    "      Build or refresh the local index for the current project.\n"
    "  tavro status --json\n"
    "      Verify the index has packages, files, symbols, and calls.\n"
    "  tavro search \"where requests prepare the body\" --limit 8 --json\n"
    "      Find relevant symbols by intent.\n"
    "  tavro rank --limit 10\n"
    "      Show the combined quality ranking.\n"
    "  tavro rank complexity --limit 10 --json\n"
    "      Rank by one quality dimension. Also supports coupling, churn, side-effects, and ambiguity.\n"
    "  tavro rank <symbol-qname> --json\n"
    "      Return a per-symbol report card; copy qnames exactly from search/rank output.\n"
    "  tavro metrics <symbol-qname> --json\n"
    "      Return raw structural metrics for one symbol; copy qnames exactly from CLI output.\n"
    "  tavro query callers <symbol-qname> --limit 10 --json\n"
    "      Show inbound call sites.\n"
    "  tavro query callees <symbol-qname> --depth 2 --limit 20 --json\n"
    "      Show outbound dependencies.\n"
    "  tavro query anatomy <file-or-package> --json\n"
    "      List symbols in a file or package.\n"
    "  git diff | tavro diff review --json\n"
    "      Map a diff to indexed symbols and risk context.\n"
    "  tavro callgraph --format mermaid --limit 10000 > TAVRO_CALLGRAPH.md\n"
    "      Export an architecture map that agents can load before editing.";

constexpr std::string_view kQnameHelp =
    "Symbol qname. Copy exactly from search/rank output; separators are language-specific";

// CLI11 treats an empty result as success and any other text as the error message. The lambda
// leaves the value itself unchanged, and so do the two number checks below.
const CLI::Validator kUtf8Text(
    [](std::string& value) -> std::string { return fs::is_valid_utf8(value) ? "" : "invalid UTF-8 was detected"; }, "");

// Goes through the same parser that later converts the text, so whatever passes here can be
// converted. A number too large for std::size_t gets this message as well.
const CLI::Validator kDecimalWord(
    [](std::string& value) -> std::string {
      return parse_decimal<std::size_t>(value) ? "" : "invalid digit found in string";
    },
    "");

// Keeps to the 32-bit range: 4294967295 passes and 4294967296 is refused by the overflow test in
// parse_decimal.
const CLI::Validator kDecimalU32(
    [](std::string& value) -> std::string {
      return parse_decimal<std::uint32_t>(value) ? "" : "invalid value (expected 0 to 4294967295)";
    },
    "");

// Every value lands in text first; typed fields are filled after the parse.
struct Storage {
  // CLI11 keeps references to the variables it fills, and Grammar keeps pointers to them. A deque
  // leaves its elements in place when it grows at the end; a vector would move them and leave both
  // dangling. std::deque<bool> also holds real bool objects, which std::vector<bool> does not.
  std::deque<std::string> texts;
  std::deque<std::optional<std::string>> optionals;
  std::deque<std::vector<std::string>> lists;
  std::deque<bool> flags;
  std::deque<bool> json_flags;
  std::deque<bool> explain_flags;
  std::deque<std::vector<std::string>> help_paths;
};

// Couples the CLI11 app with the storage it writes into. The constructor declares the whole
// command tree, the parse fills the storage, and take_command then reads the values through the
// pointers kept here. These pointers refer to the object's own members, so a Grammar has to
// outlive their use and stay where it is.
class Grammar {
 public:
  // Runs after the members have been initialised, so the pointers set by build() are not
  // overwritten by the null defaults below.
  Grammar() { build(); }

  CLI::App app{std::string(kAbout), "tavro"};
  Storage s;

  // Leaf values, filled by the parse.
  struct IndexVals {
    std::string* root;
    std::optional<std::string>* format;
    bool* include_tests;
    std::vector<std::string>* exclude;
    bool* verbose;
  } index{};
  std::optional<std::string>* status_format = nullptr;
  struct SearchVals {
    std::string* query;
    std::optional<std::string>* format;
    std::string* limit;
  } search{};
  struct RankVals {
    std::optional<std::string>* target;
    std::optional<std::string>* format;
    std::string* limit;
  } rank{};
  struct CallersVals {
    std::string* qname;
    std::optional<std::string>* format;
    std::string* limit;
  } callers{};
  struct CalleesVals {
    std::string* qname;
    std::optional<std::string>* format;
    std::string* depth;
    std::string* limit;
  } callees{};
  struct QnameFormat {
    std::string* text;
    std::optional<std::string>* format;
  } impact{}, anatomy{}, log{}, symbol{};
  std::optional<std::string>* review_format = nullptr;
  struct CallgraphVals {
    std::optional<std::string>* format;
    std::string* limit;
  } callgraph{};
  struct MetricsVals {
    std::optional<std::string>* target;
    std::optional<std::string>* format;
  } metrics{};
  std::optional<std::string>* sync_format = nullptr;
  std::optional<std::string>* materialize_format = nullptr;
  struct AsOfVals {
    std::string* sha;
    std::string* qname;
    std::optional<std::string>* format;
  } as_of{};

  // The apps whose `help` subcommand exists, with their help-path storage.
  std::vector<std::pair<CLI::App*, std::vector<std::string>*>> help_commands;

 private:
  // Adds a slot that already holds the default text. An option the user leaves out keeps it, and
  // the later conversion needs no separate notion of a default.
  std::string& text(std::string initial = {}) { return s.texts.emplace_back(std::move(initial)); }
  // An empty optional after the parse means the option was not given, a difference that
  // pick_format relies on.
  std::optional<std::string>& optional() { return s.optionals.emplace_back(); }

  // Each level gets flag slots of its own, and parse_command_line joins them with a logical or.
  // Repeating a flag at one level is an error, but `tavro --json status --json` is accepted
  // because the two belong to different levels.
  void add_globals(CLI::App* level) {
    level
        ->add_flag("--explain", s.explain_flags.emplace_back(false),
                   "Add the underlying inputs that drove each verdict to the output. Off by default — the standard "
                   "output is short and prose-like")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->group("Global options");
    level
        ->add_flag("--json", s.json_flags.emplace_back(false),
                   "Emit a stable JSON envelope. Shortcut for `--format json` on commands that expose a format flag")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->group("Global options");
  }

  // Creates a subcommand together with its global flags. Parents such as query and leaves such as
  // callers both come from here, so a new command made this way accepts --json and --explain
  // without further work.
  CLI::App* command(CLI::App* parent, std::string_view name, std::string_view about) {
    CLI::App* sub = parent->add_subcommand(std::string(name), std::string(about));
    // Options a subcommand does not know are not passed up to its parent. That is why the global
    // flags have to be declared again at each level.
    sub->fallthrough(false);
    add_globals(sub);
    return sub;
  }

  // Registers `help` as an ordinary subcommand that collects the words after it. Printing is left
  // to parse_command_line, which recognises the command by the pointer stored here.
  void add_help_command(CLI::App* parent) {
    CLI::App* help = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    auto& path = s.help_paths.emplace_back();
    help->add_option("COMMAND", path, "Print help for the subcommand(s)")->type_name("COMMAND");
    help_commands.emplace_back(help, &path);
  }

  // The list of values is checked during the parse, so an unknown format ends as a usage error
  // before dispatch sees it. No default is captured; the value stays empty when the option is
  // missing.
  std::optional<std::string>* format(CLI::App* cmd, std::string_view help = "Output format",
                                     std::vector<std::string> values = {"text", "json"}) {
    auto& value = optional();
    cmd->add_option("--format", value, std::string(help))
        ->check(CLI::IsMember(std::move(values)))
        ->type_name("FORMAT")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return &value;
  }

  // The value stays text and goes through the given decimal check, so CLI11's own number
  // conversion, which has other rules for forms such as hex, is never involved.
  std::string* number(CLI::App* cmd, std::string_view name, std::string_view value_name, std::string_view help,
                      std::string_view default_text, const CLI::Validator& check) {
    auto& value = text(std::string(default_text));
    // capture_default_str reads the slot at this moment for the help text, so the default has to
    // be in place before the option is added.
    cmd->add_option(std::string(name), value, std::string(help))
        ->check(check)
        ->type_name(std::string(value_name))
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return &value;
  }

  // Declares a required argument. The name has no dashes, which is how CLI11 tells a positional
  // from an option.
  std::string* positional(CLI::App* cmd, std::string_view name, std::string_view value_name, std::string_view help) {
    auto& value = text();
    cmd->add_option(std::string(name), value, std::string(help))
        ->required()
        ->check(kUtf8Text)
        ->type_name(std::string(value_name));
    return &value;
  }

  // Like positional, but it may be left out, and then the optional stays empty. Rank and metrics
  // use this to tell a general view from one about a single target.
  std::optional<std::string>* optional_positional(CLI::App* cmd, std::string_view name,
                                                  std::string_view value_name, std::string_view help) {
    auto& value = optional();
    cmd->add_option(std::string(name), value, std::string(help))->check(kUtf8Text)->type_name(std::string(value_name));
    return &value;
  }

  // A repeated flag is refused, in line with the rule for options.
  bool* flag(CLI::App* cmd, std::string_view name, std::string_view help) {
    auto& value = s.flags.emplace_back(false);
    cmd->add_flag(std::string(name), value, std::string(help))->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return &value;
  }

  // Declares the command tree. Names given here are compared again as strings in take_command, and
  // a command added here needs a branch there too, otherwise it is taken for the last command of
  // its group.
  void build() {
    app.set_version_flag("-V,--version", "tavro " + std::string(kVersion), "Print version");
    // A bare `tavro` is answered before the parser runs, so this mainly catches calls such as
    // `tavro --json`, which have arguments but no command.
    app.require_subcommand(1);
    app.fallthrough(false);
    add_globals(&app);

    {
      CLI::App* cmd = command(&app, "index", "Build the structural and quality map for a workspace");
      // The root is a path: any bytes the operating system allows.
      auto& root = text();
      cmd->add_option("root", root, "Workspace root")->required()->type_name("ROOT");
      index.root = &root;
      index.format = format(cmd);
      index.include_tests = flag(cmd, "--include-tests", "Index test files (e.g. `*_test.go`, `*.test.ts`, `tests/`)");
      auto& exclude = s.lists.emplace_back();
      // Each --exclude takes exactly one value and may be repeated. In `tavro index --exclude gen
      // .` the word "gen" is the pattern and "." is left over for the root; without the limit the
      // list option could swallow the root as well.
      cmd->add_option("--exclude", exclude, "Skip files whose paths contain any of these substrings")
          ->type_name("EXCLUDE")
          ->check(kUtf8Text)
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      index.exclude = &exclude;
      index.verbose = flag(cmd, "--verbose",
                           "Print every phase event as a log line instead of the single-line progress bar. Useful "
                           "for capturing reproductions or when piping stderr to a file");
    }
    {
      CLI::App* cmd = command(&app, "status", "Show the index summary (packages, symbols, xrefs, …)");
      status_format = format(cmd, "Output format. Default: `text`");
    }
    {
      CLI::App* cmd = command(&app, "search", "Find code by intent");
      search.query = positional(cmd, "query", "QUERY", "Query string");
      search.format = format(cmd);
      search.limit = number(cmd, "--limit", "LIMIT", "Cap result count", "10", kDecimalWord);
    }
    {
      CLI::App* cmd = command(&app, "rank", "Quality dashboard / drill-down / per-symbol report card");
      rank.target = optional_positional(
          cmd, "target", "TARGET",
          "Optional dimension or qname. `combined`/empty → overall ranking; "
          "`complexity`/`coupling`/`churn`/`side-effects`/`ambiguity` -> drill-down; otherwise -> per-symbol "
          "report card. Copy qnames exactly from CLI output");
      rank.format = format(cmd);
      rank.limit = number(cmd, "--limit", "LIMIT", "Cap result count", "10", kDecimalWord);
    }
    {
      CLI::App* query = command(&app, "query", "Navigate structural relationships");
      query->require_subcommand(1);
      CLI::App* cmd = command(query, "callers", "Inbound references: who calls this");
      callers.qname = positional(cmd, "qname", "QNAME", kQnameHelp);
      callers.format = format(cmd);
      callers.limit = number(cmd, "--limit", "LIMIT", "Cap result count", "10", kDecimalWord);
      cmd = command(query, "callees", "Outbound references: what this calls");
      callees.qname = positional(cmd, "qname", "QNAME", kQnameHelp);
      callees.format = format(cmd);
      // Depth has the 32-bit check because take_command converts it to std::uint32_t, while the
      // limits are converted to std::size_t. The check and the conversion have to agree.
      callees.depth = number(cmd, "--depth", "DEPTH", "Transitive depth (1 = direct)", "1", kDecimalU32);
      callees.limit = number(cmd, "--limit", "LIMIT", "Cap result count", "10", kDecimalWord);
      cmd = command(query, "impact", "Blast radius: callers, tests, warnings, generated-file hits");
      impact.text = positional(cmd, "qname", "QNAME", kQnameHelp);
      impact.format = format(cmd);
      cmd = command(query, "anatomy", "Symbols inside a file or package");
      anatomy.text = positional(cmd, "target", "TARGET", "File path or package import path");
      anatomy.format = format(cmd);
      add_help_command(query);
    }
    {
      CLI::App* diff = command(&app, "diff", "Review changes before shipping (pipe `git diff`)");
      diff->require_subcommand(1);
      CLI::App* cmd = command(diff, "review", "Risk-aware narrative review of a `git diff` on stdin");
      review_format = format(cmd);
      add_help_command(diff);
    }
    {
      CLI::App* cmd = command(&app, "callgraph", "Architecture view at package, file, or symbol level");
      // The values listed here go beyond text and json, so dispatch reads this format with
      // callgraph's own parser.
      callgraph.format = format(cmd,
                                "Output format. `json` returns structured edges; `text`, `mermaid`, and `dot` return "
                                "raw graph text",
                                {"text", "json", "mermaid", "dot"});
      callgraph.limit = number(cmd, "--limit", "LIMIT", "Cap the number of strongest package edges", "50",
                               kDecimalWord);
    }
    {
      CLI::App* cmd = command(&app, "metrics", "Per-symbol metric tables");
      metrics.target = optional_positional(cmd, "target", "TARGET",
                                           "Optional qname focus. Empty -> summary. Copy qnames exactly from CLI output");
      metrics.format = format(cmd);
    }
    {
      CLI::App* history = command(&app, "history", "Query git and historical quality data");
      history->require_subcommand(1);
      CLI::App* cmd = command(history, "sync", "Populate recent churn signals from git");
      sync_format = format(cmd);
      cmd = command(history, "materialize", "Materialize commit/file/symbol intervals from git history");
      materialize_format = format(cmd);
      cmd = command(history, "log", "Show commits that touched a path");
      log.text = positional(cmd, "path", "PATH", "Project-relative path");
      log.format = format(cmd);
      cmd = command(history, "symbol", "Show historical metrics for one symbol");
      symbol.text = positional(
          cmd, "qname", "QNAME",
          "Symbol qname. Copy exactly from search/rank output; short names are resolved when unambiguous");
      symbol.format = format(cmd);
      cmd = command(history, "as-of", "Show one symbol's metrics as of a commit or ref");
      as_of.sha = positional(cmd, "sha", "SHA", "Commit SHA or ref");
      auto& qname = text();
      // A named option that is nevertheless required: as-of takes the commit as a positional and
      // the symbol through --qname. It cannot be built with positional(), which does not set the
      // repeat policy.
      cmd->add_option("--qname", qname, "Symbol qname")
          ->required()
          ->check(kUtf8Text)
          ->type_name("QNAME")
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      as_of.qname = &qname;
      as_of.format = format(cmd);
      add_help_command(history);
    }
    command(&app, "setup", "First-run setup (writes `.tavro/config.toml`)");
    command(&app, "update", "Check for a newer tavro and install it");
    add_help_command(&app);
    // Set last: subcommands copy their parent's footer when they are added.
    app.footer(std::string(kAfterHelp));
  }
};

// The chain of selected commands below `app`, deepest last.
std::vector<const CLI::App*> selected_chain(const CLI::App& app) {
  // The app itself is always the first element, so the chain is never empty and back() is valid
  // for the callers. After a failed parse it ends at the deepest command the parser had entered.
  std::vector<const CLI::App*> chain{&app};
  for (;;) {
    // Without an argument, get_subcommands returns the commands selected by the parse; with an
    // empty filter, as used further down, it returns all declared ones.
    auto selected = chain.back()->get_subcommands();
    if (selected.empty()) return chain;
    chain.push_back(selected.front());
  }
}

// Joins the names with single spaces, for example "tavro query callers", to head usage and help
// texts.
std::string chain_name(const std::vector<const CLI::App*>& chain) {
  std::string name;
  for (const CLI::App* level : chain) {
    if (!name.empty()) name += ' ';
    name += level->get_name();
  }
  return name;
}

std::string help_text(const CLI::App& level, const std::string& name) {
  return level.get_formatter()->make_help(&level, name, CLI::AppFormatMode::Normal);
}

// The option's check has already refused text that does not parse, and the defaults are plain
// digits, so the fallback of 0 is not expected to show up.
std::size_t to_word(const std::string& text) { return parse_decimal<std::size_t>(text).value_or(0); }

// Turns the filled storage into a typed Command. It needs a successful parse and a chain of at
// least two levels, with `help` already dealt with, because the strings are matched by name and
// the last case of each group is taken without a test.
Command take_command(const Grammar& g, const std::vector<const CLI::App*>& chain) {
  const std::string& top = chain.at(1)->get_name();
  const std::string sub = chain.size() > 2 ? chain[2]->get_name() : std::string();
  if (top == "index") {
    return {Command::Index{std::filesystem::path(*g.index.root), *g.index.format, *g.index.include_tests,
                           *g.index.exclude, *g.index.verbose}};
  }
  if (top == "status") return {Command::Status{*g.status_format}};
  if (top == "search") return {Command::Search{*g.search.query, *g.search.format, to_word(*g.search.limit)}};
  if (top == "rank") return {Command::Rank{*g.rank.target, *g.rank.format, to_word(*g.rank.limit)}};
  if (top == "query") {
    if (sub == "callers") {
      return {Command::Query{{QuerySub::Callers{*g.callers.qname, *g.callers.format, to_word(*g.callers.limit)}}}};
    }
    if (sub == "callees") {
      return {Command::Query{{QuerySub::Callees{*g.callees.qname, *g.callees.format,
                                                parse_decimal<std::uint32_t>(*g.callees.depth).value_or(0),
                                                to_word(*g.callees.limit)}}}};
    }
    if (sub == "impact") return {Command::Query{{QuerySub::Impact{*g.impact.text, *g.impact.format}}}};
    // Anatomy is what remains after the three other query names; as-of and update are reached by
    // elimination in the same way.
    return {Command::Query{{QuerySub::Anatomy{*g.anatomy.text, *g.anatomy.format}}}};
  }
  if (top == "diff") return {Command::Diff{{DiffSub::Review{*g.review_format}}}};
  if (top == "callgraph") return {Command::Callgraph{*g.callgraph.format, to_word(*g.callgraph.limit)}};
  if (top == "metrics") return {Command::Metrics{*g.metrics.target, *g.metrics.format}};
  if (top == "history") {
    if (sub == "sync") return {Command::History{{HistorySub::Sync{*g.sync_format}}}};
    if (sub == "materialize") return {Command::History{{HistorySub::Materialize{*g.materialize_format}}}};
    if (sub == "log") return {Command::History{{HistorySub::Log{*g.log.text, *g.log.format}}}};
    if (sub == "symbol") return {Command::History{{HistorySub::Symbol{*g.symbol.text, *g.symbol.format}}}};
    return {Command::History{{HistorySub::AsOf{*g.as_of.sha, *g.as_of.qname, *g.as_of.format}}}};
  }
  if (top == "setup") return {Command::Setup{}};
  return {Command::Update{}};
}

// The first word where a command level expects one of its subcommands and
// finds none of them (the parser itself only says one is required).
std::optional<std::string> unknown_subcommand(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* level = &app;
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    // Skipping dashed words is enough here: the options declared on the app and on the parent
    // commands take no value, so the next plain word is a command name and not an option's
    // argument.
    if (args[i].starts_with("-")) continue;
    const auto subcommands = level->get_subcommands({});
    // A level without subcommands is a leaf and its words are ordinary arguments, so the failure
    // has some other cause and the parser's own message is kept.
    if (subcommands.empty()) return std::nullopt;
    const CLI::App* next = nullptr;
    for (const CLI::App* candidate : subcommands) {
      if (candidate->get_name() == args[i]) next = candidate;
    }
    // For `tavro query foo` the first word moves the level to query, nothing there is called
    // "foo", and that word is returned.
    if (next == nullptr) return args[i];
    level = next;
  }
  return std::nullopt;
}

// Builds the status 2 result with its text meant for stderr. The usage line describes the deepest
// command the parser reached; before the parse has run, that is the top level.
ParserExit usage_error(const CLI::App& app, const std::string& message) {
  const auto chain = selected_chain(app);
  const CLI::App& level = *chain.back();
  std::string err = "error: " + message + "\n\n";
  err += CLI::Formatter().make_usage(&level, chain_name(chain));
  err += "\nFor more information, try '--help'.\n";
  return ParserExit{2, "", std::move(err)};
}

}  // namespace

// Works in stages: bare commands and flags with values are handled before CLI11 sees the
// arguments, then comes the parse, then `help`, and last the conversion to a Cli. Help and version
// requests also come back as the error side, with status 0, so a caller has to read the status to
// tell them from usage errors.
Expected<Cli, ParserExit> parse_command_line(const std::vector<std::string>& args) {
  Grammar g;
  // Only the top level has a separate long help; `--help` asks for it.
  bool long_help = false;
  // args[0] is the program name, so the scan starts at 1. It stops at "--", after which words are
  // plain arguments. The short -h is not matched and keeps the short description.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--help") long_help = true;
  }
  if (long_help) g.app.description(std::string(kLongAbout));

  // A bare command that needs a subcommand shows its own help as a usage error.
  if (args.size() <= 1) return unexpected(ParserExit{2, "", help_text(g.app, "tavro")});
  // Matches exactly two words. `tavro query --json` goes on to the parser and ends as a usage
  // error about the missing subcommand.
  if (args.size() == 2 && (args[1] == "query" || args[1] == "diff" || args[1] == "history")) {
    CLI::App* level = g.app.get_subcommand(args[1]);
    return unexpected(ParserExit{2, "", help_text(*level, "tavro " + args[1])});
  }

  // Flags take no value: the parser would read "--json=false" as a setting.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    const std::string& arg = args[i];
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) continue;
    const std::string name = arg.substr(0, eq);
    // For "--json=false" the name is "--json" and the message quotes 'false'. Options that do take
    // a value, such as "--limit=5", are not in the list and pass through. A new flag without a
    // value has to be added here.
    for (std::string_view flag : {"--explain", "--json", "--include-tests", "--verbose", "--help", "--version"}) {
      if (name == flag) return unexpected(usage_error(g.app, name + ": takes no value, got '" + arg.substr(eq + 1) + "'"));
    }
  }

  // This overload of CLI11's parse expects the arguments last to first and without the program
  // name: tavro, search, x, --json becomes --json, x, search. It also consumes the vector, hence
  // the separate copy.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    g.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const auto chain = selected_chain(g.app);
    return unexpected(ParserExit{0, help_text(*chain.back(), chain_name(chain)), ""});
  } catch (const CLI::CallForAllHelp&) {
    const auto chain = selected_chain(g.app);
    return unexpected(ParserExit{0, help_text(*chain.back(), chain_name(chain)), ""});
  } catch (const CLI::CallForVersion& version) {
    return unexpected(ParserExit{0, std::string(version.what()) + "\n", ""});
  } catch (const CLI::ParseError& error) {
    // Asked first because the parser's message would merely say that a subcommand is required,
    // without naming the mistyped word.
    if (auto word = unknown_subcommand(g.app, args)) {
      return unexpected(usage_error(g.app, "unrecognized subcommand '" + *word + "'"));
    }
    return unexpected(usage_error(g.app, error.what()));
  }

  auto chain = selected_chain(g.app);
  // `help [COMMAND...]`: the help of the named command, on stdout.
  for (const auto& [help, path] : g.help_commands) {
    // Compares pointers, not names, since the app and each parent command have a `help` of their
    // own.
    if (chain.back() != help) continue;
    const CLI::App* level = help->get_parent();
    // Leaves out the `help` level itself. For `tavro help query callers` this starts as "tavro",
    // and the loop extends it to "tavro query callers", the name printed in the usage line.
    std::vector<const CLI::App*> named(chain.begin(), chain.end() - 1);
    for (const std::string& word : *path) {
      const CLI::App* next = nullptr;
      for (const CLI::App* candidate : level->get_subcommands({})) {
        // Excluding "help" makes `tavro help help` an unrecognized subcommand. With no words at
        // all the loop does not run and the parent's help is printed.
        if (candidate->get_name() == word && word != "help") next = candidate;
      }
      if (next == nullptr) return unexpected(usage_error(g.app, "unrecognized subcommand '" + word + "'"));
      level = next;
      named.push_back(level);
    }
    return unexpected(ParserExit{0, help_text(*level, chain_name(named)), ""});
  }

  // take_command reads chain.at(1), which would throw on a chain that holds just the app.
  if (chain.size() < 2) return unexpected(usage_error(g.app, "a subcommand is required"));
  bool explain = false;
  bool json = false;
  // One flag slot exists per level, and a flag set at any of them counts for the whole command.
  for (bool set : g.s.explain_flags) explain = explain || set;
  for (bool set : g.s.json_flags) json = json || set;
  return Cli{explain, json, take_command(g, chain)};
}

// Gives the full name with its subcommand, such as "query impact". std::visit needs an overload
// for each alternative, so a command type added to the variant will not compile until it is named
// here.
std::string command_name(const Command& command) {
  struct Namer {
    std::string operator()(const Command::Index&) const { return "index"; }
    std::string operator()(const Command::Status&) const { return "status"; }
    std::string operator()(const Command::Search&) const { return "search"; }
    std::string operator()(const Command::Rank&) const { return "rank"; }
    std::string operator()(const Command::Query& q) const {
      // Indexed by the position of the held type in QuerySub's variant. The names must follow the
      // order of the alternatives there and match their number; reordering the variant alone would
      // silently give wrong names.
      static constexpr const char* names[] = {"query callers", "query callees", "query impact", "query anatomy"};
      return names[q.sub.value.index()];
    }
    std::string operator()(const Command::Diff&) const { return "diff review"; }
    std::string operator()(const Command::Callgraph&) const { return "callgraph"; }
    std::string operator()(const Command::Metrics&) const { return "metrics"; }
    std::string operator()(const Command::History& h) const {
      // Bound to the order of HistorySub's variant in the same way.
      static constexpr const char* names[] = {"history sync", "history materialize", "history log", "history symbol",
                                              "history as-of"};
      return names[h.sub.value.index()];
    }
    std::string operator()(const Command::Setup&) const { return "setup"; }
    std::string operator()(const Command::Update&) const { return "update"; }
  };
  return std::visit(Namer{}, command.value);
}

// These three are the commands that dispatch carries out without reading project_id. Status and
// `history log` are not listed, although they too can run when the id is 0.
bool skips_project_lookup(const Command& command) {
  return std::holds_alternative<Command::Index>(command.value) ||
         std::holds_alternative<Command::Setup>(command.value) ||
         std::holds_alternative<Command::Update>(command.value);
}

}  // namespace tavro::cli
