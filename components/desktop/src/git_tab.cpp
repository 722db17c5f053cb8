// The Git tab: loading its three lists in order, and drawing them.

#include "tavro/desktop/git_tab.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "tavro/cli/support_log.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/data.hpp"
#include "tavro/fs/text.hpp"
#include "fonts.hpp"

namespace tavro::desktop::git_tab {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;
using Weak = std::weak_ptr<Dashboard>;

// Shown for a commit without an author, a file without a last-seen time, and any timestamp below
// 1.
const char* const kDash = "\u2014";

// An operation the data access leaves unset answers as an index without
// rows: no history, empty lists.
template <class T, class Op, class... Args>
DataResult<T> ask(const Op& op, Args&&... args) {
  // T{} is false for the history check and an empty vector for the lists. It counts as success, so
  // build_state neither logs it nor shows an error.
  if (!op) return T{};
  return op(std::forward<Args>(args)...);
}

// A failed load still counts as loaded. The message goes into content, where render_git_tab finds
// it before it looks at has_history.
GitTabState failed(std::string message, bool has_history) {
  GitTabState state;
  state.content = std::move(message);
  state.loaded = true;
  state.has_history = has_history;
  return state;
}

// The centred message body shared by the error and no-history views.
El centred(El content) {
  // The column fills the tab and centres on both axes; the width limit sits on the content itself.
  return ui::column().flex1().items(Align::Center).justify(Justify::Center).pad(ui::Edges{0, 32, 0, 32}).child(
      content.max_w(560));
}

El section_header(const design::Theme& t, const char* title, const std::string& note) {
  return ui::row()
      .shrink(0)
      .items(Align::End)
      .gap(12)
      .child(ui::text(QString::fromUtf8(title)).shrink(0).font_size(13).weight(600).color(color(t.ink)))
      .child(ui::text(note).font_size(11.5f).color(color(t.ink_muted)));
}

El empty_line(const design::Theme& t, const char* line) {
  return ui::row()
      .shrink(0)
      .pad(ui::Edges{16, 0, 16, 0})
      .child(ui::text(QString::fromUtf8(line)).font_size(t.small.size).color(color(t.ink_muted)));
}

El caption(const design::Theme& t, const char* line) {
  return ui::text(QString::fromUtf8(line)).shrink(0).font_size(10.5f).family(mono()).color(color(t.ink_faint));
}

El separator(const design::Theme& t) { return ui::row().h(1).shrink(0).bg(color(t.border)); }

// A day without commits is a faint border square; busier days are darker,
// the busiest fully so.
QColor activity_color(std::uint32_t count, std::uint32_t max, const design::Theme& t) {
  // This also covers a span with no commits at all, where max is 0, so the division below is not
  // reached with 0 / 0.
  if (count == 0) return color(t.border, 0.6f);
  // Both numbers stop at 65535, so days above that share one shade. With 5 commits against a
  // maximum of 10 the strength is 0.18 + 0.77 * 0.5 = 0.565; the busiest day gets 0.95. The 0.18
  // base keeps a day with few commits visible.
  const float c = static_cast<float>(std::min<std::uint32_t>(count, 65535));
  const float m = static_cast<float>(std::min<std::uint32_t>(max, 65535));
  return color(t.accent, 0.18f + 0.77f * std::min(c / m, 1.0f));
}

El activity_section(const GitLists& lists, const design::Theme& t) {
  // The maximum has to be known before the first square is drawn, since shades are relative to
  // this file's own busiest day. The total is 64-bit so that adding 32-bit counts does not wrap.
  std::uint32_t max = 0;
  std::uint64_t total = 0;
  for (const auto& day : lists.activity) {
    max = std::max(max, day.commits);
    total += day.commits;
  }
  El squares = ui::row().shrink(0).gap(4);
  for (std::size_t i = 0; i < lists.activity.size(); ++i)
    squares.child(ui::row()
                      .id("git-activity-" + std::to_string(i))
                      .size(12)
                      .shrink(0)
                      .radius(4)
                      .bg(activity_color(lists.activity[i].commits, max, t)));
  return ui::column()
      .shrink(0)
      .gap(8)
      .child(section_header(t, "Activity",
                            "last " + std::to_string(kActivityDays) + " days \u00b7 " + std::to_string(total) + " commits"))
      .child(squares)
      .child(caption(t, "Each square = one day \u00b7 darker = more commits"));
}

// Fixes a column's width for both the heading and the rows. The widths 80, 140 and 112 appear in
// both places and must change together, or the headings no longer stand over their values; the
// subject takes the space left.
El commit_cell(El cell, float width) { return cell.w(width).shrink(0); }

El commits_section(const GitLists& lists, const design::Theme& t) {
  El section = ui::column().shrink(0).gap(8).child(
      section_header(t, "Recent commits", std::to_string(lists.commits.size()) + " commits"));
  // Returns before the column headings are added, so an empty list shows one line instead of a
  // bare table head.
  if (lists.commits.empty()) return section.child(empty_line(t, "No commits touch this file in the indexed history."));
  section.child(ui::row()
                    .h(28)
                    .shrink(0)
                    .items(Align::Center)
                    .gap(12)
                    .border(color(t.border), ui::Edges{0, 0, 1, 0})
                    .font_size(10.5f)
                    .weight(600)
                    .family(mono())
                    .color(color(t.ink_muted))
                    .child(commit_cell(ui::text(QStringLiteral("SHA")), 80))
                    .child(commit_cell(ui::text(QStringLiteral("AUTHOR")), 140))
                    .child(commit_cell(ui::text(QStringLiteral("AGE")), 112))
                    .child(ui::text(QStringLiteral("SUBJECT")).flex1().min_w(0)));
  for (std::size_t i = 0; i < lists.commits.size(); ++i) {
    const app::CommitRow& c = lists.commits[i];
    section.child(
        ui::row()
            .id("git-commit-" + std::to_string(i))
            .min_h(32)
            .shrink(0)
            .items(Align::Center)
            .gap(12)
            .pad(ui::Edges{4, 0, 4, 0})
            .child(commit_cell(ui::text(c.sha).family(mono()).font_size(11.5f).color(color(t.accent)), 80))
            .child(commit_cell(ui::text(c.author ? *c.author : std::string(kDash)).font_size(12).color(color(t.ink_secondary)), 140))
            .child(commit_cell(ui::text(rel_time(c.timestamp)).font_size(12).color(color(t.ink_muted)), 112))
            .child(ui::text(c.subject).flex1().min_w(0).font_size(12.5f).color(color(t.ink))));
  }
  return section;
}

std::string percent_text(double score) {
  // NaN needs its own test: clamp would let it through, and converting it to int is undefined.
  // Scores outside 0 to 1 are pulled to the nearer end.
  const double clamped = std::isnan(score) ? 0.0 : std::clamp(score, 0.0, 1.0);
  // Cuts off rather than rounds, so 0.876 gives 87% and 0.999 gives 99%; 100% is kept for scores
  // of 1 or more.
  return std::to_string(static_cast<int>(std::trunc(clamped * 100))) + "%";
}

El co_change_section(const GitLists& lists, const design::Theme& t, const Weak& self) {
  El section = ui::column().shrink(0).gap(8).pad(ui::Edges{0, 0, 16, 0}).child(
      section_header(t, "Co-changing files", "90-day window"));
  // Unlike the commit list, this does not return early, so the caption follows even when there are
  // no rows.
  if (lists.co_change.empty()) section.child(empty_line(t, "No co-changing files recorded in the 90-day window."));
  for (std::size_t i = 0; i < lists.co_change.size(); ++i) section.child(cochange_row(lists.co_change[i], i, t, self));
  return section.child(caption(t, "Files often committed alongside this one."));
}

}  // namespace

// The path is left out for the history check, which concerns the whole project. The log gets the
// error's detail, while the tab shows just the short message given to failed().
void log_git_query_error(std::string_view action, std::int64_t project_id, std::optional<std::string_view> path,
                         const DataError& error) {
  // Checked first so that no error text is built when warnings are off.
  if (!cli::log_enabled("tavro_desktop::query", cli::LogLevel::Warn)) return;
  const std::string text = cli::sanitize_error(error.display());
  if (path) {
    cli::log_event(cli::LogLevel::Warn, "tavro_desktop::query", "git query failed",
                   {{"action", action}, {"project_id", project_id}, {"path", tavro::fs::lossy_utf8(*path)},
                    {"error", text}});
  } else {
    cli::log_event(cli::LogLevel::Warn, "tavro_desktop::query", "git query failed",
                   {{"action", action}, {"project_id", project_id}, {"error", text}});
  }
}

// Runs up to four queries in order and stops at the first that fails, so a state holds either all
// three lists or none. Each failure is logged under its own action name before the message is
// returned.
GitTabState build_state(const DataAccess& data, std::int64_t project_id, const std::string& path) {
  auto history = ask<bool>(data.project_has_git_history, project_id);
  // This tests whether the query failed; the test of *history further down reads its answer. After
  // a failure the answer is unknown, so has_history is passed as false.
  if (!history) {
    log_git_query_error("check git history", project_id, std::nullopt, history.error());
    return failed("Couldn't check git history.", false);
  }
  GitTabState state;
  state.loaded = true;
  // A project without history is a normal result: loaded is set, has_history is not, and the three
  // list queries are skipped.
  if (!*history) return state;
  auto commits = ask<std::vector<app::CommitRow>>(data.file_recent_commits, project_id, path, kRecentCommits);
  if (!commits) {
    log_git_query_error("load recent commits", project_id, path, commits.error());
    return failed("Couldn't load recent commits.", true);
  }
  auto activity = ask<std::vector<app::ActivityBucket>>(data.file_activity, project_id, path, kActivityDays);
  if (!activity) {
    log_git_query_error("load git activity", project_id, path, activity.error());
    return failed("Couldn't load git activity.", true);
  }
  auto co_change = ask<std::vector<app::CoChangeFile>>(data.file_co_change, project_id, path, kCoChangeFiles);
  if (!co_change) {
    log_git_query_error("load co-change data", project_id, path, co_change.error());
    return failed("Couldn't load co-changing files.", true);
  }
  // The lists are moved in together once the last query has succeeded, so results of earlier
  // queries never appear beside an error.
  state.content = GitLists{std::move(*commits), std::move(*activity), std::move(*co_change)};
  state.has_history = true;
  return state;
}

// Both times are in seconds. Units are cut down, not rounded: 7199 seconds is "1h ago". A month
// counts as 30 days and a year as 365, so an age just under a year reads "12mo ago".
std::string rel_time_at(std::int64_t t, std::int64_t now) {
  if (t < 1) return kDash;
  // With t at least 1 and now raised to at least 0, the subtraction cannot overflow. A time in the
  // future gives "0s ago".
  const std::int64_t age = std::max<std::int64_t>(std::max<std::int64_t>(now, 0) - t, 0);
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  if (age < 60) return n(age) + "s ago";
  if (age < 3600) return n(age / 60) + "m ago";
  if (age < 86400) return n(age / 3600) + "h ago";
  // The range from 86400 to 172799 has its own line for the singular; 172800 starts at "2 days
  // ago".
  if (age < 172800) return "1 day ago";
  if (age < 2592000) return n(age / 86400) + " days ago";
  if (age < 31536000) return n(age / 2592000) + "mo ago";
  return n(age / 31536000) + "y ago";
}

// Reads the wall clock on each call, so a drawn age stays as it is until the row is built again.
// The arithmetic lives in rel_time_at, which gives the same answer for the same inputs.
std::string rel_time(std::int64_t t) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return rel_time_at(t, now.count());
}

El cochange_row(const app::CoChangeFile& file, std::size_t index, const design::Theme& t, Weak self) {
  // The click handler captures this copy, because it may run after the list that file refers to
  // has been replaced.
  const std::string path = file.path;
  return ui::row()
      .id("git-cochange-" + std::to_string(index))
      .min_h(28)
      .shrink(0)
      .items(Align::Center)
      .gap(12)
      .pad(ui::Edges{4, 0, 4, 0})
      .hover_bg(color(t.hover))
      .on_click([self, path](ui::PointerEvent& e) {
        // The weak pointer keeps a row from holding the dashboard alive. Once the dashboard is
        // gone, a click does nothing and asks for no redraw.
        if (auto d = self.lock()) {
          d->git_cochange_clicked(path);
          e.request_redraw();
        }
      })
      .child(ui::text(file.path).flex1().min_w(0).family(mono()).font_size(12).color(color(t.ink)))
      .child(ui::row()
                 .w(60)
                 .shrink(0)
                 .justify(Justify::End)
                 .child(ui::text(percent_text(file.score)).family(mono()).font_size(11.5f).color(color(t.ink_secondary))))
      .child(ui::text(file.last_seen ? rel_time(*file.last_seen) : std::string(kDash))
                 .w(112)
                 .shrink(0)
                 .font_size(11)
                 .color(color(t.ink_muted)));
}

El render_loaded(const GitTabState& state, const design::Theme& t, Weak self) {
  // Static so that the pointer below stays valid. If content holds something other than lists, the
  // three sections are drawn in their empty form.
  static const GitLists kNone;
  const auto* lists = std::get_if<GitLists>(&state.content);
  if (!lists) lists = &kNone;
  El scroll = ui::column()
                  .id("git-tab-scroll")
                  .flex1()
                  .min_h(0)
                  .scroll(state.scroll)
                  .pad(ui::Edges{20, 28, 20, 28})
                  .gap(20)
                  .child(activity_section(*lists, t))
                  .child(separator(t))
                  .child(commits_section(*lists, t))
                  .child(separator(t))
                  .child(co_change_section(*lists, t, self));
  return ui::column().flex1().min_h(0).bg(color(t.surface)).child(scroll);
}

// Picks one of three views: error, no history, or the lists. It does not read loaded, so it draws
// whatever the state holds at that moment.
El render_git_tab(const GitTabState& state, const design::Theme& t, Weak self) {
  El outer = ui::column().flex1().clip().bg(color(t.surface));
  // The message must be tested before has_history. A failed history check carries false there, and
  // the other order would tell the user that the project has no history.
  if (const auto* message = std::get_if<std::string>(&state.content)) {
    return outer.child(centred(ui::column()
                                   .gap(8)
                                   .font_size(t.body.size)
                                   .color(color(t.ink_secondary))
                                   .child(ui::text(QStringLiteral("Git history failed to load.")))
                                   .child(ui::text(*message).font_size(t.small.size).color(color(t.ink_muted)))));
  }
  // Also reached when the data access has no history operation, since ask() then answers false.
  if (!state.has_history) {
    return outer.child(centred(
        ui::text(QStringLiteral("This project has no git history. Re-index after creating a git repo to see history."))
            .font_size(t.body.size)
            .color(color(t.ink_secondary))));
  }
  return outer.child(render_loaded(state, t, std::move(self)));
}

}  // namespace tavro::desktop::git_tab
