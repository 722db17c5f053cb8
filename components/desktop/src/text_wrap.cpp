/*
 * Breaks text into lines with Qt's text layout and stacks them as separate elements. Measuring and
 * wrapping share one font conversion, so their widths agree.
 */
#include "text_wrap.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace tavro::desktop {

namespace {

// Built as the layer's texts are drawn, so the lines fit what is painted.
QFont font_of(const TextFont& font) {
  QFont f(font.family);
  // Qt takes whole pixels above zero: 13.6 becomes 14, and a size near zero becomes 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(font.size))));
  f.setWeight(static_cast<QFont::Weight>(font.weight));
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

}  // namespace

float text_advance(const QString& text, const TextFont& font) {
  // Rounded up, so a box of this width does not cut the text: 41.2 gives 42.
  return static_cast<float>(std::ceil(QFontMetricsF(font_of(font)).horizontalAdvance(text)));
}

QStringList wrap_lines(const QString& text, const TextFont& font, float width) {
  QTextLayout layout(text, font_of(font));
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // A zero or negative width still lays out, at 1 px.
    line.setLineWidth(std::max(width, 1.0f));
    // The layout counts the space at a break as part of the line; trimming drops it.
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

ui::El wrapped_text(const QString& text, const TextFont& font, float line_height, float width) {
  ui::El column = ui::column().shrink(0).family(font.family).font_size(font.size).weight(font.weight);
  for (const QString& line : wrap_lines(text, font, width))
    column.child(ui::text(line).h(line_height).line_height(line_height).shrink(0));
  return column;
}

}  // namespace tavro::desktop
