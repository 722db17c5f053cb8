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
#include "tavro/desktop/git_tab.hpp"
#include "tavro/desktop/siblings_tab.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

struct FileScope;

using callers_tab::CallersTabState;
using code_tab::CodeTabState;
using graph_tab::GraphTabState;

using siblings_tab::SiblingsTabState;
using git_tab::GitTabState;

struct TabBuilders {
  std::function<CodeTabState(const DataAccess& data, std::int64_t project_id, const std::string& path,
                             std::uint8_t axis, const std::filesystem::path& root)>
      code;
  std::function<GraphTabState(const DataAccess& data, std::int64_t project_id, const std::string& symbol,
                              bool auto_selected)>
      graph;
  std::function<CallersTabState(const DataAccess& data, std::int64_t project_id, const std::string& symbol)> callers;
  std::function<SiblingsTabState(const DataAccess& data, std::int64_t project_id, const std::string& symbol)> siblings;
  std::function<GitTabState(const DataAccess& data, std::int64_t project_id, const std::string& path)> git;
  // Refreshes the heat map of the code tab for another axis.
  std::function<void(CodeTabState&, const DataAccess& data, std::int64_t project_id, const std::string& path,
                     std::uint8_t axis)>
      refresh_axis;

  // Draws the body of the active file tab but Code from a copy of the file
  // scope (tests draw failing tabs with it); unset, the tab's own view is
  // drawn.
  std::function<ui::El(const FileScope&, const design::Theme&)> render_tab;

  // Every tab asks the data access (the code tab also reads the file).
  static TabBuilders defaults();
};

}  // namespace tavro::desktop
