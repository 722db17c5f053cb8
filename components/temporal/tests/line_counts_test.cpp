// The lines each commit adds and deletes per path, judged against
// `git log --numstat` over the same history.
#include "line_counts.hpp"

#include <functional>
#include <map>
#include <sstream>

#include "history_fixture.hpp"
#include "tavro/temporal/materialize.hpp"

namespace tavro::temporal::testing {
namespace {

using store::testing::scalar;

constexpr std::int64_t kT0 = 1'700'000'000;

// Both ends are included, so numbered_lines(13, 20) gives eight lines, and a range with `from`
// above `to` gives an empty string.
std::string numbered_lines(int from, int to, const char* end = "\n") {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + end;
  return text;
}

class LineCountsTest : public HistoryTest {
 protected:
  // "sha path" -> "additions deletions" as git prints them, binary as "0 0".
  std::map<std::string, std::string> git_numstat() {
    std::map<std::string, std::string> out;
    // With --no-renames a move is listed as one deleted and one added path, so each count line
    // names a single path. The commit: prefix tells header lines from count lines.
    std::istringstream in(sh("git log --numstat --no-renames --format=commit:%H"));
    std::string sha;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("commit:", 0) == 0) {
        sha = line.substr(7);
        continue;
      }
      std::istringstream fields(line);
      std::string added, deleted, path;
      // The empty line git prints after a header yields no three fields and is skipped. Splitting
      // on blanks relies on paths without spaces, which holds for the files written here.
      if (!(fields >> added >> deleted >> path)) continue;
      out[sha + " " + path] = (added == "-" ? "0" : added) + " " + (deleted == "-" ? "0" : deleted);
    }
    return out;
  }

  static std::map<std::string, std::string> stored(store::Store& store) {
    std::map<std::string, std::string> out;
    // GROUP BY ALL groups by sha and path, the two columns that are not sums, which gives the same
    // keys as git_numstat().
    auto rows = store.session().each_row(
        "SELECT c.git_sha, fc.path, sum(fc.additions), sum(fc.deletions) FROM temporal_file_changes fc "
        "JOIN temporal_changes c ON c.id = fc.change_id GROUP BY ALL",
        {}, [&](const store::Cells& row) {
          out[row.text(0) + " " + row.text(1)] = row.text(2) + " " + row.text(3);
          return true;
        });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().display());
    return out;
  }

  std::map<std::string, std::string> materialized() {
    auto store = open_store();
    auto id = store.ensure_project("repo", repo_);
    EXPECT_TRUE(id);
    auto stats = materialize(store, *id, repo_);
    EXPECT_TRUE(stats) << stats.error().display();
    return stored(store);
  }
};

TEST_F(LineCountsTest, EveryChangeCountsWhatGitNumstatCounts) {
  // The length is passed because the bytes contain NULs, at which construction from the bare
  // literal would stop.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The NUL sits at offset 8,001, after 8,000 letters and a newline.
  std::string late_nul = std::string(8000, 'a') + "\n" + std::string("\0tail\n", 6);
  // Each step is one commit; the comment says what git makes of it.
  struct Step {
    const char* name;
    std::function<void()> edit;
  };
  // Each edit works on the files the earlier steps left, so the order of the steps is part of the
  // expected counts.
  const Step steps[] = {
      {"first commit: every file added", [&] {
         write("a.go", numbered_lines(1, 20));
         write("logo.png", png);
         write("gone.txt", numbered_lines(1, 7));
         write("tail.txt", "one\ntwo");
         write("crlf.txt", numbered_lines(1, 5, "\r\n"));
         write("late.dat", late_nul);
         write("empty.txt", "");
         // Enough files for the first commit to be counted on threads of its own.
         for (int i = 1; i <= 80; ++i) write("many/f" + std::to_string(i) + ".txt", numbered_lines(1, i));
       }},
      {"ten lines added and four deleted in one file, a binary file changed", [&] {
         write("a.go", numbered_lines(1, 8) + numbered_lines(13, 20) + numbered_lines(100, 109));
         write("logo.png", png + "more");
       }},
      {"a deleted file, a final newline added, a CRLF line edited", [&] {
         std::filesystem::remove(repo_ / "gone.txt");
         // Git sees "two" with and without its newline as different lines, so this counts as one
         // added and one deleted.
         write("tail.txt", "one\ntwo\n");
         write("crlf.txt", numbered_lines(1, 2, "\r\n") + "changed\r\n" + numbered_lines(4, 5, "\r\n"));
       }},
      {"a NUL past git's first 8,000 bytes is text; text turned binary; a file emptied", [&] {
         write("late.dat", late_nul + "added\n");
         write("tail.txt", std::string("one\0two\n", 8));
         // The file held 8 + 8 + 10 lines, so emptying it deletes 26.
         write("a.go", "");
       }},
      {"a mode change alone, a move, an empty file filled", [&] {
         sh("chmod +x crlf.txt && git mv late.dat moved.dat");
         write("empty.txt", numbered_lines(1, 3));
       }},
      {"a second long commit, read while the first may still be counted", [&] {
         for (int i = 1; i <= 80; ++i) write("many/f" + std::to_string(i) + ".txt", numbered_lines(2, i + 1));
       }},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].edit();
    commit(kT0 + static_cast<std::int64_t>(i), steps[i].name);
  }
  const auto want = git_numstat();
  const auto got = materialized();
  // The loop below would pass on an empty map. The first step alone touches 87 paths and the last
  // one 80, so this floor shows that git's listing was really parsed.
  ASSERT_GE(want.size(), 177u);
  for (const auto& [key, counts] : want) {
    auto it = got.find(key);
    ASSERT_NE(it, got.end()) << key;
    EXPECT_EQ(it->second, counts) << key;
  }
  // Every key of git's was found above, so equal sizes mean that nothing extra was stored.
  EXPECT_EQ(got.size(), want.size());
  // Six commits exist, so HEAD~4 is the second step. Its figures are written out here to check
  // them without relying on git_numstat().
  const std::string second = trimmed(sh("git rev-parse HEAD~4"));
  EXPECT_EQ(got.at(second + " a.go"), "10 4");
  EXPECT_EQ(got.at(second + " logo.png"), "0 0");
}

// A partial clone lacks old blobs: their changes count no lines, and the
// history is recorded as it would be otherwise.
TEST_F(LineCountsTest, AnUnreadableBlobCountsNoLinesAndTheRunGoesOn) {
  write("a.txt", numbered_lines(1, 3));
  write("b.txt", numbered_lines(1, 2));
  commit(kT0, "first");
  const std::string lost = trimmed(sh("git rev-parse HEAD:a.txt"));
  write("a.txt", numbered_lines(1, 5));
  write("b.txt", numbered_lines(1, 4));
  const std::string second = commit(kT0 + 1, "second");
  // A loose object lies in a directory named by the first two digits of its sha, in a file named
  // by the rest.
  sh("rm .git/objects/" + lost.substr(0, 2) + "/" + lost.substr(2));
  const auto got = materialized();
  // The change really adds two lines, but its old side is gone. b.txt in the same commit still
  // gets its count, and all four changes are stored, including the one that first added the lost
  // blob.
  EXPECT_EQ(got.at(second + " a.txt"), "0 0");
  EXPECT_EQ(got.at(second + " b.txt"), "2 0");
  EXPECT_EQ(got.size(), 4u);
}

// Calls count_changed_lines directly, without a repository. A nullopt side means the file does not
// exist there, while an empty string is an existing file with no lines.
TEST(LineCounts, ContentsCountAsGitDiffCountsThem) {
  struct Case {
    const char* name;
    std::optional<std::string_view> before, after;
    LineCounts counts;
  };
  const std::string big_binary(std::size_t{1} << 20, '\0');
  const Case cases[] = {
      {"added without a final newline", std::nullopt, "a\nb", {2, 0}},
      {"deleted", "a\nb\nc\n", std::nullopt, {0, 3}},
      {"empty added", std::nullopt, "", {0, 0}},
      {"unchanged", "a\n", "a\n", {0, 0}},
      {"one line replaced", "a\nb\nc\n", "a\nx\nc\n", {1, 1}},
      {"binary before", std::string_view("a\0", 2), "a\n", {0, 0}},
      {"binary after", "a\n", big_binary, {0, 0}},
      {"no side", std::nullopt, std::nullopt, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(count_changed_lines(c.before, c.after), c.counts) << c.name;
}

}  // namespace
}  // namespace tavro::temporal::testing
