// The overview's function table, dimension views and the quality inspector
// over overview data made in memory.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <limits>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "overview_fixture.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/overview.hpp"
#include "tavro/desktop/panels.hpp"

namespace tavro::desktop {
namespace {

using testing::click;
using testing::draw;
using testing::FakeData;
using testing::shows;
namespace ov = overview;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sets only dimension 0, Combined; the other scores stay 0 and the path stays empty. The tests
// below therefore sort by dimension 0.
app::FunctionQualityRow row_of(std::string qname, double combined, std::vector<std::optional<float>> history = {},
                               std::string language = "go") {
  testing::FunctionSeed seed{.qualified_name = qname, .display_name = qname, .package = "", .relative_path = "",
                             .language = language};
  seed.scores[0] = combined;
  seed.history[0] = std::move(history);
  return testing::function(seed);
}

// The qualified names of the table's rows as drawn, in order.
std::vector<std::string> drawn_rows(const std::shared_ptr<Dashboard>& d) {
  // Keeps the drawn frame in a local because the node pointers below point into it.
  auto drawn = draw(d);
  std::vector<std::string> out;
  // Returns no names when the list is not in the frame, which is how a filter without matches
  // reads. Rows far outside the view are not in the tree, so this suits short lists.
  const ui::Node* list = drawn.frame.find("quality-function-rows");
  if (!list) return out;
  for (const auto& row : list->children) out.push_back(row->id.substr(std::string("quality-row-").size()));
  return out;
}

// Fills both key and text, as a printable key does; named keys such as backspace are passed with
// key alone.
ui::KeyEvent typed(const std::string& text) { return {.key = text, .text = text}; }

// Ascending is not the reverse of descending: rows 0 and 4 tie at 0.1 and keep their stored order
// both ways, and the two NaN rows stay behind every number.
TEST(OverviewRowOrder, SortsFiltersAndPlacesNaNLast) {
  const std::vector<app::FunctionQualityRow> rows = {
      row_of("a.low", 0.1), row_of("b.nan", kNaN), row_of("c.high", 0.9), row_of("d.nan", kNaN),
      row_of("e.low", 0.1)};
  struct Case {
    const char* name;
    bool descending;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"descending: NaN rows after every number, stored order kept", true, {2, 0, 4, 1, 3}},
      {"ascending: NaN rows still last", false, {0, 4, 2, 1, 3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ov::table_row_order(rows, ov::FoldedRows::of(rows), "", std::nullopt, std::nullopt, 0, c.descending), c.want) << c.name;
}

// At tick 1 the values are a 0.1, b 0.5, c 0.2 and d 0.7, which gives d, b, c, a. The 0.2 is c's
// latest score, used because its history has a gap there. At tick 2 d's history has ended, so its
// 0.3 counts instead of 0.7.
TEST(OverviewRowOrder, TheCursorUsesHistoryValuesWhereARowHasOne) {
  const std::vector<app::FunctionQualityRow> rows = {
      row_of("a", 0.9, {0.1f, 0.1f, 0.1f}),  // history says 0.1 at the cursor
      row_of("b", 0.5),                       // no history: its latest score
      row_of("c", 0.2, {0.8f, std::nullopt, 0.8f}),  // no value at tick 1: its latest score
      row_of("d", 0.3, {0.7f, 0.7f})};
  struct Case {
    const char* name;
    std::optional<std::size_t> cursor;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"latest scores", std::nullopt, {0, 1, 3, 2}},
      {"tick 0", 0, {2, 3, 1, 0}},
      {"tick 1: c has no value there", 1, {3, 1, 2, 0}},
      {"tick 2: beyond d's history", 2, {2, 1, 3, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ov::table_row_order(rows, ov::FoldedRows::of(rows), "", std::nullopt, c.cursor, 0, true), c.want) << c.name;
}

TEST(OverviewRowOrder, TheFilterFoldsAsciiOnly) {
  std::vector<app::FunctionQualityRow> rows = {row_of("x.ParseOrder", 0.5), row_of("x.caf\xc3\xa9", 0.4),
                                               row_of("x.Other", 0.3, {}, "Go"), row_of("x.rs", 0.2, {}, "rust")};
  // Puts "parse" in the path alone, which is why the upper-case query finds row 3 although its
  // name lacks the word. It has to be set before FoldedRows::of reads the rows.
  rows[3].relative_path = "src/parse/mod.rs";
  struct Case {
    const char* name;
    std::string filter;
    std::optional<std::string> language;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"upper-case query finds lower-case text", "PARSE", std::nullopt, {0, 3}},
      {"the path is searched too", "/parse/", std::nullopt, {3}},
      {"\xc3\x89 does not find \xc3\xa9", "CAF\xc3\x89", std::nullopt, {}},
      {"\xc3\xa9 finds itself", "caf\xc3\xa9", std::nullopt, {1}},
      {"only spaces keep everything", "   ", std::nullopt, {0, 1, 2, 3}},
      {"a language keeps its rows, ASCII case ignored", "", "go", {0, 1, 2}},
      {"language and text together", "other", "go", {2}},
  };
  for (const Case& c : cases) {
    // table_row_order takes the language and the query already folded, so the test folds them
    // first. The row stored as "Go" still matches "go", since FoldedRows holds the rows' side of
    // the comparison.
    const auto language = c.language ? std::optional(ov::ascii_lower(*c.language)) : std::nullopt;
    EXPECT_EQ(ov::table_row_order(rows, ov::FoldedRows::of(rows), ov::normalised_query(c.filter), language, std::nullopt, 0, true), c.want)
        << c.name;
  }
}

// refresh returns a record of the rebuild, or nothing when the key equals the stored one. It
// judges by the key and not by the rows, so whatever affects the order has to be part of the key.
TEST(OverviewTableCache, ReusesTheOrderUntilAnInputChanges) {
  const std::vector<app::FunctionQualityRow> rows = {row_of("a", 0.1), row_of("b", 0.9)};
  ov::OverviewTableCache cache;
  ov::OverviewTableCacheKey key{.data_id = 1, .function_count = 2};
  // With the key's default sort direction b (0.9) comes before a (0.1), giving {1, 0}. Turning
  // sort_desc off below changes the key and yields {0, 1}.
  auto first = cache.refresh(rows, key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows, 2u);
  EXPECT_EQ(*cache.rows, (std::vector<std::size_t>{1, 0}));
  EXPECT_FALSE(cache.refresh(rows, key)) << "an equal key reuses the order";
  key.sort_desc = false;
  EXPECT_TRUE(cache.refresh(rows, key));
  EXPECT_EQ(*cache.rows, (std::vector<std::size_t>{0, 1}));
  cache.clear();
  EXPECT_FALSE(cache.key);
  // After clear the row list is empty but still there, so it can be read without a null check.
  EXPECT_TRUE(cache.rows->empty());
}

// A new load whose rows have the same count (and may sit where the old list
// was) still gets its own order.
TEST(OverviewTableCache, EveryLoadRebuildsTheOrder) {
  auto f = std::make_shared<FakeData>();
  auto first = testing::sample_overview();
  auto d = testing::open_overview_fixture(f, first);
  EXPECT_EQ(drawn_rows(d).front(), "shop.ParseOrder");
  // The same functions with Checkout on top, as the next index would load them.
  auto rows = *first.functions;
  // Checkout is last in the sample with 0.125; 2.0 lifts it above ParseOrder's 0.91. The count
  // stays at six, so function_count alone could not show that the data changed.
  rows.back().scores[0] = 2.0;
  auto second = first;
  second.functions = std::make_shared<const std::vector<app::FunctionQualityRow>>(std::move(rows));
  f->overview = second;
  d->open_project(f->projects[0]);
  EXPECT_EQ(drawn_rows(d).front(), "shop.Checkout");
  // The very same list loaded again is a new load too.
  const auto load = d->overview_table->key->data_id;
  d->open_project(f->projects[0]);
  // Drawn for its effect: the table refreshes its cache while drawing, so the key gets the new
  // load's id here.
  drawn_rows(d);
  EXPECT_NE(d->overview_table->key->data_id, load);
}

TEST(OverviewTablePerf, LogsSlowOrLargeRebuildsWithTheirFields) {
  struct Case {
    std::uint64_t ms;
    std::size_t functions;
    bool logs;
  };
  // Either limit is enough to log: 4 ms with 999 functions, or 1000 functions in 0 ms. With 3 ms
  // and 999 functions both are missed.
  for (const Case& c : {Case{3, 999, false}, Case{4, 999, true}, Case{0, 1000, true}})
    EXPECT_EQ(ov::logs_rebuild(c.ms, c.functions), c.logs) << c.ms << " ms, " << c.functions;
  // Sort 4 is logged by its label, "Side Effects", and a missing language filter is logged as
  // "all".
  ov::TableRebuild r{.elapsed_ms = 5, .functions = 1200, .rows = 3, .cursor = 7, .sort = 4, .sort_desc = false,
                     .language_filter = std::nullopt, .query = "parse"};
  const std::string line = ov::table_rebuild_log_line(r);
  const std::string fields[] = {"elapsed_ms=5", "functions=1200", "rows=3", "cursor=7", "sort=\"Side Effects\"",
                                "sort_desc=false", "language_filter=\"all\"", "query=\"parse\""};
  // Each search starts where the previous field was found, so the fields must appear in this order
  // and not merely somewhere in the line.
  std::size_t at = 0;
  for (const auto& field : fields) {
    const auto found = line.find(field, at);
    ASSERT_NE(found, std::string::npos) << field << " in order in " << line;
    at = found;
  }
  EXPECT_NE(line.find("tavro_desktop::overview_perf"), std::string::npos) << line;
  EXPECT_NE(line.find("overview table row order rebuilt"), std::string::npos) << line;
  // Without a cursor the whole field is left out, instead of being logged with an empty value.
  r.cursor.reset();
  EXPECT_EQ(ov::table_rebuild_log_line(r).find("cursor"), std::string::npos);
}

TEST(OverviewTexts, ChipsLocationsAndShortNames) {
  // 12.5 rounds up to 13, and results are held between 0 and 100, so 1.7 reads 100 and -0.2 reads
  // 0.
  EXPECT_EQ(ov::percent(0.125), 13);
  EXPECT_EQ(ov::percent(1.7), 100);
  EXPECT_EQ(ov::percent(-0.2), 0);
  // Keeps the file name and its nearest directory; a bare file name or an empty path comes back
  // unchanged.
  EXPECT_EQ(ov::location_text("main.go"), "main.go");
  EXPECT_EQ(ov::location_text("a/b/c/d.py"), "c/d.py");
  EXPECT_EQ(ov::location_text("cmd/server/main.go"), "server/main.go");
  EXPECT_EQ(ov::location_text(""), "");
  const std::string cjk = "\xe4\xbd\xa0";  // one character, three bytes
  std::string name49;
  for (int i = 0; i < 49; ++i) name49 += cjk;
  // Up to 48 characters are kept. A name of 49 becomes an ellipsis and its last 46 characters.
  // Three-byte characters show that the limit counts characters, not bytes: cutting by bytes could
  // split one.
  EXPECT_EQ(ov::short_qname(std::string(48, 'a')), std::string(48, 'a'));
  std::string tail46;
  for (int i = 0; i < 46; ++i) tail46 += cjk;
  EXPECT_EQ(ov::short_qname(name49), "\xe2\x80\xa6" + tail46);
  std::string subject;
  for (int i = 0; i < 100; ++i) subject += i < 80 ? cjk : std::string("z");
  // The first 80 characters take 240 bytes here, and the twenty letters after them are dropped.
  EXPECT_EQ(ov::short_subject(subject), subject.substr(0, 80 * 3));
  struct Amb {
    double score;
    const char* text;
  };
  // Dimension 5, Ambiguity, reads as a word instead of a number: 0.33 is still low, 0.34 to 0.66
  // is mid, and 0.67 and above is high, with no failure for 1.5.
  for (const Amb& a : {Amb{0.33, "low"}, Amb{0.34, "mid"}, Amb{0.66, "mid"}, Amb{0.67, "high"}, Amb{1.5, "high"}})
    EXPECT_EQ(ov::leader_score_text(5, a.score), a.text) << a.score;
  EXPECT_EQ(ov::leader_score_text(1, 0.675), "68");
  // The hue is a 32-bit FNV-1a hash of the name modulo 360. An empty name leaves the start value,
  // and 2166136261 % 360 is 61. One letter is xored in and then multiplied, with unsigned
  // wrap-around.
  EXPECT_EQ(ov::author_hue(""), 61);
  EXPECT_EQ(ov::author_hue("ann"), ov::author_hue("ann"));
  EXPECT_EQ(ov::author_hue("a"), static_cast<int>(((2166136261u ^ 'a') * 16777619u) % 360));
}

TEST(OverviewTable, FilterKeysPillsAndClearingShowTheMatchingRows) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_overview_fixture(f);
  EXPECT_EQ(drawn_rows(d).size(), 6u);
  // Keys go straight to the filter, without focusing a field first. The text keeps its capitals as
  // typed, while matching ignores ASCII case and finds both parse functions.
  for (const char* c : {"P", "A", "R", "S", "E"}) EXPECT_TRUE(d->handle_key(typed(c)));
  EXPECT_EQ(drawn_rows(d), (std::vector<std::string>{"shop.ParseOrder", "shop.parseLine"}));
  EXPECT_TRUE(shows(draw(d).frame, "PARSE"));
  EXPECT_TRUE(d->handle_key({.key = "backspace"}));
  EXPECT_EQ(d->overview()->filter, "PARS");
  EXPECT_TRUE(d->handle_key(typed(" ")));
  EXPECT_TRUE(d->handle_key(typed("x")));
  // With alt, backspace removes the last word and leaves the space before it, so "PARS x" becomes
  // "PARS ". Plain backspace above took one character, and escape below empties the filter.
  EXPECT_TRUE(d->handle_key({.key = "backspace", .alt = true}));
  EXPECT_EQ(d->overview()->filter, "PARS ");
  EXPECT_TRUE(d->handle_key({.key = "escape"}));
  EXPECT_EQ(d->overview()->filter, "");
  EXPECT_TRUE(shows(draw(d).frame, "type to filter"));
  EXPECT_FALSE(draw(d).frame.find("overview-filter-clear"));

  for (const char* c : {"z", "z"}) d->handle_key(typed(c));
  EXPECT_TRUE(drawn_rows(d).empty());
  EXPECT_TRUE(shows(draw(d).frame, "No functions match the current filter."));
  EXPECT_TRUE(click(d, "overview-filter-clear"));
  EXPECT_EQ(drawn_rows(d).size(), 6u);

  // The pill's id ends with the number of functions in that language. The sample has three in Go,
  // so adding or removing one there changes this id.
  EXPECT_TRUE(click(d, "overview-language-go-3"));
  EXPECT_EQ(d->overview()->language_filter, std::optional<std::string>("go"));
  EXPECT_EQ(drawn_rows(d), (std::vector<std::string>{"shop.ParseOrder", "shop.parseLine", "shop.Checkout"}));
  EXPECT_TRUE(click(d, "overview-language-all"));
  EXPECT_EQ(drawn_rows(d).size(), 6u);
  // A stored filter in another case keeps the rows, but no pill lights up.
  d->overview()->language_filter = "GO";
  EXPECT_EQ(drawn_rows(d).size(), 3u);
}

TEST(OverviewTable, SortHeadersFlipAndStartDescending) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_overview_fixture(f);
  struct Step {
    const char* header;
    std::uint8_t dimension;
    bool descending;
    const char* first;
    const char* arrow;
  };
  // The steps run in order on one dashboard: clicking the active column flips its direction, and
  // clicking another starts at descending. For Side Effects the sample's largest score is
  // parseLine's 0.95 and its smallest the long name's 0.05; for Coupling the Chinese name leads
  // with 0.9.
  const Step steps[] = {
      {"overview-sort-side effects", 4, true, "shop.parseLine", "\xe2\x86\x93"},
      {"overview-sort-side effects", 4, false, testing::kLongName.c_str(), "\xe2\x86\x91"},
      {"overview-sort-side effects", 4, true, "shop.parseLine", "\xe2\x86\x93"},
      {"overview-sort-coupling", 2, true, "lib.\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c", "\xe2\x86\x93"},
  };
  for (const Step& s : steps) {
    EXPECT_TRUE(click(d, s.header));
    EXPECT_EQ(d->overview()->sort_dimension, s.dimension) << s.header;
    EXPECT_EQ(d->overview()->sort_descending, s.descending) << s.header;
    EXPECT_EQ(drawn_rows(d).front(), s.first) << s.header;
    EXPECT_TRUE(shows(draw(d).frame, s.arrow));
  }
}

TEST(OverviewTable, ARowOpensItsFunctionAndTheLastRowScrollsIntoView) {
  auto f = std::make_shared<FakeData>();
  auto data = testing::sample_overview();
  std::vector<app::FunctionQualityRow> many;
  // Scores fall by 0.001 per row, so the default descending order equals the generated order and
  // F199 comes last.
  for (int i = 0; i < 200; ++i) many.push_back(row_of("gen.F" + std::to_string(i), 1.0 - i / 1000.0));
  data.functions = std::make_shared<const std::vector<app::FunctionQualityRow>>(std::move(many));
  auto d = testing::open_overview_fixture(f, data);
  auto drawn = draw(d);
  const ui::Node* list = drawn.frame.find("quality-function-rows");
  ASSERT_TRUE(list);
  // Rows below the visible part are not built at all, so the last one can be found only after
  // scrolling.
  EXPECT_FALSE(drawn.frame.find("quality-row-gen.F199"));
  // Turns the wheel far more than needed; the surplus must stop at the end of the list. Every turn
  // goes to a newly drawn frame, so it works on the current scroll position.
  for (int i = 0; i < 100; ++i)
    draw(d).frame.wheel(list->rect.x + 300, list->rect.y + 40, -400, false);
  drawn = draw(d);
  const ui::Node* last = drawn.frame.find("quality-row-gen.F199");
  ASSERT_TRUE(last);
  EXPECT_LE(last->rect.y + last->rect.h, list->rect.y + list->rect.h + 0.5f);
  EXPECT_TRUE(shows(drawn.frame, "200"));

  // Opening with the default data replaces the 200 generated rows in the same fake. The click then
  // has to open the file with the symbol selected and record one overview stop.
  auto d2 = testing::open_overview_fixture(f);
  EXPECT_TRUE(click(d2, "quality-row-shop.parseLine"));
  ASSERT_TRUE(d2->file_scope());
  EXPECT_EQ(d2->file_scope()->path, "cmd/shop/parse.go");
  EXPECT_EQ(d2->file_scope()->symbol, std::optional<std::string>("shop.parseLine"));
  ASSERT_EQ(d2->history.back.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<NavStop::Overview>(d2->history.back.back().value));
}

TEST(OverviewTable, EmptyTextsTellNoScoresFromNoMatches) {
  auto f = std::make_shared<FakeData>();
  app::OverviewData none;
  none.functions = std::make_shared<const std::vector<app::FunctionQualityRow>>();
  auto d = testing::open_overview_fixture(f, none);
  EXPECT_TRUE(shows(draw(d).frame, "No function scores yet. Re-index this project to populate the overview."));
  // Set on the fake and reopened, not passed to open_overview_fixture, because that helper
  // dereferences the function list and here there is none.
  f->overview = app::OverviewData{};  // no list at all reads the same
  d->open_project(f->projects[0]);
  EXPECT_TRUE(shows(draw(d).frame, "No function scores yet. Re-index this project to populate the overview."));
}

// A pixel of `image` within ±2 per channel of `want` composed over `under`.
::testing::AssertionResult pixel_is(const QImage& image, int x, int y, QColor want, QColor under) {
  // Blends each channel as want * alpha + under * (1 - alpha). For (40, 160, 90) at alpha 0.84 on
  // white this expects about (74, 175, 116). The margin of 2 absorbs rounding in the painter.
  const double a = want.alphaF();
  auto mix = [&](int top, int bottom) { return static_cast<int>(std::lround(top * a + bottom * (1 - a))); };
  const QColor expected(mix(want.red(), under.red()), mix(want.green(), under.green()), mix(want.blue(), under.blue()));
  const QColor got = image.pixelColor(x, y);
  if (std::abs(got.red() - expected.red()) <= 2 && std::abs(got.green() - expected.green()) <= 2 &&
      std::abs(got.blue() - expected.blue()) <= 2)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << got.name().toStdString()
                                       << ", expected " << expected.name().toStdString();
}

// Whether a pixel within one pixel of (x, y) has the colour.
bool near_pixel(const QImage& image, double x, double y, QColor want, QColor under) {
  // Tries the nine pixels around the point, for thin lines and marks whose exact pixel depends on
  // rounding.
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (pixel_is(image, static_cast<int>(std::floor(x)) + dx, static_cast<int>(std::floor(y)) + dy, want, under))
        return true;
  return false;
}

TEST(OverviewCharts, SparklineBarsFollowTheirValues) {
  const QColor bar(200, 40, 40), base(90, 90, 90), white(Qt::white);
  QImage image(200, 40, QImage::Format_ARGB32);
  struct Case {
    const char* name;
    std::vector<std::optional<float>> values;
    ui::Rect bounds;
    int probe_x;        // inside the first bar
    float alpha;        // of the first bar
  };
  // Only slot 0 is 1.0, so the first bar differs from the rest in both height and opacity. Fifteen
  // samples over 150 px make each bar's slot 10 px wide.
  std::vector<std::optional<float>> many(45, 0.5f);
  many[0] = 1.0f;
  const Case cases[] = {
      {"one value of 1.0 fills the width", {1.0f}, {0, 0, 40, 16}, 20, 0.90f},
      {"45 values: step 3, 15 samples", many, {0, 0, 150, 16}, 4, 0.90f},
  };
  for (const Case& c : cases) {
    image.fill(white);
    {
      // The inner block ends the painter before any pixel is read, so the drawing is finished when
      // the image is probed.
      QPainter p(&image);
      ov::paint_bar_spark(p, c.bounds, testing::ticks(c.values), bar, base);
    }
    QColor want = bar;
    want.setAlphaF(c.alpha);
    EXPECT_TRUE(pixel_is(image, c.probe_x, 8, want, white)) << c.name;
  }
  // 45 samples of width 10: the second bar (value 0.5) starts at x 10.
  image.fill(white);
  {
    QPainter p(&image);
    ov::paint_bar_spark(p, {0, 0, 150, 16}, testing::ticks(many), bar, base);
  }
  QColor half = bar;
  // Opacity grows with the value: 0.32 + 0.58 * 0.5 = 0.61 for this bar, and 0.90 for a value of
  // 1.0, as the cases above expect. Height follows too: half of 16 px fills y 8 to 16, so y 12 is
  // painted and y 4 is not.
  half.setAlphaF(0.32f + 0.58f * 0.5f);
  EXPECT_TRUE(pixel_is(image, 14, 12, half, white));
  EXPECT_TRUE(pixel_is(image, 14, 4, QColor(Qt::white), white)) << "above a half-height bar";
}

TEST(OverviewCharts, TheInspectorSparkTakesEveryFifthOfAHundredValues) {
  const QColor bar(40, 160, 90), base(90, 90, 90), white(Qt::white);
  QImage image(120, 20, QImage::Format_ARGB32);
  image.fill(white);
  {
    QPainter p(&image);
    // This spark has its own scale: a value of 1.0 is drawn with opacity 0.84 and 11 px high in a
    // 12 px area, leaving the top row free.
    paint_quality_spark(p, {0, 0, 40, 12}, testing::ticks({1.0f}), bar, base);
  }
  QColor full = bar;
  full.setAlphaF(0.84f);
  EXPECT_TRUE(pixel_is(image, 20, 1, full, white)) << "a bar 11 px high: rows 1 to 11";
  EXPECT_TRUE(pixel_is(image, 20, 0, white, white)) << "above the bar";
  EXPECT_TRUE(pixel_is(image, 38, 5, full, white)) << "39.5 px wide";
  // 100 values: every fifth is taken, 20 bars of 5 px on a 100 px area.
  std::vector<std::optional<float>> values(100);
  // The slots between have no value, so sampling at other positions would hit gaps and leave bars
  // out.
  for (std::size_t i = 0; i < 100; i += 5) values[i] = 1.0f;
  image.fill(white);
  {
    QPainter p(&image);
    paint_quality_spark(p, {0, 0, 100, 12}, testing::ticks(values), bar, base);
  }
  // Probes near the middle of every 5 px bar; bar 3, for example, spans x 15 to 20 and is read at
  // 17.
  for (int j = 0; j < 20; ++j) EXPECT_TRUE(pixel_is(image, j * 5 + 2, 5, full, white)) << "bar " << j;
}

TEST(DimensionView, TheAxisMovesTheCursorThatTheTableAndLeaderboardFollow) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_overview_fixture(f, testing::sample_overview(5));
  d->overview()->view = 0;
  auto drawn = draw(d);
  EXPECT_TRUE(shows(drawn.frame, "Latest commit: \xe4\xbf\xae\xe5\xa4\x8d\xe8\xa7\xa3\xe6\x9e\x90\xe5\x99\xa8 4"));
  const ui::Node* axis = drawn.frame.find("dimension-commit-axis");
  ASSERT_TRUE(axis);
  struct Case {
    float x;
    std::size_t commit;
  };
  const float l = axis->rect.x, w = axis->rect.w;
  // Five commits divide the axis into four steps, and the pointer picks the nearest: 0.3 of the
  // width is 1.2 steps and gives commit 1. The two ends give commits 0 and 4.
  for (const Case& c : {Case{l + w / 2, 2}, Case{l, 0}, Case{l + w, 4}, Case{l + w * 0.3f, 1}}) {
    auto frame = draw(d);
    EXPECT_TRUE(frame.frame.move(c.x, axis->rect.y + 10, false));
    EXPECT_EQ(d->overview()->selected_commit, std::optional<std::size_t>(c.commit)) << c.x - l << " of " << w;
  }
  d->overview()->selected_commit = 2;
  EXPECT_TRUE(shows(draw(d).frame, "Showing: change 2"));
  // The Combined leaderboard at commit 2 ranks by the history there:
  // ParseOrder rose from 0.3 to 0.91, so at the middle it reads 0.61.
  drawn = draw(d);
  // parseLine's Combined history is flat at 0.72 and so beats ParseOrder's 0.605 at commit 2,
  // although ParseOrder leads by latest score. A smaller y means higher on the screen.
  const ui::Node* top = drawn.frame.find("leader-combined-shop.parseLine");
  const ui::Node* parse = drawn.frame.find("leader-combined-shop.ParseOrder");
  ASSERT_TRUE(top && parse);
  EXPECT_LT(top->rect.y, parse->rect.y);
  // Back on the table the chips read the values at that commit.
  d->overview()->view = 6;
  drawn = draw(d);
  // The commit picked in the dimension view carries over to the table through the cache key, so
  // the order is rebuilt for that commit.
  EXPECT_EQ(d->overview_table->key->cursor, std::optional<std::size_t>(2));
  EXPECT_EQ(drawn_rows(d).front(), "shop.parseLine");
  // Past the last tick: "Showing: " with the last tick.
  d->overview()->view = 0;
  d->overview()->selected_commit = 99;
  EXPECT_TRUE(shows(draw(d).frame, "Showing: \xe4\xbf\xae\xe5\xa4\x8d\xe8\xa7\xa3\xe6\x9e\x90\xe5\x99\xa8 4"));
  // A leader row opens its function.
  EXPECT_TRUE(click(d, "leader-combined-shop.parseLine"));
  ASSERT_TRUE(d->file_scope());
  EXPECT_EQ(d->file_scope()->path, "cmd/shop/parse.go");
}

TEST(DimensionView, HeaderAndLeaderboardTexts) {
  auto f = std::make_shared<FakeData>();
  // Without commits the histories are empty and there is no axis, so the view explains the missing
  // time series, while the leaderboard still works from the latest scores.
  auto data = testing::sample_overview(0);
  auto d = testing::open_overview_fixture(f, data);
  d->overview()->view = 5;
  auto drawn = draw(d);
  EXPECT_TRUE(shows(drawn.frame, "Ambiguity"));
  EXPECT_TRUE(shows(drawn.frame, "How hard the intent is to infer from names and documentation."));
  EXPECT_TRUE(shows(drawn.frame, "Time series available after the first re-index of a git repository."));
  EXPECT_FALSE(drawn.frame.find("dimension-commit-axis"));
  EXPECT_TRUE(shows(drawn.frame, "#1 result"));
  EXPECT_TRUE(shows(drawn.frame, "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"));  // the Arabic leader
  EXPECT_TRUE(shows(drawn.frame, "90"));
  // The sample's Ambiguity scores cover all three words: 0.9 and 0.67 are high, 0.66, 0.4 and 0.34
  // are mid, and 0.2 is low.
  for (const char* word : {"high", "mid", "low"}) EXPECT_TRUE(shows(drawn.frame, word)) << word;
  EXPECT_TRUE(shows(drawn.frame, ov::short_qname(testing::kLongName)));

  // 30 leaders: 25 rows, and the bars scale by the largest of all 30.
  for (auto& s : data.series) {
    s.leaders.clear();
    for (int i = 0; i < 30; ++i) s.leaders.push_back({"q" + std::to_string(i), "n" + std::to_string(i), "", "", 0.5});
    // The last leader gets no row, yet its absolute score of 1.0 sets the scale. A score of 0.5
    // therefore fills half of the 96 px track, the 48 px checked below.
    s.leaders[29].score = -1.0;
  }
  f->overview = data;
  d->open_project(f->projects[0]);
  d->overview()->view = 2;
  drawn = draw(d);
  EXPECT_TRUE(drawn.frame.find("leader-coupling-q24"));
  EXPECT_FALSE(drawn.frame.find("leader-coupling-q25"));
  const ui::Node* row = drawn.frame.find("leader-coupling-q0");
  ASSERT_TRUE(row);
  // Relies on the row's layout: the score cell is the last child, the track its first child, and
  // the fill the track's first child.
  const ui::Node* score = row->children.back().get();
  const ui::Node* fill = score->children.front()->children.front().get();
  EXPECT_FLOAT_EQ(fill->rect.w, 48.0f);

  for (auto& s : data.series) s = {};
  f->overview = data;
  d->open_project(f->projects[0]);
  d->overview()->view = 1;
  // Selects a commit that does not exist while the leaderboards are empty as well; the view must
  // still draw its empty texts.
  d->overview()->selected_commit = 3;
  drawn = draw(d);
  EXPECT_TRUE(shows(drawn.frame, "No symbols available for this dimension yet."));
  EXPECT_TRUE(shows(drawn.frame, "(no symbols)"));
  EXPECT_TRUE(shows(drawn.frame, "0"));
}

TEST(DimensionView, ChartsPaintTheirDataInThemeColours) {
  auto f = std::make_shared<FakeData>();
  auto data = testing::sample_overview(5);
  auto d = testing::open_overview_fixture(f, data);
  d->overview()->view = 0;
  // At commit 3 ParseOrder reads 0.3 + 0.61 * 0.75 = 0.7575 and leads the board. Checkout has no
  // history and keeps its 0.125.
  d->overview()->selected_commit = 3;
  const design::Theme& t = d->theme;
  auto drawn = draw(d);
  const QImage& image = drawn.image;
  const QColor elevated = color(t.raised);

  // Leaderboard fills: 96 · |score| / top px of the Combined colour.
  for (const char* name : {"shop.ParseOrder", "shop.Checkout"}) {
    const ui::Node* row = drawn.frame.find(std::string("leader-combined-") + name);
    ASSERT_TRUE(row) << name;
    const ui::Node* track = row->children.back()->children.front().get();
    const auto& leaders = app::leaderboard_at(d->loaded_project()->overview, app::QualityDimension::Combined, 3);
    double top = 0, score = 0;
    for (const auto& l : leaders) {
      top = std::max(top, std::fabs(l.score));
      if (l.qualified_name == name) score = l.score;
    }
    // ParseOrder as leader fills all 96 px, while Checkout gets 96 * 0.125 / 0.7575, about 15.8
    // px.
    const float width = static_cast<float>(96 * std::min(std::fabs(score) / top, 1.0));
    const int y = static_cast<int>(track->rect.y + 4);
    EXPECT_TRUE(pixel_is(image, static_cast<int>(track->rect.x + width / 2), y, color(t.red), elevated)) << name;
    QColor rest = color(t.border, 0.45f);
    // A full bar leaves no track to probe, so the colour of the rest is checked for Checkout only,
    // 3 px past its fill.
    if (width < 90) {
      EXPECT_TRUE(pixel_is(image, static_cast<int>(track->rect.x + width + 3), y, rest, elevated)) << name;
    }
  }

  // Trend points of ParseOrder's rising history.
  const ui::Node* row = drawn.frame.find("leader-combined-shop.ParseOrder");
  const ui::Node* trend = row->children[1].get();
  const auto history = d->loaded_project()->overview.series[0].series_by_name.at("shop.ParseOrder");
  // Takes the scale from the same function the view exposes, so the expected points follow it: a
  // value equal to `low` lies on the bottom edge, and higher values lie further up, with smaller
  // y.
  const auto [low, range] = ov::sparkline_scale(history);
  for (std::size_t i = 0; i < 5; ++i) {
    const double v = *history.at(i);
    const double x = trend->rect.x + trend->rect.w * static_cast<double>(i) / 4.0;
    const double y = trend->rect.y + trend->rect.h - trend->rect.h * (v - low) / range;
    // The first and last points lie on the edges of the trend area; clamping moves the probe to a
    // whole pixel inside it.
    const double inside_x = std::clamp<double>(x, std::ceil(trend->rect.x), std::floor(trend->rect.x + trend->rect.w) - 1);
    const double inside_y = std::clamp<double>(y, std::ceil(trend->rect.y), std::floor(trend->rect.y + trend->rect.h) - 1);
    EXPECT_TRUE(near_pixel(image, inside_x, inside_y, color(t.red), elevated))
        << "point " << i;
  }

  // Commit marks in their authors' colours, and the selection line.
  const ui::Node* axis = drawn.frame.find("dimension-commit-axis");
  ASSERT_TRUE(axis);
  const QColor surface = color(t.panel);
  // Commit 1 has the Hebrew author name and commit 2 the empty one. Commit 3 is the selected one,
  // and its line is probed separately below.
  for (std::size_t i : {1u, 2u}) {
    const auto& tick = data.commits[i];
    const double x = axis->rect.x + axis->rect.w * static_cast<double>(i) / 4.0;
    const QColor mark = QColor::fromHslF(static_cast<float>(ov::author_hue(tick.author)) / 360.0f, 0.45f, 0.55f, 0.85f);
    EXPECT_TRUE(near_pixel(image, std::min<double>(x, axis->rect.x + axis->rect.w - 1), axis->rect.y + axis->rect.h - 9, mark,
                           surface))
        << "mark " << i << " by '" << tick.author << "'";
  }
  EXPECT_EQ(ov::author_hue(data.commits[2].author), 61);
  // With five commits, number 3 lies at three quarters of the axis width.
  const double mx = axis->rect.x + axis->rect.w * 3 / 4.0;
  EXPECT_TRUE(near_pixel(image, mx, axis->rect.y + 4, color(t.red), surface)) << "selection line";
}

TEST(QualityInspector, ShowsTheSelectedFunctionsScoresAndHistories) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_overview_fixture(f);
  // Set before navigating, since the outline is read when the file opens. It lists a struct too,
  // which can be selected but has no quality scores.
  f->outlines["cmd/shop/parse.go"] = {{.object_path = "shop.ParseOrder", .display_name = "ParseOrder", .kind = "function"},
                                      {.object_path = "shop.Order", .display_name = "Order", .kind = "struct"}};
  d->navigate_to("shop.ParseOrder");
  auto drawn = draw(d);
  // The numbers are percentages of ParseOrder's scores: 91 for Combined, 80 for Complexity and 20
  // for Side Effects.
  for (const char* text : {"QUALITY", "ParseOrder", "cmd/shop/parse.go", "91", "Complexity", "80", "Side Effects", "20"})
    EXPECT_TRUE(shows(drawn.frame, text)) << text;
  // A struct is not among the functions: no section, not even its title.
  d->outline_select_with_symbol_loading("shop.Order", true);
  EXPECT_FALSE(shows(draw(d).frame, "QUALITY"));
  d->outline_select_with_symbol_loading("shop.ParseOrder", true);
  d->show_inspector = false;
  EXPECT_FALSE(shows(draw(d).frame, "QUALITY"));
  // The hover card still opens beside its outline row below the section.
  d->show_inspector = true;
  f->outlines["cmd/shop/parse.go"][0].doc = "Parses one order.";
  // Opens the same file again so that the outline is loaded with the new doc text; changing the
  // fake alone does not reach the open file.
  d->set_file_scope_with_symbol_loading("cmd/shop/parse.go", std::string("shop.ParseOrder"), 0, true);
  *d->hovered_outline_symbol = "shop.ParseOrder";
  drawn = draw(d);
  const ui::Node* outline_row = drawn.frame.find("outline-row-shop.ParseOrder");
  ASSERT_TRUE(outline_row);
  const auto& root = drawn.frame.root().node();
  // Finds the card by its place in the tree: the body is the root's second child and the card the
  // body's last. A change to that layout breaks this lookup even if the card is still right.
  const ui::Node* body = root->children[1].get();
  const ui::Node* card = body->children.back().get();
  EXPECT_FLOAT_EQ(card->rect.y, outline_row->rect.y - 4);
}

TEST(OverviewPalette, SixEntriesOpenTheDimensionViews) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_overview_fixture(f);
  d->open_palette();
  std::vector<std::string> labels;
  for (const auto& r : d->palette.rows) labels.push_back(r.label);
  // Checks that each dimension label is offered among the unfiltered rows, wherever it stands in
  // the list.
  for (const char* label : ov::kDimensionLabels)
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
  // Typing narrows the open palette, and enter runs the first row, so Churn has to rank first for
  // view 3 to open.
  for (const char* c : {"c", "h", "u", "r", "n"}) d->handle_key(typed(c));
  ASSERT_FALSE(d->palette.rows.empty());
  EXPECT_EQ(d->palette.rows.front().label, "Churn");
  EXPECT_EQ(d->palette.rows.front().detail, "How recently and how often this is changing.");
  EXPECT_TRUE(d->handle_key({.key = "enter"}));
  EXPECT_EQ(d->overview()->view, 3);
  EXPECT_TRUE(shows(draw(d).frame, "How recently and how often this is changing."));
  // From a file the entry opens the overview on that view.
  d->navigate_to("shop.parseLine");
  // Sends the effect directly, without the palette, while a file is shown; it has to leave the
  // file before it can set the view.
  d->dispatch_palette_effect({palette::PaletteEffect::DimensionView{4}});
  ASSERT_TRUE(d->overview());
  EXPECT_EQ(d->overview()->view, 4);
  // Not offered on the start screen.
  d->return_to_start();
  d->open_palette();
  for (const auto& r : d->palette.rows) EXPECT_NE(r.label, "Churn");
}

}  // namespace
}  // namespace tavro::desktop
