#pragma once
// Fonts and text measures for everything the desktop draws. Fonts are built
// here and nowhere else, so a text is measured with the font it is painted
// with. Font metrics are slow enough to matter every frame (several
// microseconds a width), so fonts, widths and elided texts are kept across
// frames in bounded maps. Texts that wrap are laid out by the paragraph
// element, with these fonts.

#include <QFont>
#include <QString>

namespace tavro::ui {

struct FontSpec {
  QString family = QStringLiteral("IBM Plex Sans");
  float size = 14;  // pixels; the font is made at the nearest whole pixel size
  int weight = 400;
  // Element texts are drawn without hinting, so that their widths follow the
  // zoom smoothly; a canvas that paints labels at one fixed size keeps the
  // platform's hinting.
  bool hinted = false;
};

QFont font(const FontSpec& face);
float text_width(const FontSpec& face, const QString& text);
// The text cut to `width` with a trailing ellipsis when it does not fit.
QString elided(const FontSpec& face, const QString& text, float width);
float ascent(const FontSpec& face);
float descent(const FontSpec& face);

}  // namespace tavro::ui
