/*
 * Checks the tab that lists the callers and callees of the selected function by driving a whole
 * dashboard over fake data. A test fills the fake's call lists, navigates to shop.A and selects
 * tab 2, then draws a frame or sends it clicks and wheel turns. Expectations are read either from
 * the drawn element tree, looked up by id, or from the file scope's callers state. The fake is
 * shared with the dashboard, so a test can change answers or make queries fail between two steps.
 */
#include <gtest/gtest.h>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/desktop/callers_tab.hpp"
#include "tavro/desktop/color.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

// The texts of an element and its descendants, in order.
std::vector<std::string> texts_in(const ui::Frame& f, std::string_view id) {
  // An unknown id gives an empty list rather than a failure here, so a missing row shows up as a
  // mismatch in the caller's comparison.
  std::vector<std::string> out;
  if (const ui::Node* n = f.find(id)) testing::collect_texts(*n, out);
  return out;
}

// shop.A is called by five functions of both files and calls nothing.
std::shared_ptr<Dashboard> callers_fixture(const std::shared_ptr<FakeData>& f) {
  auto d = testing::open_fixture(f);
  // The scores sit on both sides of the band limits: 0.80 against 0.79 and 0.40 against 0.39. 1.3
  // lies above the range and must be shown as 1.00, and shop.C has no path at all.
  f->callers["shop.A"] = {{"shop.B", "B", "src/b.go", 0.8f},
                          {"shop.A2", "A2", "src/a.go", 0.79f},
                          {"shop.C", "C", std::nullopt, 0.4f},
                          {"shop.D", "D", "src/b.go", 0.39f},
                          {"shop.E", "E", "src/b.go", 1.3f}};
  // The lists must be in the fake before this, so that whatever the navigation loads already
  // contains them.
  d->navigate_to("shop.A");
  d->file_scope()->tab = 2;
  return d;
}

TEST(CallersTab, RowsShowNamePathAndScoreBandWithTheFirstCallerSelected) {
  auto f = std::make_shared<FakeData>();
  auto d = callers_fixture(f);
  const design::Theme t = d->theme;
  auto drawn = testing::draw(d);
  // The two counts are five callers and no callees. The leaf text belongs to the empty callee
  // list; the text for a function without callers must stay away.
  EXPECT_TRUE(testing::shows(drawn.frame, "(5)"));
  EXPECT_TRUE(testing::shows(drawn.frame, "(0)"));
  EXPECT_TRUE(testing::shows(drawn.frame, "Leaf \u2014 calls nothing further."));
  EXPECT_FALSE(testing::shows(drawn.frame, "Top-level entry \u2014 nothing calls this."));

  struct Row {
    std::size_t index;
    std::vector<std::string> texts;
    QColor dot;
  };
  const Row rows[] = {{0, {"shop.B", "src/b.go", "0.80"}, color(t.red)},
                      {1, {"shop.A2", "src/a.go", "0.79"}, color(t.orange)},
                      {2, {"shop.C", "", "0.40"}, color(t.cyan)},
                      {3, {"shop.D", "src/b.go", "0.39"}, color(t.ink, 0.22f)},
                      {4, {"shop.E", "src/b.go", "1.00"}, color(t.red)}};
  float path_width = -1;
  for (const Row& r : rows) {
    const std::string id = "callers-callers-row-" + std::to_string(r.index);
    EXPECT_EQ(texts_in(drawn.frame, id), r.texts) << id;
    const ui::Node* row = drawn.frame.find(id);
    ASSERT_TRUE(row) << id;
    // Child 1 of a row holds the path and the first child of child 2 is the score dot, so a change
    // of the row's layout has to be followed here.
    EXPECT_EQ(*row->children[2]->children[0]->style.background, r.dot) << id;
    // The path column keeps its width, also when there is no path.
    if (path_width < 0) path_width = row->children[1]->rect.w;
    EXPECT_FLOAT_EQ(row->children[1]->rect.w, path_width) << id;
    // Only the first caller is drawn selected; the others light up on hover.
    EXPECT_EQ(row->style.background.has_value(), r.index == 0) << id;
    EXPECT_EQ(row->style.hover_background.has_value(), r.index != 0) << id;
  }
  EXPECT_EQ(*drawn.frame.find("callers-callers-row-0")->style.background, color(t.accent, 0.14f));
  EXPECT_FLOAT_EQ(path_width, 220.0f);
}

TEST(CallersTab, ARowGoesToItsFunctionAndKeepsTheCallersTab) {
  struct Case {
    const char* row;
    const char* file;
    const char* symbol;
    std::size_t stops;  // places recorded
  };
  const Case cases[] = {
      {"callers-callers-row-0", "src/b.go", "shop.B", 1},   // another file
      {"callers-callers-row-1", "src/a.go", "shop.A2", 0},  // the same file: a selection
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = callers_fixture(f);
    const std::size_t before = d->history.back.size();
    EXPECT_TRUE(testing::click(d, c.row)) << c.row;
    ASSERT_TRUE(d->file_scope()) << c.row;
    EXPECT_EQ(d->file_scope()->path, c.file) << c.row;
    EXPECT_EQ(d->file_scope()->symbol, std::optional<std::string>(c.symbol)) << c.row;
    EXPECT_EQ(d->file_scope()->tab, 2) << c.row;
    // The difference is compared, because going to shop.A in the fixture may already have recorded
    // places.
    EXPECT_EQ(d->history.back.size() - before, c.stops) << c.row;
    EXPECT_TRUE(d->file_scope()->callers.callers.has_value()) << c.row;
  }
}

TEST(CallersTab, AWheelOverOneSectionScrollsItAlone) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  for (int i = 0; i < 200; ++i) {
    f->callers["shop.A"].push_back({"shop.caller" + std::to_string(i), "", "src/b.go", 0.5f});
    f->callees["shop.A"].push_back({"shop.callee" + std::to_string(i), "", "src/b.go", 0.5f});
  }
  d->navigate_to("shop.A");
  d->file_scope()->tab = 2;
  const CallersTabState& s = d->file_scope()->callers;
  struct Case {
    const char* section;
    float callers_y, callees_y;
  };
  // The offsets carry over from case to case: the first wheel leaves callers at -120, and the
  // second must move callees to -120 without adding to that.
  const Case cases[] = {{"callers-section-callers", -120, 0}, {"callers-section-callees", -120, -120}};
  for (const Case& c : cases) {
    auto drawn = testing::draw(d);
    const auto r = testing::rect_of(drawn.frame, c.section);
    ASSERT_TRUE(r) << c.section;
    EXPECT_TRUE(drawn.frame.wheel(r->x + 100, r->y + 50, -120, false)) << c.section;
    EXPECT_EQ(s.callers_scroll->y, c.callers_y) << c.section;
    EXPECT_EQ(s.callees_scroll->y, c.callees_y) << c.section;
  }
  // The last row can be scrolled into view.
  s.callers_scroll->y = -100000;
  // Drawing must limit the offset of -100000 to the end of the list, so that the bottom of row 199
  // meets the bottom of the section.
  auto drawn = testing::draw(d);
  const auto last = testing::rect_of(drawn.frame, "callers-callers-row-199");
  const auto body = testing::rect_of(drawn.frame, "callers-section-callers");
  ASSERT_TRUE(last && body);
  EXPECT_FLOAT_EQ(last->y + last->h, body->y + body->h);
}

TEST(CallersTab, FailedQueriesShowTheHintAndAreTriedAgainAtTheNextShow) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  f->callees["shop.A"] = {{"shop.B", "B", "src/b.go", 0.5f}};
  f->calls_fail = true;
  d->navigate_to("shop.A");
  d->file_scope()->tab = 2;
  // A failed query leaves a list without a value, which differs from a loaded list with nothing in
  // it: the first gives the hint, the second the text for an entry point.
  EXPECT_FALSE(d->file_scope()->callers.callers || d->file_scope()->callers.callees);
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Select a function in the outline to see its callers and callees."));

  f->calls_fail = false;
  d->ensure_tab_loaded(2);
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "Top-level entry \u2014 nothing calls this."));
  EXPECT_EQ(texts_in(drawn.frame, "callers-callees-row-0"), (std::vector<std::string>{"shop.B", "src/b.go", "0.50"}));
  // shop.A has no callers in the fake, so the load succeeded with an empty list and there is no
  // first caller to select.
  EXPECT_FALSE(d->file_scope()->callers.first_caller.has_value());
  // Loaded lists are not asked for again.
  const int builds = f->builds["callers"];
  d->ensure_tab_loaded(2);
  EXPECT_EQ(f->builds["callers"], builds);
}

}  // namespace
}  // namespace tavro::desktop
