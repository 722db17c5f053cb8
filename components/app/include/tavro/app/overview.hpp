#pragma once
// The quality overview of a project, gathered in one call on one store:
// counts, languages, the commits of the lineage "main", one leaderboard per
// quality dimension with the leaders' scores over those commits, and every
// function and method with its six scores and their history.
//
// Per-commit values are kept as runs of one value over a range of tick
// indexes and shared between every holder of the same name's history, so an
// overview costs what the stored history intervals cost, never the function
// count times the commit count.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavro/app/data.hpp"

namespace tavro::app {

// The six dimensions in their fixed order; arrays of six follow it.
enum class QualityDimension : std::uint8_t { Combined, Complexity, Coupling, Churn, SideEffects, Ambiguity };
inline constexpr std::size_t kQualityDimensionCount = 6;
inline constexpr std::array<QualityDimension, kQualityDimensionCount> kQualityDimensions = {
    QualityDimension::Combined, QualityDimension::Complexity,  QualityDimension::Coupling,
    QualityDimension::Churn,    QualityDimension::SideEffects, QualityDimension::Ambiguity};

// One value of the series over the tick indexes [begin, end).
struct SeriesRun {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  float value = 0.0F;
};

// A per-commit series: one optional value per tick index (0 the oldest
// commit), or empty. Tick indexes no run covers hold no value. Copies share
// the runs.
struct TickSeries {
  std::size_t length = 0;
  // Ascending and disjoint; null when no tick holds a value.
  std::shared_ptr<const std::vector<SeriesRun>> runs;

  bool empty() const { return length == 0; }
  std::size_t size() const { return length; }
  // None past the end and where no run covers the tick.
  std::optional<float> at(std::size_t tick) const;
  std::size_t run_count() const { return runs ? runs->size() : 0; }
};

// One materialised commit of the lineage "main".
struct CommitTick {
  std::int64_t ord = 0;
  std::string sha;  // the first seven characters
  std::string author;
  std::string subject;
  std::int64_t committed_at = 0;  // unix seconds
  std::uint64_t files_changed = 0;
  std::uint64_t lines_changed = 0;
};

struct LeaderRow {
  std::string qualified_name;
  std::string name;
  std::string package;
  std::string relative_path;
  double score = 0.0;
};

// The leaderboard of one dimension with its history.
struct DimensionSeries {
  std::vector<LeaderRow> leaders;
  // One per leader, same order; empty when the project has no history. A
  // leader without history has a series of the commit count with no value.
  std::vector<TickSeries> leader_series;
  // Per tick index, the sum of the leaders' values there; empty with
  // leader_series.
  std::vector<double> totals;
  // Every leader's series by qualified name (an empty series without history).
  std::unordered_map<std::string, TickSeries> series_by_name;
};

struct FunctionQualityRow {
  std::string qualified_name;
  std::string display_name;
  std::string package;
  std::string relative_path;  // empty when not on the current branch
  std::string language;       // "other" when the file has none
  std::array<double, kQualityDimensionCount> scores{};
  // Each empty, or one value slot per commit.
  std::array<TickSeries, kQualityDimensionCount> history{};

  double score(QualityDimension d) const { return scores[static_cast<std::size_t>(d)]; }
  const TickSeries& history_for(QualityDimension d) const { return history[static_cast<std::size_t>(d)]; }
};

struct OverviewData {
  std::vector<LanguageSlice> languages;  // largest first
  std::vector<CommitTick> commits;       // oldest first
  std::array<DimensionSeries, kQualityDimensionCount> series{};
  // Shared by every copy of the record.
  std::shared_ptr<const std::vector<FunctionQualityRow>> functions;
  std::uint64_t files = 0;
  std::uint64_t packages = 0;
  std::uint64_t symbols = 0;
  std::uint64_t calls = 0;

  const DimensionSeries& series_for(QualityDimension d) const { return series[static_cast<std::size_t>(d)]; }
};

// Six series per qualified name, one slot per commit of the list it was
// loaded for; a name is present only when one of its intervals covers a
// listed commit.
struct TemporalQualityProjection {
  std::unordered_map<std::string, std::array<TickSeries, kQualityDimensionCount>> by_name;

  // Scores every stored symbol interval of the lineage against the largest
  // metric values of its whole history and spreads them over the commits the
  // interval covers; where intervals of one name overlap, the later start wins.
  static AppResult<TemporalQualityProjection> load(store::Store& s, std::int64_t project_id,
                                                   std::int64_t lineage_id, const std::vector<CommitTick>& commits);
};

// One interval's metrics as the projection scores them (negative values read
// 0; side effects and ambiguity within 0 to 1).
struct RawTemporalQualityFact {
  std::string qualified_name;  // empty in a projection's working list, which keeps each name once
  std::int64_t valid_from = 0;
  std::optional<std::int64_t> valid_to;
  double cyclomatic = 0.0;
  double cognitive = 0.0;
  double nesting = 0.0;
  double physical_lines = 0.0;
  double halstead_volume = 0.0;
  std::optional<double> fan_in;
  std::optional<double> fan_out;
  double churn = 0.0;
  double side_effect_score = 0.0;
  double ambiguity_score = 0.0;
};

// The six dimension values of a fact given the lineage's maxima (a fact whose
// fields are those maxima), in the dimension order.
std::array<double, kQualityDimensionCount> score_fact(const RawTemporalQualityFact& fact,
                                                      const RawTemporalQualityFact& maxima);

// Leaderboards of up to `limit` rows (25 when negative, at least 1).
AppResult<OverviewData> overview_data(std::int64_t project_id, std::int64_t limit);

// One dimension's leaderboard re-ranked by the leaders' values at a commit
// (past the last commit: the last); leaders without a value there keep their
// current score.
std::vector<LeaderRow> leaderboard_at(const OverviewData& data, QualityDimension dimension, std::size_t tick);

// Steps of overview_data on its store.
AppResult<std::vector<CommitTick>> read_commits(store::Store& s, std::int64_t project_id);
std::optional<std::int64_t> lookup_main_lineage(store::Store& s, std::int64_t project_id);

}  // namespace tavro::app
