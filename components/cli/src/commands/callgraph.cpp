/*
 * Counts the resolved calls between packages and shows them as text, JSON, Mermaid or DOT.
 * run_with takes an open store or opens one, read_edges turns call rows into package pairs with
 * counts, busiest first, and the list is cut to the limit before the chosen renderer sees it. The
 * package list is not cut along with the edges. Its sorted order is a contract between read_edges
 * and render_mermaid, which finds node ids in it by binary search.
 */
#include "tavro/cli/commands/callgraph.hpp"
#include "tavro/cli/store_access.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <unordered_set>

#include "output.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/cli/envelope.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::callgraph {
namespace {

// Gives one row per call, not per pair, so read_edges does the counting. The inner joins drop a
// call when either end lacks a symbol or package row, and calls inside one package are left out.
constexpr const char* kPackagePairs =
    "SELECT pcaller.import_path, pcallee.import_path FROM calls_resolved cr "
    "JOIN symbols sc ON sc.id = cr.caller_id JOIN symbols se ON se.id = cr.callee_id "
    "JOIN packages pcaller ON pcaller.id = sc.package_id JOIN packages pcallee ON pcallee.id = se.package_id "
    "WHERE cr.project_id = $1 AND pcaller.import_path != pcallee.import_path";

// Words a flowchart reads as syntax where a node id is expected.
const std::set<std::string, std::less<>> kMermaidKeywords = {
    "end",   "graph",     "flowchart", "subgraph", "class",       "classDef", "style",
    "linkStyle", "click", "call",      "href",     "callback",    "direction", "default",
    "interpolate", "TB",  "TD",        "BT",       "RL",          "LR",       "_self",
    "_blank", "_parent",  "_top",      "accTitle", "accDescr",
};


// Rows stream in chunk by chunk and are counted as they come: memory grows
// with distinct package pairs, not with calls.
Expected<std::vector<CallgraphEdge>, store::StoreError> read_edges(store::Store& store, std::int64_t project_id,
                                                                   std::vector<std::string>& packages) {
  std::map<std::pair<std::string, std::string>, std::uint32_t> counts;
  // Collects both ends of each pair once and in sorted order. A package with only internal calls
  // gives no row and so is not listed.
  std::set<std::string> seen;
  auto read = store.session().stream_rows(kPackagePairs, {project_id}, [&](const store::Cells& cells) {
    std::string from = cells.text(0);
    std::string to = cells.text(1);
    seen.insert(from);
    seen.insert(to);
    // The strings are moved only after both have been copied into the set above. A new pair starts
    // at zero, so its first row makes it 1.
    std::uint32_t& count = counts[{std::move(from), std::move(to)}];
    sat::increment(count);
  });
  // An early return here leaves the caller's package list as it was.
  if (!read) return unexpected(store::without_type_prefix(std::move(read).error()));
  // Keeps the set's ascending order, which the binary search in render_mermaid depends on.
  packages.assign(seen.begin(), seen.end());
  std::vector<CallgraphEdge> edges;
  edges.reserve(counts.size());
  // With counts a->b 3, a->c 5 and b->a 3, the sort below gives a->c, a->b, b->a, so the same data
  // prints in the same order on each run.
  for (auto& [pair, calls] : counts) edges.push_back({pair.first, pair.second, calls});
  // The map already orders by from, then to; a stable sort keeps that for ties.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const CallgraphEdge& a, const CallgraphEdge& b) { return a.calls > b.calls; });
  return edges;
}

}  // namespace

// The match is exact and case-sensitive: "JSON" and an empty text both end in the user error,
// which quotes what was typed.
Expected<CallgraphFormat, CommandError> parse_user(std::string_view text) {
  if (text == "text") return CallgraphFormat::Text;
  if (text == "json") return CallgraphFormat::Json;
  if (text == "mermaid") return CallgraphFormat::Mermaid;
  if (text == "dot") return CallgraphFormat::Dot;
  return unexpected(
      CommandError::user("invalid callgraph format " + debug_quoted(text) + " (expected text|json|mermaid|dot)"));
}

// The packages array can name packages that appear in no listed edge, because run_with shortens
// only the edges.
void write_json(json::Writer& writer, const CallgraphData& data) {
  writer.begin_object();
  writer.key("packages").begin_array();
  for (const std::string& package : data.packages) writer.string(package);
  writer.end_array();
  writer.key("edges").begin_array();
  for (const CallgraphEdge& edge : data.edges) {
    writer.begin_object();
    writer.member("from", edge.from);
    writer.member("to", edge.to);
    writer.member("calls", edge.calls);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

// The number in the heading is the count of edges passed in, after run_with has applied the limit,
// not the total found.
std::string render_text(const std::vector<CallgraphEdge>& edges) {
  if (edges.empty()) return "callgraph: no cross-package calls found for this project\n";
  std::string text = "callgraph: top " + std::to_string(edges.size()) + " cross-package edge(s) by call count\n";
  for (const CallgraphEdge& edge : edges) {
    text += edge.from + " -> " + edge.to + "  (" + std::to_string(edge.calls) + ")\n";
  }
  return text;
}

// Makes a node id of ASCII letters, digits and "_": "x.org/a-b" becomes "x_org_a_b", and a
// two-byte "é" becomes a single "_" because its second byte is skipped. An empty path gives "_".
// Different paths can share a result, which mermaid_ids resolves.
std::string id(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // one "_" per non-ASCII character
    const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? "_" : out;
}

// The result runs parallel to the input: ids[i] belongs to packages[i]. The first package to claim
// an id keeps it, so the ids depend on the order of the list.
std::vector<std::string> mermaid_ids(const std::vector<std::string>& packages) {
  std::vector<std::string> ids;
  ids.reserve(packages.size());
  std::unordered_set<std::string> taken;
  for (const std::string& path : packages) {
    const std::string base = id(path);
    std::string candidate = base;
    // Suffixed names are tested again as well. For "a.b", "a/b" and "a_b_2" the ids are "a_b",
    // "a_b_2" and "a_b_2_2"; a package named "end" becomes "end_2".
    for (int n = 2; kMermaidKeywords.count(candidate) != 0 || taken.count(candidate) != 0; ++n) {
      candidate = base + "_" + std::to_string(n);
    }
    taken.insert(candidate);
    ids.push_back(std::move(candidate));
  }
  return ids;
}

std::string mermaid_label(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    // The unsigned value matters: where char is signed, the bytes of non-ASCII characters would be
    // negative and pass the control test below.
    const auto byte = static_cast<unsigned char>(c);
    // "#" starts an entity code in a Mermaid label, so a literal one is written as a code too: a#b
    // becomes a#35;b. Each input character is handled once, so the added "#" is not escaped again.
    if (c == '#') {
      out += "#35;";
    } else if (c == '"') {
      out += "#quot;";
    } else if (c == '<') {
      out += "#lt;";
    } else if (c == '>') {
      out += "#gt;";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "#" + std::to_string(byte) + ";";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string render_mermaid(const std::vector<CallgraphEdge>& edges, const std::vector<std::string>& packages) {
  const std::vector<std::string> ids = mermaid_ids(packages);
  auto node = [&](const std::string& path) {
    const auto at = std::lower_bound(packages.begin(), packages.end(), path);
    // read_edges lists both ends of each edge, so the search finds them; a path outside the list
    // falls back to its plain id.
    const std::string& node_id =
        at != packages.end() && *at == path ? ids[static_cast<std::size_t>(at - packages.begin())] : id(path);
    return node_id + "[" + mermaid_label(path) + "]";
  };
  std::string text = "graph LR\n";
  // This cap comes on top of the caller's limit. The edges arrive busiest first, so the least used
  // ones are left out.
  const std::size_t shown = std::min(edges.size(), kMermaidEdgeCap);
  for (std::size_t i = 0; i < shown; ++i) {
    text += "  " + node(edges[i].from) + " -->|" + std::to_string(edges[i].calls) + "| " + node(edges[i].to) + "\n";
  }
  return text;
}

// Escapes for a double-quoted DOT string. Without the backslash case, a path ending in "\" would
// escape the closing quote.
std::string dot_escape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The quoted path itself is the node id, so no unique ids are needed, and Mermaid's edge cap does
// not apply. No edges gives an empty but valid graph.
std::string render_dot(const std::vector<CallgraphEdge>& edges) {
  std::string text = "digraph tavro {\n";
  for (const CallgraphEdge& edge : edges) {
    text += "  \"" + dot_escape(edge.from) + "\" -> \"" + dot_escape(edge.to) + "\" [label=\"" +
            std::to_string(edge.calls) + "\"];\n";
  }
  text += "}\n";
  return text;
}

Expected<void, CommandError> run_with(const std::filesystem::path& db_path, std::int64_t project_id,
                                      std::size_t limit, CallgraphFormat format, std::ostream& out,
                                      std::optional<store::Store> store) {
  // Taken before the store is opened, so time spent waiting for a busy store counts in the JSON
  // answer.
  const auto started = std::chrono::steady_clock::now();
  if (!store) {
    auto opened = open_store_waiting(db_path, store::Access::ReadOnly, store::EngineThreads::Configured);
    if (!opened) return unexpected(std::move(opened).error());
    store.emplace(std::move(*opened));
  }
  CallgraphData data;
  auto edges = read_edges(*store, project_id, data.packages);
  if (!edges) return unexpected(CommandError(std::move(edges).error()));
  data.edges = std::move(*edges);
  // Must be worked out before the resize: 12 edges with a limit of 10 set the flag, exactly 10 do
  // not. Only the JSON answer carries it.
  const bool truncated = data.edges.size() > limit;
  if (truncated) data.edges.resize(limit);

  switch (format) {
    case CallgraphFormat::Json: return write_json_answer(out, "callgraph", data, started, truncated);
    case CallgraphFormat::Mermaid: return write_text(out, render_mermaid(data.edges, data.packages));
    case CallgraphFormat::Dot: return write_text(out, render_dot(data.edges));
    case CallgraphFormat::Text: break;
  }
  return write_text(out, render_text(data.edges));
}

}  // namespace tavro::cli::commands::callgraph
