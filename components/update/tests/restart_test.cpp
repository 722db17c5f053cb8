// The desktop's restart into a downloaded release: staging folder, cleanup
// of older releases, and the relaunching helper run for real.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tavro/testing/release_server.hpp"
#include "tavro/update/restart.hpp"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ZipEntry;
using Kind = ZipEntry::Kind;

// Checks the staging folder functions directly, then runs whole restarts in temporary folders.
// Shell scripts play the old and the new desktop, and a forked child lends its process id as the
// desktop that must quit first. The script that gets started writes one line to a record file,
// which the tests poll because the start happens outside the test process. The data folder, key
// and record path reach it through environment variables, so the fixture sets them before an
// update is applied.
constexpr const char* kKey = "00000000000000000000000000000000000000000000000000000000000000ab";

TEST(Staging, TheRootFollowsHomeOrIsTheUsersOwnTemporaryFolder) {
  testing::ScopedEnv env;
  env.set("HOME", "/home/u");
  // Points elsewhere to show that it has no influence on the staging root.
  env.set("TAVRO_HOME", "/elsewhere");
  EXPECT_EQ(default_staging_root(), fs::path("/home/u/.tavro/updates"));
  const fs::path per_user = fs::temp_directory_path() / ("tavro-updates-" + std::to_string(::geteuid()));
  env.unset("HOME");
  EXPECT_EQ(default_staging_root(), per_user);
  // An empty HOME counts as unset; joined as it is, it would give a relative path.
  env.set("HOME", "");
  EXPECT_EQ(default_staging_root(), per_user);
}

TEST(Staging, CleanupKeepsOnlyTheNamedReleaseAndPlainFiles) {
  TempDir t;
  const fs::path root = t.path() / "updates";
  // 0.2.0-rc.1 begins with the kept name 0.2.0, so a cleanup that matched prefixes would leave it
  // behind.
  for (const char* v : {"0.1.9", "0.2.0-rc.1", "0.2.0"}) testing::write_text(root / v / "asset", v);
  testing::write_text(root / "notes.txt", "x");
  testing::write_text(t.path() / "outside/keep.txt", "x");
  fs::create_directory_symlink(t.path() / "outside", root / "link");
  cleanup_stale_staging(root, "0.2.0");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.2.0", "notes.txt"}));
  EXPECT_TRUE(fs::exists(t.path() / "outside/keep.txt"));  // a link is removed, not followed
  // A root that does not exist must be accepted: an exception here would fail the test.
  cleanup_stale_staging(t.path() / "missing", "0.2.0");
}

// A stand-in desktop: records its argument count, data folder and key.
std::string recording_stub(const std::string& word) {
  // The shell expands the variables when the script runs, so the line shows the environment it was
  // started with; only the word is fixed beforehand.
  return "#!/bin/sh\necho \"$# $TAVRO_HOME $TAVRO_DB_KEY " + word + "\" > \"$TAVRO_TEST_RECORD\"\n";
}

// A process of this test that ends after `life` (and is reaped at once, so
// its id stops answering).
struct Child {
  pid_t pid = 0;
  std::thread reaper;
  explicit Child(std::chrono::milliseconds life) {
    pid = ::fork();
    // _exit ends the forked copy here, so it never returns into the test runner.
    if (pid == 0) {
      std::this_thread::sleep_for(life);
      ::_exit(0);
    }
    reaper = std::thread([p = pid] { ::waitpid(p, nullptr, 0); });
  }
  // Ends a child that still sleeps, so join returns without waiting out its full life.
  ~Child() {
    ::kill(pid, SIGKILL);
    reaper.join();
  }
};

class Restart : public testing::UpdateEnvTest {
 protected:
  void SetUp() override {
    UpdateEnvTest::SetUp();
    record = t.path() / "record.txt";
    env_.set("TAVRO_TEST_RECORD", record.string());
    env_.set("TAVRO_HOME", (t.path() / "data").string());
    env_.set("TAVRO_DB_KEY", kKey);
    app = t.path() / "Apps/tavro.app";
    testing::write_text(app / "Contents/MacOS/tavro-desktop", recording_stub("old"));
    fs::permissions(app / "Contents/MacOS/tavro-desktop", fs::perms(0755));
    testing::write_text(t.path() / "Apps/Sibling.app/Contents/MacOS/tavro-desktop", "sibling");
    staged = t.path() / "staging/0.2.0";
    fs::create_directories(staged);
    fs::permissions(t.path() / "staging", fs::perms(0700));
    fs::permissions(staged, fs::perms(0700));
    // The archive calls its bundle Other.app, so a test can tell whether the install path comes
    // from the running bundle or from the archive.
    testing::write_text(staged / "tavro-app.zip",
                        testing::zip_bytes({{"Other.app/", "", Kind::Dir, 0755},
                                            {"Other.app/Contents/MacOS/tavro-desktop", recording_stub("new"),
                                             Kind::File, 0755}}));
  }
  // The shell creates the file before echo writes to it, so an empty record does not count yet.
  bool wait_for_record(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(record) && !testing::read_text(record).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  DownloadedUpdate bundle_update() const { return {"0.2.0", staged, {staged / "tavro-app.zip"}}; }

  TempDir t;
  fs::path record, app, staged;
};

TEST_F(Restart, TheNewBundleReplacesTheRunningOneAndStartsWithTheSameDataAndKey) {
  {
    // Leaving the block kills and reaps the child, so its id is gone before polling begins.
    Child desktop(std::chrono::milliseconds(300));
    auto started = apply_and_restart_from(bundle_update(), app / "Contents/MacOS/tavro-desktop",
                                          static_cast<std::uint32_t>(desktop.pid));
    ASSERT_TRUE(started) << started.error().detail();
  }
  ASSERT_TRUE(wait_for_record(std::chrono::seconds(20)));
  EXPECT_EQ(testing::read_text(record), "0 " + (t.path() / "data").string() + " " + kKey + " new\n");
  // Installed at the running bundle's own path; the sibling stays.
  EXPECT_EQ(testing::read_text(app / "Contents/MacOS/tavro-desktop"), recording_stub("new"));
  EXPECT_FALSE(fs::exists(t.path() / "Apps/Other.app"));
  EXPECT_EQ(testing::read_text(t.path() / "Apps/Sibling.app/Contents/MacOS/tavro-desktop"), "sibling");
  const std::string script = testing::read_text(staged / "apply.sh");
  // The record above shows that the key arrived, yet the script file must not contain it: it
  // travels in the environment.
  EXPECT_EQ(script.find(kKey), std::string::npos);
  EXPECT_NE(script.find("exec \"$TARGET_APP/Contents/MacOS/tavro-desktop\""), std::string::npos);
}

TEST_F(Restart, WithoutABundleTheExecutableIsReplacedAndStarted) {
  const fs::path exe = t.path() / "bin/tavro-desktop";
  testing::write_text(exe, recording_stub("old"));
  // A staged file called tavro does not stand in for tavro-desktop: the call fails and names the
  // executable it looked for.
  auto missing = apply_and_restart_from({"0.2.0", staged, {staged / "tavro"}}, exe, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no asset for platform `tavro-desktop`");

  testing::write_text(staged / "tavro-desktop", recording_stub("new"));
  {
    Child desktop(std::chrono::milliseconds(300));
    ASSERT_TRUE(apply_and_restart_from({"0.2.0", staged, {staged / "tavro-desktop"}}, exe,
                                       static_cast<std::uint32_t>(desktop.pid)));
  }
  ASSERT_TRUE(wait_for_record(std::chrono::seconds(20)));
  EXPECT_EQ(testing::read_text(record), "0 " + (t.path() / "data").string() + " " + kKey + " new\n");
  EXPECT_EQ(testing::read_text(exe), recording_stub("new"));
}

// A desktop that does not quit keeps its bundle, and no second one starts.
TEST_F(Restart, ADesktopStillRunningAfterTheWaitIsLeftAlone) {
  // Outlives the 36 seconds of polling below, so its id keeps answering while the helper waits.
  Child desktop(std::chrono::seconds(45));
  ASSERT_TRUE(apply_and_restart_from(bundle_update(), app / "Contents/MacOS/tavro-desktop",
                                     static_cast<std::uint32_t>(desktop.pid)));
  // The helper polls for about 30 seconds, then gives up.
  EXPECT_FALSE(wait_for_record(std::chrono::seconds(36)));
  EXPECT_EQ(testing::read_text(app / "Contents/MacOS/tavro-desktop"), recording_stub("old"));
  EXPECT_TRUE(fs::exists(staged / "tavro-app.zip.unpack"));
}

}  // namespace
}  // namespace tavro::update
