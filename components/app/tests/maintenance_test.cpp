/*
 * Checks how the project registry file and the store are kept in step: the start-up check, the
 * recreation of a damaged store, and removing, touching and loading projects. Most tests write a
 * registry, put the store into some state through raw SQL or file bytes, call one library function
 * and then read both sides back. The store is opened afresh for each helper call and closed again,
 * because a handle still open makes a rebuild refuse. Two tests start this same binary again as a
 * child that rebuilds in a loop, kill it, and check what is left on disk.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "tavro/store/db.hpp"
#include "tavro/app/registry.hpp"
#include "tavro/testing/home.hpp"

namespace fs = std::filesystem;
using namespace tavro::app;
using tavro::store::Store;

namespace {

// An optional helper program that can hold the store open from another process. The test using it
// leaves that part out when the program has not been built.
const fs::path kTool = fs::path(TAVRO_BINARY_DIR) / "tools" / "tavro-sql" / "tavro-sql";

// Reads the raw bytes, so two results can be compared to show that a file was not rewritten. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives each test its own temporary home, so no registry or store carries over from one test to
// the next.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_home_.emplace("maint");
    home_ = temp_home_->home();
  }
  void TearDown() override { temp_home_.reset(); }
  fs::path db() const { return home_ / "data" / "storepool.bin"; }

  // Opens the store, runs the script and closes the store again on return. A failed ASSERT leaves
  // only this helper; the calling test goes on with the failure recorded.
  void sql(const std::string& text) {
    auto s = Store::open_default();
    ASSERT_TRUE(s) << s.error().display();
    auto r = s->session().run_script(text);
    ASSERT_TRUE(r) << r.error().detail();
  }
  // One statement with its values bound.
  void sql(const std::string& text, const tavro::store::Params& params) {
    auto s = Store::open_default();
    ASSERT_TRUE(s) << s.error().display();
    auto r = s->session().execute(text, params);
    ASSERT_TRUE(r) << r.error().detail();
  }
  std::map<std::string, std::int64_t> store_ids() {
    auto s = Store::open_default();
    // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has a result. The explicit returns take its place.
    EXPECT_TRUE(s);
    std::map<std::string, std::int64_t> out;
    if (!s) return out;
    auto rows = s->list_projects();
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& row : *rows) out[row.root_path] = row.id;
    return out;
  }
  // Replaces the whole registry, so each call states the complete list.
  void registry(const std::vector<ProjectEntry>& entries) { ASSERT_TRUE(write_project_registry(entries)); }

  std::optional<tavro::testing::TempHome> temp_home_;
  fs::path home_;
};

TEST_F(MaintenanceTest, StartUpCheckRegistersWhatTheStoreLacks) {
  // No database file: created, both entries registered and written back with ids.
  registry({{"a", "/w/a", 0, 0}, {"b", "/w/b", 0, 5}});
  auto created = rebuild_store_if_needed();
  ASSERT_TRUE(created) << created.error().display();
  // The result has two levels: an error means the check failed, and an empty optional means the
  // store needed nothing. A list, even an empty one, means projects were registered or the store
  // was recreated.
  ASSERT_TRUE(*created);
  ASSERT_EQ((*created)->size(), 2U);
  auto ids = store_ids();
  EXPECT_EQ(ids.size(), 2U);
  // The entries were written with id 0 and now carry the store's ids. at() throws for a root the
  // store lacks, which fails the test too.
  for (const auto& e : load_project_registry()) EXPECT_EQ(e.id, ids.at(e.root_path.string()));

  // A trailing separator in the registry still finds the store's row.
  registry({{"a", "/w/a/", 0, 0}, {"b", "/w/b", 0, 5}});
  auto same = rebuild_store_if_needed();
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // A third entry: all are registered again, the present ones keep their ids.
  registry({{"a", "/w/a", 0, 0}, {"b", "/w/b", 0, 5}, {"c", "/w/c", 0, 0}});
  auto more = rebuild_store_if_needed();
  ASSERT_TRUE(more && *more);
  EXPECT_EQ((*more)->size(), 3U);
  auto after = store_ids();
  // The registry was just written with zero ids again, so the old ids can only have been found
  // through the root path.
  EXPECT_EQ(after.at("/w/a"), ids.at("/w/a"));
  EXPECT_EQ(after.at("/w/b"), ids.at("/w/b"));
  EXPECT_EQ(after.size(), 3U);

  // An empty registry leaves an intact store with projects alone.
  registry({});
  auto none = rebuild_store_if_needed();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(store_ids().size(), 3U);
}

TEST_F(MaintenanceTest, DamagedOrForeignStoresAreRecreatedFromTheRegistry) {
  // Another schema version: recreated, every registry project returned.
  registry({{"a", "/w/a", 0, 0}});
  // There is no store file yet, so this call creates one with the current schema. The row x exists
  // only in the store and shows whether the store was really recreated.
  sql("INSERT INTO projects(name, root_path) VALUES ('x', '/w/x')");
  sql("UPDATE app_settings SET value = '1' WHERE key = 'schema_version'");
  auto rebuilt = rebuild_store_if_needed();
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  ASSERT_TRUE(*rebuilt);
  // Only a comes back. x was not in the registry and is lost with the old file.
  ASSERT_EQ((*rebuilt)->size(), 1U);
  EXPECT_EQ(store_ids().size(), 1U);

  // Garbage in the file with an empty registry: an empty list, a usable store.
  registry({});
  std::ofstream(db(), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  // A log lying next to the broken file has to go with it, since it does not belong to the newly
  // created store.
  std::ofstream(fs::path(db().string() + ".wal")) << "x";
  auto empty = rebuild_store_if_needed();
  ASSERT_TRUE(empty) << empty.error().display();
  ASSERT_TRUE(*empty);
  EXPECT_TRUE((*empty)->empty());
  EXPECT_FALSE(fs::exists(db().string() + ".wal"));
  EXPECT_TRUE(store_ids().empty());
  auto s = Store::open_default();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->get_setting("schema_version"), std::to_string(tavro::store::SCHEMA_VERSION));
}

TEST_F(MaintenanceTest, HeldStoreIsNeverRecreated) {
  registry({{"a", "/w/a", 0, 0}});
  sql("INSERT INTO projects(name, root_path) VALUES ('x', '/w/x')");
  // Taken while no handle is open. The comparison at the end shows that none of the refused
  // rebuilds touched the file.
  const std::string before = slurp(db());
  {
    // Held in this process.
    auto held = Store::open_default();
    ASSERT_TRUE(held);
    // The registry lists a project the store lacks, so this check would have work to do if the
    // store were free. It has to report the error rather than recreate the store.
    auto check = rebuild_store_if_needed();
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().is<AppError::Store>());
    auto direct = Store::rebuild_default();
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().is_database_busy());
  }
  if (fs::exists(kTool)) {
    // Held by another process: the recreation itself refuses, nothing is deleted.
    const pid_t child = fork();
    if (child == 0) {
      // The argument list ends with a typed null pointer, because a variadic call does not convert
      // a plain null constant to char*.
      execl(kTool.c_str(), kTool.c_str(), "--hold", "5", "SELECT 1", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and buffered output the child
      // inherited from the test process.
      _exit(127);
    }
    // Gives the child time to start and take the store; without the pause the calls below could
    // run before it is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto direct = Store::rebuild_default();
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().is_database_busy()) << direct.error().display();
    auto check = rebuild_store_if_needed();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().display().rfind("store: ", 0), 0U);
    // The child is killed and reaped before the file is read, so its hold on the store has ended
    // by the checks below.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(slurp(db()), before);
  // Still only x: the refused checks did not register a either.
  EXPECT_EQ(store_ids().size(), 1U);
}

// Started by RebuildCutShortLeavesUsableFiles as its child: rebuilds the store
// from the registry over and over until it is killed.
TEST(RebuildChild, RebuildsUntilKilled) {
  // An ordinary run of the whole binary skips this test; without the guard it would never end.
  if (!std::getenv("TAVRO_TEST_REBUILD_CHILD")) GTEST_SKIP() << "runs only as the child of a rebuild test";
  // Results are ignored, since only the state left by the kill matters.
  for (;;) (void)rebuild_store_from_registry();
}

// A rebuild killed at any point (removing the files, creating the schema,
// registering the projects) leaves a store that `tavro` opens and a registry
// that parses.
TEST_F(MaintenanceTest, RebuildCutShortLeavesUsableFiles) {
  const fs::path tavro = fs::path(TAVRO_BINARY_DIR) / "programs" / "tavro" / "tavro";
  if (!fs::exists(tavro)) GTEST_SKIP() << "tavro is not built";
  std::vector<ProjectEntry> entries;
  // Twenty projects make the registering step longer, so more of the kills can land inside it.
  for (int i = 0; i < 20; ++i) entries.push_back({"p" + std::to_string(i), "/w/p" + std::to_string(i), 0, 0});
  registry(entries);
  sql("INSERT INTO projects(name, root_path) VALUES ('p0', '/w/p0')");
  // Resolves the path of the running test binary, which is started again as the child.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=RebuildChild.RebuildsUntilKilled";
  std::vector<std::string> env_text{"TAVRO_TEST_REBUILD_CHILD=1"};
  // execle replaces the whole environment, so the current one is copied behind the added variable.
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  // The pointers are taken only after env_text has stopped growing. A later push_back could move
  // the strings and leave the pointers dangling. The list has to end with a null pointer.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // The delays spread the kill over different stages of the rebuild. Nothing is reset in between,
  // so each round starts from whatever the previous kill left behind.
  for (const int delay_ms : {40, 80, 120, 160, 220, 280, 350, 450, 600}) {
    const pid_t child = fork();
    if (child == 0) {
      execle(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr), env.data());
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // SIGKILL cannot be caught, so the child gets no chance to clean up. waitpid then makes sure
    // it is gone before the store is opened again.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const fs::path said = home_ / "status.err";
    const std::string status =
        "cd '" + home_.string() + "' && '" + tavro.string() + "' status >/dev/null 2>'" + said.string() + "'";
    // The program's standard error goes to a file so that a failure can show what it said.
    EXPECT_EQ(std::system(status.c_str()), 0) << "killed after " << delay_ms << " ms: " << slurp(said);
    const auto path = project_registry_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(parse_registry(slurp(*path))) << "killed after " << delay_ms << " ms";
  }
}

// The kill lands the moment the store file appears under its name: a rebuild
// that let the engine create the file in place is caught before the engine
// wrote its headers, which left a file nothing could open.
TEST_F(MaintenanceTest, RebuildKilledAsTheStoreFileAppearsLeavesAnOpenableStore) {
  registry({{"a", "/w/a", 0, 0}, {"b", "/w/b", 0, 0}});
  // The watch below needs an existing directory, so the store is created first. The temporary
  // handle is closed at the end of the statement and does not block the child.
  ASSERT_TRUE(Store::open_default());
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=RebuildChild.RebuildsUntilKilled";
  std::vector<std::string> env_text{"TAVRO_TEST_REBUILD_CHILD=1"};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  for (int round = 0; round < 8; ++round) {
    // Set up before the fork, as the file could otherwise appear before anyone was watching. The
    // close-on-exec flag keeps the descriptor out of the restarted binary.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // IN_CREATE reports a file created in place and IN_MOVED_TO one renamed into place, so the
    // kill is triggered whichever way the store appears.
    ASSERT_GE(inotify_add_watch(watch, db().parent_path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const pid_t child = fork();
    if (child == 0) {
      execle(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr), env.data());
      _exit(127);
    }
    bool seen = false;
    // Aligned because the bytes are read below through an inotify_event pointer.
    alignas(inotify_event) char buffer[4096];
    // Ends when the name is seen, when 20 seconds pass without an event, or when poll fails; the
    // last two leave seen false and fail the round.
    for (pollfd wait{watch, POLLIN, 0}; !seen && poll(&wait, 1, 20000) > 0;) {
      const ssize_t got = read(watch, buffer, sizeof buffer);
      // One read can return several events, each a fixed header followed by len bytes of name, so
      // the step differs from event to event. A failed read gives -1 and the loop does not run.
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The name is padded with null bytes, and building a string from it stops at the first
        // one. The full name is compared, so a companion such as the .wal file does not trigger
        // the kill.
        if (event->len > 0 && std::string(event->name) == db().filename().string()) seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(watch);
    // Comes after the child has been reaped and the watch closed, because a failed ASSERT leaves
    // the test at once.
    ASSERT_TRUE(seen) << "round " << round;
    auto opened = Store::open_default();
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().display();
  }
}

TEST_F(MaintenanceTest, RemoveProjectLeavesOtherProjectsRowsAlone) {
  registry({{"a", "/w/a", 0, 0}, {"b", "/w/b", 0, 0}});
  // Project c is in the store but not in the registry, for the second removal below.
  sql("INSERT INTO projects(id, name, root_path) VALUES (1, 'a', '/w/a'), (2, 'b', '/w/b'), (3, 'c', '/w/c')");
  // Project a owns most rows of each table.
  const std::vector<int> owners = {1, 1, 1, 2, 3};
  for (std::size_t n = 1; n <= owners.size(); ++n) {
    const int p = owners[n - 1];
    const std::string id = std::to_string(n);
    // Row n has id n in files and symbols and is the file_id in git_signals. Rows 1 to 3 belong to
    // a, row 4 to b and row 5 to c.
    sql("INSERT INTO files(id, project_id, path, content_hash) VALUES ($1, $2, $3, 'h')", {n, p, "f" + id});
    sql("INSERT INTO symbols(id, project_id, package_id, object_path, name) VALUES ($1, $2, 1, $3, 'n')",
        {n, p, "o" + id});
    sql("INSERT INTO git_signals(file_id, project_id, changes_90d) VALUES ($1, $2, 3)", {n, p});
  }
  // Sums up a project's rows in one table as "count/sum of row hashes". The sum does not depend on
  // row order but changes when a value does, and coalesce makes a project without rows read "0/0".
  // The table name is joined into the text because it cannot be a bound value.
  auto checksum = [&](const std::string& table, int project) {
    auto s = Store::open_default();
    std::string sum;
    auto r = s->session().each_row(
        "SELECT count(*), coalesce(sum(hash(t)), 0) FROM " + table + " t WHERE project_id = $1", {project},
        [&](const tavro::store::Cells& cells) {
          sum = cells.display(0) + "/" + cells.display(1);
          return false;
        });
    EXPECT_TRUE(r) << r.error().detail();
    if (!r) return std::string();
    return sum;
  };
  const std::vector<std::string> tables = {"files", "symbols", "git_signals"};
  std::map<std::string, std::string> kept;
  // Taken before the removal for both projects that are to stay.
  for (const auto& t : tables) kept[t] = checksum(t, 2) + checksum(t, 3);

  ASSERT_TRUE(remove_project("/w/a"));
  for (const auto& t : tables) {
    EXPECT_EQ(checksum(t, 1), "0/0") << t;
    EXPECT_EQ(checksum(t, 2) + checksum(t, 3), kept[t]) << t;
  }
  auto left = load_project_registry();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].root_path, "/w/b");
  EXPECT_EQ(store_ids().count("/w/a"), 0U);

  // Not in the registry: the file stays as it is, the store row still goes.
  const std::string file = slurp(home_ / "projects.json");
  ASSERT_TRUE(remove_project("/w/c"));
  EXPECT_EQ(slurp(home_ / "projects.json"), file);
  EXPECT_EQ(store_ids().count("/w/c"), 0U);
  // substr(2) cuts off the two characters "1/", so the right side is "1/" followed by the hash sum
  // just read. The comparison therefore holds exactly when b still has one file row.
  EXPECT_EQ(checksum("files", 2), "1/" + checksum("files", 2).substr(2));
  EXPECT_EQ(checksum("files", 3), "0/0");
}

TEST_F(MaintenanceTest, TouchAndLoadProjects) {
  registry({{"b", "/w/b", 0, 0}, {"a", "/w/a", 0, 0}});
  sql("INSERT INTO projects(id, name, root_path) VALUES (7, 'z', '/w/z')");
  const std::string file = slurp(home_ / "projects.json");
  ASSERT_TRUE(touch_project("/w/z"));  // not listed: file unchanged, store updated
  EXPECT_EQ(slurp(home_ / "projects.json"), file);
  {
    auto s = Store::open_default();
    auto rows = s->list_projects();
    // Still one row: touching z did not register the two registry projects.
    ASSERT_TRUE(rows && rows->size() == 1U);
    EXPECT_TRUE((*rows)[0].last_opened_at);
    ASSERT_TRUE(s->touch_opened(12345));  // unknown id: no error
  }
  // Passed with a trailing separator, while the registry has the path without one; the entry must
  // still be found.
  ASSERT_TRUE(touch_project("/w/b/"));
  auto listed = load_projects();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].name, "b");  // opened first
  EXPECT_GT(listed[0].last_opened_at, 0);
  // Both entries started with id 0 and had no row in the store, so a positive id shows they were
  // registered along the way.
  EXPECT_GT(listed[0].id, 0);
  EXPECT_GT(listed[1].id, 0);
  const auto ids = store_ids();
  EXPECT_EQ(ids.at("/w/b"), listed[0].id);
  // The registry keeps its order, b then a, so index 1 is a. Its new id has to be in the file and
  // not only in the returned list.
  EXPECT_EQ(load_project_registry()[1].id, listed[1].id);
}

TEST(StoreErrors, BusyTestReadsTheEngineText) {
  using tavro::store::StoreError;
  // Engine errors are judged by their text, ignoring case and word boundaries, so "unlocked"
  // counts as busy because it contains "locked". The other kinds of error are not busy, even when
  // their text says "locked" or the code is EAGAIN.
  const std::vector<std::pair<StoreError, bool>> cases = {
      {StoreError::duckdb("IO Error: Could not set lock on file \"x\": Conflicting lock is held in /bin/x (PID 4)",
                          "IO"),
       true},
      {StoreError::duckdb("database is LOCKED"), true},
      {StoreError::duckdb("the file was unlocked"), true},
      {StoreError::duckdb("Catalog Error: table x does not exist"), false},
      {StoreError::io(EAGAIN), false},
      {StoreError::key_unavailable("locked"), false},
      {StoreError::schema_mismatch(13, 12), false},
  };
  for (const auto& [error, busy] : cases) EXPECT_EQ(error.is_database_busy(), busy) << error.display();
}

TEST(StoreFiles, RemoveStoreFilesTakesBothCompanions) {
  const tavro::testing::TempDir temp("files");
  const fs::path& dir = temp.path();
  for (const char* name : {"storepool.bin", "storepool.duckdb.wal", "storepool.bin.wal", "other.wal"})
    std::ofstream(dir / name) << "x";
  tavro::store::remove_store_files(dir / "storepool.bin");
  // Of the four files only other.wal is left. The two companions are named differently: one
  // replaces the .bin extension with .duckdb.wal, the other appends .wal to the full name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  tavro::store::remove_store_files(dir / "storepool.bin");  // nothing left to remove: silent
}

}  // namespace
