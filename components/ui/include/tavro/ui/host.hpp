#pragma once
// The one widget of a window: it builds a fresh element tree every frame,
// paints it and routes Qt's input to the frame's listeners.

#include <QWidget>

#include <functional>

#include "tavro/ui/frame.hpp"

class QKeyEvent;
class QWheelEvent;

namespace tavro::ui {

// A Qt key press as the element tree sees it: "enter" for Return and Enter,
// letters in lower case, punctuation as its character ("?" for Shift+/);
// Control and Meta both count as Command through `control` and `platform`.
KeyEvent key_event_from(const QKeyEvent& event);
// Wheel movement in pixels, positive away from the user: pixel deltas when
// the device gives them, else 20 px per notch of 120.
float wheel_pixels(const QWheelEvent& event);

class Host : public QWidget {
 public:
  explicit Host(std::function<El()> render, QWidget* parent = nullptr);

  // The frame painted last (empty before the first paint).
  Frame& frame() { return frame_; }
  // Paints one frame now into an image, as the next paint event would.
  QImage grab_frame();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void leaveEvent(QEvent*) override;
  bool focusNextPrevChild(bool) override { return false; }

 private:
  std::function<El()> render_;
  Frame frame_;
  std::optional<QPointF> pointer_;
  std::optional<QPointF> pressed_at_;

  void update_cursor();
};

}  // namespace tavro::ui
