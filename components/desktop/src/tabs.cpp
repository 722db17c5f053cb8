/*
 * Binds the slots of a TabBuilders to the functions that build the code, graph, callers, siblings
 * and git tabs. The slots take the data access and project id as arguments and the lambdas capture
 * nothing, so one set of builders can serve any project.
 */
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
  b.siblings = [](const DataAccess& data, std::int64_t project_id, const std::string& symbol) {
    return siblings_tab::build_state_for(data, project_id, symbol);
  };
  b.git = [](const DataAccess& data, std::int64_t project_id, const std::string& path) {
    return git_tab::build_state(data, project_id, path);
  };
  // Unlike the builders above, this one changes an existing code tab state in place for a new axis
  // instead of returning a new state.
  b.refresh_axis = [](CodeTabState& state, const DataAccess& data, std::int64_t project_id, const std::string& path,
                      std::uint8_t axis) { code_tab::refresh_for_axis(state, data, project_id, path, axis); };
  return b;
}

}  // namespace tavro::desktop
