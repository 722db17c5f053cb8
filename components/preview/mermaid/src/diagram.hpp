#pragma once
// The steps of drawing one diagram, reachable by tests.

#include <QByteArray>
#include <QImage>

#include <optional>
#include <string>

#include "flowchart.hpp"

namespace tavro::markdown::mermaid {

// Sides of the picture at twice the diagram's size, and its pixels in all.
inline constexpr double kMaxRasterSide = 8192;
inline constexpr double kMaxRasterPixels = 8.0 * 1024 * 1024;

// Graphviz's layered layout of the chart as SVG, or nothing on its error.
std::optional<std::string> layout_svg(const Flowchart& chart);
// The SVG from its root element on, sized in px and scaled down to the size
// caps, or nothing when it would reach outside itself (links, images,
// scripts, entities) or has no usable size.
std::optional<std::string> checked_svg(std::string_view svg);
// The picture at twice the size, straight alpha in blue, green, red, alpha
// order; nothing when the size is refused (checked before any pixel exists).
std::optional<QImage> rasterise(const QByteArray& svg, double width, double height);

}  // namespace tavro::markdown::mermaid
