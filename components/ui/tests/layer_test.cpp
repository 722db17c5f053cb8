/*
 * Checks the UI layer from layout to input without showing a window. Most tests build an element
 * tree, hand it to a Frame, whose constructor lays it out, and then look up rectangles by id,
 * paint into a QImage or feed in pointer and wheel input. Painting comes before input because
 * canvases register their handlers and record their bounds while they are painted. The Host tests
 * go one level higher and send real Qt events to the widget. No event loop runs here, so tests of
 * posted tasks and timers pump processEvents themselves.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cmath>
#include <stdexcept>
#include <chrono>
#include <thread>

#include "tavro/ui/async.hpp"
#include "tavro/ui/frame.hpp"
#include "tavro/ui/host.hpp"
#include "tavro/ui/offscreen_app.hpp"
#include "tavro/ui/text.hpp"

namespace tavro::ui {
namespace {

// GoogleTest runs an environment's SetUp once before the first test, so the Qt application exists
// before any test makes a font or a widget.
class Offscreen : public ::testing::Environment {
 public:
  void SetUp() override { ensure_offscreen_app(); }
};
// Registration happens during static initialisation, ahead of the test run. GoogleTest takes
// ownership of the environment, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Offscreen);

// An unknown id records a failure and yields an empty rectangle, so the test carries on to its
// other checks instead of dereferencing null.
Rect rect_of(const Frame& f, std::string_view id) {
  const Node* n = f.find(id);
  EXPECT_NE(n, nullptr) << id;
  return n ? n->rect : Rect{};
}

El block(std::string id, float w, float h) { return row().id(std::move(id)).w(w).h(h); }

// The root fills a 200 by 100 frame in each case. With grow, the two 20 wide blocks leave 160
// free, split 1:3 into 40 and 120, which gives 60 and 140. With shrink, 300 must fit in 200, and
// the missing 100 is taken 2:1, which gives 133.333 and 66.667.
TEST(Layout, RowsAndColumnsPlaceChildrenByFlexRules) {
  struct Case {
    const char* name;
    El root;
    std::vector<std::pair<const char*, Rect>> want;
  };
  // In the stretched column, b gets what is left of the height: 100 - 8 padding - 30 = 62. The
  // last two absolute insets count from the right and the bottom, so x = 200 - 16 - 50 = 134 and y
  // = 100 - 32 - 20 = 48.
  const Case cases[] = {
      {"gap and padding", row().pad(10).gap(5).items(Align::Start).child(block("a", 20, 10)).child(block("b", 30, 10)),
       {{"a", {10, 10, 20, 10}}, {"b", {35, 10, 30, 10}}}},
      {"grow shares the free space",
       row().child(block("a", 20, 10).grow(1)).child(block("b", 20, 10).grow(3)),
       {{"a", {0, 0, 60, 10}}, {"b", {60, 0, 140, 10}}}},
      {"centred on both axes", row().items(Align::Center).justify(Justify::Center).child(block("a", 40, 20)),
       {{"a", {80, 40, 40, 20}}}},
      {"space between", row().justify(Justify::SpaceBetween).child(block("a", 10, 10)).child(block("b", 10, 10)),
       {{"a", {0, 0, 10, 10}}, {"b", {190, 0, 10, 10}}}},
      {"shrink in proportion to size",
       row().child(block("a", 200, 10)).child(block("b", 100, 10)),
       {{"a", {0, 0, 133.333f, 10}}, {"b", {133.333f, 0, 66.667f, 10}}}},
      {"column stretches across",
       column().pad(4).child(row().id("a").h(30)).child(row().id("b").flex1()),
       {{"a", {4, 4, 192, 30}}, {"b", {4, 34, 192, 62}}}},
      {"absolute insets", row().child(row().id("a").absolute(std::nullopt, std::nullopt, 16, 32).w(50).h(20)),
       {{"a", {134, 48, 50, 20}}}},
  };
  for (const Case& c : cases) {
    Frame f(c.root, {200, 100, std::nullopt});
    for (const auto& [id, want] : c.want) {
      const Rect got = rect_of(f, id);
      // The tolerance is needed because the expected thirds are written with three decimals.
      EXPECT_NEAR(got.x, want.x, 0.01) << c.name << " " << id;
      EXPECT_NEAR(got.y, want.y, 0.01) << c.name << " " << id;
      EXPECT_NEAR(got.w, want.w, 0.01) << c.name << " " << id;
      EXPECT_NEAR(got.h, want.h, 0.01) << c.name << " " << id;
    }
  }
}

TEST(Layout, TextMeasuresItsWidthAndIsCutWithAnEllipsisWhenSqueezed) {
  // shrink(0) holds the short text at its natural width, so the long one has to give up all the
  // missing space.
  El root = row().font_size(14).child(text(std::string("short")).id("a").shrink(0)).child(
      text(QString(200, QLatin1Char('x'))).id("b"));
  Frame f(root, {300, 40, std::nullopt});
  const Rect a = rect_of(f, "a"), b = rect_of(f, "b");
  EXPECT_GT(a.w, 10);
  // Half a pixel of slack absorbs rounding in the two widths.
  EXPECT_LE(a.w + b.w, 300.5f);
  QImage img(300, 40, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  QPainter p(&img);
  f.paint(p);  // must not paint past its box
  // The painter must be finished before the image is read.
  p.end();
  EXPECT_EQ(img.pixel(299, 20), QColor(Qt::white).rgb());
}

// Canvases measure and paint with the same fonts as the element texts: a
// text is as wide as its element, and a hinted font is not handed out for an
// unhinted one of the same size (or the other way), whichever is asked first.
TEST(Text, CanvasesMeasureWithTheElementFontsAndHintingKeepsFontsApart) {
  const QString label = QStringLiteral("Functions above threshold");
  Frame f(row().family(QStringLiteral("IBM Plex Mono")).font_size(13).weight(600).child(text(label).id("t").shrink(0)),
          {600, 40, std::nullopt});
  const FontSpec bold_mono{.family = QStringLiteral("IBM Plex Mono"), .size = 13, .weight = 600};
  // An element's width is the measured width rounded up to a whole pixel. shrink(0) in the 600
  // wide frame keeps the text from being squeezed below that.
  EXPECT_EQ(rect_of(f, "t").w, std::ceil(text_width(bold_mono, label)));

  const FontSpec hinted{.size = 10, .hinted = true}, plain{.size = 10};
  // Asking for hinted, plain and hinted again would expose a cache that ignored hinting: a later
  // call would get the font made by an earlier one.
  EXPECT_EQ(font(hinted).hintingPreference(), QFont::PreferDefaultHinting);
  EXPECT_EQ(font(plain).hintingPreference(), QFont::PreferNoHinting);
  EXPECT_EQ(font(hinted).hintingPreference(), QFont::PreferDefaultHinting);
  // Sizes a zoom moves by fractions share the font of their whole pixel size.
  EXPECT_EQ(font({.size = 12.4f}).pixelSize(), 12);
  // Exact equality is right here: 12.4 rounds to 12, both calls use the same cache key, and one
  // finds the width the other stored.
  EXPECT_EQ(text_width({.size = 12.4f}, label), text_width({.size = 12}, label));
}

// words(3) gives "word0 word1 word2"; the separator goes in front of each word but the first, so
// no trailing space can affect wrapping.
QString words(int count) {
  QString out;
  for (int i = 0; i < count; ++i) out += (i ? QStringLiteral(" word") : QStringLiteral("word")) + QString::number(i);
  return out;
}

// Lines of a paragraph laid out at the top of a `width` wide column.
int lines_at(float width, const QString& content) {
  // The line height of 20 turns the paragraph's height into a line count, so 60 pixels mean 3
  // lines. The inner column fixes the width on offer, and the block after the paragraph shows
  // where the next sibling starts.
  El root = column().items(Align::Start).font_size(14).line_height(20).child(
      column().w(width).child(paragraph(content).id("p")).child(block("after", 10, 10)));
  // The frame is made far taller than the content so that no paragraph is shrunk to fit.
  Frame f(root, {1000, 2000, std::nullopt});
  const Rect p = rect_of(f, "p");
  EXPECT_EQ(rect_of(f, "after").y, p.y + p.h) << "what follows starts below the last line";
  EXPECT_LE(p.w, width);
  return static_cast<int>(std::lround(p.h / 20));
}

TEST(Paragraph, LinesFollowTheWidthTheContainerOffers) {
  const QString text = words(60);
  // The two counts are compared with each other rather than with fixed numbers, since where lines
  // break depends on the font's widths.
  const int narrow = lines_at(200, text), wide = lines_at(600, text);
  EXPECT_GT(narrow, wide);
  EXPECT_GT(wide, 1);
  const struct {
    const char* name;
    QString text;
    float width;
    // Zero means "more than one line", for the case whose exact count depends on the font.
    int lines;
  } cases[] = {
      {"a short text on one line", QStringLiteral("two words"), 400, 1},
      {"a word wider than the line is broken inside", QString(300, QLatin1Char('m')), 200, 0},
      {"a line separator forces a break", QStringLiteral("one\ntwo"), 400, 2},
      {"an empty paragraph is one line high", QString(), 400, 1},
  };
  for (const auto& c : cases) {
    const int got = lines_at(c.width, c.text);
    if (c.lines > 0) EXPECT_EQ(got, c.lines) << c.name;
    else EXPECT_GT(got, 1) << c.name;
  }
}

TEST(Paragraph, RowsAbsoluteCardsAndBreakChildrenTakeTheWrappedHeight) {
  // A bullet beside a paragraph that takes the rest of the row.
  El item = row().id("item").gap(8).child(text(QStringLiteral("\u2022")).w(16).shrink(0)).child(
      column().flex1().child(paragraph(words(40)).id("body")));
  // A card of fixed width placed absolutely, its height from its lines.
  El card = column().id("card").absolute(0, 0, std::nullopt, std::nullopt).w(150).pad(8).child(paragraph(words(20)));
  // Texts of their own styles in one paragraph; a child that is no text breaks the line.
  El mixed = paragraph().id("mixed").child(text(QStringLiteral("a"))).child(El()).child(
      text(QStringLiteral("b")).weight(600));
  // The card sits in a row of fixed height, so its own height can come from its lines without
  // moving anything else.
  El root = column().items(Align::Start).font_size(14).line_height(20).child(
      column().w(300).child(item).child(mixed).child(row().h(400).child(card)));
  Frame f(root, {1000, 2000, std::nullopt});
  const Rect body = rect_of(f, "body");
  EXPECT_GT(body.h, 20);
  // The wrapped height has to travel up through the column into the row, or whatever follows the
  // item would overlap its text.
  EXPECT_EQ(rect_of(f, "item").h, body.h);
  EXPECT_EQ(body.w, 300 - 16 - 8);
  // The empty element between the two texts ends the first line, so "a" and "b" take two lines of
  // 20.
  EXPECT_EQ(rect_of(f, "mixed").h, 40);
  const Rect c = rect_of(f, "card");
  // 16 is the card's padding above and below, so a height over 36 means at least two lines.
  EXPECT_GT(c.h, 16 + 20);
  // Without the padding the height must be a whole number of lines: a card of 76 would leave 60,
  // which is three lines with no remainder.
  EXPECT_EQ(std::fmod(c.h - 16, 20.0f), 0.0f);
}

TEST(Paragraph, StrikeAndUnderlineDrawLinesThroughAndUnderTheText) {
  // Each style is painted black on white in an image of the same size, so any difference in dark
  // pixels comes from the style.
  auto paint = [](El t) {
    QImage img(120, 30, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    Frame f(row().font_size(14).line_height(30).color(QColor(Qt::black)).child(t), {120, 30, std::nullopt});
    QPainter p(&img);
    f.paint(p);
    return img;
  };
  // Dark pixels in the rows `from`..`to` of the image.
  auto dark_in = [](const QImage& img, int from, int to) {
    int n = 0;
    for (int y = from; y <= to; ++y)
      for (int x = 0; x < img.width(); ++x) n += qGray(img.pixel(x, y)) < 128 ? 1 : 0;
    return n;
  };
  const QString word = QStringLiteral("nnnnnnnn");
  const QImage plain = paint(text(word));
  // Both routes are covered, a text element on its own and a text inside a paragraph.
  for (const auto& [name, styled] : {std::pair{"strike", text(word).strike()}, std::pair{"underline", text(word).underline()},
                                     std::pair{"strike in a paragraph", paragraph().child(text(word).strike())},
                                     std::pair{"underline in a paragraph", paragraph().child(text(word).underline())}}) {
    // The count covers all 30 rows, so the check is for added ink wherever the line falls. The
    // margin of 20 pixels is less than a line across eight letters would add, yet too much for a
    // stray pixel.
    EXPECT_GT(dark_in(paint(styled), 0, 29), dark_in(plain, 0, 29) + 20) << name;
  }
}

TEST(Events, ClicksReachTheTopmostElementFirstAndStopEndsTheWalk) {
  std::vector<std::string> seen;
  // The name and the stop flag are captured by value because the handlers run long after this call
  // has returned; the shared list is captured by reference.
  auto log = [&](std::string who, bool stop) {
    return [&seen, who, stop](PointerEvent& e) {
      seen.push_back(who);
      if (stop) e.stop();
      e.request_redraw();
    };
  };
  for (bool card_stops : {true, false}) {
    seen.clear();
    // The three elements are nested and share their top left corner, so the point 10,10 lies in
    // all of them and the click walks from the innermost outwards.
    El root = row().id("backdrop").on_click(log("backdrop", false)).child(
        row().id("card").w(100).h(100).on_click(log("card", card_stops)).child(
            row().id("row").w(50).h(20).on_click(log("row", false))));
    Frame f(root, {300, 300, std::nullopt});
    QImage img(300, 300, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    f.paint(p);
    // The last argument is where the button went down. An element counts as clicked when both the
    // press and the release fall inside it, and 12,12 is still in the row.
    EXPECT_TRUE(f.release(10, 10, QPointF(12, 12)));
    const std::vector<std::string> want = card_stops ? std::vector<std::string>{"row", "card"}
                                                     : std::vector<std::string>{"row", "card", "backdrop"};
    EXPECT_EQ(seen, want);
    seen.clear();
    f.release(10, 10, QPointF(200, 200));  // pressed elsewhere: only the backdrop had both
    EXPECT_EQ(seen, std::vector<std::string>{"backdrop"});
    seen.clear();
    // With no press position there is nothing to pair the release with, so no handler runs.
    f.release(10, 10, std::nullopt);
    EXPECT_TRUE(seen.empty());
  }
}

TEST(Events, WindowHandlersSeeEveryPointerEventAndCanvasesRecordTheirBounds) {
  // The cell is shared with the canvas, which fills it when painted.
  auto bounds = new_bounds_cell();
  int presses = 0, moves = 0, releases = 0;
  // The handlers are registered from inside the paint callback, which is why the press sent before
  // the first paint reaches none of them.
  El root = row().pad(20).child(canvas([&](QPainter&, const Rect&, PaintContext& ctx) {
                                   ctx.on_window_mouse(WindowMouse::Press, [&](PointerEvent&) { ++presses; });
                                   ctx.on_window_mouse(WindowMouse::Move, [&](PointerEvent&) { ++moves; });
                                   ctx.on_window_mouse(WindowMouse::Release, [&](PointerEvent&) { ++releases; });
                                 })
                                    .w(100)
                                    .h(10)
                                    .record_bounds(bounds)
                                    .capture("CHART-Test"));
  // Captured bounds outlive a single frame, so entries left by earlier paints must go before the
  // size is checked.
  clear_captured_bounds();
  Frame f(root, {300, 100, std::nullopt});
  EXPECT_FALSE(bounds->has_value());  // nothing before the first paint
  f.press(1, 1, false);
  EXPECT_EQ(presses, 0);
  QImage img(300, 100, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  f.paint(p);
  ASSERT_TRUE(bounds->has_value());
  // The row's padding of 20 puts the canvas at 20,20, with the size it asked for.
  EXPECT_EQ(**bounds, (Rect{20, 20, 100, 10}));
  ASSERT_EQ(captured_bounds().size(), 1u);
  EXPECT_EQ(captured_bounds()[0].first, "CHART-Test");
  // This point lies outside the canvas: window handlers are called wherever the pointer is.
  f.press(290, 90, false);
  f.move(280, 90, true);
  f.move(280, 90, false);  // without the button too: hover tracking needs it
  f.release(1, 1, std::nullopt);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(releases, 1);
}

TEST(Scrolling, WheelMovesTheInnermostScrollAreaWithinItsRangeUnlessPrevented) {
  auto handle = std::make_shared<ScrollHandle>();
  bool prevent = false;
  // Each call makes a new tree around the same handle, which is how the scroll offset survives
  // from one frame to the next.
  auto build = [&] {
    // The flag is captured by reference, so setting it later changes how the frame already built
    // reacts.
    El content = column().scroll(handle).h(100).id("scroll").on_wheel([&](PointerEvent& e) {
      if (prevent && e.command) e.prevent_default();
    });
    for (int i = 0; i < 10; ++i) content.child(row().h(30));
    return column().child(content);
  };
  Frame f(build(), {200, 100, std::nullopt});
  // Ten rows of 30 make 300, and the viewport shows 100, so 200 is left to scroll. Offsets run
  // from 0 at the top down to -200 at the end.
  EXPECT_EQ(handle->max_y, 200);
  QImage img(200, 100, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  f.paint(p);
  EXPECT_TRUE(f.wheel(50, 50, -60, false));
  EXPECT_EQ(handle->y, -60);
  // -60 - 1000 would overshoot, so the offset stops at -200; the result is still true because it
  // moved.
  EXPECT_TRUE(f.wheel(50, 50, -1000, false));
  EXPECT_EQ(handle->y, -200);
  EXPECT_FALSE(f.wheel(50, 50, -10, false));  // already at the end
  prevent = true;
  // Scrolling up by 50 would be possible from here, but the handler sees the command flag and
  // prevents it, so the offset stays.
  EXPECT_FALSE(f.wheel(50, 50, 50, true));
  EXPECT_EQ(handle->y, -200);
  handle->y = 40;  // out of range offsets are clamped by the next layout
  Frame again(build(), {200, 100, std::nullopt});
  EXPECT_EQ(handle->y, 0);
}

TEST(Scrolling, AUniformListBuildsOnlyTheRowsInItsViewport) {
  auto handle = std::make_shared<ScrollHandle>();
  // The offset is set before the frame is built, because layout uses it to choose the rows.
  handle->y = -1000;
  std::vector<std::size_t> built;
  El list = uniform_list(5000, 20, [&](std::size_t i) {
    built.push_back(i);
    return text(std::to_string(i)).id("row-" + std::to_string(i));
  }, handle);
  Frame f(column().child(list.flex1()), {300, 100, std::nullopt});
  ASSERT_FALSE(built.empty());
  // 1000 pixels scrolled past at 20 a row make row 50 the first one visible.
  EXPECT_EQ(built.front(), 50u);
  // Five rows fill the 100 high viewport; the limit of seven leaves room for rows cut at the
  // edges.
  EXPECT_LE(built.size(), 7u);
  EXPECT_EQ(handle->max_y, 5000 * 20 - 100);
  // Row 51 starts at 51 * 20 - 1000 = 20 in the frame.
  EXPECT_NEAR(rect_of(f, "row-51").y, 20, 0.01);
}

TEST(Boundary, AFailureWhileBuildingLayingOutOrPaintingShowsTheFallback) {
  struct Case {
    const char* name;
    std::function<El()> body;
  };
  // Each body fails at a different moment: when it is called, when its canvas is painted, and when
  // the list asks for its rows during layout. The message names the moment, so the recorded
  // failure can be compared with the case name.
  const Case cases[] = {
      {"build", []() -> El { throw std::runtime_error("build"); }},
      {"paint", [] { return canvas([](QPainter&, const Rect&, PaintContext&) { throw std::runtime_error("paint"); }).flex1(); }},
      {"layout", [] {
         El e = uniform_list(3, 10, [](std::size_t) -> El { throw std::runtime_error("layout"); },
                             std::make_shared<ScrollHandle>());
         return e.flex1();
       }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> failures;
    // The title stands outside the boundary, so it must still appear when the body fails.
    El root = column().bg(Qt::white).child(row().id("title").h(10).bg(Qt::blue)).child(
        boundary(c.body, [&](std::exception_ptr error) {
          try {
            // Rethrowing is the way to get at the message held by an exception_ptr.
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            failures.push_back(e.what());
          }
          return row().id("card").flex1().bg(Qt::red);
        }).flex1());
    const QImage img = render_image(root, 100, 100);
    // Comparing the whole list also proves that the fallback was asked for exactly once.
    EXPECT_EQ(failures, std::vector<std::string>{c.name}) << c.name;
    EXPECT_EQ(QColor(img.pixel(50, 5)), QColor(Qt::blue)) << c.name;
    EXPECT_EQ(QColor(img.pixel(50, 50)), QColor(Qt::red)) << c.name;
  }
}

// The key name and the typed text are separate results. Ctrl+K types a control character, so its
// name "k" has to come from the key code, and a capital A is named "a" while its text stays "A".
// The last case has no key code, so its name comes from the text, a single character that takes
// two UTF-16 units in a QString.
TEST(Keys, QtKeysBecomeNamesTextsAndModifiers) {
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    std::string want_key;
    std::optional<std::string> want_text;
    bool control, platform;
  };
  const Case cases[] = {
      {"return", Qt::Key_Return, Qt::NoModifier, "\r", "enter", "\r", false, false},
      {"keypad enter", Qt::Key_Enter, Qt::KeypadModifier, "\r", "enter", "\r", false, false},
      {"ctrl+k", Qt::Key_K, Qt::ControlModifier, "\x0b", "k", "\x0b", true, false},
      {"meta+[", Qt::Key_BracketLeft, Qt::MetaModifier, "[", "[", "[", false, true},
      {"shift+/", Qt::Key_Question, Qt::ShiftModifier, "?", "?", "?", false, false},
      {"capital A", Qt::Key_A, Qt::ShiftModifier, "A", "a", "A", false, false},
      {"escape", Qt::Key_Escape, Qt::NoModifier, "\x1b", "escape", "\x1b", false, false},
      {"four-byte scalar", 0, Qt::NoModifier, QString::fromUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80",
       "\xF0\x9F\x98\x80", false, false},
  };
  for (const Case& c : cases) {
    QKeyEvent e(QEvent::KeyPress, c.key, c.mods, c.text);
    const KeyEvent k = key_event_from(e);
    EXPECT_EQ(k.key, c.want_key) << c.name;
    EXPECT_EQ(k.text, c.want_text) << c.name;
    EXPECT_EQ(k.control, c.control) << c.name;
    EXPECT_EQ(k.platform, c.platform) << c.name;
  }
}

// Qt reports 120 angle units for one ordinary wheel notch, worth 20 pixels here, so -360 is three
// notches and gives -60. When a pixel delta is present it is used as it is: 7, not 20.
TEST(Wheel, PixelDeltasWinOverNotchesOfTwentyPixels) {
  const QPointF at(1, 1);
  QWheelEvent notch(at, at, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  EXPECT_EQ(wheel_pixels(notch), 20);
  QWheelEvent three_down(at, at, QPoint(), QPoint(0, -360), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  EXPECT_EQ(wheel_pixels(three_down), -60);
  QWheelEvent pixels(at, at, QPoint(0, 7), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  EXPECT_EQ(wheel_pixels(pixels), 7);
}

TEST(Async, ChannelsDeliverInOrderAcrossThreadsAndEndWhenClosed) {
  Channel<int> ch;
  // Closing after the last send must not lose queued values; the receiver still gets them all
  // before its loop ends.
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) ch.send(i);
    ch.close();
  });
  int expected = 0;
  while (auto v = ch.receive()) EXPECT_EQ(*v, expected++);
  sender.join();
  // Together with the check in the loop, this proves that 0 to 999 each arrived once and in order.
  EXPECT_EQ(expected, 1000);
  ch.send(5);  // closed: dropped
  EXPECT_FALSE(ch.try_receive().has_value());
}

TEST(Async, PostedTasksRunOnTheUiThreadInOrder) {
  std::vector<int> ran;
  // The worker only queues the tasks. They run inside processEvents on the test's own thread,
  // after the join, so the vector needs no lock.
  std::thread worker([&] {
    post_to_ui([&] { ran.push_back(1); });
    post_to_ui([&] { ran.push_back(2); });
  });
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace tavro::ui

#include <QMouseEvent>

namespace tavro::ui {
namespace {

TEST(Host, QtInputReachesTheListenersOfThePaintedFrame) {
  int clicks = 0, keys = 0;
  // The host calls this function to build its tree, and the counters it captures by reference
  // outlive the host.
  Host host([&] {
    return column()
        .on_key([&](const KeyEvent& k) {
          keys += k.key == "k" && k.control ? 1 : 0;
          return true;
        })
        .child(row().id("button").w(100).h(40).on_click([&](PointerEvent& e) {
          ++clicks;
          e.request_redraw();
        }));
  });
  // The host needs a size and a painted frame before input can find any listener.
  host.resize(300, 200);
  (void)host.grab_frame();
  const QPointF inside(50, 20), outside(200, 150);
  auto send = [&](QEvent::Type type, QPointF at) {
    // Qt's buttons value is the state after the event, so a release carries none while a press
    // carries the left button.
    QMouseEvent e(type, at, at, Qt::LeftButton, type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                  Qt::NoModifier);
    // sendEvent delivers before it returns, so the counters can be checked straight away.
    QCoreApplication::sendEvent(&host, &e);
  };
  send(QEvent::MouseButtonPress, inside);
  send(QEvent::MouseButtonRelease, inside);
  EXPECT_EQ(clicks, 1);
  send(QEvent::MouseButtonPress, outside);  // pressed elsewhere, released on the button
  send(QEvent::MouseButtonRelease, inside);
  EXPECT_EQ(clicks, 1);
  QKeyEvent key(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier, QStringLiteral("\x0b"));
  QCoreApplication::sendEvent(&host, &key);
  EXPECT_EQ(keys, 1);
}

TEST(Cursor, TheTopmostPaintedShapeWinsAndTheHostShowsIt) {
  // A clickable row under a pointer-shaped card; a canvas marks an arrow
  // area on top of the card's right half, clipped to the canvas.
  El root = row().child(row()
                            .id("card")
                            .w(200)
                            .h(100)
                            .pointer_cursor()
                            .child(row().id("plain").w(50).h(20))
                            .child(canvas([](QPainter&, const Rect& r, PaintContext& ctx) {
                                     // The area asks for 500 pixels more than the canvas is high.
                                     // Unclipped it would cover 60,80, where the card's hand is
                                     // expected.
                                     ctx.cursor_area({r.x, r.y, r.w, r.h + 500}, Cursor::Arrow);
                                   })
                                       .w(100)
                                       .h(50)));
  Host host([root] { return root; });
  host.resize(300, 200);
  (void)host.grab_frame();
  const struct {
    float x, y;
    Cursor want;
  } cases[] = {
      {10, 10, Cursor::PointingHand},   // a child that sets nothing shows its parent's shape
      {60, 80, Cursor::PointingHand},   // below the canvas: its area stops at its own bounds
      {120, 20, Cursor::Arrow},         // the canvas's area, painted after the card
      {250, 20, Cursor::Arrow},         // nothing painted here
  };
  // The frame is asked first, then the widget's own cursor below, so a failure shows whether the
  // lookup or the host's handling is at fault.
  for (const auto& c : cases) EXPECT_EQ(host.frame().cursor_at(c.x, c.y), c.want) << c.x << "," << c.y;
  auto move = [&](QPointF at) {
    QMouseEvent e(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&host, &e);
  };
  move(QPointF(10, 10));
  EXPECT_EQ(host.cursor().shape(), Qt::PointingHandCursor);
  move(QPointF(120, 20));
  EXPECT_EQ(host.cursor().shape(), Qt::ArrowCursor);
}

}  // namespace
}  // namespace tavro::ui

namespace tavro::ui {
namespace {

TEST(Async, AOneShotDeliversOnlyTheFirstValueAndEndsWhenClosed) {
  OneShot<int> shot;
  std::thread sender([&] {
    shot.send(1);
    shot.send(2);
  });
  EXPECT_EQ(shot.receive(), 1);
  // After the join both sends have happened, so an empty second receive means that the second
  // value was dropped, not that it is late.
  sender.join();
  EXPECT_EQ(shot.receive(), std::nullopt);
  OneShot<int> abandoned;
  // Closing without a value must release the receiver; otherwise this receive would wait forever.
  abandoned.close();
  EXPECT_EQ(abandoned.receive(), std::nullopt);
}

TEST(Async, TimersRunOnTheUiThreadAfterTheirDelay) {
  bool fired = false;
  after(20, [&] { fired = true; });
  // Pumping events at once shows that the callback does not run before its delay.
  QCoreApplication::processEvents();
  EXPECT_FALSE(fired);
  // Polling ends as soon as the timer fires and gives up after 100 rounds of 5 ms, so a slow
  // machine has time and a lost timer fails the test instead of hanging it.
  for (int i = 0; i < 100 && !fired; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace tavro::ui
