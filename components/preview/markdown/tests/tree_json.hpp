/*
 * Turns element trees into values that tests can compare: tree_json() gives nested JSON for golden
 * files, texts() only a flat list of strings. Both walk depth first with children in order and
 * leave the tree unchanged. The ordered JSON type keeps keys in the order they are added, so
 * moving statements around changes the goldens' text.
 */
#pragma once
// An element tree as JSON: each node's kind, text and the style settings that
// differ from the defaults, for comparing drawn documents with goldens.

#include <nlohmann/json.hpp>

#include "tavro/ui/element.hpp"

namespace tavro::markdown::testing {

inline std::string hex(const QColor& c) { return c.name(QColor::HexArgb).toStdString(); }

// An array clockwise from the top: 12, 0, 12, 0 means space above and below only.
inline nlohmann::ordered_json edges(const ui::Edges& e) { return {e.top, e.right, e.bottom, e.left}; }

inline nlohmann::ordered_json tree_json(const ui::Node& n) {
  // Indexed by the numeric value of the node's kind, so the names must follow the order of the
  // Kind enum.
  static constexpr const char* kKinds[] = {"box", "text", "icon", "image", "canvas", "list", "boundary", "paragraph"};
  nlohmann::ordered_json j;
  j["kind"] = kKinds[static_cast<int>(n.kind)];
  if (n.kind == ui::Kind::Text) j["text"] = n.text.toStdString();
  if (n.kind == ui::Kind::Image) j["image"] = {n.image.width(), n.image.height()};
  const ui::Style& s = n.style;
  // A default style to compare with. Changing a default in ui::Style therefore changes which keys
  // appear in the goldens.
  const ui::Style d;
  if (n.kind == ui::Kind::Box) j["axis"] = s.axis == ui::Axis::Row ? "row" : "column";
  if (s.gap != d.gap) j["gap"] = s.gap;
  if (s.padding != d.padding) j["padding"] = edges(s.padding);
  if (s.grow != d.grow) j["grow"] = s.grow;
  if (s.shrink != d.shrink) j["shrink"] = s.shrink;
  // Optional settings are written whenever they are set, so an explicit width of 0 appears, unlike
  // a gap left at its default.
  if (s.basis) j["basis"] = *s.basis;
  if (s.width) j["width"] = *s.width;
  if (s.height) j["height"] = *s.height;
  if (s.align_items != d.align_items) j["align_items"] = static_cast<int>(s.align_items);
  if (s.background) j["background"] = hex(*s.background);
  // The edges are written only together with a colour; a border width alone does not show.
  if (s.border_color) j["border"] = {{"color", hex(*s.border_color)}, {"edges", edges(s.border)}};
  if (s.radius != d.radius) j["radius"] = s.radius;
  if (s.color) j["color"] = hex(*s.color);
  if (s.font_size) j["font_size"] = *s.font_size;
  if (s.line_height) j["line_height"] = *s.line_height;
  if (s.weight) j["weight"] = *s.weight;
  if (s.family) j["family"] = s.family->toStdString();
  if (s.underline) j["underline"] = true;
  if (s.strike) j["strike"] = true;
  if (!n.children.empty()) {
    nlohmann::ordered_json children = nlohmann::ordered_json::array();
    for (const auto& c : n.children) children.push_back(tree_json(*c));
    j["children"] = children;
  }
  return j;
}

// The texts of the tree's text nodes in order, for compact checks.
inline void texts(const ui::Node& n, std::vector<std::string>& out) {
  // Nodes of other kinds add nothing themselves, but their children are still visited.
  if (n.kind == ui::Kind::Text) out.push_back(n.text.toStdString());
  for (const auto& c : n.children) texts(*c, out);
}

}  // namespace tavro::markdown::testing
