#pragma once
// The element tree the desktop draws with: every frame builds a fresh tree of
// boxes, texts, icons, images and canvases, lays it out as rows and columns
// (flex), paints it with QPainter and routes pointer and key events to the
// listeners of the elements under the pointer.

#include <QColor>
#include <QImage>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QPainter;

namespace tavro::ui {

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;

  bool contains(float px, float py) const { return px >= x && px <= x + w && py >= y && py <= y + h; }
  bool intersects(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
  Rect intersected(const Rect& o) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  friend bool operator==(const Edges&, const Edges&) = default;
};

enum class Axis : std::uint8_t { Row, Column };
enum class Align : std::uint8_t { Start, Center, End, Stretch };
enum class Justify : std::uint8_t { Start, Center, End, SpaceBetween };
// The pointer's shape over an element; `Inherit` takes what lies beneath.
enum class Cursor : std::uint8_t { Inherit, Arrow, PointingHand };

// Pointer events carry window coordinates; `dy` is the wheel's vertical
// movement in pixels (positive: away from the user).
struct PointerEvent {
  float x = 0, y = 0;
  float dy = 0;
  bool command = false;  // Control or Meta held
  bool left_held = false;
  bool stopped = false;
  bool default_prevented = false;
  bool redraw = false;

  void stop() { stopped = true; }
  void prevent_default() { default_prevented = true; }
  void request_redraw() { redraw = true; }
};

struct KeyEvent {
  std::string key = {};             // "escape", "enter", "k", "?", ...
  std::optional<std::string> text = {};  // what the key types, UTF-8
  bool control = false, alt = false, shift = false, platform = false, function = false;
};

using PointerHandler = std::function<void(PointerEvent&)>;
// Returns true when the key was consumed (the window then redraws).
using KeyHandler = std::function<bool(const KeyEvent&)>;

// A scroll position shared between frames. Offsets are zero or negative:
// y = -40 shows the content from 40 px down.
struct ScrollHandle {
  float x = 0, y = 0;
  float max_x = 0, max_y = 0;  // largest offsets, as laid out last
};

// Painted bounds recorded by an element while painting, read by listeners.
using BoundsCell = std::shared_ptr<std::optional<Rect>>;
inline BoundsCell new_bounds_cell() { return std::make_shared<std::optional<Rect>>(); }

// Move handlers see every pointer move, with or without a button held.
enum class WindowMouse : std::uint8_t { Press, Move, Release };
struct WindowHandler {
  WindowMouse kind;
  PointerHandler handler;
};

// What a canvas may do while it paints besides drawing.
struct PaintContext {
  std::vector<WindowHandler>* window_handlers = nullptr;
  bool* wants_frame = nullptr;
  std::optional<float>* frame_due_in = nullptr;
  std::function<void(const Rect&, Cursor)> cursor_area_sink = {};
  void on_window_mouse(WindowMouse kind, PointerHandler handler) const {
    if (window_handlers) window_handlers->push_back({kind, std::move(handler)});
  }
  // Asks for another frame soon, for an animation still running.
  void request_animation_frame() const {
    if (wants_frame) *wants_frame = true;
  }
  // Asks for one frame once `seconds` have passed, for a change due then
  // (a fade that starts after a hold) with nothing to draw until it.
  void request_frame_in(float seconds) const {
    if (frame_due_in && (!*frame_due_in || seconds < **frame_due_in)) *frame_due_in = std::max(seconds, 0.0f);
  }
  // Gives the pointer `cursor` over `area`, above what was painted before.
  void cursor_area(const Rect& area, Cursor cursor) const {
    if (cursor_area_sink) cursor_area_sink(area, cursor);
  }
};
using CanvasPaint = std::function<void(QPainter&, const Rect&, PaintContext&)>;

struct Style {
  Axis axis = Axis::Row;
  float gap = 0;
  Edges padding;
  float grow = 0, shrink = 1;
  std::optional<float> basis, width, height, min_width, max_width, min_height, max_height;
  Align align_items = Align::Stretch;
  Justify justify = Justify::Start;
  std::optional<QColor> background, hover_background;
  std::optional<QColor> border_color;
  Edges border;
  float radius = 0;
  float opacity = 1;
  Cursor cursor = Cursor::Inherit;
  bool clip = false;
  bool absolute = false;
  std::optional<float> left, top, right, bottom;  // insets of an absolute element
  bool keep_inside = false;  // an absolute element moved back inside its container when it overflows
  // Text settings, inherited by descendants that do not set their own.
  std::optional<QColor> color, hover_color;
  std::optional<float> font_size, line_height;
  std::optional<int> weight;
  std::optional<QString> family;
  // Lines through or under a text's glyphs (not inherited).
  bool underline = false, strike = false;
};

enum class Kind : std::uint8_t { Box, Text, Icon, Image, Canvas, List, Boundary, Paragraph };

struct Node;
// Turns a failure inside a boundary's subtree into the element shown instead.
using FailureView = std::function<std::shared_ptr<Node>(std::exception_ptr)>;

struct Node {
  Kind kind = Kind::Box;
  Style style;
  std::string id;       // element id, for listeners and tests
  std::string capture;  // bounds-capture label; painted bounds go to the map
  std::vector<std::shared_ptr<Node>> children;
  QString text;
  std::shared_ptr<const QByteArray> svg;
  QImage image;
  CanvasPaint paint;
  // Uniform list: only the rows inside the viewport are built.
  float row_height = 0;
  std::size_t row_count = 0;
  std::function<std::shared_ptr<Node>(std::size_t)> row;
  std::shared_ptr<ScrollHandle> scroll;
  FailureView on_failure;
  BoundsCell bounds;
  PointerHandler on_click, on_press, on_move, on_wheel;
  KeyHandler on_key;

  // Filled by layout.
  Rect rect;
  std::optional<std::pair<float, float>> measured;
  bool wraps = false;  // a paragraph lies inside: the height follows the width
  std::optional<std::pair<float, float>> height_at;  // the last (width, height) asked
};

// A handle with chainable setters; copies share the node.
class El {
 public:
  El() : node_(std::make_shared<Node>()) {}
  explicit El(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  const std::shared_ptr<Node>& node() const { return node_; }
  Node* operator->() const { return node_.get(); }

  El& id(std::string v) { node_->id = std::move(v); return *this; }
  El& capture(std::string v) { node_->capture = std::move(v); return *this; }
  El& gap(float v) { node_->style.gap = v; return *this; }
  El& pad(float all) { node_->style.padding = {all, all, all, all}; return *this; }
  El& pad(float vertical, float horizontal) { node_->style.padding = {vertical, horizontal, vertical, horizontal}; return *this; }
  El& pad(Edges e) { node_->style.padding = e; return *this; }
  El& w(float v) { node_->style.width = v; return *this; }
  El& h(float v) { node_->style.height = v; return *this; }
  El& size(float v) { return w(v).h(v); }
  El& min_w(float v) { node_->style.min_width = v; return *this; }
  El& max_w(float v) { node_->style.max_width = v; return *this; }
  El& min_h(float v) { node_->style.min_height = v; return *this; }
  El& max_h(float v) { node_->style.max_height = v; return *this; }
  El& grow(float v = 1) { node_->style.grow = v; return *this; }
  El& shrink(float v) { node_->style.shrink = v; return *this; }
  El& basis(float v) { node_->style.basis = v; return *this; }
  El& flex1() { return grow(1).shrink(1).basis(0); }
  El& items(Align a) { node_->style.align_items = a; return *this; }
  El& justify(Justify j) { node_->style.justify = j; return *this; }
  El& bg(QColor c) { node_->style.background = c; return *this; }
  El& hover_bg(QColor c) { node_->style.hover_background = c; return *this; }
  El& border(QColor c, Edges e) { node_->style.border_color = c; node_->style.border = e; return *this; }
  El& border(QColor c, float all = 1) { return border(c, Edges{all, all, all, all}); }
  El& radius(float v) { node_->style.radius = v; return *this; }
  El& opacity(float v) { node_->style.opacity = v; return *this; }
  El& clip() { node_->style.clip = true; return *this; }
  El& cursor(Cursor c) { node_->style.cursor = c; return *this; }
  El& pointer_cursor() { return cursor(Cursor::PointingHand); }
  El& absolute(std::optional<float> left, std::optional<float> top, std::optional<float> right,
               std::optional<float> bottom) {
    node_->style.absolute = true;
    node_->style.left = left; node_->style.top = top; node_->style.right = right; node_->style.bottom = bottom;
    return *this;
  }
  // An absolute element that would reach past its container's bottom or
  // right edge moves up or left just enough to fit (never past the top or
  // left edge): a card placed beside a row near the window's edge.
  El& keep_inside() { node_->style.keep_inside = true; return *this; }
  El& color(QColor c) { node_->style.color = c; return *this; }
  El& hover_color(QColor c) { node_->style.hover_color = c; return *this; }
  El& font_size(float v) { node_->style.font_size = v; return *this; }
  El& line_height(float v) { node_->style.line_height = v; return *this; }
  El& weight(int v) { node_->style.weight = v; return *this; }
  El& family(QString v) { node_->style.family = std::move(v); return *this; }
  El& underline() { node_->style.underline = true; return *this; }
  El& strike() { node_->style.strike = true; return *this; }
  El& child(El e) { node_->children.push_back(e.node_); return *this; }
  El& scroll(std::shared_ptr<ScrollHandle> h) { node_->scroll = std::move(h); node_->style.clip = true; return *this; }
  El& record_bounds(BoundsCell cell) { node_->bounds = std::move(cell); return *this; }
  El& on_click(PointerHandler h) { node_->on_click = std::move(h); return *this; }
  El& on_press(PointerHandler h) { node_->on_press = std::move(h); return *this; }
  El& on_move(PointerHandler h) { node_->on_move = std::move(h); return *this; }
  El& on_wheel(PointerHandler h) { node_->on_wheel = std::move(h); return *this; }
  El& on_key(KeyHandler h) { node_->on_key = std::move(h); return *this; }

 private:
  std::shared_ptr<Node> node_;
};

El row();
El column();
El text(QString content);
El text(const std::string& utf8);
// Texts that wrap: the child texts, each in its own style, are laid out as
// one paragraph and broken into lines at the width the container offers (at
// Unicode line-break opportunities, inside a word only when the word alone is
// wider); any child that is not a text breaks the line there. The height is
// the lines' count times the line height. Unlike a single text, a paragraph
// never cuts its text with an ellipsis.
El paragraph();
// A paragraph of one text.
El paragraph(QString content);
// A spacer that takes the free space of its row or column.
El spacer();
// An SVG drawn in the element's text colour (its strokes use currentColor).
El icon(std::shared_ptr<const QByteArray> svg);
El image(QImage picture);
El canvas(CanvasPaint paint);
// A virtualised list of `count` rows of `row_height` px, scrolled by `handle`.
El uniform_list(std::size_t count, float row_height, std::function<El(std::size_t)> row,
                std::shared_ptr<ScrollHandle> handle);
// Lays out and paints `child`; when building, laying out or painting it
// throws, `on_failure` gives the element shown in its place instead (a
// throw from that element is not caught).
El boundary(std::function<El()> body, std::function<El(std::exception_ptr)> on_failure);

// The per-thread map of bounds-capture labels to painted bounds.
const std::vector<std::pair<std::string, Rect>>& captured_bounds();
void clear_captured_bounds();

}  // namespace tavro::ui
