#pragma once
// The flowchart subset of Mermaid: nodes with shapes and labels, four edge
// kinds with labels, chains and "&" groups. Subgraphs are drawn ungrouped and
// styling lines are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::markdown::mermaid {

enum class Shape : std::uint8_t { Box, Rounded, Stadium, Subroutine, Cylinder, Circle, Diamond, Hexagon, Flag };
enum class EdgeKind : std::uint8_t { Arrow, Line, Dotted, Thick };

struct FlowNode {
  std::string id;
  std::string label;
  Shape shape = Shape::Box;
};

struct FlowEdge {
  std::size_t from = 0, to = 0;  // node indexes
  EdgeKind kind = EdgeKind::Arrow;
  std::string label;
};

struct Flowchart {
  std::string direction = "TB";
  std::vector<FlowNode> nodes;
  std::vector<FlowEdge> edges;
};

inline constexpr std::size_t kMaxSourceBytes = 64 * 1024;
inline constexpr std::size_t kMaxNodes = 500;
inline constexpr std::size_t kMaxEdges = 500;
// Layered layout grows with how many ranks edges cross; beyond this the
// layout takes seconds.
inline constexpr std::uint64_t kMaxRankSpans = 2500;

// Nothing for any other diagram kind, a syntax error or a chart over the caps.
std::optional<Flowchart> parse_flowchart(std::string_view source);
// The sum over edges of the rank distance they cross, ranks by longest path.
std::uint64_t rank_spans(const Flowchart& chart);

}  // namespace tavro::markdown::mermaid
