// Starts the real host program as a child process, from the build tree and from broken copies of it.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include "tests/support/paths/build_paths.h"

namespace {

const QString kBin = veko::test::qBinDir();

struct HostRun {
  int exitCode = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  QString stderrText;
  bool stillRunning = false;
};

HostRun runHost(const QString& program, int waitMs) {
  QProcess process;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(env);
  process.start(program, {});
  HostRun run;
  if (!process.waitForStarted(10000)) return run;
  if (!process.waitForFinished(waitMs)) {
    run.stillRunning = true;
    process.kill();
    process.waitForFinished(5000);
    return run;
  }
  run.exitCode = process.exitCode();
  run.status = process.exitStatus();
  run.stderrText = QString::fromLocal8Bit(process.readAllStandardError());
  return run;
}

// Copies the host program (and optionally the engine and the application) into a fresh folder.
QString stage(const QTemporaryDir& dir, bool withEngine, bool withApp) {
  const QString root = dir.path();
  QFile::copy(kBin + "/Veko", root + "/Veko");
  QFile(root + "/Veko").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (withEngine) QFile::copy(kBin + "/libveko_e2ee.so", root + "/libveko_e2ee.so");
  if (withApp) {
    QDir(root).mkpath("data");
    QFile::copy(kBin + "/data/libapp.so", root + "/data/libapp.so");
  }
  return root + "/Veko";
}

TEST(HostStart, RunsFromTheBuildTree) {
  const HostRun run = runHost(kBin + "/Veko", 3000);
  EXPECT_TRUE(run.stillRunning) << "exit " << run.exitCode << ": " << run.stderrText.toStdString();
}

TEST(HostStart, BrokenInstallationsExitWithOneAndSayWhy) {
  struct Case {
    const char* name;
    bool engine;
    bool app;
    const char* expected;
  } cases[] = {
      {"no application library", true, false, "application library"},
      {"no engine library", false, true, "encryption engine"},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const HostRun run = runHost(stage(dir, c.engine, c.app), 15000);
    EXPECT_FALSE(run.stillRunning) << c.name;
    EXPECT_EQ(run.status, QProcess::NormalExit) << c.name;
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_TRUE(run.stderrText.contains(c.expected)) << c.name << ": " << run.stderrText.toStdString();
  }
}

}  // namespace
