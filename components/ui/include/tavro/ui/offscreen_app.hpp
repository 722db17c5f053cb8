#pragma once
// The QApplication of programs and tests that draw without a display: the
// offscreen platform unless QT_QPA_PLATFORM names another.

namespace tavro::ui {

// Creates the process's QApplication once; later calls do nothing.
void ensure_offscreen_app();

}  // namespace tavro::ui
