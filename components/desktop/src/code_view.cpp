// Drawing the Code tab: axis chips or the Markdown toggle, the error card,
// and the body: a message, the rendered document, or the text view with line
// numbers, call markers, highlighted runs, heat and its own scroll bar.

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "tavro/desktop/code_tab.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/listeners.hpp"
#include "tavro/markdown/render.hpp"
#include "tavro/ui/text.hpp"
#include "fonts.hpp"

namespace tavro::desktop::code_tab {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;
using Weak = std::weak_ptr<Dashboard>;

// Row height at zoom 1; text_view multiplies it by the zoom.
constexpr float kRow = 20;
// Indexed by axis number, so the order must match the cases of axis_color.
constexpr const char* kAxisLabels[] = {"Off", "Combined", "Complexity", "Coupling", "Churn", "Side Effects", "Ambiguity"};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Wraps an action as a pointer handler that holds the dashboard only weakly: an element that
// outlives it does nothing when clicked. The locked pointer keeps the dashboard alive while f
// runs, and the redraw is requested after f has changed it.
template <class F>
ui::PointerHandler act(const Weak& weak, F f) {
  return [weak, f](ui::PointerEvent& e) {
    if (auto d = weak.lock()) {
      f(*d);
      e.request_redraw();
    }
  };
}

El axis_pills(const CodeTabState& state, const design::Theme& t, const Weak& self) {
  El bar = ui::row().h(40).shrink(0).items(Align::Center).gap(8).pad(0, 28).bg(color(t.surface));
  // Drawing order, not numbering: "Off" is axis 0 but stands last.
  static constexpr std::uint8_t kOrder[] = {1, 2, 3, 4, 5, 6, 0};
  for (const std::uint8_t axis : kOrder) {
    const std::string label = kAxisLabels[axis];
    const QColor c = axis_color(axis, t);
    El chip = ui::row()
                  .id(lower("code-axis-" + label))
                  .capture("PILL-" + label)
                  .pointer_cursor()
                  .h(24)
                  .pad(0, 12)
                  .items(Align::Center)
                  .gap(8)
                  .radius(6)
                  .font_size(12)
                  .on_click(act(self, [axis](Dashboard& d) { d.set_code_axis(axis); }))
                  .child(ui::row().size(8).shrink(0).radius(9999).bg(c))
                  .child(ui::text(label).shrink(0));
    // The chosen chip is tinted with its own axis colour, the fill fainter than the edge, and gets
    // no hover colour.
    if (axis == state.axis) {
      QColor fill = c, edge = c;
      fill.setAlphaF(0.16f);
      edge.setAlphaF(0.55f);
      chip.bg(fill).border(edge).color(color(t.ink)).weight(600);
    } else {
      chip.bg(color(t.surface)).border(color(t.border)).color(color(t.ink, 0.78f)).hover_bg(color(t.hover));
    }
    bar.child(chip);
  }
  return bar;
}

// The button names the view a click leads to, not the one on screen: while the source is shown it
// reads "View: Rendered".
El md_toggle(const CodeTabState& state, const design::Theme& t, bool show_source, const Weak& self) {
  std::string id = state.preview->path;
  // Only the element id is flattened, "/p/a.md" becoming "_p_a.md"; the click handler needs the
  // real path, kept in full.
  std::replace(id.begin(), id.end(), '/', '_');
  const std::string full = state.preview->path;
  return ui::row()
      .h(40)
      .shrink(0)
      .items(Align::Center)
      .justify(Justify::End)
      .pad(0, 16)
      .bg(color(t.surface))
      .child(ui::row()
                 .id("md-view-source-toggle-" + id)
                 .pointer_cursor()
                 .h(24)
                 .pad(0, 12)
                 .items(Align::Center)
                 .gap(8)
                 .radius(6)
                 .border(color(t.border))
                 .bg(color(t.surface))
                 .hover_bg(color(t.hover))
                 .font_size(12)
                 .color(color(t.ink_secondary))
                 .on_click(act(self, [full](Dashboard& d) { d.md_view_source_toggle(full); }))
                 .child(ui::text(std::string("View: ") + (show_source ? "Rendered" : "Source")).shrink(0)));
}

// The heading is fixed; the line below it is the message that build_state or refresh_for_axis
// stored. The card sits above the preview and does not replace it.
El error_card(const std::string& message, const design::Theme& t) {
  return ui::row().shrink(0).pad(8, 16).child(ui::column()
                                                  .max_w(560)
                                                  .gap(4)
                                                  .radius(6)
                                                  .pad(8, 12)
                                                  .bg(color(t.red, 0.1f))
                                                  .child(ui::text(QStringLiteral("Index data failed to load."))
                                                             .font_size(11.5f)
                                                             .color(color(t.ink_secondary)))
                                                  .child(ui::text(message).font_size(12).color(color(t.ink_muted))));
}

// Centred notice used in place of the text; the detail, when present, is a second, fainter line
// such as the system's error text.
El message(const design::Theme& t, const std::string& text, const std::optional<std::string>& detail) {
  El col = ui::column().max_w(560).gap(8).child(ui::text(text).font_size(13).color(color(t.ink_secondary)));
  if (detail) col.child(ui::text(*detail).font_size(12).color(color(t.ink_muted)));
  return ui::row().flex1().items(Align::Center).justify(Justify::Center).pad(0, 32).child(col);
}

// The highlighted runs of one line: spans are in text order and cover it,
// so the line's first span is found by its end.
El code_runs(const FilePreview& p, std::size_t line, const design::Theme& theme) {
  const auto [start, end] = p.line_range(line);
  const std::string& text = *p.text;
  auto piece = [&](std::uint64_t a, std::uint64_t b) {
    return QString::fromUtf8(text.data() + a, static_cast<qsizetype>(b - a));
  };
  El runs = ui::row().items(Align::Center).shrink(0);
  // Picks the first span that ends after the line starts, so a block comment opened on an earlier
  // line still colours this one. With spans [0,4), [4,20), [20,25) and a line starting at 10, that
  // is the second.
  auto first = std::upper_bound(p.spans.begin(), p.spans.end(), start,
                                [](std::uint64_t s, const highlight::HighlightSpan& span) { return s < span.end; });
  // Everything before this offset is already in a run; text between it and the next coloured span
  // is still owed.
  std::uint64_t at = start;
  bool coloured = false;
  for (auto it = first; it != p.spans.end() && it->start < end; ++it) {
    // Skipping uncoloured spans loses no text: the offset stays put, so their bytes are drawn with
    // the plain piece before the next run or after the loop.
    if (it->kind == highlight::HighlightKind::None || it->end <= it->start) continue;
    // A span may reach over several lines; only its part on this line is drawn.
    const std::uint64_t a = std::max(it->start, start), b = std::min(it->end, end);
    if (a >= b) continue;
    if (a > at) runs.child(ui::text(piece(at, a)).shrink(0));
    El run = ui::text(piece(a, b)).shrink(0);
    // A zero word means the theme has no colour for this kind, and the run takes the colour of its
    // row.
    if (const std::uint32_t word = theme.syntax_colour(static_cast<std::uint8_t>(it->kind))) run.color(color(word));
    runs.child(run);
    coloured = true;
    at = b;
  }
  // A line with no coloured run becomes one text element; this also covers empty lines and files
  // without a known language.
  if (!coloured) return ui::text(piece(start, end)).flex1();
  if (at < end) runs.child(ui::text(piece(at, end)).shrink(0));
  return runs;
}

// Thumb length follows the visible share of the content, its position the scrolled share. With
// 1000 rows of 20, and both viewport and track 600 high, the share 0.03 is raised to 0.05, giving
// a thumb of 30; halfway through the scroll its top lies 285 below the top of the track.
void paint_code_scrollbar(QPainter& p, const ui::Rect& track, const QColor& colour, std::size_t lines, float row,
                          float scrolled, float viewport) {
  if (viewport <= 0 || track.w <= 0 || lines == 0 || track.h <= 0) return;
  const float content = row * static_cast<float>(lines);
  const float most = std::max(content - viewport, 0.0f);
  // Content that fits needs no thumb, and returning here also keeps the division by most away from
  // zero.
  if (!(content > 0) || !(most > 1.1920929e-7f)) return;
  // The minimum of 24 is applied before the track height, so on a very short track the thumb fills
  // it and does not stick out.
  const float t = std::min(std::max(track.h * std::min(std::max(viewport / content, 0.05f), 1.0f), 24.0f), track.h);
  const float top = track.y + std::min(std::max(scrolled / most, 0.0f), 1.0f) * std::max(track.h - t, 0.0f);
  QColor fill = colour;
  fill.setAlphaF(0.35f);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  const float r = std::min(t, track.w) / 2;
  p.drawRoundedRect(QRectF(track.x, top, track.w, t), r, r);
}

// Builds rows on demand through a callback that holds copies and shared pointers, not references
// into the state, so it can run after this function has returned. Numbers, markers and code share
// one row height, which uniform_list also needs to place the rows.
El text_view(const CodeTabState& state, const FilePreview& p, const design::Theme& t, const Weak& self) {
  const float z = std::clamp(state.zoom, 0.5f, 1.8f);
  const float row_h = kRow * z;
  const std::size_t n = p.line_count();
  // Measured at the font size the numbers are drawn with, so the column grows with the zoom.
  const float numbers_w = line_number_width(n, 11 * z);
  const auto scores = state.line_scores;
  const auto calls = state.calls_by_line;
  const std::uint8_t axis = state.axis;
  const QColor marker = axis_color(axis, t);
  // p is usually the state's own preview and is then shared. A Markdown file reloaded from disk is
  // a different object and gets copied; its text is behind a shared pointer, so only the tables
  // are duplicated.
  const auto preview = state.preview.get() == &p ? state.preview : std::make_shared<const FilePreview>(p);
  const design::Theme theme = t;
  auto row = [=](std::size_t i) {
    // Calls are keyed by one-based line numbers, while rows count from 0.
    const auto line = static_cast<std::uint32_t>(std::min<std::size_t>(i + 1, 4294967295u));
    El numbers = ui::row()
                     .w(numbers_w)
                     .h(row_h)
                     .shrink(0)
                     .bg(color(theme.panel))
                     .pad(ui::Edges{0, 8, 0, 0})
                     .items(Align::Center)
                     .justify(Justify::End)
                     .family(mono())
                     .font_size(11 * z)
                     .color(color(theme.ink_muted))
                     .child(ui::text(QString::number(static_cast<qulonglong>(i) + 1)).shrink(0));
    El markers = ui::row().w(20).h(row_h).shrink(0).bg(color(theme.panel)).items(Align::Center).justify(Justify::Center);
    if (auto it = calls->find(line); it != calls->end() && !it->second.empty()) {
      // A line may hold several calls; the marker leads to the first of them.
      const std::string callee = it->second.front();
      markers.child(ui::text(QStringLiteral("\u203a"))
                        .id("call-marker-" + std::to_string(line))
                        .pointer_cursor()
                        .shrink(0)
                        .font_size(12 * z)
                        .color(marker)
                        .hover_color(color(theme.ink))
                        .on_click(act(self, [callee](Dashboard& d) { d.navigate_to(callee); })));
    }
    El code = ui::row()
                  .flex1()
                  .h(row_h)
                  .clip()
                  .pad(0, 12)
                  .items(Align::Center)
                  .family(mono())
                  .font_size(14 * z)
                  .color(color(theme.ink))
                  .child(code_runs(*preview, i, theme));
    // Lines beyond the end of the scores get 0, which heat_color turns fully transparent. An empty
    // list, as left by a failed refresh, skips the heat altogether.
    if (!scores->empty() && axis != 0) code.bg(heat_color(axis, i < scores->size() ? (*scores)[i] : 0.0f, theme));
    return ui::row().h(row_h).child(numbers).child(markers).child(code);
  };
  El list = ui::uniform_list(n, row_h, row, state.scroll)
                .id("file-code-scroll")
                .flex1()
                .min_h(0)
                .bg(color(t.surface))
                .on_wheel(listeners::code_zoom_wheel(self));
  const auto scroll = state.scroll;
  const auto cells = state.scrollbar;
  const QColor muted = color(t.ink_muted);
  El track = ui::canvas([=](QPainter& painter, const ui::Rect& r, ui::PaintContext&) {
               // Each paint records where the track lies, because the press handler gets only a
               // pointer position and has to turn it into a share of this height.
               cells->top = r.y;
               // The handler divides by this height, but by 1 at the least, so a press on a flat
               // track can't divide by zero.
               cells->height = r.h;
               paint_code_scrollbar(painter, r, muted, n, row_h, -scroll->y, r.h);
             })
                 .absolute(std::nullopt, 0, 2, 0)
                 .w(6)
                 .pointer_cursor()
                 .on_press([self, scroll, cells, n, row_h](ui::PointerEvent& e) {
                   const float r = std::clamp((e.y - cells->top) / std::max(cells->height, 1.0f), 0.0f, 1.0f);
                   float distance = 0;
                   // With a known scroll range the press maps straight onto it. Otherwise the
                   // distance comes from whole rows: halfway down 100 rows of 20 gives row 50 and
                   // a distance of 1000, and the very bottom is held to row 99.
                   if (scroll->max_y > 0) distance = scroll->max_y * r;
                   else if (n > 0)
                     distance = row_h * static_cast<float>(std::min<std::size_t>(
                                            static_cast<std::size_t>(std::floor(r * static_cast<float>(n))), n - 1));
                   scroll->x = 0;
                   // Scroll offsets are negative when moved down, which is also why the painter
                   // above gets -scroll->y.
                   scroll->y = -distance;
                   e.stop();
                   e.request_redraw();
                 });
  return ui::column().flex1().min_h(0).clip().child(list).child(track);
}

// p is the preview to show, which for Markdown may be newer than state.preview; only the Text kind
// goes on to text_view.
El body(const CodeTabState& state, const FilePreview& p, const design::Theme& t, const Weak& self) {
  switch (p.kind) {
    case FileKind::Empty:
      return ui::row().flex1().items(Align::Center).justify(Justify::Center).font_size(13).color(color(t.ink_muted)).child(
          ui::text(QStringLiteral("(empty file)")).shrink(0));
    case FileKind::Binary:
      return message(t, "This is a binary file \u2014 tavro can only preview text.", std::nullopt);
    case FileKind::Unreadable:
      return message(t, "Couldn't read this file. Check that you have permission.", p.error);
    case FileKind::TooLarge:
      // The limit in this sentence is fixed text, so a change to kPreviewLimit has to be repeated
      // here.
      return message(t, "This file is " + size_text(p.size) +
                            " \u2014 tavro previews files up to 5 MB. Open it in your editor instead.",
                     std::nullopt);
    case FileKind::Text: break;
  }
  return text_view(state, p, t, self);
}

}  // namespace

// Starts from 32, or 40 from 10000 lines on, and widens when the largest number needs more: a
// measured width of 37.2 gives 38 + 8 = 46. The 8 matches the right padding of the numbers in
// text_view.
float line_number_width(std::size_t lines, float font_size) {
  const float base = lines >= 10000 ? 40.0f : 32.0f;
  const float widest =
      ui::text_width({.family = mono(), .size = font_size}, QString::number(static_cast<qulonglong>(lines)));
  return std::max(base, std::ceil(widest) + 8);
}

ui::El render_code_tab(const CodeTabState& state, const design::Theme& t, bool show_source,
                       markdown::mermaid::MermaidCache& diagrams, Weak self) {
  El tab = ui::column().flex1().clip().bg(color(t.surface));
  const bool md = is_markdown(state.preview->path);
  // Markdown is compared with the disk on every render, so outside edits show up; other files keep
  // the preview loaded with the state.
  const auto shown = md ? current_markdown(state) : state.preview;
  tab.child(md ? md_toggle(state, t, show_source, self) : axis_pills(state, t, self));
  if (state.error) tab.child(error_card(*state.error, t));
  tab.child(ui::row().h(1).shrink(0).bg(color(t.border)));
  // If the renderer gives no document, control falls through to the source view, so the text can
  // still be read.
  if (md && !show_source && shown->kind == FileKind::Text) {
    if (auto doc = markdown::render(*shown->text, t, diagrams)) {
      tab.child(ui::column().id("md-rendered-scroll").flex1().min_h(0).bg(color(t.surface)).scroll(state.scroll).child(*doc));
      return tab;
    }
  }
  tab.child(body(state, *shown, t, self));
  return tab;
}

}  // namespace tavro::desktop::code_tab
