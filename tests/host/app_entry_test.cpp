// The application's entry, loaded from data/libapp.so as the host loads it: a start that cannot make
// its data directory shows the reason in a window and returns non-zero; a good start draws a frame.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLibrary>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include "app/platform/embedding.h"
#include "host/host_messenger.h"
#include "tests/support/paths/build_paths.h"

namespace {

// The library object is static, so both tests share one load, and the returned pointer stays
// usable after this function ends. The result is also null when the symbol cannot be resolved, so
// callers must check it before calling.
VekoAppMainFn loadEntry() {
  static QLibrary library(veko::test::qBinDir() + "/data/libapp.so");
  if (!library.isLoaded() && !library.load()) {
    ADD_FAILURE() << library.errorString().toStdString();
    return nullptr;
  }
  return reinterpret_cast<VekoAppMainFn>(library.resolve(VEKO_APP_ENTRY_SYMBOL));
}

TEST(AppEntry, FailedDesktopServicesShowTheReasonAndFailTheStart) {
  const VekoAppMainFn entry = loadEntry();
  ASSERT_NE(entry, nullptr);
  QTemporaryDir dir;
  // A plain file stands where a folder is needed, so "file/data" cannot be created whatever the
  // permissions of the user running the test.
  QFile blocker(dir.path() + "/file");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString badDir = dir.path() + "/file/data";
  qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(badDir));

  veko::host::HostMessenger messenger;
  QWidget container;
  bool frameDrawn = false;
  veko::embed::EmbedderHost host;
  host.messenger = &messenger;
  host.viewContainer = &container;
  host.firstFrameDrawn = [&] { frameDrawn = true; };

  QString shownTitle, shownText;
  bool sawWindow = false;
  QTimer poll;
  // entry() does not return while the modal box is open, so the test can reach the box only from a
  // timer that fires inside the box's own event loop. Rounds before the box is visible do nothing.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    sawWindow = true;
    shownTitle = box->windowTitle();
    shownText = box->text() + "\n" + box->informativeText();
    box->grab().save(veko::test::qBinDir() + "/../tests/startup_failure.png");
    // Closes the box and so lets entry() return; without this the test would hang.
    box->accept();
  });
  poll.start(20);
  const int code = entry(&host);
  poll.stop();
  // Cleared before the checks, so the bad path does not reach a later test in the same process.
  qunsetenv("VEKO_DESKTOP_DATA_DIR");

  EXPECT_NE(code, 0);
  EXPECT_TRUE(sawWindow) << "the failure must be shown, not swallowed";
  EXPECT_EQ(shownTitle, "VEKO");
  EXPECT_TRUE(shownText.contains(badDir)) << shownText.toStdString();
  EXPECT_FALSE(frameDrawn);
}

TEST(AppEntry, AGoodStartDrawsItsFirstFrame) {
  const VekoAppMainFn entry = loadEntry();
  ASSERT_NE(entry, nullptr);
  QTemporaryDir dir;
  qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
  veko::host::HostMessenger messenger;
  QWidget container;
  container.resize(1280, 860);
  bool frameDrawn = false;
  veko::embed::EmbedderHost host;
  host.messenger = &messenger;
  host.viewContainer = &container;
  host.firstFrameDrawn = [&] { frameDrawn = true; };
  EXPECT_EQ(entry(&host), 0);
  qunsetenv("VEKO_DESKTOP_DATA_DIR");
  // entry() may return before the first frame is drawn, so events are run here until the callback
  // fires: at most 100 rounds of up to 20 ms, about two seconds.
  for (int i = 0; i < 100 && !frameDrawn; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(frameDrawn);
  EXPECT_TRUE(QDir(dir.path() + "/data/transfers").exists());
}

}  // namespace
