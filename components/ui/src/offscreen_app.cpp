/*
 * Creates a QApplication unless an application exists, by default on Qt's offscreen platform.
 */
#include "tavro/ui/offscreen_app.hpp"

#include <QApplication>

#include <cstdlib>

namespace tavro::ui {

void ensure_offscreen_app() {
  if (QCoreApplication::instance()) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt keeps referring to argc and argv, so they must outlive this call.
  static int argc = 1;
  static char name[] = "tavro-offscreen";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);  // lives until exit
  (void)app;
}

}  // namespace tavro::ui
