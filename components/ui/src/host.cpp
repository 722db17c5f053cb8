/*
 * Draws a tree of elements inside a Qt widget and feeds it input. Each paint calls render_ for a
 * new tree, wraps it in a Frame with the widget's size and pointer_, and paints it. The input
 * handlers pass events to that last frame and ask for a repaint only when something changed.
 * pointer_ holds the last mouse position, is empty while the mouse is outside, and drives both
 * hover and the cursor shape.
 */
#include "tavro/ui/host.hpp"

#include <cmath>

#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

namespace tavro::ui {
namespace {

bool command_held(Qt::KeyboardModifiers m) {
  return m.testFlag(Qt::ControlModifier) || m.testFlag(Qt::MetaModifier);
}

// Names come from the key code before the typed text, so Shift+A and Control+A both give "a".
std::string key_name(const QKeyEvent& e) {
  switch (e.key()) {
    case Qt::Key_Escape: return "escape";
    case Qt::Key_Return:
    case Qt::Key_Enter: return "enter";
    case Qt::Key_Backspace: return "backspace";
    case Qt::Key_Delete: return "delete";
    case Qt::Key_Up: return "up";
    case Qt::Key_Down: return "down";
    case Qt::Key_Left: return "left";
    case Qt::Key_Right: return "right";
    case Qt::Key_Tab: return "tab";
    case Qt::Key_Home: return "home";
    case Qt::Key_End: return "end";
    case Qt::Key_PageUp: return "pageup";
    case Qt::Key_PageDown: return "pagedown";
    case Qt::Key_Space: return "space";
    default: break;
  }
  const int k = e.key();
  if (k >= Qt::Key_A && k <= Qt::Key_Z) return std::string(1, static_cast<char>('a' + (k - Qt::Key_A)));
  if (k >= 0x20 && k < 0x7f) return std::string(1, static_cast<char>(k));
  // Anything else is named by what it types, when it types something.
  const QList<uint> points = e.text().toUcs4();
  // Letters outside ASCII get here: a typed "Ж" is named "ж". Control characters are not printable
  // and give an empty name.
  if (!points.isEmpty() && QChar::isPrint(static_cast<char32_t>(points.front()))) {
    const auto first = static_cast<char32_t>(points.front());
    return QString::fromUcs4(&first, 1).toLower().toStdString();
  }
  return {};
}

}  // namespace

KeyEvent key_event_from(const QKeyEvent& e) {
  const auto m = e.modifiers();
  KeyEvent k;
  k.key = key_name(e);
  const QString t = e.text();
  if (!t.isEmpty()) k.text = t.toStdString();
  // With Control held Qt reports a control character as the text; the key
  // then types nothing printable.
  k.control = m.testFlag(Qt::ControlModifier);
  k.platform = m.testFlag(Qt::MetaModifier);
  k.alt = m.testFlag(Qt::AltModifier);
  k.shift = m.testFlag(Qt::ShiftModifier);
  return k;
}

float wheel_pixels(const QWheelEvent& e) {
  // Devices that report pixels are followed exactly; the rest send angle steps, where a turn of
  // -240 becomes -40 pixels.
  if (!e.pixelDelta().isNull()) return static_cast<float>(e.pixelDelta().y());
  return static_cast<float>(e.angleDelta().y()) / 120.0f * 20.0f;
}

Host::Host(std::function<El()> render, QWidget* parent) : QWidget(parent), render_(std::move(render)) {
  // Without tracking, Qt sends moves only while a button is down, and hover would not update.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // Qt no longer clears the background, so the frame has to cover the whole widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void Host::paintEvent(QPaintEvent*) {
  frame_ = Frame(render_(), {static_cast<float>(width()), static_cast<float>(height()), pointer_});
  QPainter p(this);
  frame_.paint(p);
  // The new tree may have put something else under a mouse that has not moved.
  update_cursor();
  // Each paint books at most one further paint. A due time in seconds is rounded up plus 1 ms, so
  // 0.25 waits 251 ms and does not fire early.
  if (frame_.wants_frame()) QTimer::singleShot(16, this, [this] { update(); });
  else if (const auto due = frame_.frame_due_in())
    QTimer::singleShot(static_cast<int>(std::ceil(*due * 1000)) + 1, this, [this] { update(); });
}

// This also replaces frame_, so later input acts on the grabbed tree. No further paint is booked.
QImage Host::grab_frame() {
  QImage img(size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  frame_ = Frame(render_(), {static_cast<float>(width()), static_cast<float>(height()), pointer_});
  QPainter p(&img);
  frame_.paint(p);
  return img;
}

void Host::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPointF pos = e->position();
  pressed_at_ = pos;
  if (frame_.press(static_cast<float>(pos.x()), static_cast<float>(pos.y()), command_held(e->modifiers()))) update();
}

void Host::mouseMoveEvent(QMouseEvent* e) {
  const QPointF pos = e->position();
  // Must run before pointer_ is overwritten. The first move after entering counts as a hover
  // change.
  const bool hover = pointer_ ? frame_.hover_changes(*pointer_, pos) : true;
  pointer_ = pos;
  update_cursor();
  const bool held = e->buttons().testFlag(Qt::LeftButton);
  // move() stands first so that a hover change cannot skip it.
  if (frame_.move(static_cast<float>(pos.x()), static_cast<float>(pos.y()), held) || hover) update();
}

void Host::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPointF pos = e->position();
  // Empty when no left press was recorded; clearing it keeps one press from serving two releases.
  const auto pressed = pressed_at_;
  pressed_at_.reset();
  if (frame_.release(static_cast<float>(pos.x()), static_cast<float>(pos.y()), pressed)) update();
}

void Host::wheelEvent(QWheelEvent* e) {
  const QPointF pos = e->position();
  if (frame_.wheel(static_cast<float>(pos.x()), static_cast<float>(pos.y()), wheel_pixels(*e),
                   command_held(e->modifiers())))
    update();
  // Accepted even when nothing scrolled, so the parent widget does not scroll instead.
  e->accept();
}

void Host::keyPressEvent(QKeyEvent* e) {
  if (frame_.key(key_event_from(*e))) update();
}

void Host::update_cursor() {
  const Cursor c = pointer_ ? frame_.cursor_at(static_cast<float>(pointer_->x()), static_cast<float>(pointer_->y()))
                            : Cursor::Arrow;
  const Qt::CursorShape shape = c == Cursor::PointingHand ? Qt::PointingHandCursor : Qt::ArrowCursor;
  if (cursor().shape() != shape) setCursor(shape);
}

void Host::leaveEvent(QEvent*) {
  if (pointer_) {
    // The next frame is built without a pointer, which removes the hover.
    pointer_.reset();
    update();
  }
}

}  // namespace tavro::ui
