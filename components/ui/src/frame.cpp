/*
 * Turns an element tree into pixels and into the lists that input is matched against. The
 * constructor lays the tree out; `paint` then walks it parent before child, drawing and appending
 * a hit for each visited node that reacts to the pointer. Event methods walk those hits backwards,
 * so what was painted last is asked first. Until `paint` has run there are no hits or window
 * handlers, and pointer events find nothing. Boundaries paint into a separate layer, so that a
 * failing subtree can be replaced along with the hits and handlers it added.
 */
#include "tavro/ui/frame.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <cmath>
#include <unordered_map>

#include "layout.hpp"
#include "paragraph.hpp"

namespace tavro::ui {
namespace detail {
void record_capture(const std::string& label, const Rect& r);
}

namespace {

QRectF qrect(const Rect& r) { return {r.x, r.y, r.w, r.h}; }

// Decides which nodes enter the hit list. A new pointer-driven style or handler must be added here
// too, or dispatch never sees it. `on_key` is absent because keys go to the root alone.
bool has_pointer_listener(const Node& n) {
  return n.on_click || n.on_press || n.on_move || n.on_wheel || n.scroll ||
         n.style.hover_background || n.style.hover_color || n.style.cursor != Cursor::Inherit;
}

// Icons are rasterised once per picture, size and colour.
QImage tinted_icon(const std::shared_ptr<const QByteArray>& svg, int w, int h, const QColor& colour) {
  thread_local std::unordered_map<std::string, QImage> cache;
  std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(svg.get())) + ':' + std::to_string(w) + 'x' +
                    std::to_string(h) + ':' + std::to_string(colour.rgba());
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // The whole cache is dropped once it holds more than 512 icons; they are rasterised again as
  // they are next painted.
  if (cache.size() > 512) cache.clear();
  QImage img(std::max(w, 1), std::max(h, 1), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is copied into the cache and returned.
    QSvgRenderer renderer(*svg);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, w, h));
    // SourceIn keeps the alpha already drawn and replaces the colour, so the fill tints the
    // strokes and leaves the transparent parts empty.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), colour);
  }
  cache.emplace(std::move(key), img);
  return img;
}

// Keeps the painter's state balanced when painting unwinds.
struct SavedPainter {
  QPainter& p;
  explicit SavedPainter(QPainter& painter) : p(painter) { p.save(); }
  ~SavedPainter() { p.restore(); }
  SavedPainter(const SavedPainter&) = delete;
  SavedPainter& operator=(const SavedPainter&) = delete;
};

}  // namespace

// One paint pass over a frame. It appends to the frame's lists as it goes, so the order of the
// calls here is also the stacking order for events.
struct FramePainter {
  Frame& frame;
  std::optional<QPointF> pointer;

  bool hovered(const Rect& visible) const {
    return pointer && visible.contains(static_cast<float>(pointer->x()), static_cast<float>(pointer->y()));
  }

  void paint(QPainter& p, const std::shared_ptr<Node>& node_ptr, const Rect& clip, const detail::TextCtx& parent) {
    Node& node = *node_ptr;
    const Style& s = node.style;
    // A node outside the clip is skipped with its whole subtree: no hits, and its bounds cell
    // keeps its old value. A zero-size box is still visited, because its children may lie outside
    // its own rectangle.
    if (!node.rect.intersects(clip) && !(node.rect.w == 0 && node.rect.h == 0 && node.kind == Kind::Box)) return;
    const Rect visible = node.rect.intersected(clip);
    if (node.bounds) *node.bounds = node.rect;
    if (!node.capture.empty()) detail::record_capture(node.capture, node.rect);
    // Added before the children are painted, so a child comes later in the list and gets events
    // before its parent.
    if (has_pointer_listener(node)) frame.hits_.push_back({node_ptr, visible});

    detail::TextCtx ctx = detail::inherit(parent, s);
    const bool hover = (s.hover_background || s.hover_color) && hovered(visible);
    // Changing the context rather than this node alone passes the hover colour on to descendants
    // that set no colour themselves.
    if (hover && s.hover_color) ctx.color = *s.hover_color;

    SavedPainter saved(p);
    // Multiplying by the painter's current opacity makes nesting add up: 0.5 inside 0.5 paints at
    // 0.25.
    if (s.opacity < 1) p.setOpacity(p.opacity() * std::max(0.0f, s.opacity));
    const std::optional<QColor>& fill = hover && s.hover_background ? s.hover_background : s.background;
    const QRectF r = qrect(node.rect);
    if (fill) {
      p.setPen(Qt::NoPen);
      p.setBrush(*fill);
      if (s.radius > 0) {
        p.setRenderHint(QPainter::Antialiasing, true);
        p.drawRoundedRect(r, s.radius, s.radius);
      } else {
        p.fillRect(r, *fill);
      }
    }
    if (s.border_color && (s.border.top > 0 || s.border.right > 0 || s.border.bottom > 0 || s.border.left > 0)) {
      const Edges& b = s.border;
      if (s.radius > 0 && b.top == b.right && b.top == b.bottom && b.top == b.left) {
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(*s.border_color, b.top));
        // A pen straddles its path, so the path moves in by half the width to keep the border
        // inside the rectangle. A 2 px border with radius 8 is stroked 1 px in, with radius 7.
        const float half = b.top / 2;
        p.drawRoundedRect(r.adjusted(half, half, -half, -half), std::max(0.0f, s.radius - half),
                          std::max(0.0f, s.radius - half));
      } else {
        const QColor& c = *s.border_color;
        if (b.top > 0) p.fillRect(QRectF(r.x(), r.y(), r.width(), b.top), c);
        if (b.bottom > 0) p.fillRect(QRectF(r.x(), r.bottom() - b.bottom, r.width(), b.bottom), c);
        if (b.left > 0) p.fillRect(QRectF(r.x(), r.y(), b.left, r.height()), c);
        if (b.right > 0) p.fillRect(QRectF(r.right() - b.right, r.y(), b.right, r.height()), c);
      }
    }

    Rect child_clip = clip;
    if (s.clip) {
      // The narrowed clip serves twice: the painter's clip cuts the pixels, while `child_clip`
      // culls children and limits their hit areas, so hidden content cannot be clicked.
      child_clip = visible;
      p.setClipRect(qrect(child_clip), Qt::IntersectClip);
    }

    switch (node.kind) {
      case Kind::Text: paint_text(p, node, ctx); break;
      case Kind::Paragraph: paint_paragraph(p, node, ctx); break;
      case Kind::Icon:
        if (node.svg && node.rect.w >= 1 && node.rect.h >= 1) {
          const auto w = static_cast<int>(std::lround(node.rect.w)), h = static_cast<int>(std::lround(node.rect.h));
          p.drawImage(QPointF(node.rect.x, node.rect.y), tinted_icon(node.svg, w, h, ctx.color));
        }
        break;
      case Kind::Image: p.drawImage(r, node.image); break;
      case Kind::Canvas:
        if (node.paint) {
          p.setClipRect(qrect(visible), Qt::IntersectClip);
          PaintContext pc{&frame.window_handlers_, &frame.wants_frame_, &frame.frame_due_in_,
                          [this, visible](const Rect& area, Cursor cursor) {
                            // A node with no listener: it only shapes the pointer.
                            auto shape = std::make_shared<Node>();
                            shape->style.cursor = cursor;
                            // Appended after the canvas's own hit, so this area's cursor wins over
                            // the canvas's; cutting it to `visible` keeps it from acting outside
                            // what is shown.
                            frame.hits_.push_back({std::move(shape), area.intersected(visible)});
                          }};
          node.paint(p, node.rect, pc);
        }
        break;
      case Kind::Boundary: paint_boundary(p, node, child_clip, ctx); break;
      case Kind::Box:
      case Kind::List:
        for (const auto& c : node.children) paint(p, c, child_clip, ctx);
        break;
    }
  }

  void paint_text(QPainter& p, const Node& node, const detail::TextCtx& ctx) {
    if (node.text.isEmpty() || node.rect.w <= 0) return;
    QFont font = detail::font_for(ctx);
    if (node.style.underline || node.style.strike) {
      font.setUnderline(node.style.underline);
      font.setStrikeOut(node.style.strike);
    }
    p.setFont(font);
    p.setPen(ctx.color);
    // One left-to-right paragraph: a leading mark keeps a name that starts
    // with Hebrew or Arabic from turning the whole line around.
    const QString shown = QChar(0x200E) + detail::elided(ctx, node.text, node.rect.w);
    const float line = ctx.line_height;
    const float top = node.rect.y + std::max(0.0f, (node.rect.h - line) / 2);
    const float asc = detail::ascent(ctx), desc = detail::descent(ctx);
    // Centres the font's ascent and descent in the line: with a line of 20, ascent 14 and descent
    // 4, the baseline is 1 + 14 = 15 px below `top`.
    const float baseline = top + (line - (asc + desc)) / 2 + asc;
    p.drawText(QPointF(node.rect.x, std::round(baseline)), shown);
  }

  // The lines measured for this width, under the backgrounds of the texts
  // that have one.
  void paint_paragraph(QPainter& p, const Node& node, const detail::TextCtx& ctx) {
    const Edges e{node.style.padding.top + node.style.border.top, node.style.padding.right + node.style.border.right,
                  node.style.padding.bottom + node.style.border.bottom,
                  node.style.padding.left + node.style.border.left};
    const float width = std::max(0.0f, node.rect.w - e.left - e.right);
    if (width <= 0) return;
    const auto lines = detail::paragraph_lines(node, ctx, width);
    const QPointF origin(node.rect.x + e.left, node.rect.y + e.top);
    for (const auto& fill : lines->fills) {
      for (int i = 0; i < lines->layout.lineCount(); ++i) {
        const QTextLine line = lines->layout.lineAt(i);
        const int from = std::max(fill.start, line.textStart());
        // Cuts the fill to the part on this line. A fill over characters 5 to 12 with a break at 8
        // gives 5..8 on the first line and 8..12 on the next; lines it does not touch give an
        // empty range.
        const int to = std::min(fill.start + fill.length, line.textStart() + line.textLength());
        if (from >= to) continue;
        const qreal x1 = line.cursorToX(from), x2 = line.cursorToX(to);
        const QRectF box(origin.x() + x1, origin.y() + static_cast<qreal>(i) * lines->line_height, x2 - x1,
                         lines->line_height);
        p.setPen(Qt::NoPen);
        p.setBrush(fill.colour);
        p.setRenderHint(QPainter::Antialiasing, fill.radius > 0);
        p.drawRoundedRect(box, fill.radius, fill.radius);
      }
    }
    p.setPen(ctx.color);
    lines->layout.draw(&p, origin);
  }

  // The subtree is painted into a layer first and shown only when it painted
  // whole, so a failure part-way leaves no half-drawn pixels behind the
  // fallback. A raster layer, not a recorded picture: recording serialises
  // every glyph run, which costs more than drawing it.
  void paint_boundary(QPainter& p, Node& node, const Rect& clip, const detail::TextCtx& ctx) {
    // These marks record where the subtree's entries begin. Nested boundaries work the same way,
    // as an inner one only cuts back to its own, later marks.
    const std::size_t hits_before = frame.hits_.size();
    const std::size_t handlers_before = frame.window_handlers_.size();
    const Rect area = node.rect.intersected(clip);
    std::exception_ptr failure;
    QImage layer;
    if (area.w >= 1 && area.h >= 1) {
      const qreal ratio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
      // The layer has device pixels, so it stays sharp on dense screens: 100.5 px at ratio 2 needs
      // 201 pixels. Rounding up keeps the last partial pixel.
      layer = QImage(static_cast<int>(std::ceil(area.w * ratio)), static_cast<int>(std::ceil(area.h * ratio)),
                     QImage::Format_ARGB32_Premultiplied);
      layer.setDevicePixelRatio(ratio);
      layer.fill(Qt::transparent);
      QPainter recorder(&layer);
      recorder.setRenderHints(p.renderHints());
      // Nodes keep their frame coordinates, and only the drawing shifts: with the area at x = 40,
      // a node at x = 45 lands at 5 in the layer. Hits recorded meanwhile therefore need no
      // correction.
      recorder.translate(-area.x, -area.y);
      try {
        paint(recorder, node.children.front(), area, ctx);
      } catch (...) {
        failure = std::current_exception();
      }
      recorder.end();
    } else {
      // An area under one pixel gets no layer, but the subtree is still painted for its side
      // effects, such as recorded bounds, and its failures are still caught.
      try {
        paint(p, node.children.front(), clip, ctx);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (!failure) {
      if (!layer.isNull()) p.drawImage(QPointF(area.x, area.y), layer);
      return;
    }
    // Forgets what the failed subtree registered, so events cannot reach elements that are not on
    // screen.
    frame.hits_.resize(hits_before);
    frame.window_handlers_.resize(handlers_before);
    // The fallback takes the child's place in the tree, so `find` sees it as well. It was not part
    // of the first layout and must be laid out before painting. A throw from here on leaves this
    // boundary.
    node.children.assign(1, node.on_failure(failure));
    detail::layout(*node.children.front(), node.rect, ctx);
    paint(p, node.children.front(), clip, ctx);
  }
};

Frame::Frame(El root, FrameInput input) : root_(std::move(root)), input_(input) {
  // Layout and `paint` start from the same default text context and the same frame size, so texts
  // are painted with the settings they were measured with.
  detail::layout(*root_.node(), {0, 0, input_.width, input_.height}, detail::TextCtx{});
}

void Frame::paint(QPainter& painter) {
  // Painting the same frame again must start from empty lists, or each handler would run once per
  // paint.
  hits_.clear();
  window_handlers_.clear();
  wants_frame_ = false;
  frame_due_in_.reset();
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  FramePainter fp{*this, input_.pointer};
  fp.paint(painter, root_.node(), {0, 0, input_.width, input_.height}, detail::TextCtx{});
}

bool Frame::run_window(WindowMouse kind, PointerEvent& event) {
  // Handlers may register nothing new while running: the list is copied.
  const auto handlers = window_handlers_;
  // A handler that stops the event does not keep the other window handlers from running; it only
  // keeps the event from the elements dispatched to afterwards.
  for (const auto& h : handlers)
    if (h.kind == kind) h.handler(event);
  return event.redraw;
}

// Calls the handler named by `which` on the hits under the point, topmost first, until one stops
// the event. Without a stop, elements beneath get it too. The copied hits share ownership of their
// nodes, which keeps a running handler's node alive.
bool Frame::dispatch(float x, float y, PointerEvent& event, PointerHandler Node::*which,
                     const std::optional<QPointF>& also_inside) {
  // Hits are copied: a handler may change what the next frame draws, never this list.
  const auto hits = hits_;
  for (auto it = hits.rbegin(); it != hits.rend() && !event.stopped; ++it) {
    const Node& n = *it->node;
    if (!(n.*which) || !it->visible.contains(x, y)) continue;
    if (also_inside && !it->visible.contains(static_cast<float>(also_inside->x()), static_cast<float>(also_inside->y())))
      continue;
    (n.*which)(event);
  }
  return event.redraw;
}

bool Frame::press(float x, float y, bool command) {
  PointerEvent event{.x = x, .y = y, .command = command, .left_held = true};
  run_window(WindowMouse::Press, event);
  return dispatch(x, y, event, &Node::on_press);
}

bool Frame::move(float x, float y, bool left_held) {
  PointerEvent event{.x = x, .y = y, .left_held = left_held};
  run_window(WindowMouse::Move, event);
  dispatch(x, y, event, &Node::on_move);
  return event.redraw;
}

bool Frame::release(float x, float y, std::optional<QPointF> pressed_at) {
  PointerEvent event{.x = x, .y = y};
  run_window(WindowMouse::Release, event);
  // With no press position there is no click, and only the window handlers hear of the release.
  if (pressed_at) dispatch(x, y, event, &Node::on_click, pressed_at);
  return event.redraw;
}

bool Frame::wheel(float x, float y, float dy, bool command) {
  PointerEvent event{.x = x, .y = y, .dy = dy, .command = command};
  dispatch(x, y, event, &Node::on_wheel);
  // Only `prevent_default` holds back the scrolling below; a handler that merely stops the event
  // still lets the content scroll.
  if (event.default_prevented) return event.redraw;
  for (auto it = hits_.rbegin(); it != hits_.rend(); ++it) {
    Node& n = *it->node;
    if (!n.scroll || !it->visible.contains(x, y)) continue;
    ScrollHandle& h = *n.scroll;
    // Only a box laid out as a row scrolls sideways; lists and columns use the vertical offset.
    const bool horizontal = n.kind == Kind::Box && n.style.axis == Axis::Row;
    float& offset = horizontal ? h.x : h.y;
    const float largest = horizontal ? h.max_x : h.max_y;
    // Offsets run from -largest to 0. With a largest of 100, an offset of -40 and dy of 60 stops
    // at 0, while dy of -80 stops at -100.
    const float next = std::clamp(offset + dy, -largest, 0.0f);
    if (next != offset) {
      offset = next;
      event.redraw = true;
    }
    // The topmost scroller under the pointer takes the wheel even when it is already at its end,
    // so an outer one does not move in its place.
    break;
  }
  return event.redraw;
}

bool Frame::key(const KeyEvent& event) {
  const auto& root = root_.node();
  return root && root->on_key && root->on_key(event);
}

namespace {
const Node* find_in(const Node& n, std::string_view id) {
  // Searches depth first, so when an id occurs twice the first in tree order is returned.
  if (n.id == id) return &n;
  for (const auto& c : n.children)
    if (const Node* found = find_in(*c, id)) return found;
  return nullptr;
}
}  // namespace

const Node* Frame::find(std::string_view id) const { return root_.node() ? find_in(*root_.node(), id) : nullptr; }

bool Frame::hover_changes(QPointF from, QPointF to) const {
  for (const auto& h : hits_) {
    if (!h.node->style.hover_background && !h.node->style.hover_color) continue;
    // Tests the clipped areas of the last paint, as painting does for hover. Moving within one
    // such element gives false; crossing its edge gives true.
    const bool a = h.visible.contains(static_cast<float>(from.x()), static_cast<float>(from.y()));
    const bool b = h.visible.contains(static_cast<float>(to.x()), static_cast<float>(to.y()));
    if (a != b) return true;
  }
  return false;
}

Cursor Frame::cursor_at(float x, float y) const {
  for (auto it = hits_.rbegin(); it != hits_.rend(); ++it)
    if (it->node->style.cursor != Cursor::Inherit && it->visible.contains(x, y)) return it->node->style.cursor;
  return Cursor::Arrow;
}

QImage render_image(const El& root, int width, int height, std::optional<QPointF> pointer) {
  QImage img(width, height, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  // The frame shares its nodes with `root`, so layout results are written into the caller's tree.
  Frame frame(root, {static_cast<float>(width), static_cast<float>(height), pointer});
  QPainter p(&img);
  frame.paint(p);
  return img;
}

}  // namespace tavro::ui
