/*
 * Checks what the dashboard does with key presses: which open layer gets a key first, how the
 * palette is operated, and how much a word deletion removes. The table test puts a dashboard into
 * a described state, sends one key through handle_key, and compares a snapshot of the result with
 * the expected one. The snapshot includes whether the key was consumed, so a key that should be
 * left alone is tested as strictly as one that acts.
 */
#include <gtest/gtest.h>

#include "fake_data.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

// Without `text` the event stands for a key that types nothing, such as escape or an arrow.
ui::KeyEvent key(std::string name, std::optional<std::string> text = std::nullopt) {
  ui::KeyEvent k;
  k.key = std::move(name);
  k.text = std::move(text);
  return k;
}
// Carries no text, so only the key name and the modifier can identify the shortcut.
ui::KeyEvent ctrl(std::string name) {
  ui::KeyEvent k = key(std::move(name));
  k.control = true;
  return k;
}
ui::KeyEvent meta(std::string name) {
  ui::KeyEvent k = key(std::move(name));
  k.platform = true;
  return k;
}
ui::KeyEvent alt(std::string name) {
  ui::KeyEvent k = key(std::move(name));
  k.alt = true;
  return k;
}
// The same string serves as key name and as typed text, which is how the typing rows reach the
// query or the filter.
ui::KeyEvent typed(std::string text) { return key(text, text); }

// The state a key lands on, and what it should do there.
struct KeySetup {
  bool palette = false;
  std::string query = {};
  bool keymap = false;
  // Opens a file instead of the overview; `view` and `filter` are then not applied.
  bool file = false;
  // The default is a view where typing goes into the filter. The row that uses view 2 shows that
  // typing is ignored there.
  std::uint8_t view = 6;
  std::string filter = {};
};

// Filled by position in the table: consumed, palette, query, keymap, filter, shown.
struct Outcome {
  bool consumed;
  bool palette;
  std::string query = {};
  bool keymap;
  std::string filter = {};
  std::string shown;  // "overview" or the file
};

std::shared_ptr<Dashboard> setup(const std::shared_ptr<FakeData>& f, const KeySetup& s) {
  auto d = testing::open_fixture(f);
  if (s.file) {
    d->navigate_to("shop.A");
    d->navigate_to("shop.B");
    // Leaves src/a.go on screen with the overview behind it and src/b.go ahead, so one key can be
    // tested in each direction.
    d->go_back();  // a place on each stack
  } else {
    d->overview()->view = s.view;
    d->overview()->filter = s.filter;
  }
  if (s.palette) {
    d->open_palette();
    // Set after opening, because opening starts with an empty query. The rows do not follow a
    // direct write, so they are recomputed by hand.
    d->palette.query = s.query;
    d->recompute_palette_results();
  }
  // Assigned last and directly: opening the palette hides the keymap, so an earlier value could be
  // lost.
  d->keymap_open = s.keymap;
  return d;
}

Outcome outcome_of(Dashboard& d, bool consumed) {
  // A file has no filter, so its rows expect an empty string there.
  return {consumed, d.palette.open, d.palette.query, d.keymap_open, d.overview() ? d.overview()->filter : "",
          d.file_scope() ? d.file_scope()->path : "overview"};
}

void expect_eq(const Outcome& got, const Outcome& want, const std::string& name) {
  EXPECT_EQ(got.consumed, want.consumed) << name;
  EXPECT_EQ(got.palette, want.palette) << name;
  EXPECT_EQ(got.query, want.query) << name;
  EXPECT_EQ(got.keymap, want.keymap) << name;
  EXPECT_EQ(got.filter, want.filter) << name;
  EXPECT_EQ(got.shown, want.shown) << name;
}

TEST(Keys, PrecedenceTable) {
  struct Case {
    std::string name;
    KeySetup setup;
    ui::KeyEvent key;
    Outcome want;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  // Escape undoes one layer per press: palette, then keymap, then filter, and with none of them it
  // is not consumed. That is why the first row still has its filter "x" afterwards. With the
  // palette open, typed text goes to the query, even "?", while ctrl or meta shortcuts still work.
  const Case cases[] = {
      {"escape closes the palette first", {.palette = true, .query = "ab", .filter = "x"}, key("escape"),
       {true, false, "", false, "x", "overview"}},
      {"escape then hides the keymap", {.keymap = true, .filter = "x"}, key("escape"), {true, false, "", false, "x", "overview"}},
      {"escape then empties the filter", {.filter = "x"}, key("escape"), {true, false, "", false, "", "overview"}},
      {"escape with nothing open", {}, key("escape"), {false, false, "", false, "", "overview"}},
      {"typing into the palette", {.palette = true, .query = "a"}, typed("b"), {true, true, "ab", false, "", "overview"}},
      {"? goes into the query", {.palette = true}, typed("?"), {true, true, "?", false, "", "overview"}},
      {"a four-byte scalar is typed whole", {.palette = true}, typed(emoji), {true, true, emoji, false, "", "overview"}},
      {"backspace removes one scalar", {.palette = true, .query = "a" + emoji}, key("backspace"),
       {true, true, "a", false, "", "overview"}},
      {"backspace on an empty query", {.palette = true}, key("backspace"), {true, true, "", false, "", "overview"}},
      {"alt+backspace removes a word", {.palette = true, .query = "foo bar  "}, alt("backspace"),
       {true, true, "foo ", false, "", "overview"}},
      {"ctrl+k reopens the palette afresh", {.palette = true, .query = "zz"}, ctrl("k"), {true, true, "", false, "", "overview"}},
      {"meta+k opens the palette", {.keymap = true}, meta("k"), {true, true, "", false, "", "overview"}},
      {"ctrl+[ goes back while the palette is open", {.palette = true, .file = true}, ctrl("["),
       {true, true, "", false, "", "overview"}},
      {"meta+] goes forward", {.file = true}, meta("]"), {true, false, "", false, "", "src/b.go"}},
      {"? toggles the keymap and closes nothing else", {}, typed("?"), {true, false, "", true, "", "overview"}},
      {"shift+/ hides a shown keymap", {.keymap = true}, [] { auto k = typed("/"); k.shift = true; return k; }(),
       {true, false, "", false, "", "overview"}},
      {"typing into the filter", {.filter = "ab"}, typed("c"), {true, false, "", false, "abc", "overview"}},
      {"alt keeps typing out of the filter", {}, [] { auto k = typed("c"); k.alt = true; return k; }(),
       {false, false, "", false, "", "overview"}},
      {"typing on a dimension view", {.view = 2}, typed("c"), {false, false, "", false, "", "overview"}},
      {"typing in a file", {.file = true}, typed("c"), {false, false, "", false, "", "src/a.go"}},
      {"backspace in the filter", {.filter = "ab"}, key("backspace"), {true, false, "", false, "a", "overview"}},
      {"backspace with an empty filter", {}, key("backspace"), {false, false, "", false, "", "overview"}},
      {"ctrl+backspace deletes a word group", {.filter = "name::"}, ctrl("backspace"), {true, false, "", false, "name", "overview"}},
      {"ctrl+x is not a shortcut", {}, ctrl("x"), {false, false, "", false, "", "overview"}},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = setup(f, c.setup);
    // False tells the caller that the key did nothing here.
    const bool consumed = d->handle_key(c.key);
    expect_eq(outcome_of(*d, consumed), c.want, c.name);
  }
}

TEST(Keys, ArrowsWrapAndEnterRunsTheSelectedRow) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->open_palette();
  ASSERT_EQ(d->palette.rows.size(), 9u);  // three actions, then one per quality dimension
  EXPECT_TRUE(d->handle_key(key("up")));
  // Nine rows with the first selected: one step up wraps to index 8, and the next step down wraps
  // back to 0.
  EXPECT_EQ(d->palette.selected, 8u);
  EXPECT_TRUE(d->handle_key(key("down")));
  EXPECT_EQ(d->palette.selected, 0u);
  d->palette.query = "qqqqqq";
  d->recompute_palette_results();
  ASSERT_TRUE(d->palette.rows.empty());
  EXPECT_TRUE(d->handle_key(key("down")));
  EXPECT_TRUE(d->handle_key(key("enter")));  // no rows: consumed, the palette stays
  EXPECT_TRUE(d->palette.open);
  EXPECT_EQ(d->palette.query, "qqqqqq");
  d->palette.query.clear();
  d->recompute_palette_results();
  d->handle_key(key("down"));
  EXPECT_TRUE(d->handle_key(key("enter")));  // "Toggle theme"
  EXPECT_FALSE(d->palette.open);
  // The theme flag proves that enter ran the selected action and did not merely close the palette.
  EXPECT_TRUE(d->theme.dark);
}

TEST(Keys, DeletingTheLastWordGroup) {
  struct Case {
    std::string before, after;
    bool removed;
  };
  // White space at the end goes first, then one run of either word characters or punctuation. So
  // "a::b" becomes "a::", and a second deletion would give "a". The underscore counts as a word
  // character, which removes "snake_case" whole, and multi-byte letters are not split.
  const Case cases[] = {
      {"", "", false},           {"   ", "", true},          {"foo bar  ", "foo ", true}, {"call(", "call", true},
      {"a::b", "a::", true},      {"a::", "a", true},        {"snake_case", "", true},    {"x \xC3\xA9t\xC3\xA9", "x ", true},
      {"a\xE2\x80\x83", "", true},  // an em space is white space
  };
  for (const Case& c : cases) {
    std::string text = c.before;
    // Edits the string in place and returns whether anything was removed; of these rows only the
    // empty string gives false.
    EXPECT_EQ(delete_previous_search_group(text), c.removed) << c.before;
    EXPECT_EQ(text, c.after) << c.before;
  }
}

}  // namespace
}  // namespace tavro::desktop
