// End-to-end index runs over throw-away workspaces: phases and their lines,
// reuse of an unchanged index, re-indexing after an edit, failures and the
// states and locks they leave, busy-store waiting, batching and cancellation.
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "index/driver.hpp"
#include "index_fixture.hpp"

namespace tavro::cli::testing {
namespace {

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class IndexRunTest : public IndexEnvTest {};

TEST_F(IndexRunTest, FullRunThenUnchangedReuseThenEditReindexesOneFile) {
  const fs::path repo = workspace("repo");
  make_two_commit_repo(repo);

  IndexOptions options;
  options.root = repo;
  RecordedRun first = run_recorded(options);
  ASSERT_TRUE(first.result) << first.result.error().display();
  const IndexOutcome& outcome = *first.result;

  const std::vector<std::string> lines = first.lines();
  for (const char* step : {"[1/5] parsing", "[2/5] git history", "[3/5] computing scores", "[4/5] historical quality",
                           "[5/5] embeddings"}) {
    EXPECT_TRUE(contains(lines, step)) << step;
  }
  EXPECT_TRUE(contains(lines, "      languages: go, python"));
  EXPECT_TRUE(contains(lines, "      3 files, 2 commits"));
  EXPECT_TRUE(contains(lines, "      Reading go files"));
  const auto notices = first.all<IndexEvent::EmbedNotice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].text.starts_with("embedding model not found \u2014 semantic search disabled. Searched: ["))
      << notices[0].text;
  EXPECT_TRUE(notices[0].text.ends_with(
      "]. Install with: huggingface-cli download Qwen/Qwen3-Embedding-0.6B-GGUF qwen3-embedding-0.6b-q8_0.gguf "
      "--local-dir ~/.tavro/models"));
  // Without a model the four other steps carry the whole bar.
  const auto statuses = first.all<IndexEvent::Status>();
  ASSERT_FALSE(statuses.empty());
  EXPECT_FLOAT_EQ(statuses.back().fraction, 1.0F);

  EXPECT_FALSE(outcome.reused_existing);
  EXPECT_EQ(outcome.files, 3u);
  EXPECT_GE(outcome.packages, 2u);
  EXPECT_GE(outcome.symbols, 3u);
  EXPECT_EQ(outcome.languages_indexed, (std::vector<std::string>{"go", "python"}));
  EXPECT_TRUE(outcome.languages_skipped.empty());
  EXPECT_TRUE(outcome.enrichment_ran);
  EXPECT_FALSE(outcome.embedding_ran);

  EXPECT_EQ(status(repo).index_state, "ready");
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_locks"), 0);
  const std::int64_t cached_before = count("SELECT COUNT(*) FROM parse_cache");
  EXPECT_EQ(cached_before, 3);

  RecordedRun again = run_recorded(options);
  ASSERT_TRUE(again.result) << again.result.error().display();
  EXPECT_TRUE(again.events.empty());
  EXPECT_TRUE(again.result->reused_existing);
  EXPECT_EQ(again.result->files, outcome.files);
  EXPECT_EQ(again.result->packages, outcome.packages);
  EXPECT_EQ(again.result->symbols, outcome.symbols);
  EXPECT_EQ(again.result->calls, outcome.calls);
  EXPECT_EQ(again.result->impls, outcome.impls);
  EXPECT_EQ(again.result->languages_indexed, outcome.languages_indexed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_locks"), 0);

  write_file(repo / "cart/cart.go",
             "package cart\n\n// Total adds the prices.\nfunc Total(prices []int) int {\n\treturn len(prices)\n}\n");
  RecordedRun edited = run_recorded(options);
  ASSERT_TRUE(edited.result) << edited.result.error().display();
  EXPECT_FALSE(edited.result->reused_existing);
  EXPECT_EQ(edited.result->files, 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parse_cache"), cached_before + 1);
  EXPECT_EQ(status(repo).index_state, "ready");
}

TEST_F(IndexRunTest, RunRecordsTheProjectInTheRegistry) {
  const fs::path repo = workspace("registry");
  write_file(repo / "main.go", "package main\n\nfunc main() {}\n");
  IndexOptions options;
  options.root = repo;
  options.name = "demo";
  ASSERT_TRUE(run_recorded(options).result);
  const std::string registry = read_file(home_ / "projects.json");
  EXPECT_NE(registry.find("\"name\": \"demo\""), std::string::npos) << registry;
  EXPECT_NE(registry.find("\"root_path\": \"" + repo.string() + "\""), std::string::npos) << registry;
}

// Files replayed from the parse-fact cache must leave exactly the rows a
// fresh extraction leaves.
TEST_F(IndexRunTest, ReplayedFactsEqualFreshExtraction) {
  const fs::path repo = workspace("replay");
  make_two_commit_repo(repo);
  const auto dump = [&](const fs::path& root) {
    const std::int64_t id = project_id(root);
    store::Store store = open_store();
    std::string out;
    for (const char* sql :
         {"SELECT path, language, content_hash, package_id, line_count FROM files WHERE project_id = ? ORDER BY 1",
          "SELECT id, package_id, object_path, name, kind, signature_structured, doc, body_hash, token_hash "
          "FROM symbols WHERE project_id = ? ORDER BY 1",
          "SELECT * EXCLUDE (project_id) FROM raw_calls WHERE project_id = ? ORDER BY ALL",
          "SELECT * EXCLUDE (project_id) FROM local_symbol_metrics WHERE project_id = ? ORDER BY ALL",
          "SELECT * EXCLUDE (project_id) FROM code_regions WHERE project_id = ? ORDER BY ALL",
          "SELECT * EXCLUDE (project_id) FROM symbol_ranges WHERE project_id = ? ORDER BY ALL",
          "SELECT * EXCLUDE (project_id) FROM field_uses WHERE project_id = ? ORDER BY ALL",
          "SELECT * EXCLUDE (project_id) FROM packages WHERE project_id = ? ORDER BY ALL"}) {
      out += std::string("# ") + sql + "\n";
      out += rows_text(store, sql, id);
    }
    return out;
  };

  IndexOptions options;
  options.root = repo;
  ASSERT_TRUE(run_recorded(options).result);
  const std::string fresh = dump(repo);
  const std::int64_t cached = count("SELECT COUNT(*) FROM parse_cache");

  // A new exclude value changes the digest without changing any file, so
  // the second run replays every file from the cache.
  options.exclude = {"no-such-folder"};
  ASSERT_TRUE(run_recorded(options).result);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parse_cache"), cached);
  EXPECT_EQ(dump(repo), fresh);
}

TEST_F(IndexRunTest, WorkspaceWithoutSourcesFailsAndLeavesNoLock) {
  const fs::path empty = workspace("empty");
  write_file(empty / "README.md", "# nothing to index\n");
  write_file(empty / "vendor/lib.go", "package lib\n");
  const fs::path missing = empty / "does-not-exist";

  for (const fs::path& root : {empty, missing}) {
    SCOPED_TRACE(root.string());
    IndexOptions options;
    options.root = root;
    RecordedRun run = run_recorded(options);
    ASSERT_FALSE(run.result);
    ASSERT_TRUE(run.result.error().is<IndexError::EmptyWorkspace>());
    EXPECT_EQ(run.result.error().user_message(),
              "No supported code files were found in this folder. Unsupported files are skipped automatically, but "
              "tavro needs at least one supported source file to index a project.");
    const store::ProjectIndexStatus state = status(root);
    EXPECT_EQ(state.index_state, "failed");
    EXPECT_EQ(state.index_error, run.result.error().user_message());
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_locks"), 0);
  }
}

TEST_F(IndexRunTest, ForeignLiveLockIsRefused) {
  const fs::path repo = workspace("locked");
  write_file(repo / "main.go", "package main\n\nfunc main() {}\n");
  {
    store::Store store = open_store();
    auto id = store.ensure_project(repo.filename().string(), repo);
    ASSERT_TRUE(id);
    // Process 1 is always alive and never this test.
    auto inserted = store.session().execute(
        "INSERT INTO project_locks(project_id, pid, acquired_at) VALUES ($1, 1, 1700000000)", {*id});
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  IndexOptions options;
  options.root = repo;
  RecordedRun run = run_recorded(options);
  ASSERT_FALSE(run.result);
  const auto* running = run.result.error().get<IndexError::AlreadyRunning>();
  ASSERT_NE(running, nullptr) << run.result.error().display();
  EXPECT_EQ(running->pid, 1);
  EXPECT_EQ(running->acquired_at, 1700000000);
  EXPECT_EQ(run.result.error().user_message(),
            "Another indexing run is already in progress for this project. Wait for it to finish, or try again in "
            "a moment.");
  // The holder's lock stays; this run never owned it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_locks WHERE pid = 1"), 1);
}

class BusyStoreTest : public IndexRunTest {
 protected:
  void TearDown() override {
    busy_store_give_up_seconds = 30;
    IndexRunTest::TearDown();
  }
};

TEST_F(BusyStoreTest, WaitsOnceThenGivesUp) {
  const fs::path repo = workspace("busy");
  write_file(repo / "main.go", "package main\n\nfunc main() {}\n");
  busy_store_give_up_seconds = 1;
  store::Store holder = open_store();

  IndexOptions options;
  options.root = repo;
  const auto started = std::chrono::steady_clock::now();
  RecordedRun run = run_recorded(options);
  const auto waited = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().is<IndexError::IndexBusy>()) << run.result.error().display();
  EXPECT_EQ(run.result.error().user_message(),
            "The tavro index is still in use by another tavro operation or window. Wait a moment and try again.");
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(10));
  ASSERT_EQ(run.events.size(), 2u);
  ASSERT_TRUE(run.events[0].is<IndexEvent::Phase>());
  EXPECT_EQ(run.events[0].get<IndexEvent::Phase>()->title, "Waiting for local index");
  ASSERT_TRUE(run.events[1].is<IndexEvent::Status>());
  EXPECT_EQ(run.events[1].get<IndexEvent::Status>()->text, "Waiting for local index");
}

TEST_F(BusyStoreTest, ProceedsOnceTheStoreIsFree) {
  const fs::path repo = workspace("freed");
  write_file(repo / "main.go", "package main\n\nfunc main() {}\n");
  auto holder = std::make_unique<store::Store>(open_store());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    holder.reset();
  });
  IndexOptions options;
  options.root = repo;
  RecordedRun run = run_recorded(options);
  releaser.join();
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(run.all<IndexEvent::Phase>().front().title, "Waiting for local index");
  std::size_t waiting = 0;
  for (const auto& phase : run.all<IndexEvent::Phase>()) waiting += phase.title == "Waiting for local index";
  EXPECT_EQ(waiting, 1u);
}

TEST_F(BusyStoreTest, CancelWhileWaitingTouchesNothing) {
  const fs::path repo = workspace("waitcancel");
  write_file(repo / "main.go", "package main\n\nfunc main() {}\n");
  store::Store holder = open_store();
  IndexOptions options;
  options.root = repo;
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<IndexEvent> events;
  auto result = run_index_with_events(options, [&](IndexEvent event) {
    options.cancel->store(true);
    events.push_back(std::move(event));
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<IndexError::Cancelled>());
  EXPECT_EQ(events.size(), 2u);
  auto registered = holder.project_id_for(repo);
  ASSERT_TRUE(registered);
  EXPECT_FALSE(registered->has_value());
}

fs::path seventy_go_files(const fs::path& root) {
  for (int i = 0; i < 70; ++i) {
    write_file(root / "pkg" / ("f" + std::to_string(i) + ".go"),
               "package pkg\n\nfunc F" + std::to_string(i) + "() int { return " + std::to_string(i) + " }\n");
  }
  return root;
}

TEST_F(IndexRunTest, BatchesFollowTheBatchSize) {
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::uint32_t> done;
  };
  const std::vector<Case> cases = {
      {nullptr, {32, 64, 70, 70}},
      {"+50", {50, 70, 70}},
      {"0", {32, 64, 70, 70}},
      {" 50", {32, 64, 70, 70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) {
      setenv("TAVRO_INDEX_BATCH_FILES", c.env, 1);
    } else {
      unsetenv("TAVRO_INDEX_BATCH_FILES");
    }
    IndexOptions options;
    options.root = seventy_go_files(workspace("batch"));
    RecordedRun run = run_recorded(options);
    ASSERT_TRUE(run.result) << run.result.error().display();
    std::vector<std::uint32_t> done;
    for (const auto& progress : run.all<IndexEvent::ParseProgress>()) {
      EXPECT_EQ(progress.total, 70u);
      EXPECT_EQ(progress.language, "go");
      done.push_back(progress.done);
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(run.result->files, 70u);
  }
}

TEST_F(IndexRunTest, CancelAfterFirstBatchInterruptsAndReleasesTheLock) {
  const fs::path root = seventy_go_files(workspace("cancel"));
  IndexOptions options;
  options.root = root;
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<IndexEvent> events;
  std::uint32_t reported = 0;
  auto result = run_index_with_events(options, [&](IndexEvent event) {
    if (const auto* progress = event.get<IndexEvent::ParseProgress>()) {
      options.cancel->store(true);
      reported = progress->done;
    }
    events.push_back(std::move(event));
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<IndexError::Cancelled>());
  const store::ProjectIndexStatus state = status(root);
  EXPECT_EQ(state.index_state, "interrupted");
  EXPECT_EQ(state.index_error, "Indexing was cancelled before it finished.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_locks"), 0);
  // Progress is reported once batches commit: what it reported stays.
  EXPECT_GE(reported, 32u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), reported);
}

TEST_F(IndexRunTest, CancelDuringHistoricalQualityInterruptsAndTheNextRunCompletes) {
  const fs::path repo = workspace("quality-cancel");
  make_two_commit_repo(repo);
  IndexOptions options;
  options.root = repo;
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  auto result = run_index_with_events(options, [&](IndexEvent event) {
    if (event.is<IndexEvent::HistoryProgress>()) options.cancel->store(true);
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<IndexError::Cancelled>());
  EXPECT_EQ(status(repo).index_state, "interrupted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM temporal_parse_units WHERE status <> 'pending'"), 0);

  options.cancel->store(false);
  auto again = run_index_with_events(options, [](IndexEvent) {});
  ASSERT_TRUE(again);
  EXPECT_EQ(status(repo).index_state, "ready");
  EXPECT_EQ(count("SELECT COUNT(*) FROM temporal_parse_units WHERE status = 'pending'"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM temporal_symbol_intervals WHERE symbol_origin_id = symbol_id + 1000000000"),
            0);
}

TEST_F(IndexRunTest, HistoricalQualityProgressCountsSkippedAndParsedUnits) {
  // 25 pending units: 5 Rust files gone at HEAD (their language is not
  // indexed) and 20 Python files.
  const fs::path repo = workspace("quality-progress");
  git(repo, "init -q -b main");
  for (int i = 0; i < 5; ++i) write_file(repo / ("r" + std::to_string(i) + ".rs"), "fn r() {}\n");
  for (int i = 0; i < 20; ++i) {
    write_file(repo / ("p" + std::to_string(i) + ".py"), "def p" + std::to_string(i) + "():\n    return 1\n");
  }
  git(repo, "add -A");
  git(repo, "commit -q -m first");
  git(repo, "rm -q r0.rs r1.rs r2.rs r3.rs r4.rs");
  git(repo, "commit -q -m second");
  IndexOptions options;
  options.root = repo;
  const RecordedRun run = run_recorded(options);
  ASSERT_TRUE(run.result) << run.result.error().display();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  for (const auto& event : run.all<IndexEvent::HistoryProgress>()) progress.emplace_back(event.done, event.total);
  // Every tenth unit, then the last one as each item finishes and once more
  // when the batch is stored.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {0, 25}, {10, 25}, {20, 25}, {25, 25}, {25, 25}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM temporal_parse_units WHERE status = 'skipped' AND language = 'rust'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM temporal_parse_units WHERE status = 'done' AND language = 'python'"), 20);
  EXPECT_EQ(run.result->historical_quality_parse_units, 20u);
}

TEST_F(IndexRunTest, UnreadableFileAdvancesProgressButIsNotIndexed) {
  const fs::path root = workspace("binary");
  write_file(root / "good.go", "package good\n\nfunc Good() {}\n");
  write_file(root / "bad.go", std::string("package bad\n\x80\xff\n", 15));
  IndexOptions options;
  options.root = root;
  RecordedRun run = run_recorded(options);
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(run.result->files, 1u);
  const auto progress = run.all<IndexEvent::ParseProgress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().done, 2u);
}

// A name that is not valid UTF-8 is indexed under its replaced text, and the
// freshness digest covers the file like the index does: an edit to it makes
// the next run re-index, outside git and inside a dirty checkout. The second
// name reads "_test.go" only once its bad byte is replaced; by its name the
// file is not a test, so the index keeps it and the digest must see it.
TEST_F(IndexRunTest, FilesWhoseNamesAreNotUtf8AreIndexedUnderTheReplacedName) {
  for (const bool with_git : {false, true}) {
    const fs::path root = workspace(with_git ? "badname-git" : "badname");
    write_file(root / "good.go", "package p\n\nfunc Good() {}\n");
    write_file(root / std::string("b\xff.go"), "package p\n\nfunc Bad() {}\n");
    write_file(root / std::string("c\xfe_test.go"), "package p\n\nfunc Tested() {}\n");
    if (with_git) {
      git(root, "init -q -b main");
      git(root, "add -A");
      git(root, "commit -q -m one");
    }
    IndexOptions options;
    options.root = root;
    RecordedRun run = run_recorded(options);
    ASSERT_TRUE(run.result) << run.result.error().display();
    EXPECT_EQ(run.result->files, 3u) << with_git;
    const std::int64_t id = project_id(root);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE project_id = $1 AND path = $2",
                    {id, (root / "b\uFFFD.go").string()}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM symbols WHERE project_id = $1 AND name IN ('Bad', 'Tested')", {id}), 2);

    for (const char* name : {"b\xff.go", "c\xfe_test.go"}) {
      RecordedRun unchanged = run_recorded(options);
      ASSERT_TRUE(unchanged.result);
      EXPECT_TRUE(unchanged.result->reused_existing) << name;
      write_file(root / name, "package p\n\nfunc Edited() {}\n\nfunc More() {}\n");
      RecordedRun edited = run_recorded(options);
      ASSERT_TRUE(edited.result) << edited.result.error().display();
      EXPECT_FALSE(edited.result->reused_existing) << name << " with git " << with_git;
    }
  }
}

TEST_F(IndexRunTest, OutsideGitTheRunCountsNoCommits) {
  const fs::path root = workspace("nogit");
  write_file(root / "main.py", "def main():\n    return 1\n");
  IndexOptions options;
  options.root = root;
  RecordedRun run = run_recorded(options);
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_TRUE(contains(run.lines(), "      1 files"));
  EXPECT_EQ(status(root).index_state, "ready");
}

// The store is reopened after the git history and historical quality steps
// only when there was history to materialise; after the scores always.
TEST_F(IndexRunTest, TheStoreIsReopenedAfterHistoryStepsOnlyWhenThereIsHistory) {
  const struct {
    const char* name;
    bool git;
    std::size_t after_history;  // and after historical quality
  } cases[] = {{"in a git repository", true, 1}, {"outside git", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = workspace("refresh");
    if (c.git) {
      make_two_commit_repo(root);
    } else {
      write_file(root / "main.py", "def main():\n    return 1\n");
    }
    IndexOptions options;
    options.root = root;
    std::string text;
    RecordedRun run = run_with_log(options, spdlog::level::info, text);
    ASSERT_TRUE(run.result) << run.result.error().display();
    const auto times = [&](const std::string& phase) {
      const std::string line = "store connection refreshed after heavy phase phase=" + phase + " ";
      std::size_t n = 0;
      for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(times("temporal materialize"), c.after_history) << text;
    EXPECT_EQ(times("enrichment"), 1u) << text;
    EXPECT_EQ(times("historical quality"), c.after_history) << text;
  }
}

// The scan indexes sources in git-ignored folders, so their edits must be
// picked up on a clean checkout.
TEST_F(IndexRunTest, EditsInGitIgnoredFoldersAreIndexed) {
  const fs::path repo = workspace("ignoredgen");
  write_file(repo / ".gitignore", "gen/\n");
  write_file(repo / "main.go", "package main\n\nfunc main() {}\n");
  write_file(repo / "gen/x.go", "package gen\n\nfunc First() {}\n");
  git(repo, "init -q -b main");
  git(repo, "add -A");
  git(repo, "commit -q -m first");
  IndexOptions options;
  options.root = repo;
  ASSERT_TRUE(run_recorded(options).result);
  EXPECT_EQ(count("SELECT COUNT(*) FROM symbols WHERE name = 'First'"), 1);

  write_file(repo / "gen/x.go", "package gen\n\nfunc First() {}\n\nfunc Second() {}\n");
  RecordedRun edited = run_recorded(options);
  ASSERT_TRUE(edited.result) << edited.result.error().display();
  EXPECT_FALSE(edited.result->reused_existing);
  EXPECT_EQ(count("SELECT COUNT(*) FROM symbols WHERE name = 'Second'"), 1);
  EXPECT_TRUE(run_recorded(options).result->reused_existing);
}

// Ignore-file lines (after a byte order mark) and --exclude values match as
// substrings; the built-in names only as whole components.
TEST_F(IndexRunTest, UserExclusionsMatchSubstringsOfThePath) {
  const fs::path root = workspace("excludes");
  write_file(root / ".tavroignore", "\xEF\xBB\xBF_gen\n_gen\n");
  for (const char* file : {"main.go", "src/distance.go", "api/user.pb.go", "internal/api_gen/x.go", "dist/d.go"}) {
    write_file(root / file, "package p\n\nfunc F() {}\n");
  }
  write_file(root / "tools/gen_schema.py", "def f():\n    pass\n");
  IndexOptions options;
  options.root = root;
  options.exclude = {".pb.go", "tools/", ".pb.go", "dist"};
  RecordedRun run = run_recorded(options);
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(run.result->languages_indexed, (std::vector<std::string>{"go"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path LIKE '%main.go' OR path LIKE '%src/distance.go'"), 2);
  // Every pattern is recorded once per source: the 14 built-in names, the
  // file's line and three distinct values given on the command line.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignores"), 18);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignores WHERE pattern = 'dist'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignores WHERE pattern = '_gen' AND source = 'project'"), 1);
}

}  // namespace
}  // namespace tavro::cli::testing
