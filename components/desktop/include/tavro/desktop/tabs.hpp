#pragma once
// The states of the file tabs as far as the shell touches them, and the
// builders that fill them. The views own what else a state holds; the
// default builders make the states the shell needs before they exist.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro/design/theme.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

struct FileScope;

struct CodeTabState {
  std::string path;
  std::string preview_text;
  std::vector<std::uint64_t> line_lengths;  // of the indexed source; empty when none
  std::uint8_t axis = 1;
  float zoom = 1;
  std::shared_ptr<ui::ScrollHandle> scroll = std::make_shared<ui::ScrollHandle>();
  std::string message;
};

struct GraphTabState {
  std::optional<std::string> graph;  // the symbol whose flow graph was built
  std::shared_ptr<std::optional<std::size_t>> hover = std::make_shared<std::optional<std::size_t>>();
  bool auto_chosen = false;
};

struct CallersTabState {
  std::optional<std::vector<std::string>> callers, callees;
};

struct SiblingsTabState {
  std::optional<std::vector<std::string>> clusters;
  std::optional<std::shared_ptr<const std::string>> kind_filter;
  float threshold = 0.5f;

  static SiblingsTabState empty() { return {}; }
};

struct GitTabState {
  std::string message;
};

// The zero-based line of the open file holding byte `offset`: by the indexed
// line lengths when present, else by the preview's line feeds.
std::size_t code_line_for_byte(const CodeTabState& state, std::int64_t offset);

struct TabBuilders {
  std::function<CodeTabState(std::int64_t project_id, const std::string& path, std::uint8_t axis,
                             const std::filesystem::path& root)>
      code;
  std::function<std::optional<GraphTabState>(std::int64_t project_id, const std::string& symbol, bool auto_chosen)>
      graph;
  std::function<CallersTabState(std::int64_t project_id, const std::string& symbol)> callers;
  std::function<SiblingsTabState(std::int64_t project_id, const std::string& symbol)> siblings;
  std::function<GitTabState(std::int64_t project_id, const std::string& path)> git;
  // Refreshes the heat map of the code tab for another axis.
  std::function<void(CodeTabState&, std::int64_t project_id, const std::string& path, std::uint8_t axis)>
      refresh_axis;

  // Draws the body of the active file tab from a copy of the file scope;
  // unset, the tab's placeholder is drawn.
  std::function<ui::El(const FileScope&, const design::Theme&)> render_tab;

  // The code tab reads the file from disk; the others record their symbol.
  static TabBuilders defaults();
};

}  // namespace tavro::desktop
