/*
 * Checks the command-line grammar by feeding word lists to parse_command_line and looking at what
 * comes back. An accepted line yields a Cli, whose variant holds the command and its options;
 * otherwise a ParserExit carries the exit status and the texts for stdout and stderr. The tests
 * hold to one split: help and version that were asked for exit 0 on stdout, while mistakes exit 2
 * on stderr. The tests only parse and don't run a command.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/cli/main.hpp"

namespace tavro::cli {
namespace {

// Puts a program path in front, since parse_command_line expects the whole argument vector; the
// cases then list only what a user types after the name.
Expected<Cli, ParserExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/tavro");
  return parse_command_line(words);
}

// The reference points into cli, so the Cli must outlive it. A wrong variant throws, which
// GoogleTest reports as a failure of that test instead of a null dereference.
template <class T>
const T& command_as(const Cli& cli) {
  const T* value = std::get_if<T>(&cli.command.value);
  if (value == nullptr) throw std::runtime_error("unexpected command variant");
  return *value;
}

// These lines must stop in the parser, before a command could act on them. The numbers cover a
// minus sign, a base prefix, a fraction, an empty value and values past the type: --depth
// 4294967296 is 2^32, one more than a 32-bit field holds. Switches take no value, so --json=false
// is refused, and an option repeated at the same level is an error; the last one doesn't win.
TEST(CliGrammar, RefusedCommandLinesExitTwoOnStderr) {
  const std::vector<std::vector<std::string>> cases = {
      {"--json"},
      {"status", "--version"},
      {"status", "--format", "JSON"},
      {"search", "--format", "mermaid", "x"},
      {"search"},
      {"search", "a", "b"},
      {"search", "x", "--limit", "5", "--limit", "6"},
      {"search", "x", "--limit", "-1"},
      {"search", "x", "--limit", "0x10"},
      {"search", "x", "--limit", "1.5"},
      {"search", "x", "--limit", ""},
      {"search", "x", "--limit", "99999999999999999999999"},
      {"query", "callees", "pkg.Fn", "--depth", "4294967296"},
      {"query", "impact", "pkg.Fn", "--limit", "5"},
      {"index"},
      {"index", ".", "--verbose", "--verbose"},
      {"index", ".", "--format", "text", "--format", "json"},
      {"status", "--json", "--json"},
      {"history", "as-of", "HEAD"},
      {"nonsense"},
      {"status", "--nonsense"},
      {"status", "-j"},
      {"help", "nonsense"},
      {"status", "--json=false"},
      {"--json=true", "status"},
      {"index", ".", "--verbose=1"},
  };
  for (const auto& words : cases) {
    auto parsed = parse(words);
    std::string line;
    // The cases carry no name, so the joined words identify the failing one.
    for (const auto& w : words) line += w + " ";
    ASSERT_FALSE(parsed) << line;
    EXPECT_EQ(parsed.error().status, 2) << line;
    EXPECT_EQ(parsed.error().out, "") << line;
    EXPECT_FALSE(parsed.error().err.empty()) << line;
  }
}

// The message must name the unknown word itself, whatever flags or parent command stand around it:
// "history --json frob" names frob, not --json or history.
TEST(CliGrammar, UnknownSubcommandsAreNamed) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"frob"}, {"--json", "frob", "x"}, {"query", "frob"}, {"history", "--json", "frob"}}) {
    auto parsed = parse(words);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_NE(parsed.error().err.find("unrecognized subcommand 'frob'"), std::string::npos) << parsed.error().err;
  }
}

// A command that needs a subcommand and gets none prints help, yet it counts as a mistake, so the
// help goes to stderr with status 2. An empty word list stands for the bare program name.
TEST(CliGrammar, BareParentsShowTheirOwnHelpAsUsageError) {
  const struct {
    std::vector<std::string> words;
    std::string expected_in_help;
  } cases[] = {
      {{}, "Codebase context for AI coding agents"},
      {{"query"}, "callers"},
      {{"diff"}, "review"},
      {{"history"}, "as-of"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.words);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_EQ(parsed.error().out, "");
    EXPECT_NE(parsed.error().err.find(c.expected_in_help), std::string::npos) << parsed.error().err;
  }
}

// Requested help comes back through the error side of Expected too, so the result tests false
// although the status is 0; a caller must look at the status, not just at the failure.
TEST(CliGrammar, HelpAndVersionGoToStdoutWithZero) {
  const std::string long_about =
      "tavro indexes a codebase into a local structural map that agents and humans can query.";
  const std::string after_help_tail =
      "  tavro callgraph --format mermaid --limit 10000 > TAVRO_CALLGRAPH.md\n"
      "      Export an architecture map that agents can load before editing.";

  auto long_help = parse({"--help"});
  ASSERT_FALSE(long_help);
  EXPECT_EQ(long_help.error().status, 0);
  EXPECT_EQ(long_help.error().err, "");
  EXPECT_NE(long_help.error().out.find(long_about), std::string::npos);
  EXPECT_NE(long_help.error().out.find("Output:\n  Text is the default for every command.\n"), std::string::npos);
  EXPECT_NE(long_help.error().out.find(after_help_tail), std::string::npos);

  // The short flag drops the long description but keeps the closing examples.
  auto short_help = parse({"-h"});
  ASSERT_FALSE(short_help);
  EXPECT_EQ(short_help.error().status, 0);
  EXPECT_NE(short_help.error().out.find("Codebase context for AI coding agents"), std::string::npos);
  EXPECT_EQ(short_help.error().out.find(long_about), std::string::npos);
  EXPECT_NE(short_help.error().out.find(after_help_tail), std::string::npos);

  for (const std::vector<std::string>& words : {std::vector<std::string>{"--version"}, {"-V"}}) {
    auto version = parse(words);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().status, 0);
    // The version is spelled out, so a version bump must change this line too.
    EXPECT_EQ(version.error().out, "tavro 0.1.0-preview.16\n");
  }

  // Help of one command, asked three ways.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"help", "search"}, {"search", "--help"}, {"search", "-h"}}) {
    auto help = parse(words);
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, 0);
    EXPECT_NE(help.error().out.find("Find code by intent"), std::string::npos) << help.error().out;
    EXPECT_NE(help.error().out.find("Cap result count"), std::string::npos) << help.error().out;
    EXPECT_EQ(help.error().out.find("High-value workflows:"), std::string::npos) << help.error().out;
  }
  auto nested = parse({"query", "help", "callees"});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().status, 0);
  EXPECT_NE(nested.error().out.find("Transitive depth (1 = direct)"), std::string::npos) << nested.error().out;
  auto via_top = parse({"help", "history", "as-of"});
  ASSERT_FALSE(via_top);
  EXPECT_EQ(via_top.error().status, 0);
  EXPECT_NE(via_top.error().out.find("Commit SHA or ref"), std::string::npos) << via_top.error().out;
}

// A leading zero doesn't mean octal: 010 is 10, not 8. A plus sign is allowed and 0 is a valid
// limit. 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. Each text is tried
// as a separate word and after "=", and both spellings must agree.
TEST(CliGrammar, NumbersAreDecimalOnly) {
  const struct {
    const char* text;
    std::size_t limit;
  } cases[] = {{"010", 10}, {"+7", 7}, {"0", 0}, {"18446744073709551615", 18446744073709551615ULL}};
  for (const auto& c : cases) {
    auto parsed = parse({"search", "x", "--limit", c.text});
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(command_as<Command::Search>(*parsed).limit, c.limit) << c.text;
    auto eq_form = parse({"search", "x", std::string("--limit=") + c.text});
    ASSERT_TRUE(eq_form) << c.text;
    EXPECT_EQ(command_as<Command::Search>(*eq_form).limit, c.limit) << c.text;
  }
  auto depth = parse({"query", "callees", "pkg.Fn", "--depth", "4294967295"});
  ASSERT_TRUE(depth);
  const auto& callees = std::get<QuerySub::Callees>(command_as<Command::Query>(*depth).sub.value);
  EXPECT_EQ(callees.depth, 4294967295U);
  EXPECT_EQ(callees.limit, 10U);
}

// Options left out keep their defaults. An absent format stays unset instead of becoming text, so
// a later step can tell "not given" from an explicit "text". The default limit is 10 for search
// and rank but 50 for callgraph.
TEST(CliGrammar, DefaultsAndValues) {
  auto index = parse({"index", "."});
  ASSERT_TRUE(index);
  const auto& idx = command_as<Command::Index>(*index);
  EXPECT_EQ(idx.root, ".");
  EXPECT_FALSE(idx.format);
  EXPECT_FALSE(idx.include_tests);
  EXPECT_TRUE(idx.exclude.empty());
  EXPECT_FALSE(idx.verbose);
  EXPECT_FALSE(index->json);
  EXPECT_FALSE(index->explain);

  auto excluded = parse({"index", ".", "--exclude", "vendor", "--exclude", "gen,tmp", "--include-tests", "--verbose"});
  ASSERT_TRUE(excluded);
  const auto& ex = command_as<Command::Index>(*excluded);
  // Each --exclude adds one entry and the comma isn't a separator, so "gen,tmp" stays whole.
  EXPECT_EQ(ex.exclude, (std::vector<std::string>{"vendor", "gen,tmp"}));
  EXPECT_TRUE(ex.include_tests);
  EXPECT_TRUE(ex.verbose);

  auto search = parse({"search", "parse config"});
  ASSERT_TRUE(search);
  EXPECT_EQ(command_as<Command::Search>(*search).query, "parse config");
  EXPECT_EQ(command_as<Command::Search>(*search).limit, 10U);

  auto rank = parse({"rank"});
  ASSERT_TRUE(rank);
  EXPECT_FALSE(command_as<Command::Rank>(*rank).target);
  EXPECT_EQ(command_as<Command::Rank>(*rank).limit, 10U);
  auto rank5 = parse({"rank", "complexity", "--limit", "5"});
  ASSERT_TRUE(rank5);
  EXPECT_EQ(command_as<Command::Rank>(*rank5).target, "complexity");
  EXPECT_EQ(command_as<Command::Rank>(*rank5).limit, 5U);

  auto callgraph = parse({"callgraph"});
  ASSERT_TRUE(callgraph);
  EXPECT_FALSE(command_as<Command::Callgraph>(*callgraph).format);
  EXPECT_EQ(command_as<Command::Callgraph>(*callgraph).limit, 50U);
  auto mermaid = parse({"callgraph", "--format", "mermaid"});
  ASSERT_TRUE(mermaid);
  // The accepted formats depend on the command: search refuses mermaid in the table of refused
  // lines.
  EXPECT_EQ(command_as<Command::Callgraph>(*mermaid).format, "mermaid");

  auto as_of = parse({"history", "as-of", "HEAD", "--qname", "pkg.Fn"});
  ASSERT_TRUE(as_of);
  const auto& asof = std::get<HistorySub::AsOf>(command_as<Command::History>(*as_of).sub.value);
  EXPECT_EQ(asof.sha, "HEAD");
  EXPECT_EQ(asof.qname, "pkg.Fn");

  auto review = parse({"diff", "review"});
  ASSERT_TRUE(review);
  EXPECT_EQ(command_name(review->command), "diff review");
}

// --json and --explain are accepted before, between and after the command words and end up in the
// same two fields of Cli. Giving --json once at the top and once after status is fine, whereas
// twice after status is refused.
TEST(CliGrammar, GlobalFlagsAtEveryLevel) {
  const struct {
    std::vector<std::string> words;
    bool json;
    bool explain;
  } cases[] = {
      {{"--json", "status"}, true, false},
      {{"status", "--json"}, true, false},
      {{"query", "callers", "X", "--explain"}, false, true},
      {{"--explain", "query", "--json", "callers", "X"}, true, true},
      {{"--json", "status", "--json"}, true, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.words);
    ASSERT_TRUE(parsed) << c.words.size();
    EXPECT_EQ(parsed->json, c.json);
    EXPECT_EQ(parsed->explain, c.explain);
  }
}

// command_name joins parent and subcommand with a space. looks_up_project is the negation of
// skips_project_lookup: index, setup and update go without a lookup, and the other commands listed
// here need one.
TEST(CliGrammar, CommandNames) {
  const struct {
    std::vector<std::string> words;
    const char* name;
    bool looks_up_project;
  } cases[] = {
      {{"index", "."}, "index", false},
      {{"status"}, "status", true},
      {{"query", "callees", "x"}, "query callees", true},
      {{"query", "anatomy", "x"}, "query anatomy", true},
      {{"history", "as-of", "x", "--qname", "y"}, "history as-of", true},
      {{"history", "log", "a.go"}, "history log", true},
      {{"setup"}, "setup", false},
      {{"update"}, "update", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.words);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(command_name(parsed->command), c.name);
    EXPECT_EQ(!skips_project_lookup(parsed->command), c.looks_up_project) << c.name;
  }
}

}  // namespace
}  // namespace tavro::cli
