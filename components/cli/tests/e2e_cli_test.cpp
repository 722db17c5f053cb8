// Runs the real `tavro` program on small fixture repositories in throw-away
// data folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "index_fixture.hpp"
#include "tavro/cli/commands/setup.hpp"
#include "tavro/cli/store_access.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::read_file;
using testing::kTavro;
using testing::ProcessResult;
using testing::ProcessLaunch;
using testing::StdoutMode;

// A fixed key of 64 characters. The program gets it through the environment and the test process
// uses it to open the same store.
const std::string kKey = [] {
  std::string key(63, '0');
  return key + "7";
}();

// Line ends are dropped. Text that ends in a newline gives no empty last line, an unfinished last
// line still counts, and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The support log has the UTC day in its file name, so tests build that name with this function.
// tm_year counts from 1900 and tm_mon from 0, hence the two additions.
std::string utc_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return date;
}

// Each test gets its own root folder, data folder and environment, built anew in SetUp. A test may
// therefore change env_ or damage the store without touching the next one.
class E2eCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    root_dir_.emplace("e2e");
    root_ = root_dir_->path();
    home_ = root_ / "home";
    env_ = testing::program_env(root_, kKey);
  }
  void TearDown() override { root_dir_.reset(); }

  // The environment is copied on each call, so a change to env_ applies from the next run on. Some
  // tests call this from several threads at once, which works because it only reads the fixture;
  // env_ must not change while they run.
  ProcessResult tavro(std::vector<std::string> args, const fs::path& cwd, StdoutMode mode = StdoutMode::Pipe,
                      const fs::path& stdout_file = {}) {
    ProcessLaunch launch{kTavro, std::move(args), env_, cwd, mode, stdout_file, ""};
    return testing::run_process(launch);
  }

  void git(const fs::path& repo, std::vector<std::string> args) {
    const auto result = ::tavro::testing::git(repo, std::move(args), env_);
    // A fatal failure only leaves this helper. The calling test goes on, and its own checks then
    // fail as well.
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // A two-file Go module in a git repository with one commit.
  fs::path make_repo(std::string_view name = "repo") {
    // Two Go files in two packages, main and util. The tests' "indexed 2 package(s)" and "files
    // indexed: 2" come from here, and go.mod is not among the counted files.
    const fs::path repo = root_ / name;
    write_file(repo / "go.mod", "module example.com/demo\n\ngo 1.21\n");
    write_file(repo / "main.go",
               "package main\n\nfunc helper(x int) int {\n\tif x > 1 {\n\t\treturn x * 2\n\t}\n\treturn x\n}\n\n"
               "func main() {\n\thelper(3)\n}\n");
    write_file(repo / "util/util.go", "package util\n\n// Twice doubles.\nfunc Twice(x int) int { return x + x }\n");
    git(repo, {"init", "-q"});
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "init"});
    return repo;
  }

  fs::path db_path() const { return home_ / "data" / "storepool.bin"; }

  // Opens the store of this test's data folder in the test process.
  Expected<store::Store, store::StoreError> open_store() {
    // While the returned store is alive, this process holds the file like a writer would. Let it
    // go before starting a command that has to get in, unless the waiting itself is being tested.
    return testing::open_store_in(home_, kKey);
  }

  // The store is closed again on return, so the next command finds it free.
  void run_sql(const std::string& sql) {
    auto store = open_store();
    ASSERT_TRUE(store) << store.error().display();
    auto result = store->connection().Query(sql);
    ASSERT_FALSE(result->HasError()) << result->GetError();
  }

  std::optional<testing::TempDir> root_dir_;
  fs::path root_;
  fs::path home_;
  std::map<std::string, std::string> env_;
};

TEST_F(E2eCli, VersionHelpAndUsageErrors) {
  const fs::path cwd = root_;
  const auto version = tavro({"--version"}, cwd);
  EXPECT_EQ(version.status, 0);
  // An exact comparison, so this text has to change together with the program's version.
  EXPECT_EQ(version.out, "tavro 0.1.0-preview.16\n");

  // Status 2 marks a command line the parser refused, as opposed to 1 for a command that ran and
  // failed. Among the refused are a repeated option, a negative limit, a format in the wrong case
  // and --version after a subcommand.
  const struct {
    std::vector<std::string> args;
    int status;
    bool help_on_stdout;  // else: something on stderr and nothing on stdout
  } cases[] = {
      {{"-h"}, 0, true},
      {{"--help"}, 0, true},
      {{"help", "search"}, 0, true},
      {{}, 2, false},
      {{"query"}, 2, false},
      {{"search", "x", "--limit", "5", "--limit", "6"}, 2, false},
      {{"search", "x", "--limit", "-1"}, 2, false},
      {{"status", "--format", "JSON"}, 2, false},
      {{"status", "--version"}, 2, false},
  };
  for (const auto& c : cases) {
    const auto result = tavro(c.args, cwd);
    // front() on an empty vector is undefined, and one case passes no arguments, so that one gets
    // a label of its own.
    const std::string line = c.args.empty() ? "(none)" : c.args.front() + " ...";
    EXPECT_EQ(result.status, c.status) << line;
    if (c.help_on_stdout) {
      EXPECT_NE(result.out.find("Usage:"), std::string::npos) << line;
      EXPECT_EQ(result.err, "") << line;
    } else {
      EXPECT_EQ(result.out, "") << line;
      EXPECT_FALSE(result.err.empty()) << line;
    }
  }
  // The long help carries text that the short -h leaves out, and a call without arguments puts its
  // workflow hints on standard error.
  EXPECT_NE(tavro({"--help"}, cwd).out.find("Indexing is blocking"), std::string::npos);
  EXPECT_EQ(tavro({"-h"}, cwd).out.find("Indexing is blocking"), std::string::npos);
  EXPECT_NE(tavro({}, cwd).err.find("High-value workflows:"), std::string::npos);

  // The parser answered all of these itself: no run started.
  const std::string log = read_file(home_ / "logs" / ("tavro-cli.log." + utc_date_now()));
  EXPECT_NE(log.find("support logging initialized"), std::string::npos);
  EXPECT_EQ(log.find("command started"), std::string::npos);
}

TEST_F(E2eCli, CommandsStartWithoutTheUpdateLibraries) {
  // libcurl and libarchive, with some twenty libraries of their own, are
  // loaded when an update step needs them, not by every command's start.
  env_["LD_DEBUG"] = "files";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"status"}}) {
    const auto result = tavro(args, root_);
    EXPECT_EQ(result.status, 0) << args.front();
    // The dynamic loader names every library it opens on standard error.
    ASSERT_NE(result.err.find("libc.so.6"), std::string::npos) << args.front();
    // These absence checks mean something only because libc was found in the same text just
    // before. Without the loader's output they would pass on an empty report.
    EXPECT_EQ(result.err.find("libcurl"), std::string::npos) << args.front();
    EXPECT_EQ(result.err.find("libarchive"), std::string::npos) << args.front();
  }
}

TEST_F(E2eCli, WithoutAnyDataFolder) {
  // With neither variable set there is no place to derive a data folder from. Both commands must
  // stop with the same single message before printing any result.
  env_.erase("HOME");
  env_.erase("TAVRO_HOME");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"index", "."}}) {
    const auto result = tavro(args, root_);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tavro: couldn't determine where to keep tavro's data\n");
  }
}

TEST_F(E2eCli, UnindexedFolderNamesTheFolder) {
  const fs::path folder = root_ / "plain";
  fs::create_directories(folder);
  const std::string expected =
      "tavro: this folder is not indexed yet: " + folder.string() + ". Run `tavro index .` from the project root first.\n";
  // The rank call also combines --json with --format text, which `index` rejects as a conflict.
  // Here the missing index is reported instead, so that check has to come first.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"search", "foo"}, {"rank", "--json", "--format", "text"}, {"history", "symbol", "x"}}) {
    const auto result = tavro(args, folder);
    EXPECT_EQ(result.status, 1) << args.front();
    EXPECT_EQ(result.out, "") << args.front();
    EXPECT_EQ(result.err, expected) << args.front();
  }
  // The lookup created the empty store on the way.
  EXPECT_TRUE(fs::exists(db_path()));
}

TEST_F(E2eCli, IndexThenStatus) {
  const fs::path repo = make_repo();
  // Standard output goes to a file and the progress to standard error, so the summary and the
  // progress lines can be checked apart.
  const auto first = tavro({"index", "repo"}, root_, StdoutMode::File, root_ / "out.txt");
  ASSERT_EQ(first.status, 0) << first.err;
  const auto summary = lines_of(read_file(root_ / "out.txt"));
  ASSERT_FALSE(summary.empty());
  EXPECT_TRUE(summary[0].starts_with("indexed 2 package(s), ")) << summary[0];
  EXPECT_TRUE(summary[0].ends_with(" dropped")) << summary[0];
  // Redirected: one plain "{unix seconds} {pct}% {message}" line per update, no finish line.
  const std::regex plain(R"(\d+ [ \d]{2}\d% .*)");
  const auto progress = lines_of(first.err);
  ASSERT_FALSE(progress.empty());
  // The whole line must match, with the percentage padded to three columns: "  5%", " 42%" and
  // "100%" all fit the pattern.
  for (const auto& line : progress) EXPECT_TRUE(std::regex_match(line, plain)) << line;
  EXPECT_EQ(first.err.find("Indexed."), std::string::npos);

  // Nothing changed since the first run, so this one does no indexing and says so. The JSON run
  // below reports the same thing as reused_existing.
  const auto again = tavro({"index", "repo"}, root_);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "index is current; no files changed\n");

  const auto json = tavro({"index", "repo", "--json"}, root_);
  ASSERT_EQ(json.status, 0) << json.err;
  // The ordered variant keeps keys as they stand in the text, while the plain one would sort them.
  // The key lists below compare the order too, so a new field must be added at its right place.
  const auto doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["command"], "index");
  EXPECT_EQ(doc["data"]["reused_existing"], true);
  std::vector<std::string> keys;
  for (const auto& item : doc["data"].items()) keys.push_back(item.key());
  const std::vector<std::string> outcome_keys = {
      "reused_existing", "files", "packages", "symbols", "calls", "impls", "metrics_applied", "lcom4_applied",
      "dropped", "languages_indexed", "languages_skipped", "temporal_ran", "temporal_files", "temporal_commits",
      "historical_quality_ran", "historical_quality_parse_units", "historical_quality_raw_fact_rows",
      "historical_quality_intervals_written", "enrichment_ran", "pagerank_scored", "hotspot_scored", "risk_scored",
      "embedding_ran", "embeddings_added", "embeddings_cached"};
  EXPECT_EQ(keys, outcome_keys);
  std::vector<std::string> meta_keys;
  for (const auto& item : doc["meta"].items()) meta_keys.push_back(item.key());
  EXPECT_EQ(meta_keys, (std::vector<std::string>{"elapsed_ms", "tavro_version", "truncated"}));
  EXPECT_TRUE(json.out.ends_with("}\n"));

  // A query without a word of two or more letters finds nothing.
  const auto later = tavro({"search", "x"}, repo);
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(later.out, "(no symbols)\n");
  EXPECT_EQ(later.err, "");

  const auto conflict = tavro({"index", "repo", "--json", "--format", "text"}, root_);
  // Unlike a refused command line this ends with 1, because each option is valid alone and only
  // the pair is turned down.
  EXPECT_EQ(conflict.status, 1);
  EXPECT_EQ(conflict.out, "");
  EXPECT_EQ(conflict.err, "tavro: choose either --json or --format text; they conflict\n");

  // Found from the root and through a symbolic link to it.
  fs::create_directory_symlink(repo, root_ / "link");
  // The link leads to the same project, so both folders must give the same status text.
  for (const fs::path& cwd : {repo, root_ / "link"}) {
    const auto status = tavro({"status"}, cwd);
    ASSERT_EQ(status.status, 0) << status.err;
    const auto lines = lines_of(status.out);
    ASSERT_EQ(lines.size(), 9U) << status.out;
    EXPECT_EQ(lines[0], "tavro project status: ready");
    EXPECT_TRUE(lines[1].starts_with("  last indexed at: ")) << lines[1];
    EXPECT_EQ(lines[2], "  next: query with `tavro search`, `tavro rank`, or `tavro query`");
    EXPECT_EQ(lines[3], "  packages indexed:     2");
    EXPECT_EQ(lines[4], "  files indexed:        2");
  }
  const auto status_json = tavro({"--json", "status"}, repo);
  ASSERT_EQ(status_json.status, 0) << status_json.err;
  const auto status_doc = nlohmann::json::parse(status_json.out);
  EXPECT_EQ(status_doc["command"], "status");
  EXPECT_TRUE(status_doc["data"]["project_id"].is_number_integer());
  EXPECT_EQ(status_doc["data"]["db_path"], db_path().string());
  EXPECT_EQ(status_doc["data"]["summary"]["state"], "ready");
  EXPECT_EQ(status_doc["data"]["summary"]["has_indexed_code"], true);

  // Outside the project: totals over every project.
  const auto outside = tavro({"status", "--format", "json"}, root_);
  ASSERT_EQ(outside.status, 0) << outside.err;
  const auto outside_doc = nlohmann::json::parse(outside.out);
  EXPECT_EQ(outside_doc["data"]["summary"]["state"], "not-indexed");
  EXPECT_TRUE(outside_doc["data"]["project_id"].is_null());
  // Only one project exists in this store, so the total over all projects is its two files.
  EXPECT_EQ(outside_doc["data"]["counts"]["files"], 2);
}

TEST_F(E2eCli, ProgressInATerminal) {
  make_repo();
  fs::create_directories(root_ / "empty");
  // `script` runs the command in a pseudo-terminal, so the program believes it draws to a real
  // one; -e passes on the command's exit status and /dev/null takes the recording. Both output
  // streams arrive mixed in `out`.
  auto in_terminal = [&](const std::string& args) {
    ProcessLaunch launch{"/usr/bin/script", {"-qec", kTavro + " " + args, "/dev/null"}, env_, root_,
                     StdoutMode::Pipe, {}, ""};
    launch.env["COLUMNS"] = "60";
    return testing::run_process(launch);
  };
  // No plain time-stamped progress lines in a terminal.
  const std::regex plain_line(R"(\n\d{9,} +\d+% )");

  const auto drawn = in_terminal("index repo");
  ASSERT_EQ(drawn.status, 0) << drawn.out << drawn.err;
  // A carriage return and ESC[K go back to the start of the line and clear it before the bar is
  // drawn, so each update replaces the one before. The finish line below does the same to the last
  // bar.
  EXPECT_NE(drawn.out.find("\r\x1b[K\u2595"), std::string::npos) << drawn.out;
  EXPECT_NE(drawn.out.find("\r\x1b[KIndexed.\r\n"), std::string::npos) << drawn.out;
  EXPECT_NE(drawn.out.find("indexed 2 package(s)"), std::string::npos) << drawn.out;
  EXPECT_FALSE(std::regex_search(drawn.out, plain_line)) << drawn.out;

  // With --verbose there is neither a bar nor a finish line, even in a terminal.
  const auto verbose = in_terminal("index repo --verbose");
  ASSERT_EQ(verbose.status, 0) << verbose.out << verbose.err;
  EXPECT_EQ(verbose.out.find("Indexed."), std::string::npos) << verbose.out;
  EXPECT_EQ(verbose.out.find("\u2595"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("index is current; no files changed"), std::string::npos) << verbose.out;

  // The folder has no files to index. The run must first turn the bar into a failure line and then
  // print the usual error, which is why the second search starts at the position of the first.
  const auto failed = in_terminal("index empty");
  EXPECT_EQ(failed.status, 1) << failed.out;
  const auto finish = failed.out.find("\r\x1b[KIndexing failed: ");
  ASSERT_NE(finish, std::string::npos) << failed.out;
  const auto failure_line = failed.out.find("tavro: ", finish);
  ASSERT_NE(failure_line, std::string::npos) << failed.out;
  // The same user message in both lines.
  const auto message_at = finish + std::string("\r\x1b[KIndexing failed: ").size();
  const std::string message = failed.out.substr(message_at, failed.out.find('\r', message_at) - message_at);
  // 7 is the length of "tavro: ". What follows it has to repeat the message cut out of the finish
  // line.
  EXPECT_EQ(failed.out.substr(failure_line + 7, message.size()), message);
}

// Shells do not export COLUMNS: the bar then fits the terminal's own width.
TEST_F(E2eCli, ProgressFitsANarrowTerminalWithoutColumns) {
  make_repo();
  // stty sets the width of the pseudo-terminal before the program starts. The exit status is still
  // tavro's, as it is the last command in the line.
  ProcessLaunch launch{"/usr/bin/script", {"-qec", "stty cols 50 rows 20; " + kTavro + " index repo", "/dev/null"},
                       env_, root_, StdoutMode::Pipe, {}, ""};
  launch.env.erase("COLUMNS");
  const auto drawn = testing::run_process(launch);
  ASSERT_EQ(drawn.status, 0) << drawn.out << drawn.err;
  std::size_t bars = 0;
  for (std::size_t at = drawn.out.find("\r\x1b[K\u2595"); at != std::string::npos;
       at = drawn.out.find("\r\x1b[K\u2595", at + 1)) {
    // Skips the four bytes of the carriage return and ESC[K, so the line measured begins with the
    // bar's first character.
    const std::size_t start = at + 4;
    const std::string line = drawn.out.substr(start, drawn.out.find_first_of("\r\n", start) - start);
    std::size_t columns = 0;
    // Counts characters rather than bytes by leaving out UTF-8 continuation bytes, whose top two
    // bits are 10. The bar's edge takes three bytes, E2 96 95, and counts as one column.
    for (char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_LE(columns, 50U) << line;
    ++bars;
  }
  // Without at least one bar the width check in the loop would never have run.
  EXPECT_GT(bars, 0U) << drawn.out;
}

TEST_F(E2eCli, StatusFollowsTheIndexState) {
  make_repo();
  ASSERT_EQ(tavro({"index", "repo"}, root_).status, 0);
  const fs::path repo = root_ / "repo";

  // A child that ends at once and is then reaped leaves a process id that belongs to no running
  // process, which is what a dead indexer looks like.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  // A stored "running" is believed only if its process lives: with the dead child's id it reads as
  // interrupted, with this test's own id as indexing. The last case leaves a row in project_locks
  // that nothing clears, so new cases belong above it.
  const struct {
    std::string sql;
    std::string state;
    std::optional<std::string> detail;
  } cases[] = {
      {"UPDATE projects SET index_state = 'failed', index_error = 'disk went away'", "failed", "disk went away"},
      {"UPDATE projects SET index_state = 'failed', index_error = NULL", "failed", std::nullopt},
      {"UPDATE projects SET index_state = 'running', index_error = NULL, index_pid = " + std::to_string(gone),
       "interrupted", "The latest index run exited before completion."},
      {"UPDATE projects SET index_state = 'running', index_error = NULL, index_pid = " + std::to_string(::getpid()),
       "indexing", "indexer pid " + std::to_string(::getpid()) + " is still running"},
      // A first run killed after it took the lock, before it recorded itself.
      {"UPDATE projects SET index_state = '', index_error = NULL, index_pid = NULL; "
       "INSERT INTO project_locks(project_id, pid, acquired_at) SELECT id, " + std::to_string(gone) +
           ", 1700000000 FROM projects",
       "interrupted", "The latest index run exited before completion."},
  };
  for (const auto& c : cases) {
    // The statements have no WHERE clause because the store holds a single project. Each case
    // overwrites the state left by the one before.
    run_sql(c.sql);
    const auto text = tavro({"status"}, repo);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("tavro project status: " + c.state + "\n")) << text.out;
    if (c.detail) {
      EXPECT_NE(text.out.find("\n  detail: " + *c.detail + "\n"), std::string::npos) << text.out;
    } else {
      EXPECT_EQ(text.out.find("detail:"), std::string::npos) << text.out;
    }
    const auto json = tavro({"status", "--json"}, repo);
    ASSERT_EQ(json.status, 0) << json.err;
    const auto summary = nlohmann::json::parse(json.out)["data"]["summary"];
    EXPECT_EQ(summary["state"], c.state);
    if (c.detail) {
      EXPECT_EQ(summary["detail"], *c.detail);
    } else {
      EXPECT_TRUE(summary["detail"].is_null());
    }
  }
}

TEST_F(E2eCli, ReadsWaitForAWriterAndStatusSaysTheIndexIsWritten) {
  const fs::path repo = make_repo();
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  const std::string pid = std::to_string(::getpid());

  // This process holds the store as an index run would.
  std::optional<store::Store> held;
  {
    auto opened = open_store();
    ASSERT_TRUE(opened) << opened.error().display();
    // Moved out of the local result, so `held` alone decides how long the store stays taken and
    // one reset releases it.
    held.emplace(std::move(*opened));
  }
  // The project's row still says ready from the finished run. The state and the process id shown
  // must therefore come from who holds the store, not from what it contains.
  const auto status = tavro({"status"}, repo);
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("tavro project status: indexing\n")) << status.out;
  EXPECT_NE(status.out.find("\n  detail: indexer pid " + pid + " is still running\n"), std::string::npos)
      << status.out;
  const auto json = tavro({"status", "--json"}, repo);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto summary = nlohmann::json::parse(json.out)["data"]["summary"];
  EXPECT_EQ(summary["state"], "indexing");
  EXPECT_EQ(summary["detail"], "indexer pid " + pid + " is still running");
  fs::create_directories(root_ / "plain");
  // Setup in another folder must succeed although the store is taken.
  EXPECT_EQ(tavro({"setup"}, root_ / "plain").status, 0);

  // A read started meanwhile waits for the writer and then answers.
  std::vector<ProcessResult> reads(2);
  const auto started = std::chrono::steady_clock::now();
  std::thread search([&] { reads[0] = tavro({"search", "helper", "--json"}, repo); });
  std::thread callers([&] { reads[1] = tavro({"query", "callers", "helper"}, repo); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Must come before the joins: both reads are waiting for this release, and joining first would
  // keep the store held until they give up.
  held.reset();
  search.join();
  callers.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  for (const auto& read : reads) {
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.err, "");
  }
  EXPECT_NE(reads[0].out.find("\"command\": \"search\""), std::string::npos) << reads[0].out;

  // A writer that stays gives the index run's busy text once the wait is over.
  auto again = open_store();
  ASSERT_TRUE(again) << again.error().display();
  const auto waited_from = std::chrono::steady_clock::now();
  // The last argument is the longest wait in seconds. With 1 the test ends quickly, and the check
  // below makes sure that second was really spent waiting.
  auto busy = open_store_waiting(db_path(), store::Access::ReadOnly, store::EngineThreads::One, 1);
  ASSERT_FALSE(busy);
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, std::chrono::seconds(1));
  EXPECT_EQ(busy.error().display(),
            "The tavro index is still in use by another tavro operation or window. Wait a moment and try again.");
}

TEST_F(E2eCli, AfterAKilledIndexProseAndJsonTellTheSameState) {
  const fs::path work = root_ / "many";
  // 30 packages of 400 files make 12,000 small files, enough work for the run to be still busy
  // when it is killed.
  for (int package = 0; package < 30; ++package) {
    for (int file = 0; file < 400; ++file) {
      const std::string name = "p" + std::to_string(package);
      write_file(work / name / ("f" + std::to_string(file) + ".go"),
                 "package " + name + "\n\nfunc F" + std::to_string(file) + "(x int) int {\n\tif x > 0 {\n\t\treturn x - 1\n"
                 "\t}\n\treturn x\n}\n");
    }
  }
  // The environment is built before the fork. All strings must be in place before their addresses
  // are taken, since a growing vector could move them and leave the pointers behind.
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env_) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = kTavro;
  std::string index = "index";
  std::string dot = ".";
  char* argv[] = {program.data(), index.data(), dot.data(), nullptr};
  // Started by hand instead of through the fixture's helper, because the test needs the process id
  // to kill the run halfway.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, so it never runs the test program's own exit handlers or
    // flushes its buffers. A failed start shows up later as a normal exit, not as a death by
    // signal.
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::freopen("/dev/null", "w", stdout);
    ::freopen("/dev/null", "w", stderr);
    ::execve(kTavro.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // The run is killed in the middle: once status reports it as indexing (on
  // a loaded machine the registry can name the project well before the run
  // takes its lock). Status waits a second for a held store before it says
  // so, hence a tree that takes a few seconds to index.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The registry file appears once the run has named its project. Asking for the status earlier
    // would tell nothing about this run.
    if (fs::exists(home_ / "projects.json")) {
      const auto probe = tavro({"status", "--json"}, work);
      if (probe.status == 0 && nlohmann::json::parse(probe.out, nullptr, false).value("data", nlohmann::json::object())
                                       .value("summary", nlohmann::json::object())
                                       .value("state", "") == "indexing") {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Status says indexing as soon as a writer holds the store, which the run
  // does from its registration on; its lock comes a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A run that finished before the signal exits normally and stops the test here, so the checks
  // below never judge a completed index by mistake.
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the run ended before it was killed";

  // Both formats tell the state that is stored. On a loaded machine the kill
  // can still land before the run has recorded anything of itself; the
  // project then reads as empty, in both formats alike.
  const auto json = tavro({"status", "--json"}, work);
  ASSERT_EQ(json.status, 0) << json.err;
  // The state is taken from the JSON answer and then demanded of the text answer, so the test
  // holds for either outcome.
  const std::string state = nlohmann::json::parse(json.out)["data"]["summary"]["state"];
  EXPECT_TRUE(state == "interrupted" || state == "empty") << json.out;
  const auto text = tavro({"status"}, work);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("tavro project status: " + state + "\n")) << text.out;
}

TEST_F(E2eCli, ControlCharactersOfTypedNamesReachTheTerminalEscaped) {
  const fs::path repo = make_repo();
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  // An escape sequence for red text, a bell, and U+009B, a single control character that opens
  // such sequences too. In UTF-8 the last one takes the bytes C2 9B.
  const std::string name = "X\x1b[31m\x07\xc2\x9b";
  const std::vector<std::vector<std::string>> commands = {
      {"query", "callers", name}, {"query", "callees", name}, {"query", "impact", name},
      {"query", "anatomy", name}, {"metrics", name},           {"rank", name},
      {"history", "symbol", name}, {"history", "as-of", "HEAD", "--qname", name}};
  for (const auto& args : commands) {
    const auto result = tavro(args, repo);
    // The commands differ in whether they report an unknown name as a result or as an error, so
    // both streams are searched.
    const std::string both = result.out + result.err;
    EXPECT_EQ(both.find('\x1b'), std::string::npos) << args[0] << " " << args[1] << ": " << both;
    EXPECT_EQ(both.find('\x07'), std::string::npos) << args[0] << " " << args[1];
    EXPECT_EQ(both.find("\xc2\x9b"), std::string::npos) << args[0] << " " << args[1];
    // The name must still be shown, only in visible form, so dropping the characters would fail
    // too. U+009B is escaped by its code point: two bytes become the single \x9b.
    EXPECT_NE(both.find("X\\x1b[31m\\x07\\x9b"), std::string::npos) << args[0] << " " << args[1] << ": " << both;
  }
}

TEST_F(E2eCli, SixteenReadCommandsAtOnceAllSucceed) {
  const fs::path repo = make_repo();
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"search", "helper"}, {"query", "callers", "helper"}, {"search", "twice", "--json"},
      {"query", "callees", "main"}};
  // Sized before the threads start, so each writes only its own element and the vector never
  // moves.
  std::vector<ProcessResult> results(16);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Sixteen runs over four
    // commands start each command four times.
    runs.emplace_back([&, i] { results[i] = tavro(commands[i % commands.size()], repo); });
  }
  for (auto& run : runs) run.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, 0) << commands[i % commands.size()][0] << ": " << results[i].err;
    EXPECT_FALSE(results[i].out.empty()) << i;
  }
}

TEST_F(E2eCli, SetupWritesTheTemplateOnce) {
  const fs::path project = root_ / "proj";
  fs::create_directories(project);
  const fs::path config = project / ".tavro" / "config.toml";

  const auto first = tavro({"setup"}, project);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(read_file(config), setup::kConfigTemplate);
  // Pins the template's length, so a change to the template has to be made here as well.
  EXPECT_EQ(setup::kConfigTemplate.size(), 256U);
  EXPECT_EQ(first.out, "tavro setup: wrote " + config.string() +
                           "\n\nState: project config only.\n\nNext steps:\n"
                           "  tavro index .          # build the structural and quality map\n");

  // Stands in for a user's own edits. The second setup must report the file and leave every byte
  // of it alone.
  write_file(config, "# mine\n");
  const auto second = tavro({"setup"}, project);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("tavro setup: config already exists at " + config.string() + "\n"));
  EXPECT_EQ(read_file(config), "# mine\n");

  const auto json = tavro({"setup", "--json"}, project);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(doc["command"], "setup");
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(doc["data"].dump(),
            nlohmann::ordered_json({{"config_path", config.string()},
                                    {"created", false},
                                    {"state_scope", "project"},
                                    {"state_note", "setup writes only the project .tavro/config.toml"},
                                    {"next_steps", {"tavro index ."}}})
                .dump());
}

TEST_F(E2eCli, SetupNeverFollowsOrReplaces) {
  // `.tavro` is a plain file.
  const fs::path blocked = root_ / "blocked";
  // With a file in its place the .tavro folder cannot be created, so setup fails with a plain
  // input/output error and prints nothing on standard output.
  write_file(blocked / ".tavro", "x");
  const auto failed = tavro({"setup"}, blocked);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "tavro: tavro ran into an i/o problem\n");

  // A dangling symbolic link at the config path.
  const fs::path linked = root_ / "linked";
  fs::create_directories(linked / ".tavro");
  const fs::path target = root_ / "elsewhere.toml";
  // The link's target does not exist. Setup must treat the link itself as an existing config;
  // opening it for writing would create a file outside the project.
  fs::create_symlink(target, linked / ".tavro" / "config.toml");
  const auto dangling = tavro({"setup", "--json"}, linked);
  ASSERT_EQ(dangling.status, 0) << dangling.err;
  EXPECT_EQ(nlohmann::json::parse(dangling.out)["data"]["created"], false);
  EXPECT_FALSE(fs::exists(target));

  // A folder named config.toml.
  const fs::path folder = root_ / "folder";
  // Anything at the config path counts as existing, even a folder, and is reported without an
  // error.
  fs::create_directories(folder / ".tavro" / "config.toml");
  const auto existing = tavro({"setup"}, folder);
  ASSERT_EQ(existing.status, 0) << existing.err;
  EXPECT_TRUE(existing.out.starts_with("tavro setup: config already exists at "));
}

TEST_F(E2eCli, SupportLogTiesARunTogether) {
  const fs::path folder = root_ / "plain";
  fs::create_directories(folder);
  // One run that succeeds and one that fails, so the log holds both kinds of ending. Status works
  // in a folder that is not indexed, search does not.
  ASSERT_EQ(tavro({"status"}, folder).status, 0);
  ASSERT_EQ(tavro({"search", "x"}, folder).status, 1);

  const fs::path logs = home_ / "logs";
  struct stat info {};
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  // The mask keeps only the permission bits. A log folder the program created itself is open to
  // its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  const std::string log = read_file(logs / ("tavro-cli.log." + utc_date_now()));
  const auto lines = lines_of(log);
  const std::regex run_id(R"re(run_id="(\d+-\d+)")re");
  std::map<std::string, std::vector<std::string>> events_by_run;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    std::smatch match;
    // Lines without a run id belong to no command and are passed over.
    if (!std::regex_search(line, match, run_id)) continue;
    for (const char* event : {"command started", "command completed", "command failed"}) {
      if (line.find(std::string("tavro_cli: ") + event) != std::string::npos) events_by_run[match[1]].push_back(event);
    }
  }
  ASSERT_EQ(events_by_run.size(), 2U) << log;
  std::vector<std::vector<std::string>> sequences;
  for (const auto& [id, events] : events_by_run) sequences.push_back(events);
  // The map is ordered by run id, not by outcome. Sorting the sequences puts the completed run
  // before the failed one whatever their ids are.
  std::sort(sequences.begin(), sequences.end());
  EXPECT_EQ(sequences, (std::vector<std::vector<std::string>>{{"command started", "command completed"},
                                                              {"command started", "command failed"}}));
  EXPECT_NE(log.find("support logging initialized process=\"tavro-cli\" log_dir=\"" + logs.string() + "\" pid="),
            std::string::npos);
  EXPECT_NE(log.find("user_message=\"this folder is not indexed yet: "), std::string::npos);
  // The database key never reaches the log.
  EXPECT_EQ(log.find(kKey), std::string::npos);

  // The filter variable replaces the default filter entirely.
  env_["TAVRO_LOG"] = "error";
  ASSERT_EQ(tavro({"status"}, folder).status, 0);
  const std::string filtered = read_file(logs / ("tavro-cli.log." + utc_date_now()));
  // A successful status run logs nothing at error level, not even the line about logging having
  // started, so the line count stays as it was.
  EXPECT_EQ(lines_of(filtered).size(), lines.size());
}

TEST_F(E2eCli, ClosedOutputEndsWithAnErrorNotASignal) {
  const fs::path folder = root_ / "plain";
  fs::create_directories(folder);
  // The reader's end is already closed when the program writes. It must survive the failed write
  // and report it with status 1, and the text and JSON forms have different messages for it.
  const auto text = tavro({"status"}, folder, StdoutMode::ClosedPipe);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "tavro: tavro ran into an i/o problem\n");
  const auto json = tavro({"status", "--json"}, folder, StdoutMode::ClosedPipe);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "tavro: tavro couldn't format the output\n");
}


// A closed standard stream must not lend its descriptor to the store: the
// output goes nowhere and the next command still reads the store.
TEST_F(E2eCli, ClosedStandardStreamsLeaveTheStoreIntact) {
  const fs::path repo = make_repo();
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);

  // Here the program starts with no standard output descriptor at all, unlike the closed pipe in
  // the test before, where the descriptor exists and writing to it fails.
  ProcessLaunch no_stdout{kTavro, {"status"}, env_, repo, StdoutMode::Closed, {}, ""};
  const auto status = testing::run_process(no_stdout);
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "tavro: tavro ran into an i/o problem\n");

  // Without a log folder nothing else is opened before the store, so the
  // store would take descriptor 2.
  fs::remove_all(home_ / "logs");
  write_file(home_ / "logs", "not a folder");
  // A new file gives the run something to write. Without it the index would be current and the
  // store would hardly be touched while standard error is closed.
  write_file(repo / "extra.go", "package main\n\nfunc extra() int { return 1 }\n");
  ProcessLaunch no_stderr{kTavro, {"index", "."}, env_, repo, StdoutMode::Pipe, {}, ""};
  no_stderr.close_stderr = true;
  const auto index = testing::run_process(no_stderr);
  EXPECT_EQ(index.status, 0);
  EXPECT_TRUE(index.out.starts_with("indexed ")) << index.out;

  // Reads the raw bytes of the store file. If the store had been given the descriptor of a closed
  // stream, the program's own messages would stand in it as plain text.
  const std::string stored = read_file(db_path());
  for (const char* leaked : {"tavro project status", "Scanning project", "Reading "}) {
    EXPECT_EQ(stored.find(leaked), std::string::npos) << leaked;
  }
  // The last proof that the file is intact: an ordinary command can still open and read it.
  const auto after = tavro({"status"}, repo);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find("tavro project status"), std::string::npos) << after.out;
}

// One generated 50 MB single-line file is recorded without its symbols and
// with one warning; the rest of the workspace is indexed as usual.
TEST_F(E2eCli, OversizedFileIsRecordedWithoutSymbols) {
  const fs::path repo = make_repo();
  std::string minified;
  // 50U << 20 is 52,428,800 bytes, above the 50,000,000 that the size query below asks for.
  // Reserving them avoids copying the text again and again as it grows.
  minified.reserve(50U << 20);
  for (std::size_t i = 0; minified.size() < (50U << 20); ++i) {
    minified += "function f" + std::to_string(i) + "(a){return a+" + std::to_string(i) + "};";
  }
  write_file(repo / "web/bundle.ts", minified);
  // Assigning a new string gives the memory back, which clear() would not do. It is no longer
  // needed while the index runs.
  minified = std::string();

  const auto index = tavro({"index", "."}, repo);
  ASSERT_EQ(index.status, 0) << index.err;

  auto store = open_store();
  ASSERT_TRUE(store) << store.error().display();
  const auto count = [&](const std::string& sql) {
    auto result = store->connection().Query(sql);
    EXPECT_FALSE(result->HasError()) << result->GetError();
    // A failed query gives -1, which equals none of the expected counts, so the caller's check
    // fails as well.
    return result->HasError() ? -1 : result->GetValue(0, 0).GetValue<std::int64_t>();
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path LIKE '%web/bundle.ts' AND size_bytes > 50000000"), 1);
  // The functions in the big file are f0, f1 and so on, and no function in the other files starts
  // with a small f. A single hit would mean that the file was parsed after all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM symbols WHERE name LIKE 'f%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM symbols WHERE name = 'helper'"), 1);

  const std::string log = read_file(home_ / "logs" / ("tavro-cli.log." + utc_date_now()));
  std::size_t warnings = 0;
  for (const auto& line : lines_of(log)) {
    if (line.find("file too large to extract symbols") != std::string::npos) {
      ++warnings;
      EXPECT_NE(line.find("bundle.ts"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1U);
}

// Other tavro processes open the store while a long run goes on; the run
// closes and re-attaches the file between its steps and must wait for it
// rather than fail.
TEST_F(E2eCli, RunEndsReadyWhileOtherProcessesOpenTheStore) {
  const fs::path work = root_ / "many";
  // 3,000 files in which each F calls its own G, so the run has call edges to resolve as well as
  // symbols and lasts long enough for others to get in its way.
  for (int package = 0; package < 30; ++package) {
    for (int file = 0; file < 100; ++file) {
      const std::string name = "p" + std::to_string(package);
      write_file(work / name / ("f" + std::to_string(file) + ".go"),
                 "package " + name + "\n\nfunc F" + std::to_string(file) + "(x int) int {\n\tif x > 0 {\n\t\treturn G" +
                     std::to_string(file) + "(x - 1)\n\t}\n\treturn x\n}\n\nfunc G" + std::to_string(file) +
                     "(x int) int { return x * 2 }\n");
    }
  }
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);

  // Shared between this thread, which clears it, and the openers, which read it in their loop. It
  // has to be atomic for them to see the change.
  std::atomic<bool> indexing{true};
  // Whether an opener gets in or is told the store is busy depends on when
  // it meets the run's steps; either way it opened the file meanwhile.
  std::atomic<int> attempts{0};
  std::vector<std::thread> openers;
  for (int i = 0; i < 2; ++i) {
    openers.emplace_back([&] {
      while (indexing) {
        // The result is ignored on purpose. These runs happen in a folder outside the project,
        // only to open the store again and again.
        tavro({"status"}, elsewhere);
        ++attempts;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  const auto index = tavro({"index", "."}, work);
  // The openers must be stopped and joined before the first fatal assertion. Leaving the test with
  // threads still joinable would end the whole test program.
  indexing = false;
  for (auto& opener : openers) opener.join();

  ASSERT_EQ(index.status, 0) << index.err;
  auto store = open_store();
  ASSERT_TRUE(store) << store.error().display();
  auto state = store->connection().Query("SELECT index_state FROM projects");
  ASSERT_FALSE(state->HasError()) << state->GetError();
  ASSERT_EQ(state->RowCount(), 1U);
  EXPECT_EQ(state->GetValue(0, 0).ToString(), "ready");
  auto locks = store->connection().Query("SELECT COUNT(*) FROM project_locks");
  // A finished run leaves no lock behind, otherwise the project would look as if it were still
  // being indexed.
  EXPECT_EQ(locks->GetValue(0, 0).GetValue<std::int64_t>(), 0);
  EXPECT_GT(attempts.load(), 0) << "no other process ever opened the store";
}

// The engine's words are cleaned out of its own error texts, never out of
// the user's paths that tavro puts into a message.
TEST_F(E2eCli, MessagesKeepTheUsersPaths) {
  // Both folder names contain words that also occur in the storage engine's own error texts, so a
  // cleanup applied to whole messages would damage this path.
  const fs::path folder = root_ / "duckdb_tools" / "store_sql";
  fs::create_directories(folder);
  const auto search = tavro({"search", "x"}, folder);
  EXPECT_EQ(search.status, 1);
  EXPECT_EQ(search.err, "tavro: this folder is not indexed yet: " + folder.string() +
                            ". Run `tavro index .` from the project root first.\n");

  // A folder with only a text file holds nothing to index, so the run fails with a message that
  // contains the path.
  write_file(folder / "notes.md", "no sources\n");
  const auto index = tavro({"index", "."}, folder);
  EXPECT_EQ(index.status, 1);
  const std::string log = read_file(home_ / "logs" / ("tavro-cli.log." + utc_date_now()));
  EXPECT_NE(log.find("user_message=\"this folder is not indexed yet: " + folder.string()), std::string::npos) << log;
  EXPECT_NE(log.find("index command failed"), std::string::npos) << log;
  EXPECT_NE(log.find("files found under " + folder.string()), std::string::npos) << log;
  // This is how the folder would read if "duckdb" in its name had been replaced by "storage".
  EXPECT_EQ(log.find("storage_tools"), std::string::npos) << log;
}

// The support log makes only a folder it creates private; an existing one,
// such as a project's own logs folder, keeps its mode.
TEST_F(E2eCli, SupportLogLeavesAnExistingFolderAlone) {
  const fs::path project = root_ / "project";
  fs::create_directories(project / "logs");
  // Sets mode 0755 outright, whatever the umask is, so that tightening the folder to 0700 would be
  // noticed below.
  fs::permissions(project / "logs", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  env_["TAVRO_HOME"] = "";
  ASSERT_EQ(tavro({"status"}, project).status, 0);
  struct stat info {};
  ASSERT_EQ(::stat((project / "logs").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755U);
  // Shows that the log was written to this very folder. Without that, the unchanged mode would
  // prove nothing.
  EXPECT_TRUE(fs::exists(project / "logs" / ("tavro-cli.log." + utc_date_now())));
}

// Files the grammar cannot read whole lose symbols; the verbose progress
// counts them and the support log names them.
TEST_F(E2eCli, FilesWithSyntaxErrorsAreCountedAndNamed) {
  const fs::path repo = make_repo();
  // Good is complete while the parameter list of Bad is never closed, so the file can be read only
  // in part. The run as a whole must still succeed.
  write_file(repo / "broken/bad.go", "package broken\n\nfunc Good() {}\n\nfunc Bad( {\n");
  const auto verbose = tavro({"index", ".", "--verbose"}, repo);
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  const std::string notice = "      1 go file(s) with syntax errors; some of their symbols may be missing";
  const auto lines = lines_of(verbose.out + verbose.err);
  // Compares whole lines, leading spaces included, and demands exactly one. Both streams are
  // joined because the test does not care which of them carries the notice.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1) << verbose.out << verbose.err;
  const std::string log = read_file(home_ / "logs" / ("tavro-cli.log." + utc_date_now()));
  EXPECT_NE(log.find("files with syntax errors language=go count=1 first=[broken/bad.go]"), std::string::npos)
      << log;

  // Without --verbose nothing of the output changes.
  write_file(repo / "broken/bad.go", "package broken\n\nfunc Good() {}\n\nfunc Worse( {\n");
  const auto quiet = tavro({"index", "."}, repo);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ((quiet.out + quiet.err).find("syntax errors"), std::string::npos);
}

}  // namespace
}  // namespace tavro::cli
