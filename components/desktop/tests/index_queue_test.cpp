/*
 * Drives the dashboard's index queue from the start screen, first over fake data and then with
 * real runs on temporary repositories. In the fake tests each index run reports its start to a
 * gate and blocks there, so a test can look at the tiles while one job runs and others wait, then
 * release a root with a chosen result. The dashboard learns of progress and results while the
 * event loop is pumped, so the tests alternate between pumping until a condition holds and
 * checking the tiles. A job is recognised by its root together with its cancel flag object, and
 * several tests send messages with an old or foreign flag to check this. The real runs check what
 * ends up in the registry, the store and the file statuses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/testing/temp_dir.hpp"
#include "tavro/testing/git.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/app/registry.hpp"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;
using Kind = ProjectRebuildState::Kind;
using cli::IndexError;

// Expected both directly after a cancel and after the cancelled run has returned its error, so
// both paths must lead to the same sentence.
constexpr const char* kStopped = "Indexing stopped. Retry when you're ready.";

using testing::FakeData;

// Index runs that wait until the test lets them end, with the result it picks.
struct Gate {
  // Guards `started` and `released`. A run reads `results` and `throws` after giving the lock up,
  // so a test sets them before it releases the root.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;  // roots, in order
  std::map<std::string, Expected<cli::IndexOutcome, IndexError>> results;  // by root; default success
  // Roots are only ever added. Once released, a root stays open, and a retry of the same project
  // passes the gate without a second release.
  std::set<std::string> released;
  // Applies to whichever run passes the gate while it is set, not to one root.
  bool throws = false;

  // May be called before the run has started: the run tests `released` before it sleeps, so an
  // early release is not lost. One condition variable serves every root, hence notify_all; a run
  // whose root is not released goes back to waiting.
  void release(const fs::path& root) {
    std::lock_guard lock(mutex);
    released.insert(root.string());
    changed.notify_all();
  }
  std::size_t starts() {
    std::lock_guard lock(mutex);
    return started.size();
  }
  std::vector<std::string> roots() {
    std::lock_guard lock(mutex);
    return started;
  }
  // `self` has to be the gate this is called on. The stored function keeps its own reference, so a
  // run still blocked on a thread has a live mutex and condition variable even if the fixture has
  // moved on to another gate.
  void install(FakeData& f, const std::shared_ptr<Gate>& self) {
    f.run = [self](const cli::IndexOptions& options, const cli::EventCallback& on_event)
        -> Expected<cli::IndexOutcome, IndexError> {
      std::unique_lock lock(self->mutex);
      const std::string root = options.root.string();
      // Recorded before the wait, so starts() == 1 means that a run has begun, not that it has
      // finished.
      self->started.push_back(root);
      self->changed.wait(lock, [&] { return self->released.count(root) > 0; });
      // The callback leads into the dashboard's code, so the lock is dropped first; holding it
      // would block release() and starts() on the test's thread meanwhile.
      lock.unlock();
      // Sent on every run, also on those about to throw or to return an error, so progress
      // precedes each result.
      on_event(cli::IndexEvent::Status{0.5f, "Parsing"});
      if (self->throws) throw std::runtime_error("boom");
      auto it = self->results.find(root);
      if (it != self->results.end()) return it->second;
      return cli::IndexOutcome{};
    };
  }
};

// Gives each test a start screen with three projects whose index runs are held by the gate. Tiles
// are addressed by position: 0 is alpha, 1 is beta, 2 is gamma, and added folders follow from 3.
class IndexQueue : public ::testing::Test {
 protected:
  // Builds everything anew, the gate included, so that results and releases of an earlier round do
  // not leak into the next. The store failure test relies on this when it calls SetUp by hand for
  // each row.
  void SetUp() override {
    f = std::make_shared<FakeData>();
    gate = std::make_shared<Gate>();
    f->projects = {{"alpha", "/src/alpha", 1, 0}, {"beta", "/src/beta", 2, 0}, {"gamma", "/src/gamma", 3, 0}};
    gate->install(*f, gate);
    d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  }
  void TearDown() override {
    // Let every job that is still waiting end, so no thread outlives the fake.
    for (const auto& p : f->projects) gate->release(p.root_path);
    // Roots that tests add on top of the three projects. Releasing a root that never started does
    // no harm, as it only enters the set.
    for (const char* extra : {"/", "/src/new"}) gate->release(extra);
    testing::settle(d, std::chrono::seconds(10));
  }
  // Runs the event loop until `done` holds.
  bool until(const std::function<bool()>& done) {
    // A queue that gets stuck makes this return false after about ten seconds, so the calling
    // ASSERT_TRUE fails instead of the test hanging.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      // Results of the job threads reach the dashboard through this loop, so the condition is
      // tested again after each pass. A plain sleep would leave the tiles as they were.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (done()) return true;
    }
    return false;
  }
  // Looks the tile up again on every call, so callers see the present state. It throws if the
  // dashboard has left the start screen or the position does not exist.
  const ProjectTile& tile(std::size_t i) { return std::get<StartRoute>(d->route).tiles.at(i); }
  // A tile without a rebuild state shows its counts; the placeholder lets a comparison fail with
  // readable text instead of reading an empty optional.
  std::string status(std::size_t i) { return tile(i).rebuild ? tile(i).rebuild->status : "(counts)"; }

  std::shared_ptr<FakeData> f;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<Dashboard> d;
};

// The second job must not start before the first has ended, and each tile must change as its own
// job does.
TEST_F(IndexQueue, JobsRunOneAtATimeInOrderAndReportBack) {
  int redraws = 0;
  d->notify = [&] { ++redraws; };
  d->start_project_reindex_queue({});
  EXPECT_EQ(redraws, 0);  // an empty list neither pumps nor redraws
  EXPECT_FALSE(d->index_queue.current);

  d->start_project_reindex_queue({f->projects[0], f->projects[1]});
  // Two projects queued in one call cause a single redraw, not one per project.
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(status(0), "Starting\u2026");
  EXPECT_EQ(status(1), "Waiting to index");
  ASSERT_TRUE(until([&] { return gate->starts() == 1; }));
  gate->release("/src/alpha");
  // Alpha's release is what lets the queue go on: its result is handled in the loop, and only then
  // does beta get its run.
  ASSERT_TRUE(until([&] { return gate->starts() == 2; }));
  EXPECT_FALSE(tile(0).rebuild.has_value());  // reloaded with its counts
  EXPECT_TRUE(tile(0).ready);
  EXPECT_EQ(status(1), "Starting\u2026");
  gate->release("/src/beta");
  ASSERT_TRUE(testing::settle(d));
  EXPECT_FALSE(tile(1).rebuild.has_value());
  EXPECT_EQ(gate->roots(), (std::vector<std::string>{"/src/alpha", "/src/beta"}));
  // Successful jobs leave no state behind; a leftover entry would keep a tile from showing its
  // counts.
  EXPECT_TRUE(d->index_queue.states.empty());
}

// A chosen folder is resolved to its real path before it is recorded, indexed and named.
TEST_F(IndexQueue, AddedFoldersAreNamedAndAppendedAfterTheOtherTiles) {
  const fs::path real = tavro::testing::make_temp_dir("real");
  const fs::path link = real.parent_path() / (real.filename().string() + "-link");
  fs::create_directory_symlink(real, link);
  struct Case {
    fs::path chosen;
    fs::path root;
    std::string name;
  } cases[] = {{link, fs::canonical(real), fs::canonical(real).filename().string()}, {"/", "/", "/"}};
  for (const auto& c : cases) {
    // Released under the resolved root before the start. If the run were given the link's path
    // instead, it would wait at the gate and settle would not succeed.
    gate->release(c.root);
    d->start_indexing(c.chosen);
    ASSERT_TRUE(testing::settle(d)) << c.chosen;
    const auto& tiles = std::get<StartRoute>(d->route).tiles;
    EXPECT_EQ(tiles.back().entry.root_path, c.root);
    EXPECT_EQ(tiles.back().entry.name, c.name);
    EXPECT_EQ(f->recorded.back(), c.root.string());
  }
  // The three projects of the fixture plus one tile for each of the two cases.
  EXPECT_EQ(std::get<StartRoute>(d->route).tiles.size(), 5u);
  // Removes the link itself, not the directory it points to, which goes in the next step.
  fs::remove(link);
  fs::remove_all(real);
}

// The gate is never opened during this test, so the real run sends no progress of its own and the
// messages below are the only ones that count.
TEST_F(IndexQueue, ProgressRaisesTheBarAndOnlyTheJobsOwnFlagCounts) {
  d->start_project_reindex_queue({f->projects[0]});
  // Messages must carry this very object. The comparison is by pointer and not by the value of the
  // flag, which is false for every job that has not been cancelled.
  const auto flag = d->index_queue.current->cancel;
  const float nan = std::nanf("");
  struct Step {
    float fraction;
    // The bar only rises and stays within 1. After 0.2 a report of 0.1 still shows 0.2, 0.5 raises
    // it, 0.0 changes nothing, 1.5 is cut to 1.0, and neither -1 nor NaN moves it from there.
    float shown;
  } steps[] = {{0.2f, 0.2f}, {0.1f, 0.2f}, {0.5f, 0.5f}, {0.0f, 0.5f}, {1.5f, 1.0f}, {-1.0f, 1.0f}, {nan, 1.0f}};
  int n = 0;
  for (const auto& s : steps) {
    const std::string text = "step " + std::to_string(n++);
    // The root is given with a trailing slash and still has to find the tile of "/src/alpha". The
    // text is replaced on every message, even when the fraction is too low to move the bar.
    d->handle_project_reindex_msg({ProjectReindexMsg::Progress{"/src/alpha/", text, flag, s.fraction}});
    EXPECT_EQ(status(0), text);
    EXPECT_FLOAT_EQ(tile(0).rebuild->progress, s.shown) << text;
    EXPECT_EQ(tile(0).rebuild->kind, Kind::Running);
  }
  // Another object with the same value is another job.
  const auto stranger = std::make_shared<std::atomic<bool>>(false);
  // Root and flag value match the running job, only the object differs. None of the three kinds of
  // message may change the text or end the current job.
  d->handle_project_reindex_msg({ProjectReindexMsg::Progress{"/src/alpha", "late", stranger, 0.9f}});
  d->handle_project_reindex_msg({ProjectReindexMsg::Failed{"/src/alpha", "nope", stranger, false}});
  d->handle_project_reindex_msg({ProjectReindexMsg::Cancelled{"/src/alpha", stranger}});
  // The seven steps are numbered from 0, so the last accepted text is "step 6".
  EXPECT_EQ(status(0), "step 6");
  EXPECT_TRUE(d->index_queue.current.has_value());
}

TEST_F(IndexQueue, CancelStopsWaitingAndRunningJobsAtOnce) {
  d->start_project_reindex_queue({f->projects[0], f->projects[1], f->projects[2]});
  ASSERT_TRUE(until([&] { return gate->starts() == 1; }));
  // Copied before the cancel, so the check below looks at the flag the running job was given, even
  // if the queue changes its own state.
  const auto running = d->index_queue.current->cancel;
  d->cancel_project_rebuild("/src/beta");  // waiting
  d->cancel_project_rebuild("/src/alpha");  // running
  EXPECT_TRUE(running->load());
  // No events are processed between the cancel and these checks: both tiles must change within the
  // call, while alpha's run is still blocked at the gate.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(tile(i).rebuild->kind, Kind::Stopped);
    EXPECT_EQ(status(i), kStopped);
  }
  // The running job notices the flag and fails: shown as stopped; the
  // cancelled waiting job is skipped without a thread; gamma runs next.
  gate->results.emplace("/src/alpha", unexpected(IndexError(IndexError::Cancelled{})));
  gate->release("/src/alpha");
  ASSERT_TRUE(until([&] { return gate->starts() == 2; }));
  // Two starts with gamma as the latest leave no room for beta, whose run was never entered.
  EXPECT_EQ(gate->roots().back(), "/src/gamma");
  EXPECT_EQ(status(0), kStopped);
  EXPECT_EQ(status(1), kStopped);
  EXPECT_EQ(status(2), "Starting\u2026");
  // A stopped or failed tile is not cancelled again.
  const auto stopped = tile(0).rebuild->cancel;
  // Compared by flag object: a second cancel that rebuilt the tile's state would leave a different
  // pointer there.
  d->cancel_project_rebuild("/src/alpha");
  EXPECT_EQ(tile(0).rebuild->cancel, stopped);
}

// The gate has no result for alpha, so its run succeeds although the flag is set. A completed run
// wins over the stopped state, since its counts are valid.
TEST_F(IndexQueue, ARunThatFinishesBeforeSeeingTheCancelShowsItsCounts) {
  d->start_project_reindex_queue({f->projects[0]});
  ASSERT_TRUE(until([&] { return gate->starts() == 1; }));
  d->cancel_project_rebuild("/src/alpha");
  gate->release("/src/alpha");
  ASSERT_TRUE(testing::settle(d));
  EXPECT_FALSE(tile(0).rebuild.has_value());
  EXPECT_TRUE(tile(0).ready);
}

TEST_F(IndexQueue, RetryReplacesTheJobAndTheOldJobsMessagesNoLongerCount) {
  // Alpha is turned away while the queue is being started and never reaches the gate, so the one
  // start awaited below is beta's.
  f->registry_refuses = "/src/alpha";
  d->start_project_reindex_queue({f->projects[0], f->projects[1]});
  // The first could not be recorded: failed at once with the registry
  // sentence; the second still runs.
  EXPECT_EQ(tile(0).rebuild->kind, Kind::Failed);
  EXPECT_EQ(status(0), IndexError(IndexError::ProjectRegistry{}).user_message());
  EXPECT_EQ(status(1), "Starting\u2026");
  ASSERT_TRUE(until([&] { return gate->starts() == 1; }));
  // Kept as the identity of beta's first job, to send a late message in its name after the retry.
  const auto old = d->index_queue.current->cancel;
  gate->results.emplace("/src/beta", unexpected(IndexError(IndexError::IndexBusy{})));
  gate->release("/src/beta");
  ASSERT_TRUE(testing::settle(d));
  EXPECT_EQ(tile(1).rebuild->kind, Kind::Failed);
  EXPECT_EQ(status(1), IndexError(IndexError::IndexBusy{}).user_message());
  EXPECT_EQ(f->rebuilds, 0);  // a busy store is never rebuilt

  // Without this the retry would meet the same IndexBusy result. Beta's root is still released, so
  // the second run ends without another release.
  gate->results.erase("/src/beta");
  d->retry_project_rebuild("/src/beta");
  EXPECT_EQ(status(1), "Starting\u2026");
  // The root is right but the flag belongs to the replaced job, so the failure must not reach the
  // tile of the new one.
  d->handle_project_reindex_msg({ProjectReindexMsg::Failed{"/src/beta", "stale", old, false}});
  EXPECT_EQ(tile(1).rebuild->kind, Kind::Running);
  ASSERT_TRUE(testing::settle(d));
  EXPECT_FALSE(tile(1).rebuild.has_value());
}

TEST_F(IndexQueue, AJobThatThrowsFailsWithTheStoreSentenceAndTheQueueMovesOn) {
  // Holds for beta too, but beta stays blocked at the gate until TearDown. Its start alone shows
  // that an exception in one job does not stop the queue.
  gate->throws = true;
  d->start_project_reindex_queue({f->projects[0], f->projects[1]});
  gate->release("/src/alpha");
  ASSERT_TRUE(until([&] { return gate->starts() == 2; }));
  EXPECT_EQ(tile(0).rebuild->kind, Kind::Failed);
  EXPECT_EQ(status(0), IndexError(IndexError::Store{}).user_message());
}

// Answers at once instead of showing a dialog. An empty answer stands for a dismissed prompt, and
// `asked` lets a test wait until the click has reached it.
struct FakePrompt final : ui::PathPrompt {
  std::optional<fs::path> answer;
  int asked = 0;
  std::optional<fs::path> choose_folder(const std::string&) override {
    ++asked;
    return answer;
  }
};

TEST_F(IndexQueue, TheStartScreenControlsAddCancelAndRetry) {
  auto prompt = std::make_shared<FakePrompt>();
  d->folder_prompt = prompt;
  testing::click(d, "add-project");
  ASSERT_TRUE(until([&] { return prompt->asked == 1; }));
  EXPECT_TRUE(f->recorded.empty());  // a dismissed prompt changes nothing
  EXPECT_EQ(std::get<StartRoute>(d->route).tiles.size(), 3u);

  prompt->answer = "/src/new";
  testing::click(d, "add-project");
  // Both conditions are needed: the prompt answers first, and the run for the chosen folder starts
  // after that.
  ASSERT_TRUE(until([&] { return prompt->asked == 2 && gate->starts() == 1; }));
  ASSERT_EQ(std::get<StartRoute>(d->route).tiles.size(), 4u);
  EXPECT_EQ(status(3), "Starting\u2026");
  // A running tile offers cancel and no retry; once stopped, the two are swapped, as the checks
  // further down show.
  EXPECT_FALSE(testing::draw(d).frame.find("rebuild-retry-/src/new"));

  EXPECT_TRUE(testing::click(d, "rebuild-cancel-/src/new"));
  EXPECT_EQ(status(3), kStopped);
  // The run reports the cancel as an error, which has to leave the tile stopped rather than
  // failed.
  gate->results.emplace("/src/new", unexpected(IndexError(IndexError::Cancelled{})));
  gate->release("/src/new");
  ASSERT_TRUE(testing::settle(d));
  EXPECT_EQ(status(3), kStopped);
  EXPECT_FALSE(testing::draw(d).frame.find("rebuild-cancel-/src/new"));
  EXPECT_TRUE(testing::click(d, "rebuild-retry-/src/new"));
  // Read directly after the click. The gate still has the Cancelled result for this root and has
  // it released, so this run would not stay in progress for long.
  EXPECT_EQ(status(3), "Starting\u2026");
}

// A scan that meets the store held by an index run keeps its paths waiting
// and runs again once the run has ended.
TEST_F(IndexQueue, FileScansThatMeetAHeldStoreRunAgainAfterTheJob) {
  std::atomic<int> calls{0};
  f->scan = [&](const std::vector<std::string>& paths) -> DataResult<FileStatuses> {
    // Only the first call fails, as it would while the index run holds the store; later calls
    // report each path they are given as stale.
    if (calls++ == 0) return unexpected(testing::failure());
    FileStatuses out;
    for (const auto& p : paths) out[p] = FileStatus::Stale;
    return out;
  };
  d->start_project_reindex_queue({f->projects[0]});
  // Starts while alpha's job is blocked at the gate; 1 is alpha's id in the fixture's project
  // list.
  d->kick_fs_scan("/src/alpha", 1, {"a.go"});
  ASSERT_TRUE(until([&] { return calls == 1; }));
  // Leaves time for the failed scan to be delivered, and for a rerun that comes too early to show
  // itself before the job is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  QCoreApplication::processEvents();
  EXPECT_FALSE(d->file_statuses->count("a.go"));
  gate->release("/src/alpha");
  ASSERT_TRUE(until([&] { return d->file_statuses->count("a.go") > 0; }));
  EXPECT_EQ(d->file_statuses->at("a.go"), FileStatus::Stale);
  // One failed call and one rerun. A higher count would mean that the scan was repeated while the
  // job still ran.
  EXPECT_EQ(calls, 2);
}

// For a Store error the kind of the inner StoreError decides: database, migration and schema
// errors ask for a rebuild, while I/O errors, missing references, keys and locks do not, because a
// new store would not cure them.
TEST(IndexQueueRules, OnlyAnUnreadableOrMismatchedStoreAsksForARebuild) {
  struct Case {
    IndexError error;
    bool rebuild;
  } cases[] = {
      {IndexError::UnreadableStore{}, true},
      {IndexError::Store{store::StoreError::duckdb("x")}, true},
      {IndexError::Store{store::StoreError::migrate("x")}, true},
      {IndexError::Store{store::StoreError::schema_mismatch(2, 1)}, true},
      {IndexError::Store{store::StoreError::schema_layout_mismatch()}, true},
      {IndexError::Store{store::StoreError::io(5)}, false},
      {IndexError::Store{store::StoreError::missing_reference("project", "1")}, false},
      {IndexError::Store{store::StoreError::key_unavailable("x")}, false},
      {IndexError::Store{store::StoreError::project_locked(1, 2)}, false},
      {IndexError::ProjectRegistry{}, false}, {IndexError::EmptyWorkspace{"/x"}, false},
      {IndexError::Cancelled{}, false},       {IndexError::AlreadyRunning{1, 2}, false},
      {IndexError::IndexBusy{}, false},       {IndexError::DiskFull{}, false},
      {IndexError::PermissionDenied{}, false}, {IndexError::StoreReadOnly{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wants_store_rebuild(c.error), c.rebuild) << c.error.display();
}

// A store-level failure rebuilds the store only when it no longer opens for
// a reason other than a holder, once per start; otherwise, and when the
// rebuild fails, the project shows the failure.
TEST_F(IndexQueue, AStoreLevelFailureRebuildsOnlyABrokenStoreAndOnlyOnce) {
  const DataError broken{DataError::Store{"not a database", false}};
  // The flag marks a store that someone else holds. Such a store is intact, so it must not be
  // rebuilt.
  const DataError held{DataError::Store{"database is locked", true}};
  // `check` is what opening the store reports and `rebuild` what rebuilding it reports, with
  // nullopt for success. `rebuilds` counts attempts, so the row whose rebuild fails still expects
  // 1.
  struct Case {
    const char* name;
    std::optional<DataError> check;
    std::optional<DataError> rebuild;
    bool rebuilt_before;
    int rebuilds;
    bool requeued;
    bool notice;
  } cases[] = {
      {"sound store", std::nullopt, std::nullopt, false, 0, false, false},
      {"held by another process", held, std::nullopt, false, 0, false, false},
      {"broken", broken, std::nullopt, false, 1, true, false},
      {"broken again", broken, std::nullopt, true, 0, false, false},
      {"rebuild fails", broken, DataError{DataError::Store{"disk gone", false}}, false, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh dashboard, since a rebuild is allowed once per start. TearDown comes
    // first so that jobs blocked at the old gate are let go before SetUp replaces it.
    TearDown();
    SetUp();
    d->store_rebuilt = c.rebuilt_before;
    f->store_check_error = c.check;
    f->rebuild_error = c.rebuild;
    gate->results.emplace("/src/alpha", unexpected(IndexError(IndexError::UnreadableStore{})));
    d->start_project_reindex_queue({f->projects[0], f->projects[1]});
    gate->release("/src/alpha");
    // A second run starts in every row, but a different one: alpha again after a rebuild,
    // otherwise beta.
    ASSERT_TRUE(until([&] { return gate->starts() == 2; }));
    EXPECT_EQ(f->rebuilds, c.rebuilds);
    if (c.requeued) {
      // Every project of the registry is recorded and queued again; the
      // first one runs.
      ASSERT_EQ(std::get<StartRoute>(d->route).tiles.size(), 3u);
      EXPECT_EQ(gate->roots().back(), "/src/alpha");
      // The first queueing recorded projects as well, so only the last three entries belong to the
      // requeue. Gamma is among them although the test never queued it.
      const std::vector<std::string> again(f->recorded.end() - 3, f->recorded.end());
      EXPECT_EQ(again, (std::vector<std::string>{"/src/alpha", "/src/beta", "/src/gamma"}));
      for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(tile(i).rebuild.has_value()) << i;
    } else {
      EXPECT_EQ(tile(0).rebuild->kind, Kind::Failed);
      EXPECT_EQ(status(0), IndexError(IndexError::UnreadableStore{}).user_message());
      EXPECT_EQ(gate->roots().back(), "/src/beta");
    }
    // Only a failed rebuild raises the notice, which gives the rebuild's own reason; the tile
    // keeps the index error that led to it.
    EXPECT_EQ(d->notice.has_value(), c.notice);
    if (c.notice) {
      EXPECT_EQ(**d->notice, "The local index could not be rebuilt: store: disk gone");
    }
  }
}

// Real runs of the pipeline inside this process.
class IndexQueueRuns : public tavro::testing::IndexEnvTest {};

TEST_F(IndexQueueRuns, FoldersAreIndexedInProcessOnePerRealRoot) {
  const fs::path a = workspace("shop-a");
  const fs::path b = workspace("shop-b");
  tavro::testing::make_two_commit_repo(a);
  tavro::testing::make_two_commit_repo(b);
  const fs::path link = b.parent_path() / (b.filename().string() + "-via-link");
  fs::create_directory_symlink(b, link);
  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  d->start_indexing(a);
  d->start_indexing(link);
  // Held across settle and read again afterwards, so it relies on the start route staying in place
  // while its tiles are updated.
  const auto& tiles = std::get<StartRoute>(d->route).tiles;
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].rebuild->status, "Starting\u2026");
  EXPECT_EQ(tiles[1].rebuild->status, "Waiting to index");
  ASSERT_TRUE(testing::settle(d));
  d->start_indexing(b);  // the same project through its real path: no second entry
  ASSERT_TRUE(testing::settle(d));
  fs::remove(link);

  const auto registry = app::load_project_registry();
  ASSERT_EQ(registry.size(), 2u);
  ASSERT_EQ(tiles.size(), 2u);
  for (const auto& t : tiles) {
    EXPECT_FALSE(t.rebuild.has_value()) << t.entry.name;
    EXPECT_TRUE(t.ready) << t.entry.name;
    EXPECT_GT(t.entry.id, 0);
    ASSERT_TRUE(t.summary.has_value());
    // The repository holds cart/cart.go, cart/discount.go, tools/report.py and go.mod; the first
    // three count as indexed files.
    EXPECT_EQ(t.summary->files, 3u);
    EXPECT_GT(t.summary->symbols, 0u);
  }
  EXPECT_EQ(tiles[1].entry.root_path, fs::canonical(b));
}

TEST_F(IndexQueueRuns, CancellingAStoredRunStopsItWithinABatchAndFreesTheProject) {
  const fs::path a = workspace("many");
  tavro::testing::git_shell(a, "init -q -b main");
  // Spreads 2000 files over 20 folders of 100: file 1999 lands in pkg19.
  for (int i = 0; i < 2000; ++i)
    tavro::testing::write_file(a / ("pkg" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".go"),
                             "package pkg\n\nfunc F" + std::to_string(i) + "() int { return " + std::to_string(i) +
                                 " }\n");
  tavro::testing::git_shell(a, "add -A");
  tavro::testing::git_shell(a, "commit -q -m files");
  // At 8 files to a batch the 2000 files make 250 batches, which leaves many points at which the
  // run can notice the cancel. It has to be set before the run starts.
  setenv("TAVRO_INDEX_BATCH_FILES", "8", 1);
  const fs::path b = workspace("small");
  tavro::testing::make_two_commit_repo(b);

  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  d->start_indexing(a);
  d->start_indexing(b);
  const auto& tiles = std::get<StartRoute>(d->route).tiles;
  // Wait until the run has got going, then stop it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Also ends when the rebuild state disappears, so a run that finished early does not keep the
  // loop going until the time limit.
  while (std::chrono::steady_clock::now() < end && tiles[0].rebuild && tiles[0].rebuild->progress <= 0.0f)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  d->cancel_project_rebuild(fs::canonical(a));
  EXPECT_EQ(tiles[0].rebuild->status, kStopped);
  ASSERT_TRUE(testing::settle(d));
  EXPECT_EQ(tiles[0].rebuild->status, kStopped);
  // The second project could only be indexed after the cancelled run had given way.
  EXPECT_TRUE(tiles[1].ready);

  auto s = open_store();
  const auto id = s.project_id_for(fs::canonical(a)).value();
  ASSERT_TRUE(id.has_value());
  const auto st = s.project_index_status(*id).value();
  ASSERT_TRUE(st.has_value());
  // The cancelled project stays in the store, marked as interrupted rather than complete, and no
  // lock row remains that would keep a later run out.
  EXPECT_EQ(st->index_state, "interrupted");
  EXPECT_EQ(s.count("project_locks").value(), 0);
}

// Same loop as IndexQueue::until, for tests on the other fixture, with twenty seconds instead of
// ten.
bool wait_for(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
  }
  return false;
}

TEST_F(IndexQueueRuns, AnOpenedProjectsFilesFollowTheirChangesAgainstTheIndex) {
  const fs::path a = fs::canonical(workspace("shop"));
  tavro::testing::make_two_commit_repo(a);
  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  d->start_indexing(a);
  ASSERT_TRUE(testing::settle(d));
  const app::ProjectEntry entry = std::get<StartRoute>(d->route).tiles.at(0).entry;
  d->open_project(entry);
  ASSERT_TRUE(d->walked_files->has_value());
  std::vector<std::string> walked;
  // Folders get a trailing slash so that the expected list tells them from files and also fixes
  // the order, each folder directly before its contents.
  for (const auto& n : **d->walked_files) walked.push_back(n.path + (n.is_file ? "" : "/"));
  EXPECT_EQ(walked, (std::vector<std::string>{"cart/", "cart/cart.go", "cart/discount.go", "go.mod", "tools/",
                                              "tools/report.py"}));
  // nullopt means that the path has no entry at all, which is what a removed file must end up as.
  auto status = [&](const std::string& path) -> std::optional<FileStatus> {
    auto it = d->file_statuses->find(path);
    if (it == d->file_statuses->end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(status("cart/cart.go"), FileStatus::Current);  // the quick pass, before any hashing
  const std::string original = tavro::testing::read_file(a / "cart/cart.go");
  // The steps build on each other and must keep their order. Status is judged against the index,
  // not the previous step: writing the original bytes back makes the file Current again, although
  // it was written anew.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string path;
    std::optional<FileStatus> want;
  } steps[] = {
      {"edit", [&] { tavro::testing::write_file(a / "cart/cart.go", original + "// edited\n"); }, "cart/cart.go",
       FileStatus::Stale},
      {"edit back", [&] { tavro::testing::write_file(a / "cart/cart.go", original); }, "cart/cart.go",
       FileStatus::Current},
      {"create", [&] { tavro::testing::write_file(a / "cart/new.go", "package cart\n"); }, "cart/new.go",
       FileStatus::NotIndexed},
      {"remove", [&] { fs::remove(a / "tools/report.py"); }, "tools/report.py", std::nullopt},
  };
  for (const auto& step : steps) {
    step.change();
    // Nothing asks for a scan here; the dashboard has to notice the change by itself while the
    // loop runs.
    EXPECT_TRUE(wait_for([&] { return status(step.path) == step.want; })) << step.name;
  }
}

}  // namespace
}  // namespace tavro::desktop
