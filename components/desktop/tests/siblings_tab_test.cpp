/*
 * Tests the tab that lists clusters of similar functions, first through its plain helper functions
 * and then on a dashboard with fake data. SiblingsFixture answers the cluster query and counts how
 * often it is asked. The tests send presses, moves and clicks to a drawn frame, read the tab's
 * state, and draw again to see what the kind filter and the threshold let through. Clusters are
 * loaded per symbol, so moving to another function brings a new query.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/siblings_tab.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;
using siblings_tab::SliderCells;

// Places shop.B in src/b.go and any other member in src/a.go, which gives the navigation test one
// member outside the open file. The key is built from the label, so clusters with equal labels
// share it.
app::SiblingCluster cluster(std::string label, float confidence, std::vector<std::string> members) {
  app::SiblingCluster c{label + ":key", label, {}, confidence};
  for (const auto& m : members)
    c.members.push_back({m, m, m == "shop.B" ? "src/b.go" : "src/a.go", 0.5f});
  return c;
}

TEST(SiblingsTab, SliderPillsVisibilityAndScoreColours) {
  // A press gives (x - start) / width, held between 0 and 1: 150 on a track from 100 with width
  // 200 gives 0.25, and 400 would be 1.5 but gives 1. The track of width 0 still yields a number,
  // 0.5 at 100.5, as if it were 1 wide.
  const std::tuple<SliderCells, float, float> presses[] = {
      {{100, 200}, 50, 0.0f}, {{100, 200}, 400, 1.0f}, {{100, 200}, 150, 0.25f}, {{100, 0}, 100.5f, 0.5f}};
  for (const auto& [track, x, want] : presses) EXPECT_FLOAT_EQ(siblings_tab::slider_value(track, x), want) << x;

  // Spaces and hyphens turn into underscores and ASCII capitals into small letters; the accented
  // capital in the last label keeps its UTF-8 bytes.
  const std::pair<const char*, const char*> slugs[] = {
      {"Type-2", "type_2"}, {"Near Miss-X", "near_miss_x"}, {"\xc3\x89tat", "\xc3\x89tat"}};
  for (const auto& [label, slug] : slugs) EXPECT_EQ(siblings_tab::pill_slug(label), slug);

  const std::vector<app::SiblingCluster> clusters = {
      cluster("Type-1", 1.0f, {"a"}), cluster("Type-2", 0.5f, {"b"}), cluster("Type-1", 0.7f, {"c"}),
      cluster("Semantic", std::numeric_limits<float>::quiet_NaN(), {"d"})};
  // Each kind appears once, in order of first occurrence, although Type-1 comes twice.
  EXPECT_EQ(siblings_tab::kind_labels(clusters), (std::vector<std::string>{"Type-1", "Type-2", "Semantic"}));
  auto keys = [&](std::optional<std::string> filter, float threshold) {
    std::vector<std::string> out;
    for (const auto* c : siblings_tab::visible_clusters(clusters, filter, threshold)) out.push_back(c->members[0].qname);
    return out;
  };
  EXPECT_EQ(keys(std::nullopt, 0.5f), (std::vector<std::string>{"a", "b", "c"}));  // equal counts, NaN never
  EXPECT_EQ(keys(std::nullopt, 0.0f), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(keys("Type-1", 0.5f), (std::vector<std::string>{"a", "c"}));
  // Filter and threshold both apply: of the two Type-1 clusters 1.0 passes 0.8 and 0.7 does not.
  EXPECT_EQ(keys("Type-1", 0.8f), (std::vector<std::string>{"a"}));

  const design::Theme t = design::Theme::dark_theme();
  // The lowest step lies between 0.39 and 0.4. Scores outside 0 to 1 take the colour at the nearer
  // end, so 7.0 is red and -1.0 faint ink.
  const std::pair<float, QColor> scores[] = {{0.8f, color(t.red)},     {0.6f, color(t.orange)}, {0.4f, color(t.cyan)},
                                             {0.39f, color(t.ink, 0.22f)}, {7.0f, color(t.red)},   {-1.0f, color(t.ink, 0.22f)}};
  for (const auto& [score, want] : scores) EXPECT_EQ(siblings_tab::score_color(score, t), want) << score;
}

// A dashboard on src/a.go's shop.A with the siblings answered by `answer`.
struct SiblingsFixture {
  std::shared_ptr<FakeData> f = std::make_shared<FakeData>();
  std::shared_ptr<Dashboard> d = testing::open_fixture(f);
  // At the starting threshold of 0.5 the first two are shown and the third is hidden. The second
  // begins with shop.A2, a different function in the same file as shop.A.
  std::vector<app::SiblingCluster> answer = {cluster("Type-1", 1.0f, {"shop.A", "shop.B"}),
                                             cluster("Type-2", 0.92f, {"shop.A2", "shop.A"}),
                                             cluster("Semantic", 0.3f, {"shop.A", "shop.B"})};
  bool fails = false;
  int asked = 0;

  // Puts in the real siblings tab and the counting query before navigate_to(), so that a load for
  // shop.A already goes through them. The callback captures this, so the fixture must stay where
  // it was made.
  SiblingsFixture() {
    d->builders.siblings = TabBuilders::defaults().siblings;
    d->data.siblings_for = [this](std::int64_t, std::string_view) -> DataResult<std::vector<app::SiblingCluster>> {
      ++asked;
      if (fails) return unexpected(testing::failure());
      return answer;
    };
    d->navigate_to("shop.A");
    d->file_scope()->tab = 3;
  }
  // Looked up at each call, because opening another file may replace the scope a kept reference
  // would point into.
  SiblingsTabState& state() { return d->file_scope()->siblings; }
  // Draws a new frame and counts clusters by the id of their first member; the ids run from 0
  // without gaps, so the first missing one ends the count.
  std::size_t card_count() {
    auto drawn = testing::draw(d);
    std::size_t n = 0;
    while (drawn.frame.find("siblings-cluster-" + std::to_string(n) + "-member-0")) ++n;
    return n;
  }
};

TEST(SiblingsTab, PillsFilterByKindAndAllShowsEveryKindAgain) {
  SiblingsFixture s;
  EXPECT_EQ(s.card_count(), 2u);  // Semantic is below the 0.5 threshold
  EXPECT_TRUE(testing::click(s.d, "siblings-pill-type_2"));
  EXPECT_EQ(s.state().kind_filter, std::optional<std::string>("Type-2"));
  EXPECT_EQ(s.card_count(), 1u);
  auto drawn = testing::draw(s.d);
  EXPECT_TRUE(testing::shows(drawn.frame, "92% similar"));
  EXPECT_FALSE(testing::shows(drawn.frame, "100% similar"));
  // The pill is offered although the threshold hides the only cluster of its kind, 0.3 against
  // 0.5.
  EXPECT_TRUE(testing::click(s.d, "siblings-pill-semantic"));
  EXPECT_TRUE(testing::shows(testing::draw(s.d).frame,
                             "No clusters match the active kind filter and similarity threshold."));
  EXPECT_TRUE(testing::click(s.d, "siblings-pill-all"));
  EXPECT_FALSE(s.state().kind_filter.has_value());
  EXPECT_EQ(s.card_count(), 2u);
}

TEST(SiblingsTab, ADragThatStartsOnTheTrackFollowsThePointerUntilTheRelease) {
  SiblingsFixture s;
  auto drawn = testing::draw(s.d);
  const auto track = testing::rect_of(drawn.frame, "siblings-slider");
  ASSERT_TRUE(track);
  const float y = track->y + track->h / 2;
  auto at = [&](float f) { return track->x + track->w * f; };

  EXPECT_TRUE(drawn.frame.press(at(0.25f), y, false));
  EXPECT_FLOAT_EQ(s.state().threshold, 0.25f);
  drawn = testing::draw(s.d);
  EXPECT_TRUE(testing::shows(drawn.frame, "0.25"));
  EXPECT_TRUE(drawn.frame.move(at(0.95f), y + 300, true));  // off the track, button held
  EXPECT_NEAR(s.state().threshold, 0.95f, 1e-4);
  drawn = testing::draw(s.d);
  EXPECT_TRUE(drawn.frame.move(track->x + track->w + 500, y, true));
  // A pointer past the right end is held at 1.0, where only the cluster with confidence 1.0
  // remains.
  EXPECT_FLOAT_EQ(s.state().threshold, 1.0f);
  EXPECT_EQ(s.card_count(), 1u);
  drawn = testing::draw(s.d);
  drawn.frame.release(track->x + track->w + 500, y, std::nullopt);

  // After the release, and for a press elsewhere, moves leave it alone.
  drawn = testing::draw(s.d);
  drawn.frame.move(at(0.1f), y, true);
  EXPECT_FLOAT_EQ(s.state().threshold, 1.0f);
  // This press misses the track by 200, so the later move across the track must not count as a
  // drag, even with the button held.
  drawn.frame.press(at(0.5f), y + 200, false);
  drawn = testing::draw(s.d);
  drawn.frame.move(at(0.1f), y, true);
  EXPECT_FLOAT_EQ(s.state().threshold, 1.0f);
  EXPECT_TRUE(testing::shows(drawn.frame, "1.00"));
  // Without the button held a move is only a hover.
  drawn.frame.press(at(0.5f), y, false);
  drawn = testing::draw(s.d);
  drawn.frame.move(at(0.1f), y, false);
  EXPECT_FLOAT_EQ(s.state().threshold, 0.5f);
}

TEST(SiblingsTab, MemberRowsLeadToTheirFunctionOnItsSiblingsTab) {
  SiblingsFixture s;
  // Another file: opened on its Siblings tab for that member, place recorded.
  const std::size_t stops = s.d->history.back.size();
  EXPECT_TRUE(testing::click(s.d, "siblings-cluster-0-member-1"));
  ASSERT_TRUE(s.d->file_scope());
  EXPECT_EQ(s.d->file_scope()->path, "src/b.go");
  EXPECT_EQ(s.d->file_scope()->tab, 3);
  EXPECT_EQ(s.state().symbol, std::optional<std::string>("shop.B"));
  ASSERT_TRUE(s.state().clusters);
  EXPECT_EQ(s.d->history.back.size(), stops + 1);
  // The own row: the same file, nothing recorded.
  auto drawn = testing::draw(s.d);
  EXPECT_TRUE(drawn.frame.find("siblings-cluster-0-member-1"));
  EXPECT_TRUE(testing::click(s.d, "siblings-cluster-0-member-1"));
  EXPECT_EQ(s.d->file_scope()->path, "src/b.go");
  EXPECT_EQ(s.state().symbol, std::optional<std::string>("shop.B"));
  // Another stop for the function already shown would make going back lead to the same place.
  EXPECT_EQ(s.d->history.back.size(), stops + 1);
  // A member in the same file selects it there.
  s.d->go_back();
  EXPECT_EQ(s.d->file_scope()->path, "src/a.go");
  EXPECT_TRUE(testing::click(s.d, "siblings-cluster-1-member-0"));
  EXPECT_EQ(s.d->file_scope()->symbol, std::optional<std::string>("shop.A2"));
  EXPECT_EQ(s.d->file_scope()->tab, 3);

  // A click that a frame drawn before the project closed delivers does nothing.
  drawn = testing::draw(s.d);
  // The old frame is used again after return_to_start(), so its click handler runs with no project
  // or file open.
  const auto row = testing::rect_of(drawn.frame, "siblings-cluster-0-member-1");
  ASSERT_TRUE(row);
  s.d->return_to_start();
  drawn.frame.release(row->x + 5, row->y + 5, QPointF(row->x + 5, row->y + 5));
  EXPECT_FALSE(s.d->is_project());
}

TEST(SiblingsTab, AFailedQueryShowsTheHintAndIsAskedAgainAtTheNextShow) {
  SiblingsFixture s;
  s.fails = true;
  s.d->navigate_to("shop.B");
  // A failed query must leave clusters null and not an empty list, because null is what makes the
  // next show ask again.
  EXPECT_FALSE(s.state().clusters);
  EXPECT_TRUE(testing::shows(testing::draw(s.d).frame, "Select a function in the outline to see its siblings."));
  const int asked = s.asked;
  s.fails = false;
  s.d->ensure_tab_loaded(3);
  EXPECT_EQ(s.asked, asked + 1);
  ASSERT_TRUE(s.state().clusters);
  s.d->ensure_tab_loaded(3);
  EXPECT_EQ(s.asked, asked + 1);  // loaded: not asked again
  EXPECT_EQ(s.card_count(), 2u);
}

TEST(SiblingsTab, EachEmptyListHasItsOwnText) {
  SiblingsFixture s;
  struct Case {
    std::vector<app::SiblingCluster> clusters;
    std::optional<std::string> filter;
    float threshold;
    const char* text;
  };
  // The slider ends at 1.0, so the state is written directly: 1.01 lies above each confidence in
  // answer and hides all clusters. The text then depends on whether a kind filter is set as well.
  const Case cases[] = {
      {{}, std::nullopt, 0.5f, "No similar functions detected for this symbol."},
      {s.answer, std::nullopt, 1.01f,
       "No clusters meet the similarity threshold. Drag the slider left to widen the search."},
      {s.answer, "Type-1", 1.01f, "No clusters match the active kind filter and similarity threshold."},
  };
  for (const Case& c : cases) {
    s.state().clusters = std::make_shared<const std::vector<app::SiblingCluster>>(c.clusters);
    s.state().kind_filter = c.filter;
    s.state().threshold = c.threshold;
    auto drawn = testing::draw(s.d);
    EXPECT_TRUE(testing::shows(drawn.frame, c.text)) << c.text;
    EXPECT_TRUE(drawn.frame.find("siblings-pill-all"));
    EXPECT_TRUE(drawn.frame.find("siblings-slider"));
  }
}

}  // namespace
}  // namespace tavro::desktop
