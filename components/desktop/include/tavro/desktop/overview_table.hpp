#pragma once
// The order of the overview's function table: which rows the filter keeps
// and how they sort, cached until one of its inputs changes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/app/overview.hpp"

namespace tavro::desktop::overview {

// The six quality dimensions' labels, in dimension order.
inline constexpr const char* kDimensionLabels[app::kQualityDimensionCount] = {
    "Combined", "Complexity", "Coupling", "Churn", "Side Effects", "Ambiguity"};

// The value the table shows and sorts by: the history's value at the cursor
// when the row has one there, else the row's latest score.
double row_value(const app::FunctionQualityRow& row, std::uint8_t dimension, std::optional<std::size_t> cursor);

// What the text filter searches, made once per load: each row's display
// name, qualified name, relative path, package and language with ASCII
// letters lower-cased, separated by line feeds (which no typed query holds).
struct FoldedRows {
  std::string text;
  std::vector<std::size_t> starts;  // one per row, and the end

  static FoldedRows of(const std::vector<app::FunctionQualityRow>& rows);
  bool contains(std::size_t row, std::string_view query) const;
};

// Positions of the rows the filter keeps, sorted stably by the dimension's
// value. Rows whose value is NaN follow every numbered row in both
// directions, in stored order, so the comparison stays a strict weak order.
// `query` and `language` are the normalised (trimmed, ASCII-lower-cased)
// filter texts; empty and none keep everything.
std::vector<std::size_t> table_row_order(const std::vector<app::FunctionQualityRow>& rows, const FoldedRows& folded,
                                         std::string_view query, const std::optional<std::string>& language,
                                         std::optional<std::size_t> cursor, std::uint8_t sort_dimension,
                                         bool sort_descending);

struct OverviewTableCacheKey {
  // The load the rows came from: a number taken each time overview data is
  // loaded, so a new list never passes for an old one freed at the same
  // address.
  std::uint64_t data_id = 0;
  std::size_t function_count = 0;
  std::optional<std::size_t> cursor = {};
  bool sort_desc = true;
  std::uint8_t sort = 0;
  std::optional<std::string> language_filter = {};  // ASCII-lower-cased
  std::string query = {};                           // trimmed, ASCII-lower-cased

  friend bool operator==(const OverviewTableCacheKey&, const OverviewTableCacheKey&) = default;
};

// What a rebuild of the order cost, for the performance log.
struct TableRebuild {
  std::uint64_t elapsed_ms = 0;
  std::size_t functions = 0;
  std::size_t rows = 0;
  std::optional<std::size_t> cursor;
  std::uint8_t sort = 0;
  bool sort_desc = true;
  std::optional<std::string> language_filter;
  std::string query;
};

struct OverviewTableCache {
  std::optional<OverviewTableCacheKey> key;
  std::shared_ptr<const std::vector<std::size_t>> rows = std::make_shared<const std::vector<std::size_t>>();
  // Per load `rows_of`: the functions per language (ascending language
  // bytes) and the search texts.
  std::optional<std::uint64_t> rows_of;
  std::vector<std::pair<std::string, std::size_t>> languages;
  FoldedRows folded;

  void clear();
  // Rebuilds `rows` when `next` differs from the kept key; the rebuild's
  // figures, or none when the kept order was reused.
  std::optional<TableRebuild> refresh(const std::vector<app::FunctionQualityRow>& functions,
                                      OverviewTableCacheKey next);
  // The language pills' counts over every function of the load `data_id`.
  const std::vector<std::pair<std::string, std::size_t>>& language_counts(
      const std::vector<app::FunctionQualityRow>& functions, std::uint64_t data_id);

 private:
  void learn_rows(const std::vector<app::FunctionQualityRow>& functions, std::uint64_t data_id);
};

// The filter's text as the key holds it.
std::string normalised_query(std::string_view filter);
std::string ascii_lower(std::string_view text);

// A rebuild is logged when it took 4 ms or more, or the table is large.
bool logs_rebuild(std::uint64_t elapsed_ms, std::size_t functions);
void log_table_rebuild(const TableRebuild& rebuild);
// The log line `log_table_rebuild` writes, after its timestamp.
std::string table_rebuild_log_line(const TableRebuild& rebuild);

// A fresh number for each overview load.
std::uint64_t next_overview_load();

}  // namespace tavro::desktop::overview
