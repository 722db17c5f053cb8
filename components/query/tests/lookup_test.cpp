// Resolving typed qualified names against a seeded store.

#include "query_fixture.hpp"
#include "tavro/query/lookup.hpp"

namespace tavro::query {
namespace {

using testing::QueryTest;

// The tests ask three ways: for the row with its place, for the id alone, and for the ids of all
// definitions that share one path.
class Lookup : public QueryTest {};

// Each typed name goes through both the row lookup and the id lookup, which must agree on the
// symbol or on the error text.
TEST_F(Lookup, ResolvesOrExplainsEveryShapeOfName) {
  const auto util = package("example.com/app/util");
  const auto other = package("example.com/app/other");
  const auto store_pkg = package("example.com/app/store");
  const auto dup = package("example.com/app/dup");
  const auto a = package("example.com/a");
  const auto z = package("example.com/z");

  const auto open = symbol(util, "Open");
  // A second Open makes the bare name shared, so only the full path or a package suffix can settle
  // it.
  symbol(other, "Open");
  symbol(util, "Open", {.receiver = "*File", .kind = "method"});  // pkg.Open still means the function
  place(open, "util/open.go", 10, 40);
  // One receiver is stored with a star and one without, and the cases below type each the other
  // way round. The stored paths, store.DB.Close and store.Cache.Close, have no star in either
  // case.
  const auto db_close = symbol(store_pkg, "Close", {.receiver = "*DB", .kind = "method"});
  const auto cache_close = symbol(store_pkg, "Close", {.receiver = "Cache", .kind = "method"});
  // Two definitions with one path but different body hashes. The one without a place is made first
  // and has the lower id, so the placed one must win for being placed.
  symbol(dup, "Twin", {.body_hash = "one"});
  const auto twin_placed = symbol(dup, "Twin", {.body_hash = "two"});
  place(twin_placed, "dup/twin_linux.go", 5, 9);
  const auto pair_pkg = package("example.com/app/pair");
  // Neither definition has a place, so the error can give their number but no files. Together with
  // pair2 there are three rows, counted as two symbols because a path counts once.
  symbol(pair_pkg, "Same", {.body_hash = "a"});
  symbol(pair_pkg, "Same", {.body_hash = "b"});
  symbol(package("example.com/app/pair2"), "Same");
  // The test lives in the package whose path sorts first, yet it must be listed after the other
  // Check.
  symbol(a, "Check", {.is_test = true});
  symbol(z, "Check");
  for (int i = 0; i < 10; ++i) symbol(package("example.com/many" + std::to_string(i)), "Many");
  const auto lonely = symbol(util, "Lonely");

  struct Case {
    const char* name;
    const char* qname;
    // Zero is free to mean an error because the fixture's ids start at 1000.
    std::int64_t found;        // the symbol, or 0 for an error
    const char* error = "";    // the error's display text
  };
  // An ambiguous name lists at most eight paths here, while the number in the text still counts
  // them all: Many shows many0 to many7 but says 10.
  const Case cases[] = {
      {"exact path wins over a shared name", "example.com/app/util.Open", open},
      {"package suffix and name", "util.Open", open},
      {"pointer receiver typed plain", "DB.Close", db_close},
      {"plain receiver typed as pointer", "*Cache.Close", cache_close},
      {"package, receiver and name", "example.com/app/store.DB.Close", db_close},
      {"package and name with two receivers", "example.com/app/store.Close", 0,
       "ambiguous: \"example.com/app/store.Close\" matches 2 symbols: example.com/app/store.DB.Close | "
       "example.com/app/store.Cache.Close"},
      {"one path twice is one name, its placed definition first", "example.com/app/dup.Twin", twin_placed},
      {"a shared path listed once, with its count", "Same", 0,
       "ambiguous: \"Same\" matches 2 symbols: example.com/app/pair.Same (2 definitions) | "
       "example.com/app/pair2.Same"},
      {"non-tests listed first", "Check", 0,
       "ambiguous: \"Check\" matches 2 symbols: example.com/z.Check | example.com/a.Check"},
      {"ten matches listed as eight", "Many", 0,
       "ambiguous: \"Many\" matches 10 symbols: example.com/many0.Many | example.com/many1.Many | "
       "example.com/many2.Many | example.com/many3.Many | example.com/many4.Many | example.com/many5.Many | "
       "example.com/many6.Many | example.com/many7.Many"},
      {"empty name", "", 0, "not found: "},
      {"trailing dot", "example.com/app/util.", 0, "not found: example.com/app/util."},
      {"unknown name", "nosuch", 0, "not found: nosuch"},
      {"unknown dotted name", "util.Nosuch", 0, "not found: util.Nosuch"},
      {"symbol without file", "Lonely", lonely},
  };
  for (const Case& c : cases) {
    auto row = lookup_symbol_by_qname(store(), c.qname, project_);
    auto id = lookup_symbol_id_by_qname(store(), c.qname, project_);
    if (c.found != 0) {
      ASSERT_TRUE(row) << c.name << ": " << row.error().display();
      EXPECT_EQ(row->symbol_id, c.found) << c.name;
      EXPECT_EQ(row->symbol.id, c.found) << c.name;
      ASSERT_TRUE(id) << c.name << ": " << id.error().display();
      EXPECT_EQ(*id, c.found) << c.name;
    } else {
      ASSERT_FALSE(row) << c.name;
      EXPECT_EQ(row.error().display(), c.error) << c.name;
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().display(), c.error) << c.name;
    }
  }

  // Each part of the place is the smallest of the symbol's branch rows in
  // its own project; another project's row is not its place.
  place(open, "util/open_b.go", 30, 35, 2);
  // Its path, start and end would each be the smallest if rows of another project counted.
  exec("INSERT INTO branch_symbols (branch_id, project_id, symbol_id, rel_path, start_byte, end_byte) "
       "VALUES (3, $1, $2, 'a/elsewhere.go', 1, 2)",
       {project_ + 1, open});
  auto placed = lookup_symbol_by_qname(store(), "example.com/app/util.Open", project_);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->file, "util/open.go");
  EXPECT_EQ(placed->start_byte, 10);
  EXPECT_EQ(placed->end_byte, 35);
  auto bare = lookup_symbol_by_qname(store(), "Lonely", project_);
  ASSERT_TRUE(bare);
  // A symbol without branch rows still resolves, with an empty file and zero offsets.
  EXPECT_EQ(bare->file, "");
  EXPECT_EQ(bare->start_byte, 0);
  EXPECT_EQ(bare->end_byte, 0);

  auto many = lookup_symbol_by_qname(store(), "Many", project_);
  ASSERT_FALSE(many);
  const auto* listed = many.error().get<QueryError::Ambiguous>();
  ASSERT_NE(listed, nullptr);
  // The error carries the full count apart from its text, so a caller need not parse the message.
  EXPECT_EQ(listed->count, 10U);
}

// Twins are definitions of one symbol for different platforms, sharing a path. Asking by that path
// gives the whole group instead of an error.
TEST_F(Lookup, TwinsAnswerAsOneGroupAndAmbiguityNamesTheirFiles) {
  const auto net = package("std/net");
  const auto unix_twin = symbol(net, "setKeepAlivePeriod", {.body_hash = "u"});
  const auto windows_twin = symbol(net, "setKeepAlivePeriod", {.body_hash = "w"});
  // The windows file has the lower start byte but the later path, so ordering by position alone
  // would turn the group round.
  place(windows_twin, "net/tcpsockopt_windows.go", 100, 200);
  place(unix_twin, "net/tcpsockopt_unix.go", 300, 400);
  symbol(package("std/other"), "setKeepAlivePeriod");

  auto group = lookup_symbol_ids_by_qname(store(), "std/net.setKeepAlivePeriod", project_);
  ASSERT_TRUE(group) << group.error().display();
  EXPECT_EQ(*group, (std::vector<std::int64_t>{unix_twin, windows_twin}));  // by file path

  // The bare name also matches std/other, and two different paths are never merged into a group.
  // As both twins have places, the message names their files.
  auto bare = lookup_symbol_ids_by_qname(store(), "setKeepAlivePeriod", project_);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(),
            "ambiguous: \"setKeepAlivePeriod\" matches 2 symbols: std/net.setKeepAlivePeriod (2 definitions: "
            "net/tcpsockopt_unix.go, net/tcpsockopt_windows.go) | std/other.setKeepAlivePeriod");
}

// Any dot could be where the package ends, so trying each split in turn would cost some two
// thousand lookups for the long name here.
TEST_F(Lookup, ALongDottedNameIsAnsweredWithoutALookupPerDot) {
  const auto util = package("example.com/app/util");
  const auto open = symbol(util, "Open");
  const auto close = symbol(util, "Close", {.receiver = "*DB", .kind = "method"});
  std::string many_parts = "example.com/app/util";
  for (int i = 0; i < 2000; ++i) many_parts += ".x";
  struct Case {
    const char* name;
    std::string qname;
    std::int64_t found;
  };
  // The starred name is far longer than the 29 characters of its stored path, so a length limit
  // must not count the stars. The plain long name has no such excuse and is not found.
  const Case cases[] = {
      {"longer than every stored path", many_parts + ".Open", 0},
      {"a receiver behind many stars, longer than its path", "example.com/app/util." + std::string(300, '*') +
       "DB.Close", close},
      {"a short name still resolves", "example.com/app/util.Open", open},
  };
  for (const Case& c : cases) {
    auto id = lookup_symbol_id_by_qname(store(), c.qname, project_);
    if (c.found != 0) {
      ASSERT_TRUE(id) << c.name;
      EXPECT_EQ(*id, c.found) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().display(), "not found: " + c.qname) << c.name;
    }
  }
}

// Each project holds one Open, so the bare name is clear within either of them and ambiguous only
// when project 0 reads both.
TEST_F(Lookup, ProjectZeroReadsEveryProjectAndOthersStayApart) {
  const auto util = package("example.com/app/util");
  symbol(util, "Open");
  auto other = store().ensure_project("other", home_ / "other");
  ASSERT_TRUE(other);
  // These rows are written by hand because the fixture's helpers always write to its own project.
  exec("INSERT INTO packages (id, project_id, import_path) VALUES (1, $1, 'example.com/b')", {*other});
  exec("INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, kind, receiver_type, "
       "signature_structured, doc) VALUES (2, $1, 1, 'example.com/b.Open', 'Open', 'Open', 'function', '', '', '')",
       {*other});

  EXPECT_TRUE(lookup_symbol_by_qname(store(), "Open", project_));
  EXPECT_TRUE(lookup_symbol_by_qname(store(), "Open", *other));
  auto everywhere = lookup_symbol_by_qname(store(), "Open", 0);
  ASSERT_FALSE(everywhere);
  // Checks the kind of the error and not its text, so the order of the two paths does not matter.
  EXPECT_NE(everywhere.error().get<QueryError::Ambiguous>(), nullptr);
}

TEST(LookupKinds, StoredKindTextsReadAsKinds) {
  using model::SymbolKind;
  // The match is exact, including case: "Method", "struct" and the empty text all fall back to
  // Function.
  const std::pair<const char*, SymbolKind> cases[] = {
      {"method", SymbolKind::Method},     {"type", SymbolKind::Type},   {"interface", SymbolKind::Interface},
      {"var", SymbolKind::Var},           {"const", SymbolKind::Const}, {"field", SymbolKind::Field},
      {"package", SymbolKind::Package},   {"function", SymbolKind::Function},
      {"", SymbolKind::Function},         {"Method", SymbolKind::Function},
      {"struct", SymbolKind::Function},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(parse_kind(text), kind) << text;
}

}  // namespace
}  // namespace tavro::query
