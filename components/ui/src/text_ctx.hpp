/*
 * Passes inherited text settings to the public text functions as a FontSpec, so element texts and
 * canvases asking for the same face share one cached font and its widths.
 */
#pragma once
// The text settings an element inherits from its parents, and its font.

#include <QColor>
#include <QFont>
#include <QString>

#include <optional>

#include "tavro/ui/text.hpp"

namespace tavro::ui::detail {

struct TextCtx {
  QString family = QStringLiteral("IBM Plex Sans");
  float size = 14;
  float line_height = 20;
  int weight = 400;
  QColor color = QColor(0, 0, 0);
  std::optional<QColor> hover_color;
};

// Line height and colours stay behind because they change no measurement, and hinted keeps
// FontSpec's default.
inline FontSpec font_spec(const TextCtx& ctx) { return {.family = ctx.family, .size = ctx.size, .weight = ctx.weight}; }

inline QFont font_for(const TextCtx& ctx) { return font(font_spec(ctx)); }
inline float text_width(const TextCtx& ctx, const QString& text) { return ui::text_width(font_spec(ctx), text); }
inline QString elided(const TextCtx& ctx, const QString& text, float width) {
  return ui::elided(font_spec(ctx), text, width);
}
inline float ascent(const TextCtx& ctx) { return ui::ascent(font_spec(ctx)); }
inline float descent(const TextCtx& ctx) { return ui::descent(font_spec(ctx)); }

}  // namespace tavro::ui::detail
