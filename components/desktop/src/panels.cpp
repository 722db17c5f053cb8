// The right panel of an open file: the outline with its hover card.

#include <QString>

#include <cmath>

#include "tavro/desktop/color.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/overview.hpp"
#include "tavro/desktop/panels.hpp"
#include "fonts.hpp"

namespace tavro::desktop {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;

// Used both to lay out the list and to work out where the hover card goes, so a row of any other
// height would put the card beside the wrong row.
constexpr float kOutlineRow = 26;
constexpr float kHeader = 40;
constexpr float kListPad = 8;
constexpr float kCardWidth = 280, kCardPad = 12;

QString trimmed(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).trimmed(); }

// The quality section's rows have fixed heights, so the outline below it,
// and the hover card placed against the outline, know where they start.
constexpr float kQualityPad = 12;
constexpr float kCardGap = 8;
constexpr float kNameLine = 16;
constexpr float kPathLine = 13;
constexpr float kDimensionRow = 24;
// Comes to 40 + 24 + 16 + 4 + 13 + 5 × 32 + 1 = 258. The 5 is the number of dimension rows
// quality_section draws, the 4 is the gap between name and path, and the last 1 is the bottom
// border. Changing any of these there means changing it here, or the hover card drifts from its
// row.
constexpr float kQualityHeight = kHeader + 2 * kQualityPad + kNameLine + 4 + kPathLine +
                                 5 * (kCardGap + kDimensionRow) + 1;

// Scans the functions in order and returns the first whose qualified name equals the selected
// symbol. The pointer leads into the project's own list, so it must not be kept beyond that list's
// life. Null means there is no symbol, no project, no function data or no match, and the quality
// section is then left out.
const app::FunctionQualityRow* selected_function(const Dashboard& d, const FileScope& file) {
  const LoadedProject* project = d.loaded_project();
  if (!file.symbol || !project || !project->overview.functions) return nullptr;
  for (const auto& row : *project->overview.functions)
    if (row.qualified_name == *file.symbol) return &row;
  return nullptr;
}

El quality_section(const design::Theme& t, const app::FunctionQualityRow& row) {
  El head = ui::row()
                .items(Align::Center)
                .justify(Justify::SpaceBetween)
                .gap(12)
                .child(ui::column()
                           .min_w(0)
                           .flex1()
                           .gap(4)
                           .child(ui::text(row.display_name).family(mono()).font_size(12).line_height(kNameLine).weight(600))
                           .child(ui::text(row.relative_path).font_size(10).line_height(kPathLine).color(color(t.ink_muted))))
                .child(ui::text(std::to_string(overview::percent(row.score(app::QualityDimension::Combined))))
                           .shrink(0)
                           .family(mono())
                           .font_size(16)
                           .weight(700)
                           .color(color(t.red)));
  El card = ui::column().pad(kQualityPad, 16).gap(kCardGap).child(head);
  // Starts at 1 because the combined score is already in the head; this gives the five rows
  // counted in kQualityHeight.
  for (std::uint8_t d = 1; d < app::kQualityDimensionCount; ++d) {
    const auto dimension = static_cast<app::QualityDimension>(d);
    const QColor colour = color(overview::dimension_colour(t, d));
    const app::TickSeries& history = row.history_for(dimension);
    // A history without two values keeps this blank strip of the same size, so the percentages
    // still line up.
    El spark = ui::row().flex1().h(14);
    if (overview::has_two_values(history)) {
      const QColor baseline = color(t.border, 0.4f);
      // The history is captured by copy, since painting happens after this function has returned
      // and must not depend on the row.
      spark = ui::canvas([history, colour, baseline](QPainter& p, const ui::Rect& r, ui::PaintContext&) {
                paint_quality_spark(p, r, history, colour, baseline);
              }).flex1().h(14);
    }
    const double v = std::clamp(row.score(dimension), 0.0, 1.0);
    card.child(ui::row()
                   .h(kDimensionRow)
                   .shrink(0)
                   .items(Align::Center)
                   .gap(8)
                   .child(ui::row().size(6).shrink(0).radius(9999).bg(colour))
                   .child(ui::text(std::string(overview::kDimensionLabels[d])).w(68).shrink(0).font_size(10.5f).color(color(t.ink_secondary)))
                   .child(spark)
                   .child(ui::text(std::to_string(overview::percent(v)))
                              .w(30)
                              .shrink(0)
                              .family(mono())
                              .font_size(10)
                              .color(v > 0.55 ? colour : color(t.ink_muted))));
  }
  return ui::column()
      .h(kQualityHeight)
      .shrink(0)
      .border(color(t.border), ui::Edges{0, 0, 1, 0})
      .child(ui::row()
                 .h(kHeader)
                 .shrink(0)
                 .items(Align::Center)
                 .pad(0, 16)
                 .child(ui::text(QStringLiteral("QUALITY")).font_size(11).weight(600).color(color(t.ink_muted))))
      .child(card);
}

}  // namespace

// Draws a history as at most 22 bars over a one-pixel baseline. Longer histories are thinned by
// taking one value per step, not by averaging, so a peak between two steps does not show. An empty
// history gets the baseline alone.
void paint_quality_spark(QPainter& p, const ui::Rect& b, const app::TickSeries& values, QColor bar, QColor baseline) {
  if (b.w <= 0 || b.h <= 0) return;
  p.fillRect(QRectF(b.x, b.y + b.h - 1, b.w, 1), baseline);
  const std::size_t n = values.size();
  if (values.run_count() == 0 || n == 0) return;
  // Both divisions round up. 22 values give step 1 and 22 bars, 23 give step 2 and 12 bars, and 50
  // give step 3 and 17 bars.
  const std::size_t step = std::max<std::size_t>((n + 21) / 22, 1);
  const std::size_t taken = (n + step - 1) / step;
  const float pitch = b.w / static_cast<float>(taken);
  // Half a pixel is left between bars, but a bar never gets thinner than one pixel, so in a very
  // narrow strip they may touch or overlap.
  const float width = std::max(pitch - 0.5f, 1.0f);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  for (std::size_t j = 0; j < taken; ++j) {
    const auto value = values.at(j * step);
    // A missing value leaves its slot empty, which sets it apart from a zero, drawn one pixel
    // high.
    if (!value || std::isnan(*value)) continue;
    const float v = std::clamp(*value, 0.0f, 1.0f);
    const float height = std::max((b.h - 1) * v, 1.0f);
    QColor fill = bar;
    // Higher values are also more solid: opacity runs from 0.28 at 0 to 0.84 at 1.
    fill.setAlphaF(0.28f + 0.56f * v);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(b.x + pitch * static_cast<float>(j), b.y + b.h - height, width, height), 1, 1);
  }
  // Gives back the pen, brush and antialiasing the painter had before, so later drawing is not
  // affected.
  p.restore();
}

namespace tooltip {

// Joins the first three lines with spaces and marks anything left out with an ellipsis. Blank
// lines inside the text count towards the three, while those at either end are trimmed off
// beforehand.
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
  // Counts code points, not UTF-16 units, so the cut cannot split a character stored as a
  // surrogate pair. The ellipsis comes on top of the 240.
  const auto points = out.toUcs4();
  if (points.size() > 240) out = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 240) + QChar(0x2026);
  return out;
}

// Gives no card when signature and documentation are both blank, even if there is a score. The
// score is expected as a whole percentage and is printed as given.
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
    card.child(ui::paragraph(summary).font_size(12).line_height(20).color(color(t.ink_secondary)));
  }
  return card;
}

}  // namespace tooltip

// The limits are inclusive: 0.6 is orange and 0.59 cyan. A missing score counts as 0 and gets the
// faint ink, the same as a low one.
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
  // Answered before the conversion below, which reads the first code point and so needs one to
  // exist.
  if (kind.empty()) return "\u00b7";
  // The first character, whole.
  const QString k = QString::fromUtf8(kind.data(), static_cast<qsizetype>(kind.size()));
  const auto points = k.toUcs4();
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 1).toStdString();
}

// Builds the panel and, separately, the hover card that goes beside it. Both are made afresh from
// the dashboard's state: a row's move handler stores the hovered symbol and asks for a redraw, and
// the next call here finds that symbol and places its card. The handlers hold only a weak pointer,
// so they neither keep the dashboard alive nor act once it is gone.
RightPanel render_right_panel(const Dashboard& d, const FileScope& file, const std::weak_ptr<Dashboard>& self) {
  const design::Theme& t = d.theme;
  RightPanel out;
  out.panel = ui::column().w(240).shrink(0).bg(color(t.panel)).border(color(t.border), ui::Edges{0, 0, 0, 1});
  const app::FunctionQualityRow* function = d.show_inspector ? selected_function(d, file) : nullptr;
  out.panel.child(function ? quality_section(t, *function) : ui::row().shrink(0));
  // The hover card is placed by arithmetic, so it has to know how far the quality section pushes
  // the outline down.
  const float outline_top = function ? kQualityHeight : 0;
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
  El list = ui::column().id("outline-scroll").flex1().min_h(0).pad(kListPad, 0).clip();
  if (file.outline.empty()) {
    list.child(ui::row().pad(8, 16).shrink(0).child(
        ui::text(QStringLiteral("No symbols on this file.")).font_size(13).color(color(t.ink_muted))));
  }
  // Copied, so this whole build works with one value.
  const std::optional<std::string> hovered = *d.hovered_outline_symbol;
  // Only the rows in view are built: an outline read from a generated file
  // can list tens of thousands of definitions. The list is laid out while
  // this frame is built, when `file` is still the scope drawn.
  const std::vector<OutlineRow>* rows = &file.outline;
  const std::optional<std::string> selected_symbol = file.symbol;
  // The theme and the selected symbol are captured by copy, but the rows only by pointer, so the
  // outline must not change or go away before the list has been laid out.
  auto build_row = [rows, selected_symbol, self, t](std::size_t i) {
    const OutlineRow& r = (*rows)[i];
    const std::string name = r.object_path;
    const bool selected = selected_symbol && *selected_symbol == name;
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
                   // Moving within the same row ends here, so a redraw is asked for only when the
                   // pointer reaches another symbol.
                   if (!db || *db->hovered_outline_symbol == name) return;
                   *db->hovered_outline_symbol = name;
                   e.request_redraw();
                 });
    // The selected row gets no hover colour, so its accent background stays when the pointer is on
    // it.
    if (selected) row.bg(color(t.accent, 0.14f)).color(color(t.ink)).weight(600);
    else row.hover_bg(color(t.hover));
    row.child(ui::text(outline_glyph(r.kind)).w(12).shrink(0).family(mono()).font_size(11).color(color(t.ink_muted)));
    row.child(ui::text(r.display_name).flex1().family(mono()));
    row.child(ui::row().size(6).shrink(0).radius(9999).bg(outline_score_color(r.score, t)));
    return row;
  };
  if (!file.outline.empty())
    list.child(ui::uniform_list(file.outline.size(), kOutlineRow, build_row, d.outline_scroll).flex1().min_h(0));
  // Searches the data instead of the built rows, because the card's place follows from the index
  // alone. With no hovered symbol the loop does not run.
  for (std::size_t i = 0; hovered && i < file.outline.size(); ++i) {
    const OutlineRow& r = file.outline[i];
    if (r.object_path != *hovered) continue;
    std::optional<int> percent;
    // The score is clamped before rounding, so 0.876 gives 88 and 1.2 gives 100.
    if (r.score) percent = static_cast<int>(std::lround(std::clamp(*r.score, 0.0, 1.0) * 100));
    if (auto card = tooltip::render_doc_tooltip(t, r.object_path, r.signature, r.doc, percent)) {
      // Drawn over the main area beside the panel, not clipped by the list.
      const float top = outline_top + kHeader + static_cast<float>(i) * kOutlineRow + 4 + d.outline_scroll->y;
      out.card = ui::column()
                     .absolute(std::nullopt, top, 248, std::nullopt)
                     .keep_inside()
                     .bg(color(t.raised))
                     .child(*card);
    }
    // Only the first row with this path gets a card, even if another row shares it.
    break;
  }
  if (hovered) {
    // The card belongs to the row under the pointer: once the pointer leaves
    // the list it goes, instead of staying over whatever tab is shown.
    list.child(ui::canvas([self](QPainter&, const ui::Rect& area, ui::PaintContext& ctx) {
                 // The canvas covers the list, so area is the list's rectangle as painted. The
                 // handler is registered only in frames with a hovered symbol, and it listens to
                 // the whole window because the rows get no move once the pointer is outside them.
                 ctx.on_window_mouse(ui::WindowMouse::Move, [self, area](ui::PointerEvent& e) {
                   auto db = self.lock();
                   // Also stops when the symbol is already cleared, which avoids a needless
                   // redraw.
                   if (!db || !*db->hovered_outline_symbol || area.contains(e.x, e.y)) return;
                   db->hovered_outline_symbol->reset();
                   e.request_redraw();
                 });
               }).absolute(0, 0, 0, 0));
  }
  out.panel.child(list);
  return out;
}

}  // namespace tavro::desktop
