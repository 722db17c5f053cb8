#include "tavro/store/writer.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tavro/store/db.hpp"
#include "tavro/store/ids.hpp"
#include "tavro/testing/home.hpp"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;

// Every value of a query's result, row by row, as text ("NULL" for null).
Expected<std::vector<std::vector<std::string>>, StoreError> rows_of(Session session, const std::string& sql,
                                                                   const Params& params = {}) {
  std::vector<std::vector<std::string>> out;
  TAVRO_TRY(session.each_row(sql, params, [&](const Cells& row) {
    std::vector<std::string>& values = out.emplace_back();
    for (std::size_t c = 0; c < row.size(); ++c) values.push_back(row.display(c));
    return true;
  }));
  return out;
}

// Each test gets a fresh encrypted store in its own data folder.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_home_.emplace("writer");
    home_ = temp_home_->home();
    auto opened = Store::open_default();
    ASSERT_TRUE(opened) << opened.error().display();
    store_.emplace(std::move(*opened));
    auto project = store_->ensure_project("demo", home_ / "workspace");
    ASSERT_TRUE(project) << project.error().display();
    project_ = *project;
  }

  void TearDown() override {
    store_.reset();
    temp_home_.reset();
  }

  DuckWriter open_writer() {
    auto writer = store_->writer(project_);
    EXPECT_TRUE(writer) << writer.error().display();
    return std::move(*writer);
  }

  std::vector<std::vector<std::string>> rows(const std::string& sql, const Params& params = {}) {
    auto read = rows_of(store_->session(), sql, params);
    EXPECT_TRUE(read) << read.error().display();
    if (!read) return {};
    return std::move(*read);
  }

  std::int64_t count(const std::string& table) {
    return std::stoll(rows("SELECT count(*) FROM " + table)[0][0]);
  }

  std::int64_t temp_table_count() {
    return std::stoll(rows("SELECT count(*) FROM duckdb_tables() WHERE temporary")[0][0]);
  }

  std::optional<testing::TempHome> temp_home_;
  fs::path home_;
  std::optional<Store> store_;
  std::int64_t project_ = 0;
};

SymbolInput symbol_input(std::string_view object_path, std::string_view blob_hash) {
  SymbolInput s;
  s.package_id = 11;
  s.object_path = object_path;
  s.name = "Parse";
  s.display_name = "Parse";
  s.name_expanded = "parse";
  s.signature_structured = "func Parse()";
  s.body_hash = "bh1";
  s.token_hash = "th1";
  s.blob_hash = blob_hash;
  s.kind = model::SymbolKind::Function;
  return s;
}

TEST_F(WriterTest, EmptyBatchCommitsZeroCountsWithoutTemporaryTables) {
  auto counts = open_writer().commit();
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(*counts, WriteCounts{});
  EXPECT_EQ(temp_table_count(), 0);
  // The connection is out of the transaction: a new writer can begin.
  EXPECT_TRUE(open_writer().commit());
}

TEST_F(WriterTest, EveryKindReachesItsTableAndStagingTablesAreDropped) {
  DuckWriter w = open_writer();
  const std::int64_t package = w.package({"app/util", "app"});
  EXPECT_EQ(package, package_entity_id(project_, "app/util"));
  const std::int64_t file = w.file({"src/util.go", "go", "c1", package, false, 3, 42});
  EXPECT_EQ(file, file_entity_id(project_, "src/util.go"));
  w.file_content("c1", std::string_view("a\0b", 3), 3, "utf8");
  SymbolInput s = symbol_input("app/util.Parse", "c1");
  s.package_id = package;
  s.kind = model::SymbolKind::Method;
  s.receiver_type = "Parser";
  const std::int64_t symbol = w.symbol(s);
  EXPECT_EQ(symbol, symbol_entity_id(project_, package, "app/util.Parse", "bh1"));
  w.local_metric({"bh1", 2, 3, 1, 1, 10.5, 2.25, 7, 5, 0.5, 0, 1, 0.75});
  w.raw_call({"bh1", "go", "fmt.Println(x)", "fmt", "Println", 17, 0.5f});
  w.region({"bh1", "r0", "if", std::nullopt, std::string_view("if"), 10, 20, 1});
  w.field_use({package, "app/util.Parser", "bh1", "app/util.Parser.buf", "read"});
  auto counts = std::move(w).commit();
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(*counts, (WriteCounts{1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(temp_table_count(), 0);

  EXPECT_EQ(rows("SELECT id, import_path, module FROM packages WHERE project_id = $1", {project_}),
            (std::vector<std::vector<std::string>>{{std::to_string(package), "app/util", "app"}}));
  EXPECT_EQ(rows("SELECT id, path, package_id, content_hash, is_generated, language, line_count, size_bytes "
                 "FROM files WHERE project_id = $1",
                 {project_}),
            (std::vector<std::vector<std::string>>{
                {std::to_string(file), "src/util.go", std::to_string(package), "c1", "0", "go", "3", "42"}}));
  EXPECT_EQ(rows("SELECT octet_length(content), size, line_count, encoding FROM file_contents"),
            (std::vector<std::vector<std::string>>{{"3", "3", "3", "utf8"}}));
  EXPECT_EQ(rows("SELECT id, package_id, object_path, kind, receiver_type, is_exported, is_test, body_hash, "
                 "token_hash, doc FROM symbols"),
            (std::vector<std::vector<std::string>>{{std::to_string(symbol), std::to_string(package),
                                                    "app/util.Parse", "method", "Parser", "0", "0", "bh1", "th1",
                                                    ""}}));
  EXPECT_EQ(rows("SELECT symbol_id, blob_hash, start_byte, end_byte FROM symbol_ranges"),
            (std::vector<std::vector<std::string>>{{std::to_string(symbol), "c1", "0", "0"}}));
  EXPECT_EQ(rows("SELECT cyclomatic, halstead_volume, defer_count, error_check_ratio FROM local_symbol_metrics"),
            (std::vector<std::vector<std::string>>{{"2", "10.5", "1", "0.75"}}));
  EXPECT_EQ(rows("SELECT raw_text, qualifier, site_offset, confidence FROM raw_calls"),
            (std::vector<std::vector<std::string>>{{"fmt.Println(x)", "fmt", "17", "0.5"}}));
  EXPECT_EQ(rows("SELECT region_key, parent_region_key, kind, decision_kind, start_byte, end_byte, nesting "
                 "FROM region_spans"),
            (std::vector<std::vector<std::string>>{{"r0", "NULL", "if", "if", "10", "20", "1"}}));
  EXPECT_EQ(count("field_uses"), 1);
}

TEST_F(WriterTest, SameSymbolTwiceInOneBatchMergesIntoOneRow) {
  DuckWriter w = open_writer();
  SymbolInput first = symbol_input("app.Parse", "blobA");
  first.doc = "zeta";
  first.start_byte = 10;
  first.end_byte = 50;
  first.start_line = 2;
  first.end_line = 5;
  SymbolInput second = first;
  second.is_exported = true;
  second.doc = "alpha";
  second.start_byte = 5;
  second.end_byte = 40;
  second.start_line = 3;
  second.end_line = 9;
  SymbolInput elsewhere = first;
  elsewhere.blob_hash = "blobB";
  const std::int64_t id = w.symbol(first);
  EXPECT_EQ(w.symbol(second), id);
  EXPECT_EQ(w.symbol(elsewhere), id);
  auto counts = std::move(w).commit();
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->symbols, 3u);

  EXPECT_EQ(rows("SELECT id, is_exported, doc FROM symbols"),
            (std::vector<std::vector<std::string>>{{std::to_string(id), "1", "alpha"}}));
  EXPECT_EQ(rows("SELECT blob_hash, start_byte, end_byte, start_line, end_line FROM symbol_ranges "
                 "ORDER BY blob_hash"),
            (std::vector<std::vector<std::string>>{{"blobA", "5", "50", "2", "9"}, {"blobB", "10", "50", "2", "5"}}));
}

TEST_F(WriterTest, BufferedDuplicatesKeepTheirReductions) {
  DuckWriter w = open_writer();
  // Raw calls: highest confidence, smallest texts.
  w.raw_call({"caller", "go", "b()", "q2", "f", 7, 0.25f});
  w.raw_call({"caller", "go", "a()", "q1", "f", 7, 0.75f});
  w.raw_call({"caller", "go", "c()", "", "f", 8, 0.5f});
  // Regions: a parent key on either side survives; union of the span; deepest nesting.
  w.region({"body", "r1", "loop", std::string_view("r0"), std::nullopt, 30, 40, 1});
  w.region({"body", "r1", "loop", std::nullopt, std::string_view("for"), 20, 35, 3});
  // Local metrics: the largest of each.
  w.local_metric({"body", 5, 1, 2, 1, 1.5, 9.0, 10, 8, 0.1, 0, 2, 0.2});
  w.local_metric({"body", 3, 4, 1, 2, 2.5, 1.0, 12, 6, 0.3, 1, 0, 0.1});
  auto counts = std::move(w).commit();
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->raw_calls, 3u);
  EXPECT_EQ(counts->regions, 2u);
  EXPECT_EQ(counts->local_metrics, 2u);

  EXPECT_EQ(rows("SELECT site_offset, raw_text, qualifier, confidence FROM raw_calls ORDER BY site_offset"),
            (std::vector<std::vector<std::string>>{{"7", "a()", "q1", "0.75"}, {"8", "c()", "", "0.5"}}));
  EXPECT_EQ(rows("SELECT parent_region_key, decision_kind, start_byte, end_byte, nesting FROM region_spans"),
            (std::vector<std::vector<std::string>>{{"r0", "for", "20", "40", "3"}}));
  EXPECT_EQ(rows("SELECT " + column_names<model::LocalMetrics>() + " FROM local_symbol_metrics"),
            (std::vector<std::vector<std::string>>{
                {"5", "4", "2", "2", "2.5", "9.0", "12", "8", "0.3", "1", "2", "0.2"}}));
}

TEST_F(WriterTest, LaterBatchLeavesStoredRowsUnchanged) {
  {
    DuckWriter w = open_writer();
    SymbolInput s = symbol_input("app.Parse", "blobA");
    s.doc = "first";
    s.end_byte = 10;
    w.symbol(s);
    w.raw_call({"caller", "go", "a()", "", "f", 1, 0.25f});
    w.region({"body", "r1", "if", std::nullopt, std::nullopt, 0, 5, 1});
    w.local_metric({"body", 1, 1, 1, 1, 1.0, 1.0, 1, 1, 1.0, 1, 1, 1.0});
    w.package({"app", "m1"});
    w.field_use({1, "app.T", "body", "app.T.x", "read"});
    w.file_content("c1", "old", 1, "utf8");
    ASSERT_TRUE(std::move(w).commit());
  }
  DuckWriter w = open_writer();
  SymbolInput s = symbol_input("app.Parse", "blobA");
  s.doc = "second";
  s.is_exported = true;
  s.end_byte = 99;
  w.symbol(s);
  w.raw_call({"caller", "go", "0()", "", "f", 1, 0.9f});
  w.region({"body", "r1", "if", std::string_view("r0"), std::nullopt, 0, 50, 4});
  w.local_metric({"body", 9, 9, 9, 9, 9.0, 9.0, 9, 9, 9.0, 9, 9, 9.0});
  w.package({"app", "m2"});
  w.field_use({1, "app.T", "body", "app.T.x", "read"});
  w.file_content("c1", "new content", 2, "latin1");
  auto counts = std::move(w).commit();
  ASSERT_TRUE(counts) << counts.error().display();
  // Calls are counted although nothing changed.
  EXPECT_EQ(*counts, (WriteCounts{1, 0, 1, 1, 1, 1, 1}));

  EXPECT_EQ(rows("SELECT doc, is_exported FROM symbols"), (std::vector<std::vector<std::string>>{{"first", "0"}}));
  EXPECT_EQ(rows("SELECT end_byte FROM symbol_ranges"), (std::vector<std::vector<std::string>>{{"10"}}));
  EXPECT_EQ(rows("SELECT raw_text, confidence FROM raw_calls"),
            (std::vector<std::vector<std::string>>{{"a()", "0.25"}}));
  EXPECT_EQ(rows("SELECT parent_region_key, end_byte, nesting FROM region_spans"),
            (std::vector<std::vector<std::string>>{{"NULL", "5", "1"}}));
  EXPECT_EQ(rows("SELECT cyclomatic FROM local_symbol_metrics"), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(rows("SELECT module FROM packages"), (std::vector<std::vector<std::string>>{{"m1"}}));
  EXPECT_EQ(count("field_uses"), 1);
  EXPECT_EQ(rows("SELECT content::VARCHAR, line_count, encoding FROM file_contents"),
            (std::vector<std::vector<std::string>>{{"old", "1", "utf8"}}));
}

// The files upsert updates indexed columns (package_id, content_hash), both
// in the batch that inserted the row and in a later one.
TEST_F(WriterTest, FileUpsertKeepsStoredPackageIdWhenNoneIsGiven) {
  {
    DuckWriter w = open_writer();
    w.file({"a.go", "go", "c1", 77, false, 1, 10});
    w.file({"a.go", "go", "c2", std::nullopt, true, 2, 20});
    auto counts = std::move(w).commit();
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(counts->files, 2u);
  }
  EXPECT_EQ(rows("SELECT package_id, content_hash, is_generated, line_count, size_bytes FROM files"),
            (std::vector<std::vector<std::string>>{{"77", "c2", "1", "2", "20"}}));
  ASSERT_TRUE(store_->session().run_script("UPDATE files SET indexed_at = 5"));

  DuckWriter w = open_writer();
  w.file({"a.go", "python", "c3", std::nullopt, false, 4, 18446744073709551615ull});
  w.file({"b.go", "go", "c4", std::nullopt, false, 1, 1});
  ASSERT_TRUE(std::move(w).commit());
  EXPECT_EQ(rows("SELECT path, package_id, content_hash, is_generated, language, line_count, size_bytes "
                 "FROM files ORDER BY path"),
            (std::vector<std::vector<std::string>>{{"a.go", "77", "c3", "0", "python", "4", "9223372036854775807"},
                                                   {"b.go", "NULL", "c4", "0", "go", "1", "1"}}));
  EXPECT_EQ(rows("SELECT indexed_at FROM files WHERE path = 'a.go'"), (std::vector<std::vector<std::string>>{{"5"}}));

  DuckWriter again = open_writer();
  again.file({"a.go", "go", "c5", 78, false, 4, 1});
  ASSERT_TRUE(std::move(again).commit());
  EXPECT_EQ(rows("SELECT package_id, content_hash FROM files WHERE path = 'a.go'"),
            (std::vector<std::vector<std::string>>{{"78", "c5"}}));
}

// Repeated package, file and content writes within one batch leave what
// writing them one after another would: the first package and content, and
// per file the last package id given (else the stored one) and the last
// value of every other column.
TEST_F(WriterTest, RepeatedPerFileWritesInOneBatchEndAsIfWrittenInTurn) {
  {
    DuckWriter w = open_writer();
    w.file({"a.go", "go", "c0", 70, false, 1, 1});
    ASSERT_TRUE(std::move(w).commit());
  }
  DuckWriter w = open_writer();
  w.file({"a.go", "go", "c1", 71, false, 1, 10});
  w.file({"a.go", "go", "c2", 72, true, 2, 20});
  w.file({"a.go", "rust", "c3", std::nullopt, false, 3, 30});
  w.file({"b.go", "go", "c4", std::nullopt, false, 1, 1});
  w.file({"b.go", "go", "c5", 73, false, 2, 2});
  w.file({"b.go", "go", "c6", std::nullopt, true, 3, 3});
  w.file({"c.go", "go", "c7", std::nullopt, false, 1, 1});
  w.file({"c.go", "python", "c8", std::nullopt, false, 2, 2});
  const std::int64_t package = w.package({"app", "first"});
  EXPECT_EQ(w.package({"app", "second"}), package);
  w.file_content("h1", "one", 1, "utf8");
  w.file_content("h1", "two!", 2, "latin1");
  auto counts = std::move(w).commit();
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->files, 8u);
  EXPECT_EQ(counts->packages, 2u);

  EXPECT_EQ(rows("SELECT path, package_id, content_hash, is_generated, language, line_count, size_bytes "
                 "FROM files ORDER BY path"),
            (std::vector<std::vector<std::string>>{{"a.go", "72", "c3", "0", "rust", "3", "30"},
                                                   {"b.go", "73", "c6", "1", "go", "3", "3"},
                                                   {"c.go", "NULL", "c8", "0", "python", "2", "2"}}));
  EXPECT_EQ(rows("SELECT import_path, module FROM packages"),
            (std::vector<std::vector<std::string>>{{"app", "first"}}));
  EXPECT_EQ(rows("SELECT content::VARCHAR, size, line_count, encoding FROM file_contents"),
            (std::vector<std::vector<std::string>>{{"one", "3", "1", "utf8"}}));
}

TEST_F(WriterTest, FailingWriteRollsBackTheWholeBatch) {
  DuckWriter w = open_writer();
  w.file({"a.go", "go", "c1", std::nullopt, false, 1, 1});
  w.file_content("c1", "x", 1, "utf8");
  w.put_cached_facts("repo", "a.go", "c1", "facts");
  w.symbol(symbol_input("app.F", "c1"));
  // The engine refuses text that is not UTF-8: this write fails first.
  const std::string bad_path("app\xff", 4);
  EXPECT_EQ(w.package({bad_path, "m"}), package_entity_id(project_, bad_path));
  // Later writes still run; a later failure (line count beyond INTEGER) is dropped.
  EXPECT_EQ(w.package({"ok", "m"}), package_entity_id(project_, "ok"));
  w.file_content("c2", "y", 4294967295u, "utf8");
  EXPECT_EQ(w.counts().packages, 1u);
  auto counts = std::move(w).commit();
  ASSERT_FALSE(counts);
  EXPECT_TRUE(counts.error().is<StoreError::DuckDb>());
  EXPECT_NE(counts.error().display().find("nicode"), std::string::npos) << counts.error().display();

  for (const char* table : {"files", "file_contents", "packages", "symbols", "symbol_ranges", "parse_cache"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(temp_table_count(), 0);
  // The connection is usable again.
  DuckWriter next = open_writer();
  next.package({"ok", "m"});
  ASSERT_TRUE(std::move(next).commit());
  EXPECT_EQ(count("packages"), 1);

  // The dropped later failure does fail on its own, with its own message.
  DuckWriter alone = open_writer();
  alone.file_content("c2", "y", 4294967295u, "utf8");
  auto failed = std::move(alone).commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().find("nicode"), std::string::npos) << failed.error().display();
}

TEST_F(WriterTest, WriterDroppedWithoutCommitRollsBack) {
  {
    DuckWriter w = open_writer();
    w.package({"app", "m"});
    w.put_cached_facts("repo", "a.go", "c1", "facts");
  }
  EXPECT_EQ(count("packages"), 0);
  EXPECT_EQ(count("parse_cache"), 0);
}

// One connection carries one writer. Beginning a second one fails, and the
// engine then aborts the open batch: its commit must report that, not succeed.
TEST_F(WriterTest, SecondWriterOnOneConnectionIsRefused) {
  DuckWriter w = open_writer();
  EXPECT_FALSE(store_->writer(project_));
  w.package({"app", "m"});
  EXPECT_FALSE(std::move(w).commit());
  EXPECT_EQ(count("packages"), 0);
  EXPECT_TRUE(open_writer().commit());
}

TEST_F(WriterTest, CachedFactsAreVisibleInsideTheBatchAndFirstPutWins) {
  {
    DuckWriter w = open_writer();
    EXPECT_EQ(w.cached_facts("repo", "a.go", "c1"), std::nullopt);
    w.put_cached_facts("repo", "a.go", "c1", std::string_view("f\0one", 5));
    w.put_cached_facts("repo", "a.go", "c1", "two");
    EXPECT_EQ(w.cached_facts("repo", "a.go", "c1"), std::string("f\0one", 5));
    EXPECT_EQ(w.cached_facts("repo", "a.go", "c2"), std::nullopt);
    EXPECT_EQ(w.cached_facts("other", "a.go", "c1"), std::nullopt);
    ASSERT_TRUE(std::move(w).commit());
  }
  DuckWriter w = open_writer();
  EXPECT_EQ(w.cached_facts("repo", "a.go", "c1"), std::string("f\0one", 5));
  ASSERT_TRUE(std::move(w).commit());
}

TEST_F(WriterTest, CacheFailuresStayInvisible) {
  DuckWriter w = open_writer();
  // With the table gone, the lookup and the insert both fail inside the engine.
  ASSERT_TRUE(store_->session().run_script("DROP TABLE parse_cache"));
  EXPECT_EQ(w.cached_facts("repo", "a.go", "c1"), std::nullopt);
  w.put_cached_facts("repo", "a.go", "c1", "facts");
  w.package({"app", "m"});
  auto counts = std::move(w).commit();
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->packages, 1u);
}

// ---- the fresh run's writer ----------------------------------------------

// One batch of writer calls, fed the same way to both writers.
using Batch = std::function<void(IndexWriter&, std::int64_t project)>;

// The rows the parse step writes, table by table (the write time of a file
// row left out), in a fixed order.
std::vector<std::vector<std::string>> all_rows(Store& store) {
  std::vector<std::vector<std::string>> out;
  for (const char* sql :
       {"SELECT * FROM packages ORDER BY ALL", "SELECT * EXCLUDE (indexed_at) FROM files ORDER BY ALL",
        "SELECT * FROM file_contents ORDER BY ALL", "SELECT * FROM symbols ORDER BY ALL",
        "SELECT * FROM symbol_ranges ORDER BY ALL", "SELECT * FROM raw_calls ORDER BY ALL",
        "SELECT * FROM region_spans ORDER BY ALL", "SELECT * FROM local_symbol_metrics ORDER BY ALL",
        "SELECT * FROM field_uses ORDER BY ALL"}) {
    auto read = rows_of(store.session(), sql);
    EXPECT_TRUE(read) << sql << ": " << read.error().display();
    if (!read) continue;
    out.push_back({sql});
    for (std::vector<std::string>& row : *read) out.push_back(std::move(row));
  }
  return out;
}

// What one path left: per batch the counts or the error text, then the rows.
struct Outcome {
  std::vector<std::string> commits;
  std::vector<std::vector<std::string>> rows;
};

class FreshWriterTest : public WriterTest {
 protected:
  // A second store holding the same project, for a fresh run's writers;
  // `prepare` is applied to it and to store_ alike.
  std::optional<Store> second_store(const std::function<void(Store&, std::int64_t)>& prepare) {
    auto other = Store::open(home_ / "fresh.db");
    EXPECT_TRUE(other) << other.error().display();
    if (!other) return std::nullopt;
    auto project = other->ensure_project("demo", home_ / "workspace");
    EXPECT_TRUE(project && *project == project_);
    if (prepare) {
      prepare(*other, project_);
      prepare(*store_, project_);
    }
    return std::move(*other);
  }

  // Runs the batches through a fresh run's writer into a second store of
  // its own (same project id) and through the merging writer into store_;
  // with `one_transaction`, each writer seals the batches in one transaction.
  std::pair<Outcome, Outcome> both(const std::vector<Batch>& batches,
                                   const std::function<void(Store&, std::int64_t)>& prepare = {},
                                   bool one_transaction = false) {
    std::optional<Store> other = second_store(prepare);
    if (!other) return {};
    FreshRunKeys keys;
    const auto feed = [&](Store& store, FreshRunKeys* fresh) {
      Outcome outcome;
      if (one_transaction) {
        auto writer = fresh != nullptr ? store.writer(project_, *fresh) : store.writer(project_);
        EXPECT_TRUE(writer);
        if (!writer) return outcome;
        for (std::size_t i = 0; i < batches.size(); ++i) {
          if (i != 0) writer->seal_batch();
          batches[i](*writer, project_);
        }
        outcome.commits.push_back(outcome_text(std::move(*writer).commit()));
        outcome.rows = all_rows(store);
        return outcome;
      }
      for (const Batch& batch : batches) {
        auto writer = fresh != nullptr ? store.writer(project_, *fresh) : store.writer(project_);
        EXPECT_TRUE(writer);
        if (!writer) break;
        batch(*writer, project_);
        outcome.commits.push_back(outcome_text(std::move(*writer).commit()));
      }
      outcome.rows = all_rows(store);
      return outcome;
    };
    Outcome fresh = feed(*other, &keys);
    appended_batches_ = keys.appended_batches();
    return {std::move(fresh), feed(*store_, nullptr)};
  }

  // The batches through the merging writer into store_, a transaction each,
  // in turn: the outcome of each and the rows after the last.
  Outcome merged_in_turn(const std::vector<Batch>& batches) {
    Outcome outcome;
    for (const Batch& batch : batches) {
      DuckWriter writer = open_writer();
      batch(writer, project_);
      outcome.commits.push_back(outcome_text(std::move(writer).commit()));
    }
    outcome.rows = all_rows(*store_);
    return outcome;
  }

  std::vector<std::string> queued(Store& store, const std::vector<Batch>& batches);

  static std::string outcome_text(const Expected<WriteCounts, StoreError>& counts) {
    return counts ? fmt_counts(*counts) : "error: " + counts.error().display();
  }

  std::size_t appended_batches_ = 0;

  static std::string fmt_counts(const WriteCounts& c) {
    return std::to_string(c.packages) + " " + std::to_string(c.files) + " " + std::to_string(c.symbols) + " " +
           std::to_string(c.raw_calls) + " " + std::to_string(c.regions) + " " + std::to_string(c.field_uses) +
           " " + std::to_string(c.local_metrics);
  }
};

// The id that this project's symbol app.F gets, already held by project 99.
void taken_symbol(Store& store, std::int64_t project) {
  const std::int64_t id = symbol_entity_id(project, 11, "app.F", "bh1");
  auto done = store.session().execute(
      "INSERT INTO symbols (id, project_id, package_id, object_path, name) VALUES ($1, 99, 1, 'x.F', 'F')", {id});
  ASSERT_TRUE(done) << done.error().display();
}

// Rows the engine refuses where they are appended: a symbol whose id
// another project holds, and a value that its column cannot take.
void with_taken_symbol(IndexWriter& w, std::int64_t) {
  w.symbol(symbol_input("app.F", "c1"));
  w.raw_call({"bh1", "go", "a()", "", "a", 1, 1.0f});
  w.package({"app", "m"});
}

void with_huge_offset(IndexWriter& w, std::int64_t) {
  SymbolInput s = symbol_input("app.G", "c1");
  s.start_byte = 4294967295u;
  w.symbol(s);
  w.raw_call({"bh1", "go", "a()", "", "a", 1, 1.0f});
}

// Duplicates inside a batch, duplicates of rows an earlier batch wrote, a
// file written again (an update, not an insert) and values whose order the
// engine defines (NaN above every number) all end as the merges leave them.
TEST_F(FreshWriterTest, LeavesExactlyTheRowsOfTheMergingWriter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Batch> batches = {
      [&](IndexWriter& w, std::int64_t) {
        const std::int64_t app = w.package({"app", "m1"});
        EXPECT_EQ(w.package({"app", "m2"}), app);
        const std::int64_t lib = w.package({"lib", "m1"});
        w.file({"a.go", "go", "c1", app, false, 3, 30});
        w.file({"a.go", "go", "c2", std::nullopt, true, 4, 40});
        w.file({"b.go", "go", "c3", lib, false, 1, 10});
        w.file_content("c1", "one", 1, "utf8");
        w.file_content("c1", "other", 2, "latin1");
        w.file_content("c3", "three", 1, "utf8");
        SymbolInput s = symbol_input("app.Parse", "c1");
        s.package_id = app;
        s.doc = "zeta";
        s.start_byte = 10;
        s.end_byte = 50;
        w.symbol(s);
        s.doc = "alpha";
        s.is_exported = true;
        s.start_byte = 5;
        s.end_byte = 40;
        s.end_line = 9;
        w.symbol(s);
        s.blob_hash = "c3";
        w.symbol(s);
        SymbolInput other = symbol_input("lib.Open", "c3");
        other.package_id = lib;
        other.body_hash = "bh2";
        other.receiver_type = "File";
        w.symbol(other);
        w.raw_call({"bh1", "go", "b()", "q2", "f", 7, 0.25f});
        w.raw_call({"bh1", "go", "a()", "q1", "f", 7, 0.75f});
        w.raw_call({"bh1", "go", "c()", "", "g", 9, std::numeric_limits<float>::quiet_NaN()});
        w.raw_call({"bh1", "go", "d()", "", "g", 9, 0.5f});
        w.region({"bh1", "r1", "loop", std::string_view("r0"), std::nullopt, 30, 40, 1});
        w.region({"bh1", "r1", "loop", std::nullopt, std::string_view("for"), 20, 35, 3});
        w.region({"bh1", "r0", "body", std::nullopt, std::nullopt, 0, 90, 0});
        w.local_metric({"bh1", 5, 1, 2, 1, 1.5, 9.0, 10, 8, 0.1, 0, 2, 0.2});
        w.local_metric({"bh1", 3, 4, 1, 2, nan, 1.0, 12, 6, 0.3, 1, 0, 0.1});
        w.field_use({app, "app.Parser", "bh1", "app.Parser.buf", "read"});
        w.field_use({lib, "lib.Other", "bh1", "app.Parser.buf", "read"});
        w.field_use({app, "app.Parser", "bh1", "app.Parser.buf", "write"});
      },
      // Everything of the first batch again, changed, besides new rows; the
      // file a.go again, which updates its row.
      [&](IndexWriter& w, std::int64_t) {
        const std::int64_t app = w.package({"app", "m3"});
        w.file({"a.go", "rust", "c4", std::nullopt, false, 5, 50});
        w.file({"c.go", "go", "c4", app, false, 1, 1});
        w.file_content("c1", "changed", 1, "utf8");
        w.file_content("c4", "four", 1, "utf8");
        SymbolInput s = symbol_input("app.Parse", "c1");
        s.package_id = app;
        s.doc = "again";
        s.end_byte = 99;
        w.symbol(s);
        w.symbol(symbol_input("app.New", "c4"));
        w.raw_call({"bh1", "go", "0()", "", "f", 7, 1.0f});
        w.raw_call({"bh3", "go", "h()", "", "h", 1, 1.0f});
        w.region({"bh1", "r1", "if", std::string_view("a"), std::nullopt, 0, 99, 9});
        w.local_metric({"bh1", 9, 9, 9, 9, 9.0, 9.0, 9, 9, 9.0, 9, 9, 9.0});
        w.field_use({app, "app.X", "bh1", "app.Parser.buf", "read"});
      },
      // No file row: appended, less what the earlier batches stored.
      [&](IndexWriter& w, std::int64_t) {
        w.package({"app", "m4"});
        w.package({"tools", "m4"});
        w.file_content("c3", "again", 1, "utf8");
        w.file_content("c5", "five", 1, "utf8");
        SymbolInput s = symbol_input("app.Parse", "c1");
        s.doc = "third";
        w.symbol(s);
        SymbolInput fresh = symbol_input("tools.Run", "c5");
        fresh.body_hash = "bh5";
        w.symbol(fresh);
        w.symbol(fresh);
        w.raw_call({"bh1", "go", "z()", "", "g", 9, 0.1f});
        w.raw_call({"bh5", "go", "k()", "", "k", 2, 0.5f});
        w.region({"bh5", "r0", "body", std::nullopt, std::nullopt, 0, 5, 0});
        w.local_metric({"bh5", 1, 1, 1, 0, 1.0, 1.0, 1, 1, 1.0, 0, 0, 1.0});
        w.field_use({1, "tools.T", "bh5", "tools.T.x", "write"});
      },
  };
  const auto [fresh, merged] = both(batches);
  EXPECT_EQ(fresh.commits, merged.commits);
  EXPECT_EQ(fresh.rows, merged.rows);
  // The first and last batches were appended; the second, which updates a
  // file row, merged.
  EXPECT_EQ(appended_batches_, 2u);
  // Every table holds rows: each heading is followed by one.
  for (std::size_t i = 0; i < fresh.rows.size(); ++i) {
    if (fresh.rows[i].size() == 1) {
      EXPECT_TRUE(i + 1 < fresh.rows.size() && fresh.rows[i + 1].size() > 1) << fresh.rows[i][0];
    }
  }
}

// Batches sealed into one transaction leave the rows of one transaction per
// batch: appended when every batch can be, else all merged in turn.
TEST_F(FreshWriterTest, SealedBatchesLeaveTheRowsOfOneTransactionEach) {
  const Batch first = [](IndexWriter& w, std::int64_t) {
    const std::int64_t app = w.package({"app", "m1"});
    w.file({"a.go", "go", "c1", app, false, 3, 30});
    w.file_content("c1", "one", 1, "utf8");
    SymbolInput s = symbol_input("app.Parse", "c1");
    s.package_id = app;
    s.doc = "zeta";
    w.symbol(s);
    w.raw_call({"bh1", "go", "b()", "q2", "f", 7, 0.25f});
    w.region({"bh1", "r1", "loop", std::nullopt, std::nullopt, 30, 40, 1});
    w.local_metric({"bh1", 5, 1, 2, 1, 1.5, 9.0, 10, 8, 0.1, 0, 2, 0.2});
    w.field_use({app, "app.Parser", "bh1", "app.Parser.buf", "read"});
  };
  // The same keys again (stored rows win), and new ones.
  const Batch second = [](IndexWriter& w, std::int64_t) {
    const std::int64_t app = w.package({"app", "m2"});
    w.file({"b.go", "go", "c2", app, false, 1, 10});
    w.file_content("c1", "other", 2, "latin1");
    w.file_content("c2", "two", 1, "utf8");
    SymbolInput s = symbol_input("app.Parse", "c2");
    s.package_id = app;
    s.doc = "alpha";
    s.is_exported = true;
    w.symbol(s);
    w.raw_call({"bh1", "go", "a()", "q1", "f", 7, 0.75f});
    w.raw_call({"bh1", "go", "c()", "", "g", 9, 0.5f});
    w.region({"bh1", "r1", "loop", std::string_view("r0"), std::nullopt, 20, 45, 3});
    w.local_metric({"bh1", 9, 9, 9, 9, 9.0, 9.0, 90, 90, 0.9, 9, 9, 0.9});
    w.field_use({app, "app.Parser", "bh1", "app.Parser.buf", "write"});
  };
  // Writes a.go again: its row is updated, which only the merge does.
  const Batch rewrite = [](IndexWriter& w, std::int64_t) { w.file({"a.go", "go", "c3", std::nullopt, true, 4, 40}); };
  struct Case {
    const char* name;
    std::vector<Batch> batches;
    std::size_t appended;
  };
  const std::vector<Case> cases = {
      {"appended", {first, second}, 2},
      {"merged", {first, second, rewrite}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto [fresh, merged] = both(c.batches);
    TearDown();
    SetUp();
    const auto [fresh_once, merged_once] = both(c.batches, {}, true);
    EXPECT_EQ(appended_batches_, c.appended);
    EXPECT_EQ(fresh_once.rows, merged.rows);
    EXPECT_EQ(merged_once.rows, merged.rows);
    EXPECT_EQ(fresh.rows, merged.rows);
  }
}

// Where the engine refuses a row in the appended batch, the batch is merged
// instead: a row whose key another project holds is skipped as the merge
// skips it, and a value no column can take fails the batch with the merge's
// own error and leaves none of it behind.
TEST_F(FreshWriterTest, FallsBackToMergingWhereTheEngineRefusesARow) {
  struct Case {
    const char* name;
    std::function<void(Store&, std::int64_t)> prepare;
    std::vector<Batch> batches;
    std::size_t appended;  // batches the engine took without merging
  };
  // The same rows, valid now: the failed batch left no key behind.
  const Batch valid_again = [](IndexWriter& w, std::int64_t) {
    w.symbol(symbol_input("app.G", "c1"));
    w.raw_call({"bh1", "go", "a()", "", "a", 1, 1.0f});
  };
  const std::vector<Case> cases = {
      {"key held by another project", taken_symbol, {with_taken_symbol, with_taken_symbol}, 1},
      {"value the column cannot take", {}, {with_huge_offset, valid_again}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto [fresh, merged] = both(c.batches, c.prepare);
    EXPECT_EQ(fresh.commits, merged.commits);
    EXPECT_EQ(fresh.rows, merged.rows);
    EXPECT_EQ(appended_batches_, c.appended);
    EXPECT_EQ(temp_table_count(), 0);
  }
}

// A transaction of rows of its own (many, so that appending them takes a
// while) and of rows that every transaction writes alike.
Batch numbered(int n) {
  return [n](IndexWriter& w, std::int64_t) {
    const std::string t = std::to_string(n);
    const std::int64_t app = w.package({"app", "m" + t});
    const std::string path = "f" + t + ".go";
    const std::string content = "c" + t;
    w.file({path, "go", content, app, false, 1, 10});
    w.file_content(content, "body " + t, 1, "utf8");
    w.file_content("shared", "first " + t, 1, "utf8");
    for (int i = 0; i < 200; ++i) {
      const std::string object_path = "app.F" + t + "_" + std::to_string(i % 150);
      const std::string body = "bh" + t + "_" + std::to_string(i % 150);
      SymbolInput s = symbol_input(object_path, content);
      s.package_id = app;
      s.body_hash = body;
      s.doc = std::to_string(i);
      w.symbol(s);
      w.raw_call({body, "go", "g()", "", "g", static_cast<std::uint32_t>(i % 7), 0.1f * static_cast<float>(i % 3)});
      w.raw_call({"shared", "go", "h()", t, "h", static_cast<std::uint32_t>(i), 1.0f});
      w.region({body, "r0", "body", std::nullopt, std::nullopt, 0, static_cast<std::uint32_t>(i), 0});
      w.local_metric({body, i, 1, 2, 0, 1.5, 2.0, 3, 4, 0.5, 0, 0, 0.0});
    }
    w.field_use({app, "app.T", "bh" + t + "_0", "app.T.x", "read"});
  };
}

// Each batch a transaction of its own through commit queues of three
// connections, a fresh run's writers sharing one set of keys. Once a
// transaction fails, the queue commits nothing after it; the batches after it
// go to a new queue, as a new run would write them.
std::vector<std::string> FreshWriterTest::queued(Store& store, const std::vector<Batch>& batches) {
  std::vector<std::string> outcomes;
  FreshRunKeys keys;
  for (std::size_t from = 0; from < batches.size();) {
    auto queue = CommitQueue::start(store, 3);
    for (std::size_t i = from; i < batches.size(); ++i) {
      auto writer = queue->writer(project_, &keys);
      EXPECT_TRUE(writer);
      if (!writer) return outcomes;
      batches[i](*writer, project_);
      queue->submit(std::move(*writer));
    }
    while (auto counts = queue->take(true)) {
      outcomes.push_back(outcome_text(*counts));
      ++from;
    }
  }
  return outcomes;
}

// Several transactions appending side by side in the queue leave what
// committing each in its turn leaves. Where the engine refuses a row of one,
// it merges in its turn and those after it commit; where one fails, those
// before it stay, and those after it, appended already, are rolled back and
// give their keys back, so that a queue they are handed to again stores them.
TEST_F(FreshWriterTest, QueuedTransactionsLeaveTheRowsOfCommitsInTurn) {
  // f0.go again: its row is updated, which only a merge does.
  const Batch rewrite = [](IndexWriter& w, std::int64_t) { w.file({"f0.go", "go", "c9", std::nullopt, true, 4, 40}); };
  // Refused before buffering: the writer needs the engine while it is filled.
  const Batch bad_package = [](IndexWriter& w, std::int64_t) {
    w.package({std::string("app\xff", 4), "m"});
    w.symbol(symbol_input("app.Bad", "c1"));
  };
  struct Case {
    const char* name;
    std::function<void(Store&, std::int64_t)> prepare;
    Batch middle;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"all appended", {}, numbered(2), false},
      {"key held by another project", taken_symbol, with_taken_symbol, false},
      {"value the column cannot take", {}, with_huge_offset, true},
      {"file row rewritten", {}, rewrite, false},
      {"row refused before buffering", {}, bad_package, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::vector<Batch> batches = {numbered(0), numbered(1), c.middle, numbered(3), numbered(4)};
    std::optional<Store> other = second_store(c.prepare);
    ASSERT_TRUE(other);
    const std::vector<std::string> outcomes = queued(*other, batches);
    const Outcome merged = merged_in_turn(batches);
    EXPECT_EQ(outcomes, merged.commits);
    EXPECT_EQ(all_rows(*other), merged.rows);
    ASSERT_EQ(merged.commits.size(), batches.size());
    EXPECT_EQ(merged.commits[2].rfind("error: ", 0) == 0, c.fails) << merged.commits[2];
  }
}

// A stopped queue keeps what committed and commits nothing else, not even a
// writer handed over later. What it dropped gave its keys back: the dropped
// batches, handed to a new queue, leave the rows of committing every batch in
// turn.
TEST_F(FreshWriterTest, StoppedQueueKeepsWhatCommittedAndNothingElse) {
  std::vector<Batch> batches;
  for (int n = 0; n < 6; ++n) batches.push_back(numbered(n));
  std::optional<Store> other = second_store({});
  ASSERT_TRUE(other);
  FreshRunKeys keys;
  const auto hand_over = [&](CommitQueue& queue, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      auto writer = queue.writer(project_, &keys);
      ASSERT_TRUE(writer);
      batches[i](*writer, project_);
      queue.submit(std::move(*writer));
    }
  };
  std::size_t kept = 0;
  {
    auto queue = CommitQueue::start(*other, 3);
    hand_over(*queue, 0, batches.size());
    queue->stop();
    while (auto counts = queue->take(true)) {
      EXPECT_TRUE(*counts);
      ++kept;
    }
    batches.push_back(numbered(6));
    hand_over(*queue, 6, 7);
    EXPECT_FALSE(queue->take(true));
  }
  const std::vector<Batch> committed(batches.begin(), batches.begin() + static_cast<std::ptrdiff_t>(kept));
  EXPECT_EQ(all_rows(*other), merged_in_turn(committed).rows);

  auto queue = CommitQueue::start(*other, 3);
  hand_over(*queue, kept, batches.size());
  std::vector<std::string> outcomes;
  while (auto counts = queue->take(true)) outcomes.push_back(outcome_text(*counts));
  const std::vector<Batch> rest(batches.begin() + static_cast<std::ptrdiff_t>(kept), batches.end());
  const Outcome merged = merged_in_turn(rest);
  EXPECT_EQ(outcomes, merged.commits);
  EXPECT_EQ(all_rows(*other), merged.rows);
}

// Transactions appending side by side must never meet on a key: a commit the
// engine refuses for a key another transaction took meanwhile is undone in
// the tables, and the engine's undo leaves the text columns' next rows spliced
// with the undone ones (one object path made of hundreds). Every transaction
// here binds the same import, as copies of one file in several batches do, and
// every text stored must be exactly one that was written.
TEST_F(FreshWriterTest, SideBySideTransactionsStoreEveryTextIntact) {
  constexpr int kTransactions = 8;
  constexpr int kSymbols = 3000;
  const auto hash_of = [](int n) {
    std::string hash = "content-" + std::to_string(n);
    return hash.append(64 - hash.size(), 'h');
  };
  const auto object_path_of = [](int n, int i) {
    return "pkg" + std::to_string(n) + ".Type" + std::to_string(i) + ".Method" + std::to_string(i);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TearDown();
    SetUp();
    std::optional<Store> other = second_store({});
    ASSERT_TRUE(other);
    FreshRunKeys keys;
    std::vector<std::string> outcomes;
    {
      auto queue = CommitQueue::start(*other, 3);
      for (int n = 0; n < kTransactions; ++n) {
        auto writer = queue->writer(project_, &keys);
        ASSERT_TRUE(writer);
        const std::string hash = hash_of(n);
        const std::string path = "dir" + std::to_string(n) + "/copy.go";
        const std::int64_t package = writer->package({"pkg" + std::to_string(n), "m"});
        writer->file({path, "go", hash, package, false, 1, 10});
        writer->file_content(hash, "package copy " + std::to_string(n), 1, "utf8");
        // The same file's bytes in every batch: the same import binding.
        writer->import_binding({"copied-file", "go", "os", "os", "", "package", false});
        for (int i = 0; i < kSymbols; ++i) {
          const std::string object_path = object_path_of(n, i);
          const std::string body = "body-" + std::to_string(n) + "-" + std::to_string(i);
          SymbolInput s = symbol_input(object_path, hash);
          s.package_id = package;
          s.body_hash = body;
          writer->symbol(s);
        }
        queue->submit(std::move(*writer));
      }
      while (auto counts = queue->take(true)) outcomes.push_back(outcome_text(*counts));
    }
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kTransactions));
    for (const std::string& outcome : outcomes) EXPECT_EQ(outcome.rfind("error: ", 0), std::string::npos) << outcome;

    std::vector<std::string> written;
    for (int n = 0; n < kTransactions; ++n) {
      for (int i = 0; i < kSymbols; ++i) written.push_back(object_path_of(n, i));
    }
    std::sort(written.begin(), written.end());
    std::vector<std::string> stored;
    auto paths = rows_of(other->session(), "SELECT object_path FROM symbols ORDER BY object_path");
    ASSERT_TRUE(paths) << paths.error().display();
    for (const std::vector<std::string>& row : *paths) stored.push_back(row[0]);
    EXPECT_EQ(stored.size(), written.size());
    EXPECT_TRUE(stored == written) << "an object path stored that was never written";

    auto hashes = rows_of(other->session(),
        "SELECT (SELECT list(content_hash ORDER BY content_hash) FROM file_contents), "
        "(SELECT list(content_hash ORDER BY content_hash) FROM files), (SELECT count(*) FROM imports)");
    ASSERT_TRUE(hashes) << hashes.error().display();
    std::string expected_hashes = "[";
    for (int n = 0; n < kTransactions; ++n) expected_hashes += (n == 0 ? "" : ", ") + hash_of(n);
    expected_hashes += "]";
    EXPECT_EQ((*hashes)[0][0], expected_hashes);
    EXPECT_EQ((*hashes)[0][1], expected_hashes);
    EXPECT_EQ((*hashes)[0][2], "1");
  }
}

TEST_F(WriterTest, CachedFactKeysAndReadsByRow) {
  {
    DuckWriter w = open_writer();
    w.put_cached_facts("repo", "a.go", "c1", std::string_view("f\0a", 3));
    w.put_cached_facts("repo", "b.go", "c2", "fb");
    w.put_cached_facts("other", "a.go", "c1", "fo");
    ASSERT_TRUE(std::move(w).commit());
  }
  const CachedFactKeys keys = cached_fact_keys(*store_, "repo");
  EXPECT_EQ(keys.size(), 2u);
  const auto a = keys.row("a.go", "c1");
  const auto b = keys.row("b.go", "c2");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(keys.row("a.go", "c2"));
  EXPECT_FALSE(keys.row("c.go", "c1"));

  // A key read at the wrong row (the table changed since) reads as none.
  const std::vector<CachedFactsKey> wanted = {{*b, "b.go", "c2"}, {*a, "a.go", "c1"}, {*a, "b.go", "c2"}};
  Session session = store_->session();
  EXPECT_EQ(read_cached_facts(session, "repo", wanted),
            (std::vector<std::optional<std::string>>{"fb", std::string("f\0a", 3), std::nullopt}));
  EXPECT_EQ(read_cached_facts(session, "other", wanted),
            (std::vector<std::optional<std::string>>(3, std::nullopt)));

  // Failures read as nothing cached.
  ASSERT_TRUE(store_->session().run_script("DROP TABLE parse_cache"));
  EXPECT_EQ(cached_fact_keys(*store_, "repo").size(), 0u);
  EXPECT_EQ(read_cached_facts(session, "repo", wanted),
            (std::vector<std::optional<std::string>>(3, std::nullopt)));
}

TEST_F(WriterTest, CachedFactsSaverStoresBesideTheWriter) {
  {
    DuckWriter w = open_writer();
    w.put_cached_facts("repo", "a.go", "c1", "stored first");
    ASSERT_TRUE(std::move(w).commit());
  }
  auto saver = CachedFactsSaver::start(*store_, "repo");
  ASSERT_TRUE(saver) << saver.error().display();
  (*saver)->save({{"a.go", "c1", "later"}, {"b.go", "c2", std::string("f\0b", 3)}, {"b.go", "c2", "second put"}});
  // A key the engine cannot take is left out, not the rest of its save.
  (*saver)->save({{"c.go", "c3", "fc"}, {std::string("\xff.go"), "c4", "bad"}});
  // While the batches' writer holds a transaction open on the store's connection.
  DuckWriter open = open_writer();
  (*saver)->finish();
  ASSERT_TRUE(std::move(open).commit());

  const CachedFactKeys keys = cached_fact_keys(*store_, "repo");
  EXPECT_EQ(keys.size(), 3u);
  std::vector<CachedFactsKey> wanted;
  for (const auto& [path, hash] : std::vector<std::pair<const char*, const char*>>{
           {"a.go", "c1"}, {"b.go", "c2"}, {"c.go", "c3"}}) {
    const auto row = keys.row(path, hash);
    ASSERT_TRUE(row) << path;
    wanted.push_back({*row, path, hash});
  }
  Session session = store_->session();
  EXPECT_EQ(read_cached_facts(session, "repo", wanted),
            (std::vector<std::optional<std::string>>{"stored first", std::string("f\0b", 3), "fc"}));

  // A failed save costs only its records: nothing throws, nothing hangs.
  ASSERT_TRUE(store_->session().run_script("DROP TABLE parse_cache"));
  (*saver)->save({{"d.go", "c5", "fd"}});
  (*saver)->finish();
  (*saver)->save({{"e.go", "c6", "fe"}});
  saver->reset();  // drops what is still queued
}

}  // namespace
}  // namespace tavro::store
