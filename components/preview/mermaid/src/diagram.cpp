/*
 * Turns diagram text into a picture in steps that each return nothing on refusal. The parsed chart
 * goes through Graphviz to SVG text, the text is checked and given a size in px, and QSvgRenderer
 * paints it at two pixels per px. The last function chains the steps and answers Failed at the
 * first empty result. Layout holds a process-wide lock, because Graphviz keeps global state;
 * checking and painting run outside it.
 */
#include "diagram.hpp"

#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "tavro/mermaid/mermaid.hpp"

namespace tavro::markdown::mermaid {
namespace {

// Graphviz keeps global state; one layout at a time in the process.
std::mutex& graphviz_mutex() {
  // A function-local static is built on first use, and the language makes that first use safe
  // between threads.
  static std::mutex m;
  return m;
}

// Graphviz may report one error in several calls, so the pieces are appended. layout_svg clears
// the text before it starts and treats any text left at the end as failure.
thread_local std::string graphviz_errors;
int capture_error(char* message) {
  graphviz_errors += message;
  return 0;
}

// Graphviz reads "\N", "\G", "\l" and friends in labels; a label is shown as written.
std::string literal_label(std::string_view label) {
  // Each backslash is doubled: "\N" becomes "\\N", which Graphviz prints as "\N" instead of
  // putting in the node's name.
  std::string out;
  for (char c : label) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Rounded and Stadium get their corners from the style set in layout_svg; Subroutine comes out as
// a plain box.
const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Box: return "box";
    case Shape::Rounded: return "box";
    case Shape::Stadium: return "box";
    case Shape::Subroutine: return "box";
    case Shape::Cylinder: return "cylinder";
    case Shape::Circle: return "circle";
    case Shape::Diamond: return "diamond";
    case Shape::Hexagon: return "hexagon";
    case Shape::Flag: return "cds";
  }
  return "box";
}

// agsafeset declares the attribute with an empty default when the graph lacks it, so setting it on
// one node or edge leaves the others as they were.
void set(void* obj, const char* name, const std::string& value) {
  agsafeset(obj, const_cast<char*>(name), const_cast<char*>(value.c_str()), const_cast<char*>(""));
}

// A px size from an SVG length ("123pt", "45px", "67").
std::optional<double> length_of(std::string_view svg, std::string_view attribute, std::size_t& at, std::size_t& len) {
  // The leading space keeps "width" from matching inside "stroke-width". The first match in the
  // text is taken.
  const std::string key = " " + std::string(attribute) + "=\"";
  const std::size_t k = svg.find(key);
  if (k == std::string_view::npos) return std::nullopt;
  const std::size_t from = k + key.size();
  const std::size_t to = svg.find('"', from);
  if (to == std::string_view::npos) return std::nullopt;
  at = from;
  len = to - from;
  // strtod needs a terminating null, which a string_view does not promise, hence the copy.
  const std::string value(svg.substr(from, to - from));
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  const std::string_view unit(end);
  // "12em" leaves "em" and is refused. An empty value reads as 0 and is left to the callers' size
  // checks.
  if (!(unit.empty() || unit == "pt" || unit == "px")) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> layout_svg(const Flowchart& chart) {
  std::lock_guard lock(graphviz_mutex());
  graphviz_errors.clear();
  agseterrf(capture_error);
  // Only errors reach the callback, so a warning does not cost the diagram.
  agseterr(AGERR);
  static GVC_t* gvc = gvContext();
  Agraph_t* g = agopen(const_cast<char*>("flowchart"), Agdirected, nullptr);
  set(g, "rankdir", chart.direction);
  // The picture is shared by both themes: its own light ground keeps labels
  // legible on either.
  set(g, "bgcolor", "#f7f8fa");
  agattr(g, AGNODE, const_cast<char*>("fontname"), const_cast<char*>("DejaVu Sans"));
  agattr(g, AGNODE, const_cast<char*>("fontsize"), const_cast<char*>("14"));
  agattr(g, AGNODE, const_cast<char*>("style"), const_cast<char*>("filled"));
  agattr(g, AGNODE, const_cast<char*>("fillcolor"), const_cast<char*>("#eceff4"));
  agattr(g, AGNODE, const_cast<char*>("color"), const_cast<char*>("#5e6a82"));
  agattr(g, AGEDGE, const_cast<char*>("fontname"), const_cast<char*>("DejaVu Sans"));
  agattr(g, AGEDGE, const_cast<char*>("fontsize"), const_cast<char*>("12"));
  agattr(g, AGEDGE, const_cast<char*>("color"), const_cast<char*>("#5e6a82"));
  std::vector<Agnode_t*> nodes;
  for (std::size_t i = 0; i < chart.nodes.size(); ++i) {
    // Names come from the index, so nodes[i] belongs to chart.nodes[i] and the edges' indexes can
    // be used directly.
    const std::string name = "n" + std::to_string(i);
    Agnode_t* n = agnode(g, const_cast<char*>(name.c_str()), 1);
    set(n, "label", literal_label(chart.nodes[i].label));
    set(n, "shape", shape_name(chart.nodes[i].shape));
    // This replaces the default style, so "filled" has to be repeated or the node loses its fill.
    if (chart.nodes[i].shape == Shape::Rounded || chart.nodes[i].shape == Shape::Stadium)
      set(n, "style", "rounded,filled");
    nodes.push_back(n);
  }
  for (std::size_t i = 0; i < chart.edges.size(); ++i) {
    const FlowEdge& fe = chart.edges[i];
    const std::string name = "e" + std::to_string(i);
    // A name of its own keeps a second edge between the same two nodes separate from the first.
    Agedge_t* e = agedge(g, nodes[fe.from], nodes[fe.to], const_cast<char*>(name.c_str()), 1);
    if (!fe.label.empty()) set(e, "label", literal_label(fe.label));
    if (fe.kind == EdgeKind::Line) set(e, "arrowhead", "none");
    if (fe.kind == EdgeKind::Dotted) set(e, "style", "dashed");
    if (fe.kind == EdgeKind::Thick) set(e, "penwidth", "2.5");
  }
  std::optional<std::string> svg;
  if (gvLayout(gvc, g, "dot") == 0) {
    char* data = nullptr;
    unsigned int length = 0;
    // The text is copied here because Graphviz's buffer is freed on the next line.
    if (gvRenderData(gvc, g, "svg", &data, &length) == 0 && data) svg = std::string(data, length);
    if (data) gvFreeRenderData(data);
    gvFreeLayout(gvc, g);
  }
  agclose(g);
  // Checked after the cleanup, so this return leaks no graph. A reported error voids even an SVG
  // that was rendered.
  if (!graphviz_errors.empty()) return std::nullopt;
  return svg;
}

std::optional<std::string> checked_svg(std::string_view svg) {
  // Entities could be declared in the prologue that is dropped and still be used below it.
  if (svg.find("<!ENTITY") != std::string_view::npos) return std::nullopt;
  const std::size_t root = svg.find("<svg");
  if (root == std::string_view::npos) return std::nullopt;
  std::string out(svg.substr(root));
  // The search covers the whole text, labels included.
  for (std::string_view bad : {"href", "<image", "<script", "<foreignObject", "url("})
    if (out.find(bad) != std::string::npos) return std::nullopt;
  std::size_t wat = 0, wlen = 0, hat = 0, hlen = 0;
  const auto w = length_of(out, "width", wat, wlen);
  const auto h = length_of(out, "height", hat, hlen);
  if (!w || !h || !(*w > 0) || !(*h > 0) || !std::isfinite(*w) || !std::isfinite(*h)) return std::nullopt;
  // Graphviz sizes in points and keeps its view box; the picture is drawn at
  // one px per point, scaled down as a whole where the doubled raster would
  // pass the caps.
  const double scale = std::min({1.0, kMaxRasterSide / (*w * 2), kMaxRasterSide / (*h * 2),
                                 std::sqrt(kMaxRasterPixels / (*w * 2 * *h * 2))});
  auto px = [](double v) { return QByteArray::number(v, 'f', 2).toStdString() + "px"; };
  // The later value is replaced first; the other way round, a change of length would shift the
  // offset still to be used.
  if (hat > wat) {
    // Rounding down to hundredths keeps the written size from creeping back over a cap.
    out.replace(hat, hlen, px(std::floor(*h * scale * 100) / 100));
    out.replace(wat, wlen, px(std::floor(*w * scale * 100) / 100));
  } else {
    out.replace(wat, wlen, px(std::floor(*w * scale * 100) / 100));
    out.replace(hat, hlen, px(std::floor(*h * scale * 100) / 100));
  }
  return out;
}

std::optional<QImage> rasterise(const QByteArray& svg, double width, double height) {
  // 10 x 10 becomes 20 x 20 pixels. NaN, infinity and zero fail isnormal and 1e300 fails the side
  // cap, so the casts to int below stay in range.
  const double w2 = std::round(width * 2), h2 = std::round(height * 2);
  // Every size check comes before the buffer exists, in 64-bit arithmetic.
  if (!std::isnormal(w2) || !std::isnormal(h2) || w2 < 1 || h2 < 1 || w2 > kMaxRasterSide || h2 > kMaxRasterSide ||
      w2 * h2 > kMaxRasterPixels)
    return std::nullopt;
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return std::nullopt;
  QImage image(static_cast<int>(w2), static_cast<int>(h2), QImage::Format_RGBA8888_Premultiplied);
  // A failed allocation gives a null image; the size test asks for at least four bytes per pixel.
  if (image.isNull() || static_cast<std::uint64_t>(image.sizeInBytes()) <
                            static_cast<std::uint64_t>(w2) * 4u * static_cast<std::uint64_t>(h2))
    return std::nullopt;
  // A new QImage holds uninitialised memory, which would show wherever the SVG paints nothing.
  image.fill(Qt::transparent);
  {
    // The block ends the painter before the pixels are converted.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, w2, h2));
  }
  // Straight alpha, blue-green-red-alpha in memory on this byte order.
  return image.convertToFormat(QImage::Format_ARGB32);
}

MermaidEntry render_diagram(std::string_view diagram_text) {
  const std::optional<Flowchart> chart = parse_flowchart(diagram_text);
  if (!chart) return Failed{};
  const std::optional<std::string> raw = layout_svg(*chart);
  if (!raw) return Failed{};
  const std::optional<std::string> svg = checked_svg(*raw);
  if (!svg) return Failed{};
  // The sizes are read from the checked SVG, since those are the scaled ones; at and len are not
  // needed here.
  std::size_t at = 0, len = 0;
  const auto w = length_of(*svg, "width", at, len);
  const auto h = length_of(*svg, "height", at, len);
  if (!w || !h) return Failed{};
  std::optional<QImage> image = rasterise(QByteArray::fromStdString(*svg), *w, *h);
  if (!image) return Failed{};
  return std::make_shared<const QImage>(std::move(*image));
}

}  // namespace tavro::markdown::mermaid
