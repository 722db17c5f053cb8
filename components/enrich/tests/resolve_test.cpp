/*
 * Checks how raw calls become edges, first on the qualifier splitter and the in-memory resolver,
 * then through the database. The database tests insert packages, symbols and raw calls, run
 * resolve_calls for project 1 and read the stored rows back keyed by caller and site. Symbols have
 * to be in place before the run, because a raw call names its caller only by body hash and its
 * callee only by text. The statistics count calls while the rows count edges, so the two differ
 * when several symbols share one body.
 */
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "enrich_store.hpp"
#include "tavro/enrich/resolve.hpp"

namespace tavro::enrich::testing {
namespace {

using resolve::resolve_calls;

// Confidence is a float because the stored column is a REAL; expected values are narrowed the same
// way, which lets the tests compare with plain equality.
struct Edge {
  std::int64_t callee;
  std::string resolver;
  float confidence;
};

class ResolveTest : public EnrichStoreTest {
 protected:
  // (caller, site) -> edge.
  std::map<std::pair<std::int64_t, std::int64_t>, Edge> edges() {
    // A second row for the same caller and site would overwrite the first here. Comparing the
    // map's size with the edge count of the run is what exposes such a duplicate.
    std::map<std::pair<std::int64_t, std::int64_t>, Edge> out;
    auto result = store()
                      .session()
                      .query<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string, double,
                                        std::optional<std::int64_t>, std::optional<std::int64_t>>>(
                          "SELECT caller_id, site_offset, callee_id, resolver, confidence, from_ord, to_ord FROM "
                          "calls_resolved WHERE project_id = 1");
    // EXPECT and an early return stand in for ASSERT, which cannot be used in a function that
    // returns a value. A failed query therefore gives an empty map.
    EXPECT_TRUE(result) << result.error().display();
    if (!result) return out;
    for (const auto& [caller, site, callee, resolver, confidence, from_ord, to_ord] : *result) {
      // Every read also demands NULL ordinals, so a row that kept an ordinal from elsewhere fails
      // any test that calls this method.
      EXPECT_TRUE(!from_ord.has_value());
      EXPECT_TRUE(!to_ord.has_value());
      out[{caller, site}] = Edge{callee, resolver, static_cast<float>(confidence)};
    }
    return out;
  }

  // Python by default: its bare names may reach other packages, so every
  // row of the table can show.
  void raw_call(const std::string& caller_hash, const std::string& qualifier, const std::string& name, int site,
                double confidence = 1.0) {
    // The raw text is built from the bare name alone; the qualifier travels only in its own
    // column.
    exec("INSERT INTO raw_calls(project_id, caller_body_hash, language, raw_text, qualifier, callee_name, "
         "site_offset, confidence) VALUES (1, $1, 'python', $2, $3, $4, $5, $6)",
         {caller_hash, name + "()", qualifier, name, site, confidence});
  }
};

TEST(QualifierReceiver, TakesTheLastNonEmptyPiece) {
  // "a::" leaves "a" because the empty pieces after it are passed over. "::" and ".." have no
  // non-empty piece and come back whole. A single colon separates too, as "a:b" shows.
  const std::pair<std::string, std::string> cases[] = {
      {"a.b.Type", "Type"}, {"a::b::Parser", "Parser"}, {"a::", "a"}, {"::", "::"},
      {"self", "self"},     {"x.", "x"},                {"..", ".."}, {"a:b", "b"},
  };
  for (const auto& [qualifier, receiver] : cases) EXPECT_EQ(resolve::qualifier_receiver(qualifier), receiver) << qualifier;
}

TEST(ResolveAll, TheFirstCallOfARepeatedTripleWinsAcrossManyCalls) {
  // Symbols 1 and 4 share body h1 in package 1; 2 is `f` of package 1 with
  // body h2. Enough calls that they are resolved in several parts.
  resolve::SymbolIndex index;
  // Two owners of one body mean that one raw call must give two edges, one from symbol 1 and one
  // from symbol 4.
  index.by_body_hash["h1"] = {{.symbol_id = 1, .package_id = 1}, {.symbol_id = 4, .package_id = 1}};
  index.by_body_hash["h2"] = {{.symbol_id = 2, .package_id = 1}};
  index.by_package_name[{0, 1, "f"}] = {2};
  // Symbol 2 is also known by name alone, so the "local" expected below proves that the package
  // lookup is asked first.
  index.by_name[{0, "f"}] = {2};
  constexpr int kCalls = 40000;
  constexpr int kSites = 1000;
  std::vector<resolve::RawCall> calls;
  // Site s is first called at i = s with confidence 1 - s * 1e-6, and again at i = s + 1000 with
  // 0.001 less. The confidence thus tells which of a site's 40 calls was kept.
  for (int i = 0; i < kCalls; ++i) {
    // Each site comes back every kSites calls, with a confidence of its own.
    calls.push_back({.caller_body_hash = "h1", .qualifier = "", .callee_name = "f", .site_offset = i % kSites,
                     .confidence = 1.0 - i * 1e-6});
  }
  // Body h2 belongs to symbol 2, which is also what `f` resolves to, so this call gives no edge.
  // The next one gives none because no symbol has its body.
  calls.push_back({.caller_body_hash = "h2", .qualifier = "", .callee_name = "f", .site_offset = 5});  // a self-call
  calls.push_back({.caller_body_hash = "unknown", .qualifier = "", .callee_name = "f", .site_offset = 6});

  const auto [edges, stats] = resolve::resolve_all(index, calls);
  // The size must hold before the loop indexes into the result. Edges come in the order of the
  // first calls, and within a call in the order of the body's owners: site 3 of symbol 4 is at 2 *
  // 3 + 1 = 7.
  ASSERT_EQ(edges.size(), 2u * kSites);
  for (int site = 0; site < kSites; ++site) {
    for (int owner = 0; owner < 2; ++owner) {
      const resolve::ResolvedEdge& edge = edges[2 * site + owner];
      EXPECT_EQ(edge.caller_id, owner == 0 ? 1 : 4) << site;
      EXPECT_EQ(edge.callee_id, 2) << site;
      EXPECT_EQ(edge.site_offset, site);
      EXPECT_DOUBLE_EQ(edge.confidence, 1.0 - site * 1e-6) << site;  // the first call of the site's
      EXPECT_STREQ(edge.resolver, "local");
    }
  }
  EXPECT_EQ(stats.edges, 2u * kSites);
  // Only the winning call of each site counts as resolved, once for both owners. The 39000 repeats
  // count as unresolved, together with the self-call and the unknown body: 39002.
  EXPECT_EQ(stats.resolved, static_cast<std::uint32_t>(kSites));
  EXPECT_EQ(stats.unresolved, static_cast<std::uint32_t>(kCalls - kSites + 2));
}

TEST_F(ResolveTest, ResolvesEachSiteByTheFirstLookupThatKnowsItsName) {
  exec("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'p'), (2, 1, 'q'), (3, 1, 'r')");
  // This is the caller in most cases. It sits in package 1, so names found there are local and
  // those in packages 2 and 3 are global.
  symbol(10, 1, "caller", "hA");
  symbol(11, 1, "helper", "h11");
  symbol(12, 2, "helper", "h12");
  // Inserted out of id order: the first candidate is still the lower id.
  symbol(14, 1, "twin", "h14");
  symbol(13, 1, "twin", "h13");
  symbol(16, 3, "far", "h16");
  symbol(15, 2, "far", "h15");
  symbol(17, 2, "solo", "h17");
  symbol(20, 2, "save", "h20", "Type", "method");
  symbol(21, 2, "new", "h21", "Parser", "method");
  // The higher id goes in first here as well, and the case below expects 23.
  symbol(24, 2, "run", "h24", "Dup", "method");
  symbol(23, 3, "run", "h23", "Dup", "method");
  symbol(25, 2, "go", "h25", "a", "method");
  symbol(26, 3, "only", "h26");
  // For a call from 30 the first candidate is 30 itself. The expected result is no edge, not a
  // fall back to 31.
  symbol(30, 1, "loop", "h30");
  symbol(31, 1, "loop", "h31");
  // One body in two packages, with a `flush` in each: the lookup has to use the package of each
  // owner, not one package per body.
  symbol(40, 1, "shared", "hS");
  symbol(41, 2, "shared", "hS");
  symbol(42, 1, "flush", "h42");
  symbol(43, 2, "flush", "h43");
  symbol(50, 1, "Type", "", "", "type");  // no body: never a caller

  // The stored confidence must equal weight times the confidence of the raw call. A caller of 0
  // matches no symbol, so its lookup finds nothing.
  struct Case {
    const char* name;
    std::string caller_hash, qualifier, callee;
    int site;
    double confidence;
    std::int64_t caller, callee_id;  // callee_id 0: no edge
    const char* resolver;
    double weight;
  };
  // A qualified call tries the receiver's methods first and then the bare name, but only if that
  // name is unique: `only` under "::" gets 0.5, while `far` under "x.y" gets no edge although the
  // unqualified `far` gets an ambiguous one.
  const Case cases[] = {
      {"local beats global", "hA", "", "helper", 1, 1.0, 10, 11, "local", 1.0},
      {"two in the caller's package", "hA", "", "twin", 2, 1.0, 10, 13, "local_ambiguous", 0.6},
      {"two elsewhere", "hA", "", "far", 3, 1.0, 10, 15, "global_ambiguous", 0.3},
      {"unique elsewhere", "hA", "", "solo", 4, 1.0, 10, 17, "global_name", 0.7},
      {"dotted receiver", "hA", "a.b.Type", "save", 5, 0.8, 10, 20, "method", 0.7},
      {"path receiver", "hA", "a::b::Parser", "new", 6, 1.0, 10, 21, "method", 0.7},
      {"two receivers", "hA", "x.Dup", "run", 7, 1.0, 10, 23, "method_ambiguous", 0.4},
      {"trailing separators", "hA", "a::", "go", 8, 1.0, 10, 25, "method", 0.7},
      {"only separators", "hA", "::", "only", 9, 1.0, 10, 26, "qualified_global", 0.5},
      {"qualified, two places", "hA", "x.y", "far", 10, 1.0, 10, 0, "", 0},
      {"recursion", "hA", "", "caller", 11, 1.0, 10, 0, "", 0},
      {"list headed by the caller", "h30", "", "loop", 12, 1.0, 30, 0, "", 0},
      {"unknown caller body", "nobody", "", "helper", 14, 1.0, 0, 0, "", 0},
      {"name nowhere", "hA", "", "missing", 15, 1.0, 10, 0, "", 0},
  };
  for (const Case& c : cases) raw_call(c.caller_hash, c.qualifier, c.callee, c.site, c.confidence);
  // Kept out of the table because it gives two edges, and a case holds only one.
  raw_call("hS", "", "flush", 13);

  auto stats = resolve_calls(store(), 1);
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats->resolved, 10U);  // nine cases above and the shared body once
  // The qualified name with two places, the recursion, the list headed by its caller, the unknown
  // body and the missing name.
  EXPECT_EQ(stats->unresolved, 5U);
  EXPECT_EQ(stats->edges, 11U);

  const auto stored = edges();
  EXPECT_EQ(stored.size(), 11U);
  for (const Case& c : cases) {
    const auto found = stored.find({c.caller, c.site});
    if (c.callee_id == 0) {
      EXPECT_EQ(found, stored.end()) << c.name;
      continue;
    }
    ASSERT_NE(found, stored.end()) << c.name;
    EXPECT_EQ(found->second.callee, c.callee_id) << c.name;
    EXPECT_EQ(found->second.resolver, c.resolver) << c.name;
    EXPECT_EQ(found->second.confidence, static_cast<float>(c.weight * c.confidence)) << c.name;
  }
  // 0.7 x 0.8, narrowed to the REAL column.
  EXPECT_EQ(stored.at({10, 5}).confidence, 0.56F);
  // One body, two symbols: each resolves to the flush of its own package.
  EXPECT_EQ(stored.at({40, 13}).callee, 42);
  EXPECT_EQ(stored.at({41, 13}).callee, 43);
  EXPECT_EQ(stored.at({41, 13}).resolver, "local");

  // A re-run rewrites exactly the rows that differ from this run's edges:
  // a changed confidence, an edge given ordinals by someone else, an edge
  // whose call is gone, and one that is new. Without raw calls all go.
  exec("UPDATE raw_calls SET confidence = 0.5 WHERE site_offset = 1");
  exec("UPDATE calls_resolved SET from_ord = 3 WHERE site_offset = 2");
  exec("DELETE FROM raw_calls WHERE site_offset = 4");
  raw_call("hA", "", "solo", 16);
  auto again = resolve_calls(store(), 1);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  const auto rewritten = edges();  // also checks that no ordinals remain
  // Still 11: site 4 lost its edge and site 16 gained one.
  EXPECT_EQ(rewritten.size(), 11U);
  EXPECT_EQ(rewritten.at({10, 1}).confidence, 0.5F);
  EXPECT_EQ(rewritten.count({10, 4}), 0U);
  EXPECT_EQ(rewritten.at({10, 16}).resolver, "global_name");
  // The row that was given an ordinal is back with its old resolver, and edges() has checked that
  // the ordinal is NULL again.
  EXPECT_EQ(rewritten.at({10, 2}).resolver, "local_ambiguous");
  exec("DELETE FROM raw_calls");
  auto emptied = resolve_calls(store(), 1);
  ASSERT_TRUE(emptied.has_value()) << emptied.error().display();
  EXPECT_EQ(emptied->resolved + emptied->unresolved + emptied->edges, 0U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls_resolved"), 0);
}

TEST_F(ResolveTest, OtherProjectsAreLeftAlone) {
  exec("INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'p'), (2, 2, 'p')");
  symbol(1, 1, "a", "h1");
  symbol(2, 1, "b", "h2");
  symbol(3, 2, "b", "h3", "", "function", 2);
  // An edge from a symbol to itself is one the resolver does not produce, so if this row is still
  // there it was left alone and not rebuilt.
  exec("INSERT INTO calls_resolved(project_id, caller_id, callee_id, site_offset) VALUES (2, 3, 3, 0)");
  raw_call("h1", "", "b", 1);
  auto stats = resolve_calls(store(), 1);
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats->edges, 1U);
  // Project 2 has a `b` as well, but the edge has to reach symbol 2 of the same project.
  EXPECT_EQ(count("SELECT callee_id FROM calls_resolved WHERE project_id = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls_resolved WHERE project_id = 2"), 1);
}

}  // namespace
}  // namespace tavro::enrich::testing
