/*
 * Asks Qt for the per-application data folder, turning an empty answer into an exception, and for
 * the executable's folder, which needs a live QCoreApplication.
 */
#include "app/platform/app_directories.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <stdexcept>

namespace veko::platform {

QString applicationSupportDirectory() {
  const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (path.isEmpty()) throw std::runtime_error("the system names no application data folder");
  return path;
}

QString executableDirectory() { return QCoreApplication::applicationDirPath(); }

}  // namespace veko::platform
