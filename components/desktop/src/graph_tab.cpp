/*
 * Builds the element tree that shows a function's signature, documentation, parameters and
 * outgoing calls, the calls as a vertical chain from Entry to Exit. build_state_for fetches the
 * graph into a GraphTabState, and render_graph_tab turns that state into a header above a
 * scrolling canvas. Boxes are elements while the lines between them are painted; both follow the
 * same pitch and ask in_view which items fall inside the visible band. Scroll offset, measured
 * bounds and hovered call sit behind pointers in the state, so what handlers and painting record
 * is there for the next build.
 */
#include "tavro/desktop/graph_tab.hpp"

#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tavro/desktop/color.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/data.hpp"
#include "tavro/desktop/panels.hpp"

namespace tavro::desktop::graph_tab {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;

// Until a frame has been painted the canvas is laid out for this height; the
// paint measures the true one and asks for another frame when it differs.
constexpr float kGuessedViewHeight = 2160;
constexpr float kHeaderPad = 28;
constexpr float kCanvasPadTop = 16;
constexpr float kCardWidth = 280, kCardPad = 12;

// An empty kind counts as a function. The answer decides the "func" prefix, the return line in the
// header and whether canvas_area draws a chain.
bool function_like(const std::string& kind) { return kind.empty() || kind == "method" || kind == "function"; }

QString mono(const design::Theme& t) { return QString::fromLatin1(design::Theme::family(t.code)); }

QString trimmed(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).trimmed(); }

// The signature as one paragraph of coloured pieces that wraps at the
// header's width.
El signature_row(const app::FlowGraph& g, const design::Theme& t) {
  El row = ui::paragraph().family(mono(t)).font_size(13);
  auto piece = [&](const QString& text, QColor colour, int weight = 400) {
    El e = ui::text(text).color(colour);
    if (weight != 400) e.weight(weight);
    row.child(e);
  };
  const QString space = QStringLiteral(" ");
  const bool plain_call = function_like(g.kind);
  piece(plain_call ? QStringLiteral("func ") : QString::fromStdString(g.kind + " "), color(t.ink_muted));
  const std::string title = g.display_name.empty() ? short_qname(g.qname) : g.display_name;
  piece(QString::fromStdString(title), color(t.accent), 600);
  // Parameters and return type win over the raw signature text, which is printed as it stands when
  // both are absent. A name run with parameter n int and return bool reads "func run(n int) →
  // bool"; with all three fields empty it still reads "func run()".
  if (!g.params.empty() || !g.returns.empty() || g.signature.empty()) {
    piece(QStringLiteral("("), color(t.ink_secondary));
    for (std::size_t i = 0; i < g.params.size(); ++i) {
      if (i > 0) piece(QStringLiteral(", "), color(t.ink_faint));
      const app::FlowParam& p = g.params[i];
      if (!p.name.empty()) piece(QString::fromStdString(p.name), color(t.ink));
      if (!p.name.empty() && !p.type_name.empty()) piece(space, color(t.ink));
      if (!p.type_name.empty()) piece(QString::fromStdString(p.type_name), color(t.ink_muted));
    }
    piece(QStringLiteral(")"), color(t.ink_secondary));
    if (!g.returns.empty()) {
      piece(space, color(t.ink_faint));
      piece(QStringLiteral("\u2192"), color(t.ink_faint));
      piece(space, color(t.ink_faint));
      piece(QString::fromStdString(g.returns), color(t.ink_secondary));
    }
  } else {
    piece(QString::fromStdString(g.signature), color(t.ink_secondary));
  }
  return row;
}

// Paragraphs are separated by blank lines; a single line break inside one is
// a space, as in the source comment it came from.
El description(const app::FlowGraph& g, const design::Theme& t) {
  El column = ui::column().gap(8).shrink(0).font_size(14).line_height(20);
  bool any = false;
  // A third line break in a row stays at the front of the next part and is trimmed off there;
  // parts that trim to nothing are skipped. An empty doc gives one empty part, so the placeholder
  // below is shown.
  for (const QString& part : trimmed(g.doc).split(QStringLiteral("\n\n"))) {
    QString paragraph = part.trimmed();
    if (paragraph.isEmpty()) continue;
    paragraph.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
    column.child(ui::paragraph(paragraph).shrink(0).color(color(t.ink_secondary)));
    any = true;
  }
  if (!any) column.child(ui::text(QStringLiteral("No documentation provided.")).color(color(t.ink_muted)));
  return column;
}

El parameter_table(const app::FlowGraph& g, const design::Theme& t) {
  const QString dash = QStringLiteral("\u2014");
  El table = ui::column().shrink(0).border(color(t.border)).radius(6);
  // The widths 120 and 160 and the gap of 16 return in the rows below; change them together or the
  // headings leave their columns.
  table.child(ui::row()
                  .h(28)
                  .shrink(0)
                  .items(Align::Center)
                  .pad(0, 12)
                  .gap(16)
                  .border(color(t.border), ui::Edges{0, 0, 1, 0})
                  .bg(color(t.panel))
                  .font_size(11)
                  .weight(600)
                  .color(color(t.ink_muted))
                  .child(ui::text(QStringLiteral("NAME")).w(120).shrink(0))
                  .child(ui::text(QStringLiteral("TYPE")).w(160).shrink(0))
                  .child(ui::text(QStringLiteral("DESCRIPTION")).flex1()));
  for (std::size_t i = 0; i < g.params.size(); ++i) {
    const app::FlowParam& p = g.params[i];
    El row = ui::row().min_h(32).shrink(0).items(Align::Center).pad(ui::Edges{4, 12, 4, 12}).gap(16).font_size(12);
    if (i + 1 < g.params.size()) row.border(color(t.border, 0.6f), ui::Edges{0, 0, 1, 0});
    row.child(ui::text(p.name.empty() ? dash : QString::fromStdString(p.name)).w(120).shrink(0).family(mono(t)).color(color(t.ink)));
    row.child(ui::text(p.type_name.empty() ? dash : QString::fromStdString(p.type_name))
                  .w(160)
                  .shrink(0)
                  .family(mono(t))
                  .color(color(t.ink_muted)));
    row.child(ui::text(p.description).flex1().color(color(t.ink_secondary)));
    table.child(row);
  }
  return table;
}

El header(const app::FlowGraph& g, const design::Theme& t) {
  El h = ui::column().shrink(0).gap(12).pad(20, kHeaderPad).bg(color(t.surface));
  h.child(signature_row(g, t));
  h.child(description(g, t));
  if (!g.params.empty()) h.child(parameter_table(g, t));
  if (function_like(g.kind)) {
    const std::string line = g.returns.empty() ? std::string("Returns nothing.") : "Returns: " + g.returns;
    h.child(ui::text(line).shrink(0).font_size(12).family(mono(t)).color(color(t.ink_muted)));
  }
  return h;
}

El call_box(const app::FlowCall& call, std::size_t i, const design::Theme& t, const GraphTabState& state,
            const std::weak_ptr<Dashboard>& self) {
  // The click handler outlives this call, so it keeps its own copy of the name, not a reference
  // into the graph.
  const std::string callee = call.callee;
  // The copied pointer leads to the same hover value that chain reads, so a write in on_move shows
  // in the next build.
  const auto hovered = state.hovered_call;
  return ui::row()
      .id("graph-call-" + std::to_string(i) + "-node")
      .capture("ROW-GRAPH-CALL-" + callee)
      .absolute(0, kPitch * static_cast<float>(i + 1) + kFirstTop, std::nullopt, std::nullopt)
      .w(kBoxWidth)
      .h(kBoxHeight)
      .radius(6)
      .bg(color(t.raised))
      .hover_bg(color(t.hover))
      .border(color(t.accent, 0.65f))
      .items(Align::Center)
      .justify(Justify::Center)
      .pad(0, 12)
      .font_size(12)
      .family(mono(t))
      .color(color(t.ink))
      .on_click([self, callee](ui::PointerEvent& e) {
        // A click after the dashboard is gone does nothing. f is not used after navigate_to, so it
        // need not survive the navigation.
        auto d = self.lock();
        if (!d) return;
        if (FileScope* f = d->file_scope()) f->tab = 1;
        d->navigate_to(callee);
        e.request_redraw();
      })
      .on_move([hovered, i](ui::PointerEvent& e) {
        // Moves within the box already marked end here, so a redraw is requested when the pointer
        // reaches another box, not for every pixel.
        if (*hovered == i) return;
        *hovered = i;
        e.request_redraw();
      })
      .child(ui::text(short_qname(callee)));
}

El hover_card(const app::FlowCall& call, std::size_t i, const design::Theme& t) {
  return ui::column()
      .absolute(kBoxWidth + 24, kPitch * static_cast<float>(i + 1) + kFirstTop, std::nullopt, std::nullopt)
      .w(kCardWidth)
      .pad(8, kCardPad)
      .radius(6)
      .bg(color(t.raised))
      .border(color(t.border))
      .gap(4)
      .child(ui::text(call.callee).font_size(12).family(mono(t)).color(color(t.accent)))
      .child(ui::paragraph(call_summary(call.doc)).font_size(12).line_height(20).color(color(t.ink_secondary)));
}

// The chain from Entry to Exit. Only the boxes inside the visible band are
// built and only the edges inside it painted, so a function with thousands
// of calls costs what the window shows.
El chain(const app::FlowGraph& g, const design::Theme& t, const GraphTabState& state,
         const std::weak_ptr<Dashboard>& self) {
  const std::size_t n = g.calls.size();
  const auto& view = *state.measured->view;
  // The band is given in the chain's own coordinates, with 0 just under the canvas padding. The
  // offset goes negative as the content moves up: at y = -500 the band starts at 484, and
  // unscrolled it starts at -16.
  const float lead = -state.scroll->y - kCanvasPadTop;
  const float span = view ? view->h : kGuessedViewHeight;
  // Without calls the note above the chain moves it down; its two boxes are always built.
  const auto built = n == 0 ? std::pair<std::size_t, std::size_t>(0, 2)
                            : in_view(kFirstTop, kBoxHeight, n + 2, lead, lead + span);
  El box = ui::row().h(canvas_height(n)).shrink(0);
  const QColor edge = color(t.ink_faint, 0.7f);
  // Edges meet the boxes' centres: the layer is as wide as the boxes.
  box.child(ui::canvas([n, edge, built](QPainter& p, const ui::Rect& r, ui::PaintContext& ctx) {
              const QRectF clip = p.hasClipping() ? p.clipBoundingRect() : QRectF(r.x, r.y, r.w, r.h);
              const ui::Rect visible{static_cast<float>(clip.x()), static_cast<float>(clip.y()),
                                     static_cast<float>(clip.width()), static_cast<float>(clip.height())};
              paint_edges(p, r, n, edge, visible);
              // Compares the boxes built for this frame with the band really being painted. If
              // boxes 0 to 9 were built and the clip reaches box 12, another frame is requested,
              // which can use the bounds recorded by then. An empty band requests nothing.
              const float top = visible.y - r.y;
              const auto wanted = in_view(kFirstTop, kBoxHeight, n + 2, top, top + visible.h);
              if (wanted.first < wanted.second && (wanted.first < built.first || wanted.second > built.second))
                ctx.request_animation_frame();
            })
                .absolute(0, 0, std::nullopt, 0)
                .w(kBoxWidth));
  // k counts boxes, not calls: with three calls, 0 is Entry, 1 to 3 are calls 0 to 2 and 4 is
  // Exit.
  for (std::size_t k = built.first; k < built.second; ++k) {
    if (k == 0) box.child(node_box_static("entry", "Entry", t, kFirstTop));
    else if (k == n + 1) box.child(node_box_static("exit", "Exit", t, kPitch * static_cast<float>(n + 1) + kFirstTop));
    else box.child(call_box(g.calls[k - 1], k - 1, t, state, self));
  }
  // The index lives in the state, not in this graph, so it is checked against n before it is used.
  if (const auto hovered = *state.hovered_call; hovered && *hovered < n) box.child(hover_card(g.calls[*hovered], *hovered, t));
  return box;
}

El canvas_area(const app::FlowGraph& g, const design::Theme& t, const GraphTabState& state,
               const std::weak_ptr<Dashboard>& self) {
  El area = ui::column()
                .id("graph-canvas-scroll")
                .flex1()
                .min_h(0)
                .pad(ui::Edges{kCanvasPadTop, 28, 16, 28})
                .scroll(state.scroll)
                .record_bounds(state.measured->view);
  if (!function_like(g.kind)) return area;
  // The note is an extra row above the chain, which is still added: Entry then leads straight to
  // Exit.
  if (g.calls.empty()) {
    area.child(ui::row().shrink(0).pad(8, 28).child(
        ui::text(QStringLiteral("This function makes no outbound calls.")).font_size(12).color(color(t.ink_muted))));
  }
  return area.child(chain(g, t, state, self));
}

}  // namespace

// The last edge ends at 64n + 88 in paint_edges; the remaining 60 hold the Exit box and the margin
// under it. Three calls give 192 + 148 = 340.
float canvas_height(std::size_t calls) { return kPitch * static_cast<float>(calls) + 148; }

// Lengths are in bytes. Above 30, the text from the last dot is kept, failing that from the second
// colon of the last "::", failing that from the last slash:
// "internal/service/storage/backend.Open" becomes "….Open". The kept part has no length limit of
// its own.
std::string short_qname(std::string_view s) {
  if (s.size() <= 30) return std::string(s);
  std::size_t p = s.rfind('.');
  if (p == std::string_view::npos) {
    const std::size_t colons = s.rfind("::");
    p = colons == std::string_view::npos ? s.rfind('/') : colons + 1;
  }
  // A separator at the very end would leave no name, so such a string keeps its last 28 bytes, as
  // does one without separators. More than 30 are present here, so the subtraction cannot wrap.
  if (p != std::string_view::npos && p + 1 < s.size()) return "\u2026" + std::string(s.substr(p));
  // A cut inside a character moves forward to the next character's start.
  std::size_t from = s.size() - 28;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return "\u2026" + std::string(s.substr(from));
}

QString call_summary(const std::optional<std::string>& doc) {
  const QString summary = tooltip::doc_summary(doc.value_or(""));
  return summary.isEmpty() ? QStringLiteral("No documentation.") : summary;
}

// Finds the half-open range by arithmetic, so the cost does not grow with count. An item that
// merely touches the band's edge is left out. With first_top 24, extent 36, count 10 and a band
// from 100 to 300, lo is floor(40 / 64) + 1 = 1 and hi is ceil(276 / 64) = 5, so items 1 to 4 are
// chosen.
std::pair<std::size_t, std::size_t> in_view(float first_top, float extent, std::size_t count, float top,
                                            float bottom) {
  // Item k meets the band when first_top + 64k < bottom and its end > top.
  const double lo = std::floor((static_cast<double>(top) - first_top - extent) / kPitch) + 1;
  const double hi = std::ceil((static_cast<double>(bottom) - first_top) / kPitch);
  // Clamps while the value is still a double, because converting a negative or oversized one to
  // size_t is undefined.
  const auto clamp = [count](double v) {
    return static_cast<std::size_t>(std::clamp(v, 0.0, static_cast<double>(count)));
  };
  const std::size_t first = clamp(lo), last = clamp(hi);
  return {first, std::max(first, last)};
}

void paint_edges(QPainter& p, const ui::Rect& bounds, std::size_t calls, const QColor& colour,
                 const ui::Rect& visible) {
  const float top = visible.y - bounds.y;
  // Here the items are the gaps: gap s begins where box s ends and is kPitch - kBoxHeight tall.
  // There is one more gap than calls, since Entry and Exit are joined too.
  const auto [first, last] = in_view(kFirstTop + kBoxHeight, kPitch - kBoxHeight, calls + 1, top, top + visible.h);
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  const float x = bounds.x + bounds.w / 2;
  for (std::size_t s = first; s < last; ++s) {
    const float step = kPitch * static_cast<float>(s);
    // The offsets 60 and 24 have to match the bottom of box s and the top of box s + 1. For s = 0
    // the line runs from 60 to 88 with ym at 74.
    const float y0 = bounds.y + step + 60, y1 = bounds.y + kPitch * static_cast<float>(s + 1) + 24;
    const float ym = bounds.y + (step + 60 + kPitch * static_cast<float>(s + 1) + 24) / 2;
    QPainterPath curve(QPointF(x, y0));
    // All four points share one x, so the curve comes out as a straight vertical line.
    curve.cubicTo(QPointF(x, ym), QPointF(x, ym), QPointF(x, y1));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(colour, 1));
    p.drawPath(curve);
    QPolygonF head;
    head << QPointF(x, y1) << QPointF(x - 5, y1 - 5) << QPointF(x + 5, y1 - 5);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(head);
  }
  p.restore();
}

El node_box_static(const std::string& id_prefix, const std::string& label, const design::Theme& t, float top) {
  return ui::row()
      .id(id_prefix + "-node")
      .absolute(0, top, std::nullopt, std::nullopt)
      .w(kBoxWidth)
      .h(kBoxHeight)
      .radius(6)
      .bg(color(t.raised, 0.7f))
      .border(color(t.border))
      .items(Align::Center)
      .justify(Justify::Center)
      .pad(0, 12)
      .font_size(12)
      .family(mono(t))
      .color(color(t.ink_muted))
      .child(ui::text(label));
}

GraphTabState build_state_for(const DataAccess& data, std::int64_t project_id, const std::string& qualified_name,
                              bool auto_selected) {
  GraphTabState state;
  state.auto_selected = auto_selected;
  if (data.graph_for_symbol) {
    // found answers two questions: whether the lookup worked and whether it returned a graph. If
    // either fails, graph stays null and render_graph_tab shows its prompt. The graph moves into a
    // shared const object, so copies of the state share it.
    if (auto found = data.graph_for_symbol(project_id, qualified_name); found && *found)
      state.graph = std::make_shared<const app::FlowGraph>(std::move(**found));
  }
  return state;
}

El render_graph_tab(const GraphTabState& state, const design::Theme& t, std::weak_ptr<Dashboard> self) {
  El outer = ui::column().flex1().clip().bg(color(t.surface));
  if (!state.graph) {
    return outer.child(ui::row()
                           .flex1()
                           .items(Align::Center)
                           .justify(Justify::Center)
                           .pad(0, 32)
                           .child(ui::text(QStringLiteral("Select a function in the outline to view its flow."))
                                      .max_w(560)
                                      .font_size(14)
                                      .line_height(20)
                                      .color(color(t.ink_secondary))));
  }
  const app::FlowGraph& g = *state.graph;
  El column = ui::column().flex1().min_h(0).bg(color(t.surface));
  if (state.auto_selected) {
    column.child(ui::row().h(28).shrink(0).items(Align::Center).pad(0, 28).font_size(11).color(color(t.ink_muted)).child(
        ui::text(QStringLiteral("Showing primary function \u2014 click outline to switch."))));
  }
  column.child(header(g, t));
  column.child(ui::row().h(1).shrink(0).bg(color(t.border)));
  column.child(canvas_area(g, t, state, self));
  return outer.child(column);
}

}  // namespace tavro::desktop::graph_tab
