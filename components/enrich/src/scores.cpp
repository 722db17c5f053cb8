// Degrees, ranks, risk and churn. Every ratio is taken against the project's
// own maximum (floored at 1), so each project is scored on its own scale.
#include <algorithm>
#include <map>

#include "db.hpp"
#include "sql.hpp"
#include "tavro/enrich/pagerank.hpp"
#include "tavro/enrich/resolve.hpp"
#include "tavro/enrich/score_column.hpp"

namespace tavro::enrich::resolve {
namespace {

// Adapts write_score_column for the passes that return no value: its success value is dropped and
// its error is handed on. compute_pagerank calls write_score_column directly because it returns
// that value to its own caller.
Expected<void, EnrichError> write(store::Session& session, std::int64_t project_id, std::string_view column,
                                  const std::vector<ScoreValue>& values) {
  auto written = write_score_column(session, project_id, column, values);
  if (!written) return unexpected(std::move(written).error());
  return {};
}

// The three rank columns of compute_scores, one value of each per symbol in
// the same order, through one staging table and one update.
Expected<void, EnrichError> write_ranks(store::Session& session, std::int64_t project_id,
                                        const std::vector<ScoreValue>& complexity,
                                        const std::vector<ScoreValue>& coupling,
                                        const std::vector<ScoreValue>& combined) {
  struct RankUpdate {
    std::int64_t symbol_id = 0;
    double complexity = 0.0;
    double coupling = 0.0;
    double combined = 0.0;
  };
  std::vector<RankUpdate> rows;
  rows.reserve(complexity.size());
  // The three vectors are paired by position and the id is taken from complexity alone. coupling
  // and combined must therefore be at least as long and list the symbols in the same order;
  // otherwise symbols would get each other's ranks with no error.
  for (std::size_t i = 0; i < complexity.size(); ++i) {
    rows.push_back({.symbol_id = complexity[i].symbol_id,
                    .complexity = complexity[i].value,
                    .coupling = coupling[i].value,
                    .combined = combined[i].value});
  }
  auto staged = session.stage(sql::kRankUpdates, sql::kRankUpdatesColumns, rows,
                              [](store::RowSink& sink, const RankUpdate& row) {
                                // These calls follow the column order of kRankUpdatesColumns. The
                                // last three columns are all DOUBLE, so two swapped calls would
                                // still stage and would put a rank into another rank's column.
                                sink.int64(row.symbol_id);
                                sink.real(row.complexity);
                                sink.real(row.coupling);
                                sink.real(row.combined);
                              });
  if (!staged) return unexpected(db::database_error(staged.error()));
  // An UPDATE does nothing for a symbol without a scores row, so missing rows are inserted first;
  // otherwise their ranks would be lost silently.
  TAVRO_TRY(db::execute(session, sql::kSeedScoresForRankUpdates, {project_id}));
  // Takes no project id, as the join on the staged symbol ids picks the rows. It also fills
  // hotspot from the staged complexity, so RankUpdate carries no field for it.
  TAVRO_TRY(db::execute(session, sql::kUpdateRanks));
  return db::execute(session, sql::kDropRankUpdatesAfter);
}

}  // namespace

// Has to run before compute_scores and compute_risk, which read degree and fan_in back from the
// scores table.
Expected<void, EnrichError> compute_degrees(store::Store& store, std::int64_t project_id) {
  store::Session session = store.session();
  return db::in_transaction(session, [&]() -> Expected<void, EnrichError> {
    // Starts as true so that a query giving no row would lead to the seed-and-update path, which
    // copes with existing and missing rows alike.
    bool rows_exist = true;
    TAVRO_TRY(db::for_each_row(session, sql::kDegreeRowsExist, {project_id},
                               [&](const db::Row& row) { rows_exist = row.i64(0) != 0; }));
    // A project's first scoring, the usual case after an index run that
    // cleared it: a third of the time of seeding and updating.
    if (!rows_exist) return db::execute(session, sql::kInsertDegrees, {project_id});
    // The order matters: rows must exist before they are updated, and kUpdateDegree adds the
    // stored fan_in and fan_out, so it comes last. Three distinct callees and two distinct callers
    // give a degree of 5.
    for (const char* statement : {sql::kSeedScores, sql::kUpdateFanOut, sql::kUpdateFanIn, sql::kUpdateDegree}) {
      TAVRO_TRY(db::execute(session, statement, {project_id}));
    }
    return {};
  });
}

// Loads and computes everything before the first write, so a failure in either leaves the scores
// as they were.
Expected<std::uint32_t, EnrichError> compute_pagerank(store::Store& store, std::int64_t project_id) {
  store::Session session = store.session();
  return db::in_transaction(session, [&]() -> Expected<std::uint32_t, EnrichError> {
    auto nodes = pagerank::all_function_symbol_ids(session, project_id);
    if (!nodes) return unexpected(std::move(nodes).error());
    auto edges = pagerank::load_resolved_edges(session, project_id);
    if (!edges) return unexpected(std::move(edges).error());
    auto ranks = pagerank::compute(*nodes, *edges);
    if (!ranks) return unexpected(std::move(ranks).error());
    TAVRO_TRY(db::execute(session, sql::kSeedScores, {project_id}));
    return write_score_column(session, project_id, "pagerank", ranks->ranks);
  });
}

Expected<void, EnrichError> compute_scores(store::Store& store, std::int64_t project_id) {
  struct ScoreRow {
    std::int64_t symbol_id;
    // The sum of cyclomatic and cognitive complexity, 0 for a symbol without a metrics row.
    double complexity;
    double degree;
    // Used as stored, not divided by a project maximum, so the combined score is sure to stay
    // within 0 to 1 only if this value does.
    double side_effect;
  };
  store::Session session = store.session();
  return db::in_transaction(session, [&]() -> Expected<void, EnrichError> {
    std::vector<ScoreRow> rows;
    TAVRO_TRY(db::for_each_row(session, sql::kScoreRows, {project_id}, [&](const db::Row& row) {
      rows.push_back({row.i64(0), static_cast<double>(row.i64(1)), static_cast<double>(row.i64(2)), row.f64(3)});
    }));
    if (rows.empty()) return {};
    // Starting at 1 makes a project of all zeros rank 0 instead of dividing 0 by 0.
    double complexity_scale = 1.0;
    double degree_scale = 1.0;
    for (const ScoreRow& row : rows) {
      complexity_scale = std::max(complexity_scale, row.complexity);
      degree_scale = std::max(degree_scale, row.degree);
    }
    std::vector<ScoreValue> complexity;
    std::vector<ScoreValue> coupling;
    std::vector<ScoreValue> combined;
    for (const ScoreRow& row : rows) {
      const double complexity_rank = row.complexity / complexity_scale;
      const double coupling_rank = row.degree / degree_scale;
      complexity.push_back({row.symbol_id, complexity_rank});
      coupling.push_back({row.symbol_id, coupling_rank});
      combined.push_back({row.symbol_id, ((complexity_rank + coupling_rank) + row.side_effect) / 3.0});
    }
    // Checked in the order the columns were once written one by one, so the
    // first bad value is the one reported.
    TAVRO_TRY(check_finite("complexity_rank", complexity));
    TAVRO_TRY(check_finite("coupling_rank", coupling));
    TAVRO_TRY(check_finite("hotspot", complexity));  // hotspot is the complexity rank
    TAVRO_TRY(check_finite("combined_score", combined));
    return write_ranks(session, project_id, complexity, coupling, combined);
  });
}

// Weighs the stored hotspot and fan_in, so compute_degrees and compute_scores come first. Example:
// a hotspot of 0.5 and a fan_in of 4 where the largest is 8 give 0.15 + 0.15 + 0.1 = 0.4.
Expected<void, EnrichError> compute_risk(store::Store& store, std::int64_t project_id) {
  struct RiskRow {
    std::int64_t symbol_id;
    double hotspot;
    std::int64_t fan_in;
  };
  store::Session session = store.session();
  return db::in_transaction(session, [&]() -> Expected<void, EnrichError> {
    std::vector<RiskRow> rows;
    TAVRO_TRY(db::for_each_row(session, sql::kRiskRows, {project_id}, [&](const db::Row& row) {
      rows.push_back({row.i64(0), row.f64(1), row.i64(2)});
    }));
    if (rows.empty()) return {};
    std::int64_t largest = 1;
    for (const RiskRow& row : rows) largest = std::max(largest, row.fan_in);
    const auto fan_in_scale = static_cast<double>(largest);
    std::vector<ScoreValue> risk;
    for (const RiskRow& row : rows) {
      double value = (row.hotspot * 0.3 + 0.15) + (static_cast<double>(row.fan_in) / fan_in_scale) * 0.2;
      // With hotspot and the fan_in ratio both within 0 to 1, the value lies between 0.15 and
      // 0.65; the bounds take effect for a stored hotspot far outside that range.
      if (value < 0.0) value = 0.0;  // a NaN passes both and is refused when written
      if (value > 1.0) value = 1.0;
      risk.push_back({row.symbol_id, value});
    }
    // Needs no seeding, since kRiskRows starts from rows already in scores.
    return write(session, project_id, "risk", risk);
  });
}

Expected<void, EnrichError> compute_churn(store::Store& store, std::int64_t project_id) {
  store::Session session = store.session();
  return db::in_transaction(session, [&]() -> Expected<void, EnrichError> {
    // A symbol held by several branches comes once per branch; keep its
    // largest count so the column update sees each symbol once.
    std::map<std::int64_t, std::int64_t> changes;
    TAVRO_TRY(db::for_each_row(session, sql::kChurnRows, {project_id}, [&](const db::Row& row) {
      const std::int64_t count = row.i64(1);
      // emplace leaves an existing entry alone, so a repeated symbol falls through to the max.
      // Counts of 3 and 7 on two branches keep 7, which against a project maximum of 14 becomes a
      // churn rank of 0.5.
      auto [at, inserted] = changes.emplace(row.i64(0), count);
      if (!inserted) at->second = std::max(at->second, count);
    }));
    if (changes.empty()) return {};
    std::int64_t largest = 1;
    for (const auto& [id, count] : changes) largest = std::max(largest, count);
    const auto change_scale = static_cast<double>(largest);
    std::vector<ScoreValue> churn;
    churn.reserve(changes.size());
    for (const auto& [id, count] : changes) churn.push_back({id, static_cast<double>(count) / change_scale});
    // kChurnRows starts from symbols, not scores, so a listed symbol may have no row yet.
    TAVRO_TRY(db::execute(session, sql::kSeedScores, {project_id}));
    return write(session, project_id, "churn_rank", churn);
  });
}

}  // namespace tavro::enrich::resolve
