// Impact and anatomy over seeded stores, and the JSON forms of the records.

#include <sstream>

#include "query_fixture.hpp"
#include "tavro/query/anatomy.hpp"
#include "tavro/query/impact.hpp"

namespace tavro::query {
namespace {

using testing::names_of;
using testing::QueryTest;

// Googletest builds a new fixture object for each test, so each one seeds its own rows and its ids
// start over from 1000.
class Impact : public QueryTest {};
class Anatomy : public QueryTest {};

// The chain is TestRoot calls Outer calls Inner calls Root, which puts the callers at depths 3, 2
// and 1. A walk of depth 2 ends at Outer, so no test reaches Root yet; one more level brings
// TestRoot into both lists.
TEST_F(Impact, ATestBehindTwoHelpersCountsFromDepthThree) {
  const auto app = package("example.com/app");
  const auto root = symbol(app, "Root");
  const auto inner = symbol(app, "Inner");
  const auto outer = symbol(app, "Outer");
  const auto test = symbol(app, "TestRoot", {.is_test = true});
  // The first argument is the caller, so the edges point towards Root while the walk runs against
  // them.
  call(inner, root);
  call(outer, inner);
  call(test, outer);

  struct Case {
    std::uint32_t depth;
    std::vector<std::string> transitive;
    std::vector<std::string> tests;
  };
  // Depth 0 asks for the default depth, which must be at least 3 for the last case to hold.
  const Case cases[] = {{2, {"Inner", "Outer"}, {}},
                        {3, {"Inner", "Outer", "TestRoot"}, {"TestRoot"}},
                        {0, {"Inner", "Outer", "TestRoot"}, {"TestRoot"}}};
  for (const Case& c : cases) {
    auto row = impact(store(), "Root", {.project_id = project_, .depth = c.depth});
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(names_of(row->transitive_callers), c.transitive) << c.depth;
    EXPECT_EQ(names_of(row->tests_reaching), c.tests) << c.depth;
    // Direct callers are the same whatever the depth: only Inner calls Root itself.
    EXPECT_EQ(names_of(row->direct_callers), (std::vector<std::string>{"Inner"}));
  }
  (void)test;
}

// Seeds 501 callers of one root, one more than the direct list holds, to show that the limit
// applies to that list and not to the transitive walk.
TEST_F(Impact, DirectCallersStopAtFiveHundredTheWalkDoesNot) {
  const auto app = package("example.com/app");
  const auto root = symbol(app, "Root");
  // The upper bound of range is left out, so this makes C1 to C501 with ids 1 to 501. They stay
  // below 1000, where the fixture's own ids begin, and so cannot collide with the package or the
  // root.
  exec("INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, kind, receiver_type, "
       "signature_structured, doc) SELECT i, $1, $2, 'example.com/app.C' || i, 'C' || i, '', 'function', '', '', '' "
       "FROM range(1, 502) t(i)",
       {project_, app});
  exec("INSERT INTO calls_resolved (project_id, caller_id, callee_id) SELECT $1, i, $2 FROM range(1, 502) t(i)",
       {project_, root});
  // Symbol 1 is C1, itself a caller of Root, so the walk meets Root again at depth 2.
  call(root, 1);  // a cycle through the root

  auto row = impact(store(), "Root", {.project_id = project_});
  ASSERT_TRUE(row) << row.error().display();
  // The list keeps 500 of the 501 callers, and the flag is what tells a reader that one is
  // missing.
  EXPECT_EQ(row->direct_callers.rows.size(), 500U);
  EXPECT_TRUE(row->direct_callers.truncated);
  // All of C1 to C501 are here, but not Root, although the cycle makes it a caller of its own
  // caller.
  EXPECT_EQ(row->transitive_callers.size(), 501U);
  for (const auto& symbol : row->transitive_callers) EXPECT_NE(symbol.id, root);
}

// GenA and GenB sit in the same generated file, which must be listed once and not once per caller.
TEST_F(Impact, GeneratedFilesOfDirectCallersOnceEach) {
  const auto app = package("example.com/app");
  const auto root = symbol(app, "Root");
  const auto gen_a = symbol(app, "GenA");
  const auto gen_b = symbol(app, "GenB");
  const auto plain = symbol(app, "Plain");
  const auto unfiled = symbol(app, "Unfiled");
  place(gen_a, "gen/api.pb.go", 0, 10);
  place(gen_b, "gen/api.pb.go", 20, 30);
  place(plain, "app/plain.go", 0, 10);
  // This path gets no files row below, so nothing marks it as generated and it must not turn up in
  // the result.
  place(unfiled, "app/unfiled.go", 0, 10);
  file("gen/api.pb.go", app, true);
  file("app/plain.go", app, false);
  for (auto caller : {gen_a, gen_b, plain, unfiled}) call(caller, root);

  auto row = impact(store(), "Root", {.project_id = project_});
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->generated_files_hit, (std::vector<std::string>{"gen/api.pb.go"}));
  // Root is a plain function with no receiver, so there is no type whose interfaces could be
  // affected.
  EXPECT_TRUE(row->interface_impact.empty());
}

// Interfaces are found in steps: from the method to its receiver type, and from that type through
// impls to the interface. The receiver is stored as "*Impl" and the type as "Impl", so the star
// must not get in the way.
TEST_F(Impact, AMethodListsTheInterfacesOfItsReceiverType) {
  const auto app = package("example.com/app");
  const auto elsewhere = package("example.com/other");
  const auto impl = symbol(app, "Impl", {.kind = "type"});
  // A type of the same name in another package, without an impls row. Choosing the receiver type
  // by name alone could land on this one and lose Closer.
  symbol(elsewhere, "Impl", {.kind = "type"});
  const auto closer = symbol(app, "Closer", {.kind = "interface"});
  symbol(app, "Close", {.receiver = "*Impl", .kind = "method"});
  // Has a receiver but the kind "function", which shows that the kind decides whether interfaces
  // are looked for.
  symbol(app, "Free", {.receiver = "Impl", .kind = "function"});
  exec("INSERT INTO impls (project_id, type_id, interface_id) VALUES ($1, $2, $3)", {project_, impl, closer});

  auto method = impact(store(), "Impl.Close", {.project_id = project_});
  ASSERT_TRUE(method) << method.error().display();
  EXPECT_EQ(names_of(method->interface_impact), (std::vector<std::string>{"Closer"}));
  auto function = impact(store(), "Impl.Free", {.project_id = project_});
  ASSERT_TRUE(function) << function.error().display();
  EXPECT_TRUE(function->interface_impact.empty());
  // A name that does not resolve comes back as the lookup's own error, not as an empty impact.
  auto missing = impact(store(), "Nosuch", {.project_id = project_});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: Nosuch");
}

// A target may be a whole stored path or its last components, cut at a slash. The seeds include
// near misses that a looser text match would let through.
TEST_F(Anatomy, FilesMatchExactlyOrByWholeTrailingComponents) {
  const auto cmd = package("example.com/app/cmd");
  file("cmd/main.go", cmd);
  file("tools/cmd/main.go", cmd);
  // As a LIKE pattern, "foo_bar.ts" would match this path, since "_" stands for any character, and
  // so would "foo%.ts". Both must be read literally and find nothing.
  file("src/foo-bar.ts");
  // Stored without a package and without symbols, so it is a file that is found and yet has
  // nothing to list.
  file("util.go");
  const auto main_fn = symbol(cmd, "main");
  const auto helper = symbol(cmd, "helper");
  const auto tool = symbol(cmd, "tool");
  // The helper is placed before main although it starts later, at 50 against 10, so the expected
  // order can only come from the start bytes.
  place(helper, "cmd/main.go", 50, 90);
  place(main_fn, "cmd/main.go", 10, 40);
  place(tool, "tools/cmd/main.go", 0, 10);
  // Another branch repeats a placement; a symbol of another project placed
  // by a row of this one is not the file's.
  place(main_fn, "cmd/main.go", 10, 40, 2);
  // Ids 1 and 2 are picked by hand below the fixture's range, and the rows carry the number of a
  // project other than the fixture's.
  exec("INSERT INTO packages (id, project_id, import_path) VALUES (1, $1, 'example.com/b')", {project_ + 1});
  exec("INSERT INTO symbols (id, project_id, package_id, object_path, name, display_name, kind, receiver_type, "
       "signature_structured, doc) VALUES (2, $1, 1, 'example.com/b.foreign', 'foreign', 'foreign', 'function', '', "
       "'', '')",
       {project_ + 1});
  // The fixture writes this row under its own project although symbol 2 belongs to the next one.
  // Starting at byte 0, it would come before main if it were let in.
  place(2, "cmd/main.go", 0, 5);

  struct Case {
    const char* target;
    std::vector<std::string> symbols;  // empty with `found` false: not found
    bool found = true;
  };
  // "cmd/main.go" is also the tail of "tools/cmd/main.go", and the exact path wins. "lib/util.go"
  // fails because only the stored path may be the longer one, never the target.
  const Case cases[] = {
      {"cmd/main.go", {"main", "helper"}},
      {"main.go", {"tool"}},
      {"foo_bar.ts", {}, false},
      {"foo%.ts", {}, false},
      {"lib/util.go", {}, false},
      {"util.go", {}},
  };
  for (const Case& c : cases) {
    auto row = anatomy(store(), c.target, {.project_id = project_});
    if (!c.found) {
      ASSERT_FALSE(row) << c.target;
      EXPECT_EQ(row.error().display(), std::string("not found: file ") + c.target);
      continue;
    }
    ASSERT_TRUE(row) << c.target << ": " << row.error().display();
    // The path answered is the target as typed: "main.go" comes back as "main.go" even though the
    // symbols are those of "tools/cmd/main.go".
    EXPECT_EQ(row->path, c.target);
    EXPECT_EQ(names_of(row->symbols), c.symbols) << c.target;
  }
  auto with_package = anatomy(store(), "cmd/main.go", {.project_id = project_});
  ASSERT_TRUE(with_package);
  EXPECT_EQ(with_package->package, "example.com/app/cmd");
  // A file with no package gives an empty package text, not an error.
  auto without = anatomy(store(), "util.go", {.project_id = project_});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->package, "");
}

TEST_F(Anatomy, AFileOfManySymbolsListsEachOnceByPositionAmongOtherFilesRows) {
  const auto pkg = package("example.com/big");
  file("big.go", pkg);
  file("other.go", pkg);
  // Rows of the two files alternate, and positions run against the rows.
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "F" + std::to_string(100 + i);
    // Positions fall as ids rise: F100 starts at 6000 and F159, the last one made, at 100. Listing
    // by id would give exactly the reverse of the wanted order.
    place(symbol(pkg, name), "big.go", 6000 - 100 * i, 6050 - 100 * i);
    place(symbol(pkg, "Other" + std::to_string(i)), "other.go", i, i + 1);
    // Each new symbol starts before all earlier ones, so it goes to the front.
    want.insert(want.begin(), name);
  }
  auto row = anatomy(store(), "big.go", {.project_id = project_});
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(names_of(row->symbols), want);

  // Branch rows whose symbols are gone list nothing.
  file("ghosts.go", pkg);
  // No symbols have these ids, so all 60 rows point at nothing; the file is still found and its
  // list is empty.
  for (int i = 0; i < 60; ++i) place(900000 + i, "ghosts.go", i, i + 1);
  auto ghosts = anatomy(store(), "ghosts.go", {.project_id = project_});
  ASSERT_TRUE(ghosts) << ghosts.error().display();
  EXPECT_TRUE(ghosts->symbols.empty());
}

// Late is seeded before Early, and Unplaced before Other, so the order of ids differs from the
// expected order in both places.
TEST_F(Anatomy, APackageListsItsSymbolsByFileThenPositionUnplacedLast) {
  const auto pkg = package("example.com/x");
  const auto late = symbol(pkg, "Late");
  const auto early = symbol(pkg, "Early");
  symbol(pkg, "Unplaced");
  const auto other = symbol(pkg, "Other");
  place(late, "x/a.go", 80, 90);
  place(early, "x/a.go", 5, 20);
  place(other, "x/b.go", 0, 10);
  file("example.com/x");  // a file stored under the package's own path

  auto row = anatomy(store(), "example.com/x", {.project_id = project_});
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->path, "example.com/x");
  // The file stored under this path has no package, so a filled package shows that the target was
  // read as the package.
  EXPECT_EQ(row->package, "example.com/x");
  EXPECT_EQ(names_of(row->symbols), (std::vector<std::string>{"Early", "Late", "Other", "Unplaced"}));
}

// Needs no store: the records are built by hand and the whole text is compared, so a renamed,
// moved or added key fails here.
TEST(QueryJson, RecordsWriteTheirKeysInOrder) {
  model::Symbol caller;
  caller.id = 7;
  caller.package_id = 2;
  caller.package_path = "example.com/app";
  caller.object_path = "example.com/app.Run";
  caller.name = "Run";
  caller.display_name = "Run";
  // The fields left out show their defaults in the text below: end 0, roles 128 and algorithm
  // "static". The empty sites list writes no key at all, while the missing target is written as
  // null. The confidence must print as 0.56 and not as the longer digits a float shows once
  // widened to double.
  UsageRow usage{.enclosing = caller, .target = std::nullopt, .file = "app/run.go", .start = 12, .confidence = 0.56F, .sites = {}};
  ImpactRow impact;
  FileAnatomyRow anatomy{.path = "example.com/app", .package = "example.com/app", .symbols = {caller}};

  std::ostringstream out;
  // One writer takes all three records inside an array, so the commas between records are checked
  // too.
  json::Writer writer(out, json::Layout::Compact);
  writer.begin_array();
  write_json(writer, usage);
  write_json(writer, impact);
  write_json(writer, anatomy);
  writer.end_array();
  ASSERT_TRUE(writer.ok());
  const std::string symbol_json =
      R"({"id":7,"package_id":2,"package_path":"example.com/app","object_path":"example.com/app.Run",)"
      R"("kind":"function","name":"Run","display_name":"Run","signature_structured":"","is_exported":false,)"
      R"("is_test":false})";
  EXPECT_EQ(out.str(),
            "[{\"enclosing\":" + symbol_json +
                R"(,"target":null,"file":"app/run.go","start":12,"end":0,"roles":128,"algorithm":"static",)"
                R"("confidence":0.56},)"
                R"({"direct_callers":[],"transitive_callers":[],"interface_impact":[],"tests_reaching":[],)"
                R"("generated_files_hit":[]},)"
                R"({"path":"example.com/app","package":"example.com/app","symbols":[)" +
                symbol_json + "]}]");
}

}  // namespace
}  // namespace tavro::query
