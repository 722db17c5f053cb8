/*
 * Checks how the desktop dashboard orders indexing jobs and project removals, first with scripted
 * jobs and then with real indexing runs. In the scripted half FakeData answers the data calls and
 * Runs plays the indexer, so a job lasts as long as the test wants. The tests queue work on the
 * dashboard, wait through until() or settle(), and then compare tiles, queue and worker log. The
 * other half indexes generated git repositories and checks the store's rows, locks and states,
 * twice with a second program running beside the test.
 */
#include <gtest/gtest.h>
#include "tavro/store/db.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/testing/temp_dir.hpp"
#include "tavro/testing/git.hpp"
#include "tavro/testing/process.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/app/registry.hpp"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;
using cli::IndexError;
using testing::FakeData;
using Clock = std::chrono::steady_clock;

// Polls done() on the calling thread and handles Qt events before each check, so results posted to
// this thread can arrive while the test waits. On timeout it returns false without a last check,
// and the caller decides whether that is a failure.
bool until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // The 10 caps one round of event handling at 10 ms, so a steady stream of events cannot hold
    // off the check.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Runs that go on until their cancel flag is set (or the test lets them
// finish), as a real run stops at its next check.
struct Runs {
  std::mutex mutex;
  std::vector<std::string> started;
  std::atomic<bool> finish{false};
  // Keeps a run looping past its cancel flag until finish is set.
  std::atomic<bool> ignore_cancel{false};

  std::vector<std::string> roots() {
    std::lock_guard lock(mutex);
    return started;
  }
  // The callback holds self by value, so a worker that is still looping keeps this state alive
  // after the fixture has let go of it.
  void install(FakeData& f, const std::shared_ptr<Runs>& self) {
    f.run = [self](const cli::IndexOptions& options, const cli::EventCallback&)
        -> Expected<cli::IndexOutcome, IndexError> {
      {
        // The block frees the lock before the loop; otherwise roots() would hang for as long as
        // the job runs.
        std::lock_guard lock(self->mutex);
        self->started.push_back(options.root.string());
      }
      while (!self->finish && (self->ignore_cancel || !options.cancel->load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Cancel wins over finish: a run let go through finish still reports Cancelled if its flag
      // was raised.
      if (options.cancel->load()) return unexpected(IndexError(IndexError::Cancelled{}));
      return cli::IndexOutcome{};
    };
  }
};

class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    f = std::make_shared<FakeData>();
    f->projects = {{"alpha", "/src/alpha", 1, 0}, {"beta", "/src/beta", 2, 0}, {"gamma", "/src/gamma", 3, 0}};
    runs->install(*f, runs);
    d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  }
  // Releases the scripted runs first, since one that was not cancelled, or ignores its flag, would
  // keep settle() waiting. A removal still in progress is then awaited on its own.
  void TearDown() override {
    runs->finish = true;
    testing::settle(d, std::chrono::seconds(10));
    until([&] { return !d->removal_running; }, std::chrono::seconds(5));
  }
  // Needs the start page: std::get throws if the route holds anything but a StartRoute.
  std::vector<std::string> roots_of_tiles() {
    std::vector<std::string> out;
    for (const auto& t : std::get<StartRoute>(d->route).tiles) out.push_back(t.entry.root_path.string());
    return out;
  }

  std::shared_ptr<FakeData> f;
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  std::shared_ptr<Dashboard> d;
};

// Removes a waiting project, then the running one, then one while nothing runs. The tile and queue
// entries must go inside the call, while the store step shows up later in worker_log().
TEST_F(Projects, ARemovalForgetsTheProjectAtOnceAndRunsOnceNoJobHoldsTheStore) {
  d->start_project_reindex_queue({f->projects[0], f->projects[1]});
  ASSERT_TRUE(until([&] { return runs->roots().size() == 1; }));
  const auto running = d->index_queue.current->cancel;

  // A waiting project, named with a trailing separator: its state, job and
  // tile go at once; the store step waits for the running job.
  d->confirm_delete_now("/src/beta/");
  EXPECT_EQ(roots_of_tiles(), (std::vector<std::string>{"/src/alpha", "/src/gamma"}));
  EXPECT_EQ(d->index_queue.state_of("/src/beta"), nullptr);
  EXPECT_TRUE(d->index_queue.waiting.empty());
  // An absence cannot be polled for, so a removal started too early gets 100 ms to show itself in
  // the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  QCoreApplication::processEvents();
  EXPECT_TRUE(f->worker_log().empty());
  EXPECT_FALSE(running->load());

  // The running project: its job is stopped, then both removals run in order.
  d->confirm_delete_now("/src/alpha");
  EXPECT_TRUE(running->load());
  EXPECT_EQ(roots_of_tiles(), (std::vector<std::string>{"/src/gamma"}));
  ASSERT_TRUE(until([&] { return f->worker_log().size() == 2 && !d->removal_running; }));
  // The log has the paths in order of request and as the caller wrote them, trailing separator
  // included.
  EXPECT_EQ(f->worker_log(), (std::vector<std::string>{"/src/beta/", "/src/alpha"}));
  EXPECT_FALSE(d->index_queue.current.has_value());
  EXPECT_TRUE(d->index_queue.states.empty());
  EXPECT_EQ(runs->roots(), (std::vector<std::string>{"/src/alpha"}));  // beta never started

  // With nothing running the removal starts at once; a job queued meanwhile
  // starts after it.
  d->confirm_delete_now("/src/gamma");
  EXPECT_TRUE(d->removal_running);
  d->start_project_reindex_queue({f->projects[1]});
  ASSERT_TRUE(until([&] { return runs->roots().size() == 2; }));
  // beta's run may begin only after the removal, so once it has started gamma must already be
  // logged.
  EXPECT_EQ(f->worker_log().back(), "/src/gamma");
}

TEST_F(Projects, TheRowActionsAskBeforeRemovingAndOpenNothing) {
  EXPECT_TRUE(testing::click(d, "del-/src/alpha"));
  EXPECT_FALSE(d->is_project());
  EXPECT_EQ(std::get<StartRoute>(d->route).delete_confirmation, "/src/alpha");
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "Remove alpha?"));
  EXPECT_TRUE(drawn.frame.find("confirm-delete-backdrop"));
  // The backdrop keeps clicks from the rows beneath it.
  testing::click_at(d, 5, 200);
  EXPECT_FALSE(d->is_project());
  // A click on the backdrop does not count as Cancel: the question stays open.
  EXPECT_TRUE(std::get<StartRoute>(d->route).delete_confirmation.has_value());

  EXPECT_TRUE(testing::click(d, "confirm-cancel"));
  EXPECT_FALSE(std::get<StartRoute>(d->route).delete_confirmation.has_value());
  EXPECT_EQ(roots_of_tiles().size(), 3u);

  testing::click(d, "del-/src/beta");
  EXPECT_TRUE(testing::click(d, "confirm-delete"));
  EXPECT_FALSE(std::get<StartRoute>(d->route).delete_confirmation.has_value());
  EXPECT_EQ(roots_of_tiles(), (std::vector<std::string>{"/src/alpha", "/src/gamma"}));
  ASSERT_TRUE(until([&] { return f->worker_log().size() == 1; }));
  EXPECT_EQ(f->worker_log()[0], "/src/beta");

  // A stopped job's tile offers retry and remove.
  d->start_project_reindex_queue({f->projects[0]});
  // The scripted run returns Cancelled, and settle() lets that result reach the tile, which then
  // has the rebuild-remove button.
  EXPECT_TRUE(testing::click(d, "rebuild-cancel-/src/alpha"));
  ASSERT_TRUE(testing::settle(d));
  testing::click(d, "rebuild-remove-/src/alpha");
  EXPECT_EQ(std::get<StartRoute>(d->route).delete_confirmation, "/src/alpha");
}

TEST_F(Projects, OpeningAProjectMarksItOpenedOnAWorker) {
  d->open_project(f->projects[2]);
  ASSERT_TRUE(until([&] {
    std::lock_guard lock(f->worker_mutex);
    return f->touched.size() == 1;
  }));
  // The lock inside the polling lambda ended with each check, so that the worker could write;
  // reading here needs its own.
  std::lock_guard lock(f->worker_mutex);
  EXPECT_EQ(f->touched[0], "/src/gamma");
}

TEST_F(Projects, ReturningToStartShowsJobsTheRegistryDoesNotList) {
  d->open_project(f->projects[0]);
  // This root is not in f->projects, so only its job can bring it onto the start page, after the
  // three listed tiles. The scripted run does not end by itself and is still Running there.
  d->start_indexing("/src/new");
  d->return_to_start();
  const auto& tiles = std::get<StartRoute>(d->route).tiles;
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_EQ(tiles[3].entry.root_path, "/src/new");
  ASSERT_TRUE(tiles[3].rebuild.has_value());
  EXPECT_EQ(tiles[3].rebuild->kind, ProjectRebuildState::Kind::Running);
}

// One call must cancel alpha, carry out gamma's waiting removal and leave beta unstarted.
TEST_F(Projects, QuittingStopsTheRunningJobRunsWaitingRemovalsAndStartsNothing) {
  d->start_project_reindex_queue({f->projects[0], f->projects[1]});
  ASSERT_TRUE(until([&] { return runs->roots().size() == 1; }));
  d->confirm_delete_now("/src/gamma");  // waits for the job
  const auto started = Clock::now();
  EXPECT_TRUE(d->stop_background_work(std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(f->worker_log(), (std::vector<std::string>{"/src/gamma"}));
  EXPECT_EQ(runs->roots(), (std::vector<std::string>{"/src/alpha"}));
  d->start_project_reindex_queue({f->projects[2]});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  QCoreApplication::processEvents();
  EXPECT_EQ(runs->roots().size(), 1u);
  EXPECT_FALSE(d->index_queue.current.has_value());
  // Drops the entries that will no longer start, so TearDown's settle() finds no waiting jobs.
  d->index_queue.waiting.clear();
}

TEST_F(Projects, QuittingGivesUpOnAJobThatDoesNotStopInTime) {
  runs->ignore_cancel = true;
  d->start_project_reindex_queue({f->projects[0]});
  ASSERT_TRUE(until([&] { return runs->roots().size() == 1; }));
  const auto started = Clock::now();
  // The run is still looping when the limit passes; finish in TearDown lets it go.
  EXPECT_FALSE(d->stop_background_work(std::chrono::milliseconds(300)));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

// Real runs of the pipeline inside this process.
class ProjectRuns : public tavro::testing::IndexEnvTest {
 protected:
  // Makes a committed repository of n small Go files, 100 to a folder, so n sets how much work a
  // run has. For i = 250 the file is pkg2/f250.go with the function F250.
  fs::path many_files(const char* tag, int n) {
    const fs::path a = workspace(tag);
    tavro::testing::git_shell(a, "init -q -b main");
    for (int i = 0; i < n; ++i)
      tavro::testing::write_file(a / ("pkg" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".go"),
                               "package pkg\n\nfunc F" + std::to_string(i) + "() int { return " +
                                   std::to_string(i) + " }\n");
    tavro::testing::git_shell(a, "add -A");
    tavro::testing::git_shell(a, "commit -q -m files");
    return a;
  }
  // Waits until the project's tile shows real progress.
  static bool until_running(const std::shared_ptr<Dashboard>& d, std::size_t tile) {
    const auto& tiles = std::get<StartRoute>(d->route).tiles;
    return until([&] { return tiles.at(tile).rebuild && tiles.at(tile).rebuild->progress > 0.0f; },
                 std::chrono::seconds(60));
  }
  // Sums over the tables in PROJECT_SCOPED_TABLES, so rows left behind in one of them show up as a
  // total above zero. A query that fails adds nothing.
  std::int64_t rows_of(std::int64_t id) {
    std::int64_t total = 0;
    store::Store s = open_store();
    for (std::string_view table : store::PROJECT_SCOPED_TABLES) {
      auto r = s.session().query_one<std::int64_t>(
          "SELECT count(*) FROM " + std::string(table) + " WHERE project_id = $1", {id});
      if (r && *r) total += **r;
    }
    return total;
  }
};

TEST_F(ProjectRuns, QuitMidBatchLeavesTheProjectInterruptedAndUnlocked) {
  const fs::path a = many_files("quit", 2000);
  setenv("TAVRO_INDEX_BATCH_FILES", "8", 1);
  {
    auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
    d->start_indexing(a);
    ASSERT_TRUE(until_running(d, 0));
    const auto started = Clock::now();
    // True says that the run ended within the limit, so the state read below is final.
    EXPECT_TRUE(d->stop_background_work(std::chrono::seconds(10)));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  }
  const auto st = status(a);
  EXPECT_EQ(st.index_state, "interrupted");
  EXPECT_EQ(st.index_error, "Indexing was cancelled before it finished.");
  EXPECT_EQ(count("SELECT count(*) FROM project_locks"), 0);

  // The next start queues nothing and shows the project as not indexed;
  // adding it again indexes it afresh.
  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  EXPECT_FALSE(d->index_queue.current.has_value());
  // A reference into the route, so the checks after the second run see the updated tile.
  const auto& tiles = std::get<StartRoute>(d->route).tiles;
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_FALSE(tiles[0].rebuild.has_value());
  EXPECT_FALSE(tiles[0].ready);
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "not indexed"));
  d->start_indexing(a);
  ASSERT_TRUE(testing::settle(d));
  ASSERT_TRUE(tiles[0].summary.has_value());
  EXPECT_TRUE(tiles[0].ready);
  EXPECT_EQ(tiles[0].summary->files, 2000u);
}

TEST_F(ProjectRuns, RemovalDuringItsOwnRunOrAnothersLeavesNoRowsAndKeepsTheOther) {
  const fs::path a = many_files("removed", 600);
  const fs::path b = many_files("kept", 600);
  setenv("TAVRO_INDEX_BATCH_FILES", "8", 1);
  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());

  // During A's own run: A is indexed once, then edited throughout so that
  // its second run is a long one.
  d->start_indexing(a);
  ASSERT_TRUE(testing::settle(d));
  // Read while A still exists, because the rows are counted by this id after the removal.
  const std::int64_t a_id = project_id(a);
  // Changes 300 of the 600 files, so the second run cannot pass them over as unchanged.
  for (int i = 0; i < 600; i += 2)
    tavro::testing::write_file(a / ("pkg" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".go"),
                             "package pkg\n\nfunc G" + std::to_string(i) + "() int { return 0 }\n");
  d->start_indexing(a);
  d->start_indexing(b);
  ASSERT_TRUE(until_running(d, 0));
  d->confirm_delete_now(a);
  ASSERT_TRUE(testing::settle(d));
  // settle() covers the jobs and this wait the store step of the removal.
  ASSERT_TRUE(until([&] { return !d->removal_running; }));
  EXPECT_EQ(rows_of(a_id), 0);
  const std::int64_t b_id = project_id(b);
  const std::int64_t b_rows = rows_of(b_id);
  // Without rows for B the later check that they survive would prove nothing.
  EXPECT_GT(b_rows, 0);

  // During B's run, after A was indexed again.
  d->start_indexing(a);
  ASSERT_TRUE(testing::settle(d));
  const std::int64_t a_again = project_id(a);
  EXPECT_GT(rows_of(a_again), 0);
  tavro::testing::write_file(b / "pkg0" / "extra.go", "package pkg\n\nfunc Extra() int { return 1 }\n");
  d->start_indexing(b);
  // Waits for the job only, not for progress: with one new file the run may end before any is
  // seen.
  ASSERT_TRUE(until([&] { return d->index_queue.current.has_value(); }));
  d->confirm_delete_now(a);
  ASSERT_TRUE(testing::settle(d));
  ASSERT_TRUE(until([&] { return !d->removal_running; }));
  EXPECT_EQ(rows_of(a_again), 0);
  // The new file may add rows; A's removal must take none of B's.
  EXPECT_GE(rows_of(b_id), b_rows);
  EXPECT_EQ(status(b).index_state, "ready");

  // After a restart A stays gone.
  auto again = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  const auto& tiles = std::get<StartRoute>(again->route).tiles;
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].entry.root_path, fs::canonical(b));
  // An entry left in the registry could bring A back at a later start.
  EXPECT_EQ(app::load_project_registry().size(), 1u);
}

// The desktop's jobs and a command-line run share one data folder: the
// desktop waits for the store while the other run holds it.
TEST_F(ProjectRuns, JobsQueuedWhileTheCommandLineIndexesAnotherProjectAllEndIndexed) {
  const fs::path a = workspace("conc-a");
  const fs::path b = workspace("conc-b");
  tavro::testing::make_two_commit_repo(a);
  tavro::testing::make_two_commit_repo(b);
  const fs::path c = many_files("conc-c", 1500);
  // run_process() returns only with the child's result, so it gets its own thread while this one
  // keeps handling the dashboard.
  std::thread cli_run([&] {
    tavro::testing::ProcessLaunch launch;
    launch.program = std::string(TAVRO_BINARY_DIR) + "/programs/tavro/tavro";
    launch.args = {"index", c.string()};
    launch.env = {{"TAVRO_HOME", home_.string()}, {"TAVRO_DB_KEY", getenv("TAVRO_DB_KEY")},
                  {"HOME", home_.string()}, {"PATH", getenv("PATH")}, {"TAVRO_DUCKDB_THREADS", "2"}};
    launch.cwd = c;
    const auto result = tavro::testing::run_process(launch);
    EXPECT_EQ(result.status, 0) << result.err;
  });
  // Waiting for this file lets the command-line run reach the store before the dashboard opens it.
  const fs::path pool = home_ / "data/storepool.bin";
  ASSERT_TRUE(until([&] { return fs::exists(pool); }, std::chrono::seconds(30)));
  struct stat before {};
  ::stat(pool.c_str(), &before);

  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  d->start_indexing(a);
  d->start_indexing(b);
  ASSERT_TRUE(testing::settle(d));
  // Joined before the retries, so the other process no longer holds the store by then.
  cli_run.join();
  // A run that gave up on the busy store says so; a retry then succeeds.
  for (const fs::path& root : {a, b}) {
    const auto& tiles = std::get<StartRoute>(d->route).tiles;
    const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                   [&](const ProjectTile& t) { return app::same_root(t.entry.root_path, root); });
    ASSERT_NE(tile, tiles.end());
    // Both ends of the race are accepted: no rebuild state means the job got the store, and
    // otherwise busy is the only allowed reason.
    if (tile->rebuild) {
      EXPECT_EQ(tile->rebuild->status, IndexError(IndexError::IndexBusy{}).user_message());
      d->retry_project_rebuild(root);
      ASSERT_TRUE(testing::settle(d));
    }
  }
  d->return_to_start();
  for (const auto& t : std::get<StartRoute>(d->route).tiles) {
    EXPECT_TRUE(t.ready) << t.entry.name;
    EXPECT_FALSE(t.rebuild.has_value()) << t.entry.name;
  }
  std::vector<std::string> registered;
  for (const auto& e : app::load_project_registry()) registered.push_back(e.root_path.string());
  std::sort(registered.begin(), registered.end());
  std::vector<std::string> want{a.string(), b.string(), c.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(registered, want);
  struct stat after {};
  ::stat(pool.c_str(), &after);
  // The same inode shows that neither process replaced the pool file with a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

std::string logs_in(const fs::path& dir) {
  std::string all;
  // With the error_code overload a missing folder gives an empty loop, so the text is empty until
  // the program has made its logs.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) all += tavro::testing::read_file(e.path());
  return all;
}

// The program itself: SIGTERM while a restored project is being indexed.
TEST_F(ProjectRuns, TheProgramQuitsOnSigtermWithinTheWaitAndLeavesTheRunInterrupted) {
  const fs::path c = many_files("sigterm", 2000);
  // Registered but not in the store: the start-up check restores and queues it.
  ASSERT_TRUE(app::write_project_registry({{"sigterm", c, 0, 0}}));
  const std::string desktop = std::string(TAVRO_BINARY_DIR) + "/programs/tavro-desktop/tavro-desktop";
  // posix_spawn passes on just these strings and nothing else from this process's environment;
  // offscreen lets Qt run without a display.
  std::vector<std::string> env_texts = {"TAVRO_HOME=" + home_.string(), std::string("TAVRO_DB_KEY=") + getenv("TAVRO_DB_KEY"),
                                        "HOME=" + home_.string(), "QT_QPA_PLATFORM=offscreen",
                                        "TAVRO_INDEX_BATCH_FILES=8", "TAVRO_SKIP_CLI_AUTO_INSTALL=1",
                                        "TAVRO_UPDATE_URL=", "TAVRO_DUCKDB_THREADS=2",
                                        std::string("PATH=") + getenv("PATH")};
  // The pointers lead into env_texts, which must not change from here on; the null pointer ends
  // the list.
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(desktop.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, desktop.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Sent once the run has listed the files: a fixed wait after the job's
  // start let a fast machine finish the whole run first.
  const bool started = until([&] { return logs_in(home_ / "logs").find("index scan completed") != std::string::npos; },
                             std::chrono::seconds(30));
  ::kill(pid, SIGTERM);
  const auto sent = Clock::now();
  int exit_status = 0;
  // WNOHANG returns 0 while the child runs, so the loop can stop at 15 s; that is longer than the
  // 10 s allowed below, so a slow quit is still measured.
  while (::waitpid(pid, &exit_status, WNOHANG) == 0 && Clock::now() - sent < std::chrono::seconds(15))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(started);
  ASSERT_TRUE(WIFEXITED(exit_status)) << "still running or killed";
  // The program must handle SIGTERM itself; dying from the signal would make WIFEXITED false.
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
  EXPECT_LT(took, std::chrono::seconds(10));
  const auto st = status(c);
  EXPECT_EQ(st.index_state, "interrupted");
  EXPECT_EQ(st.index_error, "Indexing was cancelled before it finished.");
  EXPECT_EQ(count("SELECT count(*) FROM project_locks"), 0);
}

}  // namespace
}  // namespace tavro::desktop
