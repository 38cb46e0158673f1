// A quit asked by a signal goes through the window's close, so that what the close waits for (a live
// call's hang-up) happens before the program ends.
#include "host/quit_signals.h"
#include "tests/support/ends_with_the_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pace.h"
#include "tests/support/paths/build_paths.h"

#include <gtest/gtest.h>
#include <QCloseEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>

namespace {

// Stands for the call page: refuses the first close while it hangs up, then closes the window itself.
class HoldsFirstClose : public QObject {
 public:
  int closesSeen = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && closesSeen++ == 0) {
      event->ignore();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

TEST(QuitOnSignals, EachSignalClosesTheWindowAndQuitsOnlyOnceTheCloseIsDone) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    QWidget window;
    window.show();
    HoldsFirstClose held;
    window.installEventFilter(&held);
    int quits = 0;
    veko::host::QuitOnSignals quitting(&window, [&quits] { ++quits; });
    ::raise(number);
    ASSERT_TRUE(veko::test::waitUntil([&] { return held.closesSeen == 1; }, 5000)) << "the window was not closed";
    EXPECT_EQ(quits, 0) << "quit before the close was done";
    EXPECT_TRUE(window.isVisible());
    window.close();  // the hang-up went out
    EXPECT_TRUE(veko::test::waitUntil([&] { return quits == 1; }, 5000));
  }
}

// A close that never finishes, or a second signal, still ends the program.
TEST(QuitOnSignals, ASecondSignalOrTheLimitQuitsAnyway) {
  for (bool second : {true, false}) {
    SCOPED_TRACE(second ? "second signal" : "limit");
    QWidget window;
    window.show();
    HoldsFirstClose held;
    window.installEventFilter(&held);
    int quits = 0;
    veko::host::QuitOnSignals quitting(
        &window, [&quits] { ++quits; }, std::chrono::milliseconds(300));
    ::raise(SIGTERM);
    ASSERT_TRUE(veko::test::waitUntil([&] { return held.closesSeen == 1; }, 5000));
    if (second) ::raise(SIGTERM);
    EXPECT_TRUE(veko::test::waitUntil([&] { return quits == 1; }, 5000));
  }
}

// The real program ends normally on SIGTERM (it used to die of it, before anything could be said).
TEST(QuitOnSignals, TheProgramEndsNormallyOnTerminate) {
  QTemporaryDir dir;
  QProcess veko;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("VEKO_DESKTOP_DATA_DIR", dir.path() + "/data");
  veko.setProcessEnvironment(env);
  veko::test::endsWithTheTest(veko);
  veko.start(veko::test::qBinDir() + "/Veko", {});
  ASSERT_TRUE(veko.waitForStarted(veko::test::patience(10000)));
  QThread::msleep(veko::test::patience(1500));
  ASSERT_EQ(veko.state(), QProcess::Running) << veko.readAllStandardError().toStdString();
  veko.terminate();
  ASSERT_TRUE(veko.waitForFinished(veko::test::patience(20000)));
  EXPECT_EQ(veko.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(veko.exitCode(), 0);
}

}  // namespace
