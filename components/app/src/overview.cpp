/*
 * Gathers a project's overview from the store: counts, languages, commits of the main lineage, a
 * leaderboard per quality dimension and a function table. Current scores are read once into rows
 * that feed both the boards and the table, while past scores are computed from symbol intervals
 * and kept as runs over ticks. A tick is an index into the loaded commits, so the commits have to
 * be read before the history. The boards must be taken before the table, which alters the shared
 * rows. Afterwards leaderboard_at re-ranks a board for a chosen tick from the loaded data alone,
 * without the store.
 */
#include "tavro/app/overview.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <unordered_set>

#include "query.hpp"
#include "tavro/base/saturate.hpp"

namespace tavro::app {

namespace {

// Both parameters are the project id. A commit without file changes stays in the list with zero
// counts, thanks to the left join. A path recorded twice in one change counts as one file, but the
// lines of both records are added. The order by ord is required by the binary search in
// TemporalQualityProjection::load.
constexpr const char* kCommits =
    "SELECT t.ord, COALESCE(c.git_sha, ''), COALESCE(c.actor_name, ''), COALESCE(c.subject, ''), "
    "COALESCE(c.committed_at, 0), COALESCE(fc.files_changed, 0), COALESCE(fc.lines_changed, 0) "
    "FROM temporal_lineage_ticks t JOIN temporal_changes c ON c.id = t.change_id "
    "JOIN temporal_lineages l ON l.id = t.lineage_id "
    "LEFT JOIN (SELECT change_id, COUNT(DISTINCT path) AS files_changed, "
    "CAST(SUM(additions + deletions) AS BIGINT) AS lines_changed FROM temporal_file_changes "
    "WHERE project_id = $2 GROUP BY change_id) fc ON fc.change_id = t.change_id "
    "WHERE t.project_id = $1 AND l.name = 'main' ORDER BY t.ord";
constexpr const char* kMainLineage = "SELECT id FROM temporal_lineages WHERE project_id = $1 AND name = 'main'";
// Intervals of one origin never overlap; the origin breaks ties of one name
// starting at one tick so that the later-start-wins rule is repeatable.
constexpr const char* kSymbolIntervals =
    "SELECT qname, valid_from_ord, valid_to_ord, COALESCE(cyclomatic, 0), COALESCE(cognitive, 0), "
    "COALESCE(nesting, 0), COALESCE(halstead_volume, 0.0), COALESCE(loc_physical, 0), fan_in, fan_out, "
    "COALESCE(churn, 0.0), COALESCE(side_effect_score, 0.0), COALESCE(ambiguity_score, 0.0) "
    "FROM temporal_symbol_intervals WHERE project_id = $1 AND lineage_id = $2 AND cyclomatic IS NOT NULL "
    "ORDER BY qname, valid_from_ord, symbol_origin_id";

// The joins every per-function statement shares.
constexpr const char* kFunctionJoins =
    " FROM symbols s LEFT JOIN scores sc ON sc.symbol_id = s.id AND sc.project_id = s.project_id "
    "LEFT JOIN local_symbol_metrics lm ON lm.project_id = s.project_id AND lm.body_hash = s.body_hash "
    "LEFT JOIN packages p ON p.id = s.package_id ";
// Holds the WHERE clause, so it has to be appended after the last join.
constexpr const char* kFunctionFilter =
    " WHERE s.project_id = $1 AND s.kind IN ('function', 'method') AND s.is_test = 0 ";

// One row per function and branch row (or one without any branch row), with
// its six scores and its file's language: the leaderboards and the function
// table are both taken from it, so the functions and their joins are read
// once. A branch row may name its file relative to the project root while the
// file row holds the absolute path (or the other way round): either form finds
// it.
std::string function_rows_sql() {
  // overview_data reads these columns by position: 0 to 7 are the ones listed here, and the scores
  // start at 8. Adding or moving a column means changing that reader too.
  std::string sql =
      "SELECT s.id, s.object_path, COALESCE(NULLIF(s.display_name, ''), s.name), COALESCE(s.name, s.object_path), "
      "COALESCE(p.import_path, ''), bs.branch_id, bs.rel_path, "
      "COALESCE(NULLIF(f.language, ''), NULLIF(fa.language, ''), 'other')";
  // The reader puts column 8 + d into scores[d], and the boards index scores by the enum's value,
  // so kQualityDimensions has to list the dimensions in enum order.
  for (const QualityDimension d : kQualityDimensions) sql += std::string(", ") + score_sql(d);
  return sql + kFunctionJoins +
         "LEFT JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
         "LEFT JOIN projects pr ON pr.id = s.project_id "
         "LEFT JOIN files f ON f.project_id = s.project_id AND f.path = bs.rel_path "
         "LEFT JOIN files fa ON fa.project_id = s.project_id "
         "AND fa.path = rtrim(pr.root_path, '/') || '/' || bs.rel_path" +
         kFunctionFilter;
}

// A function on two branches gives two of these with the same id. Branch and path are empty when
// the function has no branch row, and function_table keeps an absent path apart from an empty one
// when sorting.
struct FunctionRow {
  std::int64_t id = 0;
  std::string object_path;
  std::string display_name;
  std::string name;
  std::string package;
  std::optional<std::int64_t> branch;
  std::optional<std::string> rel_path;
  std::string language;
  std::array<double, kQualityDimensionCount> scores{};
};

// The engine's order of scores: NaN above every number, -0 equal to 0.
bool score_less(double a, double b) {
  // Two NaNs count as equal and a NaN is never less than a number, which keeps this a strict weak
  // ordering as the standard sorts require. With a plain < a NaN would be equivalent to every
  // number, and the sorted order would be undefined.
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

// A dimension's leaderboard: its score high to low, equal scores by symbol id
// and then file (Ambiguity by name first), so a board is the same on every
// call. A symbol on several branches has a row per branch.
std::vector<LeaderRow> leaderboard(const std::vector<FunctionRow>& rows, QualityDimension d, std::size_t limit) {
  const auto i = static_cast<std::size_t>(d);
  const bool by_name = d == QualityDimension::Ambiguity;
  // Pointers are sorted instead of rows, so the strings are not moved and the rows stay in place
  // for the next board.
  std::vector<const FunctionRow*> order;
  order.reserve(rows.size());
  for (const auto& r : rows) order.push_back(&r);
  auto before = [&](const FunctionRow* a, const FunctionRow* b) {
    // The arguments are swapped to sort from high to low: a comes first when b's score is the
    // lesser. A NaN score therefore leads the board.
    if (score_less(b->scores[i], a->scores[i])) return true;
    if (score_less(a->scores[i], b->scores[i])) return false;
    if (by_name && a->name != b->name) return a->name < b->name;
    if (a->id != b->id) return a->id < b->id;
    return a->rel_path.value_or("") < b->rel_path.value_or("");
  };
  const std::size_t n = std::min(limit, order.size());
  // Only the first n places are put in order; the rest is left unsorted because it is not read. A
  // limit above the row count has already been cut to that count.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), before);
  std::vector<LeaderRow> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k)
    out.push_back(LeaderRow{order[k]->object_path, order[k]->name, order[k]->package,
                            order[k]->rel_path.value_or(""), order[k]->scores[i]});
  return out;
}

// The function table: each function's row on the current branch (every row
// when there is none), or one row without a file when it has none there;
// highest combined score first, then by path, id and file (no file last).
std::vector<FunctionQualityRow> function_table(std::vector<FunctionRow>& rows, std::optional<std::int64_t> branch) {
  // Ids with a row on the current branch. They are collected in a pass of their own because a
  // function's row for another branch may come before its row for this one.
  std::unordered_set<std::int64_t> placed;
  if (branch)
    for (const auto& r : rows)
      if (r.branch == branch) placed.insert(r.id);
  std::vector<FunctionRow*> kept;
  kept.reserve(rows.size());
  std::unordered_set<std::int64_t> without_file;
  for (auto& r : rows) {
    // Say the current branch is 2. Function 7 has rows on 1 and 2, so it is placed and only its
    // row on 2 is kept. Function 8 has rows on 1 and 3, so its first row is kept without a file
    // and the second is dropped, as its id is already in without_file. A function with no branch
    // row takes the same path as 8.
    if (!branch || r.branch == branch) {
      kept.push_back(&r);
    } else if (!placed.contains(r.id) && without_file.insert(r.id).second) {
      // This changes the caller's rows, so whatever needs the original file or language has to
      // read them before this call.
      r.rel_path.reset();
      r.language = "other";
      kept.push_back(&r);
    }
  }
  const auto combined = static_cast<std::size_t>(QualityDimension::Combined);
  // std::sort is not stable, so the comparison goes on down to the file to give a repeatable
  // order.
  std::sort(kept.begin(), kept.end(), [&](const FunctionRow* a, const FunctionRow* b) {
    if (score_less(b->scores[combined], a->scores[combined])) return true;
    if (score_less(a->scores[combined], b->scores[combined])) return false;
    if (a->object_path != b->object_path) return a->object_path < b->object_path;
    if (a->id != b->id) return a->id < b->id;
    if (a->rel_path.has_value() != b->rel_path.has_value()) return a->rel_path.has_value();
    return a->rel_path.value_or("") < b->rel_path.value_or("");
  });
  std::vector<FunctionQualityRow> out;
  out.reserve(kept.size());
  for (FunctionRow* r : kept)
    out.push_back(FunctionQualityRow{.qualified_name = r->object_path,
                                     .display_name = r->display_name,
                                     .package = r->package,
                                     .relative_path = r->rel_path.value_or(""),
                                     .language = r->language,
                                     .scores = r->scores});
  return out;
}

constexpr std::int64_t kDefaultLimit = 25;

// A plain cast would turn a negative count into a huge unsigned one.
std::uint64_t non_negative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }
// NaN reads 0 like a negative value, so no metric can poison a maximum.
double at_least_zero(double v) { return v > 0.0 ? v : 0.0; }
// Clamps to the range 0 to 1. NaN fails the comparison and becomes 0, so scores built from this
// are always comparable.
double unit(double v) { return v > 0.0 ? std::min(v, 1.0) : 0.0; }

using Values = std::array<float, kQualityDimensionCount>;

// One fact's scores over the tick indexes [begin, end) it covers.
struct Covered {
  // These are positions in the commit list, not ord values. The loader drops facts with begin >=
  // end, so each one covers at least one tick.
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  Values values{};
};

// A name's facts reduced to runs: where intervals of the name overlap, the one
// later in statement order (the later start) holds the tick.
std::array<TickSeries, kQualityDimensionCount> runs_of(const std::vector<Covered>& covered, std::size_t length) {
  // Every start and end is a cut point, and between two neighbouring cuts the set of covering
  // facts does not change. Take fact A over [0, 5) and a later fact B over [2, 4): the cuts are 0,
  // 2, 4 and 5, and the runs become A on [0, 2), B on [2, 4) and A again on [4, 5).
  std::vector<std::uint32_t> points;
  points.reserve(covered.size() * 2);
  for (const Covered& c : covered) {
    points.push_back(c.begin);
    points.push_back(c.end);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  std::array<std::vector<SeriesRun>, kQualityDimensionCount> runs;
  // Holds indexes into covered, so the highest index wins. An expired fact is removed only when it
  // reaches the top; one buried under a live fact does no harm, since only the top is read.
  std::priority_queue<std::size_t> active;  // the latest fact on top
  // Facts enter in a single forward sweep, which relies on covered being sorted by begin. The
  // statement's order by valid_from_ord provides that.
  std::size_t next = 0;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const std::uint32_t begin = points[k];
    const std::uint32_t end = points[k + 1];
    while (next < covered.size() && covered[next].begin <= begin) active.push(next++);
    while (!active.empty() && covered[active.top()].end <= begin) active.pop();
    // A stretch no fact covers gets no run, and TickSeries::at answers it with an empty optional
    // instead of a zero.
    if (active.empty()) continue;
    const Values& values = covered[active.top()].values;
    for (std::size_t d = 0; d < kQualityDimensionCount; ++d) {
      auto& list = runs[d];
      // Touching pieces with equal values are joined, separately for each dimension: a fact that
      // changes only churn need not split the run of coupling.
      if (!list.empty() && list.back().end == begin && list.back().value == values[d]) {
        list.back().end = end;
      } else {
        list.push_back(SeriesRun{begin, end, values[d]});
      }
    }
  }
  std::array<TickSeries, kQualityDimensionCount> out;
  for (std::size_t d = 0; d < kQualityDimensionCount; ++d) {
    runs[d].shrink_to_fit();
    // The runs sit behind a shared pointer to const, so the copies of a series made later for
    // boards and table rows share one list.
    out[d] = TickSeries{length, std::make_shared<const std::vector<SeriesRun>>(std::move(runs[d]))};
  }
  return out;
}

// The facts of one name: its text and where its facts begin.
struct NameGroup {
  std::string name;
  // Index into the facts; the group ends where the next one begins, or at the end of the facts for
  // the last name.
  std::size_t first = 0;
};

// Reads the interval rows as they stream in. Rows arrive sorted by name: each
// name is kept once, in `groups`, and the facts leave theirs empty.
AppResult<std::vector<RawTemporalQualityFact>> read_facts(store::Store& s, std::int64_t project_id,
                                                          std::int64_t lineage_id, std::vector<NameGroup>& groups) {
  // Equals the index of the fact that the current row becomes, which is how a group knows its
  // first fact.
  std::size_t count = 0;
  return stream_rows<RawTemporalQualityFact>(
      s, kSymbolIntervals, {id_value(project_id), id_value(lineage_id)},
      [&](const store::Cells& c) {
        auto col = [&](std::size_t i) { return cell(c, i); };
        // A missing fan value stays empty instead of becoming 0, so score_fact can leave it out of
        // the coupling mean.
        auto fan = [&](std::size_t i) -> std::optional<double> {
          auto v = opt_real(col(i));
          if (v) return at_least_zero(*v);
          return std::nullopt;
        };
        std::string name = text(col(0));
        // Comparing with the last group alone is enough because rows of one name are adjacent; in
        // any other order a name would get several groups.
        if (groups.empty() || groups.back().name != name) groups.push_back(NameGroup{std::move(name), count});
        ++count;
        // Designated initializers follow the struct's declaration order, which is why column 7 is
        // read before column 6.
        return RawTemporalQualityFact{.qualified_name = {},
                                      .valid_from = integer(col(1)),
                                      .valid_to = opt_int(col(2)),
                                      .cyclomatic = at_least_zero(real(col(3))),
                                      .cognitive = at_least_zero(real(col(4))),
                                      .nesting = at_least_zero(real(col(5))),
                                      .physical_lines = at_least_zero(real(col(7))),
                                      .halstead_volume = at_least_zero(real(col(6))),
                                      .fan_in = fan(8),
                                      .fan_out = fan(9),
                                      .churn = at_least_zero(real(col(10))),
                                      .side_effect_score = unit(real(col(11))),
                                      .ambiguity_score = unit(real(col(12)))};
      });
}

}  // namespace

// Finds the last run that begins at or before the tick and then checks that it reaches that far.
// With runs [0, 2) and [4, 6), tick 3 lands on the first run, whose end of 2 is not past 3, so the
// result is empty.
std::optional<float> TickSeries::at(std::size_t tick) const {
  // A null run list stands for a name without history; ticks at or beyond the series length are
  // refused as well.
  if (tick >= length || !runs) return std::nullopt;
  const auto it = std::upper_bound(runs->begin(), runs->end(), tick,
                                   [](std::size_t t, const SeriesRun& r) { return t < r.begin; });
  if (it == runs->begin()) return std::nullopt;
  const SeriesRun& run = *std::prev(it);
  if (tick >= run.end) return std::nullopt;
  return run.value;
}

// Each raw metric is divided by the largest value found in the project's facts, so 10 against a
// maximum of 20 scores 0.5. The side-effect and ambiguity scores are only clamped, not divided.
std::array<double, kQualityDimensionCount> score_fact(const RawTemporalQualityFact& fact,
                                                      const RawTemporalQualityFact& maxima) {
  auto norm = [](double v, double m) -> std::optional<double> {
    // A maximum of 0 means the metric says nothing for this project. It is then left out of the
    // mean, where counting it as 0 would pull the others down.
    if (!(m > 0.0)) return std::nullopt;
    return unit(v / m);
  };
  auto mean = [](std::initializer_list<std::optional<double>> parts) {
    double sum = 0.0;
    int n = 0;
    for (const auto& p : parts)
      if (p) {
        sum += *p;
        ++n;
      }
    // With no usable part the mean is 0, which also avoids dividing by zero.
    return n == 0 ? 0.0 : sum / n;
  };
  const double complexity =
      mean({norm(fact.cyclomatic, maxima.cyclomatic), norm(fact.cognitive, maxima.cognitive),
            norm(fact.nesting, maxima.nesting), norm(fact.halstead_volume, maxima.halstead_volume),
            norm(fact.physical_lines, maxima.physical_lines)});
  // If fan-in is 3 of at most 6 and fan-out is missing, coupling is 0.5, not 0.25.
  const double coupling =
      mean({fact.fan_in ? norm(*fact.fan_in, maxima.fan_in.value_or(0.0)) : std::nullopt,
            fact.fan_out ? norm(*fact.fan_out, maxima.fan_out.value_or(0.0)) : std::nullopt});
  const double churn = norm(fact.churn, maxima.churn).value_or(0.0);
  const double side_effects = unit(fact.side_effect_score);
  const double ambiguity = unit(fact.ambiguity_score);

  // Several weak dimensions at once weigh more than one strong one.
  const std::array<double, 5> values = {complexity, coupling, churn, side_effects, ambiguity};
  const std::array<double, 5> weights = {1.0, 1.0, 1.0, 0.5, 0.5};
  // Indexed by the number of dimensions at 0.2 or more, 0 to 5, hence six entries. A dimension
  // added to the arrays above needs another entry here.
  static constexpr std::array<double, 6> kBoost = {1.0, 1.0, 1.2, 1.4, 1.6, 1.8};
  double weighted = 0.0;
  double weight_sum = 0.0;
  std::size_t strong = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    weighted += weights[i] * unit(values[i]);
    weight_sum += weights[i];
    if (unit(values[i]) >= 0.2) ++strong;
  }
  // Values 0.5, 0.25, 0.25, 0 and 0.4 give a weighted sum of 1.2 and, over the weight sum of 4, a
  // mean of 0.3. Four of them are strong, so the boost is 1.6 and the result 0.48. The cap is
  // needed because a high mean can be boosted past 1.
  const double combined = std::min(1.0, weighted / weight_sum * kBoost[strong]);
  // Readers pick a score by the numeric value of its dimension, so this order has to match the
  // enum.
  return {combined, complexity, coupling, churn, side_effects, ambiguity};
}

// All facts are read before any is scored, since the maxima span the whole history; that puts
// scores of different ticks on one scale. The commits must be in ascending ord order, and the
// resulting runs are valid only for that same list. A project without facts gives an empty
// projection, not an error.
AppResult<TemporalQualityProjection> TemporalQualityProjection::load(store::Store& s, std::int64_t project_id,
                                                                     std::int64_t lineage_id,
                                                                     const std::vector<CommitTick>& commits) {
  std::vector<NameGroup> groups;
  auto read = read_facts(s, project_id, lineage_id, groups);
  if (!read) return unexpected(std::move(read).error());
  const std::vector<RawTemporalQualityFact> facts = std::move(*read);
  TemporalQualityProjection out;
  if (facts.empty()) return out;

  RawTemporalQualityFact maxima;
  // Set to 0 up front because the loop below dereferences both optionals.
  maxima.fan_in = 0.0;
  maxima.fan_out = 0.0;
  for (const auto& f : facts) {
    maxima.cyclomatic = std::max(maxima.cyclomatic, f.cyclomatic);
    maxima.cognitive = std::max(maxima.cognitive, f.cognitive);
    maxima.nesting = std::max(maxima.nesting, f.nesting);
    maxima.halstead_volume = std::max(maxima.halstead_volume, f.halstead_volume);
    maxima.physical_lines = std::max(maxima.physical_lines, f.physical_lines);
    maxima.fan_in = std::max(*maxima.fan_in, f.fan_in.value_or(0.0));
    maxima.fan_out = std::max(*maxima.fan_out, f.fan_out.value_or(0.0));
    maxima.churn = std::max(maxima.churn, f.churn);
  }

  std::vector<std::int64_t> ords;
  ords.reserve(commits.size());
  for (const auto& c : commits) ords.push_back(c.ord);
  // Gives the index of the first commit at or after an ord. With commits at 10, 20 and 30, a fact
  // valid from 15 to 30 runs from index 1 to 2 and so covers only the commit at 20.
  auto position = [&](std::int64_t ord) {
    const auto i = std::lower_bound(ords.begin(), ords.end(), ord) - ords.begin();
    return sat::narrow<std::uint32_t>(i);
  };

  std::vector<Covered> covered;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t last = g + 1 < groups.size() ? groups[g + 1].first : facts.size();
    covered.clear();
    for (std::size_t i = groups[g].first; i < last; ++i) {
      const auto& f = facts[i];
      const std::uint32_t begin = position(f.valid_from);
      // A fact with no end is still valid; the largest ord places its end after the last commit.
      const std::uint32_t end = f.valid_to ? position(*f.valid_to) : position(std::numeric_limits<std::int64_t>::max());
      // A fact that began and ended between two commits is visible at no tick, such as 11 to 19 in
      // a list of 10 and 20.
      if (begin >= end) continue;
      const auto scores = score_fact(f, maxima);
      Values values{};
      for (std::size_t d = 0; d < kQualityDimensionCount; ++d) values[d] = static_cast<float>(scores[d]);
      covered.push_back(Covered{begin, end, values});
    }
    // A name whose facts all fell away gets no entry, and lookups then treat it as having no
    // history.
    if (!covered.empty()) out.by_name.insert_or_assign(std::move(groups[g].name), runs_of(covered, commits.size()));
  }
  return out;
}

AppResult<std::vector<CommitTick>> read_commits(store::Store& s, std::int64_t project_id) {
  return stream_rows<CommitTick>(
      s, kCommits, {id_value(project_id), id_value(project_id)}, [](const store::Cells& c) {
        std::string sha = text(cell(c, 1));
        // Longer hashes are cut to their first seven characters; shorter or empty ones stay as
        // they are.
        if (sha.size() > 7) sha.resize(7);
        return CommitTick{.ord = integer(cell(c, 0)),
                          .sha = std::move(sha),
                          .author = text(cell(c, 2)),
                          .subject = text(cell(c, 3)),
                          .committed_at = integer(cell(c, 4)),
                          .files_changed = non_negative(integer(cell(c, 5))),
                          .lines_changed = non_negative(integer(cell(c, 6)))};
      });
}

// A failed query, no row and an unreadable column all give an empty result, so overview_data goes
// on without history instead of failing.
std::optional<std::int64_t> lookup_main_lineage(store::Store& s, std::int64_t project_id) {
  auto rows = run(s, kMainLineage, {id_value(project_id)});
  if (!rows || rows->empty()) return std::nullopt;
  try {
    return opt_int((*rows)[0][0]);
  } catch (const ColumnError&) {
    return std::nullopt;
  }
}

namespace {

// One dimension's leaderboard with its leaders' history.
DimensionSeries dimension_series(std::vector<LeaderRow> leaders, QualityDimension d,
                                 const std::optional<TemporalQualityProjection>& projection, std::size_t commit_count) {
  DimensionSeries out;
  out.leaders = std::move(leaders);
  if (out.leaders.empty()) return out;

  const auto index = static_cast<std::size_t>(d);
  // Without any history both leader_series and totals stay empty, and leaderboard_at then returns
  // the current board.
  if (projection && !projection->by_name.empty()) {
    out.leader_series.reserve(out.leaders.size());
    for (const auto& leader : out.leaders) {
      // leader_series[j] must belong to leaders[j], so a leader with no history still gets a
      // placeholder with null runs.
      const auto found = projection->by_name.find(leader.qualified_name);
      out.leader_series.push_back(found != projection->by_name.end() ? found->second[index]
                                                                      : TickSeries{commit_count, nullptr});
    }
    // One sum of the leaders' scores per commit. Runs of 0.5 on [0, 2) and 0.25 on [1, 3) give
    // 0.5, 0.75 and 0.25.
    out.totals.assign(commit_count, 0.0);
    for (const auto& series : out.leader_series) {
      if (!series.runs) continue;
      for (const auto& run : *series.runs)
        for (std::size_t t = run.begin; t < run.end && t < commit_count; ++t) out.totals[t] += run.value;
    }
  }
  out.series_by_name.reserve(out.leaders.size());
  for (std::size_t j = 0; j < out.leaders.size(); ++j)
    out.series_by_name.insert_or_assign(out.leaders[j].qualified_name,
                                        j < out.leader_series.size() ? out.leader_series[j] : TickSeries{});
  return out;
}

}  // namespace

AppResult<OverviewData> overview_data(std::int64_t project_id, std::int64_t limit) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  // This reference points into open, which therefore has to outlive every use of the store below.
  store::Store& s = *open->store;
  OverviewData out;
  out.files = count_for_project(s, store::Table::Files, project_id);
  out.packages = count_for_project(s, store::Table::Packages, project_id);
  out.symbols = count_for_project(s, store::Table::Symbols, project_id);
  out.calls = count_for_project(s, store::Table::CallsResolved, project_id);

  auto languages = language_breakdown_on(s, project_id);
  if (!languages) return unexpected(std::move(languages).error());
  out.languages = std::move(*languages);
  auto commits = read_commits(s, project_id);
  if (!commits) return unexpected(std::move(commits).error());
  out.commits = std::move(*commits);

  std::optional<TemporalQualityProjection> projection;
  const auto lineage = lookup_main_lineage(s, project_id);
  // With no main lineage or no commits there are no ticks to place scores on, so the projection
  // stays unset and the rest is still delivered.
  if (lineage && !out.commits.empty()) {
    auto loaded = TemporalQualityProjection::load(s, project_id, *lineage, out.commits);
    if (!loaded) return unexpected(std::move(loaded).error());
    projection = std::move(*loaded);
  }

  // A negative limit selects the default of 25, 0 and 1 both give one leader, and larger values
  // are used as they are.
  const std::int64_t effective = limit >= 2 ? limit : limit >= 0 ? 1 : kDefaultLimit;
  auto rows = stream_rows<FunctionRow>(
      s, function_rows_sql(), {id_value(project_id)}, [](const store::Cells& c) {
        FunctionRow row{.id = integer(cell(c, 0)),
                        .object_path = text_at(c, 1),
                        .display_name = text_at(c, 2),
                        .name = text_at(c, 3),
                        .package = text_at(c, 4),
                        .branch = opt_int(cell(c, 5)),
                        .rel_path = c.is_null(6) ? std::nullopt : std::optional(text_at(c, 6)),
                        .language = text_at(c, 7)};
        // A function without a score in some dimension is ranked as 0 there, so it stays in the
        // table.
        for (std::size_t d = 0; d < kQualityDimensionCount; ++d) row.scores[d] = opt_real_at(c, 8 + d).value_or(0.0);
        return row;
      });
  if (!rows) return unexpected(std::move(rows).error());
  // The boards and the table name files relative to the project root.
  for (FunctionRow& row : *rows) {
    // Done before any ranking, because the file also breaks ties in the boards and the table.
    if (row.rel_path) row.rel_path = relativize_to_project(s, project_id, *row.rel_path);
  }
  for (const QualityDimension d : kQualityDimensions)
    out.series[static_cast<std::size_t>(d)] =
        dimension_series(leaderboard(*rows, d, static_cast<std::size_t>(effective)), d, projection, out.commits.size());

  auto functions = std::optional(function_table(*rows, current_branch_id(s, project_id)));
  if (projection && !projection->by_name.empty()) {
    for (auto& row : *functions)
      if (const auto found = projection->by_name.find(row.qualified_name); found != projection->by_name.end())
        row.history = found->second;
  }
  // Shared and const, so copying the overview does not copy the table.
  out.functions = std::make_shared<const std::vector<FunctionQualityRow>>(std::move(*functions));
  return out;
}

// Ranks only the leaders of the current board by their scores at the given tick; a function that
// ranked high then but is not a leader now does not appear.
std::vector<LeaderRow> leaderboard_at(const OverviewData& data, QualityDimension dimension, std::size_t tick) {
  const DimensionSeries& s = data.series_for(dimension);
  // Also true for an empty leader_series, since all_of over nothing holds.
  const bool no_history = std::all_of(s.leader_series.begin(), s.leader_series.end(),
                                      [](const TickSeries& t) { return t.empty(); });
  if (s.leaders.empty() || data.commits.empty() || no_history) return s.leaders;
  // A tick past the end means the last commit. The subtraction cannot wrap, as an empty commit
  // list has returned above.
  const std::size_t at = std::min(tick, data.commits.size() - 1);
  std::vector<LeaderRow> out = s.leaders;
  // A leader with no run at this tick keeps its current score.
  for (std::size_t j = 0; j < out.size() && j < s.leader_series.size(); ++j)
    if (const auto v = s.leader_series[j].at(at)) out[j].score = *v;
  // A score that does not compare (NaN) keeps its place; the others are
  // ranked around it, equal scores in leaderboard order.
  std::vector<std::size_t> slots;
  // Scores 0.2, NaN and 0.7 give slots 0 and 2 and end as 0.7, NaN and 0.2. NaN is kept out of the
  // sort because the comparison would not be a valid ordering with it.
  std::vector<LeaderRow> ranked;
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (std::isnan(out[j].score)) continue;
    slots.push_back(j);
    ranked.push_back(std::move(out[j]));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const LeaderRow& a, const LeaderRow& b) { return a.score > b.score; });
  // Refills just the slots whose rows were moved out above; there are as many ranked rows as
  // slots.
  for (std::size_t k = 0; k < slots.size(); ++k) out[slots[k]] = std::move(ranked[k]);
  return out;
}

}  // namespace tavro::app
