// The history commands' own rules: reading git's log lines, the user
// messages of history errors, and qualified-name resolution.

#include <gtest/gtest.h>

#include "index_fixture.hpp"
#include "tavro/cli/commands/history.hpp"
#include "tavro/cli/commands/qname.hpp"

namespace tavro::cli {
namespace {

using testing::IndexEnvTest;

TEST(HistoryLog, LinesWithoutAValidTimeAreSkipped) {
  const std::string sha(40, 'a');
  struct Case {
    const char* name;
    std::string line;
    std::optional<history::LogEntry> entry;
  };
  const Case cases[] = {
      {"plain", sha + "\tAda\t1700000000\tfix it", history::LogEntry{sha, "Ada", 1700000000, "fix it"}},
      {"tab in the subject", sha + "\tAda\t5\ta\tb", history::LogEntry{sha, "Ada", 5, "a\tb"}},
      {"carriage return", sha + "\tAda\t5\ts\r", history::LogEntry{sha, "Ada", 5, "s"}},
      {"no subject", sha + "\tAda\t5", history::LogEntry{sha, "Ada", 5, ""}},
      {"signed times", sha + "\tAda\t+7\ts", history::LogEntry{sha, "Ada", 7, "s"}},
      {"negative time", sha + "\tAda\t-7\ts", history::LogEntry{sha, "Ada", -7, "s"}},
      {"missing time", sha + "\tAda", std::nullopt},
      {"empty time", sha + "\tAda\t\ts", std::nullopt},
      {"lettered time", sha + "\tAda\t12a\ts", std::nullopt},
      {"two signs", sha + "\tAda\t+-7\ts", std::nullopt},
      {"blank in time", sha + "\tAda\t 7\ts", std::nullopt},
      {"out of range", sha + "\tAda\t99999999999999999999\ts", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entries = history::parse_log_output("\n" + c.line + "\n\n");
    ASSERT_EQ(entries.size(), c.entry ? 1u : 0u) << c.name;
    if (!c.entry) continue;
    EXPECT_EQ(entries[0].sha, c.entry->sha) << c.name;
    EXPECT_EQ(entries[0].author, c.entry->author) << c.name;
    EXPECT_EQ(entries[0].committed_at, c.entry->committed_at) << c.name;
    EXPECT_EQ(entries[0].subject, c.entry->subject) << c.name;
  }
  EXPECT_EQ(history::parse_log_output(sha + "\tA\t1\tx\n" + sha + "\tB\t2\ty").size(), 2u);  // last line unended
}

TEST(HistoryErrors, EachKindHasItsUserMessage) {
  struct Case {
    temporal::TemporalError error;
    std::string message;
  };
  const Case cases[] = {
      {temporal::TemporalError::Git{"open /x: not a git repository"},
       "git history unavailable: open /x: not a git repository"},
      {temporal::TemporalError::Io{"gone"}, "history query failed while reading project files"},
      {temporal::TemporalError::Storage{"boom"},
       "history query failed while reading the index; run `tavro index .` and try again"},
      {temporal::TemporalError::Store{store::StoreError{}},
       "history query failed while reading the index; run `tavro index .` and try again"},
      {temporal::TemporalError::Cancelled{}, "history query cancelled"},
  };
  for (const Case& c : cases) {
    const CommandError error = history::map_temporal_err("history sync", c.error);
    ASSERT_TRUE(error.is<CommandError::User>()) << c.message;
    EXPECT_EQ(error.get<CommandError::User>()->message, c.message);
  }
}

class QnameTest : public IndexEnvTest {};

TEST_F(QnameTest, TypedNamesResolveToOneObjectPathOrSayWhy) {
  store::Store store = open_store();
  auto project = store.ensure_project("ws", "/ws");
  ASSERT_TRUE(project);
  const std::string p = std::to_string(*project);
  auto run = [&](const std::string& sql) {
    auto result = store.connection().Query(sql);
    ASSERT_FALSE(result->HasError()) << result->GetError();
  };
  run("INSERT INTO packages (id, project_id, import_path) VALUES (1, " + p + ", 'example.com/internal/x/store'), "
      "(2, " + p + ", 'example.com/other')");
  run("INSERT INTO symbols (id, project_id, package_id, object_path, name, receiver_type, is_test) VALUES "
      "(1, " + p + ", 1, 'example.com/internal/x/store.Writer.Flush', 'Flush', '*Writer', 0), "
      "(2, " + p + ", 2, 'example.com/other.Flush', 'Flush', NULL, 0), "
      "(3, " + p + ", 1, 'example.com/internal/x/store.Open', 'Open', NULL, 0), "
      "(4, " + p + ", 2, 'example.com/other.Open', 'Open', NULL, 0)");
  for (int i = 0; i < 9; ++i) {
    run("INSERT INTO symbols (id, project_id, package_id, object_path, name) VALUES (" + std::to_string(100 + i) +
        ", " + p + ", 2, 'example.com/other.T" + std::to_string(i) + ".Len', 'Len')");
  }
  struct Case {
    std::string typed;
    std::string result;  // the object path, or the user message
  };
  std::string nine_matches;
  for (int i = 0; i < 8; ++i) nine_matches += (i ? " | " : "") + std::string("example.com/other.T") + std::to_string(i) + ".Len";
  const Case cases[] = {
      {"  ", "symbol qname is required"},
      {"example.com/other.Flush", "example.com/other.Flush"},
      {"Writer.Flush", "example.com/internal/x/store.Writer.Flush"},
      {"store.Open", "example.com/internal/x/store.Open"},
      {"store.Writer.Flush", "example.com/internal/x/store.Writer.Flush"},
      {"Flush", "ambiguous symbol \"Flush\"; matches: example.com/internal/x/store.Writer.Flush | "
                "example.com/other.Flush"},
      {"Len", "ambiguous symbol \"Len\"; matches: " + nine_matches},
      {" Flush", "symbol not found:  Flush"},
      {"store.", "symbol not found: store."},
      {"Nope", "symbol not found: Nope"},
  };
  for (const Case& c : cases) {
    auto resolved = commands::qname::resolve_symbol_qname(store, *project, c.typed);
    const std::string got = resolved ? *resolved : resolved.error().get<CommandError::User>()->message;
    EXPECT_EQ(got, c.result) << '"' << c.typed << '"';
  }
}

}  // namespace
}  // namespace tavro::cli
