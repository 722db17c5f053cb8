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

int pixel_size(const FontSpec& face) { return std::max(1, static_cast<int>(std::lround(face.size))); }

// Keyed by the pixel size the font is made with, not the asked size: sizes
// that round alike (a zoom factor moves them by fractions) share one font and
// its measured widths.
QString font_key(const FontSpec& face) {
  QString key = face.family + QLatin1Char('|') + QString::number(pixel_size(face)) + QLatin1Char('|') +
                QString::number(face.weight);
  if (face.hinted) key += QLatin1String("|h");
  return key;
}

struct FontEntry {
  QFont font;
  std::unique_ptr<QFontMetricsF> metrics;
};

FontEntry& entry_for(const FontSpec& face) {
  thread_local std::unordered_map<QString, FontEntry> fonts;
  const QString key = font_key(face);
  auto it = fonts.find(key);
  if (it == fonts.end()) {
    if (fonts.size() > 256) fonts.clear();
    QFont font(face.family);
    font.setPixelSize(pixel_size(face));
    font.setWeight(static_cast<QFont::Weight>(face.weight));
    if (!face.hinted) font.setHintingPreference(QFont::PreferNoHinting);
    FontEntry entry{font, std::make_unique<QFontMetricsF>(font)};
    it = fonts.emplace(key, std::move(entry)).first;
  }
  return it->second;
}

}  // namespace

QFont font(const FontSpec& face) { return entry_for(face).font; }

float text_width(const FontSpec& face, const QString& text) {
  thread_local std::unordered_map<QString, float> widths;
  QString key = font_key(face) + QLatin1Char('\x1f') + text;
  if (auto it = widths.find(key); it != widths.end()) return it->second;
  if (widths.size() >= kCacheLimit) widths.clear();
  const auto w = static_cast<float>(entry_for(face).metrics->horizontalAdvance(text));
  widths.emplace(std::move(key), w);
  return w;
}

QString elided(const FontSpec& face, const QString& text, float width) {
  if (text_width(face, text) <= width + 0.01f) return text;
  thread_local std::unordered_map<QString, QString> cuts;
  QString key = font_key(face) + QLatin1Char('\x1f') + QString::number(std::floor(width)) + QLatin1Char('\x1f') +
                text;
  if (auto it = cuts.find(key); it != cuts.end()) return it->second;
  if (cuts.size() >= kCacheLimit) cuts.clear();
  QString cut = entry_for(face).metrics->elidedText(text, Qt::ElideRight, std::floor(width));
  cuts.emplace(std::move(key), cut);
  return cut;
}

float ascent(const FontSpec& face) { return static_cast<float>(entry_for(face).metrics->ascent()); }
float descent(const FontSpec& face) { return static_cast<float>(entry_for(face).metrics->descent()); }

}  // namespace tavro::ui
