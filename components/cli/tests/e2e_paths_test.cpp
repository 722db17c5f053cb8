// Indexes a repository through its absolute path and runs every command that
// names files: each answer names them relative to the project root.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <nlohmann/json.hpp>

#include "index_fixture.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::kTavro;
using testing::ProcessResult;
using testing::StdoutMode;
using testing::write_file;

const std::string kKey = std::string(63, '0') + "5";

constexpr std::string_view kServer = R"(package http

// Serve answers one request.
func Serve(n int) int { return helper(n) + 1 }

func helper(n int) int { return n * 2 }

func Start() int { return Serve(3) }
)";

// Every string anywhere in the document.
void strings_of(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    // Iterating an object visits its values only, so the keys are collected separately below.
    // {"a": ["b"]} yields "b" and then "a", and a path used as a key is checked like any other
    // string.
    for (const auto& item : value) strings_of(item, out);
    if (value.is_object()) {
      for (const auto& [key, item] : value.items()) out.push_back(key);
    }
  }
}

// The repository is built, committed and indexed once for the suite; the static members keep its
// paths and environment, and the test queries that one index through tavro().
class E2ePaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole test
    // process. Ignored, the write merely fails.
    std::signal(SIGPIPE, SIG_IGN);
    root_dir_.emplace("e2e-paths");
    root_ = root_dir_->path();
    // One level below the temporary directory, so that the index run can start from root_, outside
    // the repository.
    repo_ = root_ / "repo";
    env_ = testing::program_env(root_, kKey);
    write_file(repo_ / "go.mod", "module example.com/site\n\ngo 1.19\n");
    // With a second server.go at the root, a bare file name would not tell the two files apart.
    write_file(repo_ / "server.go", "package site\n\nfunc Root() int { return 1 }\n");
    write_file(repo_ / "http/server.go", kServer);
    testing::git(repo_, "init -q -b main");
    testing::git(repo_, "add -A");
    testing::git(repo_, "commit -q -m one");
    // From outside the repository, naming it by its absolute path.
    const ProcessResult index =
        testing::run_process({kTavro, {"index", repo_.string()}, env_, root_, StdoutMode::Pipe, {}, ""});
    ASSERT_EQ(index.status, 0) << index.err;
  }
  static void TearDownTestSuite() { root_dir_.reset(); }

  static ProcessResult tavro(std::vector<std::string> args, std::string stdin_text = {}) {
    return testing::run_process({kTavro, std::move(args), env_, repo_, StdoutMode::Pipe, {}, std::move(stdin_text)});
  }

  static inline std::optional<testing::TempDir> root_dir_;
  static inline fs::path root_;
  static inline fs::path repo_;
  static inline std::map<std::string, std::string> env_;
};

TEST_F(E2ePaths, EveryCommandNamesFilesRelativeToTheProjectRoot) {
  const std::string diff =
      "diff --git a/http/server.go b/http/server.go\n--- a/http/server.go\n+++ b/http/server.go\n"
      "@@ -4 +4 @@\n-func Serve(n int) int { return helper(n) + 1 }\n+func Serve(n int) int { return helper(n) + 2 }\n";
  struct Command {
    std::vector<std::string> args;
    std::string stdin_text;
  };
  const std::vector<Command> commands = {
      {{"--json", "search", "serve one request"}, ""},
      {{"--json", "query", "callers", "helper"}, ""},
      {{"--json", "query", "callees", "Serve"}, ""},
      {{"--json", "query", "impact", "helper"}, ""},
      {{"--json", "query", "anatomy", "http/server.go"}, ""},
      {{"--json", "query", "anatomy", (repo_ / "http/server.go").string()}, ""},
      {{"--json", "rank", "Serve"}, ""},
      {{"--json", "rank"}, ""},
      {{"--json", "metrics", "Serve"}, ""},
      {{"--json", "diff", "review"}, diff},
      {{"--json", "callgraph"}, ""},
      {{"--json", "history", "log", "http/server.go"}, ""},
      {{"--json", "history", "symbol", "Serve"}, ""},
      {{"--json", "status"}, ""},
  };
  // The trailing slash limits the check to paths below the root: a string equal to the root itself
  // passes, while the root followed by /http/server.go fails.
  const std::string below_root = repo_.string() + "/";
  std::map<std::string, std::vector<std::string>> strings;  // by command line
  for (const Command& command : commands) {
    std::string line;
    // Each argument is followed by a space, so the map key ends in one too, as in "--json rank
    // Serve ". The lookups further down must spell it that way.
    for (const std::string& arg : command.args) line += arg + " ";
    const ProcessResult result = tavro(command.args, command.stdin_text);
    ASSERT_EQ(result.status, 0) << line << result.err;
    // With exceptions turned off, malformed output comes back as a discarded value, and the
    // assertion below can show the raw text.
    const auto document = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << line << result.out;
    strings_of(document, strings[line]);
    for (const std::string& text : strings[line]) {
      EXPECT_EQ(text.find(below_root), std::string::npos) << line << "names " << text;
    }
  }
  // The paths that are named are the relative ones.
  const auto names = [&](const std::string& line, const std::string& path) {
    // An unknown command line creates an empty list here, so a mistyped key makes the expectation
    // fail instead of throwing.
    const auto& found = strings[line];
    return std::find(found.begin(), found.end(), path) != found.end();
  };
  EXPECT_TRUE(names("--json search serve one request ", "http/server.go"));
  EXPECT_TRUE(names("--json query callers helper ", "http/server.go"));
  // The key holds the absolute path as it was typed, while the answer must hold the relative one.
  EXPECT_TRUE(names("--json query anatomy " + repo_.string() + "/http/server.go ", "http/server.go"));
  EXPECT_TRUE(names("--json rank Serve ", "http/server.go"));
  EXPECT_TRUE(names("--json diff review ", "http/server.go"));

  // Prose names them the same way.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"search", "serve one request"}, {"query", "callers", "helper"},
        {"query", "anatomy", "http/server.go"}, {"rank", "Serve"}}) {
    const ProcessResult result = tavro(args);
    ASSERT_EQ(result.status, 0) << args[0] << result.err;
    EXPECT_EQ(result.out.find(below_root), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace tavro::cli
