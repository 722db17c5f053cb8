// Runs `tavro query ...` on a small indexed Go and Python repository whose
// call edges and special shapes are seeded into the store.

#include <gtest/gtest.h>
#include "tavro/store/session.hpp"

#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "index_fixture.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::read_file;
using testing::kTavro;
using testing::ProcessLaunch;
using testing::ProcessResult;
using testing::StdoutMode;

// The same key goes to the program's environment and to open_store_in, because sql() opens the
// store that the program has written.
const std::string kKey = std::string(63, '0') + "7";

// Gives the UTC calendar date as year-month-day, the suffix log_text() needs to find the current
// log file. Local time would pick the wrong file whenever the two dates differ.
std::string utc_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // An int prints in at most 11 characters, so three of them, two dashes and the terminator need
  // 36 bytes at the very most.
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return date;
}

// The anatomy test counts the eight functions here and expects Sum first. Sum alone has a doc
// comment, which is why the callees of helperOne print a third line. Ping and Pong form a loop of
// two, CycA to CycC a loop of three.
constexpr std::string_view kCalc = R"(package calc

// Sum adds two numbers.
func Sum(a, b int) int { return a + b }

func helperOne() int { return Sum(1, 2) }

func helperTwo() int { return helperOne() }

func Ping(n int) int { return Pong(n) }

func Pong(n int) int { return Ping(n) }

func CycA() { CycB() }

func CycB() { CycC() }

func CycC() { CycA() }
)";

// TestSum reaches Sum in three steps, through helperTwo and helperOne, so it appears among the
// transitive callers of Sum but not among the direct ones.
constexpr std::string_view kCalcTest = R"(package calc

import "testing"

func TestSum(t *testing.T) { helperTwo() }
)";

constexpr std::string_view kReport = "def render(rows):\n    return rows\n\n\ndef main():\n    render([])\n";

// Setup runs in a fixed order: write and commit the sources, let the program index them, then
// change the store directly through seed(). The tests start the program as a separate process
// against that one shared store, so a change made through sql() stays visible to the tests that
// follow.
class E2eQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    root_dir_.emplace("e2e-query");
    root_ = root_dir_->path();
    // Both the store and the logs are looked up under this directory, so it has to agree with the
    // place where program_env makes the program write.
    home_ = root_ / "home";
    repo_ = root_ / "repo";
    env_ = testing::program_env(root_, kKey);
    write_file(repo_ / "go.mod", "module example.com/demo\n\ngo 1.21\n");
    write_file(repo_ / "calc/calc.go", kCalc);
    write_file(repo_ / "calc/calc_test.go", kCalcTest);
    write_file(repo_ / "tools/report.py", kReport);
    const auto git = testing::init_and_commit(repo_, env_);
    ASSERT_EQ(git.status, 0) << git.err;
    // Test files have to be indexed as well, since seed() looks up TestSum by name to draw its
    // edge and to mark it as a test.
    const auto index = tavro({"index", "--include-tests", "."});
    ASSERT_EQ(index.status, 0) << index.err;
    seed();
  }
  static void TearDownTestSuite() { root_dir_.reset(); }

  static ProcessResult tavro(std::vector<std::string> args) {
    return testing::run_process({kTavro, std::move(args), env_, repo_, StdoutMode::Pipe, {}, ""});
  }

  // A statement with the values it binds, if any.
  struct Statement {
    // The constructors are implicit so that one braced list can mix literals, built strings and
    // edge() results. The const char* overload is needed because a literal would otherwise take
    // two user-defined conversions, which C++ does not apply implicitly.
    Statement(std::string text) : sql(std::move(text)) {}
    Statement(const char* text) : sql(text) {}
    Statement(std::string text, store::Params values) : sql(std::move(text)), params(std::move(values)) {}
    std::string sql;
    store::Params params;
  };

  // Runs the statements in order and stops at the first failure. A failed assertion returns from
  // this function only, so the caller carries on after it.
  static void sql(const std::vector<Statement>& statements) {
    // The store is a local, so it is released on return, before the next tavro process needs to
    // open it.
    auto store = testing::open_store_in(home_, kKey);
    ASSERT_TRUE(store) << store.error().display();
    for (const Statement& statement : statements) {
      // Statements without values run as scripts; those with values go through execute, which
      // binds them to $1, $2 and so on.
      if (statement.params.empty()) {
        auto result = store->session().run_script(statement.sql);
        ASSERT_TRUE(result) << statement.sql << ": " << result.error().display();
      } else {
        auto result = store->session().execute(statement.sql, statement.params);
        ASSERT_TRUE(result) << statement.sql << ": " << result.error().display();
      }
    }
  }

  // Call edges between the indexed functions, and the shapes that must be
  // exact: many callers, a layered graph, a self-edge, a generated file, one
  // method name on two types, one name in ten packages.
  static void seed() {
    // The indexer assigned the ids of these functions, so both ends are looked up by name. The
    // fixed offset 7 comes back as "start" in the JSON test, and the confidence is bound as a
    // 32-bit float.
    auto edge = [](const std::string& from, const std::string& to, float confidence = 1.0f) {
      return Statement("INSERT INTO calls_resolved (project_id, caller_id, callee_id, site_offset, confidence) "
                       "VALUES (1, (SELECT id FROM symbols WHERE name = $1), (SELECT id FROM symbols WHERE name = $2), "
                       "7, $3)",
                       {from, to, store::Param::real32(confidence)});
    };
    // Each use must supply ten values in this column order. The id ranges keep the groups apart: F
    // from 100000, C from 200000, single functions from 300000, Many from 400010 and L from
    // 500000. Signature and doc are left empty, so a seeded symbol prints as a single line, as
    // callersHelper does under Wrapper.
    const std::string symbols =
        "INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, kind, receiver_type, "
        "signature_structured, doc) ";
    // The index run resolves its own edges; the seeded ones replace them so
    // the shapes below are exact.
    sql({
        "DELETE FROM calls_resolved WHERE project_id = 1",
        edge("helperOne", "Sum", 0.56f),
        edge("helperTwo", "helperOne"),
        edge("TestSum", "helperTwo"),
        edge("Ping", "Pong"),
        edge("Pong", "Ping"),
        edge("CycA", "CycB"),
        edge("CycB", "CycC"),
        edge("CycC", "CycA"),
        edge("main", "render"),
        "UPDATE symbols SET is_test = 1 WHERE name = 'TestSum'",
        "INSERT INTO packages (id, project_id, import_path) VALUES (900, 1, 'example.com/seed'), "
        "(901, 1, 'example.com/layers')",
        // Popular has 12 callers and Busy 12 callees; Crowded has 501 callers.
        symbols + "SELECT 100000 + i, 1, 900, 'example.com/seed.F' || i, 'F' || i, '', 'function', '', '', '' "
                  "FROM range(0, 12) t(i)",
        symbols + "SELECT 200000 + i, 1, 900, 'example.com/seed.C' || i, 'C' || i, '', 'function', '', '', '' "
                  "FROM range(0, 501) t(i)",
        symbols + "VALUES (300000, 1, 900, 'example.com/seed.Popular', 'Popular', '', 'function', '', '', ''), "
                  "(300001, 1, 900, 'example.com/seed.Busy', 'Busy', '', 'function', '', '', ''), "
                  "(300002, 1, 900, 'example.com/seed.Crowded', 'Crowded', '', 'function', '', '', ''), "
                  "(300003, 1, 900, 'example.com/seed.Selfish', 'Selfish', '', 'function', '', '', ''), "
                  "(300004, 1, 900, 'example.com/seed.Wrapper', 'Wrapper', '', 'function', '', '', ''), "
                  "(300005, 1, 900, 'example.com/seed.callersHelper', 'callersHelper', '', 'function', '', '', ''), "
                  "(300006, 1, 900, 'example.com/seed.DB.Close', 'Close', '', 'method', '*DB', '', ''), "
                  "(300007, 1, 900, 'example.com/seed.Cache.Close', 'Close', '', 'method', 'Cache', '', ''), "
                  "(300008, 1, 901, 'example.com/layers.Sink', 'Sink', '', 'function', '', '', '')",
        symbols + "SELECT 400000 + i, 1, 900 + i, 'example.com/seed' || i || '.Many', 'Many', '', 'function', '', "
                  "'', '' FROM range(10, 20) t(i)",
        "INSERT INTO packages (id, project_id, import_path) SELECT 900 + i, 1, 'example.com/seed' || i "
        "FROM range(10, 20) t(i)",
        symbols + "SELECT 500000 + i, 1, 901, 'example.com/layers.L' || i, 'L' || i, '', 'function', '', '', '' "
                  "FROM range(0, 200) t(i)",
        "INSERT INTO calls_resolved (project_id, caller_id, callee_id, site_offset) "
        "SELECT 1, 100000 + i, 300000, i FROM range(0, 12) t(i)",
        "INSERT INTO calls_resolved (project_id, caller_id, callee_id, site_offset) "
        "SELECT 1, 300001, 100000 + i, i FROM range(0, 12) t(i)",
        "INSERT INTO calls_resolved (project_id, caller_id, callee_id, site_offset) "
        "SELECT 1, 200000 + i, 300002, i FROM range(0, 501) t(i)",
        "INSERT INTO calls_resolved (project_id, caller_id, callee_id) VALUES (1, 300003, 300003), "
        "(1, 300004, 300005), (1, 300002, 200000)",
        // Five layers of 40, each function calling all of the next layer;
        // the last layer calls the sink.
        "INSERT INTO calls_resolved (project_id, caller_id, callee_id) SELECT 1, 500000 + a.i, 500000 + b.i "
        "FROM range(0, 200) a(i), range(0, 200) b(i) WHERE b.i // 40 = a.i // 40 + 1",
        "INSERT INTO calls_resolved (project_id, caller_id, callee_id) SELECT 1, 500000 + i, 300008 "
        "FROM range(160, 200) t(i)",
        // Two direct callers of Crowded live in one generated file.
        "INSERT INTO branch_symbols (branch_id, project_id, symbol_id, rel_path, start_byte, end_byte) "
        "VALUES (1, 1, 200001, 'gen/api.pb.go', 0, 10), (1, 1, 200002, 'gen/api.pb.go', 20, 30)",
        "INSERT INTO files (id, project_id, path, is_generated) VALUES (900, 1, 'gen/api.pb.go', 1)",
    });
  }

  // The file is read afresh on each call, so it includes what the program run just before has
  // logged.
  static std::string log_text() { return read_file(home_ / "logs" / ("tavro-cli.log." + utc_date_now())); }

  static inline std::optional<testing::TempDir> root_dir_;
  static inline fs::path root_;
  static inline fs::path home_;
  static inline fs::path repo_;
  static inline std::map<std::string, std::string> env_;
};

// The ordered type keeps keys as printed, which keys_of depends on; plain nlohmann::json would
// sort them. A wrong exit status is recorded without stopping, and invalid JSON then throws, which
// fails the test.
nlohmann::ordered_json parse(const ProcessResult& result) {
  EXPECT_EQ(result.status, 0) << result.err;
  return nlohmann::ordered_json::parse(result.out);
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Compares whole outputs, so line breaks, indentation and the order of rows all count.
TEST_F(E2eQuery, ProseByteForByte) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Impact on Sum walks helperOne, helperTwo and TestSum: one direct caller, three transitive ones
  // with the direct one included, and one test. For Ping the walk returns to its start, which is
  // left out, so Pong is the only row. Depth 4294967295 is the largest unsigned 32-bit value and
  // must not change that.
  const Case cases[] = {
      {{"query", "callers", "TestSum"}, "(no callers)\n"},
      {{"query", "callees", "Sum"}, "(no callees)\n"},
      {{"query", "callers", "Sum"}, "callers (1 total)\nfunction  example.com/demo/calc.helperOne\n    func helperOne() int\n"},
      {{"--explain", "query", "callers", "Sum"},
       "callers (1 total)\nfunction  example.com/demo/calc.helperOne\n    func helperOne() int\n    [static] (0.56)\n"},
      {{"query", "callees", "helperOne"},
       "callees (1 total)\nfunction  example.com/demo/calc.Sum\n    func Sum(a, b int) int\n    // Sum adds two numbers.\n"},
      {{"query", "callees", "Wrapper"}, "callees (1 total)\nfunction  example.com/seed.callersHelper\n"},
      {{"query", "callees", "Ping", "--depth", "4294967295"},
       "callees (1 total)\nfunction  example.com/demo/calc.Pong\n    func Pong(n int) int\n"},
      {{"query", "impact", "Sum"},
       "impact: Sum\ndirect callers (1)\nfunction  example.com/demo/calc.helperOne\n    func helperOne() int\n"
       "transitive callers (3)\nfunction  example.com/demo/calc.helperOne\n    func helperOne() int\n"
       "function  example.com/demo/calc.helperTwo\n    func helperTwo() int\n"
       "function  example.com/demo/calc.TestSum\n    func TestSum(t *testing.T)\n"
       "tests reaching (1)\nfunction  example.com/demo/calc.TestSum\n    func TestSum(t *testing.T)\n"},
      {{"query", "impact", "Ping"},
       "impact: Ping\ndirect callers (1)\nfunction  example.com/demo/calc.Pong\n    func Pong(n int) int\n"
       "transitive callers (1)\nfunction  example.com/demo/calc.Pong\n    func Pong(n int) int\ntests reaching (0)\n"},
      {{"query", "anatomy", "tools/report.py"},
       "file tools/report.py\nsymbols (2 total)\nfunction  tools.report.render\n    def render(rows):\n"
       "function  tools.report.main\n    def main():\n"},
      {{"query", "anatomy", "example.com/layers"}, ""},
  };
  for (const Case& c : cases) {
    const auto result = tavro(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    // An empty expectation marks the long listing, where only the head is compared. The 201
    // symbols are L0 to L199 plus Sink.
    if (c.out.empty()) {
      EXPECT_TRUE(result.out.starts_with("package example.com/layers\nsymbols (201 total)\n")) << result.out;
    } else {
      EXPECT_EQ(result.out, c.out) << c.args.back();
    }
    EXPECT_EQ(result.out.find("@ line"), std::string::npos);
  }
}

TEST_F(E2eQuery, CyclesAndLayersStayBounded) {
  // CycA comes back to itself after two other functions, so two rows remain once the start is
  // excluded. Selfish calls only itself, so none remain.
  for (const char* start : {"CycA", "Selfish"}) {
    for (const char* sub : {"callees", "impact"}) {
      std::vector<std::string> args{"--json", "query", sub, start};
      // Only callees is given a depth here; impact runs without one.
      if (std::string(sub) == "callees") args.insert(args.end(), {"--depth", "4294967295"});
      const auto doc = parse(tavro(args));
      // The rows of callees are the data array itself, while impact keeps several lists in an
      // object and the transitive one is taken.
      const auto& listed = std::string(sub) == "callees" ? doc["data"] : doc["data"]["transitive_callers"];
      for (const auto& item : listed) {
        // A callees row wraps the symbol in "target", while an impact row is the symbol itself.
        const auto& symbol = item.contains("target") ? item["target"] : item;
        EXPECT_NE(symbol["name"], start) << sub;
      }
      EXPECT_EQ(listed.size(), std::string(start) == "CycA" ? 2U : 0U) << start << " " << sub;
    }
  }
  const auto layers = parse(tavro({"--json", "query", "impact", "Sink"}));
  // Five layers of 40 make 200 callers. Taking one function from each layer gives 40^5, or
  // 102,400,000, paths down to Sink, so a walk must visit each function once instead of following
  // each path.
  EXPECT_EQ(layers["data"]["transitive_callers"].size(), 200U);
  // Only the last layer, L160 to L199, calls Sink directly.
  EXPECT_EQ(layers["data"]["direct_callers"].size(), 40U);
}

TEST_F(E2eQuery, CutListsSayTheyWereCut) {
  struct Case {
    std::vector<std::string> limit;
    std::size_t rows;
    bool truncated;
  };
  // Popular and Busy have 12 neighbours each. Without a limit 10 are listed and the rest are cut;
  // a limit of exactly 12 cuts nothing and must not be reported as a cut. Zero means no limit, and
  // 18446744073709551615 is the largest unsigned 64-bit value, where adding one would wrap to
  // zero.
  const Case cases[] = {{{}, 10, true},
                        {{"--limit", "12"}, 12, false},
                        {{"--limit", "0"}, 12, false},
                        {{"--limit", "18446744073709551615"}, 12, false}};
  for (const Case& c : cases) {
    for (const auto& [sub, target] : {std::pair{"callers", "Popular"}, std::pair{"callees", "Busy"}}) {
      std::vector<std::string> args{"query", sub, target};
      args.insert(args.end(), c.limit.begin(), c.limit.end());
      const auto text = tavro(args);
      // The heading counts the rows listed, not those that exist: without a limit it reads
      // "callers (10 total)" although Popular has 12.
      EXPECT_TRUE(text.out.starts_with(std::string(sub) + " (" + std::to_string(c.rows) + " total)\n")) << text.out;
      // The flag goes in front of "query", as a global option, so the same arguments serve both
      // output forms.
      args.insert(args.begin(), "--json");
      const auto doc = parse(tavro(args));
      EXPECT_EQ(doc["data"].size(), c.rows) << sub;
      EXPECT_EQ(doc["meta"]["truncated"], c.truncated) << sub;
    }
  }
  const auto crowded = parse(tavro({"--json", "query", "impact", "Crowded"}));
  // Crowded has 501 direct callers, C0 to C500. The direct list stops at 500, which sets the
  // truncated flag.
  EXPECT_EQ(crowded["data"]["direct_callers"].size(), 500U);
  // The transitive list holds all 501. Crowded also calls C0, so the walk comes back to Crowded
  // itself, which is not counted.
  EXPECT_EQ(crowded["data"]["transitive_callers"].size(), 501U);
  EXPECT_EQ(crowded["meta"]["truncated"], true);
  // C1 and C2 both live in this file, yet it is named once.
  EXPECT_EQ(crowded["data"]["generated_files_hit"], nlohmann::ordered_json::array({"gen/api.pb.go"}));
  const auto small = parse(tavro({"--json", "query", "impact", "Sum"}));
  EXPECT_EQ(small["meta"]["truncated"], false);
}

TEST_F(E2eQuery, JsonCarriesTheQueryRecords) {
  const auto callers = tavro({"--json", "query", "callers", "Sum"});
  // The raw text is searched because parsing would hide the formatting: a 32-bit 0.56 widened to
  // double could print with a long tail of digits.
  EXPECT_NE(callers.out.find("\"confidence\": 0.56,\n"), std::string::npos) << callers.out;
  const auto usage = parse(callers)["data"][0];
  EXPECT_EQ(keys_of(usage), (std::vector<std::string>{"enclosing", "target", "file", "start", "end", "roles",
                                                      "algorithm", "confidence", "sites"}));
  // In a callers row the caller is the enclosing symbol and target is null; a callees row carries
  // its symbol in target.
  EXPECT_EQ(usage["enclosing"]["name"], "helperOne");
  EXPECT_TRUE(usage["target"].is_null());
  EXPECT_EQ(usage["start"], 7);
  EXPECT_EQ(usage["end"], 0);
  EXPECT_EQ(usage["roles"], 128);
  EXPECT_EQ(usage["algorithm"], "static");

  // Nothing calls TestSum, yet the five keys must still be there, in this order.
  const auto impact = parse(tavro({"--json", "query", "impact", "TestSum"}));
  EXPECT_EQ(impact["command"], "query impact");
  EXPECT_EQ(keys_of(impact["data"]), (std::vector<std::string>{"direct_callers", "transitive_callers",
                                                               "interface_impact", "tests_reaching",
                                                               "generated_files_hit"}));
  const auto anatomy = parse(tavro({"--json", "query", "anatomy", "calc/calc.go"}));
  EXPECT_EQ(keys_of(anatomy["data"]), (std::vector<std::string>{"path", "package", "symbols"}));
  EXPECT_EQ(anatomy["data"]["path"], "calc/calc.go");
  EXPECT_EQ(anatomy["data"]["package"], "example.com/demo/calc");
  // The count covers this file alone: TestSum belongs to the same package but sits in
  // calc_test.go.
  EXPECT_EQ(anatomy["data"]["symbols"].size(), 8U);
  EXPECT_EQ(anatomy["data"]["symbols"][0]["name"], "Sum");
}

// Failures must exit with 1 and leave standard output empty, even with --json, so that a reader of
// the output never takes an error for an answer.
TEST_F(E2eQuery, ErrorsPrintNothingAndAreLogged) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string command;
  };
  // Close exists on two receiver types and Many in ten packages, so neither name picks out one
  // symbol. The last argument of each case is also the target expected in the log line.
  const Case cases[] = {
      {{"query", "callers", "nosuch"}, "tavro: not found: nosuch\n", "query callers"},
      {{"query", "anatomy", "nosuch"}, "tavro: not found: file nosuch\n", "query anatomy"},
      {{"--json", "query", "impact", "Close"},
       "tavro: ambiguous: \"Close\" matches 2 symbols: example.com/seed.DB.Close | example.com/seed.Cache.Close\n",
       "query impact"},
      {{"query", "callees", "Many"}, "", "query callees"},
  };
  for (const Case& c : cases) {
    const auto result = tavro(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // With ten candidates only the start of the message is compared, which still fixes the count.
    if (c.err.empty()) {
      EXPECT_TRUE(result.err.starts_with("tavro: ambiguous: \"Many\" matches 10 symbols: ")) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    EXPECT_NE(log_text().find("WARN main ThreadId"), std::string::npos);
    EXPECT_NE(log_text().find("tavro_cli::query: query failed command=\"" + c.command + "\" query_target=\"" +
                              c.args.back() + "\" error="),
              std::string::npos)
        << c.command;
  }
}

// Declared last: it breaks the store for the tests after it in one process.
TEST_F(E2eQuery, AFailingStatementGivesTheFixedMessage) {
  // Callers of Sum is answered in the tests above; without the pagerank column the same query has
  // to fail. The index is dropped before the column, in list order.
  sql({"DROP INDEX idx_scores_project", "ALTER TABLE scores DROP COLUMN pagerank"});
  const auto result = tavro({"query", "callers", "Sum"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The user gets a fixed sentence with a remedy, while the database's own error, which could name
  // the column, stays out of standard error.
  EXPECT_EQ(result.err, "tavro: query failed while reading the index; run `tavro index .` and try again\n");
  EXPECT_EQ(result.err.find("pagerank"), std::string::npos);
}

}  // namespace
}  // namespace tavro::cli
