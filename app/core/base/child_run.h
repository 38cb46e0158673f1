#pragma once
// One run of a helper program for one request: start it, write the request to its standard input and
// close it, collect its standard output as UTF-8 up to a bound, and end it at a time limit. The privacy
// helper of the desktop services and the agent's helper programs both run through here; each caller
// turns the outcome into its own errors.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

namespace veko {

struct ChildRunOptions {
  QString program;
  QStringList arguments;
  QString workingDirectory;
  QProcessEnvironment environment;
  QByteArray input;                      // written once the child has started; then standard input closes
  std::chrono::milliseconds timeout{0};  // counted from the start request
  qsizetype outputLimit = 0;             // UTF-16 code units of decoded standard output
  // Stop the child as soon as its output passes the bound; otherwise the rest is read and dropped.
  bool killOverLimit = true;
  // How long to wait for a child to end after it was killed at its time limit.
  std::chrono::milliseconds killGrace{30000};
  // Called once the child runs, before the input is written. Returning false kills it; the run then
  // ends `stopped`. The process stays valid until the run completes (callers may keep it to kill it).
  std::function<bool(QProcess*)> started;
};

struct ChildRunOutcome {
  enum class End { exited, failedToStart, timedOut, stopped };
  End end = End::exited;
  QString errorString;  // why it did not start
  QProcess::ExitStatus exitStatus = QProcess::NormalExit;
  int exitCode = 0;
  QByteArray output;  // the bytes read, none once past the bound
  QString text;       // decoded as it arrived, up to the piece that held a byte that is not UTF-8
  bool invalidUtf8 = false;
  bool overLimit = false;  // more than outputLimit characters (or three bytes each) arrived
};

QCoro::Task<ChildRunOutcome> runChild(ChildRunOptions options);

// Waits, without blocking the event loop, until `process` has ended or is gone, or `limit` passes.
// True when it ended (or was already gone). It does not stop the process: kill it first.
QCoro::Task<bool> waitForChildEnd(QPointer<QProcess> process, std::chrono::milliseconds limit);

// Waits, without blocking the event loop, until a started `process` runs, fails to start or is gone,
// or `limit` passes. True once it runs. On a time-out the process is left as it is: end it with
// endChildLater.
QCoro::Task<bool> waitForChildStart(QPointer<QProcess> process, std::chrono::milliseconds limit);

// Kills `process` and deletes it once it has ended, without waiting for it: deleting a QProcess that
// still runs would block the thread until it ends. The caller gives up the object (and its parent
// link); its signals reach nobody any more.
void endChildLater(QProcess* process);

}  // namespace veko
