#pragma once
// Paragraphs broken into lines at build time. The layout measures a text on
// one line, so a text that must wrap is laid out as one text per line for
// the width it will be drawn in.

#include <QString>
#include <QStringList>

#include "tavro/ui/element.hpp"

namespace tavro::desktop {

struct TextFont {
  QString family;
  float size = 14;
  int weight = 400;
};

// The width of `text` on one line.
float text_advance(const QString& text, const TextFont& font);

// The lines of `text` that fit `width` px: broken at word boundaries, inside
// a word only when the word alone is wider.
QStringList wrap_lines(const QString& text, const TextFont& font, float width);

// A column of those lines, each `line_height` px high.
ui::El wrapped_text(const QString& text, const TextFont& font, float line_height, float width);

}  // namespace tavro::desktop
