/*
 * Checks the outline panel and its doc card, from the text helpers up to hovering and clicking in
 * a drawn frame. The helper tests compare glyphs, colors and summaries directly. The layout tests
 * build a frame first, since node rectangles are read only after layout, and then measure the card
 * against its own edges or the panel's.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/panels.hpp"

namespace tavro::desktop {
namespace {

TEST(Outline, GlyphsDotsAndTheDocSummary) {
  const std::pair<const char*, const char*> glyphs[] = {
      {"method", "m"}, {"function", "f"}, {"struct", "T"}, {"class", "T"}, {"interface", "I"},
      {"enum", "e"},   {"const", "c"},    {"", "\u00b7"},  {"Function", "F"}, {"\u00e9tat", "\u00e9"}};
  for (const auto& [kind, glyph] : glyphs) EXPECT_EQ(outline_glyph(kind), glyph) << kind;
  const design::Theme t = design::Theme::dark_theme();
  EXPECT_EQ(outline_score_color(0.8, t), color(t.red));
  EXPECT_EQ(outline_score_color(0.6, t), color(t.orange));
  EXPECT_EQ(outline_score_color(0.4, t), color(t.cyan));
  EXPECT_EQ(outline_score_color(std::nullopt, t), color(t.ink, 0.22f));

  // Three lines are kept and joined with spaces, and the ellipsis marks the two that were dropped.
  // A blank line still counts as one of the three, which is why the next case has two spaces.
  EXPECT_EQ(tooltip::doc_summary("one\ntwo\nthree\nfour\nfive\n").toStdString(), "one two three\u2026");
  EXPECT_EQ(tooltip::doc_summary("one\n\nthree").toStdString(), "one  three");
  EXPECT_EQ(tooltip::doc_summary("a\r\nb").toStdString(), "a b");
  const QString long_line = tooltip::doc_summary(std::string(300, 'x'));
  // 240 characters are kept and the ellipsis makes 241.
  EXPECT_EQ(long_line.size(), 241);
  EXPECT_TRUE(long_line.endsWith(QChar(0x2026)));
  // Whitespace counts as empty, and the last argument alone does not earn a card. Either a
  // signature or a doc is enough.
  EXPECT_FALSE(tooltip::render_doc_tooltip(t, "a.B", "  \n", " \t", 50).has_value());
  EXPECT_TRUE(tooltip::render_doc_tooltip(t, "a.B", "func B()", "", std::nullopt).has_value());
}

TEST(Outline, TheDocCardCountsCharactersTrimsLinesAndWrapsItsSummary) {
  std::string cjk;
  // 150 rounds make 300 characters but 450 UTF-16 units. A limit counted in units would cut after
  // 160 characters instead of 240.
  for (int i = 0; i < 150; ++i) cjk += "\u6f22\U00020BB7";  // one character in one and in two UTF-16 units
  struct Case {
    const char* name;
    std::string doc;
    std::u32string summary;
  };
  const Case cases[] = {
      {"300 CJK characters", cjk, QString::fromStdString(cjk).toStdU32String().substr(0, 240) + U"\u2026"},
      {"CRLF lines", "  first line  \r\n\tsecond\r\n", U"first line second"},
  };
  const design::Theme t = design::Theme::dark_theme();
  for (const Case& c : cases) {
    EXPECT_EQ(tooltip::doc_summary(c.doc).toStdU32String(), c.summary) << c.name;
    // The card shows the summary as a paragraph that wraps inside it.
    auto card = tooltip::render_doc_tooltip(t, "shop.A", "", c.doc, std::nullopt);
    ASSERT_TRUE(card) << c.name;
    // Laying out the frame fills in the rectangles of the card's nodes, which are read through
    // card below.
    const ui::Frame frame(ui::row().items(ui::Align::Start).child(*card), {600, 800, std::nullopt});
    const ui::Node& summary = *card->node()->children.back();
    ASSERT_EQ(summary.kind, ui::Kind::Paragraph) << c.name;
    ASSERT_EQ(summary.children.size(), 1u) << c.name;
    EXPECT_EQ(summary.children[0]->text.toStdU32String(), c.summary) << c.name;
    // The card is 280 px wide with a 12 px inset, so the text must end within 268 px of its left
    // edge.
    EXPECT_LE(summary.rect.x + summary.rect.w, card->node()->rect.x + 280 - 12) << c.name;
    // Lines of 20 px, all of them inside the card.
    EXPECT_EQ(std::fmod(summary.rect.h, 20.0f), 0.0f) << c.name;
    EXPECT_LE(summary.rect.y + summary.rect.h, card->node()->rect.y + card->node()->rect.h - 8) << c.name;
  }
}

TEST(Outline, HoverShowsTheCardBesideThePanelAndClicksSelect) {
  auto f = std::make_shared<testing::FakeData>();
  auto d = testing::open_fixture(f);
  f->outlines["src/a.go"] = {
      {.object_path = "shop.A", .display_name = "A", .kind = "function", .signature = "func A()"},
      {.object_path = "shop.A2", .display_name = "A2", .kind = "function", .doc = "Second."},
      {.object_path = "shop.A3", .display_name = "A3", .kind = "function", .doc = "Third."},
      {.score = 0.756, .object_path = "shop.A4", .display_name = "A4", .kind = "function", .doc = "Fourth\nline."}};
  d->set_file_scope_with_symbol_loading("src/a.go", std::nullopt, 0, true);
  auto drawn = testing::draw(d);
  const auto list = testing::rect_of(drawn.frame, "outline-scroll");
  const auto row = testing::rect_of(drawn.frame, "outline-row-shop.A4");
  ASSERT_TRUE(list && row);
  // move returns true when the hovered row changed and a redraw is due. It only updates the state;
  // the card appears in the next draw.
  EXPECT_TRUE(drawn.frame.move(row->x + 20, row->y + 5, false));
  EXPECT_EQ(*d->hovered_outline_symbol, std::optional<std::string>("shop.A4"));
  EXPECT_FALSE(drawn.frame.move(row->x + 40, row->y + 15, false));  // same row: no redraw

  drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "Fourth line."));
  // The score 0.756 is shown as a rounded percentage.
  EXPECT_TRUE(testing::shows(drawn.frame, "76"));
  // The card: 82 px below the list's top, its right edge 8 px left of the
  // 240 px panel.
  const ui::Node* card = nullptr;
  // Identifies the card by its right offset, 240 + 8 = 248, as it is looked up without an id. A
  // std::function lets the lambda call itself.
  std::function<void(const ui::Node&)> find = [&](const ui::Node& n) {
    if (n.style.absolute && n.style.right == 248.0f) card = &n;
    for (const auto& c : n.children) find(*c);
  };
  find(*drawn.frame.root().node());
  ASSERT_TRUE(card);
  EXPECT_FLOAT_EQ(card->rect.y - list->y, 82.0f);
  EXPECT_FLOAT_EQ(card->rect.x + card->rect.w, static_cast<float>(testing::kWidth - 240 - 8));

  EXPECT_TRUE(testing::click(d, "outline-row-shop.A2"));
  EXPECT_EQ(d->file_scope()->symbol, std::optional<std::string>("shop.A2"));
  // Indexing the map gives 0 for a tab that was never built, so this fails unless selecting the
  // symbol built callers.
  EXPECT_GT(f->builds["callers"], 0);
}

}  // namespace
}  // namespace tavro::desktop
