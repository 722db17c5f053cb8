/*
 * Tests the update pill from its rules for percentages and failed checks up to whole runs against
 * a local release server. In those runs a check or download changes the dashboard's update state
 * in the background, the test waits for the new state while handling Qt events, and then draws to
 * see what the pill shows. The server's address goes into the environment before a check starts,
 * and downloads land below the fixture's home directory.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <thread>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/testing/release_server.hpp"
#include "tavro/cli/main.hpp"
#include "tavro/desktop/update_pill.hpp"

namespace tavro::desktop::update_pill {
namespace {

namespace fs = std::filesystem;
using update::testing::ReleaseServer;
using update::testing::ServerOptions;

// Has to rank above cli::kVersion, otherwise a check finds nothing new and the tests that need an
// available release fail.
constexpr const char* kNext = "0.1.0-preview.17";

// Handles Qt events between looks at `done`, so that results handed to this thread can arrive
// while it waits; a plain sleep would hold them up. On timeout it returns false and leaves the
// failure to the caller.
bool until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(UpdatePillRules, PercentagesFollowTheBytesReceived) {
  // Halves round up: 1/8 is 12.5 and shows 13, 1/200 is 0.5 and shows 1. An unknown total of 0
  // shows 0 instead of dividing by it, and more bytes than announced stop at 100.
  struct Case {
    std::uint64_t received, total;
    std::uint32_t shown;
  } cases[] = {{5, 0, 0}, {9, 8, 100}, {1, 8, 13}, {3, 8, 38}, {999, 1000, 100}, {1, 200, 1}, {0, 10, 0}};
  for (const auto& c : cases) EXPECT_EQ(percent(progress_fraction(c.received, c.total)), c.shown) << c.received << "/" << c.total;
}

TEST(UpdatePillRules, CheckErrorsAreQuietOrReported) {
  using E = update::Error;
  // An unreachable channel, an empty one and a bad manifest count as quiet and become Unreachable.
  // The others become Failed, with one general message in place of the error's details.
  struct Case {
    E error;
    bool quiet;
  } cases[] = {
      {E::network("refused"), true}, {E(E::EmptyChannel{}), true}, {E(E::BadManifest{"x"}), true},
      {E(E::InvalidVersion{"v", "x"}), false}, {E(E::NoAssetForPlatform{"p"}), false},
      {E(E::ChecksumMismatch{"a", "b", "c"}), false}, {E::io("/x", std::make_error_code(std::errc::io_error)), false},
      {E(E::UnsupportedPlatform{}), false},
  };
  for (const auto& c : cases) {
    const CheckOutcome o = check_outcome(unexpected(c.error));
    if (c.quiet) {
      EXPECT_TRUE(std::holds_alternative<CheckOutcome::Unreachable>(o.value)) << c.error.display();
    } else {
      ASSERT_TRUE(std::holds_alternative<CheckOutcome::Failed>(o.value)) << c.error.display();
      EXPECT_EQ(std::get<CheckOutcome::Failed>(o.value).message, "Update check unavailable");
    }
  }
  EXPECT_TRUE(std::holds_alternative<CheckOutcome::UpToDate>(check_outcome(std::optional<update::AvailableUpdate>()).value));
}

// Gives each test its own dashboard over fake data, on top of the environment and home directory
// set up by the base class, whose SetUp therefore runs first.
class UpdatePill : public update::testing::UpdateEnvTest {
 protected:
  void SetUp() override {
    UpdateEnvTest::SetUp();
    f = std::make_shared<testing::FakeData>();
    d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  }
  // Publishes `next` with one archive whose manifest names `digest` (the
  // real one when empty).
  void publish(ReleaseServer& server, const std::string& body, std::string digest = "") {
    auto asset = update::testing::asset_for("tavro-app.zip", server.base() + "/files/tavro-app.zip", body);
    if (!digest.empty()) asset.sha256 = digest;
    server.put("files/tavro-app.zip", body);
    server.put("releases/latest.txt", kNext);
    server.put(std::string("releases/") + kNext + "/manifest.json", update::testing::manifest_json(kNext, {asset}));
  }
  // One check against the server, as the check worker makes it.
  CheckOutcome check(const std::string& base) {
    // The callback returns false to end the worker after one outcome. It writes to a local by
    // reference, so the check has to be over when the call returns. UpToDate stands if no outcome
    // came.
    CheckOutcome got{CheckOutcome::UpToDate{}};
    update_check_worker(std::string(cli::kVersion), base, [&](CheckOutcome o) {
      got = std::move(o);
      return false;
    });
    return got;
  }
  std::vector<std::string> texts() { return testing::texts_of(testing::draw(d).frame); }
  bool shows(const std::string& text) { return testing::shows(testing::draw(d).frame, text); }
  const auto& state() { return d->update_state->value; }
  // Presses the element with `id`, as the pill's actions fire on press.
  bool press(std::string_view id) {
    auto drawn = testing::draw(d);
    const auto r = testing::rect_of(drawn.frame, id);
    EXPECT_TRUE(r.has_value()) << id;
    // A missing element is recorded as a failure above, and the test on `r` then keeps the empty
    // optional from being read.
    return r && drawn.frame.press(r->x + r->w / 2, r->y + r->h / 2, false);
  }

  std::shared_ptr<testing::FakeData> f;
  std::shared_ptr<Dashboard> d;
};

TEST_F(UpdatePill, AnAvailableReleaseIsDownloadedOnceWithProgressAndReady) {
  // The delay keeps the download under way long enough to see 0%, cancel the pill and ask for the
  // download again.
  ReleaseServer server(ServerOptions{.delay_seconds = 0.5});
  const std::string body(300000, 'z');
  publish(server, body);
  env_.set("TAVRO_UPDATE_URL", server.base());
  spawn_initial_check(*d);
  ASSERT_TRUE(until([&] { return std::holds_alternative<UpdateState::Available>(state()); }));
  // Copied, because the state moves on to Downloading and the update is needed again to put
  // Available back.
  const auto available = std::get<UpdateState::Available>(state()).update;
  EXPECT_TRUE(shows(std::string("Update available \u2014 v") + kNext));

  EXPECT_TRUE(press("update-pill-download"));
  EXPECT_TRUE(shows("Downloading update\u2026 0% \u00b7 Starting download\u2026"));
  start_download(*d);  // not Available any more: nothing
  // Cancel hides the pill; the download goes on, and a later "Download"
  // shows it again instead of starting another.
  EXPECT_TRUE(press("update-pill-cancel"));
  EXPECT_FALSE(testing::draw(d).frame.find("update-pill"));
  d->update_state->value = UpdateState::Available{available};
  start_download(*d);
  EXPECT_TRUE(std::holds_alternative<UpdateState::Downloading>(state()));
  ASSERT_TRUE(until([&] { return std::holds_alternative<UpdateState::Ready>(state()); }));
  EXPECT_TRUE(shows("Restart to update"));
  EXPECT_TRUE(shows(std::string("v") + kNext));
  const auto requests = server.requests();
  // Three calls for a download, one by the button and two direct, must lead to one request for the
  // archive.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/files/tavro-app.zip"), 1);
  const fs::path staged = home_.path() / ".tavro/updates" / kNext / "tavro-app.zip";
  EXPECT_EQ(update::testing::read_text(staged), body);
  EXPECT_FALSE(d->update_download.running);
}

TEST_F(UpdatePill, AWrongDigestFailsWithOneLineAndKeepsNoFile) {
  ReleaseServer server;
  publish(server, "archive bytes", std::string(64, 'a'));
  // The check still succeeds, since the digest is only compared once the archive's bytes are
  // there.
  auto outcome = check(server.base());
  ASSERT_TRUE(std::holds_alternative<CheckOutcome::Available>(outcome.value));
  d->update_state->value = UpdateState::Available{std::get<CheckOutcome::Available>(outcome.value).update};
  ::testing::internal::CaptureStderr();
  start_download(*d);
  const bool failed = until([&] { return std::holds_alternative<UpdateState::Failed>(state()); });
  // Ends the capture before the assertion can leave the test. After a timeout it would otherwise
  // stay open and break the next test that captures stderr.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<UpdateState::Failed>(state()).message, "Couldn't download update");
  EXPECT_EQ(err, "tavro-update: download failed: ChecksumMismatch { asset: \"tavro-app.zip\", got: \"" +
                     sha256::hex_digest("archive bytes") + "\", want: \"" + std::string(64, 'a') + "\" }\n");
  EXPECT_FALSE(fs::exists(home_.path() / ".tavro/updates" / kNext / "tavro-app.zip"));
  EXPECT_FALSE(testing::draw(d).frame.find("update-pill"));
}

TEST_F(UpdatePill, NoReleaseAnUnreachableServerOrABadVersionShowNothing) {
  ReleaseServer server;
  server.put("releases/latest.txt", "not a version");
  ReleaseServer current;
  current.put("releases/latest.txt", std::string(cli::kVersion));
  struct Case {
    const char* name;
    std::string base;
    // Only the malformed version is expected to end in Failed. Even then no pill is drawn, so the
    // user sees the same nothing in all four cases.
    bool reported;
  } cases[] = {{"bad version", server.base(), true},
               {"up to date", current.base(), false},
               {"unreachable", "https://127.0.0.1:9", false},
               {"empty url", "", false}};
  for (const auto& c : cases) {
    env_.set("TAVRO_UPDATE_URL", c.base);
    spawn_initial_check(*d);
    // Checking is set before the call returns. The wait below relies on it, as the result of the
    // previous case would otherwise satisfy it at once.
    EXPECT_TRUE(std::holds_alternative<UpdateState::Checking>(state()));
    ASSERT_TRUE(until([&] { return !std::holds_alternative<UpdateState::Checking>(state()); })) << c.name;
    EXPECT_EQ(std::holds_alternative<UpdateState::Failed>(state()), c.reported) << c.name;
    EXPECT_FALSE(testing::draw(d).frame.find("update-pill")) << c.name;
  }
}

TEST_F(UpdatePill, AFailedApplyHidesThePillAndKeepsTheProgramRunning) {
  // The only staged file is named "other", so applying finds none that fits this program and stops
  // before the quit callback.
  d->update_state->value = UpdateState::Ready{update::DownloadedUpdate{kNext, home_.path(), {home_.path() / "other"}}};
  ASSERT_TRUE(testing::draw(d).frame.find("update-pill-ready"));
  bool quit = false;
  ::testing::internal::CaptureStderr();
  apply_and_quit(*d, [&] { quit = true; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(quit);
  EXPECT_EQ(std::get<UpdateState::Failed>(state()).message, "Couldn't install update");
  // The expected text contains the name tavro_desktop_tests, so it has to change along with that
  // name.
  EXPECT_EQ(err, "tavro-update: apply failed: NoAssetForPlatform(\"tavro_desktop_tests\")\n");
  EXPECT_FALSE(testing::draw(d).frame.find("update-pill-ready"));
}

}  // namespace
}  // namespace tavro::desktop::update_pill
