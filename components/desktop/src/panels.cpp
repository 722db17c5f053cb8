// The right panel of an open file: the outline with its hover card.

#include <QString>

#include <cmath>

#include "tavro/desktop/color.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/panels.hpp"
#include "text_wrap.hpp"

namespace tavro::desktop {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;

constexpr float kOutlineRow = 26;
constexpr float kHeader = 40;
constexpr float kListPad = 8;
constexpr float kCardWidth = 280, kCardPad = 12;

QString mono() { return QString::fromLatin1(design::kMonoFamily); }

QString trimmed(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).trimmed(); }

}  // namespace

namespace tooltip {

QString doc_summary(const std::string& doc) {
  const QString text = trimmed(doc);
  if (text.isEmpty()) return {};
  QStringList lines = text.split(QLatin1Char('\n'));
  QString out;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i == 3) {
      out += QChar(0x2026);
      break;
    }
    QString line = lines[i];
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (!out.isEmpty()) out += QLatin1Char(' ');
    out += line.trimmed();
  }
  const auto points = out.toUcs4();
  if (points.size() > 240) out = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 240) + QChar(0x2026);
  return out;
}

std::optional<ui::El> render_doc_tooltip(const design::Theme& t, const std::string& name, const std::string& signature,
                                         const std::string& doc, std::optional<int> score) {
  const QString sig = trimmed(signature);
  const QString summary = doc_summary(doc);
  if (sig.isEmpty() && trimmed(doc).isEmpty()) return std::nullopt;
  El head = ui::row().items(Align::Center).gap(8).child(
      ui::text(name).flex1().font_size(12).family(mono()).color(color(t.accent)));
  if (score) {
    head.child(ui::row().shrink(0).pad(ui::Edges{1, 8, 1, 8}).radius(6).bg(color(t.panel)).font_size(10).weight(600)
                   .color(color(t.ink_muted)).child(ui::text(QString::number(*score)).shrink(0)));
  } else {
    head.child(ui::row().size(0).shrink(0));
  }
  El card = ui::column().w(kCardWidth).pad(8, kCardPad).radius(6).bg(color(t.raised)).border(color(t.border)).gap(4).child(head);
  if (!sig.isEmpty()) card.child(ui::text(sig).font_size(11).family(mono()).color(color(t.ink_muted)));
  if (!summary.isEmpty()) {
    // The summary wraps inside the card (less its padding and border).
    const TextFont font{QString::fromLatin1(design::Theme::family(t.body)), 12, 400};
    card.child(wrapped_text(summary, font, 20, kCardWidth - 2 * kCardPad - 2).color(color(t.ink_secondary)));
  }
  return card;
}

}  // namespace tooltip

QColor outline_score_color(std::optional<double> score, const design::Theme& t) {
  const double s = score.value_or(0.0);
  if (s >= 0.8) return color(t.red);
  if (s >= 0.6) return color(t.orange);
  if (s >= 0.4) return color(t.cyan);
  return color(t.ink, 0.22f);
}

std::string outline_glyph(std::string_view kind) {
  if (kind == "method") return "m";
  if (kind == "function") return "f";
  if (kind == "struct" || kind == "type" || kind == "class") return "T";
  if (kind == "interface") return "I";
  if (kind.empty()) return "\u00b7";
  // The first character, whole.
  const QString k = QString::fromUtf8(kind.data(), static_cast<qsizetype>(kind.size()));
  const auto points = k.toUcs4();
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 1).toStdString();
}

RightPanel render_right_panel(const Dashboard& d, const FileScope& file, const std::weak_ptr<Dashboard>& self) {
  const design::Theme& t = d.theme;
  RightPanel out;
  out.panel = ui::column().w(240).shrink(0).bg(color(t.panel)).border(color(t.border), ui::Edges{0, 0, 0, 1});
  // No overview rows reach the desktop yet, so no function has a quality
  // section to show.
  out.panel.child(ui::row().shrink(0));
  if (!d.show_outline) {
    out.panel.child(ui::row().shrink(0));
    out.panel.child(ui::spacer());
    return out;
  }
  out.panel.child(ui::row()
                      .h(kHeader)
                      .shrink(0)
                      .items(Align::Center)
                      .pad(0, 16)
                      .border(color(t.border), ui::Edges{0, 0, 1, 0})
                      .child(ui::text(QStringLiteral("OUTLINE")).font_size(11).weight(600).color(color(t.ink_muted))));
  El list = ui::column().id("outline-scroll").flex1().min_h(0).pad(kListPad, 0).scroll(d.outline_scroll);
  if (file.outline.empty()) {
    list.child(ui::row().pad(8, 16).shrink(0).child(
        ui::text(QStringLiteral("No symbols on this file.")).font_size(13).color(color(t.ink_muted))));
  }
  const std::optional<std::string> hovered = *d.hovered_outline_symbol;
  for (std::size_t i = 0; i < file.outline.size(); ++i) {
    const OutlineRow& r = file.outline[i];
    const std::string name = r.object_path;
    const bool selected = file.symbol && *file.symbol == name;
    El row = ui::row()
                 .id("outline-row-" + name)
                 .capture("ROW-OUTLINE-" + name)
                 .pointer_cursor()
                 .h(kOutlineRow)
                 .shrink(0)
                 .items(Align::Center)
                 .gap(8)
                 .pad(0, 16)
                 .font_size(13)
                 .color(color(t.ink, 0.82f))
                 .on_click([self, name](ui::PointerEvent& e) {
                   if (auto db = self.lock()) {
                     db->outline_select_with_symbol_loading(name, true);
                     e.request_redraw();
                   }
                 })
                 .on_move([self, name](ui::PointerEvent& e) {
                   auto db = self.lock();
                   if (!db || *db->hovered_outline_symbol == name) return;
                   *db->hovered_outline_symbol = name;
                   e.request_redraw();
                 });
    if (selected) row.bg(color(t.accent, 0.14f)).color(color(t.ink)).weight(600);
    else row.hover_bg(color(t.hover));
    row.child(ui::text(outline_glyph(r.kind)).w(12).shrink(0).family(mono()).font_size(11).color(color(t.ink_muted)));
    row.child(ui::text(r.display_name).flex1().family(mono()));
    row.child(ui::row().size(6).shrink(0).radius(9999).bg(outline_score_color(r.score, t)));
    list.child(row);
    if (hovered && *hovered == name) {
      std::optional<int> percent;
      if (r.score) percent = static_cast<int>(std::lround(std::clamp(*r.score, 0.0, 1.0) * 100));
      if (auto card = tooltip::render_doc_tooltip(t, name, r.signature, r.doc, percent)) {
        // Drawn over the main area beside the panel, not clipped by the list.
        const float top = kHeader + static_cast<float>(i) * kOutlineRow + 4 + d.outline_scroll->y;
        out.card = ui::column().absolute(std::nullopt, top, 248, std::nullopt).bg(color(t.raised)).child(*card);
      }
    }
  }
  out.panel.child(list);
  return out;
}

}  // namespace tavro::desktop
