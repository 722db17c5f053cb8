/*
 * Exercises the dashboard's drawn frames and input listeners over a FakeData instead of an index.
 * A typical test fills the fake, builds a Dashboard on it, draws a frame and sends clicks, drags
 * or wheel turns to it; then it reads the dashboard's state, the texts of a new frame or the
 * setting writes that the fake recorded. A drawn frame is a snapshot, so a change of state shows
 * only after another draw. Other tests cover colour conversion, icon assets, the top-level window,
 * folder rows and results posted from another thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <thread>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/listeners.hpp"

namespace tavro::desktop {
namespace {

using testing::click;
using testing::draw;
using testing::FakeData;
using testing::shows;

TEST(Colour, WordsConvertThroughHslWithRedInTheLowByte) {
  // Grey has the same byte in each channel, so it says nothing about byte order; the theme colours
  // below do that, because swapping red and blue would turn #ff5d63 into #635dff.
  const QColor grey = color(0xff808080u);
  EXPECT_EQ(grey.hslSaturationF(), 0);
  // Qt gives a hue of -1 for a grey built from RGB. The expected 0 holds only if the colour was
  // built from HSL parts with the hue set to 0.
  EXPECT_EQ(grey.hslHueF(), 0);
  EXPECT_NEAR(grey.lightnessF(), 0.502, 0.001);
  EXPECT_EQ(grey.alphaF(), 1.0f);
  // The top byte is the alpha: 0x80 is 128, and 128 / 255 is about 0.502.
  EXPECT_NEAR(color(0x80808080u).alphaF(), 128.0 / 255.0, 1e-3);
  EXPECT_EQ(color(design::Theme::light_theme().background).name(), "#f3f2ef");
  EXPECT_EQ(color(design::Theme::dark_theme().red).name(), "#ff5d63");
  EXPECT_EQ(color(design::Theme::dark_theme().accent_strong).name(), "#78a9ff");
}

TEST(Frame, TheStartScreenListsTilesAndCountsThem) {
  auto f = std::make_shared<FakeData>();
  f->projects = {{"alpha", "/src/alpha", 1, 0}, {"beta", "/src/beta", 2, 0}};
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  auto drawn = draw(d);
  EXPECT_TRUE(shows(drawn.frame, "alpha"));
  EXPECT_TRUE(shows(drawn.frame, "/src/beta"));
  EXPECT_TRUE(shows(drawn.frame, "2 projects"));
  EXPECT_TRUE(drawn.frame.find("proj-/src/beta"));
  EXPECT_TRUE(drawn.frame.find("add-project"));
  EXPECT_FALSE(drawn.frame.find("titlebar-return-start"));
  EXPECT_FALSE(drawn.frame.find("status-toggle-sidebar"));
  // Queuing beta as a restored project puts its tile into the indexing state. The frame drawn
  // earlier does not change, so the next check draws a new one.
  d->queue_restored_projects({f->projects[1]});
  EXPECT_TRUE(shows(draw(d).frame, "Starting\u2026"));
  EXPECT_TRUE(click(d, "proj-/src/beta") == false);  // indexing: not openable
  EXPECT_TRUE(d->is_project() == false);
  // Alpha was not queued, so its tile still opens. This shows that the refusal above belongs to
  // the one tile and not to the whole screen.
  EXPECT_TRUE(click(d, "proj-/src/alpha"));
  EXPECT_TRUE(d->is_project());
}

TEST(Frame, TheBreadcrumbSplitsThePathAndShowsTheNotice) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  // The doubled and the trailing slash are deliberate: the breadcrumb must drop the empty parts
  // and give just src, lib and a.rs.
  f->files.push_back({"src//lib/a.rs/", "rust"});
  d->open_project(f->projects[0]);
  d->set_file_scope_with_symbol_loading("src//lib/a.rs/", std::nullopt, 0, true);
  // No symbol has this name, so the navigation fails. It must leave the notice checked below and
  // keep the file open, whose path the breadcrumb still shows.
  d->navigate_to("shop.Nowhere");
  auto drawn = draw(d);
  auto texts = testing::texts_of(drawn.frame);
  // The breadcrumb's project label (the tree's root row shows the name too).
  auto from = texts.begin();
  while (from + 1 < texts.end() && !(*from == "shop" && from[1] == "/")) ++from;
  // If no "shop" followed by "/" exists, the loop above stops at the last text. This check then
  // ends the test before seven texts are copied from beyond the end.
  ASSERT_LT(from + 7, texts.end());
  EXPECT_EQ(std::vector<std::string>(from, from + 7),
            (std::vector<std::string>{"shop", "/", "src", "/", "lib", "/", "a.rs"}));
  EXPECT_TRUE(shows(drawn.frame, "Couldn't find shop.Nowhere."));
  EXPECT_TRUE(shows(drawn.frame, "a.rs"));  // status bar location
  EXPECT_TRUE(shows(drawn.frame, "1 modules \u00b7 4 symbols \u00b7 2 calls"));
  for (const char* tab : {"file-tab-code", "file-tab-graph", "file-tab-callers", "file-tab-siblings", "file-tab-git"})
    EXPECT_TRUE(drawn.frame.find(tab)) << tab;
  EXPECT_TRUE(drawn.frame.find("code-axis-combined"));
}

TEST(Listeners, TitleBarAndStatusBarButtons) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  // navigate_to records where it came from, and the later click on nav-back needs that entry to
  // reach the overview.
  d->navigate_to("shop.A");
  EXPECT_TRUE(click(d, "titlebar-theme"));
  EXPECT_TRUE(d->theme.dark);
  EXPECT_TRUE(click(d, "status-toggle-sidebar"));
  EXPECT_TRUE(click(d, "status-toggle-outline"));
  EXPECT_FALSE(d->show_sidebar || d->show_outline);
  // Comparing the whole list checks the order too, and that each click wrote its setting once and
  // nothing else was written.
  EXPECT_EQ(f->setting_writes, (std::vector<std::string>{"theme=dark", "panel.sidebar=false", "panel.outline=false"}));
  EXPECT_TRUE(click(d, "file-tab-callers"));
  // Tabs are stored by index: code is 0, graph 1 and callers 2.
  EXPECT_EQ(d->file_scope()->tab, 2);
  EXPECT_TRUE(click(d, "nav-back"));
  EXPECT_NE(d->overview(), nullptr);
  d->open_project(f->projects[0]);
  // Opening a file this way, unlike navigate_to, leaves no entry to go back to after the project
  // was reopened, so the back button has nothing to do.
  d->set_file_scope_with_symbol_loading("src/b.go", std::nullopt, 0, true);
  EXPECT_FALSE(click(d, "nav-back"));  // dimmed: no listener
  EXPECT_NE(d->file_scope(), nullptr);
  d->navigate_to("shop.A");
  // The size is read after navigate_to has added its entry. Going to the project through the
  // breadcrumb must show the overview without adding another one.
  const std::size_t back = d->history.back.size();
  EXPECT_TRUE(click(d, "breadcrumb-project"));
  ASSERT_NE(d->overview(), nullptr);
  EXPECT_EQ(d->history.back.size(), back);
  EXPECT_TRUE(click(d, "titlebar-return-start"));
  EXPECT_FALSE(d->is_project());
}

TEST(Listeners, ModalCardsStopClicksAndBackdropsClose) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  EXPECT_TRUE(click(d, "titlebar-palette"));
  ASSERT_TRUE(d->palette.open);
  {
    // The card's place comes from a frame drawn with the palette open. The point 10 px in from its
    // top right corner must neither run a palette row nor fall through to the backdrop, which
    // would close the palette.
    auto drawn = draw(d);
    const auto card = testing::rect_of(drawn.frame, "palette-card");
    ASSERT_TRUE(card);
    // Inside the card's input row, away from every palette row.
    EXPECT_FALSE(testing::click_at(d, card->x + card->w - 10, card->y + 10));
  }
  EXPECT_TRUE(d->palette.open);
  EXPECT_TRUE(click(d, "titlebar-keymap"));  // closes the palette, shows the keymap
  EXPECT_FALSE(d->palette.open);
  EXPECT_TRUE(d->keymap_open);
  {
    auto drawn = draw(d);
    // The state flag alone would not show that the old backdrop left the frame; if it stayed, it
    // could still take clicks meant for the keymap.
    EXPECT_FALSE(drawn.frame.find("palette-backdrop"));
    const auto card = testing::rect_of(drawn.frame, "keymap-card");
    ASSERT_TRUE(card);
    // The returned value is left unchecked, as only keymap_open matters: a click inside the card
    // must not reach the backdrop behind it.
    testing::click_at(d, card->x + 5, card->y + 5);
  }
  EXPECT_TRUE(d->keymap_open);
  EXPECT_TRUE(testing::click_at(d, 5, 500));  // the backdrop
  EXPECT_FALSE(d->keymap_open);

  d->open_palette();
  EXPECT_TRUE(click(d, "palette-row-2"));  // "Show keymap": the palette closes before the effect runs
  EXPECT_FALSE(d->palette.open);
  EXPECT_TRUE(d->keymap_open);
  d->open_palette();
  // The same point closed the keymap above. It lies outside both cards, so the click lands on the
  // palette's backdrop.
  EXPECT_TRUE(testing::click_at(d, 5, 500));
  EXPECT_FALSE(d->palette.open);
}

TEST(Listeners, DoNothingOnceTheDashboardIsGone) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  auto drawn = draw(d);
  // The button's place must be read while the dashboard lives, since nothing can be drawn after
  // the reset below.
  const auto r = testing::rect_of(drawn.frame, "titlebar-theme");
  ASSERT_TRUE(r);
  d.reset();
  // The frame outlives the dashboard and still has the button's listener, which holds only a weak
  // pointer. Passing the same point as the third argument makes this a click, so a live dashboard
  // would have switched the theme and written theme=dark.
  EXPECT_FALSE(drawn.frame.release(r->x + 2, r->y + 2, QPointF(r->x + 2, r->y + 2)));
  EXPECT_TRUE(f->setting_writes.empty());
}

// The charts belong to the overview's views; here test canvases register
// the same listeners.
struct Charts {
  // Painting fills these cells through record_bounds, and the move and wheel listeners read the
  // same cells to turn a pointer position into a commit. They hold nothing useful before the first
  // paint.
  ui::BoundsCell chart = ui::new_bounds_cell();
  ui::BoundsCell axis = ui::new_bounds_cell();
};

// Stacks four canvases from the top left corner: the slider at y 0 to 20, the chart to 120, the
// scroll bar to 130 and the axis to 140. The tests' y values of 10, 70, 125 and 135 pick one each,
// so a changed height here means changing those too.
ui::Frame chart_frame(const std::shared_ptr<Dashboard>& d, const Charts& c, std::size_t visible, std::size_t total) {
  std::weak_ptr<Dashboard> w = d;
  // The first visible commit is fixed when the frame is built. After the history window moves, the
  // chart's listeners need a new frame to know the new start.
  const std::size_t first = d->overview() && d->overview()->history_window ? d->overview()->history_window->first : 0;
  ui::El root = ui::column()
                    .child(ui::canvas([w](QPainter&, const ui::Rect& r, ui::PaintContext& ctx) {
                             listeners::register_threshold_slider(ctx, w, r);
                           }).id("slider").h(20).w(400))
                    .child(ui::canvas([](QPainter&, const ui::Rect&, ui::PaintContext&) {})
                               .id("chart")
                               .h(100)
                               .w(452)
                               .record_bounds(c.chart)
                               .on_move(listeners::threshold_chart_move(w, c.chart, visible, first))
                               .on_wheel(listeners::threshold_chart_wheel(w, c.chart, visible, first, total)))
                    .child(ui::canvas([w, visible, total](QPainter&, const ui::Rect& r, ui::PaintContext& ctx) {
                             listeners::register_history_scrollbar(ctx, w, r, visible, total, 40);
                           }).id("bar").h(10).w(500))
                    .child(ui::canvas([](QPainter&, const ui::Rect&, ui::PaintContext&) {})
                               .id("axis")
                               .h(10)
                               .w(400)
                               .record_bounds(c.axis)
                               .on_move(listeners::commit_axis_move(w, c.axis, 5)));
  // The frame is wider than its canvases, which leaves room to the right for presses and drags
  // outside them, such as x = 900.
  ui::Frame frame(root, {1000, 200, std::nullopt});
  QImage img(1000, 200, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  // The slider and the scroll bar register their listeners inside their paint callbacks, and the
  // bounds cells are filled here too. A frame returned without painting would ignore the tests'
  // input.
  frame.paint(p);
  return frame;
}

TEST(Listeners, ThresholdDragFollowsThePointerAndStoresOnceOnRelease) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  Charts c;
  ui::Frame frame = chart_frame(d, c, 10, 10);
  EXPECT_TRUE(frame.press(200, 10, false));  // the middle of the slider
  // The slider's position t runs from 0 to 1 over 400 px, and the threshold is 0.05 + 0.9 * t^2.2.
  // At x = 200, t is 0.5 and t^2.2 about 0.2176, which gives 0.2459.
  EXPECT_NEAR(d->overview()->threshold, 0.05f + 0.9f * std::pow(0.5f, 2.2f), 1e-5);
  EXPECT_NEAR(d->overview()->threshold, 0.2459f, 1e-4);
  // A shift of 0.1 px changes the threshold by about 0.0002, too little to be worth a redraw.
  EXPECT_FALSE(frame.move(200.1f, 300, true));  // below 0.0005: no redraw
  // The y of 300 is far below the slider: once a drag has begun, only x counts. x = 400 is the
  // right end, so the threshold is 0.05 + 0.9 = 0.95.
  EXPECT_TRUE(frame.move(400, 300, true));       // anywhere in the window
  EXPECT_EQ(d->overview()->threshold, 0.95f);
  // The release position is ignored. Had x = 0 been used, the stored value would be 0.05 and not
  // the 0.95 of the last move. The second release finds no drag and stores nothing.
  EXPECT_TRUE(frame.release(0, 0, std::nullopt));
  EXPECT_FALSE(frame.release(0, 0, std::nullopt));
  EXPECT_EQ(f->setting_writes, (std::vector<std::string>{"overview.threshold=0.95"}));
  EXPECT_TRUE(frame.press(0, 10, false));
  EXPECT_EQ(d->overview()->threshold, 0.05f);
  frame.release(0, 0, std::nullopt);
  EXPECT_FALSE(frame.press(900, 10, false));  // outside the slider: no drag
  EXPECT_FALSE(d->overview()->threshold_dragging);
}

TEST(Listeners, OnlyADragThatBeganOnTheScrollBarMovesTheHistoryWindow) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  // The window is a pair of first commit and one past the last, so {0, 10} shows ten of the
  // hundred. It is set before the frame is built, because chart_frame reads its start.
  d->overview()->history_window = std::pair<std::size_t, std::size_t>{0, 10};
  Charts c;
  ui::Frame frame = chart_frame(d, c, 10, 100);
  // Dragging the threshold slider leaves the zoomed history where it is.
  frame.press(100, 10, false);
  // The pressed flag is set, as in a scroll bar drag, so only the place of the press can tell the
  // two drags apart.
  frame.move(300, 10, true);
  frame.release(300, 10, std::nullopt);
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{0, 10}));
  // A press on the bar places the window; moves keep placing it until release.
  EXPECT_TRUE(frame.press(44 + 230, 125, false));
  // The track starts after a 44 px gutter and is 456 px wide; less the 40 px thumb, 416 px of
  // travel remain for the 90 possible starts. 230 / 416 * 90 is 49.8, which rounds to 50.
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{50, 60}));  // 230/416 of 90
  EXPECT_TRUE(frame.move(600, 10, true));
  // x = 600 is past the bar's end, so the start is held at 90, the last place where ten commits
  // still fit.
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{90, 100}));
  frame.release(600, 10, std::nullopt);
  EXPECT_FALSE(frame.move(44, 10, true));
  EXPECT_EQ(d->overview()->history_window, (std::pair<std::size_t, std::size_t>{90, 100}));
  // x = 10 lies in the 44 px gutter, which is no part of the track, so there is no start to
  // return.
  EXPECT_EQ(listeners::history_scrollbar_start({0, 0, 500, 10}, 10, 10, 100, 40), std::nullopt);
}

TEST(Listeners, ChartAndAxisPointersSelectCommits) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  Charts c;
  ui::Frame frame = chart_frame(d, c, 4, 4);
  struct Case {
    float x, y;
    std::size_t want;
  };
  const Case cases[] = {
      {451, 70, 3}, {10, 70, 0}, {44 + 150, 70, 1},    // the chart: right edge, gutter, second slot
      {200, 135, 2}, {0, 135, 0}, {399.5f, 135, 4},  // the axis of 5 commits over 400 px
  };
  // Neighbouring cases choose different commits, so each move changes the selection and has a
  // reason to return true. On the chart, 452 - 44 = 408 px make four slots of 102 px; 150 / 102
  // falls in slot 1.
  for (const Case& k : cases) {
    EXPECT_TRUE(frame.move(k.x, k.y, false));
    EXPECT_EQ(d->overview()->selected_commit, k.want) << k.x << "," << k.y;
  }
  // The listener is called directly, with a point 100 px beyond the axis, to check that the index
  // is held at the last commit, 4, instead of running on past it.
  ui::PointerEvent past_the_axis{.x = 500, .y = 135};
  listeners::commit_axis_move(d, c.axis, 5)(past_the_axis);
  EXPECT_EQ(d->overview()->selected_commit, 4u);
  // Command + wheel over the chart zooms; without Command nothing happens.
  Charts big;
  ui::Frame zoom = chart_frame(d, big, 100, 100);
  EXPECT_FALSE(zoom.wheel(250, 70, 120, false));
  EXPECT_FALSE(d->overview()->history_window.has_value());
  EXPECT_TRUE(zoom.wheel(250, 70, 1000, true));
  ASSERT_TRUE(d->overview()->history_window.has_value());
  // One turn of 1000 narrows the window from 100 commits to 78, so even a huge delta zooms by a
  // limited step.
  EXPECT_EQ(d->overview()->history_window->second - d->overview()->history_window->first, 78u);
}

TEST(Listeners, CommandWheelZoomsTheSourceAndKeepsTheTopLine) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->navigate_to("shop.A");
  auto wheel = listeners::code_zoom_wheel(d);
  struct Case {
    float zoom, dy, want;
  };
  // The cases fit a step of dy / 320, held to 0.18 either way: 10 / 320 is 0.03125, while 60 / 320
  // = 0.1875 is cut to 0.18. A zoom of 1.8 does not grow further.
  const Case cases[] = {{1.0f, 10, 1.03125f}, {1.0f, 60, 1.18f}, {1.8f, 60, 1.8f}, {1.0f, -1000, 0.82f}};
  for (const Case& c : cases) {
    d->file_scope()->code.zoom = c.zoom;
    d->file_scope()->code.scroll->y = -c.zoom * 20 * 7;  // line 7 at the top
    ui::PointerEvent e{.dy = c.dy, .command = true};
    wheel(e);
    EXPECT_NEAR(d->file_scope()->code.zoom, c.want, 1e-5) << c.dy;
    EXPECT_NEAR(d->file_scope()->code.scroll->y, -c.want * 20 * 7, 1e-3) << c.dy;
    EXPECT_TRUE(e.default_prevented && e.stopped && e.redraw) << c.dy;
  }
  // Without Command the event stays unhandled, which leaves the wheel free for normal scrolling.
  ui::PointerEvent plain{.dy = 60};
  wheel(plain);
  EXPECT_FALSE(plain.default_prevented);
}

}  // namespace
}  // namespace tavro::desktop

#include "tavro/desktop/startup.hpp"

namespace tavro::desktop {
namespace {

TEST(Assets, IconsAreFoundByExactPathAndListedInTableOrder) {
  const auto ruby = Assets::load("icons/ruby.svg");
  ASSERT_TRUE(ruby.has_value());
  for (const char* same : {"icons/yaml.svg", "icons/toml.svg"}) {
    const auto other = Assets::load(same);
    ASSERT_TRUE(other.has_value()) << same;
    // Both spans are compared by content: the two names may share ruby's bytes or hold equal
    // copies of them.
    EXPECT_EQ(std::string_view(other->data(), other->size()), std::string_view(ruby->data(), ruby->size()));
  }
  for (const char* absent : {"icons/Ruby.svg", "icons/ruby.svg/", "ruby.svg", "icons/", ""})
    EXPECT_FALSE(Assets::load(absent).has_value()) << absent;
  const auto names = Assets::list("icons/");
  ASSERT_EQ(names.size(), 15u);
  EXPECT_EQ(names.front(), "folder.svg");
  // toml.svg comes last although yaml.svg exists too, so the names are not sorted. They come
  // without the folder, while load wants the full path.
  EXPECT_EQ(names.back(), "toml.svg");
  EXPECT_EQ(Assets::list("icons"), names);
  // One trailing slash is accepted, but a second is taken as part of the folder's name and matches
  // nothing.
  EXPECT_TRUE(Assets::list("icons//").empty());
  EXPECT_TRUE(Assets::list("fonts").empty());
  const std::string svg(ruby->data(), ruby->size());
  EXPECT_NE(svg.find("viewBox=\"0 0 24 24\""), std::string::npos);
  // currentColor leaves the line colour to whoever draws the icon, so one file can serve both
  // themes.
  EXPECT_NE(svg.find("stroke=\"currentColor\""), std::string::npos);
}

TEST(Window, OpensCentredWithItsTitleOrOffScreenWhenAsked) {
  auto f = std::make_shared<FakeData>();
  const QRect centred = window_bounds();
  EXPECT_EQ(centred.size(), QSize(1500, 930));
  DashboardWindow w = open_dashboard_window(centred, testing::access(f), TabBuilders::defaults());
  EXPECT_EQ(w.host->windowTitle(), "tavro");
  EXPECT_EQ(w.host->size(), QSize(1500, 930));
  EXPECT_TRUE(w.host->isVisible());
  const QImage frame = w.host->grab_frame();
  // name() gives only red, green and blue, so the alpha of the grabbed image plays no part in the
  // comparison.
  EXPECT_EQ(QColor(frame.pixel(700, 500)).name(), color(design::Theme::light_theme().surface).name());
  ::setenv("TAVRO_DEBUG_RPC_HIDDEN", "1", 1);
  // window_bounds reads the variable at each call. Checking the right edge, not the left, proves
  // that no part of the window reaches x = 0.
  EXPECT_LT(window_bounds().right(), 0);
  ::unsetenv("TAVRO_DEBUG_RPC_HIDDEN");
}

}  // namespace
}  // namespace tavro::desktop

namespace tavro::desktop {
namespace {

TEST(FolderRow, IndentsByDepthAndDrawsTheFolderIconInTheInkColour) {
  const design::Theme t = design::Theme::light_theme();
  int clicks = 0;
  for (const bool collapsed : {true, false}) {
    ui::El root = ui::column().bg(Qt::white).child(
        folder_row(t, "src/lib", "lib", 2, collapsed, [&](ui::PointerEvent&) { ++clicks; }));
    // The captured bounds outlive a frame. Without this, the second pass would find two entries
    // where one is expected.
    ui::clear_captured_bounds();
    ui::Frame frame(root, {300, 40, std::nullopt});
    QImage img(300, 40, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    QPainter p(&img);
    frame.paint(p);
    // The painter must finish before the image's pixels are read; its destructor would run only at
    // the end of the loop body.
    p.end();
    const ui::Node* row = frame.find("folder-row-src/lib");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->rect.h, 22);
    ASSERT_EQ(ui::captured_bounds().size(), 1u);
    EXPECT_EQ(ui::captured_bounds()[0].first, "FOLDER-src/lib");
    // The icon box starts after the 2 px spacer and the 2 x 16 + 10 px indent.
    int inked = 0;
    // The row starts its icon at 2 + 2 * 16 + 10 = 44 px. Counting dark pixels, instead of
    // matching a picture, tolerates small differences in how the icon is smoothed.
    for (int x = 44; x < 60; ++x)
      for (int y = 4; y < 18; ++y) inked += QColor(img.pixel(x, y)).lightness() < 200 ? 1 : 0;
    EXPECT_GT(inked, 5) << collapsed;
    // Any ink left of x = 44 would mean a wrong indent or an icon that spills out of its box.
    for (int x = 0; x < 44; ++x) EXPECT_EQ(QColor(img.pixel(x, 11)).name(), "#ffffff") << x;
    frame.release(100, 11, QPointF(100, 11));
  }
  // One click in each pass: the row must answer both collapsed and expanded.
  EXPECT_EQ(clicks, 2);
}

}  // namespace
}  // namespace tavro::desktop

#include "tavro/ui/async.hpp"

namespace tavro::desktop {
namespace {

TEST(Background, ResultsReachALiveDashboardAndAreDroppedForAGoneOne) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  int redraws = 0;
  d->notify = [&] { ++redraws; };
  std::weak_ptr<Dashboard> weak = d;
  std::thread worker([weak] { post_to_dashboard(weak, [](Dashboard& db) { db.keymap_open = true; }); });
  // Joining first means that the result is already queued when the events are processed, so the
  // test needs no waiting.
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(d->keymap_open);
  // The dashboard is told to redraw once for the one result, without the posted function asking
  // for it.
  EXPECT_EQ(redraws, 1);
  bool ran = false;
  // Posting from the main thread queues the work as well instead of running it at once. That
  // leaves time to destroy the dashboard, after which the queued function must be skipped.
  post_to_dashboard(weak, [&](Dashboard&) { ran = true; });
  d.reset();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavro::desktop
