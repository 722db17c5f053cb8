/*
 * Checks the ambiguity score from the inside out: how text is cut into words, how one row's words
 * and sizes become a number, and how the database pass stores that number for its symbol. The
 * first two levels call tokenize and score on literal values. The pass tests seed symbols and
 * metrics in a fresh store, run compute_ambiguity and read the scores table back. The last test
 * uses score itself as its reference, so it relies on the literal cases to pin the formula.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "enrich_store.hpp"
#include "tavro/enrich/ambiguity.hpp"

namespace tavro::enrich::ambiguity {
namespace {

using Tokens = std::set<std::string>;

TEST(AmbiguityTokenize, SplitsAtCaseChangesAndDropsStopWords) {
  // A run of capitals ends before the capital that starts the next word, as in HTTPServer, while a
  // digit followed by a capital does not split, as in utf8Decode. Words of one letter are dropped,
  // so aB leaves nothing.
  const std::pair<const char*, Tokens> cases[] = {
      {"parseJSONValue", {"parse", "json", "value"}},
      {"get_user_id", {"get", "user", "id"}},
      {"utf8Decode", {"utf8decode"}},
      {"Returns the value of x", {"value"}},
      {"aB", {}},
      {"HTTPServer", {"http", "server"}},
      {"ΣΑΣ", {"σασ"}},                     // lower-cased one letter at a time
      {"İstanbul", {"i\u0307stanbul"}},     // one letter becomes two
      {"x²y", {"x²y"}},                     // a superscript digit is numeric
      {"über-Größe", {"über", "größe"}},
      {"a\xff" "bc", {"bc"}},               // an invalid byte separates words
      {"the a I fn args", {}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(tokenize(text), tokens) << text;
}

TEST(AmbiguityScore, CoverageAndOverlap) {
  struct Case {
    const char* name;
    Row row;
    double expected;
  };
  // The expected values fit 0.6 times the missing doc length plus 0.4 times the missing word
  // overlap, where enough length is 0.15 characters per line. For parseConfig the 23 characters
  // exceed 1.5, so the first part is 0; one shared word out of parse, config, parses and file
  // gives 0.4 * (1 - 1/4) = 0.3. An empty or blank doc gives 1, and fewer than two lines give 0.
  const Case cases[] = {
      {"one line", {1, "f", "", 1}, 0.0},
      {"no metrics", {1, "f", "", 0}, 0.0},
      {"undocumented", {1, "run", "", 2}, 1.0},
      {"blank doc", {1, "run", " \n\t\u3000", 2}, 1.0},
      {"partial overlap", {1, "parseConfig", "Parses the config file.", 10}, 0.3},
      {"same words", {1, "closeAll", "Close all.", 5}, 0.0},
      {"short doc, long body", {1, "add", "Adds.", 100}, (1.0 - 5.0 / 15.0) * 0.6 + 0.4},
      {"stop words only", {1, "run", "It is.", 6}, 0.4},
      {"seven lines", {1, "ab", "x", 7}, (1.0 - 1.0 / 1.05) * 0.6 + 0.4},
  };
  for (const Case& c : cases) EXPECT_NEAR(score(c.row), c.expected, 1e-12) << c.name;
}

class AmbiguityPassTest : public testing::EnrichStoreTest {};

TEST_F(AmbiguityPassTest, ScoresNonTestFunctionsOnly) {
  exec("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'p')");
  symbol(1, 1, "run", "h1");
  symbol(2, 1, "closeAll", "h2");
  symbol(3, 1, "TestRun", "h3");
  symbol(4, 1, "T", "h4", "", "type");
  symbol(5, 1, "short", "h5");
  // The flag is what excludes this symbol, as kAmbiguityRows does not look at the name.
  // Undocumented and nine lines long, it would otherwise score 1.
  exec("UPDATE symbols SET is_test = 1 WHERE id = 3");
  exec("UPDATE symbols SET doc = 'Close all.' WHERE id = 2");
  exec("INSERT INTO local_symbol_metrics(project_id, body_hash, loc_physical) VALUES "
       "(1, 'h1', 4), (1, 'h2', 5), (1, 'h3', 9), (1, 'h4', 9)");
  auto scored = compute_ambiguity(store(), 1);
  ASSERT_TRUE(scored.has_value()) << scored.error().display();
  EXPECT_EQ(*scored, 3U);  // run, closeAll, and short with no metrics row
  const std::pair<int, double> expected[] = {{1, 1.0}, {2, 0.0}, {3, 0.0}, {4, 0.0}, {5, 0.0}};
  for (const auto& [id, value] : expected) {
    // number gives nullopt for a missing row, which does not equal 0.0, so symbols 3 and 4 must
    // have a scores row although they are not scored.
    EXPECT_EQ(number("SELECT ambiguity_score FROM scores WHERE symbol_id = $1", {id}), value) << id;
  }
}

// Enough functions to be scored over several threads: each stored value is
// the score of its own symbol's row.
TEST_F(AmbiguityPassTest, EveryStoredScoreIsThatOfItsOwnRow) {
  exec("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'p')");
  // Names cycle with i % 3 and docs are prefixes of 0 to 12 characters, so neighbouring rows
  // differ in both. A score stored for the wrong symbol would then usually show.
  exec("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind, body_hash, doc) "
       "SELECT i, 1, 1, 'p.f' || i, CASE i % 3 WHEN 0 THEN 'parseConfig' WHEN 1 THEN 'closeAll' ELSE 'run' END "
       "|| i, 'function', 'h' || i, left('Parses the config file.', CAST(i % 13 AS INTEGER)) FROM range(1, 3001) r(i)");
  exec("INSERT INTO local_symbol_metrics(project_id, body_hash, loc_physical) "
       "SELECT 1, 'h' || i, CAST(i % 50 AS INTEGER) FROM range(1, 3001) r(i)");
  auto scored = compute_ambiguity(store(), 1);
  ASSERT_TRUE(scored.has_value()) << scored.error().display();
  EXPECT_EQ(*scored, 3000U);
  auto result = store().session().query<std::tuple<std::int64_t, std::string, std::string, std::int32_t, double>>(
      "SELECT s.id, s.name, s.doc, lm.loc_physical, sc.ambiguity_score FROM symbols s JOIN local_symbol_metrics lm "
      "ON lm.body_hash = s.body_hash JOIN scores sc ON sc.symbol_id = s.id ORDER BY s.id");
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->size(), 3000U);
  std::set<float> distinct;
  for (const auto& [id, name, doc, loc, score_value] : *result) {
    const Row row{id, name, doc, loc};
    // Both sides are narrowed to float before the exact comparison, so differences below that
    // precision do not count.
    const auto stored = static_cast<float>(score_value);
    EXPECT_EQ(stored, static_cast<float>(score(row))) << row.symbol_id;
    distinct.insert(stored);
  }
  EXPECT_GT(distinct.size(), 10U);  // the rows really differ
}

}  // namespace
}  // namespace tavro::enrich::ambiguity
