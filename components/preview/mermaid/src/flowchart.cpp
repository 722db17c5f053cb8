/*
 * Reads flowchart text into a list of nodes and a list of edges that refer to nodes by index. The
 * source is cut at line feeds and semicolons; the first piece that is neither blank nor a comment
 * must be the header, and later ones are skipped by keyword or parsed as statements. A new Parser
 * handles each statement, but all share one chart and one id map, so an id means the same node
 * throughout. Any failure discards the whole chart. A final estimate of the layout cost can still
 * refuse a chart that parsed.
 */
#include "flowchart.hpp"

#include <algorithm>
#include <unordered_map>

namespace tavro::markdown::mermaid {
namespace {

// "-" is not an id character, so "a-->b" ends the id at "a" without needing a space.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Dropping "\r" lets sources with CRLF line ends parse like those with LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A cursor over one statement. i must stay within s.size(), as substr throws beyond it; it moves
// only past text that has been matched or found.
struct Parser {
  std::string_view s;
  std::size_t i = 0;
  Flowchart& chart;
  std::unordered_map<std::string, std::size_t>& ids;

  void spaces() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // On a mismatch the cursor stays put, so callers can try one token after another.
  bool eat(std::string_view t) {
    if (s.substr(i).starts_with(t)) {
      i += t.size();
      return true;
    }
    return false;
  }

  // Text up to `close`, quotes taken off when the whole label is quoted.
  std::optional<std::string> label_until(std::string_view close) {
    spaces();
    if (i < s.size() && s[i] == '"') {
      // A quoted label may hold the closing brackets.
      const std::size_t quote = s.find('"', i + 1);
      if (quote == std::string_view::npos) return std::nullopt;
      // Quoted text is kept untrimmed, and only blanks may stand between the quote and the closing
      // bracket.
      std::string text(s.substr(i + 1, quote - i - 1));
      i = quote + 1;
      spaces();
      if (!eat(close)) return std::nullopt;
      return text;
    }
    // Unquoted text ends at the first closing token: a[x [y]] gives the label "x [y", and the "]"
    // left over then fails the statement.
    const std::size_t end = s.find(close, i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = trim(s.substr(i, end - i));
    i = end + close.size();
    return std::string(text);
  }

  std::optional<std::size_t> node() {
    spaces();
    const std::size_t from = i;
    while (i < s.size() && is_id_char(s[i])) ++i;
    if (i == from) return std::nullopt;
    std::string id(s.substr(from, i - from));
    std::optional<std::string> label;
    Shape shape = Shape::Box;
    // Two-character openings must come before their one-character beginnings, or "((C))" would
    // match "(" and get the label "(C".
    static const struct {
      std::string_view open, close;
      Shape shape;
    } kShapes[] = {
        {"((", "))", Shape::Circle},  {"([", "])", Shape::Stadium},   {"[[", "]]", Shape::Subroutine},
        {"[(", ")]", Shape::Cylinder}, {"{{", "}}", Shape::Hexagon},  {"[", "]", Shape::Box},
        {"(", ")", Shape::Rounded},   {"{", "}", Shape::Diamond},     {">", "]", Shape::Flag},
    };
    for (const auto& k : kShapes) {
      if (eat(k.open)) {
        label = label_until(k.close);
        if (!label) return std::nullopt;
        shape = k.shape;
        break;
      }
    }
    // A new id gets the index that the push_back below fills, which keeps the map and the vector
    // in step.
    auto [it, added] = ids.try_emplace(id, chart.nodes.size());
    if (added) chart.nodes.push_back({id, id, Shape::Box});
    // A later mention with brackets replaces the label and shape; a bare mention changes nothing.
    // In "a --> b; a[Start]" the first node ends up labelled "Start".
    if (label) {
      chart.nodes[it->second].label = *label;
      chart.nodes[it->second].shape = shape;
    }
    return it->second;
  }

  // Reads "a & b" as a list of node indexes. A trailing "&" fails, because a node must follow it.
  std::optional<std::vector<std::size_t>> group() {
    std::vector<std::size_t> out;
    while (true) {
      const auto n = node();
      if (!n) return std::nullopt;
      out.push_back(*n);
      spaces();
      if (!eat("&")) return out;
    }
  }

  // An edge token and its label: "-->", "---", "-.->", "==>", optionally
  // "|label|" after it, or the label inside ("-- text -->").
  std::optional<FlowEdge> edge() {
    spaces();
    struct Form {
      std::string_view token;
      EdgeKind kind;
    };
    // Complete tokens are tried before the openings, since "-->" also begins with "--" and would
    // be taken for the start of an inner label.
    static constexpr Form kForms[] = {{"-.->", EdgeKind::Dotted}, {"-->", EdgeKind::Arrow},
                                      {"---", EdgeKind::Line},    {"==>", EdgeKind::Thick}};
    static constexpr Form kOpenings[] = {{"-.", EdgeKind::Dotted}, {"--", EdgeKind::Arrow}, {"==", EdgeKind::Thick}};
    FlowEdge e;
    bool found = false;
    for (const Form& f : kForms)
      if (eat(f.token)) {
        e.kind = f.kind;
        found = true;
        break;
      }
    if (!found) {
      for (const Form& f : kOpenings) {
        if (!s.substr(i).starts_with(f.token)) continue;
        i += f.token.size();
        // The label runs to the closing token of the same kind.
        static constexpr Form kClosings[] = {{".->", EdgeKind::Dotted}, {"-->", EdgeKind::Arrow},
                                             {"---", EdgeKind::Line},   {"==>", EdgeKind::Thick}};
        // The earliest closing token wins, and it sets the kind whatever the opening was: "-- text
        // ---" is a Line. A token not found gives npos, which is not below best, so closing stays
        // null if none is there.
        std::size_t best = std::string_view::npos;
        const Form* closing = nullptr;
        for (const Form& c : kClosings) {
          const std::size_t at = s.find(c.token, i);
          if (at < best) {
            best = at;
            closing = &c;
          }
        }
        if (!closing) return std::nullopt;
        e.label = std::string(trim(s.substr(i, best - i)));
        i = best + closing->token.size();
        e.kind = closing->kind;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    spaces();
    // A label between bars replaces one given inside the edge.
    if (eat("|")) {
      auto label = label_until("|");
      if (!label) return std::nullopt;
      e.label = *label;
    }
    return e;
  }

  // Reads a group, then edge and group pairs to the end. A lone group is a valid statement that
  // just declares its nodes.
  bool statement() {
    auto left = group();
    if (!left) return false;
    while (true) {
      spaces();
      if (i >= s.size()) return true;
      auto e = edge();
      if (!e) return false;
      auto right = group();
      if (!right) return false;
      // Each left node is joined to each right node: "a & b --> c & d" makes four edges. The cap
      // is tested after each one, so a large product stops early.
      for (std::size_t a : *left)
        for (std::size_t b : *right) {
          FlowEdge copy = *e;
          copy.from = a;
          copy.to = b;
          chart.edges.push_back(std::move(copy));
          if (chart.edges.size() > kMaxEdges) return false;
        }
      // The right side becomes the next left side, which makes "a --> b --> c" two edges.
      left = std::move(right);
    }
  }
};

// The word must end there, so "classes" is not taken for "class".
bool starts_word(std::string_view line, std::string_view word) {
  return line.starts_with(word) && (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t');
}

}  // namespace

std::optional<Flowchart> parse_flowchart(std::string_view source) {
  if (source.size() > kMaxSourceBytes) return std::nullopt;
  Flowchart chart;
  std::unordered_map<std::string, std::size_t> ids;
  bool header = false;
  std::size_t at = 0;
  while (at <= source.size()) {
    const std::size_t nl = source.find('\n', at);
    const std::string_view raw = source.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // One past the end stops the loop, while at == size still allows a last, empty line.
    at = nl == std::string_view::npos ? source.size() + 1 : nl + 1;
    std::size_t from = 0;
    // ";" ends a statement as a line feed does.
    while (from <= raw.size()) {
      const std::size_t semi = raw.find(';', from);
      std::string_view line = trim(raw.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
      from = semi == std::string_view::npos ? raw.size() + 1 : semi + 1;
      if (line.empty() || line.starts_with("%%")) continue;
      if (!header) {
        if (!starts_word(line, "graph") && !starts_word(line, "flowchart")) return std::nullopt;
        header = true;
        std::string_view rest = trim(line.substr(line.starts_with("graph") ? 5 : 9));
        if (!rest.empty()) {
          static constexpr std::string_view kDirections[] = {"TB", "TD", "BT", "RL", "LR"};
          if (std::find(std::begin(kDirections), std::end(kDirections), rest) == std::end(kDirections))
            return std::nullopt;
          // "TD" and "TB" mean the same; the chart stores "TB", the one Graphviz knows.
          chart.direction = rest == "TD" ? "TB" : std::string(rest);
        }
        continue;
      }
      // "end" has to be the whole statement, so "end --> a" still parses as an edge.
      if (starts_word(line, "subgraph") || line == "end" || starts_word(line, "direction") ||
          starts_word(line, "style") || starts_word(line, "classDef") || starts_word(line, "class") ||
          starts_word(line, "linkStyle") || starts_word(line, "click"))
        continue;
      Parser p{line, 0, chart, ids};
      if (!p.statement()) return std::nullopt;
      if (chart.nodes.size() > kMaxNodes) return std::nullopt;
    }
  }
  if (!header) return std::nullopt;
  if (rank_spans(chart) > kMaxRankSpans) return std::nullopt;
  return chart;
}

std::uint64_t rank_spans(const Flowchart& chart) {
  const std::size_t n = chart.nodes.size();
  std::vector<std::vector<std::size_t>> out(n);
  std::vector<std::size_t> indegree(n, 0);
  for (const FlowEdge& e : chart.edges) {
    // A self-loop would hold its node's indegree above zero, and neither that node nor those after
    // it would be ranked properly.
    if (e.from == e.to) continue;
    out[e.from].push_back(e.to);
    ++indegree[e.to];
  }
  // Longest-path ranks over the acyclic part; nodes on cycles keep rank 0.
  std::vector<std::uint64_t> rank(n, 0);
  // The order of taking nodes does not matter: a node enters once its last incoming edge is
  // counted, when its rank is final. A node on a cycle never enters, so it passes no rank on.
  std::vector<std::size_t> ready;
  for (std::size_t v = 0; v < n; ++v)
    if (indegree[v] == 0) ready.push_back(v);
  while (!ready.empty()) {
    const std::size_t v = ready.back();
    ready.pop_back();
    for (std::size_t w : out[v]) {
      rank[w] = std::max(rank[w], rank[v] + 1);
      if (--indegree[w] == 0) ready.push_back(w);
    }
  }
  // For a --> b --> c plus a --> c the ranks are 0, 1 and 2, and the total is 1 + 1 + 2 = 4. Edges
  // between equal ranks, self-loops among them, count as 1. The larger rank comes first because
  // the values are unsigned.
  std::uint64_t total = 0;
  for (const FlowEdge& e : chart.edges)
    total += std::max<std::uint64_t>(1, rank[e.to] > rank[e.from] ? rank[e.to] - rank[e.from] : rank[e.from] - rank[e.to]);
  return total;
}

}  // namespace tavro::markdown::mermaid
