#pragma once
// What the look tests share: a preferences file of their own, the real desktop services on a
// throwaway data folder, a file picker the test scripts, pictures of one colour, and a themed host
// with a message area.
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>
#include <deque>

#include <QCoro/QCoroTimer>
#include <memory>

#include "app/core/services/appearance.h"
#include "app/core/services/translation.h"
#include "app/desktop/services.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "tests/support/paths/build_paths.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/ui/ui_test_support.h"

namespace veko::test {

// The desktop services of this test process, on a data folder of their own (started once: their
// channel registrations last for the process).
inline std::shared_ptr<DesktopServices> desktopServices() {
  static QTemporaryDir data;
  static std::shared_ptr<DesktopServices> services = [] {
    qputenv("VEKO_DESKTOP_DATA_DIR", data.path().toUtf8());
    std::shared_ptr<DesktopServices> made;
    auto start = [&]() -> QCoro::Task<void> { made = co_await DesktopServices::initialize(); };
    finish(start());
    return made;
  }();
  return services;
}

inline QByteArray pngOf(QColor colour, QSize size = QSize(64, 40)) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A file picker that answers from a queue the test fills: a path, or nothing (cancel). With `hold`
// set, an answer waits until the test clears it.

struct Prefs {
  QTemporaryDir dir;
  QString path = dir.filePath(QStringLiteral("prefs.ini"));
  QSettings settings{path, QSettings::IniFormat};
  AppearancePreferences store{&settings};
};

// A window-like host: theme, language, appearance scope and a message area.
inline std::unique_ptr<QWidget> themedHost(AppearancePreferences* store, bool desktop, bool dark,
                                           const QString& language = QStringLiteral("zh"),
                                           QSize size = QSize(900, 700)) {
  auto host = std::make_unique<QWidget>();
  if (store) AppearanceScope::install(host.get(), store, desktop);
  VekoStrings::install(host.get(), language);
  ui::applyTheme(host.get(), ui::buildVekoTheme(dark, desktop));
  host->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(host.get());
  layout->setContentsMargins(0, 0, 0, 0);
  ui::SnackBarHost::install(host.get());
  host->resize(size);
  return host;
}

inline QStringList messagesOf(QWidget* host) {
  QStringList all;
  auto* bar = ui::SnackBarHost::of(host);
  if (!bar) return all;
  while (!bar->currentText().isEmpty()) {
    all << bar->currentText();
    bar->dismissCurrent();
  }
  return all;
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

inline QString grabDir() {
  const QString dir = veko::test::qBinDir() + QStringLiteral("/../look-grabs");
  QDir().mkpath(dir);
  return dir;
}

}  // namespace veko::test
