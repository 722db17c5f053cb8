/*
 * Sets up and winds down the desktop process around Qt's event loop: logging, termination signals,
 * built-in icons and fonts, and the dashboard window. The signal hook, the fonts and the window
 * need a Qt application object first, while drain_log belongs at the end because it stops the log
 * writer. Signals reach the loop through a pipe held in a file-level array, so the handler itself
 * touches no Qt code. The window pairs a dashboard with a host: the host draws from the dashboard,
 * and the dashboard asks the host to repaint through its notify callback.
 */
#include "tavro/desktop/startup.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "tavro/base/platform.hpp"
#include "tavro/cli/support_log.hpp"
#include "fonts.hpp"
#include "tavro/desktop/panic.hpp"
#include "tavro/desktop/view.hpp"
#include "tavro/ui/host.hpp"

namespace tavro::desktop {
namespace {

constexpr auto kDrainWait = std::chrono::seconds(2);

// The body is joined by literal concatenation, so it must be a string literal, not a variable.
// Strokes use currentColor, which leaves the tint to whoever draws the icon.
#define TAVRO_ICON(body)                                                                                    \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" " \
  "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" body "</svg>\n"

constexpr char kGenericCode[] = TAVRO_ICON(
    "<path d=\"M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z\"/><path d=\"M14 3v5h5\"/>"
    "<path d=\"M10 13l-2 2 2 2\"/><path d=\"M14 13l2 2-2 2\"/>");

struct Icon {
  const char* name;
  // Views a literal with static lifetime, so Assets::load can hand out the bytes without copying
  // them.
  std::string_view svg;
};

// Names carry no "icons/" prefix, since load strips it before comparing. The order here is the
// order list returns.
constexpr Icon kIcons[] = {
    {"folder.svg", TAVRO_ICON("<path d=\"M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z\"/>")},
    {"folder-open.svg", TAVRO_ICON("<path d=\"M3 7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v1\"/>"
                                   "<path d=\"M3 19l3-8h15l-3 8z\"/>")},
    {"document.svg", TAVRO_ICON("<path d=\"M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z\"/>"
                                "<path d=\"M14 3v5h5\"/>")},
    {"chevron-right.svg", TAVRO_ICON("<path d=\"M9 6l6 6-6 6\"/>")},
    {"chevron-down.svg", TAVRO_ICON("<path d=\"M6 9l6 6 6-6\"/>")},
    {"rust.svg", TAVRO_ICON("<circle cx=\"12\" cy=\"12\" r=\"8\"/><path d=\"M9 16V8h4a2 2 0 0 1 0 4H9\"/>"
                            "<path d=\"M12 12l3 4\"/>")},
    {"go.svg", TAVRO_ICON("<path d=\"M11 9a3 3 0 1 0 0 6h2v-3h-2\"/><circle cx=\"18\" cy=\"12\" r=\"3\"/>"
                          "<path d=\"M2 10h4\"/><path d=\"M3 14h3\"/>")},
    {"typescript.svg", TAVRO_ICON("<rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"2\"/>"
                                  "<path d=\"M7 11h6\"/><path d=\"M10 11v7\"/><path d=\"M18 11h-2a1.5 1.5 0 0 0 0 3h0a1.5 1.5 0 0 1 0 3h-2\"/>")},
    {"javascript.svg", TAVRO_ICON("<rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"2\"/>"
                                  "<path d=\"M11 10v6a2 2 0 0 1-4 0\"/><path d=\"M18 10h-2a1.5 1.5 0 0 0 0 3h0a1.5 1.5 0 0 1 0 3h-2\"/>")},
    {"python.svg", TAVRO_ICON("<path d=\"M12 3c-4 0-4 2-4 3v2h5v1H6c-2 0-3 1.5-3 4s1 4 3 4h2v-3c0-1.5 1-2.5 2.5-2.5h4c1.5 0 2.5-1 2.5-2.5V6c0-1.5-1.5-3-5-3z\"/>"
                              "<path d=\"M12 21c4 0 4-2 4-3v-2h-5v-1h7c2 0 3-1.5 3-4\"/>")},
    {"ruby.svg", kGenericCode},
    {"markdown.svg", TAVRO_ICON("<rect x=\"2\" y=\"5\" width=\"20\" height=\"14\" rx=\"2\"/>"
                                "<path d=\"M6 15V9l2 2 2-2v6\"/><path d=\"M16 9v6\"/><path d=\"M14 13l2 2 2-2\"/>")},
    {"json.svg", TAVRO_ICON("<path d=\"M8 4a2 2 0 0 0-2 2v4a2 2 0 0 1-2 2 2 2 0 0 1 2 2v4a2 2 0 0 0 2 2\"/>"
                            "<path d=\"M16 4a2 2 0 0 1 2 2v4a2 2 0 0 0 2 2 2 2 0 0 0-2 2v4a2 2 0 0 1-2 2\"/>")},
    {"yaml.svg", kGenericCode},
    {"toml.svg", kGenericCode},
};

#undef TAVRO_ICON

}  // namespace

void init_logging() {
  // A data folder made here is private like the folders inside it.
  if (const auto home = platform::env("TAVRO_HOME"); home.set && !home.value.empty()) {
    // The error_code overloads report failure without throwing, so a folder that cannot be made
    // does not stop the start.
    std::error_code ec;
    if (!std::filesystem::exists(home.value, ec)) {
      std::filesystem::create_directories(home.value, ec);
      // Reached only for a folder that was missing before; one that already exists keeps the
      // permissions its owner chose.
      if (!ec) std::filesystem::permissions(home.value, std::filesystem::perms::owner_all, ec);
    }
  }
  if (cli::init("tavro-desktop", kDesktopLogFilter, false)) {
    install_panic_logger();
    cli::log_event(cli::LogLevel::Info, "tavro_desktop", "desktop logging initialized",
                   {{"log_dir", cli::log_dir().string()}, {"pid", static_cast<std::int64_t>(::getpid())}});
  }
  cli::log_event(cli::LogLevel::Info, "tavro_desktop", "desktop starting");
}

namespace {

// Read end first, write end second. A value of -1 means the pipe has not been made, which
// quit_on_termination_signals uses to detect a repeated call.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed; quitting
// Qt from here could deadlock or corrupt its state.
void on_termination_signal(int) {
  const char byte = 1;
  // write may change errno, and the interrupted code may be about to read its own value.
  const int saved = errno;
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

// Needs the application object, which becomes the notifier's parent. A second call does nothing,
// and if the pipe cannot be made the signals keep their previous handling. The handlers go in
// last, once the pipe they write to and its reader exist.
void quit_on_termination_signals() {
  // The handler only writes to a pipe; the event loop reads it and quits.
  if (g_signal_pipe[0] >= 0 || ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char buf[16];
    // Empties the pipe, or the notifier would fire again for the leftover bytes. The read end is
    // non-blocking, so the loop ends with an error instead of waiting once nothing is left.
    while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  // System calls that support it resume after the handler instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void drain_log() {
  // The writer is stopped on a helper thread so a stuck file cannot hold the
  // process past the bound.
  auto done = std::make_shared<std::promise<void>>();
  // The promise is shared because the thread may outlive this call. A future taken from a promise
  // does not block when destroyed, unlike one from std::async, so the time bound holds.
  auto finished = done->get_future();
  std::thread([done] {
    cli::shutdown_log();
    done->set_value();
  }).detach();
  (void)finished.wait_for(kDrainWait);  // past the bound the rest is given up
}

// Matches the name after the prefix exactly: "icons/go.svg" looks up "go.svg". Other folders and
// unknown names give nullopt. The span leaves out the literal's closing zero byte.
std::optional<std::span<const char>> Assets::load(std::string_view path) {
  constexpr std::string_view prefix = "icons/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view name = path.substr(prefix.size());
  for (const Icon& icon : kIcons)
    if (name == icon.name) return std::span<const char>(icon.svg.data(), icon.svg.size());
  return std::nullopt;
}

// Returns bare names, so "icons/" must be put back in front before passing one to load.
std::vector<std::string> Assets::list(std::string_view path) {
  if (path != "icons" && path != "icons/") return {};
  std::vector<std::string> out;
  for (const Icon& icon : kIcons) out.emplace_back(icon.name);
  return out;
}

// fromRawData does not copy, so the embedded bytes must stay in place while the fonts are in use.
// A font Qt rejects is skipped silently.
void register_fonts() {
  for (const std::span<const char> font : embedded_fonts())
    (void)QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(font.data(), static_cast<qsizetype>(font.size())));
}

QRect window_bounds() {
  const QSize size(1500, 930);
  // Only the variable's presence counts, not its value; the window is then placed far outside the
  // usual screen area.
  if (platform::env("TAVRO_DEBUG_RPC_HIDDEN").set) return {QPoint(-10000, -10000), size};
  QRect screen(0, 0, size.width(), size.height());
  if (QScreen* primary = QGuiApplication::primaryScreen()) screen = primary->geometry();
  // Centres on the primary screen: 1920x1080 at the origin has its centre at (959, 539), so the
  // window starts at (209, 74). Without a screen the fallback rectangle puts it at about the
  // origin.
  return {screen.center() - QPoint(size.width() / 2, size.height() / 2), size};
}

// The host's render callback holds the dashboard weakly and draws an empty row once it is gone.
// The notify callback holds the host as a raw pointer, so the host must outlive calls to it;
// moving the returned struct is fine because the host stays at its heap address.
DashboardWindow open_dashboard_window(const QRect& bounds, DataAccess data, TabBuilders builders) {
  DashboardWindow w;
  w.dashboard = Dashboard::with_persisted_theme(std::move(data), std::move(builders));
  std::weak_ptr<Dashboard> weak = w.dashboard;
  w.host = std::make_unique<ui::Host>([weak] {
    auto d = weak.lock();
    return d ? render(d) : ui::row();
  });
  ui::Host* host = w.host.get();
  w.dashboard->notify = [host] { host->update(); };
  host->setWindowTitle(QStringLiteral("tavro"));
  host->setGeometry(bounds);
  host->show();
  host->activateWindow();
  host->setFocus();
  return w;
}

}  // namespace tavro::desktop
