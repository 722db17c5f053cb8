// Reviewing a diff against a seeded index: file matching, placing changed
// lines on the innermost symbol, the risk-ordered cap and impacts computed
// from the touched rows.

#include <gtest/gtest.h>

#include "query_fixture.hpp"
#include "tavro/query/diff.hpp"

namespace tavro::query::diff {
namespace {

using testing::QueryTest;

// Seeds files, contents and scores on top of the shared query fixture and wraps the call under
// test, so that each test states just its layout and its diff.
class DiffReviewTest : public QueryTest {
 protected:
  // A files row with stored content.
  void content_file(const std::string& path, const std::string& content) {
    // The hash is built before the next statement advances the id, which makes it different for
    // every call, even for files with equal content. Both inserts use it, and it is the link from
    // a file row to its content.
    const std::string hash = "h" + std::to_string(next_id_);
    exec("INSERT INTO files (id, project_id, path, content_hash) VALUES ($1, $2, $3, $4)",
         {next_id_++, project_, path, hash});
    // The line count is stored as 0 even for files of ten lines, so the placements expected below
    // cannot rest on it.
    exec("INSERT INTO file_contents (project_id, content_hash, content, size, line_count) "
         "VALUES ($1, $2, $3::BLOB, $4, 0)",
         {project_, hash, content, content.size()});
  }
  void risk(std::int64_t symbol_id, double value) {
    exec("INSERT INTO scores (symbol_id, project_id, risk) VALUES ($1, $2, $3)", {symbol_id, project_, value});
  }
  // A cap of zero does not mean an empty result: the tests that leave it at the default expect
  // every touched symbol and no truncation.
  Expected<DiffReview, QueryError> review(const std::string& text, std::uint32_t max_symbols = 0) {
    return diff_review(store(), text, {.project_id = project_, .max_symbols = max_symbols, .depth = 0});
  }
  // Builds a section that replaces one line by one line, so both sides carry the same number and
  // the omitted counts mean 1. There is no "diff --git" line; when several sections are joined,
  // the "---" header after a finished hunk is what starts the next file.
  static std::string change(const std::string& path, std::uint32_t line) {
    const std::string n = std::to_string(line);
    return "--- a/" + path + "\n+++ b/" + path + "\n@@ -" + n + " +" + n + " @@\n-old\n+new\n";
  }
};

// Keeps the order of the result, so comparisons against it check the sorting as well as the
// membership.
std::vector<std::string> qnames(const DiffReview& review) {
  std::vector<std::string> out;
  for (const auto& s : review.symbols) out.push_back(s.symbol.qname());
  return out;
}

TEST_F(DiffReviewTest, AChangedLineHitsTheInnermostSymbolWithItsMetricsRiskAndChurn) {
  // Ten lines of eleven bytes: line n starts at byte 11 * (n - 1).
  std::string content;
  for (int i = 0; i < 10; ++i) content += "0123456789\n";
  content_file("pkg/shop.py", content);
  const auto pkg = package("pkg.shop");
  const auto type = symbol(pkg, "Cart", {.kind = "type"});
  const auto method = symbol(pkg, "total", {.receiver = "Cart", .kind = "method", .body_hash = "b-total"});
  const auto tail = symbol(pkg, "tail");
  // The type's bytes 0 to 60 enclose the method's 22 to 50. A line starting at byte 22 therefore
  // lies in both, and the narrower range has to win.
  place(type, "pkg/shop.py", 0, 60);
  place(method, "pkg/shop.py", 22, 50);
  place(tail, "pkg/shop.py", 99, 110);
  risk(method, 0.625);
  // Metrics are stored under the body hash, not the symbol id, so this row reaches the method
  // through the "b-total" it was created with.
  exec("INSERT INTO local_symbol_metrics (project_id, body_hash, cyclomatic, cognitive, lines_effective) "
       "VALUES ($1, 'b-total', 4, 6, 9)",
       {project_});
  // Churn is recorded for the file; the 7 expected on the method below is the value of the file it
  // is placed in.
  exec("INSERT INTO git_signals (file_id, project_id, changes_90d) SELECT id, project_id, 7 FROM files "
       "WHERE path = 'pkg/shop.py'");

  // Line 3 starts at byte 22 (inside the method and the type), line 6 at
  // byte 55 (the type only), line 8 at 77 (nothing); line 40 lies past the
  // end, at the content length 110, where the tail symbol ends.
  auto result = review(change("pkg/shop.py", 3) + "@@ -6 +6 @@\n-a\n+b\n@@ -8 +8 @@\n-a\n+b\n@@ -40 +40 @@\n+z\n");
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->files.size(), 1U);
  const DiffFileImpact& file = result->files[0];
  EXPECT_EQ(file.indexed_path, "pkg/shop.py");
  EXPECT_EQ(file.changed_lines, (std::vector<std::uint32_t>{3, 6, 8, 40}));
  EXPECT_EQ(file.touched_symbols,
            (std::vector<std::string>{"pkg.shop.Cart", "pkg.shop.Cart.total", "pkg.shop.tail"}));
  ASSERT_EQ(qnames(*result), (std::vector<std::string>{"pkg.shop.Cart", "pkg.shop.Cart.total", "pkg.shop.tail"}));
  const DiffSymbolImpact& hit = result->symbols[1];
  EXPECT_EQ(hit.changed_lines, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(result->symbols[0].changed_lines, (std::vector<std::uint32_t>{6}));
  EXPECT_EQ(result->symbols[2].changed_lines, (std::vector<std::uint32_t>{40}));
  EXPECT_EQ(hit.file, "pkg/shop.py");
  EXPECT_EQ(hit.cyclomatic, 4);
  EXPECT_EQ(hit.cognitive, 6);
  EXPECT_EQ(hit.lines_effective, 9);
  EXPECT_EQ(hit.symbol.metrics.cyclomatic, 4);
  EXPECT_EQ(hit.churn_changes_90d, 7);
  EXPECT_DOUBLE_EQ(hit.risk, 0.625);
  EXPECT_FALSE(result->truncated);
}

TEST_F(DiffReviewTest, DiffPathsMatchIndexedPathsLiterallyExactlyOrAsAWholeSuffix) {
  // Each path is a near miss or a rival for a case below. "lib/xzy.go" would match "x_y.go" if the
  // underscore were a wildcard, "pkg/mysrc/b.go" ends in "src/b.go" but not at a slash, and
  // "sub/exact.go" has a valid suffix yet must lose to the exact path.
  for (const char* path : {"lib/xzy.go", "pkg/src/a.go", "pkg/mysrc/b.go", "deep/er/src/b.go", "er/src/b.go",
                           "exact.go", "sub/exact.go"}) {
    content_file(path, "");
  }
  struct Case {
    const char* diff_path;
    const char* indexed;  // empty: skipped as "file <path>"
  };
  const Case cases[] = {
      {"x_y.go", ""},          // "_" is no wildcard
      {"%", ""},               // nor is "%"
      {"src/a.go", "pkg/src/a.go"},
      {"src/b.go", "er/src/b.go"},  // the shortest of several suffix matches
      {"exact.go", "exact.go"},
      {"../exact.go", ""},
      {"/tmp/exact.go", ""},
  };
  std::string text;
  // All cases go into one diff, so section i of the result belongs to case i. This needs skipped
  // files to keep their place in the list, which the size check below guards before any indexing.
  for (const Case& c : cases) text += change(c.diff_path, 1);
  auto result = review(text);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->files.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(result->files[i].path, c.diff_path);
    EXPECT_EQ(result->files[i].indexed_path, c.indexed) << c.diff_path;
    // Tests the first character: an empty expected path starts with the terminator, which is
    // false, and so selects the skip message.
    EXPECT_EQ(result->files[i].skipped, *c.indexed ? "" : std::string("file ") + c.diff_path) << c.diff_path;
  }
}

TEST_F(DiffReviewTest, TheCapKeepsTheRiskiestSymbolsInAscendingId) {
  content_file("m.go", std::string(5, '\n') + "x");
  const auto pkg = package("m");
  // The three highest are 0.9, 0.7 and 0.5, for F0, F3 and F2. Risk decides who stays, then the
  // survivors are put back in id order, giving F0, F2, F3.
  const double risks[] = {0.9, 0.1, 0.5, 0.7, 0.3};
  std::string text;
  for (int i = 0; i < 5; ++i) {
    const auto id = symbol(pkg, "F" + std::to_string(i));
    place(id, "m.go", i, i);  // line i + 1 starts at byte i
    risk(id, risks[i]);
    text += "@@ -" + std::to_string(i + 1) + " +" + std::to_string(i + 1) + " @@\n-a\n+b\n";
  }
  auto result = review("--- a/m.go\n+++ b/m.go\n" + text, 3);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(qnames(*result), (std::vector<std::string>{"m.F0", "m.F2", "m.F3"}));
  // The cap applies to the list of symbol impacts; the file still names all five symbols it
  // touches.
  EXPECT_EQ(result->files[0].touched_symbols.size(), 5U);
  EXPECT_TRUE(result->truncated);
}

TEST_F(DiffReviewTest, TwinsSharingAQualifiedNameEachGetTheirOwnImpact) {
  content_file("plat/open_linux.go", "func Open() {}\n");
  content_file("plat/open_windows.go", "func Open() {}\n");
  const auto pkg = package("plat");
  // Both rows have the same package and name and differ in body hash and file, so a lookup of
  // callers by qualified name could not tell them apart.
  const auto linux = symbol(pkg, "Open", {.body_hash = "linux-body"});
  const auto windows = symbol(pkg, "Open", {.body_hash = "windows-body"});
  place(linux, "plat/open_linux.go", 0, 14);
  place(windows, "plat/open_windows.go", 0, 14);
  call(symbol(pkg, "OnLinux"), linux);
  call(symbol(pkg, "OnWindows"), windows);

  auto result = review(change("plat/open_windows.go", 1));
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->symbols.size(), 1U);
  EXPECT_EQ(result->symbols[0].symbol.id, windows);
  // OnLinux calls the other twin, so its presence here would mean the impact was computed from the
  // name instead of the touched row.
  EXPECT_EQ(testing::names_of(result->symbols[0].impact.direct_callers), (std::vector<std::string>{"OnWindows"}));
}

TEST_F(DiffReviewTest, FilesStoredFarApartAmongManyOthersEachGetTheirOwnContent) {
  // Contents are read in parts by row position: files between thousands of
  // other stored contents must still place their lines on their own bytes. Ten lines of eleven bytes per file; the symbol
  // spans lines 3 to 5, so line 3 misses it when the content is lost.
  const auto filler = [&](int rows) {
    // Adds content rows that no file refers to. Their hashes are numbered from the current id, and
    // moving the id on by the row count keeps the next batch from repeating them.
    exec("INSERT INTO file_contents (project_id, content_hash, content, size, line_count) "
         "SELECT $1, 'filler' || (i + $2), 'x'::BLOB, 1, 0 FROM range($3) t(i)",
         {project_, next_id_, rows});
    next_id_ += rows;
  };
  std::string content;
  for (int i = 0; i < 10; ++i) content += "0123456789\n";
  const auto pkg = package("spread");
  std::string text;
  std::vector<std::string> expected;
  // Counting from the first filler row as 0, the seven contents land at positions 5, 3006, 3008,
  // 5056, 9157, 11206 and 11207, which covers direct neighbours as well as distances of several
  // thousand rows.
  const int gaps[] = {5, 3000, 1, 2047, 4100, 2048, 0};
  for (std::size_t k = 0; k < std::size(gaps); ++k) {
    filler(gaps[k]);
    const std::string path = "spread/f" + std::to_string(k) + ".go";
    content_file(path, content);
    const std::string name = "inner" + std::to_string(k);
    place(symbol(pkg, name), path, 22, 50);
    text += change(path, 3);
    expected.push_back("spread." + name);
  }
  auto result = review(text);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->files.size(), std::size(gaps));
  for (std::size_t k = 0; k < std::size(gaps); ++k) {
    EXPECT_EQ(result->files[k].touched_symbols, (std::vector<std::string>{expected[k]})) << k;
  }

  // A part that cannot be read fails the review, on whichever thread it ran.
  exec("ALTER TABLE file_contents DROP COLUMN content");
  // The same diff succeeded just before, so the dropped column is the one thing that can make this
  // call fail.
  auto failed = review(text);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get<QueryError::Storage>(), nullptr) << failed.error().display();
}

TEST_F(DiffReviewTest, UnusablePathsAreSkippedAndAnEmptyDiffReadsNothing) {
  auto empty = review("");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->files.empty());
  EXPECT_TRUE(empty->symbols.empty());

  content_file("a.go", "package a\n");
  // The four sections are a deletion, a section with /dev/null on both sides, a path with a NUL
  // byte and a path that is not UTF-8. The explicit length of 6 keeps the NUL and the "x" behind
  // it, which a plain C string would lose.
  auto result = review("--- a/a.go\n+++ /dev/null\n@@ -1 +0,0 @@\n-package a\n"
                       "--- /dev/null\n+++ /dev/null\n" +
                       change(std::string("a.go\0x", 6), 1) +
                       "--- \"a/\\377a.go\"\n+++ \"b/\\377a.go\"\n@@ -1 +1 @@\n-a\n+b\n");
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->files.size(), 4U);
  EXPECT_EQ(result->files[0].indexed_path, "a.go");  // a deleted file under its old path
  // The deletion's "+0,0" range leaves no new-side line, yet the file itself is matched and not
  // skipped.
  EXPECT_TRUE(result->files[0].changed_lines.empty());
  EXPECT_EQ(result->files[1].skipped, "deleted file has no current indexed path");
  EXPECT_EQ(result->files[2].skipped, std::string("file a.go\0x", 11));
  // The literal is split in two because "a" is a hexadecimal digit and would otherwise be read as
  // part of the escape before it.
  EXPECT_EQ(result->files[3].skipped, "file \xEF\xBF\xBD" "a.go");
}

}  // namespace
}  // namespace tavro::query::diff
