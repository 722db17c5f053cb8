#pragma once
// Font metrics are slow enough to matter every frame (several microseconds a
// width), so widths and elided texts are kept across frames in bounded maps.

#include <QColor>
#include <QFont>
#include <QString>

namespace tavro::ui::detail {

struct TextCtx {
  QString family = QStringLiteral("IBM Plex Sans");
  float size = 14;
  float line_height = 20;
  int weight = 400;
  QColor color = QColor(0, 0, 0);
  std::optional<QColor> hover_color;
};

QFont font_for(const TextCtx& ctx);
float text_width(const TextCtx& ctx, const QString& text);
// The text cut to `width` with a trailing ellipsis when it does not fit.
QString elided(const TextCtx& ctx, const QString& text, float width);
float ascent(const TextCtx& ctx);
float descent(const TextCtx& ctx);

}  // namespace tavro::ui::detail
