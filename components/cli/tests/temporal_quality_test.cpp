// Scoring pieces of historical quality: worker count, paths, exclusion,
// churn, ambiguity and symbol origins.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>
#include <optional>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "index/temporal_quality.hpp"
#include "tavro/enrich/ambiguity.hpp"
#include "tavro/store/session.hpp"
#include "tavro/testing/git.hpp"
#include "tavro/testing/home.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace tavro::cli::temporal_quality {
namespace {

// Without a usable number the count is the smaller of 4 and the processors, with 0 processors
// giving 4. Blanks around a number, a minus sign and overflow all make the value unusable: " 5" on
// 2 processors gives 2. A usable number is not capped by the processors, so "16" on 2 stays 16,
// and "0" is raised to 1.
TEST(HistoricalParseThreads, ValueTable) {
  struct Case {
    const char* value;
    unsigned processors;
    unsigned expected;
  };
  const Case cases[] = {
      {nullptr, 16, 4}, {nullptr, 2, 2}, {nullptr, 0, 4}, {"0", 16, 1},  {"1", 16, 1},  {"+3", 16, 3},
      {"16", 2, 16},    {"x", 16, 4},    {" 5", 2, 2},    {"5 ", 3, 3},  {"", 16, 4},   {"-2", 16, 4},
      {"99999999999999999999", 1, 1},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is undefined, so the unset case prints a placeholder.
    EXPECT_EQ(historical_parse_threads_from(c.value, c.processors), c.expected)
        << (c.value ? c.value : "(unset)") << " with " << c.processors;
  }
}

// The root is removed only at a folder boundary: /repository merely begins with the same letters
// as /repo and stays whole, as does a path outside the root. Backslashes become slashes, and a
// trailing slash on the root makes no difference.
TEST(HistoricalRelPath, Table) {
  EXPECT_EQ(rel_path("/repo", "src\\a\\b.py"), "src/a/b.py");
  EXPECT_EQ(rel_path("/repo", "/repo/src/b.py"), "src/b.py");
  EXPECT_EQ(rel_path("/repo/", "/repo/src/b.py"), "src/b.py");
  EXPECT_EQ(rel_path("/repo", "/repository/b.py"), "/repository/b.py");
  EXPECT_EQ(rel_path("/repo", "/other/b.py"), "/other/b.py");
}

TEST(HistoricalExclusion, PatternTable) {
  // Blanks and slashes around a pattern are trimmed, which leaves "build". It must equal a whole
  // path segment at some depth, so builder and build.go do not match.
  const std::vector<std::string> build = {"  /build/  "};
  EXPECT_TRUE(is_excluded_by_patterns("build", build));
  EXPECT_TRUE(is_excluded_by_patterns("build/a.go", build));
  EXPECT_TRUE(is_excluded_by_patterns("src/build/b.go", build));
  EXPECT_TRUE(is_excluded_by_patterns("src\\build\\b.go", build));
  EXPECT_FALSE(is_excluded_by_patterns("builder/c.go", build));
  EXPECT_FALSE(is_excluded_by_patterns("src/build.go", build));
  // These patterns have nothing left after trimming. They must match nothing, or one stray blank
  // entry could exclude the whole repository.
  const std::vector<std::string> empty = {" / // ", ""};
  EXPECT_FALSE(is_excluded_by_patterns("a/b.go", empty));
  EXPECT_FALSE(is_excluded_by_patterns("/", empty));
}

// Words split at case changes and underscores, with a run of capitals kept together up to the next
// word: XMLParser gives xml and parser. Digits stay attached, single letters such as the X of getX
// are dropped, and so are common words and keywords.
TEST(HistoricalTokenize, Vectors) {
  using Words = std::set<std::string>;
  EXPECT_EQ(enrich::ambiguity::tokenize("XMLParserError"), (Words{"xml", "parser", "error"}));
  EXPECT_EQ(enrich::ambiguity::tokenize("getX"), (Words{"get"}));
  EXPECT_EQ(enrich::ambiguity::tokenize("utf8_decode base64"), (Words{"utf8", "decode", "base64"}));
  EXPECT_EQ(enrich::ambiguity::tokenize("the of to and func return"), Words{});
}

// A small current index for score_symbol: pkg.f can be found by object path, helper only by file
// and name, and run is marked ambiguous. Symbol ids, the file origin and the times are distinct
// numbers, so a mixed-up field shows in the result.
struct Fixture {
  CurrentSymbols current;
  HistoricalLookups lookups;
  Fixture() {
    current.by_object_path.emplace("pkg.f", CurrentSymbol{"pkg.f", "f", "a.py", 7});
    current.by_file_and_name.emplace(std::make_pair(std::string("a.py"), std::string("helper")),
                                     CurrentSymbol{"pkg.C.helper", "helper", "a.py", 8});
    current.ambiguous_pairs.emplace("a.py", "run");
    lookups.file_origins["a.py"] = 3;
    lookups.churn.tick_times = {{1, 250}, {2, 300}};
    lookups.churn.change_times["a.py"] = {100, 200, 300};
  }
};

ParsedSymbol parsed(std::string object_path, std::string name, std::string file, std::int32_t lines,
                    std::string doc = "") {
  ParsedSymbol p;
  p.object_path = std::move(object_path);
  p.name = std::move(name);
  p.file_path = std::move(file);
  p.loc_physical = lines;
  p.doc = std::move(doc);
  // A negative metric in every parsed symbol lets the scoring tests check that it is raised to
  // zero.
  p.cyclomatic = -2;
  return p;
}

TEST(HistoricalScore, ChurnWindowTable) {
  ChurnIndex churn;
  // 7776000 seconds are 90 days. Tick 3 therefore puts the window start exactly on the change at
  // 100, which still counts, and tick 4 moves it to 150, which drops that change.
  churn.tick_times = {{1, 250}, {2, 300}, {3, 100 + 7776000}, {4, 150 + 7776000}};
  churn.change_times["a.py"] = {100, 200, 300};
  struct Case {
    std::int64_t ord;
    std::string path;
    double expected;
  };
  const Case cases[] = {
      {1, "a.py", 2.0},  // window [250 - 90 days, 250]: 100 and 200
      {2, "a.py", 3.0},  // both ends count
      {3, "a.py", 3.0},  // window starts at 100 exactly
      {4, "a.py", 2.0},  // window from 150: 200 and 300
      {9, "a.py", 0.0},  // a tick without time
      {1, "b.py", 0.0},  // a path without changes
  };
  for (const Case& c : cases) EXPECT_EQ(churn_at(churn, c.path, c.ord), c.expected) << c.ord << " " << c.path;
  // Taking 90 days from this time would fall below the 64-bit range. The start of the window must
  // stop at the lowest value instead of wrapping to a large one, so the change at that lowest
  // value still counts.
  churn.tick_times[5] = std::numeric_limits<std::int64_t>::min() + 5;
  churn.change_times["low"] = {std::numeric_limits<std::int64_t>::min()};
  EXPECT_EQ(churn_at(churn, "low", 5), 1.0);
}

TEST(HistoricalScore, MatchingAndValues) {
  Fixture f;
  // By object path, even from another file; the row carries the current name.
  f.lookups.file_origins["old/b.py"] = 4;
  // The absolute path is first made relative to /repo. The resulting old/b.py selects file origin
  // 4 and the churn history, while the name and the symbol id come from the current symbol found
  // by object path.
  auto moved = score_symbol(parsed("pkg.f", "f", "/repo/old/b.py", 20), 2, "/repo", f.current, f.lookups);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->qname, "pkg.f");
  EXPECT_EQ(moved->symbol_id, 7);
  // The symbol origin is the current symbol id plus 1000000000, here 7 + 1000000000.
  EXPECT_EQ(moved->symbol_origin_id, 1000000007);
  EXPECT_EQ(moved->file_origin_id, 4);
  EXPECT_EQ(moved->valid_from_ord, 2);
  EXPECT_EQ(moved->churn, 0.0);  // the old path has no changes here
  auto same = score_symbol(parsed("pkg.f", "f", "/repo/a.py", 20), 2, "/repo", f.current, f.lookups);
  ASSERT_TRUE(same.has_value());
  // Tick 2 is at 300, so the changes at 100, 200 and 300 all lie in its window. The same symbol
  // from the old path had none, which shows that churn follows the parsed file and not the matched
  // symbol.
  EXPECT_EQ(same->churn, 3.0);
  EXPECT_EQ(moved->cyclomatic, 0.0);  // negative metrics are raised to 0
  EXPECT_DOUBLE_EQ(moved->ambiguity_score, 1.0);
  EXPECT_EQ(moved->call_graph_algorithm, "static");
  EXPECT_FALSE(moved->call_graph_complete);

  // By (file, name) when the object path is unknown.
  auto helper = score_symbol(parsed("pkg.helper", "helper", "/repo/a.py", 1), 1, "/repo", f.current, f.lookups);
  ASSERT_TRUE(helper.has_value());
  EXPECT_EQ(helper->qname, "pkg.C.helper");
  EXPECT_EQ(helper->ambiguity_score, 0.0);  // one line

  // An ambiguous pair, an unknown symbol and a file without origin: no row.
  EXPECT_FALSE(score_symbol(parsed("pkg.run", "run", "/repo/a.py", 3), 1, "/repo", f.current, f.lookups));
  EXPECT_FALSE(score_symbol(parsed("pkg.g", "g", "/repo/a.py", 3), 1, "/repo", f.current, f.lookups));
  // Cleared last because every score needs a file origin. pkg.f was matched above, so only the
  // missing origin can reject it now.
  f.lookups.file_origins.clear();
  EXPECT_FALSE(score_symbol(parsed("pkg.f", "f", "/repo/a.py", 3), 1, "/repo", f.current, f.lookups));
}

TEST(HistoricalScore, AmbiguityOfDocumentedFunction) {
  Fixture f;
  f.current.by_object_path.emplace("pkg.parseConfig", CurrentSymbol{"pkg.parseConfig", "parseConfig", "a.py", 9});
  auto score = score_symbol(parsed("pkg.parseConfig", "parseConfig", "/repo/a.py", 20, "  Parse the config file.\n"),
                            1, "/repo", f.current, f.lookups);
  ASSERT_TRUE(score.has_value());
  // The expected value is about 0.133, far below the 1.0 of the undocumented 20-line function in
  // the matching test. It is compared with a tolerance because the fraction has no exact binary
  // form.
  EXPECT_NEAR(score->ambiguity_score, 0.4 / 3.0, 1e-9);
}

TEST(HistoricalScore, OriginWrapsNearTheTop) {
  Fixture f;
  // Adding 1000000000 to this id passes the 64-bit maximum. The sum must wrap round: 11 steps lead
  // from the id to the minimum, and the remaining 1000000000 - 11 count up from there.
  const std::int64_t id = std::numeric_limits<std::int64_t>::max() - 10;
  f.current.by_object_path.emplace("pkg.top", CurrentSymbol{"pkg.top", "top", "a.py", id});
  auto score = score_symbol(parsed("pkg.top", "top", "/repo/a.py", 2), 1, "/repo", f.current, f.lookups);
  ASSERT_TRUE(score.has_value());
  EXPECT_EQ(score->symbol_origin_id, std::numeric_limits<std::int64_t>::min() + 1000000000 - 11);
}

TEST(HistoricalGoModule, FilesAreWrittenOnlyWhenPresentOrDefaulted) {
  const ::tavro::testing::TempDir temp("gomod");
  const std::filesystem::path& dir = temp.path();
  const std::unordered_map<std::string, std::string> blobs = {{"go.sum", "sum\n"}};
  // The three names cover the three outcomes: go.mod has no blob but is defaulted, go.sum is
  // written from its blob, and go.work has neither, which counts as success and leaves no file.
  for (const auto& [name, write_default] :
       std::vector<std::pair<std::string, bool>>{{"go.mod", true}, {"go.sum", false}, {"go.work", false}}) {
    ASSERT_TRUE(write_go_module_file_from_blobs(dir, blobs, name, write_default).has_value()) << name;
  }
  auto read = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string module = read("go.mod");
  EXPECT_TRUE(module.starts_with("module ")) << module;
  // Only the start and the end of the generated text are compared, so the middle of the module
  // path is left open.
  EXPECT_TRUE(module.ends_with("/history\n\ngo 1.22\n")) << module;
  EXPECT_EQ(read("go.sum"), "sum\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "go.work"));
  // A folder that cannot hold the file is the io kind.
  auto failed = write_go_module_file_from_blobs(dir / "go.sum", blobs, "go.mod", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<TemporalQualityError::Io>());
}

TEST(HistoricalRows, RoundingAndCarriedFields) {
  RawScore s;
  // Halves round away from zero: 2.5 gives 3 and -1.5 gives -2, where rounding to even would give
  // 2 for the first. Negative values pass through here, because raising them to zero belongs to
  // score_symbol.
  s.cyclomatic = 2.5;
  s.cognitive = -1.5;
  s.loc_physical = 3.49;
  s.symbol_origin_id = 5;
  s.valid_from_ord = 4;
  s.unit_valid_to_ord = 6;
  auto rows = raw_fact_rows(1, 2, {s});
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].cyclomatic, 3);
  EXPECT_EQ(rows[0].cognitive, -2);
  EXPECT_EQ(rows[0].loc_physical, 3);
  EXPECT_EQ(rows[0].project_id, 1);
  EXPECT_EQ(rows[0].lineage_id, 2);
  // The end of the interval stays open at this stage, since it depends on the other rows of the
  // same origin. The end of the parse unit is carried along for the writer to use as a limit.
  EXPECT_FALSE(rows[0].valid_to_ord.has_value());
  EXPECT_EQ(rows[0].unit_valid_to_ord, 6);
}

TEST(HistoricalWorkItem, OneParseScoredAtEverySpanTick) {
  const ::tavro::testing::TempDir temp("item");
  const std::filesystem::path& repo = temp.path();
  {
    // The inner block closes the stream, so the text is on disk before the commit is made.
    std::ofstream(repo / "a.py") << "def f():\n    return 1\n\n\ndef g():\n    return f()\n";
  }
  ASSERT_EQ(::tavro::testing::init_and_commit(repo, {}, {.message = "one", .branch = "main"}).status, 0);
  const std::string git = "git -C '" + repo.string() + "' ";
  // The buffer holds exactly the 40 hex digits of a SHA-1 commit id, so the read stops before the
  // newline that git prints.
  std::string sha(40, '\0');
  {
    FILE* pipe = ::popen((git + "rev-parse HEAD").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(std::fread(sha.data(), 1, sha.size(), pipe), sha.size());
    ::pclose(pipe);
  }

  CurrentSymbols current;
  current.by_object_path.emplace("a.f", CurrentSymbol{"a.f", "f", "a.py", 1});
  current.by_object_path.emplace("a.g", CurrentSymbol{"a.g", "g", "a.py", 2});
  HistoricalLookups lookups;
  lookups.file_origins["a.py"] = 1;
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::vector<SpanTick> ticks;
    std::string rows;  // "ord:qname" per row, in order
    std::uint32_t parsed;
  };
  // Each tick holds its position, the end of its unit interval and the commit. One interval ends
  // where the next begins, and the last is open.
  const std::vector<SpanTick> three = {{2, 5, sha}, {5, 9, sha}, {9, std::nullopt, sha}};
  // Two symbols at three ticks give six rows, yet the parsed count stays 2 because the file is
  // parsed once for all ticks. Excluding the file leaves nothing to parse, while an empty tick
  // list still parses it but scores nothing.
  const Case cases[] = {
      {"three ticks, two symbols", {}, three, "2:a.f 2:a.g 5:a.f 5:a.g 9:a.f 9:a.g", 2},
      {"every file excluded", {"a.py"}, three, "", 0},
      {"no span tick", {}, {}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QualityWorkItem item;
    item.unit.parse_unit_id = 4;
    item.unit.language = "python";
    item.unit.unit_key = "a.py";
    item.unit.commit_sha = sha;
    item.unit.files = {{"a.py", "h"}};
    item.span_ticks = c.ticks;
    item.language = DetectedLanguage::Python;
    auto output = parse_quality_work_item(repo, current, lookups, false, c.patterns, item);
    ASSERT_TRUE(output.has_value()) << output.error().error.display();
    std::string rows;
    for (const RawScore& score : output->rows) {
      rows += (rows.empty() ? "" : " ") + std::to_string(score.valid_from_ord) + ":" + score.qname;
    }
    EXPECT_EQ(rows, c.rows);
    // The ticks are reported as processed even when exclusion left no rows, so a caller can tell
    // finished work without rows from work not done.
    std::vector<std::int64_t> ords;
    for (const SpanTick& tick : c.ticks) ords.push_back(tick.ord);
    EXPECT_EQ(output->processed_ords, ords);
    EXPECT_EQ(output->span_tick_count, c.ticks.size());
    EXPECT_EQ(output->parsed_symbol_count, c.parsed);
    EXPECT_EQ(output->unit.parse_unit_id, 4);
    if (!output->rows.empty()) {
      // Each row keeps the end of the unit interval it was scored in.
      EXPECT_EQ(output->rows.front().unit_valid_to_ord, 5);
      EXPECT_FALSE(output->rows.back().unit_valid_to_ord.has_value());
      // g calls f: f has one caller, g one callee.
      EXPECT_EQ(output->rows[0].fan_in, 1.0);
      EXPECT_EQ(output->rows[1].fan_out, 1.0);
    }
  }
}

}  // namespace
}  // namespace tavro::cli::temporal_quality

namespace tavro::cli::temporal_quality {
namespace {

// Gives each test a fresh encrypted store in its own folder, with helpers that write stored
// intervals, build new rows and read results back as short strings. The optionals delay
// construction until SetUp and let TearDown choose the order of release.
class HistoricalWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("writer");
    dir_ = temp_->path();
    env_.set("TAVRO_DB_KEY", ::tavro::testing::test_key_hex());
    auto opened = store::Store::open(dir_ / "store.bin");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The store goes first, so its file is no longer in use when the folder around it is released.
    store_.reset();
    temp_.reset();
  }

  // Returns the first column of the first row as text, and also runs statements that return no
  // rows. "NULL" stands both for an SQL null and for no row at all; a failed statement records a
  // test failure and returns an empty string.
  std::string query(const std::string& sql, const store::Params& params = {}) {
    std::string value = "NULL";
    auto result = store_->session().each_row(sql, params, [&](const store::Cells& row) {
      if (!row.is_null(0)) value = row.text(0);
      // Returning false ends the iteration after the first row.
      return false;
    });
    if (!result) {
      ADD_FAILURE() << result.error().display();
      return {};
    }
    return value;
  }

  // Intervals of one origin as "from-to:cyclomatic".
  std::string intervals(std::int64_t origin) {
    // Joining the intervals in start order lets one string comparison check their number, bounds
    // and values. An origin without intervals reads as "NULL".
    return query("SELECT string_agg(valid_from_ord || '-' || COALESCE(CAST(valid_to_ord AS TEXT), 'open') || ':' || "
                 "cyclomatic, ' ' ORDER BY valid_from_ord) FROM temporal_symbol_intervals WHERE symbol_origin_id = $1",
                 {origin});
  }

  void existing(std::int64_t origin, std::int64_t from, std::optional<std::int64_t> to) {
    // The value 99 marks intervals that were there before the write, since new rows default to 1.
    query("INSERT INTO temporal_symbol_intervals (project_id, lineage_id, symbol_origin_id, valid_from_ord, "
          "valid_to_ord, symbol_id, file_origin_id, qname, cyclomatic) VALUES (1, 1, $1, $2, $3, 1, 1, 'old', 99)",
          {origin, from, to});
  }

  static RawFactIntervalRow row(std::int64_t origin, std::int64_t from, std::int32_t cyclomatic = 1,
                                std::optional<std::int64_t> unit_end = std::nullopt) {
    RawFactIntervalRow r;
    r.project_id = 1;
    r.lineage_id = 1;
    r.symbol_origin_id = origin;
    r.valid_from_ord = from;
    r.symbol_id = origin;
    r.file_origin_id = 1;
    r.qname = "pkg.f";
    r.cyclomatic = cyclomatic;
    r.call_graph_algorithm = "static";
    r.unit_valid_to_ord = unit_end;
    return r;
  }

  std::optional<::tavro::testing::TempDir> temp_;
  ::tavro::testing::ScopedEnv env_;
  std::filesystem::path dir_;
  std::optional<store::Store> store_;
};

TEST_F(HistoricalWriter, IntervalEndsTable) {
  existing(2, 2, std::nullopt);
  existing(3, 2, 9);
  existing(4, 8, std::nullopt);
  existing(5, 4, std::nullopt);
  // A new row ends at the nearest of the next start of its origin, stored or new, and its own unit
  // end; with neither it stays open. Origin 6 shows the limit: the row at 3 ends at 5, not at the
  // next start 7, which leaves a gap from 5 to 7.
  const std::vector<RawFactIntervalRow> rows = {
      row(1, 3), row(1, 7), row(1, 12),  // consecutive rows of one origin
      row(2, 5),                         // closes an open interval
      row(3, 5),                         // shortens a closed one
      row(4, 5),                         // older than a stored interval: ends where it starts
      row(5, 4, 7),                      // same start: replaced
      row(6, 3, 1, 5), row(6, 7, 1, 9),  // ends with the parse-unit interval it was scored in
  };
  auto written = write_raw_fact_rows(*store_, 1, 1, rows, 4, {});
  ASSERT_TRUE(written.has_value()) << written.error().display();
  // The result counts the nine rows passed in, not the stored intervals that were shortened or
  // replaced on the way.
  EXPECT_EQ(*written, rows.size());
  EXPECT_EQ(intervals(1), "3-7:1 7-12:1 12-open:1");
  EXPECT_EQ(intervals(2), "2-5:99 5-open:1");
  EXPECT_EQ(intervals(3), "2-5:99 5-open:1");
  EXPECT_EQ(intervals(4), "5-8:1 8-open:99");
  EXPECT_EQ(intervals(5), "4-open:7");
  EXPECT_EQ(intervals(6), "3-5:1 7-9:1");
  // Counts the open intervals per origin and takes the highest count, so no origin may have two.
  EXPECT_EQ(query("SELECT count(*) FROM temporal_symbol_intervals WHERE valid_to_ord IS NULL "
                  "GROUP BY symbol_origin_id ORDER BY 1 DESC LIMIT 1"),
            "1");
  EXPECT_EQ(query("SELECT quality_schema_version || ' ' || parser_version || ' ' || source || ' ' || stats_json "
                  "FROM temporal_quality_runs"),
            "1 native-snapshot historical-raw-facts-v1 {\"raw_fact_rows\":9}");
}

TEST_F(HistoricalWriter, RowsAndStatusesCommitTogether) {
  query("INSERT INTO temporal_parse_units (project_id, language, unit_key, unit_hash, parser_version) "
        "VALUES (1, 'python', 'a.py', 'h', 'v')");
  const std::int64_t unit = std::stoll(query("SELECT id FROM temporal_parse_units"));
  existing(2, 2, std::nullopt);
  // A start beyond the column's range fails the batch after its run row and
  // before anything else: nothing of it stays.
  auto failed = write_raw_fact_rows(*store_, 1, 1, {row(2, 5), row(2, 5'000'000'000)}, 2, {{unit, "done"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<TemporalQualityError::Storage>());
  EXPECT_EQ(query("SELECT count(*) FROM temporal_quality_runs"), "0");
  EXPECT_EQ(intervals(2), "2-open:99");
  EXPECT_EQ(query("SELECT status FROM temporal_parse_units"), "pending");

  std::vector<RawFactIntervalRow> many;
  // These 1234 origins are new to the store, so nothing is closed or replaced. The success also
  // shows that the failed batch left the store usable, and the single run row found belongs to
  // this write.
  for (int i = 0; i < 1234; ++i) many.push_back(row(100 + i, 1));
  auto written = write_raw_fact_rows(*store_, 1, 1, many, 1, {{unit, "done"}});
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, 1234u);
  EXPECT_EQ(query("SELECT stats_json FROM temporal_quality_runs"), "{\"raw_fact_rows\":1234}");
  EXPECT_EQ(query("SELECT status FROM temporal_parse_units"), "done");
}

TEST_F(HistoricalWriter, AFailingFinalInsertUndoesTheClosedIntervals) {
  query("INSERT INTO temporal_parse_units (project_id, language, unit_key, unit_hash, parser_version) "
        "VALUES (1, 'python', 'a.py', 'h', 'v')");
  const std::int64_t unit = std::stoll(query("SELECT id FROM temporal_parse_units"));
  existing(8, 2, std::nullopt);
  existing(7, 5, std::nullopt);
  // Another writer holds the stored interval (7, 5) that the batch replaces,
  // so the final insert fails after origin 8's open interval was closed.
  auto other = store_->another_session();
  ASSERT_TRUE(other) << other.error().display();
  // The transaction is left open on purpose: its uncommitted update is what blocks the batch, and
  // the value 50 is never stored.
  for (const char* sql : {"USE tavro", "BEGIN TRANSACTION",
                          "UPDATE temporal_symbol_intervals SET cyclomatic = 50 WHERE symbol_origin_id = 7"}) {
    auto result = other->session().run_script(sql);
    ASSERT_TRUE(result) << result.error().display();
  }
  auto failed = write_raw_fact_rows(*store_, 1, 1, {row(8, 6), row(7, 5, 2)}, 2, {{unit, "done"}});
  // Rolled back before the results are checked, so that a failing assertion cannot leave the
  // transaction open and the queries below read settled rows.
  ASSERT_TRUE(other->session().run_script("ROLLBACK"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<TemporalQualityError::Storage>());
  EXPECT_EQ(intervals(8), "2-open:99");
  EXPECT_EQ(intervals(7), "5-open:99");
  EXPECT_EQ(query("SELECT count(*) FROM temporal_quality_runs"), "0");
  EXPECT_EQ(query("SELECT status FROM temporal_parse_units"), "pending");
}

TEST_F(HistoricalWriter, NothingToDoEndsAtOnceOrReportsZeroOfZeroOnce) {
  // Without the lineage "main" the run ends at once, without progress; with
  // it and nothing pending it reports (0, 0) once.
  struct Case {
    bool lineage;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  };
  // The order matters because both cases share one store: the lineage inserted for the second case
  // would otherwise be there for the first.
  for (const Case& c : {Case{false, {}}, Case{true, {{0, 0}}}}) {
    if (c.lineage) query("INSERT INTO temporal_lineages (project_id, name) VALUES (1, 'main')");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
    auto counts = materialize_temporal_quality(*store_, 1, dir_, {DetectedLanguage::Python}, false, {},
                                               [&](std::uint32_t done, std::uint32_t total) {
                                                 calls.emplace_back(done, total);
                                               });
    ASSERT_TRUE(counts.has_value()) << counts.error().display();
    // The counts are unsigned, so a zero sum stands for all three being zero.
    EXPECT_EQ(counts->parse_units + counts->raw_fact_rows + counts->intervals_written, 0u);
    EXPECT_EQ(calls, c.progress) << "lineage " << c.lineage;
  }
}

}  // namespace
}  // namespace tavro::cli::temporal_quality
