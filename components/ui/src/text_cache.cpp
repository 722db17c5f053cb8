#include "text_cache.hpp"

#include <QFontMetricsF>

#include <cmath>
#include <memory>
#include <unordered_map>

namespace tavro::ui::detail {
namespace {

// Past this many entries a map is emptied and refilled by the next frames,
// which keeps memory bounded by what a few frames show.
constexpr std::size_t kCacheLimit = 20000;

int pixel_size(const TextCtx& ctx) { return std::max(1, static_cast<int>(std::lround(ctx.size))); }

// Keyed by the pixel size the font is made with, not the asked size: sizes
// that round alike (a zoom factor moves them by fractions) share one font and
// its measured widths.
QString font_key(const TextCtx& ctx) {
  return ctx.family + QLatin1Char('|') + QString::number(pixel_size(ctx)) + QLatin1Char('|') +
         QString::number(ctx.weight);
}

struct FontEntry {
  QFont font;
  std::unique_ptr<QFontMetricsF> metrics;
};

FontEntry& entry_for(const TextCtx& ctx) {
  thread_local std::unordered_map<QString, FontEntry> fonts;
  const QString key = font_key(ctx);
  auto it = fonts.find(key);
  if (it == fonts.end()) {
    if (fonts.size() > 256) fonts.clear();
    QFont font(ctx.family);
    font.setPixelSize(pixel_size(ctx));
    font.setWeight(static_cast<QFont::Weight>(ctx.weight));
    font.setHintingPreference(QFont::PreferNoHinting);
    FontEntry entry{font, std::make_unique<QFontMetricsF>(font)};
    it = fonts.emplace(key, std::move(entry)).first;
  }
  return it->second;
}

}  // namespace

QFont font_for(const TextCtx& ctx) { return entry_for(ctx).font; }

float text_width(const TextCtx& ctx, const QString& text) {
  thread_local std::unordered_map<QString, float> widths;
  QString key = font_key(ctx) + QLatin1Char('\x1f') + text;
  if (auto it = widths.find(key); it != widths.end()) return it->second;
  if (widths.size() >= kCacheLimit) widths.clear();
  const auto w = static_cast<float>(entry_for(ctx).metrics->horizontalAdvance(text));
  widths.emplace(std::move(key), w);
  return w;
}

QString elided(const TextCtx& ctx, const QString& text, float width) {
  if (text_width(ctx, text) <= width + 0.01f) return text;
  thread_local std::unordered_map<QString, QString> cuts;
  QString key = font_key(ctx) + QLatin1Char('\x1f') + QString::number(std::floor(width)) +
                QLatin1Char('\x1f') + text;
  if (auto it = cuts.find(key); it != cuts.end()) return it->second;
  if (cuts.size() >= kCacheLimit) cuts.clear();
  QString cut = entry_for(ctx).metrics->elidedText(text, Qt::ElideRight, std::floor(width));
  cuts.emplace(std::move(key), cut);
  return cut;
}

float ascent(const TextCtx& ctx) { return static_cast<float>(entry_for(ctx).metrics->ascent()); }
float descent(const TextCtx& ctx) { return static_cast<float>(entry_for(ctx).metrics->descent()); }

}  // namespace tavro::ui::detail
