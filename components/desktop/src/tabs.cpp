#include "tavro/desktop/tabs.hpp"

#include "tavro/desktop/data.hpp"

namespace tavro::desktop {

TabBuilders TabBuilders::defaults() {
  TabBuilders b;
  b.code = [](const DataAccess& data, std::int64_t project_id, const std::string& path, std::uint8_t axis,
              const std::filesystem::path& root) { return code_tab::build_state(data, project_id, path, axis, root); };
  b.graph = [](const DataAccess& data, std::int64_t project_id, const std::string& symbol, bool auto_selected) {
    return graph_tab::build_state_for(data, project_id, symbol, auto_selected);
  };
  b.callers = [](const DataAccess& data, std::int64_t project_id, const std::string& symbol) {
    return callers_tab::build_state_for(data, project_id, symbol);
  };
  b.siblings = [](std::int64_t, const std::string&) {
    SiblingsTabState state;
    state.clusters = std::vector<std::string>{};
    return state;
  };
  b.git = [](std::int64_t, const std::string&) { return GitTabState{}; };
  b.refresh_axis = [](CodeTabState& state, const DataAccess& data, std::int64_t project_id, const std::string& path,
                      std::uint8_t axis) { code_tab::refresh_for_axis(state, data, project_id, path, axis); };
  return b;
}

}  // namespace tavro::desktop
