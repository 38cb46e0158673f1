// Starts the real host program as a child process, from the build tree and from broken copies of it.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include "tests/support/ends_with_the_test.h"
#include "tests/support/pace.h"
#include "tests/support/paths/build_paths.h"

namespace {

const QString kBin = veko::test::qBinDir();

struct HostRun {
  int exitCode = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  QString stderrText;
  bool stillRunning = false;
};

HostRun runHost(const QString& program, int waitMs, const QProcessEnvironment& extra = {}) {
  QProcess process;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert(extra);
  process.setProcessEnvironment(env);
  veko::test::endsWithTheTest(process);
  process.start(program, {});
  HostRun run;
  if (!process.waitForStarted(veko::test::patience(10000))) return run;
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

// Colour emoji are measured without decoding their pictures only when the program itself answers the
// toolkit's glyph loads (app/platform/glyphs): the real program, started as users start it, must be what
// the toolkit's loads and renders are bound to, not the font library.
TEST(HostStart, TheToolkitLoadsGlyphsThroughTheProgram) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QProcessEnvironment trace;
  trace.insert("LD_DEBUG", "bindings");
  trace.insert("LD_DEBUG_OUTPUT", dir.filePath("bindings"));
  const HostRun run = runHost(kBin + "/Veko", 3000, trace);
  ASSERT_TRUE(run.stillRunning) << "exit " << run.exitCode << ": " << run.stderrText.toStdString();
  QString bindings;
  for (const QString& name : QDir(dir.path()).entryList({"bindings.*"}, QDir::Files)) {
    QFile file(dir.filePath(name));
    if (file.open(QIODevice::ReadOnly)) bindings += QString::fromLocal8Bit(file.readAll());
  }
  for (const char* symbol : {"FT_Load_Glyph", "FT_Render_Glyph"}) {
    const QRegularExpression bound(
        QStringLiteral(R"(binding file \S*libQt6Gui\.so\S* \[0\] to (\S+) \[0\]: normal symbol `%1')")
            .arg(QLatin1String(symbol)));
    const QRegularExpressionMatch match = bound.match(bindings);
    ASSERT_TRUE(match.hasMatch()) << symbol << " is never bound for the toolkit";
    EXPECT_TRUE(match.captured(1).endsWith(QStringLiteral("/Veko")))
        << symbol << " bound to " << match.captured(1).toStdString();
  }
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
    const HostRun run = runHost(stage(dir, c.engine, c.app), veko::test::patience(15000));
    EXPECT_FALSE(run.stillRunning) << c.name;
    EXPECT_EQ(run.status, QProcess::NormalExit) << c.name;
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_TRUE(run.stderrText.contains(c.expected)) << c.name << ": " << run.stderrText.toStdString();
  }
}

}  // namespace
