// Hybrid search over a seeded store: ranking, normalisation, vectors given
// as stored blobs, filters, de-duplication and the error kinds.

#include <gtest/gtest.h>

#include <cstring>

#include "tavro/testing/store.hpp"
#include "tavro/retrieve/search.hpp"
#include "tavro/store/session.hpp"

namespace tavro::retrieve {
namespace {

// The defaults describe a plain function outside the tests with no receiver. An empty token_hash
// keeps it out of de-duplication by hash.
struct Sym {
  std::string name;
  std::string doc = {};
  std::string kind = "function";
  bool is_test = false;
  std::string token_hash = {};
  std::string receiver = {};
  std::string object_path = {};  // empty: "example.com/p." and the name
};

// Gives every test an open store with one project and one package. add puts all symbols into that
// package, because hydrating joins symbols to packages and would lose a symbol without one.
class SearchTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The store follows the base set-up and the project precedes the package, whose row needs the
    // project id.
    store_.emplace(open_store());
    auto id = store_->ensure_project("fixture", home_ / "workspace");
    ASSERT_TRUE(id) << id.error().display();
    project_ = *id;
    run("INSERT INTO packages (id, project_id, import_path) VALUES (1, $1, 'example.com/p')", {project()});
  }
  void TearDown() override {
    // Closes the store before the base class tears down, in the reverse order of SetUp.
    store_.reset();
    StoreTest::TearDown();
  }

  store::Param project() const { return project_; }

  // An ASSERT leaves only this function. After a failed statement the test is marked as failed,
  // but the calling test body carries on.
  void run(const std::string& sql, const store::Params& params = {}) {
    auto result = store_->session().execute(sql, params);
    ASSERT_TRUE(result) << sql << ": " << result.error().display();
  }

  // Returns the id, handed out in rising order. The name is also the display name and, merely
  // lower-cased, the expanded name, so "CopyA" becomes "copya" and not two words. That decides the
  // scores noted in the tests: "copy" earns 3 for the name, 2 inside the expanded name, 1.5 for
  // the default path and 1 for a matching doc, 7.5 in all.
  std::int64_t add(const Sym& s) {
    const std::int64_t id = next_id_++;
    run("INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, name_expanded, kind, "
        "receiver_type, signature_structured, doc, is_test, token_hash, body_hash) "
        "VALUES ($1, $2, 1, $3, $4, $4, lower($4), $5, $6, '', $7, $8, $9, $1::VARCHAR)",
        {id, project(), s.object_path.empty() ? "example.com/p." + s.name : s.object_path, s.name, s.kind,
         s.receiver, s.doc, store::Param::int32(s.is_test ? 1 : 0), s.token_hash});
    return id;
  }

  // Stores the floats by copying their memory, four bytes each. On a little-endian machine this is
  // the layout that the search decodes.
  void vector(std::int64_t symbol, const std::string& kind, const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    blob(symbol, kind, bytes);
  }
  // Takes raw bytes so that a test can store a length that is not a whole number of floats.
  void blob(std::int64_t symbol, const std::string& kind, const std::string& bytes) {
    run("INSERT INTO vec_symbol_embeddings (symbol_id, project_id, kind, embedding) VALUES ($1, $2, $3, $4)",
        {symbol, project(), kind, store::Blob{bytes}});
  }

  // The starting point for every test: no filter except the one on tests, hash de-duplication on
  // and two embedding kinds. Without a vector the search is lexical only; tests change single
  // fields afterwards.
  SearchOptions options(std::size_t limit, std::optional<std::vector<float>> vector = std::nullopt) const {
    return SearchOptions{.embedding_kinds = {"doc", "sig"},
                         .kinds = {},
                         .exported_only = false,
                         .include_tests = false,
                         .query_embedding = std::move(vector),
                         .project_id = project_,
                         .limit = limit,
                         .dedupe_token_hash = true};
  }

  // Uses EXPECT because a function that returns a value cannot contain an ASSERT. A failed search
  // is recorded and then reads as an empty list.
  std::vector<SearchHit> hits(std::string_view query, const SearchOptions& opts) {
    auto found = search(*store_, query, opts);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::vector<SearchHit>{};
  }

  static std::vector<std::string> names(const std::vector<SearchHit>& found) {
    std::vector<std::string> out;
    for (const SearchHit& hit : found) out.push_back(hit.qname);
    return out;
  }

  // Optional, so that SetUp can open the store and TearDown can close it at a chosen moment.
  std::optional<store::Store> store_;
  std::int64_t project_ = 0;
  std::int64_t next_id_ = 100;
};

// ParseURL earns 7.5 for each of the two words, 15 in all, and Helper 1 for its doc, so after
// division they stand at 1 and about 0.07. Unrelated matches nothing and must not appear. Without
// a vector, score, combined and bm25 are the same number.
TEST_F(SearchTest, LexicalScoresAreNormalisedToTheBestCandidate) {
  add({.name = "ParseURL", .doc = "ParseURL parses a URL."});
  add({.name = "Helper", .doc = "parse helper"});
  add({.name = "Unrelated"});
  const auto found = hits("parse url", options(10));
  ASSERT_EQ(names(found), (std::vector<std::string>{"example.com/p.ParseURL", "example.com/p.Helper"}));
  for (const SearchHit& hit : found) {
    EXPECT_EQ(hit.score, hit.bm25);
    EXPECT_EQ(hit.combined, hit.score);
    EXPECT_EQ(hit.vector, 0.0F);
  }
  EXPECT_EQ(found[0].bm25, 1.0F);
  EXPECT_LT(found[1].bm25, 1.0F);
  EXPECT_TRUE(hits("a ? b", options(10)).empty());
}

TEST_F(SearchTest, LimitZeroTouchesNoTable) {
  add({.name = "Open"});
  // With the table gone, a search that reads it must fail. The success at limit 0 thus proves an
  // early return, and the same query at limit 1 proves that the drop took effect.
  run("DROP TABLE symbols");
  auto none = search(*store_, "open", options(0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto failed = search(*store_, "open", options(1));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get<RetrieveError::Storage>(), nullptr);
  EXPECT_TRUE(failed.error().display().starts_with("storage: ")) << failed.error().display();
}

// The tests earn 6.5 each by name, expanded name and path, Other only 1 by its doc. At limit 1 the
// cut to 50 removes Other before the filter removes the tests, so nothing is left. At limit 7 all
// 56 candidates are kept.
TEST_F(SearchTest, PoolSizeDecidesHowFarFilteredCandidatesReach) {
  // 55 better-ranked tests fill a pool of 50 (limit 1) but not of 70 (limit 7).
  for (int i = 0; i < 55; ++i) add({.name = "alpha" + std::to_string(i), .is_test = true});
  add({.name = "Other", .doc = "alpha"});
  EXPECT_TRUE(hits("alpha", options(1)).empty());
  EXPECT_EQ(names(hits("alpha", options(7))), std::vector<std::string>{"example.com/p.Other"});
  auto with_tests = options(7);
  with_tests.include_tests = true;
  EXPECT_EQ(hits("alpha", with_tests).size(), 7U);
}

TEST_F(SearchTest, RowsAreScoredInPartsThatMissAndRepeatNone) {
  // Thousands of rows are scored in parts by row position. Equal scores keep
  // row order, so the needles at the edges of the engine's 2,048-row runs
  // come back in exactly that order: a part cut short loses some, parts that
  // overlap repeat some, parts merged out of order reorder them. (Each has an
  // object path of its own: twins would come back once.)
  const std::vector<std::int64_t> needles = {0, 1, 2047, 2048, 4095, 4096, 6143, 6144, 8191, 8192, 9999};
  // Adding i to the path makes each one unique. The Hay rows do not contain the token, so only the
  // needles score. 10,000 rows make five runs for four parts, which begin at rows 0, 2048, 4096
  // and 6144, and the needles sit on both sides of each seam.
  run("INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, name_expanded, kind, "
      "body_hash) SELECT 1000 + i, $1, 1, 'example.com/p.' || n || i, n, n, lower(n), 'function', i::VARCHAR "
      "FROM (SELECT i, CASE WHEN i IN (SELECT UNNEST($2)) THEN 'Needle' ELSE 'Hay' || i END AS n "
      "FROM range(10000) t(i))",
      {project(), needles});
  std::vector<std::int64_t> expected;
  for (const std::int64_t row : needles) expected.push_back(1000 + row);
  std::vector<std::int64_t> found;
  // Limit 50 gives a pool of 500, well above the eleven needles, so neither cut can hide a missing
  // row.
  for (const SearchHit& hit : hits("needle", options(50))) found.push_back(hit.symbol_id);
  EXPECT_EQ(found, expected);
}

// Reader is found only by its name and Stream only by its vectors, so each reaches 0.5 from one
// half alone. Stream's doc vector gives 1 and its sig vector, at a right angle to the query, 0.5.
// The zero vector scores 0 but still makes its symbol a candidate.
TEST_F(SearchTest, VectorScoresMixHalfAndHalf) {
  const std::int64_t lexical_only = add({.name = "Reader"});
  const std::int64_t vector_only = add({.name = "Stream"});
  const std::int64_t zero = add({.name = "Zero"});
  vector(vector_only, "doc", {1.0F, 0.0F});
  vector(vector_only, "sig", {0.0F, 1.0F});  // worse than its doc vector: the best one stays
  vector(zero, "doc", {0.0F, 0.0F});
  const auto found = hits("reader", options(10, std::vector<float>{1.0F, 0.0F}));
  ASSERT_EQ(found.size(), 3U);
  struct Expect {
    std::int64_t id;
    float bm25;
    float vector;
  };
  const Expect expected[] = {{lexical_only, 1.0F, 0.0F}, {vector_only, 0.0F, 1.0F}, {zero, 0.0F, 0.0F}};
  // The first two tie at 0.5, so hits are found by id and not by position. Only the last place is
  // checked as a place.
  for (const Expect& e : expected) {
    const auto hit = std::find_if(found.begin(), found.end(), [&](const SearchHit& h) { return h.symbol_id == e.id; });
    ASSERT_NE(hit, found.end()) << e.id;
    EXPECT_EQ(hit->bm25, e.bm25) << hit->qname;
    EXPECT_EQ(hit->vector, e.vector) << hit->qname;
    EXPECT_EQ(hit->score, 0.5F * e.bm25 + 0.5F * e.vector) << hit->qname;
  }
  EXPECT_EQ(found.back().symbol_id, zero);

  // No embedding kinds: lexical only. An empty query vector: halves, no vectors read.
  auto no_kinds = options(10, std::vector<float>{1.0F, 0.0F});
  // Without kinds the vector half is switched off although a query vector is given, so the two
  // symbols known only by their vectors are absent.
  no_kinds.embedding_kinds.clear();
  EXPECT_EQ(names(hits("reader", no_kinds)), std::vector<std::string>{"example.com/p.Reader"});
  const auto empty_vector = hits("reader", options(10, std::vector<float>{}));
  ASSERT_EQ(empty_vector.size(), 1U);
  // The best lexical score is 1, and the hybrid mix halves it even though no vector was read.
  EXPECT_EQ(empty_vector[0].score, 0.5F);
}

// The first two cases fail in the vector pass, before any metadata is read. The other two have no
// query vector and fail only when the ranked symbol is hydrated, which is why the symbol must
// match the query by name.
TEST_F(SearchTest, StoredDataThatDoesNotFitFailsTheWholeSearch) {
  struct Case {
    const char* name;
    std::string kind;
    std::string blob;
    std::size_t query_dims;
    const char* display;
  };
  // The 4097-byte blob cannot be split into floats of four bytes, so the message shows 0 and the
  // byte count in place of dimensions.
  const Case cases[] = {
      {"768 against 1024", "function", std::string(768 * 4, '\0'), 1024,
       "dim mismatch: query has 1024 dims, stored embedding has 768"},
      {"blob not of whole floats", "function", std::string(4097, '\0'), 1024,
       "dim mismatch: query has 0 dims, stored embedding has 4097"},
      {"capitalised kind", "Function", {}, 0, "unknown symbol kind in DB: \"Function\""},
      {"empty kind", "", {}, 0, "unknown symbol kind in DB: \"\""},
  };
  for (const Case& c : cases) {
    // Each case starts from empty tables, as rows left by the case before could fail the search
    // first and hide the error under test.
    run("DELETE FROM vec_symbol_embeddings");
    run("DELETE FROM symbols");
    const std::int64_t id = add({.name = "Target", .kind = c.kind});
    if (!c.blob.empty()) blob(id, "sig", c.blob);
    // The query values do not matter, because the sizes are compared before a similarity is
    // computed. Zero dimensions mean no query vector at all.
    auto opts = options(5, c.query_dims ? std::optional(std::vector<float>(c.query_dims, 0.5F)) : std::nullopt);
    auto found = search(*store_, "target", opts);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().display(), c.display) << c.name;
  }
}

TEST_F(SearchTest, FiltersAndTokenHashDeDuplication) {
  add({.name = "CopyA", .doc = "copy", .token_hash = "h1"});       // 7.5
  add({.name = "CopyB", .doc = {}, .token_hash = "h1"});           // 6.5, its twin: dropped
  add({.name = "CopyTest", .doc = "copy", .is_test = true, .token_hash = "h2"});  // 7.5, a test: filtered
  add({.name = "CopyLater", .doc = {}, .token_hash = "h2"});       // 6.5, its twin survives
  add({.name = "CopyPlain", .doc = {}, .token_hash = {}});
  add({.name = "CopyPlainToo", .doc = {}, .token_hash = {}});      // empty hashes never merge
  auto found = names(hits("copy", options(10)));
  // Several hits tie at 6.5, so the check sorts the names and looks at which ones are present, not
  // at their order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"example.com/p.CopyA", "example.com/p.CopyLater",
                                             "example.com/p.CopyPlain", "example.com/p.CopyPlainToo"}));
  // The slots of the dropped twin and the test go to later candidates.
  EXPECT_EQ(hits("copy", options(4)).size(), 4U);

  // Only CopyTest contains the whole token, so with tests left out nothing remains. Switching them
  // on brings it back and shows that the filter alone was hiding it.
  EXPECT_TRUE(hits("copytest", options(10)).empty());
  auto tests_too = options(10);
  tests_too.include_tests = true;
  EXPECT_EQ(names(hits("copytest", tests_too)), std::vector<std::string>{"example.com/p.CopyTest"});
}

// Go files built under different tags define one function twice: one object
// path, two bodies. A result list names it once, at its best rank.
TEST_F(SearchTest, TwinsSharingAnObjectPathAppearOnce) {
  // The two hashes differ, so only the shared object path can merge the pair. The 12.5 is made of
  // 4 + 3 for the name, 3 for the expanded word, 1.5 for the path and 1 for the doc.
  add({.name = "Sum", .doc = "sum of the data", .token_hash = "t1"});  // 12.5
  add({.name = "Sum", .doc = {}, .token_hash = "t2"});                 // 11.5, its twin: dropped
  add({.name = "Sumx", .doc = "sum", .is_test = true, .object_path = "example.com/p.Twin"});  // 6, a test
  add({.name = "Other", .doc = "sum", .object_path = "example.com/p.Twin"});  // 1, not hidden by the test
  const auto found = hits("sum", options(10));
  EXPECT_EQ(names(found), (std::vector<std::string>{"example.com/p.Sum", "example.com/p.Other"}));
  ASSERT_FALSE(found.empty());
  // Scores are divided by the best, so exactly 1 identifies the 12.5 entry; the other twin would
  // show 11.5 / 12.5 = 0.92.
  EXPECT_EQ(found[0].bm25, 1.0F) << "the better scored twin is kept";
}

// The stored receiver goes into the name as it is, star included, between the import path and the
// symbol name.
TEST_F(SearchTest, QualifiedNameIncludesTheReceiver) {
  add({.name = "Flush", .kind = "method", .receiver = "*Writer"});
  const auto found = hits("flush", options(1));
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].qname, "example.com/p.*Writer.Flush");
  EXPECT_EQ(found[0].kind, model::SymbolKind::Method);
}

}  // namespace
}  // namespace tavro::retrieve
