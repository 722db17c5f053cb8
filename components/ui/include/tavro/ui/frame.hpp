#pragma once
// One laid-out frame of an element tree: paints it and dispatches pointer and
// key events to its listeners, topmost first, until one stops the event.

#include <QPointF>

#include "tavro/ui/element.hpp"

class QPainter;

namespace tavro::ui {

struct FrameInput {
  float width = 0, height = 0;
  std::optional<QPointF> pointer;  // for hover styles
};

class Frame {
 public:
  Frame() = default;
  // Lays out `root` over the whole frame.
  Frame(El root, FrameInput input);

  // Paints the tree; also records painted bounds, hit areas and window-level
  // handlers, so events are dispatched against the last paint.
  void paint(QPainter& painter);

  // Each returns true when a listener asked for a redraw (or scrolling moved).
  bool press(float x, float y, bool command);
  bool move(float x, float y, bool left_held);
  // A click reaches the elements under both the release and `pressed_at`.
  bool release(float x, float y, std::optional<QPointF> pressed_at);
  bool wheel(float x, float y, float dy, bool command);
  bool key(const KeyEvent& event);

  // The element with this id as laid out, for tests and tools.
  const Node* find(std::string_view id) const;
  const El& root() const { return root_; }
  // A painted element asked for another frame (an animation runs).
  bool wants_frame() const { return wants_frame_; }
  // A painted element asked for a frame after this many seconds.
  std::optional<float> frame_due_in() const { return frame_due_in_; }
  // Whether moving the pointer here changes which hover styles apply.
  bool hover_changes(QPointF from, QPointF to) const;
  // The pointer's shape at this point: the topmost painted element that sets
  // one, else the arrow.
  Cursor cursor_at(float x, float y) const;

 private:
  struct Hit {
    std::shared_ptr<Node> node;
    Rect visible;
  };
  El root_;
  FrameInput input_;
  std::vector<Hit> hits_;  // paint order
  std::vector<WindowHandler> window_handlers_;
  bool wants_frame_ = false;
  std::optional<float> frame_due_in_;

  friend struct FramePainter;
  bool dispatch(float x, float y, PointerEvent& event, PointerHandler Node::*which,
                const std::optional<QPointF>& also_inside = std::nullopt);
  bool run_window(WindowMouse kind, PointerEvent& event);
};

// Renders one frame of `root` into an image of the given size.
QImage render_image(const El& root, int width, int height, std::optional<QPointF> pointer = std::nullopt);

}  // namespace tavro::ui
