#pragma once
// Process start-up of the desktop: file logging, the panic logger, embedded
// icons and fonts, and the one dashboard window.

#include <QRect>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/desktop/dashboard.hpp"
#include "tavro/ui/host.hpp"


namespace tavro::desktop {

inline constexpr std::string_view kDesktopLogFilter =
    "warn,tavro_desktop=info,tavro_cli=info,tavro_enrich=info,tavro_temporal=info,tavro_embed=warn";

// Sets up the daily "tavro-desktop.log" file and, when that worked, the panic
// logger; then logs "desktop logging initialized" and "desktop starting".
void init_logging();
// Writes what the log still queues, waiting a bounded time for the file.
void drain_log();

// SIGTERM and SIGINT end the event loop like closing the last window, so
// that quitting stops the background work the same way.
void quit_on_termination_signals();
// How long quitting waits for the running index job to stop.
inline constexpr auto kQuitWait = std::chrono::seconds(10);

// The embedded icons, answered by exact path.
struct Assets {
  static std::optional<std::span<const char>> load(std::string_view path);
  static std::vector<std::string> list(std::string_view path);
};

// Registers the embedded fonts; failures leave Qt's own fonts in use.
void register_fonts();

// 1500 by 930, centred on the primary screen, or placed off-screen when
// TAVRO_DEBUG_RPC_HIDDEN is set.
QRect window_bounds();

// A desktop window: its widget and the dashboard it draws.
struct DashboardWindow {
  std::unique_ptr<ui::Host> host;
  std::shared_ptr<Dashboard> dashboard;
};
DashboardWindow open_dashboard_window(const QRect& bounds, DataAccess data, TabBuilders builders);

}  // namespace tavro::desktop
