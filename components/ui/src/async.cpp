#include "tavro/ui/async.hpp"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMetaObject>
#include <QTimer>

namespace tavro::ui {

void post_to_ui(std::function<void()> task) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

void after(int milliseconds, std::function<void()> task) {
  QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(task));
}

std::optional<std::filesystem::path> DialogPathPrompt::choose_folder(const std::string& title) {
  const QString dir = QFileDialog::getExistingDirectory(nullptr, QString::fromStdString(title));
  if (dir.isEmpty()) return std::nullopt;
  return std::filesystem::path(dir.toStdString());
}

}  // namespace tavro::ui
