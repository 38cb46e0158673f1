// The real program on a real X server (Xvfb): the window's title, size and position, and that what it
// shows is a painted frame rather than a blank window.
#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include "tests/support/ends_with_the_test.h"
#include "tests/support/pace.h"
#include "tests/support/paths/build_paths.h"

namespace {

// A display server of the test's own. Each test declares it before the QProcess of the program, so
// the program is destroyed first, while its display still exists.
struct Xvfb {
  QProcess server;
  QString display;

  bool start() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      // bounded(800) gives 0 to 799, so displays run from :100 to :899 and stay clear of low
      // numbers such as :0.
      const int n = 100 + int(QRandomGenerator::global()->bounded(800));
      if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) continue;
      display = QStringLiteral(":%1").arg(n);
      veko::test::endsWithTheTest(server);
      server.start(QStringLiteral("Xvfb"), {display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
      // A server that cannot be launched at all would fail the same way under another number, so
      // this gives up instead of trying again.
      if (!server.waitForStarted(veko::test::patience(5000))) return false;
      QElapsedTimer t;
      t.start();
      while (t.elapsed() < veko::test::patience(10000) && server.state() == QProcess::Running) {
        // waitForStarted() only tells that the process was launched. Clients can connect once the
        // socket exists, so its file is what start() waits for.
        if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) return true;
        QThread::msleep(50);
      }
      // The next attempt reuses the same QProcess, which refuses to start while its process still
      // runs.
      server.kill();
      server.waitForFinished(2000);
    }
    return false;
  }
  ~Xvfb() {
    if (server.state() != QProcess::NotRunning) {
      // On terminate the server removes its own lock and socket from /tmp; a kill leaves them
      // behind, so it comes only after three seconds without an exit.
      server.terminate();
      if (!server.waitForFinished(3000)) server.kill();
      server.waitForFinished(2000);
    }
  }
};

// Returns what the tool wrote to standard output. A tool that fails or takes too long gives an
// empty or partial string and no error, so callers must check the text or the file they expect.
QString run(const QString& program, const QStringList& args, const QString& display) {
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  p.setProcessEnvironment(env);
  p.start(program, args);
  p.waitForFinished(veko::test::patience(15000));
  return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The real program on `display`, its data in `dir`.
bool startOn(QProcess& veko, const QString& display, const QTemporaryDir& dir) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  // Replaces a platform named by the surrounding environment: under "offscreen" there would be no
  // X window to find.
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("VEKO_DESKTOP_DATA_DIR", dir.path() + "/data");
  veko.setProcessEnvironment(env);
  veko::test::endsWithTheTest(veko);
  veko.start(veko::test::qBinDir() + "/Veko", {});
  return veko.waitForStarted(veko::test::patience(10000));
}

TEST(HostWindow, ShowsTitledWindowOfTheRightSizeWithAPaintedFrame) {
  // Checked up front because run() gives an empty string for a missing tool, which would look like
  // a missing window.
  for (const char* tool : {"Xvfb", "xwininfo", "xprop", "import"}) {
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing (scripts/deps)";
  }
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  QTemporaryDir dir;
  QProcess veko;
  ASSERT_TRUE(startOn(veko, x.display, dir));

  // Find the mapped top-level window titled VEKO.
  const QRegularExpression line(R"((0x[0-9a-f]+) "VEKO": \([^)]*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
  QRegularExpressionMatch found;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < veko::test::patience(20000) && veko.state() == QProcess::Running) {
    // Group 1 is the window's id, 2 and 3 its size, 4 and 5 its position on the screen. The line
    // `0x20000a "VEKO": ("a" "b")  1280x860+0+0  +10+10` gives 1280, 860, 10 and 10.
    found = line.match(run("xwininfo", {"-root", "-tree"}, x.display));
    if (found.hasMatch()) {
      // The tree also lists windows that are not mapped, so the map state takes a second query.
      const QString state = run("xwininfo", {"-id", found.captured(1)}, x.display);
      if (state.contains("IsViewable")) break;
    }
    // Forgets a window that is not viewable yet; otherwise running out of time would still leave a
    // match and pass the assertion below.
    found = {};
    QThread::msleep(100);
  }
  ASSERT_TRUE(found.hasMatch()) << "no visible VEKO window; program output: "
                                << veko.readAllStandardError().toStdString();
  // No window manager is started on this display, so nothing but the program decides the size and
  // position.
  EXPECT_EQ(found.captured(2).toInt(), 1280);
  EXPECT_EQ(found.captured(3).toInt(), 860);
  EXPECT_EQ(found.captured(4).toInt(), 10);
  EXPECT_EQ(found.captured(5).toInt(), 10);
  EXPECT_TRUE(run("xprop", {"-id", found.captured(1), "WM_NORMAL_HINTS"}, x.display)
                  .contains("program specified minimum size: 800 by 600"));

  // Grab until the picture is more than one flat colour: the application has painted.
  const QString png = veko::test::qBinDir() + "/../tests/host_window.png";
  QImage shot;
  int colours = 0;
  t.restart();
  while (t.elapsed() < veko::test::patience(20000)) {
    // Without this, a failed capture would leave the previous picture to be read as a new one.
    QFile::remove(png);
    run("import", {"-display", x.display, "-window", found.captured(1), png}, x.display);
    shot = QImage(png);
    if (!shot.isNull()) {
      QSet<QRgb> seen;
      // Every fourth pixel in both directions: 320 by 215 samples for a 1280 by 860 window.
      for (int y = 0; y < shot.height(); y += 4)
        for (int xx = 0; xx < shot.width(); xx += 4) seen.insert(shot.pixel(xx, y));
      colours = seen.size();
      if (colours > 2) break;
    }
    QThread::msleep(200);
  }
  ASSERT_FALSE(shot.isNull()) << "the window could not be captured";
  EXPECT_EQ(shot.size(), QSize(1280, 860));
  EXPECT_GT(colours, 2) << "the window shows no painted frame";

  veko.kill();
  veko.waitForFinished(5000);
}

// The child half of the next test, skipped in an ordinary run. It notes the server before the
// program, and the parent relies on that order when it takes started[0] for the server.
TEST(HostWindow, StartsADisplayAndTheProgramAndIsKilled) {
  if (veko::test::startedPidsFile().isEmpty())
    GTEST_SKIP() << "runs only as the child of TheDisplayAndTheProgramEndWithAKilledTestProgram";
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  veko::test::noteStarted(x.server);
  QTemporaryDir dir;
  QProcess veko;
  ASSERT_TRUE(startOn(veko, x.display, dir));
  veko::test::noteStarted(veko);
  // The condition never becomes true, which keeps both processes alive until the kill comes.
  veko::test::waitUntil([] { return false; }, veko::test::Waiting{600000});
}

// Killed by the runner's time limit, the test leaves neither the display server (with its lock and socket
// in the system's temporary folder) nor the program running.
TEST(HostWindow, TheDisplayAndTheProgramEndWithAKilledTestProgram) {
  if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "Xvfb is missing (scripts/deps)";
  // The child is chosen by this string, so renaming the test above means changing it here too.
  const veko::test::KilledRun run = veko::test::killedMidRun("HostWindow.StartsADisplayAndTheProgramAndIsKilled", 2);
  ASSERT_EQ(run.started.size(), 2) << "the child did not start both";
  for (const QString& pid : run.started) {
    EXPECT_TRUE(veko::test::waitUntil([&] { return !veko::test::running(pid); }, veko::test::Waiting{20000}))
        << pid.toStdString() << " runs on";
  }
  EXPECT_TRUE(run.left.isEmpty()) << "left in the temporary folder: " << run.left.join(", ").toStdString();
  // Each display's lock file holds its server's id.
  for (const QString& lock : QDir(QStringLiteral("/tmp")).entryList({".X*-lock"}, QDir::Files | QDir::Hidden)) {
    QFile file(QStringLiteral("/tmp/") + lock);
    if (file.open(QIODevice::ReadOnly)) {
      // The lock file pads the id with spaces and ends it with a newline, hence the trimming
      // before the comparison.
      EXPECT_NE(QString::fromLatin1(file.readAll().trimmed()), run.started[0]) << lock.toStdString() << " stays";
    }
  }
}

}  // namespace
