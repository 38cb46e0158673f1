// The privacy helper run: one process per request, one JSON line in, one JSON object out.
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>
#include <coroutine>
#include <stdexcept>

#include "app/core/api.h"
#include "app/desktop/services.h"

namespace veko {

namespace {

const QString kHelperProgram = QStringLiteral("/veko-privacy-helper");

// Wakes the coroutine waiting on it once, whichever of several signals comes first. The resumption
// is queued to the event loop so the waiter never runs (and may destroy the process) inside a signal
// that the process itself is still emitting.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void fire() {
    if (_fired) return;
    _fired = true;
    if (auto waiting = std::exchange(_waiting, {})) QTimer::singleShot(0, [waiting] { waiting.resume(); });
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
};

ApiException verificationFailed() { return ApiException(QStringLiteral("文件或恢复凭据验证未通过，原数据已保留"), 0); }

}  // namespace

QCoro::Task<QVariantMap> DesktopServices::helper(QVariantMap request) {
  // Taken now: a change of settings while the helper runs does not apply to this run.
  const QString directory = _privacyRuntimeDirectory;
  const auto timeout = _helperTimeout;
  const qsizetype replyLimit = _helperReplyLimit;
  const QString program = directory + kHelperProgram;
  if (!QFileInfo(program).isFile()) {
    throw ApiException(QStringLiteral("加密运行组件缺失，请重新解压完整的 Windows 安装包"), 0);
  }

  // Our own buffer, filled from every readyRead: the output is kept only up to the most bytes that
  // could still decode to replyLimit characters, so a runaway helper cannot exhaust memory.
  QByteArray output;
  bool outputTooLong = false;
  const qsizetype byteLimit = replyLimit * 3 + 3;

  QProcess process;
  Latch done;
  bool finished = false;
  bool failedToStart = false;
  bool timedOut = false;
  auto collect = [&] {
    const QByteArray chunk = process.readAllStandardOutput();
    if (outputTooLong || output.size() + chunk.size() > byteLimit) {
      outputTooLong = true;
      output.clear();
      return;
    }
    output += chunk;
  };
  QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, collect);
  QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                   [&process] { process.readAllStandardError(); });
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

  process.setProgram(program);
  process.setArguments({});
  process.setWorkingDirectory(directory);
  process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  QObject::connect(&process, &QProcess::started, &process, [&] { done.fire(); });
  process.start(QIODevice::ReadWrite);
  timer.start(timeout);
  co_await done.wait();
  if (failedToStart) {
    throw std::runtime_error(
        QStringLiteral("the privacy helper could not be started: %1").arg(process.errorString()).toStdString());
  }
  if (!timedOut && !finished) {
    QByteArray line = QJsonDocument(QJsonObject::fromVariantMap(request)).toJson(QJsonDocument::Compact);
    line += '\n';
    process.write(line);
    process.closeWriteChannel();
    done.reset();
    co_await done.wait();
  }
  timer.stop();

  if (!finished) {
    process.kill();
    done.reset();
    timer.start(std::chrono::seconds(30));
    co_await done.wait();
    throw ApiException(QStringLiteral("文件加密超时，原文件已保留"), 0);
  }
  collect();
  process.readAllStandardError();

  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || outputTooLong) {
    throw verificationFailed();
  }
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(output);
  if (decoder.hasError()) throw std::invalid_argument("the privacy helper's reply is not UTF-8");
  if (text.size() > replyLimit) throw verificationFailed();

  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(output, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    throw std::invalid_argument("the privacy helper's reply is not a JSON object");
  }
  QJsonObject reply = document.object();
  if (reply.value(QStringLiteral("ok")) != QJsonValue(true)) {
    throw ApiException(QStringLiteral("加密组件未完成验证，原数据已保留"), 0);
  }
  reply.remove(QStringLiteral("ok"));
  co_return reply.toVariantMap();
}

}  // namespace veko
