/*
 * Pins how the palette scores text, how files, symbols and actions become one ranked list, and
 * what choosing a row does to the dashboard. The scoring and listing tests pass literal inputs
 * straight to match_score and compute_results. The dashboard tests run on a FakeData, whose builds
 * map counts tab builds by name. Row kinds are bare integers here: 0 is an action and 1 is a file.
 */
#include <gtest/gtest.h>

#include "fake_data.hpp"

namespace tavro::desktop::palette {
namespace {

using testing::FakeData;

TEST(Palette, MatchScores) {
  struct Case {
    const char* name;
    const char* query;
    const char* text;
    std::optional<float> want;
  };
  // Zero and nullopt differ: a query with nothing to look for matches with 0, while a failed match
  // has no score. The sums also rank the ways of matching: 178 for the exact text, 115.8 for the
  // substring, 111.62 for the wildcard, 6.55 for scattered letters.
  const Case cases[] = {
      {"blank query", "  ", "anything", 0.0f},
      {"stars only", "**", "anything", 0.0f},
      {"wildcard pieces", "ma*go", "main.go", 70 + 6 + 18 - 0 + 6 + 12 - 0.08f * 3 - 0.02f * 7},
      {"wildcard missing piece", "ma*zz", "main.go", std::nullopt},
      {"query longer than text", "mainx", "main", std::nullopt},
      {"exact text", "main", "main", 90 + 8 + 35 + 45},
      {"substring after a separator", "go", "main.go", 90 + 4 - 0.04f * 5 + 22},
      {"subsequence only", "mg", "main.go", 1 + 4 + 1 + 2.5f - 0.4f * 4 - 0.05f * 7},
      {"no subsequence", "gm", "main.go", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = match_score(c.query, c.text);
    // Has to end the test on a mismatch, because want is dereferenced below whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-4) << c.name;
    }
  }
}

TEST(Palette, EmptyQueryListsTheActionsAndStarListsFilesFirst) {
  const auto actions = default_actions(false, true);
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_STREQ(actions[3].label, "Forward");
  std::vector<std::string> files;
  for (int i = 0; i < 9; ++i) files.push_back("f" + std::to_string(i) + ".go");
  const std::vector<SymbolEntry> symbols = {{"p.S", "S", "func", "f0.go"}, {"p.T", "T", "func", ""}};
  const auto blank = compute_results("   ", actions, files, symbols);
  ASSERT_EQ(blank.size(), 4u);
  for (const auto& r : blank) {
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.score, 1.0f);
  }
  // Nine files go in and eight rows come out in input order, so f8.go is cut and neither symbols
  // nor actions get a place.
  const auto star = compute_results("*", actions, files, symbols);
  ASSERT_EQ(star.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(star[i].kind, 1) << i;
    EXPECT_EQ(star[i].detail, files[i]);
  }
  // One file leaves room for the rest: 1 file + 2 symbols + 4 actions = 7 rows. T has no path, so
  // it falls below the actions.
  const auto few = compute_results("*", actions, {"a.go"}, symbols);
  ASSERT_EQ(few.size(), 7u);
  EXPECT_EQ(few[0].kind, 1);
  EXPECT_EQ(few[1].label, "S");  // a symbol with a path: 8
  EXPECT_EQ(few[2].kind, 0);     // actions: 5
  EXPECT_EQ(few.back().label, "T");
  EXPECT_EQ(few.back().detail, "p.T");
  EXPECT_EQ(few[1].detail, "p.S  \u00b7  f0.go");
}

TEST(Palette, ABaseNameQueryRanksItsFileAtLeast184PlusTwiceItsLength) {
  const std::vector<std::string> files = {"src/handler_test.go", "src/handler.go", "docs/handler.md"};
  const auto rows = compute_results("Handler.go", default_actions(false, false), files, {});
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].detail, "src/handler.go");
  // Ten is the length of the query, so the floor is 204. The capital H and the src/ prefix must
  // not cost the file its place.
  EXPECT_GE(rows[0].score, 184 + 2 * 10);
  EXPECT_EQ(rows[0].effect, (PaletteEffect{PaletteEffect::OpenFile{"src/handler.go"}}));
}

TEST(Palette, TypingPartOfAFileNameListsItFirstAndEnterOpensIt) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  f->symbol_list = {{"shop.B", "B", "function", "src/b.go"}};
  d->open_palette();
  for (char c : std::string("b.g")) d->handle_key({.key = std::string(1, c), .text = std::string(1, c)});
  ASSERT_FALSE(d->palette.rows.empty());
  // shop.B lives in the same file, but a symbol's detail begins with its qualified name, so the
  // bare path proves this is the file row.
  EXPECT_EQ(d->palette.rows[0].detail, "src/b.go");
  d->handle_key({.key = "enter"});
  ASSERT_NE(d->file_scope(), nullptr);
  EXPECT_EQ(d->file_scope()->path, "src/b.go");
  EXPECT_TRUE(d->history.back.empty());  // opening a file from the palette records no place
}

TEST(Palette, SymbolRowsOpenOnlyTheShownTabAndSelectInTheSameFile) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->dispatch_palette_effect({PaletteEffect::GoToSymbol{"shop.A", "src/a.go"}});
  EXPECT_EQ(f->builds, (std::map<std::string, int>{{"code", 1}}));
  EXPECT_EQ(d->history.back.size(), 1u);
  f->builds.clear();
  // Same file, so only the selection moves: nothing is rebuilt and no second place is recorded.
  d->dispatch_palette_effect({PaletteEffect::GoToSymbol{"shop.A2", "src/a.go"}});
  EXPECT_EQ(d->file_scope()->symbol, "shop.A2");
  EXPECT_TRUE(f->builds.empty());
  EXPECT_EQ(d->history.back.size(), 1u);
  d->dispatch_palette_effect({PaletteEffect::GoToSymbol{"shop.Nope", "  "}});  // blank path: resolved by name
  EXPECT_EQ(**d->notice, "Couldn't find shop.Nope.");
  d->dispatch_palette_effect({PaletteEffect::ProjectOverview{}});
  ASSERT_NE(d->overview(), nullptr);
  EXPECT_EQ(d->overview()->view, 6);
  // Still the one place from the first jump; neither the failed lookup nor the overview added
  // another.
  EXPECT_EQ(d->history.back.size(), 1u);
}

TEST(Palette, TheSymbolIndexLoadsOncePerProject) {
  auto f = std::make_shared<FakeData>();
  int loads = 0;
  DataAccess data = testing::access(f);
  // This loader fails each time. A failed load still counts as done for project 1, so the second
  // ensure_for does not retry until invalidate is called.
  data.project_symbols = [&](std::int64_t) -> DataResult<std::vector<SymbolEntry>> {
    ++loads;
    return unexpected(testing::failure());
  };
  SymbolIndex index;
  index.ensure_for(1, data);
  index.ensure_for(1, data);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(index.symbols.empty());
  index.invalidate();
  index.ensure_for(1, data);
  EXPECT_EQ(loads, 2);
}

TEST(Palette, FileCandidatesAreRelativeSortedAndUnique) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  std::get<LoadedProject>(std::get<ProjectRoute>(d->route).state).files = {
      {"b.go", "go"}, {"/src/shop/b.go", "go"}, {"/elsewhere/x.go", "go"}, {"a.go", "go"}};
  // Four entries give three: /src/shop/b.go shortens to b.go and merges with the one already
  // there. The path elsewhere stays absolute and sorts first because '/' precedes the letters.
  EXPECT_EQ(d->palette_files(), (std::vector<std::string>{"/elsewhere/x.go", "a.go", "b.go"}));
  d->return_to_start();
  EXPECT_TRUE(d->palette_files().empty());
}

}  // namespace
}  // namespace tavro::desktop::palette
