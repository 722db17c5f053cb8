/*
 * Exercises a session on a temporary store: typed queries, bulk writes from C++ rows,
 * transactions, streamed reads and scripts. Values go in as numbered parameters or as rows written
 * column by column, and come back either converted to C++ types or as raw cells handed to a
 * callback. Failures arrive as error values, even when a callback throws, so the tests check the
 * result before they use what it holds. The later tests fix what callers may rely on in those
 * errors and cells: message texts, column types and column names.
 */
#include "tavro/store/session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tavro/testing/store.hpp"

namespace tavro::store {
namespace {

using testing::StoreTest;

struct Setting {
  std::string key;
  // Optional because the column may be NULL, which then reads as an empty optional.
  std::optional<std::string> value;
  // The order here is the order of the columns in a query that reads into this type.
  static constexpr auto kFields = std::tuple{tavro::field("key", &Setting::key), tavro::field("value", &Setting::value)};
};

// Has one member for each kind of column that a staged row can carry, including one that may be
// NULL.
struct Measure {
  std::int64_t id = 0;
  std::int32_t small = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<std::int64_t> maybe;
  std::string name;
  static constexpr auto kFields =
      std::tuple{tavro::field("id", &Measure::id),       tavro::field("small", &Measure::small),
                 tavro::field("ratio", &Measure::ratio), tavro::field("flag", &Measure::flag),
                 tavro::field("maybe", &Measure::maybe), tavro::field("name", &Measure::name)};
};

// Lists the columns in the order of Measure's fields. Sorting by id makes the result independent
// of the order in which rows were staged.
constexpr const char* kSelectStaged = "SELECT id, small, ratio, flag, maybe, name FROM temp.main.session_rows ORDER BY id";

TEST_F(StoreTest, SessionReadsRowsAsRecordsTuplesAndScalars) {
  Store store = open_store();
  Session session = store.session();
  ASSERT_TRUE(session.execute("INSERT INTO app_settings(key, value) VALUES ($1, $2), ($3, $4)",
                              {"a", "one", "b", "two"}));
  // NULLIF turns the value "two" into NULL, so row "b" tests the empty optional. The second column
  // isn't named "value" in this result, which shows that fields are filled by position.
  auto records = session.query<Setting>("SELECT key, NULLIF(value, $3) FROM app_settings WHERE key IN ($1, $2) ORDER BY key",
                                        {"a", "b", std::string("two")});
  ASSERT_TRUE(records) << records.error().display();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].value, std::optional<std::string>("one"));
  EXPECT_EQ((*records)[1].value, std::nullopt);

  // A vector is bound as one list parameter, so ANY can search it without a placeholder for each
  // element.
  auto tuples = session.query<std::tuple<std::string, std::int64_t>>(
      "SELECT key, length(key) FROM app_settings WHERE key = ANY($1)", {std::vector<std::string>{"a"}});
  ASSERT_TRUE(tuples);
  ASSERT_EQ(tuples->size(), 1u);
  EXPECT_EQ(std::get<1>((*tuples)[0]), 1);

  // The condition is false, so the query gives no row. That is a success holding an empty
  // optional, not an error.
  auto none = session.query_one<std::int64_t>("SELECT 1 WHERE $1", {false});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The sum is 2 + 3 + 4 = 9. DuckDB sums BIGINT values as a wider integer, so this also tests the
  // conversion back to 64 bits.
  auto sum = session.query_one<std::int64_t>("SELECT sum(x) FROM UNNEST($1) t(x)",
                                             {std::vector<std::int64_t>{2, 3, 4}});
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->value_or(0), 9);
}

TEST_F(StoreTest, SessionStagesAppendsAndRunsOverRowsWithEveryColumnType) {
  Store store = open_store();
  Session session = store.session();
  // Given with id 2 first, so after sorting the query's first row is the second one here.
  const std::vector<Measure> rows = {
      {.id = 2, .small = -3, .ratio = 0.25, .flag = true, .maybe = std::nullopt, .name = "b\u00e9"},
      {.id = 1, .small = 7, .ratio = -1.5, .flag = false, .maybe = 40, .name = ""},
  };
  auto staged_rows = session.stage("session_rows", rows);
  ASSERT_TRUE(staged_rows) << staged_rows.error().display();
  auto staged = session.query<Measure>(kSelectStaged);
  ASSERT_TRUE(staged) << staged.error().display();
  ASSERT_EQ(staged->size(), 2u);
  EXPECT_EQ((*staged)[0].maybe, std::optional<std::int64_t>(40));
  EXPECT_EQ((*staged)[1].small, -3);
  EXPECT_EQ((*staged)[1].ratio, 0.25);
  EXPECT_TRUE((*staged)[1].flag);
  EXPECT_EQ((*staged)[1].name, "b\u00e9");

  // Staging again replaces the table's rows.
  ASSERT_TRUE(session.stage("session_rows", std::vector<Measure>{rows[0]}));
  // Appending adds to the table, so the one staged row and this one make the 2 counted below.
  ASSERT_TRUE(session.append("session_rows", std::vector<Measure>{rows[1]}));
  auto count = session.query_one<std::int64_t>("SELECT count(*) FROM temp.main.session_rows");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value_or(-1), 2);

  // The rows appear to the statement as a table called appended_data. This row has an empty name,
  // id 1 and small 7, so it writes the key "1" with the value "7".
  ASSERT_TRUE(session.run_over("INSERT INTO app_settings(key, value) SELECT name || CAST(id AS VARCHAR), "
                               "CAST(small AS VARCHAR) FROM appended_data",
                               std::vector<Measure>{rows[1]}));
  auto value = session.query_one<std::string>("SELECT value FROM app_settings WHERE key = $1", {"1"});
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value_or(""), "7");
  ASSERT_TRUE(session.drop_stage("session_rows"));
  // A name that isn't a plain identifier is refused.
  EXPECT_FALSE(session.stage("no such; table", rows));
}

TEST_F(StoreTest, SessionTransactionRollsBackWhatAFailedStepWrote) {
  Store store = open_store();
  Session session = store.session();
  // The callback's result decides the outcome: an error rolls back, a success commits. The insert
  // works and the next statement fails, so there is something to undo.
  auto failed = session.transaction([&]() -> Expected<void, StoreError> {
    TAVRO_TRY(session.execute("INSERT INTO app_settings(key, value) VALUES ('kept?', 'x')"));
    TAVRO_TRY(session.execute("SELECT * FROM no_such_table"));
    return {};
  });
  ASSERT_FALSE(failed);
  // The caller gets the error of the failed step itself, with its type still intact after the
  // rollback.
  EXPECT_EQ(std::get<StoreError::DuckDb>(failed.error().value).engine_error, EngineErrorType::Catalog);
  auto gone = session.query_one<std::string>("SELECT value FROM app_settings WHERE key = 'kept?'");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());

  ASSERT_TRUE(session.transaction([&]() -> Expected<void, StoreError> {
    TAVRO_TRY(session.execute("INSERT INTO app_settings(key, value) VALUES ('kept', 'y')"));
    return {};
  }));
  // The number returned is the count of changed rows. A count of 1 also shows that the committed
  // row is there.
  auto kept = session.execute("UPDATE app_settings SET value = 'z' WHERE key = $1", {"kept"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 1u);
}

TEST_F(StoreTest, SessionStreamsRowsOnItsOwnOrAnotherConnectionAndReportsAFailedRead) {
  Store store = open_store();
  Session session = store.session();
  // DuckDB stores strings of up to 12 bytes inside the cell and longer ones elsewhere, so the two
  // keys cover both layouts.
  ASSERT_TRUE(session.execute("INSERT INTO app_settings(key, value) VALUES ($1, $2), ($3, 'not a number')",
                              {"a long enough key to live outside the cell", "v", "k"}));
  // The side object has to outlive the loop below, which keeps a pointer to its session.
  auto side = store.another_session();
  ASSERT_TRUE(side) << side.error().display();
  for (Session* reader : {&session, &side->session()}) {
    std::vector<std::string> seen;
    auto read = reader->stream_rows("SELECT key, value FROM app_settings WHERE key <> $1 ORDER BY key", {"schema_version"}, [&](const Cells& cells) {
      // The cell's bytes are copied into a string of their own inside the callback, so the list
      // doesn't depend on the cells afterwards.
      seen.emplace_back(cells.bytes_view(0));
      seen.emplace_back(cells.bytes_view(1));
    });
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(seen, (std::vector<std::string>{"a long enough key to live outside the cell", "v", "k", "not a number"}));
  }
  // This query is valid and fails only while its rows are computed, when the text can't be cast.
  // The one below fails before any row, as its table doesn't exist.
  auto failed = session.stream_rows("SELECT CAST(value AS INTEGER) FROM app_settings", {}, [](const Cells&) {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StoreError::DuckDb>());
  EXPECT_FALSE(session.stream_rows("SELECT * FROM no_such_table", {}, [](const Cells&) {}));
}

TEST_F(StoreTest, SessionAppendsToAStagingTableAndRunsOverRowsWrittenByHand) {
  Store store = open_store();
  Session session = store.session();
  using Row = std::pair<std::int64_t, std::optional<std::string>>;
  // Writes one row by hand: exactly one value for each column, in the order of kColumns. An empty
  // optional is written as NULL.
  const auto put = [](RowSink& sink, const Row& row) {
    sink.int64(row.first);
    Column<std::optional<std::string>>::write(sink, row.second);
  };
  constexpr const char* kColumns = "id BIGINT NOT NULL, label TEXT";
  ASSERT_TRUE(session.stage("hand_rows", kColumns, std::vector<Row>{{1, "one"}}, put));
  // Appending keeps the rows the table holds; staging again would not.
  auto appended = session.append_stage("hand_rows", std::vector<Row>{{2, std::nullopt}, {3, "three"}}, put);
  ASSERT_TRUE(appended) << appended.error().display();
  auto rows = session.query<std::tuple<std::int64_t, std::optional<std::string>>>(
      "SELECT id, label FROM temp.main.hand_rows ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(std::get<1>((*rows)[1]), std::nullopt);
  EXPECT_EQ(std::get<1>((*rows)[2]), std::optional<std::string>("three"));
  // Appending doesn't create the table, so it has to be staged first.
  EXPECT_FALSE(session.append_stage("no_such_stage", std::vector<Row>{{4, "four"}}, put));

  // With a hand-written row the column list must be given, since a pair has no field list to take
  // it from. The rows become "hand5" with "five" and "hand6" with "none".
  ASSERT_TRUE(session.run_over("INSERT INTO app_settings(key, value) SELECT 'hand' || CAST(id AS VARCHAR), "
                               "COALESCE(label, 'none') FROM appended_data",
                               kColumns, std::vector<Row>{{5, "five"}, {6, std::nullopt}}, put));
  auto values = session.query<std::string>("SELECT value FROM app_settings WHERE key IN ('hand5', 'hand6') ORDER BY key");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::string>{"five", "none"}));
}

TEST_F(StoreTest, AScriptGivesTheRowsOfItsQueriesInOrderOrOnlyItsFirstFailure) {
  Store store = open_store();
  Session session = store.session();
  std::vector<std::string> lines;
  // Joins the cells of a row with a bar, as in "1|one". A NULL is displayed as the word NULL.
  const auto line_of = [&](const Cells& cells) {
    std::string line;
    for (std::size_t c = 0; c < cells.size(); ++c) line += (c > 0 ? "|" : "") + cells.display(c);
    lines.push_back(line);
  };
  // Two statements' rows, and none for the count an INSERT returns.
  ASSERT_TRUE(session.each_script_row("CREATE TEMP TABLE script_rows (id BIGINT, label TEXT); "
                                      "INSERT INTO script_rows VALUES (1, 'one'), (2, NULL); "
                                      "SELECT id, label FROM script_rows ORDER BY id; SELECT 'last'",
                                      line_of));
  EXPECT_EQ(lines, (std::vector<std::string>{"1|one", "2|NULL", "last"}));

  // The script fails at its third statement. The callback hears nothing, not even of the 'before'
  // row, yet the insert ahead of the failure stays in effect, as the query for id 3 shows.
  lines.clear();
  auto failed = session.each_script_row(
      "INSERT INTO script_rows VALUES (3, 'ran'); SELECT 'before'; SELECT * FROM no_such_table; SELECT 'after'",
      line_of);
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<StoreError::DuckDb>(failed.error().value).engine_error, EngineErrorType::Catalog);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(session.query_one<std::string>("SELECT label FROM script_rows WHERE id = 3")->value_or(""), "ran");
  // A script that can't be parsed is reported as an error as well.
  EXPECT_FALSE(session.each_script_row("SELEC 1", line_of));
}

TEST_F(StoreTest, AnEngineMessageLosesOnlyItsTypePrefix) {
  Store store = open_store();
  auto failed = store.session().execute("SELECT * FROM no_such_table");
  ASSERT_FALSE(failed);
  const std::string bare = without_type_prefix(failed.error()).detail();
  EXPECT_EQ(failed.error().detail(), "Catalog Error: " + bare);
  EXPECT_FALSE(bare.starts_with("Catalog"));

  // Only a prefix that matches the error's own type is cut, or a bare "Error: " when there is no
  // type. A message that begins with another type's name stays whole.
  struct Case {
    const char* name;
    StoreError error;
    std::string message;
  };
  const Case cases[] = {
      {"typed", StoreError::duckdb("Constraint Error: duplicate key", "Constraint"), "duplicate key"},
      {"untyped", StoreError::duckdb("Error: something"), "something"},
      {"already bare", StoreError::duckdb("duplicate key", "Constraint"), "duplicate key"},
      {"another type's prefix", StoreError::duckdb("Binder Error: x", "Constraint"), "Binder Error: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_type_prefix(c.error).detail(), c.message) << c.name;
    EXPECT_EQ(engine_message(c.error), c.message) << c.name;
  }

  // A failure thrown while rows are read keeps its own text.
  auto thrown = store.session().each_row("SELECT 1", {}, [](const Cells&) -> bool { throw std::runtime_error("row fault"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(engine_message(thrown.error()), "row fault");
}

// Readers of values that must be there share one check: a NULL ends the read
// with the column's place in its message, after the rows before it.
TEST_F(StoreTest, AReadThatRequiresAValueFailsAtTheFirstNull) {
  Store store = open_store();
  std::vector<std::int64_t> read;
  auto failed = store.session().each_row("SELECT a, b FROM (VALUES (1, 2), (3, NULL), (5, 6)) t(a, b) ORDER BY a", {},
                                         [&](const Cells& cells) {
                                           cells.require(0);
                                           // Columns count from 0, so this is b. In the row (3,
                                           // NULL) it ends the read before the push below, leaving
                                           // 1 as the only value collected.
                                           cells.require(1);
                                           read.push_back(cells.int64(0));
                                           return true;
                                         });
  ASSERT_FALSE(failed);
  EXPECT_EQ(read, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(engine_message(failed.error()), "Conversion Error: NULL in column 1");
}

TEST_F(StoreTest, SessionTellsEachColumnsTypeAndBindsATypedNull) {
  Store store = open_store();
  Session session = store.session();
  struct Case {
    const char* name;
    const char* expression;
    ColumnType type;
  };
  // All integer widths share one type, and decimals count as real numbers. A date has no type of
  // its own here and is reported as Other. A NULL still has the type of its column.
  const Case cases[] = {
      {"bigint", "42::BIGINT", ColumnType::Integer},  {"tinyint", "1::TINYINT", ColumnType::Integer},
      {"ubigint", "1::UBIGINT", ColumnType::Integer}, {"double", "0.5::DOUBLE", ColumnType::Real},
      {"float", "0.5::FLOAT", ColumnType::Real},      {"decimal", "1.25::DECIMAL(5,2)", ColumnType::Real},
      {"varchar", "'x'", ColumnType::Text},           {"blob", "'x'::BLOB", ColumnType::Blob},
      {"boolean", "true", ColumnType::Boolean},       {"date", "DATE '2020-01-01'", ColumnType::Other},
      {"null bigint", "NULL::BIGINT", ColumnType::Integer},
  };
  for (const Case& c : cases) {
    // Starts empty, so a callback that never ran would fail the comparison.
    std::optional<ColumnType> seen;
    auto read = session.each_row(std::string("SELECT ") + c.expression, {}, [&](const Cells& cells) {
      seen = cells.type(0);
      return true;
    });
    ASSERT_TRUE(read) << c.name << ": " << read.error().display();
    EXPECT_EQ(seen, c.type) << c.name;
  }

  // An untyped NULL leaves `$1 IS NULL OR ...` without a type to bind; a
  // typed one reads back as a NULL of that type.
  std::optional<ColumnType> type;
  bool null = false;
  auto typed = session.each_row("SELECT $1", {Param::null_of(ColumnType::Integer)}, [&](const Cells& cells) {
    type = cells.type(0);
    null = cells.is_null(0);
    return true;
  });
  ASSERT_TRUE(typed) << typed.error().display();
  EXPECT_EQ(type, ColumnType::Integer);
  EXPECT_TRUE(null);
  // The range gives 0, 1 and 2. The parameter is NULL, so the first half of the condition holds
  // for each of them and all 3 are counted.
  auto matched = session.query_one<std::int64_t>("SELECT count(*) FROM range(3) WHERE $1 IS NULL OR range = $1",
                                                 {Param::null_of(ColumnType::Integer)});
  ASSERT_TRUE(matched) << matched.error().display();
  EXPECT_EQ(*matched, std::optional<std::int64_t>(3));
}

// Readers of `SELECT *` pick columns by the names the result gives them,
// whichever way the rows are read.
TEST_F(StoreTest, EveryReadNamesTheResultsColumns) {
  Store store = open_store();
  Session session = store.session();
  // Covers a plain column, a renamed one and a computed one. The limit gives one row, so each read
  // adds a single list of names.
  constexpr const char* kSelect = "SELECT key, value AS setting, 1 AS one FROM app_settings LIMIT 1";
  const std::vector<std::string> expected = {"key", "setting", "one"};
  std::vector<std::vector<std::string>> seen;
  const auto names_of = [&](const Cells& cells) {
    std::vector<std::string> names;
    for (std::size_t c = 0; c < cells.size(); ++c) names.emplace_back(cells.name(c));
    seen.push_back(names);
  };
  ASSERT_TRUE(session.each_row(kSelect, {}, [&](const Cells& cells) {
    names_of(cells);
    return true;
  }));
  ASSERT_TRUE(session.stream_rows(kSelect, {}, names_of));
  // Each query in a script brings its own names, so the first row must report "two" and the second
  // the names of kSelect.
  ASSERT_TRUE(session.each_script_row(std::string("SELECT 2 AS two; ") + kSelect, names_of));
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{expected, expected, {"two"}, expected}));
}

}  // namespace
}  // namespace tavro::store
