#pragma once
// The Git tab of an open file: its commits per day over the last 30 days,
// the 30 newest commits that touched it and the 10 files most often
// committed with it. Loaded once per file scope, drawn every frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavro/app/data.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

struct DataAccess;
struct DataError;
class Dashboard;

namespace git_tab {

inline constexpr std::uint32_t kRecentCommits = 30;
inline constexpr std::uint32_t kActivityDays = 30;
inline constexpr std::uint32_t kCoChangeFiles = 10;

struct GitLists {
  std::vector<app::CommitRow> commits;
  std::vector<app::ActivityBucket> activity;  // oldest day first
  std::vector<app::CoChangeFile> co_change;
};

struct GitTabState {
  // The three lists, or the message of the query that failed.
  std::variant<GitLists, std::string> content;
  // Set by every load, whatever its outcome: a failed load is not tried
  // again until another file scope replaces this one.
  bool loaded = false;
  bool has_history = false;
  std::shared_ptr<ui::ScrollHandle> scroll = std::make_shared<ui::ScrollHandle>();
};

// The history check, then commits, activity and co-changing files; the
// first failure ends the load and is logged.
GitTabState build_state(const DataAccess& data, std::int64_t project_id, const std::string& path);

// Logs the warning "git query failed"; the history check has no path.
void log_git_query_error(std::string_view action, std::int64_t project_id, std::optional<std::string_view> path,
                         const DataError& error);

// "3m ago", "1 day ago", "2mo ago"...; "—" for times before 1970 or unknown.
std::string rel_time(std::int64_t unix_seconds);
std::string rel_time_at(std::int64_t unix_seconds, std::int64_t now);

ui::El render_git_tab(const GitTabState& state, const design::Theme& theme, std::weak_ptr<Dashboard> self);
ui::El render_loaded(const GitTabState& state, const design::Theme& theme, std::weak_ptr<Dashboard> self);
// One co-changing file; a click opens it on its Git tab.
ui::El cochange_row(const app::CoChangeFile& file, std::size_t index, const design::Theme& theme,
                    std::weak_ptr<Dashboard> self);

}  // namespace git_tab
}  // namespace tavro::desktop
