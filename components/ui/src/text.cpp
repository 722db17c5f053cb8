#include "tavro/ui/text.hpp"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace tavro::ui {
namespace {

// Past this many entries a map is emptied and refilled by the next frames,
// which keeps memory bounded by what a few frames show.
constexpr std::size_t kCacheLimit = 20000;

int pixel_size(const FontSpec& spec) { return std::max(1, static_cast<int>(std::lround(spec.size))); }

// Keyed by the pixel size the font is made with, not the asked size: sizes
// that round alike (a zoom factor moves them by fractions) share one font and
// its measured widths.
QString font_key(const FontSpec& spec) {
  QString key = spec.family + QLatin1Char('|') + QString::number(pixel_size(spec)) + QLatin1Char('|') +
                QString::number(spec.weight);
  if (spec.hinted) key += QLatin1String("|h");
  return key;
}

struct FontEntry {
  QFont font;
  std::unique_ptr<QFontMetricsF> metrics;
};

FontEntry& entry_for(const FontSpec& spec) {
  thread_local std::unordered_map<QString, FontEntry> fonts;
  const QString key = font_key(spec);
  auto it = fonts.find(key);
  if (it == fonts.end()) {
    if (fonts.size() > 256) fonts.clear();
    QFont font(spec.family);
    font.setPixelSize(pixel_size(spec));
    font.setWeight(static_cast<QFont::Weight>(spec.weight));
    if (!spec.hinted) font.setHintingPreference(QFont::PreferNoHinting);
    FontEntry entry{font, std::make_unique<QFontMetricsF>(font)};
    it = fonts.emplace(key, std::move(entry)).first;
  }
  return it->second;
}

}  // namespace

QFont font(const FontSpec& spec) { return entry_for(spec).font; }

float text_width(const FontSpec& spec, const QString& text) {
  thread_local std::unordered_map<QString, float> widths;
  QString key = font_key(spec) + QLatin1Char('\x1f') + text;
  if (auto it = widths.find(key); it != widths.end()) return it->second;
  if (widths.size() >= kCacheLimit) widths.clear();
  const auto w = static_cast<float>(entry_for(spec).metrics->horizontalAdvance(text));
  widths.emplace(std::move(key), w);
  return w;
}

QString elided(const FontSpec& spec, const QString& text, float width) {
  if (text_width(spec, text) <= width + 0.01f) return text;
  thread_local std::unordered_map<QString, QString> cuts;
  QString key = font_key(spec) + QLatin1Char('\x1f') + QString::number(std::floor(width)) + QLatin1Char('\x1f') +
                text;
  if (auto it = cuts.find(key); it != cuts.end()) return it->second;
  if (cuts.size() >= kCacheLimit) cuts.clear();
  QString cut = entry_for(spec).metrics->elidedText(text, Qt::ElideRight, std::floor(width));
  cuts.emplace(std::move(key), cut);
  return cut;
}

float ascent(const FontSpec& spec) { return static_cast<float>(entry_for(spec).metrics->ascent()); }
float descent(const FontSpec& spec) { return static_cast<float>(entry_for(spec).metrics->descent()); }

}  // namespace tavro::ui
