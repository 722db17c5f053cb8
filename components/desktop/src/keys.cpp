/*
 * Turns a key press into a change of the palette, the keymap, the table filter or the navigation
 * history, and returns whether the key was used. handle_key tries its layers in a fixed order:
 * Escape, the open palette, Command shortcuts, then plain keys. Query and filter are UTF-8 strings
 * edited at their end, so the helpers decode whole code points and cut on their boundaries.
 */
#include <unicode/uchar.h>

#include "tavro/desktop/dashboard.hpp"

namespace tavro::desktop {
namespace {

// The last code point of UTF-8 `text` and where it starts.
std::pair<char32_t, std::size_t> last_scalar(const std::string& text) {
  // Needs a non-empty string, since size() - 1 would wrap; callers check first. The loop steps
  // back over continuation bytes (10xxxxxx): for the bytes C3 A9, start lands on C3 and the result
  // is (0x03 << 6) | 0x29 = U+00E9.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + start);
  const std::size_t n = text.size() - start;
  char32_t c = p[0];
  // The tests on n keep the reads inside the string when a sequence is cut short.
  if (c >= 0xF0 && n >= 4) c = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  else if (c >= 0xE0 && n >= 3) c = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  else if (c >= 0xC0 && n >= 2) c = ((c & 0x1F) << 6) | (p[1] & 0x3F);
  return {c, start};
}

// The first code point of UTF-8 `text` with its bytes.
std::pair<char32_t, std::string> first_scalar(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = 1;
  if (p[0] >= 0xF0) n = 4;
  else if (p[0] >= 0xE0) n = 3;
  else if (p[0] >= 0xC0) n = 2;
  n = std::min(n, text.size());
  std::string bytes = text.substr(0, n);
  std::string probe = bytes;
  return {last_scalar(probe).first, bytes};
}

// Rejects the control ranges 0x00-0x1F and 0x7F-0x9F, so that keys which deliver a control
// character as text add nothing to a query or filter.
bool printable(char32_t c) { return c >= 0x20 && !(c >= 0x7F && c <= 0x9F); }

void pop_scalar(std::string& text) {
  if (!text.empty()) text.erase(last_scalar(text).second);
}

}  // namespace

// Sorts a code point into whitespace (0), word (1) or anything else (2). The underscore is tested
// by itself because u_isalnum does not accept it.
std::uint8_t search_group_class(char32_t c) {
  if (u_isUWhiteSpace(static_cast<UChar32>(c))) return 0;
  if (c == U'_' || u_isalnum(static_cast<UChar32>(c))) return 1;
  return 2;
}

// Drops trailing whitespace, then the run of one class before it, and reports whether the text
// changed. "foo bar  " becomes "foo ", keeping the space before the word, and "a.b" becomes "a.".
bool delete_previous_search_group(std::string& text) {
  if (text.empty()) return false;
  while (!text.empty() && search_group_class(last_scalar(text).first) == 0) pop_scalar(text);
  if (text.empty()) return true;
  const std::uint8_t group = search_group_class(last_scalar(text).first);
  while (!text.empty() && search_group_class(last_scalar(text).first) == group) pop_scalar(text);
  return true;
}

bool Dashboard::handle_key(const ui::KeyEvent& key) {
  const bool command = key.control || key.platform;
  const bool erase = key.key == "backspace" || key.key == "delete";
  OverviewControls* table = overview();
  // From here on a non-null table means that the filter can be edited, which holds for view 6
  // alone.
  if (table && table->view != 6) table = nullptr;

  // Each press undoes one layer, the palette before the keymap before the filter.
  if (key.key == "escape") {
    if (palette.open) {
      palette.close();
      return true;
    }
    if (keymap_open) {
      keymap_open = false;
      return true;
    }
    if (table && !table->filter.empty()) {
      table->filter.clear();
      return true;
    }
    return false;
  }

  if (palette.open) {
    const std::size_t n = palette.rows.size();
    if (key.key == "up") {
      // Adding n before subtracting keeps the unsigned index from wrapping: with 3 rows, going up
      // from 0 gives (0 + 3 - 1) % 3 = 2. The n > 0 test avoids a modulo by zero.
      if (n > 0) palette.selected = (palette.selected + n - 1) % n;
      return true;
    }
    if (key.key == "down") {
      if (n > 0) palette.selected = (palette.selected + 1) % n;
      return true;
    }
    if (key.key == "enter") {
      if (palette.selected < n) {
        // Copied before close(), so the dispatch does not depend on what closing leaves in rows.
        const palette::PaletteEffect effect = palette.rows[palette.selected].effect;
        palette.close();
        dispatch_palette_effect(effect);
      }
      return true;
    }
    if (erase) {
      if (key.alt || command) {
        if (delete_previous_search_group(palette.query)) recompute_palette_results();
      } else {
        pop_scalar(palette.query);
        recompute_palette_results();
      }
      return true;
    }
    // Typed text goes into the query; with Command held it is a shortcut
    // instead and falls through to the global shortcuts below.
    if (key.text && !key.text->empty() && !command) {
      const auto [c, bytes] = first_scalar(*key.text);
      if (printable(c)) {
        palette.query += bytes;
        recompute_palette_results();
        return true;
      }
    }
  }

  // Returns false when there is nothing to erase, which leaves the key unhandled; the palette
  // above takes erase keys even when its query is empty.
  auto erase_in_filter = [&]() -> bool {
    if (!table) return false;
    if (key.alt || command) return delete_previous_search_group(table->filter);
    if (table->filter.empty()) return false;
    pop_scalar(table->filter);
    return true;
  };

  if (command) {
    if (key.key == "[") {
      go_back();
      return true;
    }
    if (key.key == "]") {
      go_forward();
      return true;
    }
    if (key.key == "k") {
      open_palette();
      return true;
    }
    if (erase) return erase_in_filter();
    return false;
  }

  if (erase) return erase_in_filter();
  // Accepts the key both as "?" and as a shifted "/".
  if (key.key == "?" || (key.key == "/" && key.shift)) {
    if (keymap_open) {
      keymap_open = false;
    } else {
      palette.close();
      keymap_open = true;
    }
    return true;
  }
  if (key.alt || !key.text || key.text->empty() || !table) return false;
  const auto [c, bytes] = first_scalar(*key.text);
  if (!printable(c)) return false;
  table->filter += bytes;
  return true;
}

}  // namespace tavro::desktop
