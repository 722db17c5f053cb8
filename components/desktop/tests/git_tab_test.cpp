/*
 * Checks the git tab at three levels: the load that fills a GitTabState, the text and pixels drawn
 * from that state, and the tab inside a whole dashboard. GitFake stands in for the four git
 * queries; it is installed into a DataAccess, answers from its own fields and records which
 * queries ran. The state's content holds either the lists or an error message, and the tests read
 * whichever is there. The drawing tests build the state by hand, while the last one goes through
 * navigation, scrolling and clicks.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include <chrono>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/desktop/git_tab.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The git answers of a project; `failing` names the one query that fails.
struct GitFake {
  // Compared with the names "history", "commits", "activity" and "co-change" that install passes
  // to fail; a name outside these four makes no query fail.
  std::string failing;
  bool history = true;
  std::vector<app::CommitRow> commits;
  std::vector<app::ActivityBucket> activity;
  std::vector<app::CoChangeFile> co_change;
  // Query names in the order they were called, failed ones included, so its size tells how far a
  // load got.
  std::vector<std::string> asked;

  // The callbacks capture `self` by shared pointer, so the fake outlives the test's own handle for
  // as long as the DataAccess holds them. They read its fields when called, so answers changed
  // after install still take effect. `self` has to own this same object, or the answers would come
  // from another fake.
  void install(DataAccess& d, const std::shared_ptr<GitFake>& self) {
    // Records the query before deciding whether it fails, so a failing query still counts in
    // `asked`.
    auto fail = [self](const char* name) {
      self->asked.push_back(name);
      return self->failing == name;
    };
    d.project_has_git_history = [self, fail](std::int64_t) -> DataResult<bool> {
      if (fail("history")) return unexpected(testing::failure());
      return self->history;
    };
    d.file_recent_commits = [self, fail](std::int64_t, std::string_view,
                                         std::uint32_t limit) -> DataResult<std::vector<app::CommitRow>> {
      // The expectations on limits and days pin what the tab asks for: 30 commits, 30 days of
      // activity and 10 co-changing files.
      EXPECT_EQ(limit, 30u);
      if (fail("commits")) return unexpected(testing::failure());
      return self->commits;
    };
    d.file_activity = [self, fail](std::int64_t, std::string_view,
                                   std::uint32_t days) -> DataResult<std::vector<app::ActivityBucket>> {
      EXPECT_EQ(days, 30u);
      if (fail("activity")) return unexpected(testing::failure());
      return self->activity;
    };
    d.file_co_change = [self, fail](std::int64_t, std::string_view,
                                    std::uint32_t limit) -> DataResult<std::vector<app::CoChangeFile>> {
      EXPECT_EQ(limit, 10u);
      if (fail("co-change")) return unexpected(testing::failure());
      return self->co_change;
    };
  }
};

std::vector<std::string> texts_of(const ui::El& el) {
  std::vector<std::string> out;
  testing::collect_texts(*el.node(), out);
  return out;
}

bool has(const std::vector<std::string>& texts, const std::string& t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

// The expected `asked` count shows where the load stopped. With "activity" failing, history and
// commits have already answered, so three queries ran and co-change was not reached. A project
// without history stops after one query, yet that is a successful load with empty lists and not an
// error.
TEST(GitTab, TheLoadStopsAtTheFirstFailedQueryAndKeepsItsMessage) {
  struct Case {
    const char* failing;
    bool history;
    std::optional<std::string> message;  // none: loaded
    bool has_history;
    std::size_t asked;
    const char* shown;
  };
  const Case cases[] = {
      {"", true, std::nullopt, true, 4, "Recent commits"},
      {"", false, std::nullopt, false, 1,
       "This project has no git history. Re-index after creating a git repo to see history."},
      {"history", true, "Couldn't check git history.", false, 1, "Git history failed to load."},
      {"commits", true, "Couldn't load recent commits.", true, 2, "Git history failed to load."},
      {"activity", true, "Couldn't load git activity.", true, 3, "Git history failed to load."},
      {"co-change", true, "Couldn't load co-changing files.", true, 4, "Git history failed to load."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    auto git = std::make_shared<GitFake>();
    git->failing = c.failing;
    git->history = c.history;
    git->commits = {{"abcdef12", "ann", 5, "first"}};
    DataAccess data;
    git->install(data, git);
    const GitTabState state = git_tab::build_state(data, 1, "src/a.go");
    // `loaded` is true after a failure too; the error is told apart by the string held in
    // `content`.
    EXPECT_TRUE(state.loaded);
    EXPECT_EQ(state.has_history, c.has_history);
    EXPECT_EQ(git->asked.size(), c.asked);
    const auto* message = std::get_if<std::string>(&state.content);
    // Turns the variant into an optional so that one comparison covers both the expected message
    // and its absence.
    EXPECT_EQ(message ? std::optional(*message) : std::nullopt, c.message);
    if (!message) {
      EXPECT_EQ(std::get<git_tab::GitLists>(state.content).commits.size(), c.history ? 1u : 0u);
    }
    const auto texts = texts_of(git_tab::render_git_tab(state, design::Theme::dark_theme(), {}));
    EXPECT_TRUE(has(texts, c.shown));
    if (c.message) {
      EXPECT_TRUE(has(texts, *c.message));
    }
  }
}

// The pairs sit on both sides of a unit change. A month counts as 30 days and a year as 365, so
// 31,535,999 seconds is still 12 months, and one second more is a year.
TEST(GitTab, RelativeAgesOnAFixedClock) {
  const std::int64_t now = 1'700'000'000;
  const std::pair<std::int64_t, const char*> ages[] = {
      {59, "59s ago"},          {60, "1m ago"},          {3599, "59m ago"},       {3600, "1h ago"},
      {86399, "23h ago"},       {86400, "1 day ago"},    {172799, "1 day ago"},   {172800, "2 days ago"},
      {2591999, "29 days ago"}, {2592000, "1mo ago"},    {31535999, "12mo ago"},  {31536000, "1y ago"},
      {-500, "0s ago"},  // a time in the future
  };
  for (const auto& [age, text] : ages) EXPECT_EQ(git_tab::rel_time_at(now - age, now), text) << age;
  // A timestamp of zero or below means no known time and reads as a dash, not as an age of
  // decades.
  EXPECT_EQ(git_tab::rel_time_at(0, now), "\u2014");
  EXPECT_EQ(git_tab::rel_time_at(-3, now), "\u2014");
  EXPECT_EQ(git_tab::rel_time_at(100, -50), "0s ago");  // a clock before 1970 counts from 0
  EXPECT_EQ(git_tab::rel_time_at(100, 90100), "1 day ago");
}

// The colour word `word` at `alpha` over the opaque `under`, as the painter blends it.
QRgb over(std::uint32_t word, float alpha, std::uint32_t under) {
  // Blends one byte of the two words. With 200 over 50 at alpha 0.6 this gives 120 + 20 = 140.
  auto channel = [&](int shift) {
    const float top = static_cast<float>((word >> shift) & 0xff), bottom = static_cast<float>((under >> shift) & 0xff);
    return static_cast<int>(std::lround(top * alpha + bottom * (1 - alpha)));
  };
  // Red sits in the lowest byte of the colour word, so the shifts run 0, 8, 16 for red, green and
  // blue.
  return qRgb(channel(0), channel(8), channel(16));
}

TEST(GitTab, ActivitySquaresCommitsAndCoChangingFilesAsDrawn) {
  const design::Theme t = design::Theme::dark_theme();
  // The ages below lie at or just past the start of their unit, so a few seconds passing before
  // the tab is drawn do not change the text.
  const std::int64_t now = now_seconds();
  GitTabState state;
  state.loaded = state.has_history = true;
  git_tab::GitLists lists;
  // These add up to the 70,007 in the header: the total uses the real counts, while the cap of
  // 65,535 applies to the shading.
  const std::uint32_t counts[] = {0, 1, 2, 4, 70000, 0};
  for (std::size_t i = 0; i < 30; ++i) lists.activity.push_back({static_cast<std::int64_t>(i) * 86400, i < 6 ? counts[i] : 0});
  lists.commits = {{"abcdef12", "\xd7\xa9\xd7\xa8\xd7\x94", now - 7200, "\xe4\xbf\xae\xe5\xa4\x8d"},
                   {"12345678", std::nullopt, now - 3 * 86400, "no author"}};
  // Scores outside 0 to 1 are clamped to 100% and 0%, and 0.999 reads 99% because the percentage
  // is cut off, not rounded.
  lists.co_change = {{"src/b.go", 1.7, now - 60}, {"src/c.go", -0.2, std::nullopt}, {"src/d.go", 0.999, now - 7200}};
  state.content = lists;
  ui::El tab = git_tab::render_git_tab(state, t, {});
  const auto texts = texts_of(tab);
  for (const char* text : {"last 30 days \u00b7 70007 commits", "2 commits", "\u2014", "2h ago", "3 days ago", "100%",
                           "0%", "99%", "1m ago", "Each square = one day \u00b7 darker = more commits",
                           "Files often committed alongside this one."})
    EXPECT_TRUE(has(texts, text)) << text;

  QImage image(900, 700, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, so it is filled before painting.
  image.fill(Qt::white);
  ui::Frame frame(tab, {900, 700, std::nullopt});
  QPainter painter(&image);
  frame.paint(painter);
  // The painter has to finish before pixels are read back from the image.
  painter.end();
  // A count is measured against the busiest day, both capped at 65,535.
  const std::pair<std::size_t, QRgb> expected[] = {
      {0, over(t.border, 0.6f, t.surface)},
      {1, over(t.accent, 0.18f + 0.77f * 1 / 65535.0f, t.surface)},
      {3, over(t.accent, 0.18f + 0.77f * 4 / 65535.0f, t.surface)},
      {4, over(t.accent, 0.95f, t.surface)},
      {5, over(t.border, 0.6f, t.surface)},
  };
  for (const auto& [i, want] : expected) {
    const auto r = testing::rect_of(frame, "git-activity-" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->w, 12);
    // Samples the middle of the 12-pixel square, away from its edges; the tolerance of 2 below
    // absorbs rounding in the blend.
    const QRgb got = image.pixel(static_cast<int>(r->x + 6), static_cast<int>(r->y + 6));
    EXPECT_NEAR(qRed(got), qRed(want), 2) << i;
    EXPECT_NEAR(qGreen(got), qGreen(want), 2) << i;
    EXPECT_NEAR(qBlue(got), qBlue(want), 2) << i;
  }

  // Empty lists show their own lines.
  state.content = git_tab::GitLists{};
  // The state still counts as loaded with history, so the tab draws its sections with their empty
  // lines.
  const auto empty = texts_of(git_tab::render_git_tab(state, t, {}));
  EXPECT_TRUE(has(empty, "No commits touch this file in the indexed history."));
  EXPECT_TRUE(has(empty, "No co-changing files recorded in the 90-day window."));
  EXPECT_TRUE(has(empty, "0 commits"));
}

TEST(GitTab, ACoChangingFileOpensOnItsGitTabAfterScrollingToIt) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  // Puts the default git builder in place before anything is drawn, so the real tab is under test.
  d->builders.git = TabBuilders::defaults().git;
  auto git = std::make_shared<GitFake>();
  // Thirty rows ten minutes apart fill the commit limit and push the co-changing files off the
  // screen.
  for (int i = 0; i < 30; ++i) git->commits.push_back({"c" + std::to_string(i), "ann", now_seconds() - i * 600, "work"});
  git->co_change = {{"src/b.go", 0.8, std::nullopt}, {"src/gone.go", 0.5, std::nullopt}};
  git->install(d->data, git);
  d->navigate_to("shop.A");
  // The tab number is assigned directly, so its data has to be requested by the next call.
  d->file_scope()->tab = 4;
  d->ensure_tab_loaded(4);

  // The co-changing files sit below the thirty commits until the tab scrolls.
  auto drawn = testing::draw(d);
  auto row = testing::rect_of(drawn.frame, "git-cochange-0");
  ASSERT_TRUE(row);
  EXPECT_GT(row->y, testing::kHeight);
  const auto area = testing::rect_of(drawn.frame, "git-tab-scroll");
  ASSERT_TRUE(area);
  EXPECT_TRUE(drawn.frame.wheel(area->x + 20, area->y + 20, -5000, false));
  // Rectangles belong to the frame they were read from, so the dashboard is drawn again after the
  // wheel.
  drawn = testing::draw(d);
  row = testing::rect_of(drawn.frame, "git-cochange-0");
  ASSERT_TRUE(row);
  EXPECT_LT(row->y + row->h, testing::kHeight);

  EXPECT_TRUE(testing::click(d, "git-cochange-0"));
  ASSERT_TRUE(d->file_scope());
  EXPECT_EQ(d->file_scope()->path, "src/b.go");
  EXPECT_EQ(d->file_scope()->tab, 4);
  EXPECT_TRUE(d->file_scope()->git.loaded);
  EXPECT_EQ(d->file_scope()->git.scroll->y, 0);  // a new file starts at the top
  d->go_back();
  EXPECT_EQ(d->file_scope()->path, "src/a.go");
  EXPECT_EQ(d->file_scope()->tab, 4);

  // A path the index does not hold stays put with a notice.
  d->file_scope()->git.scroll->y = -5000;
  // The second row can be clicked because the offset was set far down first; negative offsets
  // scroll towards the end.
  EXPECT_TRUE(testing::click(d, "git-cochange-1"));
  EXPECT_EQ(d->file_scope()->path, "src/a.go");
  ASSERT_TRUE(d->notice);
  EXPECT_EQ(**d->notice, "Couldn't find src/gone.go.");
}

}  // namespace
}  // namespace tavro::desktop
