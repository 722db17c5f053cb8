// Reading unified diffs as git prints them: header paths, hunk ranges, and
// the changed new-side lines of each file section.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/query/diff.hpp"

namespace tavro::query::diff {
namespace {

// Quoted names have their escapes decoded, while unquoted ones are taken as they are up to a tab.
// The side prefix goes in both cases: the octal escapes \303\244 become the bytes C3 A4 behind a
// stripped "b/". A byte that cannot be UTF-8, such as \377, comes out as the three bytes of the
// replacement character.
TEST(CleanDiffPath, DecodesGitQuotingAndKeepsSpacesOfUnquotedNames) {
  struct Case {
    const char* name;
    std::string text;
    // A std::string rather than a C string, because the NUL row expects five characters with a
    // zero byte in second place, where a C string would end after "a".
    std::string path;
  };
  // Two rows fix where trimming stops. Outer spaces are dropped from "  a/x.go  ", but in "b/x.go
  // \t" the tab marks the end of the name, so the space before it belongs to the name and stays.
  // /dev/null has no side prefix and must come through whole.
  const Case cases[] = {
      {"side prefix", "a/src/main.go", "src/main.go"},
      {"date after a tab", "b/x.py\t2024-01-01 10:00:00.000000000 +0000", "x.py"},
      {"quoted with a space", "\"b/dir name/f.go\"", "dir name/f.go"},
      {"unquoted with a space", "b/dir name/f.go", "dir name/f.go"},
      {"unquoted with a space and git's tab", "b/dir name/f.go\t", "dir name/f.go"},
      {"trailing space before the tab", "b/x.go \t", "x.go "},
      {"dev null", "/dev/null", "/dev/null"},
      {"white space around", "  a/x.go  ", "x.go"},
      {"octal escapes of UTF-8", "\"b/\\303\\244.go\"", "\xC3\xA4.go"},
      {"quote and backslash", "\"b/q\\\"u\\\\b.go\"", "q\"u\\b.go"},
      {"letter escapes", "\"b/t\\tn\\nr\\ra\\av\\vf\\fb\\b\"", "t\tn\nr\ra\av\vf\fb\b"},
      {"bytes that are not UTF-8", "\"b/\\377x.go\"", "\xEF\xBF\xBDx.go"},
      {"NUL escape", "\"b/a\\000.go\"", std::string("a\0.go", 5)},
      {"unknown escape kept", "\"b/a\\qb\"", "a\\qb"},
      {"no closing quote", "\"b/open", "open"},
      {"single quotes", "'b/single quoted.go'", "single quoted.go"},
      {"prefix only", "a/", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_diff_path(c.text), c.path) << c.name;
}

// The marker has to be the first character, the count defaults to 1, and one plus sign is accepted
// before each number, so "-+3,+2" reads as start 3, count 2. The limit is that of 32 unsigned
// bits: 4294967295 reads and 4294967296 fails.
TEST(ParseHunkRange, ReadsStartAndCountOrSaysWhatIsWrong) {
  struct Case {
    const char* text;
    char marker;
    std::uint32_t start;
    std::uint32_t count;
    std::string error;  // empty when the range reads
  };
  // The errors come in two spellings. A text without the expected marker is reported bare, as for
  // "+7" read with '-', while a text whose marker fits but whose numbers do not read is reported
  // in quotes.
  const Case cases[] = {
      {"-12,5", '-', 12, 5, ""},
      {"+7", '+', 7, 1, ""},
      {"-0,0", '-', 0, 0, ""},
      {"-+3,+2", '-', 3, 2, ""},
      {"-4294967295", '-', 4294967295U, 1, ""},
      {"+7", '-', 0, 0, "diff parse error: bad hunk range: +7"},
      {"", '-', 0, 0, "diff parse error: bad hunk range: "},
      {"-1,x", '-', 0, 0, "diff parse error: bad hunk range \"-1,x\""},
      {"-1,", '-', 0, 0, "diff parse error: bad hunk range \"-1,\""},
      {"-", '-', 0, 0, "diff parse error: bad hunk range \"-\""},
      {"-+", '-', 0, 0, "diff parse error: bad hunk range \"-+\""},
      {"--1", '-', 0, 0, "diff parse error: bad hunk range \"--1\""},
      {"-4294967296", '-', 0, 0, "diff parse error: bad hunk range \"-4294967296\""},
  };
  for (const Case& c : cases) {
    auto range = parse_hunk_range(c.text, c.marker);
    if (c.error.empty()) {
      // The fatal form is needed because the next lines dereference the range. It also leaves the
      // test at the first row that fails here, so later rows are not tried.
      ASSERT_TRUE(range) << c.text << ": " << range.error().display();
      EXPECT_EQ(range->first, c.start) << c.text;
      EXPECT_EQ(range->second, c.count) << c.text;
    } else {
      ASSERT_FALSE(range) << c.text;
      EXPECT_EQ(range.error().display(), c.error) << c.text;
    }
  }
}

// A flat picture of one parsed file section: both paths plus the result of changed_lines. The
// defaulted comparison lets a whole list of sections be checked in one step.
struct File {
  std::string old_path;
  std::string new_path;
  std::vector<std::uint32_t> lines;
  bool operator==(const File&) const = default;
};

// Lets a failed comparison print paths and line numbers; without it the test library would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const File& f) {
  out << "{" << f.old_path << " -> " << f.new_path << ":";
  for (auto n : f.lines) out << " " << n;
  return out << "}";
}

TEST(ParseUnifiedDiff, FindsEachFileAndItsChangedLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<File> files;
  };
  // A complete header for x.go that many rows extend with their own hunks, so those rows differ
  // only in hunk content.
  const std::string git_head = "diff --git a/x.go b/x.go\nindex 1..2 100644\n--- a/x.go\n+++ b/x.go\n";
  const Case cases[] = {
      {"empty text", "", {}},
      {"a pure removal changes the line where it happened",
       git_head + "@@ -10,2 +9,0 @@ func F() {\n-a\n-b\n", {{"x.go", "x.go", {9}}}},
      {"ranges without counts count 1; lines past the counts are still taken",
       git_head + "@@ -3 +3 @@\n-a\n+b\n+c\n", {{"x.go", "x.go", {3, 4}}}},
      {"the marker for a missing final newline is no line",
       git_head + "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file", {{"x.go", "x.go", {2}}}},
      {"carriage returns end no path and no line",
       "diff --git a/x.go b/x.go\r\n--- a/x.go\r\n+++ b/x.go\r\n@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+c\r\n",
       {{"x.go", "x.go", {2}}}},
      {"a new file", "--- /dev/null\n+++ b/n.go\n@@ -0,0 +1,2 @@\n+a\n+b\n", {{"/dev/null", "n.go", {1, 2}}}},
      {"a hunk before any file header", "@@ -1 +1 @@\n-a\n+b\n", {{"", "", {1}}}},
      // Removed "-- note" and added "++ x" lines are content while the counts last.
      {"SQL comments inside a hunk",
       "diff --git a/q.sql b/q.sql\n--- a/q.sql\n+++ b/q.sql\n@@ -1,3 +1,3 @@\n x\n--- note\n+++ added\n y\n",
       {{"q.sql", "q.sql", {2}}}},
      {"a deleted SQL file starting with a comment",
       "diff --git a/d.sql b/d.sql\ndeleted file mode 100644\n--- a/d.sql\n+++ /dev/null\n@@ -1,2 +0,0 @@\n"
       "--- note\n-select 1;\n",
       {{"d.sql", "/dev/null", {}}}},
      {"an empty line inside a hunk is an empty context line",
       git_head + "@@ -1,4 +1,5 @@\n a\n\n b\n+c\n d\n", {{"x.go", "x.go", {4}}}},
      {"an empty line past the counts moves nothing", git_head + "@@ -1 +1 @@\n-a\n+b\n\n+c\n", {{"x.go", "x.go", {1, 2}}}},
      {"unquoted header paths with spaces",
       "--- a/dir name/a.go\t\n+++ b/dir name/a.go\t\n@@ -2 +2 @@\n-a\n+b\n", {{"dir name/a.go", "dir name/a.go", {2}}}},
      {"a pure rename of paths with spaces",
       "diff --git a/r s.go b/t u.go\nsimilarity index 100%\nrename from r s.go\nrename to t u.go\n",
       {{"r s.go", "t u.go", {}}}},
      {"a mode change of a path with spaces",
       "diff --git a/dir name/m.sh b/dir name/m.sh\nold mode 100644\nnew mode 100755\n",
       {{"dir name/m.sh", "dir name/m.sh", {}}}},
      {"a binary change of a quoted path",
       "diff --git \"a/\\303\\244 x.bin\" \"b/\\303\\244 x.bin\"\nindex 1..2 100644\n"
       "Binary files \"a/\\303\\244 x.bin\" and \"b/\\303\\244 x.bin\" differ\n",
       {{"\xC3\xA4 x.bin", "\xC3\xA4 x.bin", {}}}},
      {"one quoted side fixes the split",
       "diff --git a/x y.go \"b/\\303\\244 y.go\"\n", {{"x y.go", "\xC3\xA4 y.go", {}}}},
      {"a diff line that cannot be split names nothing", "diff --git a/x y b/z w\n", {{"", "", {}}}},
      {"a combined section starts a file whose hunks are not taken",
       git_head + "@@ -1 +1 @@\n-a\n+b\ndiff --cc two.go\nindex 1,2..3\n--- a/two.go\n+++ b/two.go\n"
                  "@@@ -1,1 -1,1 +1,2 @@@\n- a\n -b\n++c\n--- x\n+++ y\n",
       {{"x.go", "x.go", {1}}, {"two.go", "two.go", {}}}},
      {"line counters stop at the largest number",
       git_head + "@@ -4294967295 +4294967295,3 @@\n+a\n+b\n+c\n", {{"x.go", "x.go", {4294967295U}}}},
      {"headers after hunks start the next file of a diff without diff lines",
       "--- a/x.go\t2024-01-01\n+++ b/x.go\t2024-01-01\n@@ -1 +1 @@\n-a\n+b\n"
       "--- a/y.go\t2024-01-01\n+++ b/y.go\t2024-01-01\n@@ -2 +2 @@\n-c\n+d\n",
       {{"x.go", "x.go", {1}}, {"y.go", "y.go", {2}}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_unified_diff(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().display();
    std::vector<File> files;
    // The result is reduced to the compared fields here, with changed_lines run on each section,
    // so the table covers that function as well as the parser.
    for (const DiffFile& f : parsed->files) files.push_back({f.old_path, f.new_path, changed_lines(f)});
    // Comparing the complete list also catches a section too many or too few, such as hunk content
    // mistaken for a file header.
    EXPECT_EQ(files, c.files) << c.name;
  }
}

// One bad header fails the whole call, even after a well-formed file header, so callers never
// receive a partly parsed diff.
TEST(ParseUnifiedDiff, AMalformedHunkHeaderEndsTheParse) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A header without a new-side range is reported with its full line. Once both ranges are
  // present, the message comes from the range reader and names just the faulty range, so "7"
  // appears bare for lack of its plus sign and the oversized number appears in quotes.
  const Case cases[] = {
      {"--- a/x.go\n+++ b/x.go\n@@ -1\n+a\n", "diff parse error: bad hunk header: @@ -1"},
      {"@@ -1 7 @@\n", "diff parse error: bad hunk range: 7"},
      {"@@ -1,x +1 @@\n", "diff parse error: bad hunk range \"-1,x\""},
      {"@@ -1 +99999999999 @@\n", "diff parse error: bad hunk range \"+99999999999\""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_unified_diff(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().display(), c.error);
  }
}

}  // namespace
}  // namespace tavro::query::diff
