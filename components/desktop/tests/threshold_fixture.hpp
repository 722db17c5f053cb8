#pragma once
// A threshold history of 40 weekly commits and a few functions, shared by
// the chart's tests and its goldens.

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fake_data.hpp"
#include "tavro/desktop/dashboard.hpp"

namespace tavro::desktop::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline app::TickSeries series(std::size_t length, std::vector<app::SeriesRun> runs) {
  return {length, std::make_shared<const std::vector<app::SeriesRun>>(std::move(runs))};
}

inline app::FunctionQualityRow function(const std::string& name, app::TickSeries combined) {
  app::FunctionQualityRow row;
  row.qualified_name = name;
  row.display_name = name;
  row.history[0] = std::move(combined);
  return row;
}

// 40 weekly commits from 10 January 2025 (ten months). No function has a
// score at commit 3; f3 sits exactly on 0.4 before commit 10; f2 turns NaN
// from 25 to 34; f4's history ends at commit 30.
inline OverviewData forty_commits() {
  OverviewData data;
  for (std::size_t i = 0; i < 40; ++i) {
    app::CommitTick tick;
    tick.ord = static_cast<std::int64_t>(i);
    tick.author = "dev";
    tick.subject = "change " + std::to_string(i);
    tick.committed_at = 1736467200 + static_cast<std::int64_t>(i) * 7 * 86400;
    tick.files_changed = i % 7;
    tick.lines_changed = (i * 37) % 50;
    data.commits.push_back(tick);
  }
  data.functions = std::make_shared<const std::vector<app::FunctionQualityRow>>(std::vector<app::FunctionQualityRow>{
      function("f0", series(40, {{0, 3, 0.9f}, {4, 40, 0.9f}})),
      function("f1", series(40, {{0, 3, 0.3f}, {4, 20, 0.3f}, {20, 40, 0.7f}})),
      function("f2", series(40, {{5, 15, 0.5f}, {25, 35, kNaN}})),
      function("f3", series(40, {{0, 3, 0.4f}, {4, 10, 0.4f}, {10, 40, 0.41f}})),
      function("f4", series(30, {{4, 30, 0.6f}})),
      function("no history", {}),
  });
  return data;
}

inline void set_overview(const std::shared_ptr<Dashboard>& d, OverviewData data) {
  std::get<LoadedProject>(std::get<ProjectRoute>(d->route).state).overview = std::move(data);
}

inline std::shared_ptr<Dashboard> open_with(const std::shared_ptr<FakeData>& f, OverviewData data) {
  auto d = testing::open_fixture(f);
  d->theme = design::Theme::dark_theme();
  set_overview(d, std::move(data));
  return d;
}

}  // namespace tavro::desktop::testing
