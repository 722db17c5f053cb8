/*
 * Hands tasks to Qt's event loop with the application object as their context, so that object must
 * exist first, and asks for a folder with a modal dialog.
 */
#include "tavro/ui/async.hpp"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMetaObject>
#include <QTimer>

namespace tavro::ui {

void post_to_ui(std::function<void()> task) {
  // The queued connection defers the task even when the caller is already on the UI thread, so it
  // never runs inside this call.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

void after(int milliseconds, std::function<void()> task) {
  QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(task));
}

std::optional<std::filesystem::path> DialogPathPrompt::choose_folder(const std::string& title) {
  // The dialog's own button says what choosing does, not "Choose".
  QFileDialog dialog(nullptr, QString::fromStdString(title));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(title));
  // Cancelling and accepting without a selection both give none.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  const QString dir = dialog.selectedFiles().front();
  if (dir.isEmpty()) return std::nullopt;
  return std::filesystem::path(dir.toStdString());
}

}  // namespace tavro::ui
