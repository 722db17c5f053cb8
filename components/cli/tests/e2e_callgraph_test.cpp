// Call edges as the index run resolves them on a small two-language
// repository, read back through `tavro query`, `rank` and `metrics`: builtins,
// receivers, import aliases, a language boundary and build-tagged twins.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <nlohmann/json.hpp>

#include "index_fixture.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::kTavro;
using testing::ProcessResult;
using testing::StdoutMode;
using testing::write_file;

const std::string kKey = std::string(63, '0') + "7";

// The repository is built and indexed once for the whole suite, and the tests only query it. A
// test that changed the repository or its index would change what the tests after it see.
class E2eCallGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write to a pipe whose reader has gone then fails with an error instead of ending the whole
    // test process.
    std::signal(SIGPIPE, SIG_IGN);
    root_dir_.emplace("e2e-callgraph");
    root_ = root_dir_->path();
    repo_ = root_ / "repo";
    env_ = testing::program_env(root_, kKey);
    write_file(repo_ / "go.mod", "module example.com/demo\n\ngo 1.21\n");
    write_file(repo_ / "url/url.go", "package url\n\nfunc Parse(s string) string { return s }\n");
    // Same package name and same function as url/url.go, so only the import path can tell the two
    // Parse functions apart.
    write_file(repo_ / "other/url/url.go", "package url\n\nfunc Parse(s string) string { return s }\n");
    // Each pair of equal names here sets a trap for matching by name alone: two types with a close
    // method, and a function Replace beside a method Replace. only_go has no caller in Go; the
    // Python file is the only place that names it.
    write_file(repo_ / "app/app.go", R"(package app

import (
	"errors"

	ou "example.com/demo/other/url"
	"example.com/demo/url"
)

type Client struct{ n []int }

func (c *Client) close() {}

func (c *Client) Send() error {
	c.close()
	_ = url.Parse("a")
	_ = ou.Parse("b")
	x := make([]int, len(c.n))
	_ = string(rune(len(x)))
	return errors.New("e")
}

type Transport struct{}

func (t *Transport) close() {}

func (t *Transport) Run() { t.close() }

func Replace() {}

type replacer struct{}

func (r replacer) Replace() {}

func ReplaceAll() { Replace() }

func only_go() {}
)");
    // The type has a method named len, while both calls of len(a) mean the builtin. An edge to
    // ints.len would therefore be wrong.
    write_file(repo_ / "sa/sa.go",
               "package sa\n\ntype ints []int\n\nfunc (a ints) len() int { return len(a) }\n\n"
               "func Count(a ints) int { return len(a) }\n");
    // The two build-tagged files define one qualified name twice. Their bodies differ in length,
    // one line here against three in the other, so the metrics test can tell which definition was
    // measured.
    write_file(repo_ / "net/keep_unix.go",
               "//go:build unix\n\npackage net\n\nfunc setKeepAlivePeriod() int { return 1 }\n");
    write_file(repo_ / "net/keep_windows.go",
               "//go:build windows\n\npackage net\n\nfunc setKeepAlivePeriod() int {\n\treturn 2 + 3\n}\n");
    write_file(repo_ / "net/dial.go", "package net\n\nfunc Dial() int { return setKeepAlivePeriod() }\n");
    // run calls a Go function's name and a len that this module defines itself further down. The
    // first must give no edge, the second must give one.
    write_file(repo_ / "tools/report.py", "def run():\n    only_go()\n    len([])\n\n\ndef len(x):\n    return 0\n");
    const auto git = testing::init_and_commit(repo_, env_);
    ASSERT_EQ(git.status, 0) << git.err;
    const auto index = tavro({"index", "."});
    ASSERT_EQ(index.status, 0) << index.err;
  }
  static void TearDownTestSuite() { root_dir_.reset(); }

  // Runs in the repository folder, so `index .` and every later query refer to the same project.
  static ProcessResult tavro(std::vector<std::string> args) {
    return testing::run_process({kTavro, std::move(args), env_, repo_, StdoutMode::Pipe, {}, ""});
  }

  // The object paths `query callers|callees` lists for a name.
  static std::vector<std::string> listed(const std::string& sub, const std::string& qname) {
    const auto result = tavro({"--json", "query", sub, qname});
    // A fatal assertion cannot be used in a function that returns a value, so a failed command is
    // recorded here and an empty list returned before its output is parsed.
    EXPECT_EQ(result.status, 0) << qname << ": " << result.err;
    std::vector<std::string> out;
    if (result.status != 0) return out;
    const auto doc = nlohmann::json::parse(result.out);
    for (const auto& row : doc["data"]) {
      // A callers row names the calling function under "enclosing", a callees row the called one
      // under "target".
      out.push_back(row[sub == "callers" ? "enclosing" : "target"]["object_path"]);
    }
    // Row order is not under test. Expected lists with several entries must therefore be written
    // in sorted order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // These members are static because the framework makes a new fixture object for each test, while
  // the indexed repository has to outlive them all. The optional lets the suite's setup and
  // teardown decide when the folder exists.
  static inline std::optional<testing::TempDir> root_dir_;
  static inline fs::path root_;
  static inline fs::path repo_;
  static inline std::map<std::string, std::string> env_;
};

TEST_F(E2eCallGraph, EdgesFollowImportsReceiversAndBuiltins) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string sub, qname;
    List expected;
  };
  // Send also calls errors.New, make, len, string and rune, yet its callees are just three:
  // builtins and functions outside the repository give no row.
  const Case cases[] = {
      {"the imported package's Parse", "callers", "example.com/demo/url.Parse", {"example.com/demo/app.Client.Send"}},
      {"the aliased package's Parse", "callers", "example.com/demo/other/url.Parse",
       {"example.com/demo/app.Client.Send"}},
      {"the receiver's own close", "callers", "Client.close", {"example.com/demo/app.Client.Send"}},
      {"the other type's close", "callers", "Transport.close", {"example.com/demo/app.Transport.Run"}},
      {"no builtin reaches a method named len", "callers", "ints.len", {}},
      {"a bare name is never the method beside it", "callers", "replacer.Replace", {}},
      {"the function it names", "callers", "example.com/demo/app.Replace", {"example.com/demo/app.ReplaceAll"}},
      {"no call crosses from Python", "callers", "only_go", {}},
      {"what Send calls", "callees", "Client.Send",
       {"example.com/demo/app.Client.close", "example.com/demo/other/url.Parse", "example.com/demo/url.Parse"}},
      {"both twins' callers", "callers", "example.com/demo/net.setKeepAlivePeriod", {"example.com/demo/net.Dial"}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.sub, c.qname), c.expected) << c.name;

  // A shadowing Python len is what a bare len in its module calls.
  EXPECT_EQ(listed("callers", "tools.report.len"), List{"tools.report.run"});
}

TEST_F(E2eCallGraph, TwinsAreOneNameWithTheirCountAndTheFileShown) {
  // The bare name is enough here. Dial is counted once although its single call could mean either
  // of the two definitions.
  const auto callers = tavro({"query", "callers", "setKeepAlivePeriod"});
  ASSERT_EQ(callers.status, 0) << callers.err;
  EXPECT_TRUE(callers.out.starts_with("callers (1 total)\n")) << callers.out;

  const auto card = tavro({"--json", "rank", "example.com/demo/net.setKeepAlivePeriod"});
  ASSERT_EQ(card.status, 0) << card.err;
  const auto data = nlohmann::json::parse(card.out)["data"]["card"];
  EXPECT_EQ(data["definitions"], 2);
  EXPECT_TRUE(data["file"].get<std::string>().ends_with("net/keep_unix.go")) << data["file"];
  const auto prose = tavro({"rank", "example.com/demo/net.setKeepAlivePeriod"});
  EXPECT_NE(prose.out.find("2 definitions share this name; this card shows the one in "), std::string::npos)
      << prose.out;

  const auto metrics = tavro({"--json", "metrics", "example.com/demo/net.setKeepAlivePeriod"});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  const auto row = nlohmann::json::parse(metrics.out)["data"];
  EXPECT_EQ(row["definitions"], 2);
  EXPECT_TRUE(row["file"].get<std::string>().ends_with("net/keep_unix.go")) << row["file"];
  EXPECT_EQ(row["loc_physical"], 1);  // the one-line twin, never the other's lines

  // The fixture defines fewer than twenty functions, so a limit of 50 cannot hide a second row for
  // the twins.
  const auto ranking = tavro({"--json", "rank", "--limit", "50"});
  ASSERT_EQ(ranking.status, 0) << ranking.err;
  int listed_twins = 0;
  const auto ranked_doc = nlohmann::json::parse(ranking.out);
  for (const auto& ranked : ranked_doc["data"]["rows"]) {
    // The comparison adds one for each row that carries the name, so a row per definition would
    // give 2.
    listed_twins += ranked["qname"] == "example.com/demo/net.setKeepAlivePeriod";
  }
  EXPECT_EQ(listed_twins, 1);
}

TEST_F(E2eCallGraph, CallersCountDistinctCallersWithTheirSitesInJson) {
  const auto prose = tavro({"query", "callers", "Client.close"});
  ASSERT_EQ(prose.status, 0) << prose.err;
  EXPECT_TRUE(prose.out.starts_with("callers (1 total)\n")) << prose.out;
  const auto json = tavro({"--json", "query", "callers", "example.com/demo/url.Parse"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto rows = nlohmann::json::parse(json.out)["data"];
  // Send calls url.Parse once, so there is one row with one site, and the row's own start is the
  // start of that site.
  ASSERT_EQ(rows.size(), 1U);
  ASSERT_EQ(rows[0]["sites"].size(), 1U);
  EXPECT_EQ(rows[0]["sites"][0]["start"], rows[0]["start"]);
}

}  // namespace
}  // namespace tavro::cli
