/*
 * Ranks functions and methods by a chosen score, or prints a report card for one symbol. run_with
 * decides by the target: none or "combined" ranks by the combined score, a dimension word ranks by
 * that dimension, and other text is resolved as a symbol for a card. A ranking fetches more
 * candidates than asked for, folds rows that share a qname, sorts by the final key and only then
 * cuts to the limit. Both ways read the same select through read_raw, so its columns and that
 * function must change together.
 */
#include "tavro/cli/commands/rank.hpp"
#include "tavro/cli/store_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <unordered_map>

#include "output.hpp"
#include "shown_paths.hpp"
#include "tavro/cli/commands/qname.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/store/session.hpp"

namespace tavro::cli::commands::rank {
namespace {

namespace verdict = render::verdict;

// The fourteen columns of a row: object path, combined score, the verdict
// inputs, and whether the symbol has a doc.
#define TAVRO_RANK_ROW_SELECT                                                                                     \
  "SELECT s.object_path, COALESCE(sc.combined_score, 0.0), COALESCE(lm.cyclomatic, 0), COALESCE(lm.cognitive, 0), " \
  "COALESCE(lm.nesting, 0), COALESCE(lm.loc_physical, 0), COALESCE(lm.side_effect_score, 0.0), "                  \
  "COALESCE(sc.fan_in, 0), COALESCE(sc.fan_out, 0), COALESCE(sc.complexity_rank, 0.0), "                          \
  "COALESCE(sc.coupling_rank, 0.0), COALESCE(sc.churn_rank, 0.0), COALESCE(sc.ambiguity_score, 0.0), "            \
  "CASE WHEN s.doc IS NULL OR s.doc = '' THEN 0 ELSE 1 END FROM symbols s "                                      \
  "LEFT JOIN scores sc ON sc.symbol_id = s.id AND sc.project_id = s.project_id "                                  \
  "LEFT JOIN local_symbol_metrics lm ON lm.project_id = s.project_id AND lm.body_hash = s.body_hash "

// $1 project (0: every project), $2 rows. Rows tying on the order value and
// the combined score (every row, while scores are pending) are taken by
// object path and id, so the cut never depends on the engine's order.
constexpr const char* kListHead =
    TAVRO_RANK_ROW_SELECT "WHERE ($1 = 0 OR s.project_id = $1) AND s.kind IN ('function', 'method') AND s.is_test = 0 "
                          "ORDER BY ";
// The DESC at the front closes the sort expression that query_rows puts between head and tail.
// Each order text must therefore be a single expression, since with "a, b" the a would sort
// ascending.
constexpr const char* kListTail = " DESC, COALESCE(sc.combined_score, 0.0) DESC, s.object_path, s.id LIMIT $2";
// $1 project, $2 symbol id: one definition, never a mix of two that share
// an object path.
constexpr const char* kOne = TAVRO_RANK_ROW_SELECT "WHERE ($1 = 0 OR s.project_id = $1) AND s.id = $2 LIMIT 1";
// The kind is read apart from the shared select because only the card shows it.
constexpr const char* kMeta = "SELECT s.kind FROM symbols s WHERE ($1 = 0 OR s.project_id = $1) AND s.id = $2";

#undef TAVRO_RANK_ROW_SELECT

// Ties a dimension to its two orders, which need not agree. Complexity, for example, picks its
// candidates by the raw cyclomatic count and then orders them by complexity_rank.
struct RankDimension {
  Dimension dimension;
  const char* order;  // pre-selects the candidates in the store
  const char* label;
  // A pointer to member lets one comparison in sort_ranked serve every dimension.
  double RankListRow::*key;  // orders the candidates
};

// The combined entry, whose dimension is empty, has to stay first because dimension_entry falls
// back to index 0. A new dimension needs an entry here, or it is ranked and labelled as combined.
constexpr std::array<RankDimension, 6> kDimensions{{
    {std::nullopt, "COALESCE(sc.combined_score, 0.0)", "combined", &RankListRow::combined_score},
    {Theme::Complexity, "COALESCE(lm.cyclomatic, 0)", "complexity", &RankListRow::complexity_rank},
    {Theme::Coupling, "COALESCE(sc.degree, 0)", "coupling", &RankListRow::coupling_rank},
    {Theme::Churn, "COALESCE(sc.churn_rank, 0.0)", "churn", &RankListRow::churn_rank},
    {Theme::SideEffects, "COALESCE(lm.side_effect_score, 0.0)", "side effects", &RankListRow::side_effect_score},
    {Theme::Ambiguity, "COALESCE(sc.ambiguity_score, 0.0)", "ambiguity", &RankListRow::ambiguity_score},
}};

const RankDimension& dimension_entry(Dimension dimension) {
  for (const RankDimension& entry : kDimensions) {
    if (entry.dimension == dimension) return entry;
  }
  return kDimensions[0];
}

// The indices follow the order of the select, not that of the struct, so side_effect_score reads
// column 6 while cyclomatic, further down, reads column 2. Each access first passes its column to
// require.
RawRow read_raw(const store::Cells& row) {
  auto cell = [&](std::size_t column) {
    row.require(column);
    return column;
  };
  auto i32 = [&](std::size_t column) { return static_cast<std::int32_t>(row.int64(cell(column))); };
  auto f64 = [&](std::size_t column) { return row.real(cell(column)); };
  return RawRow{.qname = row.text(cell(0)),
                .combined_score = f64(1),
                .inputs = {.side_effect_score = f64(6),
                           .complexity_rank = f64(9),
                           .coupling_rank = f64(10),
                           .churn_rank = f64(11),
                           .ambiguity_score = f64(12),
                           .cyclomatic = i32(2),
                           .cognitive = i32(3),
                           .nesting = i32(4),
                           .loc_physical = i32(5),
                           .fan_in = i32(7),
                           .fan_out = i32(8),
                           .has_doc = i32(13) != 0}};
}

// Flattens the verdict inputs for the explain output; has_doc is the one input left out.
RawExplain explain_of(const RawRow& row) {
  const verdict::VerdictInputs& in = row.inputs;
  return RawExplain{.qname = row.qname,
                    .combined_score = row.combined_score,
                    .cyclomatic = in.cyclomatic,
                    .cognitive = in.cognitive,
                    .nesting = in.nesting,
                    .loc_physical = in.loc_physical,
                    .side_effect_score = in.side_effect_score,
                    .fan_in = in.fan_in,
                    .fan_out = in.fan_out,
                    .complexity_rank = in.complexity_rank,
                    .coupling_rank = in.coupling_rank,
                    .churn_rank = in.churn_rank,
                    .ambiguity_score = in.ambiguity_score};
}

// The verdict code supplies loc, headline and summary, while the scores are copied untouched from
// the raw row, so sorting works on the stored numbers.
RankListRow list_row(const RawRow& row) {
  verdict::HotspotRow hot = verdict::hotspot_row(row.qname, row.inputs);
  return RankListRow{.qname = std::move(hot.qname),
                     .loc = hot.loc,
                     .combined_score = row.combined_score,
                     .complexity_rank = row.inputs.complexity_rank,
                     .coupling_rank = row.inputs.coupling_rank,
                     .churn_rank = row.inputs.churn_rank,
                     .side_effect_score = row.inputs.side_effect_score,
                     .ambiguity_score = row.inputs.ambiguity_score,
                     .headline_theme = hot.headline_theme,
                     .headline_verdict = hot.headline_verdict,
                     .summary = std::move(hot.summary)};
}

// -1 when a ranks first (higher), 1 when b does, 0 when equal or unordered (NaN).
int descending(double a, double b) {
  if (a > b) return -1;
  if (a < b) return 1;
  return 0;
}

// Compares by the dimension's key, then by combined score, then by name. Two rows with key 0.5 and
// combined scores 0.2 and 0.7 come out with the 0.7 row first.
void sort_ranked(std::vector<RankListRow>& rows, Dimension dimension) {
  const auto key = dimension_entry(dimension).key;
  std::stable_sort(rows.begin(), rows.end(), [key](const RankListRow& a, const RankListRow& b) {
    if (const int by_key = descending(a.*key, b.*key); by_key != 0) return by_key < 0;
    if (const int by_combined = descending(a.combined_score, b.combined_score); by_combined != 0) return by_combined < 0;
    return a.qname < b.qname;
  });
}

// Asks for eight times the limit, so 10 becomes 80. The spare rows make up for those lost when
// shared qnames are folded, and they give the final sort more to choose from, since its key can
// differ from the order used in the store. Limits too large to multiply give the maximum instead
// of wrapping round.
std::uint64_t fetch_count(std::uint64_t limit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return limit > kMax / 8 ? kMax : limit * 8;
}

// A qname that several symbols share (build-tagged twins) is one row: the
// definition the card of that qname shows, at the place of its first row.
void one_row_per_qname(store::Store& store, std::int64_t project_id, std::vector<RawRow>& rows) {
  // Maps a qname to its index in `kept`. The largest size_t value takes the place of the index
  // once the row has been replaced.
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<RawRow> kept;
  for (RawRow& row : rows) {
    // kept.size() is read before the push below, so it is the index the new row will get. The map
    // copies the name, so the row can be moved away afterwards.
    const auto [at, fresh] = seen.try_emplace(row.qname, kept.size());
    if (fresh) {
      kept.push_back(std::move(row));
      continue;
    }
    if (at->second == std::numeric_limits<std::size_t>::max()) continue;  // already replaced
    // The definition is looked up only at the second sighting of a name. Names that occur once
    // cost no extra query, and a third or later twin is skipped by the test above.
    const qname::Definition shown = qname::pick_definition(store, project_id, row.qname);
    // If no definition is found or its row cannot be read, the first row seen simply stays.
    if (auto picked = shown.definitions == 0 ? std::nullopt : query_one(store, project_id, shown.symbol_id)) {
      kept[at->second] = std::move(*picked);
    }
    at->second = std::numeric_limits<std::size_t>::max();
  }
  rows = std::move(kept);
}

Expected<void, CommandError> run_ranking(store::Store& store, const RankInput& input, Dimension dimension,
                                         std::chrono::steady_clock::time_point started, std::ostream& out) {
  const std::uint64_t fetch = fetch_count(input.limit);
  // The store takes a signed count. A fetch beyond that range is replaced by 50, because a plain
  // cast would make it negative.
  const auto bound = fetch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? std::int64_t{50}
                         : static_cast<std::int64_t>(fetch);
  auto fetched = query_rows(store, input.project_id, dimension, bound);
  if (!fetched) return unexpected(CommandError(std::move(fetched).error()));
  // Folding comes before anything is built from the rows, because the list and the explain output
  // are both matched to them by qname.
  one_row_per_qname(store, input.project_id, *fetched);

  ListPayload payload;
  for (const RawRow& row : *fetched) payload.rows.push_back(list_row(row));
  // The cut must follow the sort: the rows arrive in the store's order, and cutting first could
  // drop a row that the final key puts near the top.
  sort_ranked(payload.rows, dimension);
  if (payload.rows.size() > input.limit) payload.rows.resize(static_cast<std::size_t>(input.limit));
  if (input.explain) {
    payload.explain.emplace();
    // Walks the fetched rows, so explain entries in JSON keep the fetch order and not the ranked
    // one. The text form goes through explain_blocks_for, which follows the ranking.
    for (const RawRow& row : *fetched) {
      const bool kept = std::any_of(payload.rows.begin(), payload.rows.end(),
                                    [&](const RankListRow& r) { return r.qname == row.qname; });
      if (kept) payload.explain->push_back(explain_of(row));
    }
  }
  if (input.format == Format::Json) return write_json_answer(out, "rank", payload, started);
  TAVRO_TRY(write_text(out, render_rank_table(payload.rows, dimension)));
  if (input.explain) {
    // With no ranked rows there is no block, and the table's "no rows" message stands alone.
    if (auto blocks = explain_blocks_for(*fetched, payload.rows)) return write_text(out, "\n" + *blocks);
  }
  return {};
}

Expected<void, CommandError> run_card(store::Store& store, const RankInput& input, const std::string& target,
                                      std::chrono::steady_clock::time_point started, std::ostream& out) {
  // Stored names are UTF-8: other bytes name nothing, and the engine would
  // refuse them as a parameter.
  if (!fs::is_valid_utf8(target)) return unexpected(CommandError::user("symbol not found: " + fs::lossy_utf8(target)));
  auto object_path = qname::resolve_symbol_qname(store, input.project_id, target);
  if (!object_path) return unexpected(std::move(object_path).error());
  const qname::Definition shown = qname::pick_definition(store, input.project_id, *object_path);
  // The row is read by the id of the picked definition, so the figures belong to the same symbol
  // as the file and kind on the card.
  const std::optional<RawRow> row =
      shown.definitions == 0 ? std::nullopt : query_one(store, input.project_id, shown.symbol_id);
  if (!row) return unexpected(CommandError::user("symbol not found: " + *object_path));
  // A kind that cannot be read comes back empty and does not stop the card.
  std::string kind = row_meta(store, input.project_id, shown.symbol_id);
  CardPayload payload{.card = verdict::report_card(row->qname, std::move(kind),
                                                   shown_paths(store, input.project_id)(shown.file), row->inputs),
                      .explain = std::nullopt};
  // report_card is not given the number of definitions, so it is set here, before either format is
  // written.
  payload.card.definitions = shown.definitions;
  if (input.explain) payload.explain = explain_of(*row);
  if (input.format == Format::Json) return write_json_answer(out, "rank", payload, started);
  std::string text = verdict::render_report_card(payload.card);
  if (input.explain) text += "\ninputs:\n" + card_input_lines(*row);
  return write_text(out, text);
}

void write_explain_array(json::Writer& writer, const std::vector<RawExplain>& rows) {
  writer.begin_array();
  for (const RawExplain& row : rows) write_json(writer, row);
  writer.end_array();
}

}  // namespace

void write_json(json::Writer& writer, const RankListRow& row) {
  writer.begin_object();
  writer.member("qname", row.qname);
  writer.member("loc", row.loc);
  writer.key("combined_score").f64(row.combined_score);
  writer.key("complexity_rank").f64(row.complexity_rank);
  writer.key("coupling_rank").f64(row.coupling_rank);
  writer.key("churn_rank").f64(row.churn_rank);
  writer.key("side_effect_score").f64(row.side_effect_score);
  writer.key("ambiguity_score").f64(row.ambiguity_score);
  writer.member("headline_theme", verdict::json_text(row.headline_theme));
  writer.member("headline_verdict", verdict::display(row.headline_verdict));
  writer.member("summary", row.summary);
  writer.end_object();
}

void write_json(json::Writer& writer, const RawExplain& row) {
  writer.begin_object();
  writer.member("qname", row.qname);
  writer.key("combined_score").f64(row.combined_score);
  writer.member("cyclomatic", row.cyclomatic);
  writer.member("cognitive", row.cognitive);
  writer.member("nesting", row.nesting);
  writer.member("loc_physical", row.loc_physical);
  writer.key("side_effect_score").f64(row.side_effect_score);
  writer.member("fan_in", row.fan_in);
  writer.member("fan_out", row.fan_out);
  writer.key("complexity_rank").f64(row.complexity_rank);
  writer.key("coupling_rank").f64(row.coupling_rank);
  writer.key("churn_rank").f64(row.churn_rank);
  writer.key("ambiguity_score").f64(row.ambiguity_score);
  writer.end_object();
}

// The explain key is absent when explain was not asked for, and an empty array when it was asked
// for but no row is left. Readers can tell the two apart.
void write_json(json::Writer& writer, const ListPayload& payload) {
  writer.begin_object();
  writer.key("rows").begin_array();
  for (const RankListRow& row : payload.rows) write_json(writer, row);
  writer.end_array();
  if (payload.explain) {
    writer.key("explain");
    write_explain_array(writer, *payload.explain);
  }
  writer.end_object();
}

void write_json(json::Writer& writer, const CardPayload& payload) {
  writer.begin_object();
  writer.key("card");
  render::verdict::write_json(writer, payload.card);
  if (payload.explain) {
    writer.key("explain");
    write_json(writer, *payload.explain);
  }
  writer.end_object();
}

// These words take precedence over symbols of the same name: "churn" gives a ranking, while
// "pkg.churn" is looked up as a symbol. The match is case-sensitive, and four spellings stand for
// side effects. "combined" is missing because run_with handles it earlier.
bool is_dimension_target(std::string_view text) {
  constexpr std::string_view kWords[] = {"complexity", "coupling",     "churn",        "ambiguity",
                                         "effects",    "sideeffects", "side-effects", "side_effects"};
  return std::find(std::begin(kWords), std::end(kWords), text) != std::end(kWords);
}

// Whatever is not one of the four words tested becomes SideEffects, including unknown text, so
// call this only after is_dimension_target has accepted the word.
Theme theme_from_str(std::string_view text) {
  if (text == "complexity") return Theme::Complexity;
  if (text == "coupling") return Theme::Coupling;
  if (text == "churn") return Theme::Churn;
  if (text == "ambiguity") return Theme::Ambiguity;
  return Theme::SideEffects;
}

Expected<std::vector<RawRow>, store::StoreError> query_rows(store::Store& store, std::int64_t project_id,
                                                            Dimension dimension, std::int64_t fetch) {
  // Only the sort expression is pasted into the statement, and it comes from the constant table.
  // The project and the row count are bound as parameters.
  const std::string sql = std::string(kListHead) + dimension_entry(dimension).order + kListTail;
  std::vector<RawRow> rows;
  // Returning true asks for the next row, unlike the single-row reads, which return false. An
  // engine error leaves the function at once and the rows read so far are dropped.
  TAVRO_TRY(store.session().each_row(sql, {project_id, fetch}, [&](const store::Cells& cells) {
    rows.push_back(read_raw(cells));
    return true;
  }));
  return rows;
}

// A failed query, a missing row and an unreadable row all give nullopt, so callers cannot tell
// them apart: the card reports "symbol not found" and a folded list row keeps its first
// definition.
std::optional<RawRow> query_one(store::Store& store, std::int64_t project_id, std::int64_t symbol_id) {
  std::optional<RawRow> found;
  auto read = store.session().each_row(kOne, {project_id, symbol_id}, [&](const store::Cells& cells) {
    // The exception is caught inside the callback, so it does not travel through the engine's row
    // loop.
    try {
      found = read_raw(cells);
    } catch (const std::exception&) {
      found.reset();  // an unreadable row is no row
    }
    return false;
  });
  if (!read) return std::nullopt;
  return found;
}

// Returns an empty string when the query fails or gives no value, so an unknown kind never counts
// as an error.
std::string row_meta(store::Store& store, std::int64_t project_id, std::int64_t symbol_id) {
  auto kind = store.session().query_one<std::string>(kMeta, {project_id, symbol_id});
  if (!kind) return {};
  return kind->value_or("");
}

std::string truncate(std::string_view text, std::size_t width) {
  // Continuation bytes have the top bits 10, and every other byte starts a character. An accented
  // letter stored as C3 A9 counts once, for the C3.
  auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  const auto chars = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_char));
  if (chars <= width) return std::string(text);
  // Must come before the loop, where width - 1 would wrap round for a width of 0.
  if (width == 0) return {};
  // The byte where character number width - 1 starts.
  std::size_t seen = 0;
  std::size_t cut = 0;
  for (; cut < text.size(); ++cut) {
    // `seen` grows only on bytes that start a character, so the cut never splits one. At width 4
    // the loop stops at the fourth character, when `seen` is 3, and the three before it are kept.
    if (starts_char(text[cut]) && seen++ == width - 1) break;
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string render_rank_table(const std::vector<RankListRow>& rows, Dimension dimension) {
  if (rows.empty()) return "rank: no function or method rows found for this project\n";
  std::string out = fmt::format("rank {} ({} rows)\n", dimension_entry(dimension).label, rows.size());
  out += fmt::format("{:<6} {:<6} {:<6} {:<6} {:<7} {:<6} {:<38} summary\n", "comb", "cplx", "coup", "churn",
                     "effects", "ambig", "symbol");
  for (const RankListRow& row : rows) {
    // The widths must match those of the header line above. The symbol is cut to 38 characters and
    // then padded to 38, so a long name cannot push the summary out of its column; the summary
    // comes last and needs no padding.
    out += fmt::format("{:<6.3f} {:<6.3f} {:<6.3f} {:<6.3f} {:<7.3f} {:<6.3f} {:<38} {}\n", row.combined_score,
                       row.complexity_rank, row.coupling_rank, row.churn_rank, row.side_effect_score,
                       row.ambiguity_score, truncate(row.qname, 38), truncate(row.summary, 42));
  }
  return out;
}

// Follows the ranked order and looks up the raw row behind each entry by qname, because the list
// rows do not hold the counts printed here. The result is nullopt when nothing was ranked.
std::optional<std::string> explain_blocks_for(const std::vector<RawRow>& fetched, const std::vector<RankListRow>& ranked) {
  if (ranked.empty()) return std::nullopt;
  std::string out = "inputs:\n";
  for (const RankListRow& row : ranked) {
    const auto raw = std::find_if(fetched.begin(), fetched.end(), [&](const RawRow& r) { return r.qname == row.qname; });
    if (raw == fetched.end()) continue;
    const verdict::VerdictInputs& in = raw->inputs;
    out += fmt::format("  {}  combined={:.3f} cyc={} cog={} loc={} fan={}+{} side_effects={:.2f} ambiguity={:.2f}\n",
                       row.qname, raw->combined_score, in.cyclomatic, in.cognitive, in.loc_physical, in.fan_in,
                       in.fan_out, in.side_effect_score, in.ambiguity_score);
  }
  return out;
}

// "complexity" is the raw cyclomatic count and "complexity rank" the stored rank, so the two can
// differ widely. The "inputs:" heading is added by run_card.
std::string card_input_lines(const RawRow& row) {
  const verdict::VerdictInputs& in = row.inputs;
  return fmt::format("  combined     {:.3f}\n", row.combined_score) +
         fmt::format("  complexity   {}\n", in.cyclomatic) + fmt::format("  cognitive    {}\n", in.cognitive) +
         fmt::format("  nesting      {}\n", in.nesting) + fmt::format("  lines        {}\n", in.loc_physical) +
         fmt::format("  side effects       {:.3f}\n", in.side_effect_score) +
         fmt::format("  callers / callees  {} / {}\n", in.fan_in, in.fan_out) +
         fmt::format("  complexity rank  {:.3f}\n", in.complexity_rank) +
         fmt::format("  coupling rank    {:.3f}\n", in.coupling_rank) +
         fmt::format("  churn rank    {:.3f}\n", in.churn_rank) +
         fmt::format("  ambiguity          {:.3f}\n", in.ambiguity_score);
}

Expected<void, CommandError> run_with(const RankInput& input, std::ostream& out, std::optional<store::Store> store) {
  // Started before the store is opened, so the waiting time counts towards the JSON answer too.
  const auto started = std::chrono::steady_clock::now();
  if (!store) {
    auto opened = open_store_waiting(input.db_path, store::Access::ReadOnly, store::EngineThreads::One);
    if (!opened) return unexpected(std::move(opened).error());
    store.emplace(std::move(*opened));
  }
  // The order of these tests is the rule for reading the target: "combined" first, then the
  // dimension words, and a symbol lookup for whatever is left. A symbol named like one of those
  // words therefore needs a longer path to be reached.
  if (!input.target || *input.target == "combined") return run_ranking(*store, input, std::nullopt, started, out);
  if (is_dimension_target(*input.target)) {
    return run_ranking(*store, input, theme_from_str(*input.target), started, out);
  }
  return run_card(*store, input, *input.target, started, out);
}

}  // namespace tavro::cli::commands::rank
