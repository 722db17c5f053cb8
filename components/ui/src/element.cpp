/*
 * Builds the nodes that layout and painting later fill in and read. The factories set a kind and
 * its data on a fresh node, and the chainable setters then style it. A boundary runs its body at
 * once, while the tree is being built. Painted bounds are kept in a thread-local map, so they can
 * be read only on the thread that painted.
 */
#include "tavro/ui/element.hpp"

#include <algorithm>

namespace tavro::ui {

Rect Rect::intersected(const Rect& o) const {
  const float l = std::max(x, o.x), t = std::max(y, o.y);
  const float r = std::min(x + w, o.x + o.w), b = std::min(y + h, o.y + o.h);
  // Rectangles apart give a zero size, not a negative one: spans 0..10 and 20..30 give l = 20, r =
  // 10 and a width of 0.
  return {l, t, std::max(0.0f, r - l), std::max(0.0f, b - t)};
}

El row() { return El(); }

El column() {
  El e;
  e->style.axis = Axis::Column;
  return e;
}

El text(QString content) {
  El e;
  e->kind = Kind::Text;
  e->text = std::move(content);
  return e;
}

El text(const std::string& utf8) { return text(QString::fromStdString(utf8)); }

El paragraph() {
  El e;
  e->kind = Kind::Paragraph;
  return e;
}

El paragraph(QString content) { return paragraph().child(text(std::move(content))); }

El spacer() { return El().flex1(); }

El icon(std::shared_ptr<const QByteArray> svg) {
  El e;
  e->kind = Kind::Icon;
  e->svg = std::move(svg);
  return e;
}

El image(QImage picture) {
  El e;
  e->kind = Kind::Image;
  e->image = std::move(picture);
  return e;
}

El canvas(CanvasPaint paint) {
  El e;
  e->kind = Kind::Canvas;
  e->paint = std::move(paint);
  return e;
}

El uniform_list(std::size_t count, float row_height, std::function<El(std::size_t)> row,
                std::shared_ptr<ScrollHandle> handle) {
  El e;
  e->kind = Kind::List;
  e->row_count = count;
  e->row_height = row_height;
  e->row = [row = std::move(row)](std::size_t i) { return row(i).node(); };
  e->scroll = std::move(handle);
  e->style.clip = true;
  return e;
}

El boundary(std::function<El()> body, std::function<El(std::exception_ptr)> on_failure) {
  El e;
  e->kind = Kind::Boundary;
  e->on_failure = [on_failure](std::exception_ptr error) { return on_failure(std::move(error)).node(); };
  El child;
  try {
    child = body();
  } catch (...) {
    // Only a throw while building lands here; the node keeps its own copy of `on_failure` for
    // failures that come later.
    child = on_failure(std::current_exception());
  }
  e->children.push_back(child.node());
  e->style.axis = Axis::Column;
  return e;
}

namespace {
std::vector<std::pair<std::string, Rect>>& capture_map() {
  thread_local std::vector<std::pair<std::string, Rect>> map;
  return map;
}
}  // namespace

const std::vector<std::pair<std::string, Rect>>& captured_bounds() { return capture_map(); }
void clear_captured_bounds() { capture_map().clear(); }

namespace detail {
void record_capture(const std::string& label, const Rect& r) {
  auto& map = capture_map();
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == label; });
  // A label painted again overwrites its earlier bounds, so the last paint wins.
  if (it != map.end()) it->second = r;
  else map.emplace_back(label, r);
}
}  // namespace detail

}  // namespace tavro::ui
