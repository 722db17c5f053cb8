/*
 * Turns the dashboard's present state into a laid-out frame and an image of fixed size, in which
 * tests find, read and press elements. click() and click_at() draw a new frame first, so a press
 * lands on the current layout; a Drawn kept from before a click still shows the old state.
 */
#pragma once
// Drawing a dashboard offscreen and clicking its elements by id.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "tavro/desktop/view.hpp"
#include "tavro/ui/frame.hpp"

namespace tavro::desktop::testing {

inline constexpr int kWidth = 1500;
inline constexpr int kHeight = 930;

struct Drawn {
  ui::Frame frame;
  QImage image;
};

inline Drawn draw(const std::shared_ptr<Dashboard>& d) {
  Drawn out{ui::Frame(render(d), {kWidth, kHeight, std::nullopt}), QImage(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied)};
  // A new QImage holds uninitialized pixels, so it is filled before painting.
  out.image.fill(Qt::white);
  QPainter p(&out.image);
  out.frame.paint(p);
  return out;
}

inline std::optional<ui::Rect> rect_of(const ui::Frame& f, std::string_view id) {
  const ui::Node* n = f.find(id);
  if (!n) return std::nullopt;
  return n->rect;
}

// Clicks the centre of the element with `id` (or `at`) on a fresh frame;
// returns whether a redraw was asked for.
inline bool click(const std::shared_ptr<Dashboard>& d, std::string_view id) {
  Drawn drawn = draw(d);
  const auto r = rect_of(drawn.frame, id);
  EXPECT_TRUE(r.has_value()) << id;
  // EXPECT_TRUE records the failure and goes on, so this keeps the empty rectangle from being
  // read.
  if (!r) return false;
  const float x = r->x + r->w / 2, y = r->y + r->h / 2;
  return drawn.frame.release(x, y, QPointF(x, y));
}

inline bool click_at(const std::shared_ptr<Dashboard>& d, float x, float y) {
  Drawn drawn = draw(d);
  return drawn.frame.release(x, y, QPointF(x, y));
}

// Depth first, a node before its children, so texts come out in tree order.
inline void collect_texts(const ui::Node& n, std::vector<std::string>& out) {
  if (n.kind == ui::Kind::Text) out.push_back(n.text.toStdString());
  for (const auto& c : n.children) collect_texts(*c, out);
}

inline std::vector<std::string> texts_of(const ui::Frame& f) {
  std::vector<std::string> out;
  collect_texts(*f.root().node(), out);
  return out;
}

// Compares whole texts: "5 commits" is not found inside "last 30 days, 5 commits".
inline bool shows(const ui::Frame& f, const std::string& text) {
  const auto all = texts_of(f);
  return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace tavro::desktop::testing
