#include "app/core/base/child_run.h"

#include <QStringDecoder>
#include <QTimer>
#include <coroutine>
#include <memory>
#include <utility>

namespace veko {

namespace {

// Wakes the coroutine waiting on it once, whichever of several signals comes first. The resumption
// is queued to the event loop so the waiter never runs (and may destroy the process) inside a signal
// that the process itself is still emitting.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;
  ~Latch() { *_alive = false; }

  void fire() {
    if (_fired) return;
    _fired = true;
    if (auto waiting = std::exchange(_waiting, {})) {
      std::weak_ptr<bool> alive = _alive;
      QTimer::singleShot(0, [waiting, alive] {
        if (!alive.expired()) waiting.resume();
      });
    }
  }
  void reset() { _fired = false; }

  // The awaiter refers to the latch: the task's promise may copy what it is given to await.
  struct Awaiter {
    Latch* latch;
    bool await_ready() const noexcept { return latch->_fired; }
    void await_suspend(std::coroutine_handle<> waiting) noexcept { latch->_waiting = waiting; }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{this}; }

 private:
  bool _fired = false;
  std::coroutine_handle<> _waiting;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace

QCoro::Task<ChildRunOutcome> runChild(ChildRunOptions options) {
  ChildRunOutcome outcome;
  // A bound on the bytes kept as well as on the characters: no UTF-8 sequence yields fewer than one
  // UTF-16 unit per three bytes, and output that stops decoding must not grow without end either.
  const qsizetype byteLimit = options.outputLimit * 3 + 3;
  QStringDecoder decoder(QStringDecoder::Utf8);

  QProcess process;
  Latch done;
  bool started = false;
  bool finished = false;
  bool failedToStart = false;
  bool timedOut = false;
  const auto collect = [&] {
    const QByteArray chunk = process.readAllStandardOutput();
    if (outcome.overLimit || chunk.isEmpty()) return;
    outcome.output += chunk;
    if (!outcome.invalidUtf8) {
      outcome.text += decoder(chunk);
      // What follows the piece that held a byte that is not UTF-8 is not decoded.
      if (decoder.hasError()) outcome.invalidUtf8 = true;
    }
    if (outcome.text.size() > options.outputLimit || outcome.output.size() > byteLimit) {
      outcome.overLimit = true;
      outcome.output.clear();
      if (options.killOverLimit) process.kill();
    }
  };
  QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, collect);
  QObject::connect(&process, &QProcess::started, &process, [&] {
    started = true;
    done.fire();
  });
  QObject::connect(&process, &QProcess::finished, &process, [&] {
    finished = true;
    done.fire();
  });
  QObject::connect(&process, &QProcess::errorOccurred, &process, [&](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    failedToStart = true;
    done.fire();
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &process, [&] {
    timedOut = true;
    done.fire();
  });

  process.setProgram(options.program);
  process.setArguments(options.arguments);
  process.setWorkingDirectory(options.workingDirectory);
  process.setProcessEnvironment(options.environment);
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start(QIODevice::ReadWrite);
  timer.start(options.timeout);
  co_await done.wait();

  const auto killAndWait = [&]() -> QCoro::Task<void> {
    process.kill();
    done.reset();
    timer.stop();
    timedOut = false;
    timer.start(options.killGrace);
    if (!finished) co_await done.wait();
  };

  if (failedToStart) {
    outcome.end = ChildRunOutcome::End::failedToStart;
    outcome.errorString = process.errorString();
    co_return outcome;
  }
  if (started && !finished && !timedOut) {
    if (options.started && !options.started(&process)) {
      co_await killAndWait();
      outcome.end = ChildRunOutcome::End::stopped;
      co_return outcome;
    }
    process.write(options.input);
    process.closeWriteChannel();
    done.reset();
    if (!finished && !timedOut) co_await done.wait();
  }
  timer.stop();
  if (!finished) {
    co_await killAndWait();
    collect();
    outcome.end = ChildRunOutcome::End::timedOut;
    co_return outcome;
  }
  collect();
  outcome.end = ChildRunOutcome::End::exited;
  outcome.exitStatus = process.exitStatus();
  outcome.exitCode = process.exitCode();
  co_return outcome;
}

QCoro::Task<bool> waitForChildEnd(QPointer<QProcess> process, std::chrono::milliseconds limit) {
  if (!process || process->state() == QProcess::NotRunning) co_return true;
  Latch ended;
  // The connections and the timer belong to this object, so none of them outlives the wait.
  QObject context;
  QObject::connect(process, &QProcess::finished, &context, [&ended] { ended.fire(); });
  QObject::connect(process, &QObject::destroyed, &context, [&ended] { ended.fire(); });
  QTimer::singleShot(limit, &context, [&ended] { ended.fire(); });
  co_await ended.wait();
  co_return !process || process->state() == QProcess::NotRunning;
}

QCoro::Task<bool> waitForChildStart(QPointer<QProcess> process, std::chrono::milliseconds limit) {
  if (!process) co_return false;
  if (process->state() != QProcess::Starting) co_return process->state() == QProcess::Running;
  Latch settled;
  QObject context;
  QObject::connect(process, &QProcess::started, &context, [&settled] { settled.fire(); });
  QObject::connect(process, &QProcess::errorOccurred, &context, [&settled](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) settled.fire();
  });
  QObject::connect(process, &QObject::destroyed, &context, [&settled] { settled.fire(); });
  QTimer::singleShot(limit, &context, [&settled] { settled.fire(); });
  co_await settled.wait();
  co_return process && process->state() == QProcess::Running;
}

void endChildLater(QProcess* process) {
  if (!process) return;
  process->disconnect();
  process->setParent(nullptr);
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
    return;
  }
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) process->deleteLater();
  });
  process->kill();
}

}  // namespace veko
