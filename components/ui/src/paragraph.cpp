#include "paragraph.hpp"

#include <QTextOption>

#include <cmath>
#include <unordered_map>

#include "layout.hpp"

namespace tavro::ui::detail {
namespace {

// A layout per paragraph text, style and width; past this many the map is
// emptied and refilled by the next frames.
constexpr std::size_t kLayoutLimit = 4096;

// A narrow space that offers no break: the inner padding of a text with a
// background (inline code), kept on its line with the text.
constexpr QChar kPadSpace(0x202F);

// The width of a line that only forced breaks end.
constexpr float kUnbounded = 1e6f;

QString describe(const TextCtx& c) {
  return c.family + QLatin1Char('|') + QString::number(c.size) + QLatin1Char('|') + QString::number(c.weight) +
         QLatin1Char('|') + QString::number(c.color.rgba(), 16);
}

// Everything the lines depend on: the paragraph's text settings, the width
// and each child's style and text.
QString key_of(const Node& paragraph, const TextCtx& ctx, std::optional<float> width) {
  QString key = describe(ctx) + QLatin1Char('|') + QString::number(ctx.line_height) + QLatin1Char('|') +
                (width ? QString::number(std::floor(*width)) : QStringLiteral("-"));
  for (const auto& child : paragraph.children) {
    const Style& s = child->style;
    key += QLatin1Char('\x1e');
    if (child->kind != Kind::Text) {
      key += QLatin1Char('\n');
      continue;
    }
    key += describe(inherit(ctx, s));
    key += QLatin1Char(s.underline ? 'u' : '-');
    key += QLatin1Char(s.strike ? 's' : '-');
    if (s.background) key += QString::number(s.background->rgba(), 16) + QLatin1Char('r') + QString::number(s.radius);
    if (s.padding.left > 0 || s.padding.right > 0) key += QLatin1Char('p');
    key += QLatin1Char('\x1f');
    key += child->text;
  }
  return key;
}

std::shared_ptr<ParagraphLines> lay_out(const Node& paragraph, const TextCtx& ctx, std::optional<float> width) {
  auto out = std::make_shared<ParagraphLines>();
  out->line_height = ctx.line_height;
  QString text;
  QList<QTextLayout::FormatRange> formats;
  for (const auto& child : paragraph.children) {
    if (child->kind != Kind::Text) {  // any other child breaks the line
      text += QChar::LineSeparator;
      continue;
    }
    const Style& s = child->style;
    const TextCtx c = inherit(ctx, s);
    QFont font = font_for(c);
    font.setUnderline(s.underline);
    font.setStrikeOut(s.strike);
    QTextCharFormat format;
    format.setFont(font);
    format.setForeground(c.color);
    const bool padded = s.background && (s.padding.left > 0 || s.padding.right > 0);
    const auto start = static_cast<int>(text.size());
    if (padded) text += kPadSpace;
    QString piece = child->text;
    piece.replace(QLatin1Char('\n'), QChar::LineSeparator);
    text += piece;
    if (padded) text += kPadSpace;
    const int length = static_cast<int>(text.size()) - start;
    formats.append({start, length, format});
    if (s.background) out->fills.push_back({start, length, *s.background, s.radius});
  }
  out->layout.setText(text);
  out->layout.setFont(font_for(ctx));
  out->layout.setFormats(formats);
  QTextOption option;
  option.setWrapMode(width ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::ManualWrap);
  // One left-to-right paragraph, as single-line texts are drawn.
  option.setTextDirection(Qt::LeftToRight);
  out->layout.setTextOption(option);
  out->layout.setCacheEnabled(true);
  out->layout.beginLayout();
  float top = 0;
  const float lh = ctx.line_height;
  for (QTextLine line = out->layout.createLine(); line.isValid(); line = out->layout.createLine()) {
    line.setLineWidth(width ? std::max(std::floor(*width), 1.0f) : kUnbounded);
    const auto natural = static_cast<float>(line.height());
    line.setPosition(QPointF(0, std::round(top + std::max(0.0f, (lh - natural) / 2))));
    out->widest = std::max(out->widest, static_cast<float>(line.naturalTextWidth()));
    top += lh;
  }
  out->layout.endLayout();
  out->height = std::max(top, lh);
  return out;
}

}  // namespace

std::shared_ptr<const ParagraphLines> paragraph_lines(const Node& paragraph, const TextCtx& ctx,
                                                      std::optional<float> width) {
  thread_local std::unordered_map<QString, std::shared_ptr<const ParagraphLines>> known;
  QString key = key_of(paragraph, ctx, width);
  if (auto it = known.find(key); it != known.end()) return it->second;
  if (known.size() >= kLayoutLimit) known.clear();
  std::shared_ptr<const ParagraphLines> lines = lay_out(paragraph, ctx, width);
  known.emplace(std::move(key), lines);
  return lines;
}

}  // namespace tavro::ui::detail
