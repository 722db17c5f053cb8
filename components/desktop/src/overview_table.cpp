/*
 * Works out which function rows the overview table shows and in what order, and caches the answer.
 * A refresh compares the wanted key with the cached one, rebuilds the folded search text and
 * language counts if the data id changed, then filters and sorts. The resulting order is a list of
 * indexes into the caller's rows, so it has meaning only beside those same rows. The query must
 * arrive already lowered, as normalised_query leaves it, because the search compares bytes. The
 * remaining functions decide whether a rebuild is worth logging and write its fields.
 */
#include "tavro/desktop/overview_table.hpp"

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>

#include "tavro/cli/support_log.hpp"

namespace tavro::desktop::overview {
namespace {

constexpr const char* kPerfTarget = "tavro_desktop::overview_perf";
constexpr const char* kPerfMessage = "overview table row order rebuilt";

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so "Rust" equals "rust" while other bytes must match exactly. The
// sizes are compared first because std::equal reads b for as long as a lasts.
bool equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

void append_folded(std::string& out, std::string_view text) {
  for (const char c : text) out.push_back(lower_ascii(c));
  // The newline ends each field, so a query without one cannot match across two neighbouring
  // fields.
  out.push_back('\n');
}

// Hands the rebuild's fields, in their logged order, to `sink`.
template <class Sink>
auto with_rebuild_fields(const TableRebuild& r, Sink sink) {
  using cli::LogField;
  const std::string language = r.language_filter.value_or("all");
  // A sort index past the last label is clamped to it, which keeps the read inside the array.
  const char* sort = kDimensionLabels[std::min<std::size_t>(r.sort, app::kQualityDimensionCount - 1)];
  if (r.cursor) {
    return sink({LogField("elapsed_ms", r.elapsed_ms), LogField("functions", std::uint64_t{r.functions}),
                 LogField("rows", std::uint64_t{r.rows}), LogField("cursor", std::uint64_t{*r.cursor}),
                 LogField("sort", sort), LogField("sort_desc", r.sort_desc), LogField("language_filter", language),
                 LogField("query", r.query)});
  }
  return sink({LogField("elapsed_ms", r.elapsed_ms), LogField("functions", std::uint64_t{r.functions}),
               LogField("rows", std::uint64_t{r.rows}), LogField("sort", sort), LogField("sort_desc", r.sort_desc),
               LogField("language_filter", language), LogField("query", r.query)});
}

}  // namespace

// A row with no value at the cursor falls back to its plain score, so a gap in its history does
// not drop it from the sort. The result can be NaN, which table_row_order handles.
double row_value(const app::FunctionQualityRow& row, std::uint8_t dimension, std::optional<std::size_t> cursor) {
  const auto d = static_cast<app::QualityDimension>(dimension);
  if (cursor)
    if (const auto v = row.history_for(d).at(*cursor)) return static_cast<double>(*v);
  return row.score(d);
}

FoldedRows FoldedRows::of(const std::vector<app::FunctionQualityRow>& rows) {
  FoldedRows out;
  out.starts.reserve(rows.size() + 1);
  for (const auto& r : rows) {
    out.starts.push_back(out.text.size());
    for (const std::string* field : {&r.display_name, &r.qualified_name, &r.relative_path, &r.package, &r.language})
      append_folded(out.text, *field);
  }
  // One extra start marks the end of the text, so contains can read starts[row + 1] for the last
  // row too.
  out.starts.push_back(out.text.size());
  return out;
}

// Needs a row that was folded by of, and a query with its ASCII letters already lowered: an
// upper-case one finds nothing.
bool FoldedRows::contains(std::size_t row, std::string_view query) const {
  const std::string_view texts(text.data() + starts[row], starts[row + 1] - starts[row]);
  return texts.find(query) != std::string_view::npos;
}

std::vector<std::size_t> table_row_order(const std::vector<app::FunctionQualityRow>& rows, const FoldedRows& folded,
                                         std::string_view query, const std::optional<std::string>& language,
                                         std::optional<std::size_t> cursor, std::uint8_t sort_dimension,
                                         bool sort_descending) {
  struct Keyed {
    double value;
    std::size_t index;
  };
  std::vector<Keyed> numbered;
  std::vector<std::size_t> unnumbered;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (language && !equal_folded(rows[i].language, *language)) continue;
    if (!query.empty() && !folded.contains(i, query)) continue;
    const double v = row_value(rows[i], sort_dimension, cursor);
    // NaN values are kept out of the sort because they compare false with everything, which breaks
    // the ordering std::stable_sort requires.
    if (std::isnan(v)) unnumbered.push_back(i);
    else numbered.push_back({v, i});
  }
  // Ties keep their input order in both directions, and NaN rows come last in both. Values 0.2,
  // NaN, 0.9, 0.2 give 2, 0, 3, 1 descending and 0, 3, 2, 1 ascending.
  if (sort_descending)
    std::stable_sort(numbered.begin(), numbered.end(), [](const Keyed& a, const Keyed& b) { return a.value > b.value; });
  else
    std::stable_sort(numbered.begin(), numbered.end(), [](const Keyed& a, const Keyed& b) { return a.value < b.value; });
  std::vector<std::size_t> out;
  out.reserve(numbered.size() + unnumbered.size());
  for (const Keyed& k : numbered) out.push_back(k.index);
  out.insert(out.end(), unnumbered.begin(), unnumbered.end());
  return out;
}

void OverviewTableCache::clear() {
  key.reset();
  rows = std::make_shared<const std::vector<std::size_t>>();
  rows_of.reset();
  languages.clear();
  folded = {};
}

// Trusts the data id alone and never compares the rows, so changed functions need a new id or the
// old text and counts stay in use. Languages are counted by exact spelling and come out sorted by
// name.
void OverviewTableCache::learn_rows(const std::vector<app::FunctionQualityRow>& functions, std::uint64_t data_id) {
  if (rows_of == data_id) return;
  std::map<std::string, std::size_t> counts;
  for (const auto& f : functions) ++counts[f.language];
  languages.assign(counts.begin(), counts.end());
  folded = FoldedRows::of(functions);
  rows_of = data_id;
}

const std::vector<std::pair<std::string, std::size_t>>& OverviewTableCache::language_counts(
    const std::vector<app::FunctionQualityRow>& functions, std::uint64_t data_id) {
  learn_rows(functions, data_id);
  return languages;
}

// Returns nothing when the key is unchanged, otherwise the details of the rebuild for logging.
// Each rebuild makes a new vector, so a holder of the earlier shared order keeps it intact.
std::optional<TableRebuild> OverviewTableCache::refresh(const std::vector<app::FunctionQualityRow>& functions,
                                                        OverviewTableCacheKey next) {
  if (key && *key == next) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  learn_rows(functions, next.data_id);
  auto order = std::make_shared<const std::vector<std::size_t>>(table_row_order(
      functions, folded, next.query, next.language_filter, next.cursor, next.sort, next.sort_desc));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  TableRebuild rebuild{.elapsed_ms = static_cast<std::uint64_t>(elapsed.count()),
                       .functions = functions.size(),
                       .rows = order->size(),
                       .cursor = next.cursor,
                       .sort = next.sort,
                       .sort_desc = next.sort_desc,
                       .language_filter = next.language_filter,
                       .query = next.query};
  rows = std::move(order);
  // Moved last, since the order and the rebuild record both read from next.
  key = std::move(next);
  return rebuild;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// QString trims Unicode spaces, but only ASCII letters are lowered, to agree with the folded row
// text: " Élan Foo " becomes "Élan foo".
std::string normalised_query(std::string_view filter) {
  return ascii_lower(QString::fromUtf8(filter.data(), static_cast<qsizetype>(filter.size())).trimmed().toStdString());
}

// Either limit is enough: 3 ms over 999 functions is not logged, 0 ms over 1000 is.
bool logs_rebuild(std::uint64_t elapsed_ms, std::size_t functions) { return elapsed_ms >= 4 || functions >= 1000; }

void log_table_rebuild(const TableRebuild& rebuild) {
  with_rebuild_fields(rebuild, [](std::initializer_list<cli::LogField> fields) {
    cli::log_event(cli::LogLevel::Info, kPerfTarget, kPerfMessage, fields);
  });
}

std::string table_rebuild_log_line(const TableRebuild& rebuild) {
  return with_rebuild_fields(rebuild, [](std::initializer_list<cli::LogField> fields) {
    return cli::format_log_line(cli::LogLevel::Info, kPerfTarget, kPerfMessage, fields);
  });
}

// The first call returns 1, and the atomic keeps numbers distinct when threads call at once.
std::uint64_t next_overview_load() {
  static std::atomic<std::uint64_t> loads{0};
  return ++loads;
}

}  // namespace tavro::desktop::overview
