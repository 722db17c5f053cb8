/*
 * Follows a failure from the throw to the places it is reported: the card in the frame, stderr and
 * the log file. The drawing tests plant a throwing body in tab 4 and check that the rest of the
 * window survives. The logging tests read the files under home_ back as text, which requires the
 * queued events to be written out first, by drain_log or by the dying process itself. Payloads
 * that are not text get fixed wording, and it differs between the card and the log.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <sstream>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/cli/support_log.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/panic.hpp"
#include "tavro/desktop/startup.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

// Joins the files in whatever order the directory lists them, so callers should search for
// substrings and not rely on order between files. A directory that does not exist reads as empty
// text.
std::string read_logs(const std::filesystem::path& dir) {
  std::string all;
  if (!std::filesystem::exists(dir)) return all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

// Each case runs in its own test process under CTest, so the process-wide
// log set up here does not leak into other tests.
class PanicBoundary : public store::testing::StoreTest {
 protected:
  // The base set-up runs first so that home_ is ready before logging starts; the tests look for
  // the log beneath it.
  void SetUp() override {
    StoreTest::SetUp();
    init_logging();
  }
  std::filesystem::path logs() const { return home_ / "logs"; }
};

// Building this tree succeeds; the throw comes only when the canvas is painted. That covers a
// failure after the body has already returned its elements.
ui::El git_tab_throwing(std::function<void()> thrower) {
  return ui::column().flex1().child(ui::text(std::string("unused"))).child(ui::canvas(
      [thrower](QPainter&, const ui::Rect&, ui::PaintContext&) { thrower(); }).flex1());
}

std::shared_ptr<Dashboard> with_failing_git_tab(const std::shared_ptr<FakeData>& f, std::function<ui::El()> body) {
  auto d = testing::open_fixture(f);
  // Tab 4 gets the given body and other tabs an empty column, so a test can switch tabs to leave
  // the failure behind. The body is captured by value because drawing calls it after this function
  // has returned.
  d->builders.render_tab = [body](const FileScope& scope, const design::Theme&) {
    return scope.tab == 4 ? body() : ui::column();
  };
  d->navigate_to("shop.A");
  d->file_scope()->tab = 4;
  return d;
}

TEST_F(PanicBoundary, AFailingTabShowsTheCardWhileTheRestOfTheFrameDraws) {
  struct Case {
    const char* name;
    std::function<ui::El()> body;
    std::string message, logged;
  };
  const Case cases[] = {
      {"text payload", []() -> ui::El { throw std::runtime_error("boom"); }, "boom", "payload=\"boom\""},
      {"number payload", []() -> ui::El { throw 42; }, "<non-string panic payload>", "payload=\"non-string panic\""},
      {"failing paint", [] { return git_tab_throwing([] { throw std::runtime_error("paint failed"); }); },
       "paint failed", "payload=\"paint failed\""},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeData>();
    auto d = with_failing_git_tab(f, c.body);
    ::testing::internal::CaptureStderr();
    auto drawn = testing::draw(d);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[tavro] Git render panicked: " + c.message + "\n"), std::string::npos) << c.name << err;
    // If the hook's line were absent, find would return npos, the largest value, and this would
    // fail too.
    EXPECT_LT(err.find("tavro-desktop: panic at"), err.find("[tavro] Git")) << c.name;  // the hook speaks first
    EXPECT_TRUE(testing::shows(drawn.frame, "This view couldn't be drawn: " + c.message)) << c.name;
    EXPECT_TRUE(drawn.frame.find("titlebar-palette")) << c.name;
    EXPECT_TRUE(drawn.frame.find("status-toggle-outline")) << c.name;
    // The card's raised background shows in the middle of the tab body.
    EXPECT_EQ(QColor(drawn.image.pixel(600, 560)).name(), color(d->theme.raised).name()) << c.name;

    // The failure must not stick: after switching tabs on the same dashboard, the next draw has no
    // card and writes nothing to stderr.
    d->file_scope()->tab = 0;  // the Code tab draws normally
    ::testing::internal::CaptureStderr();
    auto code = testing::draw(d);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_TRUE(code.frame.find("code-axis-combined")) << c.name;
    EXPECT_FALSE(testing::shows(code.frame, "This view couldn't be drawn: " + c.message)) << c.name;
  }
  // Events are queued, so the files are complete only after draining.
  drain_log();
  const std::string log = read_logs(logs());
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  for (const Case& c : cases) EXPECT_NE(log.find("panic " + c.logged), std::string::npos) << c.name << "\n" << log;
}

TEST_F(PanicBoundary, PanicsCarryTheirLocation) {
  ::testing::internal::CaptureStderr();
  try {
    // The location reported is that of this call, which is why the file's own name is expected in
    // the output.
    panic("bad state");
  } catch (...) {
    report_panic(std::current_exception());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavro-desktop: panic at "), std::string::npos);
  EXPECT_NE(err.find("panic_test.cpp:"), std::string::npos);
  EXPECT_NE(err.find(": bad state"), std::string::npos);
}

TEST(PanicMessages, PayloadTexts) {
  // Returns the card's text and the log's text for one thrown value. If nothing were thrown, the
  // pair would be empty and the comparisons below would fail.
  auto of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return std::pair{panic_boundary::panic_message(std::current_exception()), panic_payload(std::current_exception())};
    }
    return std::pair<std::string, std::string>{};
  };
  EXPECT_EQ(of([] { throw std::logic_error("x"); }), (std::pair<std::string, std::string>{"x", "x"}));
  EXPECT_EQ(of([] { throw std::string("owned"); }), (std::pair<std::string, std::string>{"owned", "owned"}));
  EXPECT_EQ(of([] { throw "slice"; }), (std::pair<std::string, std::string>{"slice", "slice"}));
  EXPECT_EQ(of([] { throw 3.5; }),
            (std::pair<std::string, std::string>{"<non-string panic payload>", "non-string panic"}));
}

TEST(PanicBoundaryWithoutLogging, AFailureOutsideATabBodyIsNotCaught) {
  auto f = std::make_shared<FakeData>();
  auto d = with_failing_git_tab(f, []() -> ui::El { throw std::runtime_error("boom"); });
  // A card that itself fails goes up through the drawing.
  auto body = panic_boundary::render_with_boundary("Git", d->theme, []() -> ui::El { throw 1; });
  // The body throws, yet the call returns an element with one child instead of passing the
  // exception on.
  EXPECT_TRUE(body->children.size() == 1);
  // Here the fallback throws as well, and nothing catches that second exception. Only the type int
  // is checked, not which of the two values arrives.
  EXPECT_THROW(ui::boundary([]() -> ui::El { throw 1; }, [](std::exception_ptr) -> ui::El { throw 2; }), int);
}

}  // namespace
}  // namespace tavro::desktop

namespace tavro::desktop {
namespace {

// Unlike PanicBoundary, this fixture does not start logging in SetUp, so the death test can start
// it inside the child process.
class LogDrain : public store::testing::StoreTest {};

TEST_F(LogDrain, QueuedEventsReachTheFileWhenTheLogIsDrained) {
  init_logging();
  for (int i = 0; i < 5000; ++i) cli::log_event(cli::LogLevel::Info, "tavro_desktop", "queued", {{"n", i}});
  drain_log();
  const std::string log = read_logs(home_ / "logs");
  // Looks for the first and last of the 5000 events, so a drain that returned before the queue was
  // empty would be noticed at the end.
  EXPECT_NE(log.find("queued n=0\n"), std::string::npos);
  EXPECT_NE(log.find("queued n=4999\n"), std::string::npos);
}

TEST_F(LogDrain, AnExceptionEscapingAWorkerThreadIsLoggedBeforeTheProcessAborts) {
  // The statement runs in a child process, where an exception leaving a thread ends in
  // std::terminate. A plain runtime_error carries no location, hence "unknown".
  EXPECT_DEATH(
      {
        init_logging();
        std::thread([] { throw std::runtime_error("worker boom"); }).join();
      },
      "tavro-desktop: panic at unknown: worker boom");
  // The parent reads what the child left behind. The child never calls drain_log, so the event
  // must reach the file on the way to the abort.
  const std::string log = read_logs(home_ / "logs");
  EXPECT_NE(log.find("panic payload=\"worker boom\" location=\"unknown\""), std::string::npos) << log;
}

}  // namespace
}  // namespace tavro::desktop
