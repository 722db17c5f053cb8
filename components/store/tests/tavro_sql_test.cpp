// The internal tavro-sql tool that end-to-end tests use to read the store.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tavro/testing/store.hpp"
#include "tavro/store/db.hpp"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

// Points into the build tree through a compile-time macro, so the tests run the tool from this
// build, whatever is on PATH.
const fs::path kTool = fs::path(TAVRO_BINARY_DIR) / "tools" / "tavro-sql" / "tavro-sql";

struct ToolRun {
  // Stays -1 when the pipe cannot be opened or the shell does not exit normally, so it never
  // passes for a real exit code.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Single-quotes an argument for /bin/sh.
std::string quoted(const std::string& arg) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class TavroSqlTest : public StoreTest {
 protected:
  void SetUp() override {
    // Runs first because it sets the home folder and key in this process's environment, which the
    // tool inherits.
    StoreTest::SetUp();
    if (!fs::exists(kTool)) GTEST_SKIP() << "tavro-sql is not built at " << kTool;
  }

  ToolRun run(const std::string& args) {
    const fs::path err_file = home_ / "stderr.txt";
    // popen captures one stream only, so stderr goes to a file in the test's home. The shell
    // splits args, so callers quote each SQL statement themselves.
    FILE* pipe = ::popen((quoted(kTool.string()) + " " + args + " 2>" + err_file.string()).c_str(), "r");
    ToolRun result;
    if (!pipe) return result;
    char buffer[4096];
    // Drains the pipe to its end before pclose, since a tool blocked on a full pipe would never
    // exit.
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(err_file);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
  }
};

TEST_F(TavroSqlTest, RunsEachArgumentAndPrintsRowsTabSeparated) {
  const ToolRun run_result =
      run(quoted("INSERT INTO app_settings VALUES ('k', 'v w')") + " " +
          quoted("SELECT key, value, NULL, 42 FROM app_settings ORDER BY key DESC") + " " +
          quoted("SELECT encrypted FROM duckdb_databases() WHERE database_name = 'tavro'"));
  EXPECT_EQ(run_result.exit_code, 0) << run_result.err;
  // Descending key order puts schema_version before k.
  EXPECT_EQ(run_result.out, "schema_version\t13\tNULL\t42\nk\tv w\tNULL\t42\ntrue\n");

  // The rows were written to the store that tavro itself opens.
  auto store = open_store();
  EXPECT_EQ(store.get_setting("k")->value_or("<unset>"), "v w");
}

TEST_F(TavroSqlTest, FailuresExitOneWithThePrefix) {
  struct Case {
    const char* label;
    std::string args;
    std::string err_start;
  };
  const Case cases[] = {
      {"bad statement", quoted("SELECT nosuch FROM projects"), "tavro-sql: "},
      {"bad hold", "--hold soon", "tavro-sql: --hold needs a whole number of seconds"},
      {"missing hold", "--hold", "tavro-sql: --hold needs a number of seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // rfind from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
  }

  // The value has four characters but the expected message counts 2, leaving out the 0x prefix.
  env_.set("TAVRO_DB_KEY", "0x12");
  const ToolRun no_key = run(quoted("SELECT 1"));
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_EQ(no_key.err,
            "tavro-sql: encryption key unavailable: TAVRO_DB_KEY must be 64 hex chars, got 2\n");
}

TEST_F(TavroSqlTest, HoldKeepsTheStoreBusy) {
  FILE* pipe = ::popen((quoted(kTool.string()) + " --hold 3 \"SELECT 'ready'\"").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = {};
  // Blocks until the row arrives, which shows that the tool has the store open before this process
  // tries it.
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  EXPECT_STREQ(line, "ready\n");

  auto busy = Store::open_default();
  EXPECT_FALSE(busy);
  if (!busy) {
    EXPECT_NE(busy.error().detail().find("Could not set lock"), std::string::npos)
        << busy.error().detail();
  }
  // Waits for the hold to end and the tool to exit, so the last open finds the lock released.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_TRUE(Store::open_default());
}

}  // namespace
}  // namespace tavro::store
