#pragma once
// A program that a test starts and that runs until it is told to stop (a bus, a display server, the real
// program) ends with the test program, however that ends. The runner's time limit kills a test program
// outright: no destructor of the test runs then, and such a child would run on for good, keeping its
// lock and socket in the system's temporary folder. Told with SIGTERM, a display server or a bus still
// removes its own.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "tests/support/wait_until.h"

namespace veko::test {

// Call before `process.start()`, from the thread that starts it: the kernel tells the child when that
// thread ends.
inline void endsWithTheTest(QProcess& process) {
  const pid_t test = ::getpid();
  process.setChildProcessModifier([test] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The test program ended before the line above took hold.
    if (::getppid() != test) ::_exit(1);
  });
}

// Whether the process `pid` runs (one that ended but that no parent has reaped yet does not).
inline bool running(const QString& pid) {
  QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close >= 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

// The file a test run by killedMidRun() writes the ids of what it started to, one a line; empty
// otherwise, and that test then skips.
inline QString startedPidsFile() { return qEnvironmentVariable("VEKO_STARTED_PIDS"); }

inline void noteStarted(const QProcess& process) {
  QFile file(startedPidsFile());
  if (file.open(QIODevice::Append)) file.write(QByteArray::number(process.processId()) + '\n');
}

struct KilledRun {
  QStringList started;  // the ids of what it noted it started
  QStringList left;     // what it left in the temporary folder
};

// Runs the test `test` of this program in a child, kills the child outright (as the runner's time limit
// does) once it has noted `count` processes it started, and gives their ids and what the child left in
// the temporary folder it was given.
inline KilledRun killedMidRun(const QString& test, int count) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("started"));
  // The child's temporary folder is this program's: one made for it inside would lengthen the paths of
  // the sockets it makes there past what a socket's address holds.
  const auto entries = [] {
    return QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  };
  const QStringList before = entries();
  QProcess child;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("VEKO_STARTED_PIDS"), file);
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  endsWithTheTest(child);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
  KilledRun run;
  waitUntil(
      [&] {
        QFile started(file);
        if (started.open(QIODevice::ReadOnly))
          run.started = QString::fromLatin1(started.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return run.started.size() >= count || child.state() == QProcess::NotRunning;
      },
      Waiting{60000});
  if (run.started.size() < count) std::fprintf(stderr, "%s\n", child.readAllStandardOutput().constData());
  child.kill();
  child.waitForFinished(patience(10000));
  const auto left = [&] {
    QStringList now = entries();
    for (const QString& entry : before) now.removeAll(entry);
    return now;
  };
  waitUntil([&] { return left().isEmpty(); }, Waiting{20000});
  run.left = left();
  return run;
}

}  // namespace veko::test
