#pragma once
// The Callers tab of an open file: who calls the selected function and what
// it calls, each with its file and combined score; a row goes to that
// function.

#include <QColor>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro/app/data.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

struct DataAccess;
class Dashboard;

namespace callers_tab {

struct CallersTabState {
  // Absent while not loaded or when the query failed.
  std::optional<std::vector<app::CallSite>> callers, callees;
  // The first caller, drawn selected while the state lives.
  std::optional<std::string> first_caller;
  // Each section keeps its own place; a new symbol starts at the top.
  std::shared_ptr<ui::ScrollHandle> callers_scroll = std::make_shared<ui::ScrollHandle>();
  std::shared_ptr<ui::ScrollHandle> callees_scroll = std::make_shared<ui::ScrollHandle>();
};

// Both lists of the function; a failed query leaves its list absent.
CallersTabState build_state_for(const DataAccess& data, std::int64_t project_id, const std::string& qualified_name);

ui::El render_callers_tab(const CallersTabState& state, const design::Theme& theme, std::weak_ptr<Dashboard> self);

// One titled list; `key` names its elements ("callers" or "callees").
ui::El render_section(const std::string& title, const std::string& subtitle, const std::vector<app::CallSite>& sites,
                      const std::optional<std::string>& selected, const std::string& empty_text,
                      const design::Theme& theme, const std::weak_ptr<Dashboard>& self, const std::string& key,
                      std::shared_ptr<ui::ScrollHandle> scroll);

// The dot of a combined score: red from 0.8, orange from 0.6, cyan from
// 0.4, else faint ink (the score clamped into 0..1 first).
QColor score_band(float score, const design::Theme& theme);

}  // namespace callers_tab
}  // namespace tavro::desktop
