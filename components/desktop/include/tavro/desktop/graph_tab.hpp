#pragma once
// The Graph tab of an open file: the selected function's signature,
// documentation and parameters, and below them the chain of its outbound
// calls from Entry to Exit. A call box shows the callee's documentation on
// hover and goes to the callee on click, keeping this tab.

#include <QColor>
#include <QPainter>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro/app/data.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

struct DataAccess;
class Dashboard;

namespace graph_tab {

// Sizes the last paint found, which the next build lays the tab out for:
// the canvas area's bounds (only the call boxes inside it are built).
struct Measured {
  ui::BoundsCell view = ui::new_bounds_cell();
};

struct GraphTabState {
  // Absent when no symbol is loaded, it was not found or the query failed.
  std::shared_ptr<const app::FlowGraph> graph;
  // The call box the pointer last moved over; nothing resets it.
  std::shared_ptr<std::optional<std::size_t>> hovered_call = std::make_shared<std::optional<std::size_t>>();
  // The shell chose the file's primary function itself.
  bool auto_selected = false;
  std::shared_ptr<ui::ScrollHandle> scroll = std::make_shared<ui::ScrollHandle>();
  std::shared_ptr<Measured> measured = std::make_shared<Measured>();
};

// Chain geometry: box k (0 Entry, 1..n the calls, n + 1 Exit) has its top at
// 24 + 64k and is 36 high; the edge below box s runs from 64s + 60 to 64s + 88.
inline constexpr float kPitch = 64, kFirstTop = 24, kBoxHeight = 36, kBoxWidth = 220;
float canvas_height(std::size_t calls);

GraphTabState build_state_for(const DataAccess& data, std::int64_t project_id, const std::string& qualified_name,
                              bool auto_selected);

ui::El render_graph_tab(const GraphTabState& state, const design::Theme& theme, std::weak_ptr<Dashboard> self);

// A callee's name short enough for its box: at most 30 bytes kept whole,
// else "…" and the last segment from its separator.
std::string short_qname(std::string_view name);

// The hover card's text: the first three lines of the doc joined by spaces,
// at most 240 characters, "No documentation." when there is none.
QString call_summary(const std::optional<std::string>& doc);

// The items of a chain (tops at first_top + 64k, `extent` high, `count` of
// them) that meet the band [top, bottom) of canvas rows: [first, last).
std::pair<std::size_t, std::size_t> in_view(float first_top, float extent, std::size_t count, float top, float bottom);

// Paints the n + 1 edges of a chain of n calls whose canvas is `bounds`,
// only those meeting `visible`.
void paint_edges(QPainter& painter, const ui::Rect& bounds, std::size_t calls, const QColor& colour,
                 const ui::Rect& visible);

// A fixed Entry or Exit box at `top`.
ui::El node_box_static(const std::string& id_prefix, const std::string& label, const design::Theme& theme, float top);

}  // namespace graph_tab
}  // namespace tavro::desktop
