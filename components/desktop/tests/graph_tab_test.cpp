/*
 * Checks the call graph tab at three levels: the helpers that shorten names and docs, the edge
 * painting on a bare image, and the whole tab drawn by a dashboard over a fake data source. The
 * dashboard tests put graphs into the fake, navigate to shop.A, switch the file scope to tab 1,
 * draw, and then look up nodes by id or text. After input or a state change they draw again before
 * checking what is shown. The layout, painting and scrolling tests rest on the same geometry:
 * boxes start 24 pixels down and follow every 64 pixels.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/graph_tab.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

// Leaves the texts and parameters empty and the kind as "function", so a test sets just the fields
// it is about.
app::FlowGraph flow(std::string qname, std::vector<app::FlowCall> calls) {
  return {.qname = std::move(qname), .display_name = "", .kind = "function", .signature = "", .params = {},
          .returns = "", .doc = "", .calls = std::move(calls)};
}

// shop.A calls shop.B (in another file, documented), shop.A2 and a callee
// without documentation.
std::shared_ptr<Dashboard> graph_fixture(const std::shared_ptr<FakeData>& f) {
  auto d = testing::open_fixture(f);
  // The first doc has five lines, so that the hover card has to cut it. The third is nothing but
  // white space, which has to count as no documentation.
  f->graphs["shop.A"] = flow("shop.A", {{"shop.B", 4, "Bee does b.\nsecond\nthird\nfourth\nfifth"},
                                        {"shop.A2", 9, std::nullopt},
                                        {"shop.Undocumented", 12, "  \n "}});
  // The callee needs a graph of its own, or a click on its box would have no flow to show.
  f->graphs["shop.B"] = flow("shop.B", {});
  d->navigate_to("shop.A");
  d->file_scope()->tab = 1;
  return d;
}

// Searches depth first and returns the node whose direct child has the id. Null means that the id
// is absent below `n`; the id of `n` itself is not compared.
const ui::Node* parent_of(const ui::Node& n, std::string_view id) {
  for (const auto& c : n.children) {
    if (c->id == id) return &n;
    if (const ui::Node* found = parent_of(*c, id)) return found;
  }
  return nullptr;
}

// Counts nodes by id prefix over the whole tree, `n` included. Entry and Exit have other ids and
// stay out of the count.
std::size_t call_boxes(const ui::Node& n) {
  std::size_t count = n.id.starts_with("graph-call-") ? 1 : 0;
  for (const auto& c : n.children) count += call_boxes(*c);
  return count;
}

TEST(GraphTab, ShortNamesKeepTheLastSegmentOrTheLastBytes) {
  const std::string cjk(40 * 3, 'x');
  std::string han;
  for (int i = 0; i < 40; ++i) han += "\u6f22";  // three bytes each: 120 bytes
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\U00020BB7";  // four bytes each
  struct Case {
    const char* name;
    std::string in, out;
  };
  // A long name is cut at its last separator, which is kept after the ellipsis; of "::" just the
  // second colon stays. Without a separator, or with one at the very end, the last 28 bytes are
  // kept instead. That cut moves forward to a character start so that no UTF-8 sequence is split:
  // in the four-byte case it goes from 18 to 21, which is offset 16 in `wide` because five letters
  // precede it.
  const Case cases[] = {
      {"30 bytes whole", std::string(30, 'a'), std::string(30, 'a')},
      {"dotted", "example.com/shop/internal.VeryLongFunctionName", "\u2026.VeryLongFunctionName"},
      {"colons", "crate_name::module_name::inner::run_all", "\u2026:run_all"},
      {"slash", "example_com_shop_internal/handlers/serve", "\u2026/serve"},
      {"no separator", std::string(20, 'a') + std::string(28, 'b'), "\u2026" + std::string(28, 'b')},
      {"ends in a dot", std::string(40, 'a') + ".", "\u2026" + std::string(27, 'a') + "."},
      // 120 - 28 = 92 falls inside the 31st character: the cut moves to 93.
      {"three-byte characters", han, "\u2026" + han.substr(93)},
      // 46 - 28 = 18 falls one byte into the fourth four-byte character.
      {"four-byte characters", std::string(5, 'a') + wide + "b", "\u2026" + wide.substr(16) + "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(graph_tab::short_qname(c.in), c.out) << c.name;
}

TEST(GraphTab, TheHoverSummaryTakesThreeLinesAndSaysWhenThereIsNoDoc) {
  struct Case {
    const char* name;
    std::optional<std::string> doc;
    std::string summary;
  };
  // Lines are trimmed, carriage returns included, and joined with single spaces. The ellipsis
  // appears when lines are left over, so the two-line doc gets none, and a blank doc reads the
  // same as a missing one.
  const Case cases[] = {
      {"five lines", "one\r\ntwo\nthree\nfour\nfive", "one two three\u2026"},
      {"none", std::nullopt, "No documentation."},
      {"blank", " \n\t ", "No documentation."},
      {"trimmed lines", "  spaced  \n  out  ", "spaced out"},
  };
  for (const Case& c : cases) EXPECT_EQ(graph_tab::call_summary(c.doc).toStdString(), c.summary) << c.name;
}

TEST(GraphTab, TheChainPlacesEntryCallsAndExitEvery64Pixels) {
  struct Case {
    std::size_t calls;
    std::vector<float> tops;  // Entry, the calls, Exit
    float height;
  };
  // Box i starts at 24 + 64 * i, with Entry as box 0 and Exit after the last call. The chain ends
  // 60 pixels below the top of Exit: 88 + 60 = 148 without calls, 280 + 60 = 340 with three.
  const Case cases[] = {{0, {24, 88}, 148}, {3, {24, 88, 152, 216, 280}, 340}};
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = testing::open_fixture(f);
    std::vector<app::FlowCall> calls;
    // The same callee is repeated on purpose: box ids come from the position in the list, so
    // duplicate calls still get boxes of their own.
    for (std::size_t i = 0; i < c.calls; ++i) calls.push_back({"shop.B", static_cast<std::int64_t>(i), std::nullopt});
    f->graphs["shop.A"] = flow("shop.A", calls);
    d->navigate_to("shop.A");
    d->file_scope()->tab = 1;
    auto drawn = testing::draw(d);
    // Node rectangles are in frame coordinates, so the chain's own top is subtracted below to
    // compare offsets within it.
    const ui::Node* chain = parent_of(*drawn.frame.root().node(), "entry-node");
    ASSERT_TRUE(chain) << c.calls;
    EXPECT_FLOAT_EQ(chain->rect.h, c.height) << c.calls;
    std::vector<float> tops;
    tops.push_back(drawn.frame.find("entry-node")->rect.y - chain->rect.y);
    for (std::size_t i = 0; i < c.calls; ++i)
      tops.push_back(drawn.frame.find("graph-call-" + std::to_string(i) + "-node")->rect.y - chain->rect.y);
    tops.push_back(drawn.frame.find("exit-node")->rect.y - chain->rect.y);
    EXPECT_EQ(tops, c.tops) << c.calls;
    // The edges run down the boxes' centre line, so the arrows meet them.
    const ui::Node& edges = *chain->children.front();
    const ui::Rect entry = drawn.frame.find("entry-node")->rect;
    // The edge canvas has to stay the chain's first child, because it has no id here and is taken
    // by position.
    EXPECT_EQ(edges.kind, ui::Kind::Canvas);
    EXPECT_FLOAT_EQ(edges.rect.x + edges.rect.w / 2, entry.x + entry.w / 2) << c.calls;
    EXPECT_FLOAT_EQ(edges.rect.h, c.height) << c.calls;
    EXPECT_EQ(testing::shows(drawn.frame, "This function makes no outbound calls."), c.calls == 0);
  }
}

TEST(GraphTab, EdgesJoinTheBoxesAndOnlyVisibleOnesArePainted) {
  const QColor ink(10, 20, 30);
  // Paints on a transparent image as tall as the canvas for `calls`, then probes one pixel on the
  // centre line (x = 110 of 220). Any alpha there means that an edge or arrow head covers that
  // height.
  auto painted = [&](std::size_t calls, ui::Rect visible, float y) {
    QImage img(220, static_cast<int>(graph_tab::canvas_height(calls)), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    graph_tab::paint_edges(p, {0, 0, 220, static_cast<float>(img.height())}, calls, ink, visible);
    // Painting has to be finished before the pixel is read.
    p.end();
    return qAlpha(img.pixel(110, static_cast<int>(y))) > 0;
  };
  const ui::Rect all{0, 0, 220, 100000};
  struct Case {
    const char* name;
    std::size_t calls;
    ui::Rect visible;
    float y;
    bool drawn;
  };
  // Edge i leads to the box at 64 * i + 88, and there is one edge more than there are calls.
  // Probing at 64 * i + 74 lands 14 pixels above that box, in the gap. For three calls the last
  // edge is i = 3, probed at 266, with Exit at 280. Height 100 is inside the first call's box, and
  // 202 lies below a visible band that ends at 100.
  const Case cases[] = {
      {"the one edge of no calls", 0, all, 74, true},
      {"its arrow head touches Exit", 0, all, 86, true},
      {"the last of three", 3, all, 64 * 3 + 74, true},
      {"nothing between a box's top and bottom", 3, all, 100, false},
      {"an edge outside the visible band", 3, {0, 0, 220, 100}, 64 * 2 + 74, false},
      {"the edge inside it", 3, {0, 0, 220, 100}, 74, true},
  };
  for (const Case& c : cases) EXPECT_EQ(painted(c.calls, c.visible, c.y), c.drawn) << c.name;
}

TEST(GraphTab, TwoThousandCallsBuildOnlyTheBoxesInView) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  std::vector<app::FlowCall> calls;
  for (int i = 0; i < 2000; ++i) calls.push_back({"shop.callee" + std::to_string(i), i, std::nullopt});
  f->graphs["shop.A"] = flow("shop.A", calls);
  d->navigate_to("shop.A");
  d->file_scope()->tab = 1;
  const GraphTabState& state = d->file_scope()->graph;

  auto drawn = testing::draw(d);  // laid out for a guessed height until painted
  EXPECT_LE(call_boxes(*drawn.frame.root().node()), 36u);
  drawn = testing::draw(d);
  const auto area = testing::rect_of(drawn.frame, "graph-canvas-scroll");
  ASSERT_TRUE(area);
  // A view can cut a box at its top and another at its bottom, hence the two extra. A height of
  // 640 would allow 10 + 2 = 12 boxes.
  EXPECT_LE(call_boxes(*drawn.frame.root().node()), static_cast<std::size_t>(area->h / 64) + 2);
  // With the real height known, the tab has to settle; a frame request here would mean endless
  // redrawing.
  EXPECT_FALSE(drawn.frame.wants_frame());

  // 64000 pixels are 1000 steps of 64, so call 1000 moves to where call 0 was. Scrolling down
  // makes the offset negative.
  EXPECT_TRUE(drawn.frame.wheel(area->x + 50, area->y + 50, -64000, false));
  drawn = testing::draw(d);
  EXPECT_EQ(state.scroll->y, -64000);
  EXPECT_FALSE(drawn.frame.find("graph-call-0-node"));
  const ui::Node* box = drawn.frame.find("graph-call-1000-node");
  ASSERT_TRUE(box);
  EXPECT_TRUE(area->contains(box->rect.x, box->rect.y));
  EXPECT_FALSE(drawn.frame.wants_frame());

  // A taller view than the one the boxes were built for asks for a frame.
  state.measured->view->reset();
  // Replaces the measured view with one 100 pixels high. The next draw builds boxes for that
  // height, meets the larger real area and asks for another frame; the draw after it has nothing
  // left to correct.
  state.measured->view->emplace(ui::Rect{0, 0, 100, 100});
  drawn = testing::draw(d);
  EXPECT_TRUE(drawn.frame.wants_frame());
  drawn = testing::draw(d);
  EXPECT_FALSE(drawn.frame.wants_frame());
  // The end of the chain: Exit is built once scrolled to the bottom.
  state.scroll->y = -1e9f;
  // The offset is far past the chain's length of about 128000 pixels, so it must end up at the
  // bottom and not on an empty view. The boxes are checked after a second draw.
  drawn = testing::draw(d);
  drawn = testing::draw(d);
  EXPECT_TRUE(drawn.frame.find("exit-node"));
  EXPECT_TRUE(drawn.frame.find("graph-call-1999-node"));
}

TEST(GraphTab, ACallBoxGoesToTheCalleesGraphTab) {
  auto f = std::make_shared<FakeData>();
  auto d = graph_fixture(f);
  // Call 0 is shop.B, which lives in another file, so the click has to change the file scope as
  // well as the symbol.
  EXPECT_TRUE(testing::click(d, "graph-call-0-node"));
  ASSERT_TRUE(d->file_scope());
  EXPECT_EQ(d->file_scope()->path, "src/b.go");
  EXPECT_EQ(d->file_scope()->tab, 1);
  ASSERT_TRUE(d->file_scope()->graph.graph);
  EXPECT_EQ(d->file_scope()->graph.graph->qname, "shop.B");
  // The user chose this symbol by clicking, so it must not count as picked by the shell, which
  // would bring up the banner.
  EXPECT_FALSE(d->file_scope()->graph.auto_selected);
  // Going back has to restore the file, the symbol and the tab that were left.
  EXPECT_EQ(d->history.back.back(), (NavStop{NavStop::File{"src/a.go", "shop.A", 1}}));
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "This function makes no outbound calls."));
}

TEST(GraphTab, TheHoverCardStaysOnTheLastBoxThePointerCrossed) {
  auto f = std::make_shared<FakeData>();
  auto d = graph_fixture(f);
  auto drawn = testing::draw(d);
  EXPECT_FALSE(testing::shows(drawn.frame, "No documentation."));
  // Call 2 is the one with the white-space doc, so its card shows the fallback text.
  const auto box = testing::rect_of(drawn.frame, "graph-call-2-node");
  ASSERT_TRUE(box);
  // The result of `move` tells whether a redraw is needed: true on entering another box, false
  // within the same box or over empty canvas.
  EXPECT_TRUE(drawn.frame.move(box->x + 10, box->y + 10, false));
  EXPECT_FALSE(drawn.frame.move(box->x + 30, box->y + 20, false));  // the same box: no redraw
  EXPECT_EQ(*d->file_scope()->graph.hovered_call, std::optional<std::size_t>(2));

  drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "No documentation."));
  // Off the boxes, on the empty canvas: the card stays.
  const auto area = testing::rect_of(drawn.frame, "graph-canvas-scroll");
  ASSERT_TRUE(area);
  EXPECT_FALSE(drawn.frame.move(area->x + area->w - 20, area->y + area->h - 20, false));
  drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "No documentation."));

  // The card of the first call: the doc's first three lines, then "…".
  const auto first = testing::rect_of(drawn.frame, "graph-call-0-node");
  ASSERT_TRUE(first);
  EXPECT_TRUE(drawn.frame.move(first->x + 10, first->y + 10, false));
  drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "Bee does b. second third\u2026"));
  // A new symbol starts without a card.
  d->outline_select_with_symbol_loading("shop.A2", true);
  // The hovered call is an index into the graph's calls, so keeping it would point at an unrelated
  // call of the new symbol.
  EXPECT_FALSE(d->file_scope()->graph.hovered_call->has_value());
}

TEST(GraphTab, TheBannerShowsWhenTheShellPickedThePrimaryFunction) {
  auto f = std::make_shared<FakeData>();
  auto d = graph_fixture(f);
  f->primary["src/a.go"] = "shop.A";
  const std::string banner = "Showing primary function \u2014 click outline to switch.";
  // Without a symbol the shell falls back to the file's primary function, which the fake gives as
  // shop.A.
  d->set_file_scope_with_symbol_loading("src/a.go", std::nullopt, 1, true);
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, banner));
  // The row is for the symbol already on view. Picking it still makes it the user's choice, and
  // that alone removes the banner.
  EXPECT_TRUE(testing::click(d, "outline-row-shop.A"));
  EXPECT_FALSE(testing::shows(testing::draw(d).frame, banner));
  // A symbol the user picked shows no banner.
  d->set_file_scope_with_symbol_loading("src/a.go", std::string("shop.A"), 1, true);
  EXPECT_FALSE(testing::shows(testing::draw(d).frame, banner));
}

TEST(GraphTab, AFailedOrUnknownSymbolShowsTheHintAndIsTriedAgain) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  f->graphs["shop.A"] = flow("shop.A", {});
  // Set before navigating, so that the first load of the graph fails.
  f->calls_fail = true;
  d->navigate_to("shop.A");
  d->file_scope()->tab = 1;
  const std::string hint = "Select a function in the outline to view its flow.";
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, hint));
  f->calls_fail = false;
  // Loading the tab again is enough to recover: a failed attempt must not be remembered as a
  // loaded, empty graph.
  d->ensure_tab_loaded(1);
  EXPECT_FALSE(testing::shows(testing::draw(d).frame, hint));
  d->outline_select_with_symbol_loading("shop.T", true);  // no graph for it
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, hint));
}

TEST(GraphTab, TheHeaderShowsSignatureDocParametersAndReturn) {
  struct Case {
    const char* name;
    app::FlowGraph graph;
    std::vector<std::string> shown, hidden;
  };
  app::FlowGraph with_params = flow("shop.Open", {});
  with_params.display_name = "Open";
  // The second parameter has neither name nor description, to exercise the dash that stands in for
  // empty text in the table.
  with_params.params = {{"path", "string", "file to read"}, {"", "int", ""}};
  with_params.returns = "bool";
  with_params.doc = "Opens a file.\n\nSecond paragraph.";
  app::FlowGraph stored = flow("shop.Stored", {});
  // A stored signature is shown as it is, in place of one assembled from the name, parameters and
  // return type.
  stored.signature = "Stored() // as written";
  app::FlowGraph type = flow("shop.Cart", {{"shop.B", 1, std::nullopt}});
  // A class gets no return line and no Entry or Exit, even though this one has a call.
  type.kind = "class";
  type.display_name = "Cart";
  app::FlowGraph bare = flow("example.com/shop/internal/really/deep.SomeFunctionName", {});
  // An empty kind has to be treated as a function. With no display name either, the header falls
  // back to the shortened qualified name.
  bare.kind = "";
  // Texts are matched as whole pieces, not as substrings: the stored signature contains "(", yet
  // "(" has to be absent, since it would appear as a piece of its own only in an assembled
  // signature.
  const Case cases[] = {
      {"parameters and a return",
       with_params,
       {"func ", "Open", "(", "path", "string", ", ", ")", "\u2192", "bool", "Opens a file.", "Second paragraph.",
        "NAME", "TYPE", "DESCRIPTION", "file to read", "\u2014", "Returns: bool"},
       {"No documentation provided.", "Returns nothing."}},
      {"a stored signature",
       stored,
       {"func ", "shop.Stored", "Stored() // as written", "No documentation provided.", "Returns nothing."},
       {"(", "NAME"}},
      {"a class", type, {"class ", "Cart", "(", ")"}, {"Returns nothing.", "Entry", "Exit"}},
      {"an empty kind", bare, {"func ", "\u2026.SomeFunctionName", "(", ")", "Returns nothing.", "Entry"}, {}},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = testing::open_fixture(f);
    // Stored under shop.A whatever its own name is, so the names expected in the header must come
    // from the graph and not from the symbol navigated to.
    f->graphs["shop.A"] = c.graph;
    d->navigate_to("shop.A");
    d->file_scope()->tab = 1;
    auto drawn = testing::draw(d);
    for (const auto& text : c.shown) EXPECT_TRUE(testing::shows(drawn.frame, text)) << c.name << ": " << text;
    for (const auto& text : c.hidden) EXPECT_FALSE(testing::shows(drawn.frame, text)) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace tavro::desktop
