/*
 * Works out a rectangle for the elements of a tree in two passes. measure() goes up from the
 * leaves, storing each preferred size and whether a paragraph inside wraps; layout() then goes
 * down, sharing out the space of each box. Between them, height_at() answers how tall a wrapping
 * node becomes at the width it really gets. Text settings pass down through TextCtx, scroll
 * handles are clamped on the way, and a boundary whose child throws in either pass swaps in a
 * fallback and repeats the step.
 */
#include "layout.hpp"

#include "paragraph.hpp"

#include <algorithm>
#include <cmath>

namespace tavro::ui::detail {
namespace {

// The minimum is applied last and wins over a smaller maximum: 50 with minimum 80 and maximum 60
// gives 80. The result is not negative.
float clamp_size(float v, const std::optional<float>& lo, const std::optional<float>& hi) {
  if (hi) v = std::min(v, *hi);
  if (lo) v = std::max(v, *lo);
  return std::max(v, 0.0f);
}

float main_of(const Style& s, Axis axis, std::pair<float, float> measured) {
  // A basis beats an explicit size, which beats the measured one.
  if (s.basis) return *s.basis;
  if (axis == Axis::Row) return s.width ? *s.width : measured.first;
  return s.height ? *s.height : measured.second;
}

Edges inner_edges(const Style& s) {
  return {s.padding.top + s.border.top, s.padding.right + s.border.right,
          s.padding.bottom + s.border.bottom, s.padding.left + s.border.left};
}

// Returns true after a failure, and the caller must then repeat the step on the replacement child.
// That repeat is not guarded here, so a fallback that throws too passes its exception on to the
// next boundary up.
bool fails_into_fallback(Node& node, const std::function<void()>& step) {
  try {
    step();
    return false;
  } catch (...) {
    auto replacement = node.on_failure(std::current_exception());
    node.children.assign(1, replacement);
    // The stored size belonged to the child just replaced.
    node.measured.reset();
    return true;
  }
}

void layout_absolute(Node& child, const Rect& r, const TextCtx& ctx) {
  const Style& s = child.style;
  const auto m = measure(child, ctx);
  // With no width of its own, a child pinned on both sides fills the gap: a 200 wide parent with
  // left 10 and right 30 gives 160. The width is settled before the height because wrapped text
  // depends on it.
  float w = s.width ? *s.width : (s.left && s.right ? r.w - *s.left - *s.right : m.first);
  w = clamp_size(w, s.min_width, s.max_width);
  float h = s.height ? *s.height : (s.top && s.bottom ? r.h - *s.top - *s.bottom : height_at(child, ctx, w));
  h = clamp_size(h, s.min_height, s.max_height);
  float x = s.left ? r.x + *s.left : (s.right ? r.x + r.w - *s.right - w : r.x);
  float y = s.top ? r.y + *s.top : (s.bottom ? r.y + r.h - *s.bottom - h : r.y);
  if (s.keep_inside) {
    // The left and top edges are enforced last, so a child larger than its parent starts at the
    // parent's corner and overflows right and down.
    x = std::max(std::min(x, r.x + r.w - w), r.x);
    y = std::max(std::min(y, r.y + r.h - h), r.y);
  }
  layout(child, {x, y, w, h}, ctx);
}

// The width a column gives a child: its own, the column's when stretched,
// else what it measures, at most the column's.
float cross_width(const Node& child, const std::pair<float, float>& measured, Align align, float inner) {
  const Style& cs = child.style;
  float w = cs.width ? *cs.width : (align == Align::Stretch ? inner : measured.first);
  w = clamp_size(w, cs.min_width, cs.max_width);
  // Only a width taken from the content is capped at the column. This comes after the clamp and so
  // overrides min_width too; an explicit width may overflow.
  if (!cs.width && align != Align::Stretch) w = std::min(w, std::max(inner, 0.0f));
  return w;
}

// Grows or shrinks the children's main sizes into `inner_main`; returns the
// space left over.
float flex(std::vector<float>& sizes, const std::vector<Node*>& flow, bool row, float inner_main, float gap,
           bool scrolls) {
  // `flow` must not be empty, since size() - 1 is unsigned and would wrap around. Both callers
  // return early in that case.
  float total = gap * static_cast<float>(flow.size() - 1);
  float grow_sum = 0, shrink_weight = 0;
  for (std::size_t i = 0; i < flow.size(); ++i) {
    total += sizes[i];
    grow_sum += flow[i]->style.grow;
    // Shrinking is weighted by size, so large children give up more than small ones.
    shrink_weight += flow[i]->style.shrink * sizes[i];
  }
  // Negative on overflow. A scrolling box keeps its overflow instead of shrinking, which leaves it
  // something to scroll.
  float free = inner_main - total;
  if (free > 0 && grow_sum > 0) {
    for (std::size_t i = 0; i < flow.size(); ++i) {
      const Style& cs = flow[i]->style;
      // With 310 to fill, sizes 50 and 100, gap 10 and grow 1 and 2, the free 150 splits into 50
      // and 100, giving 100 and 200.
      sizes[i] = row ? clamp_size(sizes[i] + free * cs.grow / grow_sum, cs.min_width, cs.max_width)
                     : clamp_size(sizes[i] + free * cs.grow / grow_sum, cs.min_height, cs.max_height);
    }
    // Counted as used up even if a maximum held a child back, so justify has nothing to spread.
    free = 0;
  } else if (free < 0 && shrink_weight > 0 && !scrolls) {
    for (std::size_t i = 0; i < flow.size(); ++i) {
      const Style& cs = flow[i]->style;
      // Sizes 100 and 200 with equal shrink in 240 lose 20 and 40 of the missing 60.
      const float cut = -free * cs.shrink * sizes[i] / shrink_weight;
      // No maximum is needed: base_size() has applied it and a cut only lowers the size.
      sizes[i] = row ? clamp_size(sizes[i] - cut, cs.min_width, std::nullopt)
                     : clamp_size(sizes[i] - cut, cs.min_height, std::nullopt);
    }
    free = 0;
  }
  return free;
}

// The pointers are borrowed from node.children and go stale if that list is replaced.
std::vector<Node*> in_flow(Node& node) {
  std::vector<Node*> flow;
  for (auto& c : node.children)
    if (!c->style.absolute) flow.push_back(c.get());
  return flow;
}

// A child's main size before growing and shrinking; in a column, the height
// of a child that wraps follows the width the column gives it.
float base_size(Node& child, const std::pair<float, float>& measured, const Style& parent, float inner_cross,
                const TextCtx& ctx) {
  const Style& cs = child.style;
  // A wrapping child in a row starts from its unwrapped width and is narrowed later by flex().
  if (parent.axis == Axis::Row) return clamp_size(main_of(cs, Axis::Row, measured), cs.min_width, cs.max_width);
  // `wraps` is set by measure(), so the child must have been measured before this call.
  if (child.wraps && !cs.basis && !cs.height)
    return clamp_size(height_at(child, ctx, cross_width(child, measured, parent.align_items, inner_cross)),
                      cs.min_height, cs.max_height);
  return clamp_size(main_of(cs, Axis::Column, measured), cs.min_height, cs.max_height);
}

// The content height of a box that holds a paragraph, for an inner width.
float box_height_at(Node& node, const TextCtx& ctx, float inner) {
  const Style& s = node.style;
  const std::vector<Node*> flow = in_flow(node);
  if (flow.empty()) return 0;
  std::vector<std::pair<float, float>> measured(flow.size());
  std::vector<float> sizes(flow.size());
  for (std::size_t i = 0; i < flow.size(); ++i) {
    measured[i] = measure(*flow[i], ctx);
    sizes[i] = base_size(*flow[i], measured[i], s, inner, ctx);
  }
  // In a column `inner` is the cross width, so base_size() has already given heights at that width
  // and they only need adding up.
  if (s.axis == Axis::Column) {
    float h = s.gap * static_cast<float>(flow.size() - 1);
    for (float v : sizes) h += v;
    return h;
  }
  (void)flex(sizes, flow, true, inner, s.gap, node.scroll != nullptr);
  // In a row the sizes are now flexed widths, found the same way as in layout_box(), so the height
  // predicted here fits the later placement. The tallest child decides.
  float h = 0;
  for (std::size_t i = 0; i < flow.size(); ++i) {
    const Style& cs = flow[i]->style;
    h = std::max(h, cs.height ? *cs.height : height_at(*flow[i], ctx, sizes[i]));
  }
  return h;
}

void layout_box(Node& node, const Rect& rect, const TextCtx& ctx) {
  const Style& s = node.style;
  const Edges e = inner_edges(s);
  // Padding and borders wider than the box leave an inner size of zero, not a negative one.
  const Rect inner{rect.x + e.left, rect.y + e.top, std::max(0.0f, rect.w - e.left - e.right),
                   std::max(0.0f, rect.h - e.top - e.bottom)};
  const bool row = s.axis == Axis::Row;
  const float inner_main = row ? inner.w : inner.h;
  const float inner_cross = row ? inner.h : inner.w;

  std::vector<Node*> flow;
  for (auto& c : node.children) {
    // Absolute children are placed against the whole rectangle, padding and border included, and
    // take no space from the others.
    if (c->style.absolute) layout_absolute(*c, rect, ctx);
    else flow.push_back(c.get());
  }
  if (flow.empty()) return;

  std::vector<float> sizes(flow.size());
  std::vector<std::pair<float, float>> measured(flow.size());
  for (std::size_t i = 0; i < flow.size(); ++i) {
    measured[i] = measure(*flow[i], ctx);
    sizes[i] = base_size(*flow[i], measured[i], s, inner_cross, ctx);
  }
  const bool scrolls = node.scroll != nullptr;
  const float free = flex(sizes, flow, row, inner_main, s.gap, scrolls);

  float offset = 0, between = s.gap;
  // Overflowing content ignores justify and begins at the start edge.
  if (free > 0) {
    switch (s.justify) {
      case Justify::Start: break;
      case Justify::Center: offset = free / 2; break;
      case Justify::End: offset = free; break;
      case Justify::SpaceBetween:
        // Three children with gap 10 and 60 left over end up 40 apart.
        if (flow.size() > 1) between += free / static_cast<float>(flow.size() - 1);
        break;
    }
  }

  float scroll_shift = 0;
  if (scrolls) {
    // Summed again because flex() may have changed the sizes.
    float content = s.gap * static_cast<float>(flow.size() - 1);
    for (float v : sizes) content += v;
    const float largest = std::max(0.0f, content - inner_main);
    ScrollHandle& h = *node.scroll;
    if (row) {
      h.max_x = largest;
      // Offsets run from -largest to 0: content of 500 in a box of 300 allows -200 to 0. Clamping
      // the shared handle pulls the view back when the content gets shorter.
      h.x = std::clamp(h.x, -largest, 0.0f);
      scroll_shift = h.x;
    } else {
      h.max_y = largest;
      h.y = std::clamp(h.y, -largest, 0.0f);
      scroll_shift = h.y;
    }
  }

  float pos = (row ? inner.x : inner.y) + offset + scroll_shift;
  for (std::size_t i = 0; i < flow.size(); ++i) {
    Node& c = *flow[i];
    const Style& cs = c.style;
    const std::optional<float>& fixed_cross = row ? cs.height : cs.width;
    // In a row, a wrapping child needs its height at the flexed width; its measured height is that
    // of unwrapped lines.
    float cross;
    if (fixed_cross) cross = *fixed_cross;
    else if (s.align_items == Align::Stretch) cross = inner_cross;
    else if (row) cross = c.wraps ? height_at(c, ctx, sizes[i]) : measured[i].second;
    else cross = measured[i].first;
    cross = row ? clamp_size(cross, cs.min_height, cs.max_height) : clamp_size(cross, cs.min_width, cs.max_width);
    // As in cross_width(), a size taken from the content may not exceed the box, while an explicit
    // one may.
    if (!fixed_cross && s.align_items != Align::Stretch) cross = std::min(cross, std::max(inner_cross, 0.0f));
    float cross_pos = row ? inner.y : inner.x;
    if (s.align_items == Align::Center) cross_pos += (inner_cross - cross) / 2;
    else if (s.align_items == Align::End) cross_pos += inner_cross - cross;
    const Rect r = row ? Rect{pos, cross_pos, sizes[i], cross} : Rect{cross_pos, pos, cross, sizes[i]};
    layout(c, r, ctx);
    pos += sizes[i] + between;
  }
}

void layout_list(Node& node, const Rect& rect) {
  // A list must have a scroll handle; it is used without a check.
  ScrollHandle& h = *node.scroll;
  // At least 1, because the row height is divided by below.
  const float rh = std::max(node.row_height, 1.0f);
  const float content = rh * static_cast<float>(node.row_count);
  h.max_y = std::max(0.0f, content - rect.h);
  h.y = std::clamp(h.y, -h.max_y, 0.0f);
  // Only rows near the view exist as children, and they are built anew in each layout.
  node.children.clear();
  if (node.row_count == 0) return;
  const auto first = static_cast<std::size_t>(std::floor(-h.y / rh));
  // One spare row is added at the end. With rows of 20, a view of 100 and an offset of -50, first
  // is 2 and last is 9, so rows 2 to 8 are built.
  const auto last = std::min(node.row_count, static_cast<std::size_t>(std::ceil((-h.y + rect.h) / rh)) + 1);
  for (std::size_t i = first; i < last; ++i) {
    auto child = node.row(i);
    node.children.push_back(child);
  }
}

}  // namespace

TextCtx inherit(const TextCtx& parent, const Style& s) {
  TextCtx ctx = parent;
  if (s.family) ctx.family = *s.family;
  if (s.font_size) {
    ctx.size = *s.font_size;
    // A new font size without a line height gets its own instead of the parent's: 14 gives 18.2,
    // rounded up to 19.
    if (!s.line_height) ctx.line_height = std::ceil(*s.font_size * 1.3f);
  }
  if (s.line_height) ctx.line_height = *s.line_height;
  if (s.weight) ctx.weight = *s.weight;
  if (s.color) ctx.color = *s.color;
  if (s.hover_color) ctx.hover_color = s.hover_color;
  return ctx;
}

std::pair<float, float> measure(Node& node, const TextCtx& parent) {
  // The first call fixes the size; a different context passed later has no effect until the stored
  // value is reset.
  if (node.measured) return *node.measured;
  const Style& s = node.style;
  const TextCtx ctx = inherit(parent, s);
  std::pair<float, float> size{0, 0};
  switch (node.kind) {
    case Kind::Text:
      size = {std::ceil(text_width(ctx, node.text)), ctx.line_height};
      break;
    case Kind::Paragraph: {
      // Measured without a width, so only forced breaks end a line. This is the widest the
      // paragraph wants to be.
      const auto lines = paragraph_lines(node, ctx, std::nullopt);
      const Edges e = inner_edges(s);
      size = {std::ceil(lines->widest) + e.left + e.right, lines->height + e.top + e.bottom};
      node.wraps = true;
      break;
    }
    case Kind::Image:
      size = {static_cast<float>(node.image.width()), static_cast<float>(node.image.height())};
      break;
    case Kind::List:
      // A list asks for no width of its own and relies on its style or on being stretched.
      size = {0, node.row_height * static_cast<float>(node.row_count)};
      break;
    // These have no natural size; without one in the style they measure zero.
    case Kind::Icon:
    case Kind::Canvas:
      break;
    case Kind::Boundary:
      if (fails_into_fallback(node, [&] { size = measure(*node.children.front(), ctx); }))
        size = measure(*node.children.front(), ctx);
      // Read after a possible swap, so it describes the fallback if there is one.
      node.wraps = node.children.front()->wraps;
      break;
    case Kind::Box: {
      const bool row = s.axis == Axis::Row;
      float main = 0, cross = 0;
      std::size_t n = 0;
      for (auto& c : node.children) {
        if (c->style.absolute) continue;
        const auto m = measure(*c, ctx);
        const float cm = main_of(c->style, s.axis, m);
        const float cc = row ? (c->style.height ? *c->style.height : m.second)
                             : (c->style.width ? *c->style.width : m.first);
        main += cm;
        cross = std::max(cross, cc);
        // Carried up so that height_at() on an outer box knows it must look inside.
        node.wraps = node.wraps || c->wraps;
        ++n;
      }
      if (n > 1) main += s.gap * static_cast<float>(n - 1);
      const Edges e = inner_edges(s);
      size = row ? std::pair{main + e.left + e.right, cross + e.top + e.bottom}
                 : std::pair{cross + e.left + e.right, main + e.top + e.bottom};
      break;
    }
  }
  // An explicit size replaces the whole sum, so it includes padding and border.
  if (s.width) size.first = *s.width;
  if (s.height) size.second = *s.height;
  size.first = clamp_size(size.first, s.min_width, s.max_width);
  size.second = clamp_size(size.second, s.min_height, s.max_height);
  node.measured = size;
  return size;
}

float height_at(Node& node, const TextCtx& parent, float width) {
  // Measuring comes first because it sets node.wraps.
  const std::pair<float, float> m = measure(node, parent);
  const Style& s = node.style;
  if (!node.wraps || s.height) return m.second;
  // One width is remembered, which serves the repeated question from sizing and then placing the
  // same node.
  if (node.height_at && node.height_at->first == width) return node.height_at->second;
  const TextCtx ctx = inherit(parent, s);
  const Edges e = inner_edges(s);
  // A width of 200 with padding 10 and border 1 on each side leaves 178 for the content.
  const float inner = std::max(0.0f, clamp_size(width, s.min_width, s.max_width) - e.left - e.right);
  float h = 0;
  switch (node.kind) {
    case Kind::Paragraph: h = paragraph_lines(node, ctx, inner)->height; break;
    case Kind::Boundary: h = height_at(*node.children.front(), ctx, inner); break;
    case Kind::Box: h = box_height_at(node, ctx, inner); break;
    // The edges are taken off here because they are added back after the switch.
    default: h = m.second - e.top - e.bottom; break;
  }
  h = clamp_size(h + e.top + e.bottom, s.min_height, s.max_height);
  node.height_at = {width, h};
  return h;
}

void layout(Node& node, const Rect& rect, const TextCtx& parent) {
  node.rect = rect;
  const TextCtx ctx = inherit(parent, node.style);
  switch (node.kind) {
    case Kind::Box: layout_box(node, rect, ctx); break;
    case Kind::List:
      layout_list(node, rect);
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        const float rh = std::max(node.row_height, 1.0f);
        // Repeats the sum in layout_list(), whose clamped offset it needs. With rows of 20 and an
        // offset of -50, first is 2 and that row starts 10 above the list.
        const auto first = std::floor(-node.scroll->y / rh);
        const float y = rect.y + node.scroll->y + (static_cast<float>(first) + static_cast<float>(i)) * rh;
        layout(*node.children[i], {rect.x, y, rect.w, rh}, ctx);
      }
      break;
    case Kind::Boundary:
      // List rows are first created in this pass, so an exception from building one is caught here
      // and not while measuring.
      if (fails_into_fallback(node, [&] { layout(*node.children.front(), rect, ctx); }))
        layout(*node.children.front(), rect, ctx);
      break;
    default: break;
  }
}

}  // namespace tavro::ui::detail
