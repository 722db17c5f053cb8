// Opening the encrypted store: a new file, what reaches the disk, keys,
// busy files, interrupted creation, refresh and the engine settings.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "schema_sql.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/store/db.hpp"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;
using testing::scalar;
using testing::StoreTest;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Every regular file below `folder` whose bytes contain `needle`.
std::vector<std::string> files_containing(const fs::path& folder, const std::string& needle) {
  std::vector<std::string> hits;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) hits.push_back(entry.path().string());
  }
  return hits;
}

std::size_t file_count(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

TEST_F(StoreTest, NewStoreHasTheWholeSchemaEncryptedInAPrivateFolder) {
  const fs::path nested = home_ / "nested" / "home";
  env_.set("TAVRO_HOME", nested.string());
  auto store = open_store();

  const fs::path file = nested / "data" / "storepool.bin";
  EXPECT_EQ(store.path(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(nested / "data"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  EXPECT_EQ(store.get_setting("schema_version")->value_or("<unset>"), "13");
  auto names = store.table_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 61u);
  EXPECT_TRUE(std::equal(names->begin(), names->end(), EXPECTED_TABLES.begin(),
                         EXPECTED_TABLES.end()));
  EXPECT_EQ(scalar(store, "SELECT encrypted FROM duckdb_databases() WHERE database_name = 'tavro'"),
            "true");
  auto status = store.schema_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, SchemaStatus::Kind::Current);
}

TEST_F(StoreTest, NoStoredTextReachesAnyFileInTheClear) {
  // Built at run time so the text exists nowhere else.
  const std::string marker = "zq-marker-" + std::to_string(::getpid()) + "-Xylophone";
  // A small memory limit makes the engine spill the temporary table to disk.
  env_.set("TAVRO_DUCKDB_MEMORY_LIMIT", "32MB");
  {
    auto store = open_store();
    ASSERT_TRUE(store.set_setting("marker", marker));
    testing::exec(store, "CREATE TEMP TABLE spill AS SELECT $1 || i::VARCHAR || repeat('z', 60) AS s FROM range(1500000) r(i)",
                  {marker});
    EXPECT_GT(file_count(home_), 1u) << "expected a log or spill file next to the database";
    EXPECT_EQ(files_containing(home_, marker), std::vector<std::string>{});
  }
  EXPECT_EQ(files_containing(home_, marker), std::vector<std::string>{});

  {
    auto store = open_store();
    EXPECT_EQ(store.get_setting("marker")->value_or("<unset>"), marker);
  }

  env_.set("TAVRO_DB_KEY", testing::test_key_hex(8));
  auto wrong = Store::open_default();
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<StoreError::DuckDb>());
  EXPECT_EQ(wrong.error().display().rfind("storage: ", 0), 0u) << wrong.error().display();
  EXPECT_EQ(wrong.error().display().find(testing::test_key_hex(8)), std::string::npos);
}

// The write-ahead log and the spill files are as private as the database.
TEST_F(StoreTest, EveryFileOfTheDataFolderIsPrivate) {
  env_.set("TAVRO_DUCKDB_MEMORY_LIMIT", "32MB");
  auto store = open_store();
  ASSERT_TRUE(store.set_setting("k", "v"));
  testing::exec(store, "CREATE TEMP TABLE spill AS SELECT i::VARCHAR || repeat('z', 60) AS s FROM range(1500000) r(i)");
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home_ / "data")) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    } else {
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
      ++files;
    }
  }
  EXPECT_GT(files, 2u) << "expected the database, its log and spill files";

  // A checkpoint empties the log into the database file.
  ASSERT_TRUE(store.checkpoint());
  std::error_code ec;
  const auto log_size = fs::file_size(fs::path(db_path().string() + ".wal"), ec);
  EXPECT_TRUE(ec || log_size == 0) << log_size;
}

// A checkpoint beside the store's connection: reads go on while it runs, a
// write waits for it and lands after it, and the log it leaves holds only
// that write. Dropping an unfinished one waits for it, so a refresh can follow.
TEST_F(StoreTest, BackgroundCheckpointEmptiesTheLogWhileTheConnectionGoesOn) {
  auto store = open_store();
  // Appends smaller than a row group go to the log, not straight to the file.
  testing::exec(store, "CREATE TABLE t(i BIGINT, s VARCHAR)");
  for (int part = 0; part < 3; ++part) {
    testing::exec(store, "INSERT INTO t SELECT i, repeat('x', 100) || i::VARCHAR FROM range($1, $2) r(i)",
                  {part * 100'000, (part + 1) * 100'000});
  }
  const fs::path log = db_path().string() + ".wal";
  // The engine may delete the log once a checkpoint has emptied it.
  const auto log_size = [&] { return fs::exists(log) ? fs::file_size(log) : 0u; };
  const auto log_before = log_size();
  ASSERT_GT(log_before, 10'000'000u);

  auto checkpoint = BackgroundCheckpoint::start(store);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM t"), "300000");
  testing::exec(store, "INSERT INTO t VALUES (-1, 'after')");
  ASSERT_TRUE(checkpoint->finish());
  EXPECT_LT(log_size(), 100'000u);

  {
    auto dropped = BackgroundCheckpoint::start(store);
    ASSERT_TRUE(dropped) << dropped.error().display();
  }
  ASSERT_TRUE(store.refresh_connection());
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM t"), "300001");
  EXPECT_EQ(scalar(store, "SELECT sum(i) FROM t"), "44999849999");
  EXPECT_EQ(scalar(store, "SELECT s FROM t WHERE i = -1"), "after");
}

TEST_F(StoreTest, SecondOpenInTheSameProcessIsBusyUntilTheFirstCloses) {
  auto first = std::make_optional(open_store());
  auto second = Store::open_default();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<StoreError::DuckDb>());
  EXPECT_NE(second.error().detail().find("Could not set lock"), std::string::npos)
      << second.error().detail();

  // A refresh re-attaches the file it already holds.
  ASSERT_TRUE(first->refresh_connection());
  EXPECT_FALSE(Store::open_default());

  first.reset();
  auto third = Store::open_default();
  EXPECT_TRUE(third) << third.error().display();
}

TEST_F(StoreTest, AStoreHeldByAnotherProcessIsBusy) {
  { auto created = open_store(); }
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = Store::open_default();
    const char signal = held ? 'y' : 'n';
    (void)!::write(ready[1], &signal, 1);
    char ignored = 0;
    (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ASSERT_EQ(signal, 'y');

  auto busy = Store::open_default();
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);

  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is<StoreError::DuckDb>());
  EXPECT_NE(busy.error().detail().find("Could not set lock"), std::string::npos)
      << busy.error().detail();
  EXPECT_TRUE(Store::open_default());
}

TEST_F(StoreTest, CreationCutShortIsCompletedByTheNextOpen) {
  // A process dies in the middle of creating the schema of a new file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto key = discover();
    if (!key) ::_exit(2);
    fs::create_directories(db_path().parent_path());
    auto conn = encrypted_connection(db_path(), *key);
    if (!conn) ::_exit(3);
    Session session(*conn->connection);
    (void)session.run_script("BEGIN TRANSACTION");
    (void)session.run_script(schema_sql::kBaseBatch);
    (void)session.run_script(schema_sql::kHistoryBatch);
    ::_exit(0);  // no commit, no close
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(db_path()));

  auto store = open_store();
  EXPECT_EQ(store.get_setting("schema_version")->value_or("<unset>"), "13");
  EXPECT_EQ(store.table_names()->size(), 61u);
}

// A process killed the moment the store's name appears (a first command
// creating the store, stopped with Ctrl+C) must not leave a file under that
// name that no later command can open.
TEST_F(StoreTest, CreationKilledAsTheFileAppearsLeavesAnOpenableStore) {
  fs::create_directories(db_path().parent_path());
  for (int round = 0; round < 6; ++round) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, db_path().parent_path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        remove_store_files(db_path());
        (void)Store::open_default();
      }
    }
    bool seen = false;
    alignas(inotify_event) char buffer[4096];
    for (pollfd wait{watch, POLLIN, 0}; !seen && ::poll(&wait, 1, 20000) > 0;) {
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name) == db_path().filename().string()) seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(watch);
    ASSERT_TRUE(seen) << "round " << round;
    auto opened = Store::open_default();
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().display();
  }
}

TEST_F(StoreTest, RefreshKeepsTheData) {
  auto store = open_store();
  ASSERT_TRUE(store.set_setting("kept", "yes"));
  ASSERT_TRUE(store.refresh_connection());
  EXPECT_EQ(store.get_setting("kept")->value_or("<unset>"), "yes");
  EXPECT_EQ(scalar(store, "SELECT current_database()"), "tavro");

  // A store without a file is left alone: re-attaching would lose its rows.
  auto memory = Store::open(":memory:");
  ASSERT_TRUE(memory) << memory.error().display();
  ASSERT_TRUE(memory->set_setting("kept", "in memory"));
  ASSERT_TRUE(memory->refresh_connection());
  EXPECT_EQ(memory->get_setting("kept")->value_or("<unset>"), "in memory");
}

TEST_F(StoreTest, RefreshWithoutAKeyLeavesTheConnectionInPlace) {
  auto store = open_store();
  env_.set("TAVRO_DB_KEY", "short");
  auto refreshed = store.refresh_connection();
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().is<StoreError::KeyUnavailable>());
  EXPECT_TRUE(store.get_setting("schema_version"));
}

TEST_F(StoreTest, EngineSettingsComeFromTheEnvironment) {
  const unsigned cpus = std::max(1u, platform::available_parallelism());
  const std::string default_threads = std::to_string(std::min(cpus, 4u));
  struct Case {
    const char* threads;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, default_threads}, {" +8 ", "8"},        {"3", "3"},
      {"0", default_threads},     {"-1", default_threads}, {"x", default_threads},
      {"", default_threads},      {"8x", default_threads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads ? c.threads : "<unset>");
    if (c.threads) env_.set("TAVRO_DUCKDB_THREADS", c.threads); else env_.unset("TAVRO_DUCKDB_THREADS");
    {
      auto store = open_store();
      EXPECT_EQ(scalar(store, "SELECT current_setting('threads')"), c.expected);
      EXPECT_EQ(scalar(store, "SELECT current_setting('preserve_insertion_order')"), "false");
    }
    // A store for short reads runs one thread whatever the setting.
    auto short_reads = Store::open_default(EngineThreads::One);
    ASSERT_TRUE(short_reads) << short_reads.error().display();
    EXPECT_EQ(scalar(*short_reads, "SELECT current_setting('threads')"), "1");
  }
  env_.unset("TAVRO_DUCKDB_THREADS");

  // Memory limit: the blank value means the default, an explicit one is used.
  auto limit_with = [&](const char* value) {
    if (value) env_.set("TAVRO_DUCKDB_MEMORY_LIMIT", value); else env_.unset("TAVRO_DUCKDB_MEMORY_LIMIT");
    auto store = open_store();
    return scalar(store, "SELECT current_setting('memory_limit')");
  };
  const std::string by_default = limit_with(nullptr);
  EXPECT_EQ(limit_with("   "), by_default);
  EXPECT_EQ(limit_with(" 3GB "), by_default);
  EXPECT_NE(limit_with("512MB"), by_default);
}

TEST_F(StoreTest, ABadMemoryLimitIsAStorageError) {
  const char* values[] = {"lots", "1GB'; SET threads = 1; --"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    env_.set("TAVRO_DUCKDB_MEMORY_LIMIT", value);
    auto store = Store::open_default();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().display().rfind("storage: ", 0), 0u) << store.error().display();
  }
}

TEST_F(StoreTest, AFileThatIsNotADatabaseIsRefused) {
  fs::create_directories(db_path().parent_path());
  std::ofstream(db_path()) << std::string(8192, 'x');
  auto store = Store::open_default();
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is<StoreError::DuckDb>());
}

}  // namespace
}  // namespace tavro::store
