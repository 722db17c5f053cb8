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
#include "tavro/desktop/callers_tab.hpp"
#include "tavro/desktop/code_tab.hpp"
#include "tavro/desktop/graph_tab.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

struct FileScope;

using callers_tab::CallersTabState;
using code_tab::CodeTabState;
using graph_tab::GraphTabState;

struct SiblingsTabState {
  std::optional<std::vector<std::string>> clusters;
  std::optional<std::shared_ptr<const std::string>> kind_filter;
  float threshold = 0.5f;

  static SiblingsTabState empty() { return {}; }
};

struct GitTabState {
  std::string message;
};

struct TabBuilders {
  std::function<CodeTabState(const DataAccess& data, std::int64_t project_id, const std::string& path,
                             std::uint8_t axis, const std::filesystem::path& root)>
      code;
  std::function<GraphTabState(const DataAccess& data, std::int64_t project_id, const std::string& symbol,
                              bool auto_selected)>
      graph;
  std::function<CallersTabState(const DataAccess& data, std::int64_t project_id, const std::string& symbol)> callers;
  std::function<SiblingsTabState(std::int64_t project_id, const std::string& symbol)> siblings;
  std::function<GitTabState(std::int64_t project_id, const std::string& path)> git;
  // Refreshes the heat map of the code tab for another axis.
  std::function<void(CodeTabState&, const DataAccess& data, std::int64_t project_id, const std::string& path,
                     std::uint8_t axis)>
      refresh_axis;

  // Draws the body of the active file tab from a copy of the file scope;
  // unset, the tab's own view is drawn (its placeholder while it has none).
  std::function<ui::El(const FileScope&, const design::Theme&)> render_tab;

  // The code, graph and callers tabs ask the data access; the others record
  // their symbol.
  static TabBuilders defaults();
};

}  // namespace tavro::desktop
