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
#include "tavro/desktop/code_tab.hpp"
#include "tavro/desktop/git_tab.hpp"
#include "tavro/desktop/siblings_tab.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

struct FileScope;

using code_tab::CodeTabState;

struct GraphTabState {
  std::optional<std::string> graph;  // the symbol whose flow graph was built
  std::shared_ptr<std::optional<std::size_t>> hover = std::make_shared<std::optional<std::size_t>>();
  bool auto_chosen = false;
};

struct CallersTabState {
  std::optional<std::vector<std::string>> callers, callees;
};

using siblings_tab::SiblingsTabState;
using git_tab::GitTabState;

struct TabBuilders {
  std::function<CodeTabState(const DataAccess& data, std::int64_t project_id, const std::string& path,
                             std::uint8_t axis, const std::filesystem::path& root)>
      code;
  std::function<std::optional<GraphTabState>(std::int64_t project_id, const std::string& symbol, bool auto_chosen)>
      graph;
  std::function<CallersTabState(std::int64_t project_id, const std::string& symbol)> callers;
  std::function<SiblingsTabState(const DataAccess& data, std::int64_t project_id, const std::string& symbol)> siblings;
  std::function<GitTabState(const DataAccess& data, std::int64_t project_id, const std::string& path)> git;
  // Refreshes the heat map of the code tab for another axis.
  std::function<void(CodeTabState&, const DataAccess& data, std::int64_t project_id, const std::string& path,
                     std::uint8_t axis)>
      refresh_axis;

  // Draws the body of the active file tab but Code from a copy of the file
  // scope (tests draw failing tabs with it); unset, the tab's own view is
  // drawn, or its placeholder while it has none.
  std::function<ui::El(const FileScope&, const design::Theme&)> render_tab;

  // The code, siblings and git tabs ask the data access (the code tab also
  // reads the file); the others record their symbol.
  static TabBuilders defaults();
};

}  // namespace tavro::desktop
