// The history commands' own rules: reading git's log lines and the user
// messages of history errors.

#include <gtest/gtest.h>

#include "tavro/cli/commands/history.hpp"

namespace tavro::cli {
namespace {

// A line counts only if its third tab-separated field is wholly a number with at most one sign:
// "+7" gives 7, while "12a", "+-7" and " 7" drop the line. 99999999999999999999 is dropped too,
// being beyond any 64-bit integer. The subject is whatever follows the third tab, so "a\tb" keeps
// its tab, a closing carriage return is cut, and a missing subject reads as empty.
TEST(HistoryLog, LinesWithoutAValidTimeAreSkipped) {
  const std::string sha(40, 'a');
  struct Case {
    const char* name;
    std::string line;
    // nullopt marks a line that must yield no entry at all.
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
    // The extra newlines put blank lines around the case, and these must not add entries of their
    // own.
    const auto entries = history::parse_log_output("\n" + c.line + "\n\n");
    // Must be an ASSERT: entries[0] below would read past the end of an empty vector.
    ASSERT_EQ(entries.size(), c.entry ? 1u : 0u) << c.name;
    if (!c.entry) continue;
    EXPECT_EQ(entries[0].sha, c.entry->sha) << c.name;
    EXPECT_EQ(entries[0].author, c.entry->author) << c.name;
    EXPECT_EQ(entries[0].committed_at, c.entry->committed_at) << c.name;
    EXPECT_EQ(entries[0].subject, c.entry->subject) << c.name;
  }
  EXPECT_EQ(history::parse_log_output(sha + "\tA\t1\tx\n" + sha + "\tB\t2\ty").size(), 2u);  // last line unended
}

// Only the Git kind passes its own text on to the user; "gone" and "boom" must not show up in the
// messages, and Storage and Store share one.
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
    // Stops here for another kind of error, since the next line dereferences the result of get.
    ASSERT_TRUE(error.is<CommandError::User>()) << c.message;
    EXPECT_EQ(error.get<CommandError::User>()->message, c.message);
  }
}

}  // namespace
}  // namespace tavro::cli
