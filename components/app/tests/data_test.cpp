/*
 * Exercises the library's read operations, settings and text helpers against a small store whose
 * rows are written by hand. The fixture makes a fresh home for each test and seeds it, and the
 * tests then change rows through sql() and call the operations, which open the default store
 * themselves. Because an operation fails while the store is held open elsewhere, a test that opens
 * it directly must close it before calling one. The helpers that need no store are tested on plain
 * values, and the last test runs the built indexer on a real repository in place of the seeded
 * rows.
 */
#include "tavro/app/data.hpp"
#include "tavro/app/overview.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <atomic>
#include <thread>

#include "tavro/store/db.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/testing/git.hpp"
#include "tavro/testing/home.hpp"
#include "tavro/testing/store.hpp"

namespace fs = std::filesystem;
using namespace tavro::app;

namespace {

// CRLF lines before the function shift decoded lengths against stored bytes.
//   raw line starts: 0 11 13 15 17 29 35, end 38
const std::string kCrlf = "package a\r\n\r\n\r\n\r\nfunc A() {\r\n\tB()\r\n}\r\n";
// Invalid UTF-8 on the first line: g starts at raw byte 9, on line 2.
const std::string kBad = "x = '\xff\xfe'\ndef g():\n    pass\n";
// c covers bytes 0 to 9 and d covers 10 to 24. The text ends without a newline, so the last line
// is closed by the end of the text.
const std::string kNoNewline = "fn c() {}\nfn d() { c() }";
// Seeded under its absolute path, unlike the other files, so lookups by a relative path have to
// try both forms.
const std::string kAbs = "export function t() {}\n";

std::string hash(const std::string& bytes) { return tavro::sha256::hex_digest(bytes); }

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// can be read back as soon as this returns. Binary mode keeps the CRLF and invalid bytes as given.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Project 1 has its root in a real directory below the temporary home, so freshness tests can put
// files there. Projects 2 and 3 exist only as rows whose roots differ by a trailing slash, and
// tests use id 99 for a project that is not there.
class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_home_.emplace("data");
    home_ = temp_home_->home();
    root_ = home_ / "repo";
    fs::create_directories(root_);
    // Seeding comes last because it stores root_ as the root of project 1 and as part of the path
    // of abs.ts.
    seed();
  }
  void TearDown() override { temp_home_.reset(); }

  void sql(const std::string& text, const tavro::store::Params& params = {}) {
    tavro::testing::exec_in_default_store(text, params);
  }

  // Writes the file row and the content row that share one hash. An empty language is stored as
  // NULL, and line_count is 3 whatever the bytes are, so expected line numbers must come from the
  // content and not from that column.
  void add_file(const std::string& path, const std::string& bytes, const std::string& language,
                std::optional<std::string> stored_hash = std::nullopt) {
    const std::string h = stored_hash ? *stored_hash : hash(bytes);
    sql("INSERT INTO files(project_id, path, content_hash, language) VALUES (1, $1, $2, $3)",
        {path, h, language.empty() ? std::nullopt : std::optional(language)});
    // Files with equal bytes share one content row, so a second insert of the same hash has to
    // pass quietly.
    sql("INSERT INTO file_contents(project_id, content_hash, content, size, line_count) VALUES (1, $1, $2, $3, 3) "
        "ON CONFLICT DO NOTHING",
        {h, tavro::store::Blob{bytes}, bytes.size()});
  }

  void seed() {
    sql("INSERT INTO projects(id, name, root_path) VALUES (1, 'p', $1), (2, 'q', '/repo'), (3, 'r', '/repo/')",
        {root_.string()});
    // Branch 10 has the later indexed_at and so counts as the current one. Branch 11 exists to
    // hold a symbol that the current branch lacks.
    sql("INSERT INTO branches(id, project_id, name, indexed_at) VALUES (10, 1, 'main', 100), (11, 1, 'old', 50)");
    sql("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'a')");
    add_file("a.go", kCrlf, "go");
    add_file("bad.py", kBad, "python");
    add_file("nonl.rs", kNoNewline, "");
    add_file((root_ / "abs.ts").string(), kAbs, "typescript");
    sql("INSERT INTO symbols(id, project_id, package_id, object_path, name, display_name, kind, body_hash, doc) VALUES "
        "(1, 1, 1, 'a.A', 'A', '', 'function', 'h1', 'does A'), (2, 1, 1, 'a.B', 'B', 'B()', 'function', '', NULL), "
        "(3, 1, 1, 'r.c', 'c', NULL, 'function', '', NULL), (4, 1, 1, 'r.d', 'd', NULL, 'function', '', NULL), "
        "(5, 1, 1, 'p.g', 'g', NULL, 'function', '', NULL)");
    sql("INSERT INTO branch_symbols(branch_id, project_id, symbol_id, rel_path, start_byte, end_byte) VALUES "
        "(10, 1, 1, 'a.go', 17, 38), (10, 1, 2, 'a.go', 29, 35), (10, 1, 3, 'nonl.rs', 0, 9), "
        "(11, 1, 4, 'nonl.rs', 10, 24), (10, 1, 5, 'bad.py', 9, 30)");
    // Only A and c get scores, so the other symbols show what a missing row yields. The rank 1.7
    // is out of range on purpose for the heat test.
    sql("INSERT INTO scores(symbol_id, project_id, combined_score, coupling_rank) VALUES (1, 1, 1.0, 0.5), "
        "(3, 1, 0.2, 1.7)");
    sql("INSERT INTO local_symbol_metrics(project_id, body_hash, side_effect_score) VALUES (1, 'h1', 0.25)");
    // Site offsets are the calls' start bytes in the file: A calls B on line 6
    // (raw byte 30) and c twice; d calls B.
    sql("INSERT INTO calls_resolved(project_id, caller_id, callee_id, site_offset) VALUES "
        "(1, 1, 2, 30), (1, 1, 3, 33), (1, 1, 3, 22), (1, 4, 2, 11), (1, 1, 2, 0)");
  }

  std::optional<tavro::testing::TempHome> temp_home_;
  fs::path home_;
  fs::path root_;
};

// The starts hold one entry per line plus the text length at the end: "a\nb\r\n" gives 0 and 2 for
// its lines and 5 for the end. A final newline adds no empty line. The invalid byte decodes to a
// three-byte replacement character, yet the starts stay at 0 and 2 because they count stored
// bytes.
TEST(Lines, SplitAndStartsFollowTheStoredBytes) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    std::vector<std::uint64_t> starts;
  };
  const std::vector<Case> cases = {
      {"", {}, {0}},
      {"\n", {""}, {0, 1}},
      {"a\nb\r\n", {"a", "b"}, {0, 2, 5}},
      {"a\n\nb", {"a", "", "b"}, {0, 2, 3, 5}},
      {"\xff\n", {"\xEF\xBF\xBD"}, {0, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.bytes), c.lines) << c.bytes;
    EXPECT_EQ(compute_byte_starts(c.bytes), c.starts) << c.bytes;
  }
  // Two lines, with 9 as the end of the text. Byte 9 itself still belongs to the last line, index
  // 1, while 12 lies past the end and gives index 2.
  const std::vector<std::uint64_t> starts = {0, 4, 9};
  for (auto [byte, index] : std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 0}, {3, 0}, {4, 1}, {9, 1}, {12, 2}})
    EXPECT_EQ(line_index_of(starts, byte), index) << byte;
}

// Three lines start at 0, 4 and 9, and the text ends at 14. A range touches a line when it covers
// at least one of its bytes, and a line keeps the larger of its old and new values.
TEST(Heat, PaintKeepsTheLargestValueInsideTheRange) {
  const std::vector<std::uint64_t> starts = {0, 4, 9, 14};
  std::vector<float> v(3, 0.0F);
  paint_byte_range(v, starts, 14, 0, 4, 0.5F);  // ends at a line start: one line
  EXPECT_EQ(v, (std::vector<float>{0.5F, 0, 0}));
  // Bytes 2 to 10 reach all three lines; the first keeps its 0.5 because 0.4 is smaller.
  paint_byte_range(v, starts, 14, 2, 10, 0.4F);
  EXPECT_EQ(v, (std::vector<float>{0.5F, 0.4F, 0.4F}));
  paint_byte_range(v, starts, 14, 14, 40, 1.0F);  // starts at the end of the text
  paint_byte_range(v, starts, 14, 0, 14, 0.0F);
  EXPECT_EQ(v, (std::vector<float>{0.5F, 0.4F, 0.4F}));
}

// A root matches only up to a slash: /repo is not a prefix of /repository/x. Where there is no
// other form, because the path lies outside the root or the project is unknown, the given path
// comes back in both places.
TEST_F(DataTest, PathFormsCompareWholeComponents) {
  // These two helpers take an open store, unlike the operations that open it themselves.
  auto s = tavro::store::Store::open_default();
  ASSERT_TRUE(s);
  struct Case {
    std::int64_t project;
    std::string path, other;
  };
  for (const auto& c : std::vector<Case>{{2, "/repo/src/a.go", "src/a.go"},
                                         {2, "src/a.go", "/repo/src/a.go"},
                                         {2, "/other/b.go", "/other/b.go"},
                                         {2, "/repository/x", "/repository/x"},
                                         {99, "/repo/src/a.go", "/repo/src/a.go"}}) {
    const PathPair pair = path_query_pair(*s, c.project, c.path);
    EXPECT_EQ(pair.given, c.path);
    EXPECT_EQ(pair.other, c.other) << c.path;
  }
  // Project 3 stores its root as "/repo/", which must act like "/repo". The root itself stays as
  // given, even with extra slashes, because nothing would be left of it as a relative path.
  for (auto [project, path, expected] : std::vector<std::tuple<std::int64_t, std::string, std::string>>{
           {3, "/repo/src/a.go", "src/a.go"},
           {3, "/repo", "/repo"},
           {3, "/repo///", "/repo///"},
           {2, "/repository/x", "/repository/x"},
           {99, "/repo/a", "/repo/a"}})
    EXPECT_EQ(relativize_to_project(*s, project, path), expected) << path;
}

TEST_F(DataTest, TreeSourcesAndSymbolsComeFromStoredRows) {
  auto tree = file_tree(1);
  ASSERT_TRUE(tree) << tree.error().display();
  ASSERT_EQ(tree->size(), 4U);
  // The absolute path comes first because '/' sorts before the letters that begin the other paths.
  EXPECT_EQ((*tree)[0].path, (root_ / "abs.ts").string());
  EXPECT_EQ((*tree)[3].path, "nonl.rs");
  // The NULL language reads as an empty string here, while language_breakdown names the same file
  // "other".
  EXPECT_EQ((*tree)[3].language, "");

  // a.go is stored relative and asked for by its absolute path; abs.ts below is the reverse case.
  auto crlf = file_source(1, (root_ / "a.go").string());
  ASSERT_TRUE(crlf && *crlf);
  EXPECT_EQ((*crlf)->lines, (std::vector<std::string>{"package a", "", "", "", "func A() {", "\tB()", "}"}));
  EXPECT_EQ((*crlf)->language, "go");
  EXPECT_EQ((*crlf)->encoding, "utf8");
  auto abs = file_source(1, "abs.ts");
  ASSERT_TRUE(abs && *abs);
  EXPECT_EQ((*abs)->lines, std::vector<std::string>{"export function t() {}"});
  // A path that is not stored is a successful call with no value, so callers must check both the
  // result and the optional inside it.
  auto missing = file_source(1, "nope.go");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto outline = file_outline(1, "a.go");
  ASSERT_TRUE(outline);
  ASSERT_EQ(outline->size(), 2U);
  EXPECT_EQ((*outline)[0].display_name, "A");  // empty display name falls back to the name
  EXPECT_EQ((*outline)[0].combined_score, 1.0);
  EXPECT_EQ((*outline)[0].doc, "does A");
  EXPECT_EQ((*outline)[1].display_name, "B()");
  EXPECT_FALSE((*outline)[1].combined_score);

  auto primary = primary_symbol_for_file(1, "a.go");
  ASSERT_TRUE(primary);
  EXPECT_EQ(*primary, "a.A");

  auto langs = language_breakdown(1);
  ASSERT_TRUE(langs);
  ASSERT_EQ(langs->size(), 4U);
  // The four languages have one file each, and the tie falls in name order: go, other, python,
  // typescript.
  EXPECT_EQ((*langs)[1].language, "other");

  auto symbols = project_symbols(1);
  ASSERT_TRUE(symbols);
  ASSERT_EQ(symbols->size(), 5U);
  EXPECT_EQ((*symbols)[3].relative_path, "");  // d has no row on the current branch

  // Lines of symbols after CRLF lines and invalid UTF-8 come from stored bytes.
  for (auto [qname, line] : std::vector<std::pair<std::string, std::uint32_t>>{{"a.B", 6}, {"p.g", 2}, {"r.c", 1}}) {
    auto loc = resolve_symbol(1, qname);
    ASSERT_TRUE(loc && *loc) << qname;
    EXPECT_EQ((*loc)->line, line) << qname;
  }
  auto none = resolve_symbol(1, "no.such");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto counts = summary(1);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->files, 4U);
  EXPECT_EQ(counts->packages, 1U);
  EXPECT_EQ(counts->symbols, 5U);
  EXPECT_EQ(counts->calls, 5U);
  // An unknown project counts as empty and is not an error.
  auto empty = summary(99);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->files + empty->symbols + empty->calls, 0U);
}

// Calls keep file bytes, the root and the branch between them; every change of
// the store, even one that keeps a content hash, is seen by the next call.
TEST_F(DataTest, KeptReadsFollowEveryChangeOfTheStore) {
  // The "(none)" marker keeps a file that is not stored apart from one that is stored but has no
  // lines.
  auto lines_of = [&](const std::string& path) {
    auto src = file_source(1, path);
    EXPECT_TRUE(src) << src.error().display();
    return src && *src ? (*src)->lines : std::vector<std::string>{"(none)"};
  };
  // These three calls read the content, root and branch once, so there are kept entries that the
  // changes below must make stale.
  EXPECT_EQ(lines_of("a.go").size(), 7U);
  ASSERT_EQ(file_line_scores(1, "a.go", 3)->size(), 7U);
  EXPECT_EQ(file_outbound_calls(1, "a.go")->size(), 3U);

  // The hash column stays the same while the bytes change. Entries looked up by hash alone would
  // return the old text, so only the check of the store's state can make the next call read again.
  sql("UPDATE file_contents SET content = $1 WHERE content_hash = $2",
      {tavro::store::Blob{"package b\n"}, hash(kCrlf)});
  EXPECT_EQ(lines_of("a.go"), std::vector<std::string>{"package b"});
  EXPECT_EQ(*file_line_scores(1, "a.go", 3), std::vector<float>{0.0F});  // the symbols lie past the text
  EXPECT_EQ(resolve_symbol(1, "a.B").value()->line, 2U);  // past the last line

  EXPECT_EQ(file_outline(1, "a.go")->size(), 2U);
  // The first outline call used branch 10. The inserted branch is newer and has no symbol rows, so
  // an empty outline proves that the branch was looked up again.
  sql("INSERT INTO branches(id, project_id, name, indexed_at) VALUES (12, 1, 'new', 200)");
  EXPECT_TRUE(file_outline(1, "a.go")->empty());

  EXPECT_EQ(lines_of("abs.ts"), std::vector<std::string>{"export function t() {}"});
  // abs.ts is found by joining its relative path to the root. With another root the joined path
  // matches no stored row.
  sql("UPDATE projects SET root_path = '/elsewhere' WHERE id = 1");
  EXPECT_EQ(lines_of("abs.ts"), std::vector<std::string>{"(none)"});
}

TEST_F(DataTest, HeatPerLineOnEachAxis) {
  sql("INSERT INTO code_regions(id, project_id, branch_id, symbol_id, rel_path, region_key, kind, start_byte, end_byte) "
      "VALUES (1, 1, 10, 1, 'a.go', 'r', 'if', 29, 35)");
  sql("INSERT INTO code_region_scores(region_id, project_id, complexity_score) VALUES (1, 1, 0.9)");
  const float w = 0.32F;
  struct Case {
    std::string path;
    std::uint8_t axis;
    std::vector<float> values;
  };
  // One value is expected per stored line, and zeros where no symbol reaches. Axis 3 follows
  // coupling_rank, 0.5 for A. Axis 5 follows side_effect_score, which is found through A's body
  // hash. A file that is not stored gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"a.go", 0, {0, 0, 0, 0, 0, 0, 0}},
      {"a.go", 1, {0, 0, 0, 0, w, 0.9F, w}},
      {"a.go", 3, {0, 0, 0, 0, 0.5F, 0.5F, 0.5F}},
      {"a.go", 5, {0, 0, 0, 0, 0.25F, 0.25F, 0.25F}},
      {"nonl.rs", 3, {1.0F, 0}},  // 1.7 is clamped; d is on another branch
      {"bad.py", 4, {0, 0, 0}},
      {"nope.go", 1, {}},
  };
  for (const auto& c : cases) {
    auto v = file_line_scores(1, c.path, c.axis);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(*v, c.values) << c.path << " axis " << int(c.axis);
  }
}

// Callers and callees are listed once per symbol, however many sites join them, while outbound
// calls are listed once per site.
TEST_F(DataTest, CallersCalleesAndOutboundCalls) {
  auto callees = callees_for(1, "a.A");
  ASSERT_TRUE(callees);
  // A has two sites for B, at 30 and 0, and two for c, at 33 and 22. Each callee takes its
  // smallest offset, so B at 0 comes before c at 22.
  ASSERT_EQ(callees->size(), 2U);
  EXPECT_EQ((*callees)[0].qname, "a.B");  // site offset 0 orders first
  EXPECT_EQ((*callees)[1].qname, "r.c");
  EXPECT_FLOAT_EQ((*callees)[1].score, 0.2F);
  EXPECT_EQ((*callees)[1].rel_path, "nonl.rs");

  auto callers = callers_for(1, "a.B");
  ASSERT_TRUE(callers);
  ASSERT_EQ(callers->size(), 2U);
  EXPECT_EQ((*callers)[0].qname, "a.A");
  EXPECT_EQ((*callers)[1].qname, "r.d");
  EXPECT_FALSE((*callers)[1].rel_path);  // not on the current branch
  // d has no scores row, which reads as 0.
  EXPECT_EQ((*callers)[1].score, 0.0F);

  auto none = callers_for(1, "no.such");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // B at raw byte 30 sits on line 6 after the CRLF lines; c at bytes 22 and 33.
  auto out = file_outbound_calls(1, "a.go");
  ASSERT_TRUE(out);
  // Both sites of c are listed here. A's row with offset 0 does not appear, and neither does d's
  // call, since d is not in a.go.
  ASSERT_EQ(out->size(), 3U);
  EXPECT_EQ((*out)[0].callee, "r.c");
  EXPECT_EQ((*out)[0].line, 5U);
  EXPECT_EQ((*out)[1].callee, "a.B");
  EXPECT_EQ((*out)[1].line, 6U);
  EXPECT_EQ((*out)[2].callee, "r.c");
  EXPECT_EQ((*out)[2].line, 6U);
}

// The stored hashes are chosen so that a careless read would look right: the files outside the
// root and the symlink's target match their rows exactly. Modified is therefore the proof that
// they were not read.
TEST_F(DataTest, FreshnessReadsOnlyRegularFilesBeneathTheRoot) {
  const std::string outside = "secret\n";
  write(home_ / "outside.txt", outside);
  write(root_ / "a.go", kCrlf);
  write(root_ / "abs.ts", kAbs);
  write(root_ / "nonl.rs", kNoNewline + "!");
  write(root_ / "new.go", "package n\n");
  fs::create_directories(root_ / "dir.go");
  // Opening a FIFO for reading normally blocks until a writer comes, so a check that opened it
  // like a plain file could hang here.
  ASSERT_EQ(mkfifo((root_ / "fifo.go").c_str(), 0600), 0);
  fs::create_symlink(home_ / "outside.txt", root_ / "link.go");
  // dir.go and fifo.go carry the hash of no bytes, so a failed read that was taken for an empty
  // file would wrongly match. nohash.go has a row without a hash, which cannot match its existing
  // file.
  sql("INSERT INTO files(project_id, path, content_hash) VALUES (1, 'gone.go', $1), (1, 'dir.go', $2), "
      "(1, 'fifo.go', $2), (1, '../outside.txt', $3), (1, $4, $3), (1, 'link.go', $3), (1, 'nohash.go', NULL)",
      {hash("x"), hash(""), hash(outside), (home_ / "outside.txt").string()});
  write(root_ / "nohash.go", "");

  // a.go is asked for twice. Results are keyed by path, so twelve requests give eleven entries.
  const std::vector<std::string> paths = {"a.go", "abs.ts", "nonl.rs", "new.go", "gone.go", "dir.go", "fifo.go",
                                          "../outside.txt", (home_ / "outside.txt").string(), "link.go", "nohash.go",
                                          "a.go"};
  auto full = file_statuses_for(1, root_, paths);
  ASSERT_TRUE(full) << full.error().display();
  auto quick = file_statuses_for_quick(1, paths);
  ASSERT_TRUE(quick);
  // Each row holds the path, the full status and the quick status. The quick form answers Indexed
  // for any of these paths that has a row, even for the deleted gone.go; only the full form
  // compares the bytes on disk.
  const std::vector<std::tuple<std::string, FileStatus, FileStatus>> expected = {
      {"a.go", FileStatus::Indexed, FileStatus::Indexed},
      {"abs.ts", FileStatus::Indexed, FileStatus::Indexed},  // stored under its absolute path
      {"nonl.rs", FileStatus::Modified, FileStatus::Indexed},
      {"new.go", FileStatus::NotIndexed, FileStatus::NotIndexed},
      {"gone.go", FileStatus::Modified, FileStatus::Indexed},
      {"dir.go", FileStatus::Modified, FileStatus::Indexed},
      {"fifo.go", FileStatus::Modified, FileStatus::Indexed},
      {"../outside.txt", FileStatus::Modified, FileStatus::Indexed},
      {(home_ / "outside.txt").string(), FileStatus::Modified, FileStatus::Indexed},
      {"link.go", FileStatus::Modified, FileStatus::Indexed},
      {"nohash.go", FileStatus::Modified, FileStatus::Indexed},
  };
  EXPECT_EQ(full->size(), expected.size());
  for (const auto& [path, exact, cheap] : expected) {
    EXPECT_EQ(full->at(path), exact) << path;
    EXPECT_EQ(quick->at(path), cheap) << path;
  }
}

TEST_F(DataTest, SettingsAndIndexStatus) {
  auto unset = get_setting("theme");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
  ASSERT_TRUE(set_setting("theme", "dark"));
  // Setting a key again replaces its value, so the later "light" is read back.
  ASSERT_TRUE(set_setting("theme", "light"));
  auto v = get_setting("theme");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "light");
  auto status = project_index_status(99);
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
}

TEST_F(DataTest, HeldStoreFailsEveryOperationAtOnce) {
  // Stays open until the test body ends, so each operation below meets a store that is already in
  // use. They must report this instead of waiting, or the test would not finish.
  auto held = tavro::store::Store::open_default();
  ASSERT_TRUE(held);
  std::vector<AppError> errors;
  // Generic because the operations return different result types. The ASSERT leaves only the
  // lambda, which also keeps error() from being called on a success.
  auto keep = [&](auto result) {
    ASSERT_FALSE(result);
    errors.push_back(result.error());
  };
  keep(get_setting("theme"));
  keep(summary(1));
  keep(file_tree(1));
  keep(file_source(1, "a.go"));
  keep(file_line_scores(1, "a.go", 1));
  keep(callees_for(1, "a.A"));
  keep(file_outbound_calls(1, "a.go"));
  keep(file_statuses_for(1, root_, {"a.go"}));
  keep(overview_data(1, 25));
  for (const auto& e : errors) {
    EXPECT_TRUE(e.is<AppError::Store>());
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(e.display().rfind("store: ", 0), 0U) << e.display();
  }
}

// A second open within one process is answered as busy, so operations that did not take turns
// would fail here at random. The expected results are read before any thread starts.
TEST_F(DataTest, ThreadsTakeTurnsAndSeeSequentialResults) {
  auto expected_tree = file_tree(1);
  auto expected_calls = file_outbound_calls(1, "a.go");
  ASSERT_TRUE(expected_tree && expected_calls);
  // Threads only count mismatches, and the count is read after all of them are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto tree = file_tree(1);
        auto calls = file_outbound_calls(1, "a.go");
        if (!tree || !calls || tree->size() != expected_tree->size() || calls->size() != expected_calls->size())
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

namespace {

// A signature is either a JSON object or plain source text. In JSON a string parameter is a type
// without a name, other values such as 3 are skipped, and several return types are joined in
// parentheses. Text that looks like JSON but does not parse gives nothing at all.
TEST(Signatures, StructuredAndPlainForms) {
  struct Case {
    std::string signature;
    std::vector<std::pair<std::string, std::string>> params;  // name, type
    std::string returns;
  };
  // Plain text is split at commas outside brackets, so Vec<(u8, u8)> stays one type. An arrow
  // inside the parameter list, as in "impl Fn() -> u8", belongs to the parameter and not to the
  // return type. A word standing alone, like x in "func(x, y int)", is taken as a type without a
  // name.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {R"({"params": ["int", {"name": "x", "type": "u8"}, 3], "returns": ["a", "b"]})", {{"", "int"}, {"x", "u8"}},
       "(a, b)"},
      {R"({"params": [], "returns": ["a"]})", {}, "a"},
      {R"({"params": [], "returns": []})", {}, ""},
      {R"({"params": ["int"],})", {}, ""},
      {"fn f(a: Vec<(u8, u8)>, b: &str) -> bool", {{"a", "Vec<(u8, u8)>"}, {"b", "&str"}}, "bool"},
      {"func(x, y int)", {{"", "x"}, {"y", "int"}}, ""},
      {"()", {}, ""},
      {"f(cb: impl Fn() -> u8, n: u8)", {{"cb", "impl Fn() -> u8"}, {"n", "u8"}}, ""},
      {"function g(s): string", {{"", "s"}}, "string"},
      // A Go method: the receiver is no parameter, Go types stay whole.
      {"func (g *Group) DoChan(key string, fn func() (any, error)) <-chan Result",
       {{"key", "string"}, {"fn", "func() (any, error)"}},
       "<-chan Result"},
      {"func Send(ch chan<- int, done <-chan struct{}, f func(a, b int) error)",
       {{"ch", "chan<- int"}, {"done", "<-chan struct{}"}, {"f", "func(a, b int) error"}},
       ""},
  };
  for (const auto& c : cases) {
    const auto parts = read_signature(c.signature);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : parts.params) got.emplace_back(p.name, p.type_name);
    EXPECT_EQ(got, c.params) << c.signature;
    EXPECT_EQ(parts.returns, c.returns) << c.signature;
  }
}

// A description line may start with a bullet and put the name in backticks, and it may separate
// the name from the text with a colon, a dash or an em dash. The carriage return is not part of
// the description.
TEST(Signatures, ParameterDescriptionsFromDocLines) {
  std::vector<FlowParam> params = {{"path", "string", ""}, {"x", "int", ""}, {"n", "int", ""}};
  read_param_descriptions("Reads.\r\n- `path`: file to read\n* `x` \xE2\x80\x94 the input\nx: other\nn\n", params);
  EXPECT_EQ(params[0].description, "file to read");
  // The first description stays, so the later "x: other" changes nothing.
  EXPECT_EQ(params[1].description, "the input");
  // The line "n" has no separator and so describes nothing.
  EXPECT_EQ(params[2].description, "");
  std::vector<FlowParam> plain = {{"path", "", ""}};
  read_param_descriptions("path - file to read", plain);
  EXPECT_EQ(plain[0].description, "file to read");
}

// Known kinds match in any letter case. An unknown one is shown with its first letter raised and
// the rest lowered, so fooBAR becomes Foobar. The leading space in " type1" is not trimmed, which
// makes it unknown. The last case starts with a sharp s, whose upper case is two letters.
TEST(Siblings, CloneKindLabels) {
  for (auto [kind, label] : std::vector<std::pair<std::string, std::string>>{{"TOKENS", "Type-1"},
                                                                            {"AST", "Type-2"},
                                                                            {"Fragment", "Block"},
                                                                            {"Embedding", "Semantic"},
                                                                            {"fooBAR", "Foobar"},
                                                                            {"", "Sibling"},
                                                                            {" type1", " type1"},
                                                                            {"\xC3\x9Fx", "SSx"}})
    EXPECT_EQ(clone_kind_label(kind), label) << kind;
}

TEST_F(DataTest, FlowGraphListsEachCalleeOnceInCallOrder) {
  // The plain signature supplies names and types, and the doc line then adds the description of
  // path. The same doc comes back below on the self-call.
  sql("UPDATE symbols SET signature_structured = 'func A(path string, n int) error', "
      "doc = '- `path`: where to look' WHERE id = 1");
  sql("UPDATE symbols SET doc = 'does c' WHERE id = 3");
  // A self-edge and a cycle A <-> B.
  sql("INSERT INTO calls_resolved(project_id, caller_id, callee_id, site_offset) VALUES (1, 1, 1, 40), (1, 2, 1, 3)");
  auto g = graph_for_symbol(1, "a.A");
  ASSERT_TRUE(g) << g.error().display();
  ASSERT_TRUE(*g);
  EXPECT_EQ((*g)->display_name, "A");
  EXPECT_EQ((*g)->kind, "function");
  EXPECT_EQ((*g)->returns, "error");
  ASSERT_EQ((*g)->params.size(), 2U);
  EXPECT_EQ((*g)->params[0].description, "where to look");
  std::vector<std::tuple<std::string, std::int64_t, std::optional<std::string>>> calls;
  for (const auto& c : (*g)->calls) calls.emplace_back(c.callee, c.offset, c.doc);
  // Calls are ordered by each callee's first site: B at 0 rather than 30, c at 22 rather than 33,
  // and A itself at 40. B's call back to A is not followed, because the list holds only the direct
  // calls of the selected symbol.
  EXPECT_EQ(calls, (decltype(calls){{"a.B", 0, std::nullopt}, {"r.c", 22, "does c"}, {"a.A", 40, "- `path`: where to look"}}));
  auto none = graph_for_symbol(1, "no.such");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A generated function: 5,000 call sites to 2,000 callees, offsets out of
// order. Each callee is listed once, at its first site, with its doc.
TEST_F(DataTest, FlowGraphOfAGeneratedFunctionWithThousandsOfSites) {
  // Callees get ids 1000 to 2999. Only the even ones have a doc, so a doc attached to the wrong
  // callee would show up.
  sql("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind, doc) "
      "SELECT 1000 + i, 1, 1, 'gen.c' || i, 'c' || i, 'function', CASE WHEN i % 2 = 0 THEN 'doc ' || i END "
      "FROM range(2000) t(i)");
  sql("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind) VALUES (999, 1, 1, 'gen.G', 'G', "
      "'function')");
  // Site k calls callee k % 2000 at offset (k * 7919) % 5000 + 1: distinct offsets.
  sql("INSERT INTO calls_resolved(project_id, caller_id, callee_id, site_offset) "
      "SELECT 1, 999, 1000 + k % 2000, (k * 7919) % 5000 + 1 FROM range(5000) t(k)");
  auto g = graph_for_symbol(1, "gen.G");
  ASSERT_TRUE(g) << g.error().display();
  ASSERT_TRUE(*g);
  // Works out the expected result without the store. Callee 1 is reached from sites 1, 2001 and
  // 4001 at offsets 2920, 920 and 3920, so 920 is its first.
  std::map<std::int64_t, std::int64_t> first;  // callee -> first offset
  for (std::int64_t k = 0; k < 5000; ++k) {
    const std::int64_t offset = (k * 7919) % 5000 + 1;
    auto [it, added] = first.emplace(k % 2000, offset);
    if (!added) it->second = std::min(it->second, offset);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> expected;  // (offset, callee)
  for (auto [callee, offset] : first) expected.emplace_back(offset, callee);
  // Since 7919 and 5000 share no factor, no two sites have the same offset, and sorting by offset
  // leaves one possible order.
  std::sort(expected.begin(), expected.end());
  // Has to be an ASSERT, because the loop below indexes calls by the length of expected.
  ASSERT_EQ((*g)->calls.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const FlowCall& c = (*g)->calls[i];
    const std::int64_t callee = expected[i].second;
    EXPECT_EQ(c.callee, "gen.c" + std::to_string(callee)) << i;
    EXPECT_EQ(c.offset, expected[i].first) << i;
    EXPECT_EQ(c.doc, callee % 2 == 0 ? std::optional("doc " + std::to_string(callee)) : std::nullopt) << i;
  }
}

// A column the statements read, dropped behind the library's back: the
// operations that read it report AppError::Query; counts and sources swallow
// their failures.
TEST_F(DataTest, DroppedColumnsAreQueryErrors) {
  // The tables are rebuilt with their rows but without one column each. The missing language
  // breaks file_tree and language_breakdown; the missing site_offset breaks callees_for and
  // graph_for_symbol.
  sql("CREATE TABLE f2 AS SELECT * EXCLUDE (language) FROM files; DROP TABLE files; ALTER TABLE f2 RENAME TO files");
  sql("CREATE TABLE c2 AS SELECT * EXCLUDE (site_offset) FROM calls_resolved; DROP TABLE calls_resolved; "
      "ALTER TABLE c2 RENAME TO calls_resolved");
  std::vector<std::pair<const char*, std::optional<AppError>>> results;
  auto keep = [&](const char* name, auto result) {
    // A success is recorded as no error, so the loop below can name the operation that should have
    // failed.
    results.emplace_back(name, result ? std::nullopt : std::optional(result.error()));
  };
  keep("file_tree", file_tree(1));
  keep("language_breakdown", language_breakdown(1));
  keep("callees_for", callees_for(1, "a.A"));
  keep("graph_for_symbol", graph_for_symbol(1, "a.A"));
  keep("overview_data", overview_data(1, 25));
  for (const auto& [name, error] : results) {
    ASSERT_TRUE(error) << name;
    EXPECT_TRUE(error->is<AppError::Query>()) << name;
    EXPECT_EQ(error->display().rfind("query: ", 0), 0U) << name << ": " << error->display();
  }
  auto counts = summary(1);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->files, 4U);
  // The source is read first and its failures read as "not stored".
  auto outbound = file_outbound_calls(1, "a.go");
  ASSERT_TRUE(outbound);
  EXPECT_TRUE(outbound->empty());
}

// Without clone groups the clusters come from equal hashes. x.f, y.f and z.f share both hashes,
// while w.f shares only the token hash, so the Type-1 cluster has three members and the Type-2
// cluster has four.
TEST_F(DataTest, SiblingsFromHashesThenCloneGroups) {
  // `func f() {}` in three files: one body-hash cluster of three, selected first.
  sql("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind, body_hash, token_hash) VALUES "
      "(20, 1, 1, 'x.f', 'f', 'function', 'hb', 'ht'), (21, 1, 1, 'y.f', 'f', 'function', 'hb', 'ht'), "
      "(22, 1, 1, 'z.f', 'f', 'function', 'hb', 'ht'), (23, 1, 1, 'w.f', 'f', 'function', 'hx', 'ht')");
  sql("INSERT INTO branch_symbols(branch_id, project_id, symbol_id, rel_path, start_byte, end_byte) VALUES "
      "(10, 1, 20, 'x.go', 0, 11), (10, 1, 21, 'y.go', 0, 11), (10, 1, 22, 'z.go', 0, 11), (10, 1, 23, 'w.go', 0, 1)");
  sql("INSERT INTO scores(symbol_id, project_id, combined_score) VALUES (22, 1, 0.9)");
  auto clusters = siblings_for(1, "y.f");
  ASSERT_TRUE(clusters) << clusters.error().display();
  ASSERT_EQ(clusters->size(), 2U);
  EXPECT_EQ((*clusters)[0].cluster_id, "type1:hb");
  EXPECT_EQ((*clusters)[0].label, "Type-1");
  std::vector<std::string> members;
  for (const auto& m : (*clusters)[0].members) members.push_back(m.qname);
  // The selected symbol comes first, then the others by score: z.f with 0.9 before x.f, which has
  // none.
  EXPECT_EQ(members, (std::vector<std::string>{"y.f", "z.f", "x.f"}));
  EXPECT_EQ((*clusters)[1].label, "Type-2");
  EXPECT_FLOAT_EQ((*clusters)[1].confidence, 0.92F);
  EXPECT_EQ((*clusters)[1].members.size(), 4U);

  // A clone group wins over the hashes, even with only the selected member.
  sql("INSERT INTO clones(project_id, cluster_id, kind, symbol_id, confidence) VALUES "
      "(1, 'c1', 'ast', 21, 0.8), (1, 'c2', 'vec', 21, -1), (1, 'c2', 'vec', 20, -2)");
  auto groups = siblings_for(1, "y.f");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2U);
  EXPECT_EQ((*groups)[0].cluster_id, "c1");
  EXPECT_EQ((*groups)[0].members.size(), 1U);
  EXPECT_FLOAT_EQ((*groups)[0].confidence, 0.8F);
  EXPECT_EQ((*groups)[1].label, "Semantic");
  // Both rows of c2 have a negative confidence, which is raised to 0.
  EXPECT_EQ((*groups)[1].confidence, 0.0F);

  // No hashes and no clones: nothing.
  auto empty = siblings_for(1, "a.B");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace

namespace {

TEST_F(DataTest, GitTabReadsChangesOfEitherPathForm) {
  // Midnight UTC at the start of a day, so one second less falls on the day before.
  constexpr std::int64_t kToday = 20000LL * 86400;
  const std::string abs = (root_ / "a.go").string();
  sql("INSERT INTO temporal_lineages(id, project_id, name) VALUES (1, 1, 'main')");
  sql("INSERT INTO temporal_lineage_ticks(project_id, lineage_id, ord, change_id) VALUES (1, 1, 0, 100)");
  // Each change covers one gap. 100 has a padded hash and an empty author, 101 falls exactly on
  // midnight, 102 has no hash or commit time but has an author time, and 103 has no time at all.
  sql("INSERT INTO temporal_changes(id, project_id, source, git_sha, actor_name, authored_at, committed_at, subject) "
      "VALUES (100, 1, 'git', '  0123456789abcdef  ', '', 1, $1, 'late'), "
      "(101, 1, 'git', 'abc', 'ann', 1, $2, 'midnight'), "
      "(102, 1, 'git', NULL, 'bob', $3, NULL, NULL), "
      "(103, 1, 'git', 'fff', 'cy', NULL, NULL, 'timeless')",
      {kToday - 1, kToday, kToday + 10});
  // Change 101 is recorded under both the relative and the absolute path of a.go and must still
  // count once. The row for other.go must not add anything.
  sql("INSERT INTO temporal_file_changes(project_id, change_id, path, status) VALUES (1, 100, 'a.go', 'M'), "
      "(1, 101, 'a.go', 'M'), (1, 101, $1, 'M'), (1, 102, $1, 'A'), (1, 103, 'a.go', 'M'), "
      "(1, 100, 'other.go', 'M')",
      {abs});
  sql("INSERT INTO git_signals(file_id, project_id, last_author) SELECT id, 1, 'dana' FROM files WHERE path = 'a.go'");

  auto history = project_has_git_history(1);
  ASSERT_TRUE(history);
  EXPECT_TRUE(*history);
  auto no_history = project_has_git_history(99);
  ASSERT_TRUE(no_history);
  EXPECT_FALSE(*no_history);

  // Newest first. The hash is trimmed and cut to eight characters, an empty author reads as none,
  // 102 falls back to its author time, and 103 takes time 0 and so comes last.
  auto commits = file_recent_commits(1, (root_ / "a.go").string(), 30);
  ASSERT_TRUE(commits) << commits.error().display();
  std::vector<std::tuple<std::string, std::optional<std::string>, std::int64_t, std::string>> got;
  for (const auto& c : *commits) got.emplace_back(c.sha, c.author, c.timestamp, c.subject);
  EXPECT_EQ(got, (decltype(got){{"", "bob", kToday + 10, ""},
                                {"abc", "ann", kToday, "midnight"},
                                {"01234567", std::nullopt, kToday - 1, "late"},
                                {"fff", "cy", 0, "timeless"}}));
  // A limit of 0 is valid and gives no commits.
  auto none = file_recent_commits(1, "a.go", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Asks for three days ending with the day that contains the given time, oldest first. The time
  // is one hour into the day, so the last entry must be rounded down to midnight.
  auto activity = file_activity_at(1, (root_ / "a.go").string(), 3, kToday + 3600);
  ASSERT_TRUE(activity);
  ASSERT_EQ(activity->size(), 3U);
  EXPECT_EQ((*activity)[2].day_start, kToday);
  EXPECT_EQ((*activity)[1].day_start, kToday - 86400);
  EXPECT_EQ((*activity)[0].commits, 0U);
  EXPECT_EQ((*activity)[1].commits, 1U);  // 23:59:59 the day before
  EXPECT_EQ((*activity)[2].commits, 2U);  // 00:00:00 today, both path forms once; author time of 102
  auto empty = file_activity_at(1, "a.go", 0, kToday);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto author = file_last_author(1, "a.go");
  ASSERT_TRUE(author);
  EXPECT_EQ(*author, "dana");
  // bad.py is stored but has no signals row, so there is no author and no error.
  auto nobody = file_last_author(1, "bad.py");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
  auto co = file_co_change(1, "a.go", 10);
  ASSERT_TRUE(co);
  EXPECT_TRUE(co->empty());
}

// Members stored with absolute paths below the root are named relative to it.
TEST_F(DataTest, SiblingMembersNameTheirPathsRelativeToTheRoot) {
  sql("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind, body_hash) VALUES "
      "(30, 1, 1, 'x.f', 'f', 'function', 'hb'), (31, 1, 1, 'y.f', 'f', 'function', 'hb'), "
      "(32, 1, 1, 'z.f', 'f', 'function', 'hb')");
  sql("INSERT INTO branch_symbols(branch_id, project_id, symbol_id, rel_path, start_byte, end_byte) VALUES "
      "(10, 1, 30, $1, 0, 11), (10, 1, 31, 'y/f.go', 0, 11), (10, 1, 32, '/elsewhere/z.go', 0, 11)",
      {(root_ / "x" / "f.go").string()});
  auto clusters = siblings_for(1, "x.f");
  ASSERT_TRUE(clusters) << clusters.error().display();
  ASSERT_EQ(clusters->size(), 1U);
  std::map<std::string, std::string> paths;
  // The "-" marks a member without a path, so a lost path would differ from all the expected ones.
  for (const auto& m : (*clusters)[0].members) paths[m.qname] = m.rel_path.value_or("-");
  // Only the path below the root is shortened. One that is already relative stays as it is, and
  // one outside the root stays absolute.
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"x.f", "x/f.go"}, {"y.f", "y/f.go"}, {"z.f", "/elsewhere/z.go"}}));
}

// The index stores absolute paths: the file is found by its relative path
// too, and the other files come back relative to the project root.
TEST_F(DataTest, CoChangingFilesByEitherPathFormComeBackRelative) {
  const std::string abs = (root_ / "abs.ts").string();
  // abs.ts is the first file of this pair and the second file of the next one, so both sides of a
  // pair have to be searched.
  sql("INSERT INTO co_change_pairs(project_id, file_a_id, file_b_id, co_changes, last_seen, score) "
      "SELECT 1, a.id, b.id, 2, 77, 0.5 FROM files a, files b WHERE a.path = $1 AND b.path = 'a.go'",
      {abs});
  sql("INSERT INTO co_change_pairs(project_id, file_a_id, file_b_id, co_changes, last_seen, score) "
      "SELECT 1, a.id, b.id, 2, NULL, 0.9 FROM files a, files b WHERE a.path = 'bad.py' AND b.path = $1",
      {abs});
  for (const std::string& asked : {std::string("abs.ts"), abs}) {
    auto co = file_co_change(1, asked, 10);
    ASSERT_TRUE(co) << co.error().display();
    ASSERT_EQ(co->size(), 2U) << asked;
    // The co-change counts are equal, and bad.py with score 0.9 comes before a.go with 0.5. Its
    // NULL last_seen stays none.
    EXPECT_EQ((*co)[0].path, "bad.py");
    EXPECT_EQ((*co)[0].last_seen, std::nullopt);
    EXPECT_EQ((*co)[1].path, "a.go");
    EXPECT_EQ((*co)[1].last_seen, std::optional<std::int64_t>(77));
  }
  // In the other direction, the stored absolute path of the partner comes back relative.
  auto from_relative = file_co_change(1, "a.go", 10);
  ASSERT_TRUE(from_relative);
  ASSERT_EQ(from_relative->size(), 1U);
  EXPECT_EQ((*from_relative)[0].path, "abs.ts");
  auto unknown = file_co_change(1, "gone.ts", 10);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

}  // namespace

namespace {

// The real index run on a small repository: a CRLF source keeps its symbols
// on their true lines.
TEST(IndexedProject, LinesAndFreshnessAfterARealIndexRun) {
  const fs::path tavro = fs::path(TAVRO_BINARY_DIR) / "programs" / "tavro" / "tavro";
  // The test needs the built program and is skipped, not failed, when the program is absent.
  if (!fs::exists(tavro)) GTEST_SKIP() << "tavro is not built at " << tavro;
  const tavro::testing::TempHome temp_home("indexed", "home");
  const fs::path repo = temp_home.root() / "repo";
  write(repo / "go.mod", "module example.com/m\n\ngo 1.19\n");
  write(repo / "m/a.go", "package m\r\n\r\n// Helper helps.\r\nfunc Helper() int {\r\n\treturn 1\r\n}\r\n\r\n"
                         "func Caller() int {\r\n\treturn Helper()\r\n}\r\n");
  ASSERT_EQ(tavro::testing::init_and_commit(repo, {}, {.message = "one", .branch = "main"}).status, 0);
  // The single quotes keep paths with spaces whole in the shell. The indexer runs as a separate
  // process and must have finished before the store is opened below.
  ASSERT_EQ(std::system(("'" + tavro.string() + "' index '" + repo.string() + "' >/dev/null 2>&1").c_str()), 0);

  std::int64_t id = 0;
  {
    // The block closes the store before project_symbols is called, which would otherwise find it
    // in use.
    auto s = tavro::store::Store::open_default();
    ASSERT_TRUE(s) << s.error().display();
    auto found = s->project_id_for(repo);
    ASSERT_TRUE(found && *found);
    id = **found;
  }
  auto symbols = project_symbols(id);
  ASSERT_TRUE(symbols);
  std::map<std::string, std::uint32_t> lines;
  for (const auto& sym : *symbols) {
    auto loc = resolve_symbol(id, sym.object_path);
    ASSERT_TRUE(loc && *loc) << sym.object_path;
    // Symbols without a line are left out of the map. Looking up an absent name below then yields
    // 0 and fails the check.
    if ((*loc)->line) lines[sym.display_name] = *(*loc)->line;
  }
  EXPECT_EQ(lines["Helper"], 4U);
  EXPECT_EQ(lines["Caller"], 8U);

  // The run stores absolute paths; the walker's relative paths find them.
  write(repo / "m/b.go", "package m\n");
  write(repo / "new.go", "package m\n");
  auto before = file_statuses_for(id, repo, {"m/a.go", "m/b.go"});
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(before->at("m/a.go"), FileStatus::Indexed);
  EXPECT_EQ(before->at("m/b.go"), FileStatus::NotIndexed);
  // The row still holds the hash of the first text, so the same path changes from Indexed to
  // Modified.
  write(repo / "m/a.go", "package m\n");
  auto after = file_statuses_for(id, repo, {"m/a.go", "new.go"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("m/a.go"), FileStatus::Modified);
  EXPECT_EQ(after->at("new.go"), FileStatus::NotIndexed);
}

}  // namespace
