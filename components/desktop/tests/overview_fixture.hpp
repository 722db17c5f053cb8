/*
 * Builds overview data without a store, for tests that need known scores, histories and commits.
 * Seeds hold plain values per dimension; function() turns them into rows with run-length
 * histories, and derive_leaderboards() fills each dimension's series from the finished rows.
 * sample_overview() runs these steps in the order they depend on each other: commits, then
 * functions, then leaderboards. open_overview_fixture() hands the result to FakeData before
 * opening the project and then makes the functions findable.
 */
#pragma once
// Overview data made in memory: functions with scores and histories over 40
// commits by three authors (one unnamed), long, CJK and Arabic names, and
// each dimension's leaderboard taken from the functions.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake_data.hpp"
#include "tavro/app/overview.hpp"

namespace tavro::desktop::testing {

// A series of one slot per value; equal neighbours share a run.
inline app::TickSeries ticks(const std::vector<std::optional<float>>& values) {
  // Runs are half-open ranges of slots. The values 0.5, 0.5, none, 0.5 become [0, 2) and [3, 4)
  // with length 4.
  std::vector<app::SeriesRun> runs;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    const auto at = static_cast<std::uint32_t>(i);
    // The end check matters as much as the value: after a gap the last run ends before this slot,
    // so an equal value must start a new run. Values are compared exactly.
    if (!runs.empty() && runs.back().end == at && runs.back().value == *values[i]) ++runs.back().end;
    else runs.push_back({at, at + 1, *values[i]});
  }
  app::TickSeries s;
  // The length counts empty slots too, so trailing gaps are kept even though no run covers them.
  s.length = values.size();
  if (!runs.empty()) s.runs = std::make_shared<const std::vector<app::SeriesRun>>(std::move(runs));
  return s;
}

// Arrays are indexed by dimension, as the tests address them: 0 Combined, 1 Complexity, 2
// Coupling, 3 Churn, 4 Side Effects, 5 Ambiguity. An empty history means the function has none
// there.
struct FunctionSeed {
  std::string qualified_name, display_name, package, relative_path, language;
  std::array<double, 6> scores{};
  std::array<std::vector<std::optional<float>>, 6> history{};
};

inline app::FunctionQualityRow function(const FunctionSeed& f) {
  app::FunctionQualityRow row{.qualified_name = f.qualified_name,
                              .display_name = f.display_name,
                              .package = f.package,
                              .relative_path = f.relative_path,
                              .language = f.language,
                              .scores = f.scores};
  for (std::size_t d = 0; d < 6; ++d) row.history[d] = ticks(f.history[d]);
  return row;
}

// Leaderboards of every function by its score, with the functions' histories.
inline void derive_leaderboards(app::OverviewData& data) {
  // Needs data.functions to be set and data.commits to be final, since both are read here.
  for (std::size_t d = 0; d < 6; ++d) {
    app::DimensionSeries& s = data.series[d];
    // Starts from an empty series, so a second call replaces the leaderboard instead of appending
    // to it.
    s = {};
    std::vector<const app::FunctionQualityRow*> ranked;
    for (const auto& f : *data.functions) ranked.push_back(&f);
    // Stable, so functions with equal scores keep their stored order. The scores must be numbers,
    // because NaN would break the ordering the sort relies on.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [d](const auto* a, const auto* b) { return a->scores[d] > b->scores[d]; });
    for (const auto* f : ranked) {
      s.leaders.push_back({f->qualified_name, f->display_name, f->package, f->relative_path, f->scores[d]});
      // Runs parallel to leaders when there are commits and stays empty otherwise.
      if (!data.commits.empty()) s.leader_series.push_back(f->history[d]);
      s.series_by_name[f->qualified_name] = f->history[d];
    }
  }
}

// Authors repeat every three commits and each fifth subject is Chinese, so commits(5) has "change
// 0" to "change 3" and then a Chinese subject ending in 4. Commits lie one day, 86400 seconds,
// apart.
inline std::vector<app::CommitTick> commits(std::size_t n) {
  std::vector<app::CommitTick> out;
  const char* authors[] = {"ann", "\xd7\x91\xd7\x95\xd7\xa2\xd7\x96", ""};  // ann, a Hebrew name, unnamed
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({.ord = static_cast<std::int64_t>(i),
                   .sha = "c" + std::to_string(i),
                   .author = authors[i % 3],
                   .subject = i % 5 == 4 ? "\xe4\xbf\xae\xe5\xa4\x8d\xe8\xa7\xa3\xe6\x9e\x90\xe5\x99\xa8 " + std::to_string(i)
                                         : "change " + std::to_string(i),
                   .committed_at = 1700000000 + static_cast<std::int64_t>(i) * 86400});
  return out;
}

// A rising or falling history of `n` values from `from` to `to`.
inline std::vector<std::optional<float>> ramp(std::size_t n, float from, float to) {
  // The divisor is at least 1, so a single value is `from` and not a division by zero. With n = 5
  // from 0.3 to 0.91, the middle value is 0.605.
  std::vector<std::optional<float>> v;
  for (std::size_t i = 0; i < n; ++i)
    v.push_back(from + (to - from) * static_cast<float>(i) / static_cast<float>(std::max<std::size_t>(n - 1, 1)));
  return v;
}

inline const std::string kLongName = "shop.internal.orders." + std::string(279, 'q');  // 300 characters

// Functions of a small shop over 40 commits.
inline app::OverviewData sample_overview(std::size_t n_commits = 40) {
  app::OverviewData data;
  data.commits = commits(n_commits);
  const std::size_t n = n_commits;
  // Only the first two functions have histories; ParseOrder's Combined rises while parseLine's
  // stays at 0.72. Checkout's 1.7 and -0.2 lie outside 0 to 1.
  std::vector<FunctionSeed> seeds = {
      {"shop.ParseOrder", "ParseOrder", "example.com/shop", "cmd/shop/parse.go", "go",
       {0.91, 0.8, 0.5, 0.7, 0.2, 0.4},
       {ramp(n, 0.3f, 0.91f), ramp(n, 0.2f, 0.8f), {}, ramp(n, 0.9f, 0.7f), {}, {}}},
      {"shop.parseLine", "parseLine", "example.com/shop", "cmd/shop/parse.go", "go",
       {0.72, 0.6, 0.3, 0.2, 0.95, 0.66},
       {ramp(n, 0.72f, 0.72f), {}, {}, {}, ramp(n, 0.1f, 0.95f), {}}},
      {"lib.\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c", "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c",
       "lib", "lib/\xe4\xbd\xa0\xe5\xa5\xbd.rs", "rust", {0.55, 0.4, 0.9, 0.1, 0.5, 0.2}, {}},
      {"lib.\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", "lib",
       "lib/\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7.ts", "typescript", {0.4, 0.1, 0.2, 0.3, 0.35, 0.9}, {}},
      {kLongName, kLongName, "example.com/shop/internal/orders", "internal/orders/very/long.py", "python",
       {0.3, 0.25, 0.1, 0.6, 0.05, 0.34}, {}},
      {"shop.Checkout", "Checkout", "example.com/shop", "cmd/shop/main.go", "go", {0.125, 1.7, -0.2, 0.0, 0.6, 0.67}, {}},
  };
  std::vector<app::FunctionQualityRow> rows;
  for (const auto& s : seeds) rows.push_back(function(s));
  data.functions = std::make_shared<const std::vector<app::FunctionQualityRow>>(std::move(rows));
  derive_leaderboards(data);
  return data;
}

// The open fixture with the sample overview, every function resolvable to
// its file.
inline std::shared_ptr<Dashboard> open_overview_fixture(const std::shared_ptr<FakeData>& f,
                                                        app::OverviewData data = sample_overview(),
                                                        bool dark = true) {
  // Data and theme must be in place before open_fixture, which opens the project and loads them.
  f->overview = std::move(data);
  f->settings["theme"] = dark ? "dark" : "light";
  auto d = open_fixture(f);
  // Dereferences the function list, so the data passed in needs one, even if it is empty.
  for (const auto& row : *d->loaded_project()->overview.functions)
    f->symbols[row.qualified_name] = {row.relative_path, row.qualified_name};
  return d;
}

}  // namespace tavro::desktop::testing
