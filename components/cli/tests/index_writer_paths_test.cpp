// The parse step's two store paths and its use of the parse-fact cache: a
// run into the project it cleared appends its batches, and must leave the
// rows the merging writer leaves; a re-run reads cached facts in bulk, not
// file by file, and ahead of the writer.
#include <spdlog/spdlog.h>


#include "index/driver.hpp"
#include "index_fixture.hpp"

namespace tavro::cli::testing {
namespace {

class WriterPathsTest : public IndexEnvTest {
 protected:
  void TearDown() override {
    fresh_run_appends = true;
    IndexEnvTest::TearDown();
  }

  // Every row of every table the parse step writes for the project (the
  // write time of a file row left out), table by table.
  std::string project_rows(const fs::path& root) {
    const std::int64_t id = project_id(root);
    store::Store store = open_store();
    std::string out;
    for (const char* table : {"packages", "files", "file_contents", "symbols", "symbol_ranges", "raw_calls",
                              "region_spans", "local_symbol_metrics", "field_uses"}) {
      const std::string sql = std::string("SELECT * EXCLUDE (project_id") +
                              (std::string(table) == "files" ? ", indexed_at" : "") + ") FROM " + table +
                              " WHERE project_id = ? ORDER BY ALL";
      out += std::string(table) + "\n";
      out += rows_text(store, sql, id);
    }
    return out;
  }
};

// A workspace of a few hundred files in the four languages: methods that
// read and write their receiver's fields, a helper defined alike in every
// file of a Go package (one symbol id, met in many batches), and files whose
// bytes repeat under other paths.
void make_mixed_workspace(const fs::path& root) {
  write_file(root / "go.mod", "module example.com/app\n\ngo 1.19\n");
  for (int p = 0; p < 8; ++p) {
    for (int f = 0; f < 12; ++f) {
      const std::string pkg = "p" + std::to_string(p);
      const std::string type = "T" + std::to_string(f);
      write_file(root / pkg / ("f" + std::to_string(f) + ".go"),
                 "package " + pkg + "\n\n// helper is the same in every file.\nfunc helper() int {\n\treturn 1\n}\n\n" +
                     "type " + type + " struct {\n\tcount int\n\tname  string\n}\n\n" + "func (t *" + type +
                     ") Add(n int) {\n\tif n > 0 {\n\t\tt.count += n\n\t}\n\tt.name = \"x\"\n\thelper()\n}\n");
    }
    write_file(root / ("p" + std::to_string(p)) / "copy_a.go", "package p" + std::to_string(p) + "\n\nfunc Copy() {}\n");
    write_file(root / ("p" + std::to_string(p)) / "copy_b.go", "package p" + std::to_string(p) + "\n\nfunc Copy() {}\n");
  }
  const std::string python_copy = "def same(x):\n    return x + 1\n";
  for (int f = 0; f < 60; ++f) {
    write_file(root / "py" / ("m" + std::to_string(f) + ".py"),
               "class Box" + std::to_string(f) + ":\n    def __init__(self):\n        self.items = []\n\n" +
                   "    def put(self, item):\n        if item:\n            self.items.append(item)\n" +
                   "        return self.size\n");
    if (f % 10 == 0) write_file(root / "py" / ("copy" + std::to_string(f) + ".py"), python_copy);
  }
  for (int f = 0; f < 40; ++f) {
    write_file(root / "rs" / "src" / ("m" + std::to_string(f) + ".rs"),
               "pub struct Counter" + std::to_string(f) + " {\n    total: u64,\n}\n\nimpl Counter" +
                   std::to_string(f) + " {\n    pub fn bump(&mut self, by: u64) -> u64 {\n" +
                   "        if by > 0 {\n            self.total += by;\n        }\n        self.total\n    }\n}\n");
  }
  write_file(root / "rs" / "Cargo.toml", "[package]\nname = \"counters\"\nversion = \"0.1.0\"\n");
  for (int f = 0; f < 40; ++f) {
    write_file(root / "ts" / ("m" + std::to_string(f) + ".ts"),
               "export class Store" + std::to_string(f) + " {\n  private rows: number[] = [];\n" +
                   "  add(n: number): number {\n    if (n > 0) {\n      this.rows.push(n);\n    }\n" +
                   "    return this.rows.length;\n  }\n}\n");
  }
}

TEST_F(WriterPathsTest, AppendingAndMergingLeaveTheSameRows) {
  const fs::path root = workspace("paths");
  make_mixed_workspace(root);
  // Small batches, so that duplicates meet rows of earlier batches.
  setenv("TAVRO_INDEX_BATCH_FILES", "16", 1);
  IndexOptions options;
  options.root = root;
  ASSERT_TRUE(run_recorded(options).result);
  const std::string appended = project_rows(root);

  fresh_run_appends = false;
  options.exclude = {"no-such-folder"};  // a full run again, through the merging writer
  RecordedRun merged = run_recorded(options);
  ASSERT_TRUE(merged.result) << merged.result.error().display();
  EXPECT_FALSE(merged.result->reused_existing);
  EXPECT_EQ(project_rows(root), appended);

  // The workspace exercises what it is meant to.
  const std::int64_t id = project_id(root);
  for (const char* table : {"field_uses", "symbol_ranges", "raw_calls", "region_spans"}) {
    EXPECT_GT(count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE project_id = $1", {id}), 0) << table;
  }
  EXPECT_LT(count("SELECT COUNT(*) FROM file_contents WHERE project_id = $1", {id}),
            count("SELECT COUNT(*) FROM files WHERE project_id = $1", {id}));
}

// After one line is appended to one file, the re-run replays every other
// file from the cache with one read of cached facts per language, not a
// lookup per file or per batch.
TEST_F(WriterPathsTest, ReRunAfterAnEditReadsCachedFactsInBulk) {
  const fs::path root = workspace("warm");
  make_mixed_workspace(root);
  setenv("TAVRO_INDEX_BATCH_FILES", "16", 1);
  IndexOptions options;
  options.root = root;
  ASSERT_TRUE(run_recorded(options).result);
  const std::int64_t cached = count("SELECT COUNT(*) FROM parse_cache");

  std::ofstream(root / "p3" / "f5.go", std::ios::app) << "\n// one more line\n";
  std::string log;
  RecordedRun edited = run_with_log(options, spdlog::level::debug, log);
  ASSERT_TRUE(edited.result) << edited.result.error().display();

  EXPECT_EQ(count("SELECT COUNT(*) FROM parse_cache"), cached + 1);
  for (const char* line : {"parse cache go: 111 of 112 files replayed with 1 reads of cached facts",
                           "parse cache python: 66 of 66 files replayed with 1 reads of cached facts",
                           "parse cache rust: 40 of 40 files replayed with 1 reads of cached facts",
                           "parse cache typescript: 40 of 40 files replayed with 1 reads of cached facts"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Cached facts are read a chunk of files at a time ahead of the writer. A
// re-run whose batches straddle the chunks, with one edited file among the
// cached ones, must leave the rows an extraction of every file leaves.
TEST_F(WriterPathsTest, ReplayAcrossReadChunksLeavesTheRowsOfExtraction) {
  const fs::path root = workspace("chunks");
  write_file(root / "go.mod", "module example.com/many\n\ngo 1.19\n");
  constexpr int kFiles = 1100;
  for (int f = 0; f < kFiles; ++f) {
    const std::string pkg = "p" + std::to_string(f / 100);
    const std::string n = std::to_string(f);
    write_file(root / pkg / ("f" + n + ".go"),
               "package " + pkg + "\n\ntype T" + n + " struct{ v int }\n\nfunc (t *T" + n + ") Get" + n +
                   "() int {\n\tif t.v > " + n + " {\n\t\treturn helper()\n\t}\n\treturn t.v\n}\n");
  }
  // Batches of 100 files end inside the chunks of cached facts.
  setenv("TAVRO_INDEX_BATCH_FILES", "100", 1);
  IndexOptions options;
  options.root = root;
  ASSERT_TRUE(run_recorded(options).result);

  std::ofstream(root / "p7" / "f700.go", std::ios::app) << "\nfunc Added() {}\n";
  std::string log;
  RecordedRun edited = run_with_log(options, spdlog::level::debug, log);
  ASSERT_TRUE(edited.result) << edited.result.error().display();
  const std::string replayed = project_rows(root);
  const char* line = "parse cache go: 1099 of 1100 files replayed with 3 reads of cached facts";
  EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  {
    store::Store store = open_store();
    ASSERT_TRUE(store.session().run_script("DELETE FROM parse_cache"));
  }
  options.exclude = {"no-such-folder"};  // a full run again, every file extracted
  ASSERT_TRUE(run_recorded(options).result);
  EXPECT_EQ(project_rows(root), replayed);
  EXPECT_NE(replayed.find("Added"), std::string::npos);
}

// A cancel seen while several transactions are handed over keeps what
// committed before it, each with its progress events, and nothing else: the
// files stored are the files reported, whole transactions of them.
TEST_F(WriterPathsTest, CancelWithTransactionsInFlightKeepsWhatItReported) {
  const fs::path root = workspace("inflight");
  write_file(root / "go.mod", "module example.com/many\n\ngo 1.19\n");
  for (int f = 0; f < 1100; ++f) {
    const std::string pkg = "p" + std::to_string(f / 100);
    const std::string n = std::to_string(f);
    write_file(root / pkg / ("f" + n + ".go"), "package " + pkg + "\n\nfunc F" + n + "() int { return " + n + " }\n");
  }
  IndexOptions options;
  options.root = root;
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::uint32_t> reported;
  auto result = run_index_with_events(options, [&](IndexEvent event) {
    if (const auto* progress = event.get<IndexEvent::ParseProgress>()) {
      options.cancel->store(true);
      reported.push_back(progress->done);
    }
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<IndexError::Cancelled>());
  ASSERT_FALSE(reported.empty());
  for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reported[i], 32 * (i + 1));
  EXPECT_EQ((reported.back() + 32) % 64, 0u);  // 1,100 files commit 32, then 64 at a time
  EXPECT_LT(reported.back(), 1100u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), reported.back());
}

}  // namespace
}  // namespace tavro::cli::testing
