#pragma once
// `tavro callgraph`: the project's packages as a graph, one edge per ordered
// pair of packages with resolved calls between them, weighted by the number
// of calls, strongest first; as text, JSON, a Mermaid flowchart or DOT.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::callgraph {

enum class CallgraphFormat { Text, Json, Mermaid, Dot };

// "text", "json", "mermaid" or "dot", exactly; otherwise
// "invalid callgraph format \"x\" (expected text|json|mermaid|dot)".
Expected<CallgraphFormat, CommandError> parse_user(std::string_view text);

struct CallgraphEdge {
  std::string from;
  std::string to;
  std::uint32_t calls = 0;

  friend bool operator==(const CallgraphEdge&, const CallgraphEdge&) = default;
};

struct CallgraphData {
  std::vector<std::string> packages;  // every package met, ascending, never cut by the limit
  std::vector<CallgraphEdge> edges;
};

void write_json(json::Writer& writer, const CallgraphData& data);

inline constexpr std::size_t kMermaidEdgeCap = 200;

std::string render_text(const std::vector<CallgraphEdge>& edges);
// `packages` fixes the node ids (see mermaid_ids); edges beyond the first
// 200 are left out.
std::string render_mermaid(const std::vector<CallgraphEdge>& edges, const std::vector<std::string>& packages);
std::string render_dot(const std::vector<CallgraphEdge>& edges);

// A Mermaid node id for a path: every character but ASCII letters, digits
// and "_" becomes "_" (acme/web-ui.core -> acme_web_ui_core).
std::string id(std::string_view path);
// Ids of `packages` (ascending, distinct): id(path), with "_2", "_3", ...
// added when that is a Mermaid keyword or an earlier package's id.
std::vector<std::string> mermaid_ids(const std::vector<std::string>& packages);
// A quoted Mermaid label: "#" as "#35;", "\"" as "#quot;", "<" and ">" as
// "#lt;" and "#gt;", control characters as "#N;".
std::string mermaid_label(std::string_view path);
// A DOT string body: backslash, double quote, LF and CR escaped.
std::string dot_escape(std::string_view path);

// Reads on `store`, or on a store it opens when none is given.
Expected<void, CommandError> run_with(const std::filesystem::path& db_path, std::int64_t project_id,
                                      std::size_t limit, CallgraphFormat format, std::ostream& out,
                                      std::optional<store::Store> store);

}  // namespace tavro::cli::commands::callgraph
