// tavro-desktop: a window on the indexed projects.

#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "tavro/base/platform.hpp"
#include "tavro/desktop/cli_install.hpp"
#include "tavro/desktop/panic.hpp"
#include "tavro/desktop/startup.hpp"
#include "tavro/desktop/update_pill.hpp"

int main(int argc, char** argv) {
  using namespace tavro::desktop;
  // Before any file is opened: a closed standard stream would hand its number
  // to the next file, and the program's output would land in it.
  tavro::platform::reserve_standard_descriptors();
  init_logging();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  register_fonts();
  DashboardWindow window;
  try {
    window = open_dashboard_window(window_bounds(), DataAccess::from_store(), TabBuilders::defaults());
  } catch (...) {
    const auto error = std::current_exception();
    report_panic(error);
    std::cerr << "tavro-desktop: failed to open window: " << panic_boundary::panic_message(error) << "\n";
    drain_log();
    return 1;
  }
  // After the window exists: the command-line link, on its own thread.
  cli_install::install_bundled_cli_best_effort();
  update_pill::spawn_initial_check(*window.dashboard);
  quit_on_termination_signals();
  const int code = QApplication::exec();
  // The index job stops at its next check and records the run as
  // interrupted; then the process ends at once, so no worker thread runs
  // while static objects are destroyed.
  if (window.dashboard) (void)window.dashboard->stop_background_work(kQuitWait);
  drain_log();
  std::fflush(nullptr);
  ::_exit(code);
}
