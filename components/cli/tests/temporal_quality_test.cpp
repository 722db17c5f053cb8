// Scoring pieces of historical quality: worker count, paths, exclusion,
// churn, ambiguity and symbol origins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "index/temporal_quality.hpp"
#include "tavro/enrich/ambiguity.hpp"

namespace tavro::cli::temporal_quality {
namespace {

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
    EXPECT_EQ(historical_parse_threads_from(c.value, c.processors), c.expected)
        << (c.value ? c.value : "(unset)") << " with " << c.processors;
  }
}

TEST(HistoricalRelPath, Table) {
  EXPECT_EQ(rel_path("/repo", "src\\a\\b.py"), "src/a/b.py");
  EXPECT_EQ(rel_path("/repo", "/repo/src/b.py"), "src/b.py");
  EXPECT_EQ(rel_path("/repo/", "/repo/src/b.py"), "src/b.py");
  EXPECT_EQ(rel_path("/repo", "/repository/b.py"), "/repository/b.py");
  EXPECT_EQ(rel_path("/repo", "/other/b.py"), "/other/b.py");
}

TEST(HistoricalExclusion, PatternTable) {
  const std::vector<std::string> build = {"  /build/  "};
  EXPECT_TRUE(is_excluded_by_patterns("build", build));
  EXPECT_TRUE(is_excluded_by_patterns("build/a.go", build));
  EXPECT_TRUE(is_excluded_by_patterns("src/build/b.go", build));
  EXPECT_TRUE(is_excluded_by_patterns("src\\build\\b.go", build));
  EXPECT_FALSE(is_excluded_by_patterns("builder/c.go", build));
  EXPECT_FALSE(is_excluded_by_patterns("src/build.go", build));
  const std::vector<std::string> empty = {" / // ", ""};
  EXPECT_FALSE(is_excluded_by_patterns("a/b.go", empty));
  EXPECT_FALSE(is_excluded_by_patterns("/", empty));
}

TEST(HistoricalTokenize, Vectors) {
  using Words = std::set<std::string>;
  EXPECT_EQ(enrich::ambiguity::tokenize("XMLParserError"), (Words{"xml", "parser", "error"}));
  EXPECT_EQ(enrich::ambiguity::tokenize("getX"), (Words{"get"}));
  EXPECT_EQ(enrich::ambiguity::tokenize("utf8_decode base64"), (Words{"utf8", "decode", "base64"}));
  EXPECT_EQ(enrich::ambiguity::tokenize("the of to and func return"), Words{});
}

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
  p.cyclomatic = -2;
  return p;
}

TEST(HistoricalScore, ChurnWindowTable) {
  ChurnIndex churn;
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
  churn.tick_times[5] = std::numeric_limits<std::int64_t>::min() + 5;
  churn.change_times["low"] = {std::numeric_limits<std::int64_t>::min()};
  EXPECT_EQ(churn_at(churn, "low", 5), 1.0);
}

TEST(HistoricalScore, MatchingAndValues) {
  Fixture f;
  // By object path, even from another file; the row carries the current name.
  f.lookups.file_origins["old/b.py"] = 4;
  auto moved = score_symbol(parsed("pkg.f", "f", "/repo/old/b.py", 20), 2, "/repo", f.current, f.lookups);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->qname, "pkg.f");
  EXPECT_EQ(moved->symbol_id, 7);
  EXPECT_EQ(moved->symbol_origin_id, 1000000007);
  EXPECT_EQ(moved->file_origin_id, 4);
  EXPECT_EQ(moved->valid_from_ord, 2);
  EXPECT_EQ(moved->churn, 0.0);  // the old path has no changes here
  auto same = score_symbol(parsed("pkg.f", "f", "/repo/a.py", 20), 2, "/repo", f.current, f.lookups);
  ASSERT_TRUE(same.has_value());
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
  f.lookups.file_origins.clear();
  EXPECT_FALSE(score_symbol(parsed("pkg.f", "f", "/repo/a.py", 3), 1, "/repo", f.current, f.lookups));
}

TEST(HistoricalScore, AmbiguityOfDocumentedFunction) {
  Fixture f;
  f.current.by_object_path.emplace("pkg.parseConfig", CurrentSymbol{"pkg.parseConfig", "parseConfig", "a.py", 9});
  auto score = score_symbol(parsed("pkg.parseConfig", "parseConfig", "/repo/a.py", 20, "  Parse the config file.\n"),
                            1, "/repo", f.current, f.lookups);
  ASSERT_TRUE(score.has_value());
  EXPECT_NEAR(score->ambiguity_score, 0.4 / 3.0, 1e-9);
}

TEST(HistoricalScore, OriginWrapsNearTheTop) {
  Fixture f;
  const std::int64_t id = std::numeric_limits<std::int64_t>::max() - 10;
  f.current.by_object_path.emplace("pkg.top", CurrentSymbol{"pkg.top", "top", "a.py", id});
  auto score = score_symbol(parsed("pkg.top", "top", "/repo/a.py", 2), 1, "/repo", f.current, f.lookups);
  ASSERT_TRUE(score.has_value());
  EXPECT_EQ(score->symbol_origin_id, std::numeric_limits<std::int64_t>::min() + 1000000000 - 11);
}

TEST(HistoricalRows, RoundingAndCarriedFields) {
  RawScore s;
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
  EXPECT_FALSE(rows[0].valid_to_ord.has_value());
  EXPECT_EQ(rows[0].unit_valid_to_ord, 6);
}

}  // namespace
}  // namespace tavro::cli::temporal_quality
