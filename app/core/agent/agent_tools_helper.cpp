// AgentTools: running one helper program per request.

#include "app/core/agent/agent_tools.h"

#include "app/core/agent/agent_transport.h"
#include "app/core/shared_completion.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>

namespace veko {

QCoro::Task<QJsonObject> AgentTools::helper(QString program, QJsonObject request, QString requester, QStringList arguments,
                                            qint64 maxOutput, int timeoutMs) {
  if (_stopped(requester)) throw AgentFailure(QStringLiteral("cancelled"));
  std::weak_ptr<bool> alive = _alive;
  const int epoch = _epoch;
  auto process = std::make_unique<QProcess>();
  process->setProgram(program);
  process->setArguments(arguments);
  process->setProcessEnvironment(LocalAgentTransport::environment());
  process->setWorkingDirectory(QDir::rootPath());
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start(QIODevice::ReadWrite);
  if (!process->waitForStarted(10000)) throw std::runtime_error("a helper program did not start");
  const auto stopped = [&] { return alive.expired() || _epoch != epoch || _stopped(requester); };
  if (stopped()) {
    process->kill();
    process->waitForFinished(2000);
    throw AgentFailure(QStringLiteral("cancelled"));
  }
  const QString key = requester + QLatin1Char(':') + QString::number(process->processId());
  _running.insert(key, process.get());

  struct Run {
    QString text;
    QStringDecoder decoder{QStringDecoder::Utf8};
    bool ended = false;
    bool tooLarge = false;
    bool timedOut = false;
    SharedCompletion done;
  };
  auto run = std::make_shared<Run>();
  QProcess* raw = process.get();
  QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [run, raw, maxOutput] {
    const QByteArray bytes = raw->readAllStandardOutput();
    if (run->ended || run->tooLarge) return;
    run->text += run->decoder(bytes);
    if (run->decoder.hasError()) run->ended = true;  // what follows a decoding error is not read
    if (run->text.size() > maxOutput) {
      run->tooLarge = true;
      raw->kill();
    }
  });
  QObject::connect(raw, &QProcess::finished, raw, [run] { run->done.finish(); });
  QObject::connect(raw, &QProcess::errorOccurred, raw, [run, raw](QProcess::ProcessError) {
    if (raw->state() == QProcess::NotRunning) run->done.finish();
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, raw, [run, raw] {
    run->timedOut = true;
    raw->kill();
    run->done.finish();
  });
  timer.start(timeoutMs);

  const auto cleanup = [&] {
    if (!alive.expired()) _running.remove(key);
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
  };
  if (stopped()) {
    process->kill();
    cleanup();
    throw AgentFailure(QStringLiteral("cancelled"));
  }
  process->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  process->closeWriteChannel();
  co_await run->done.wait();
  if (run->timedOut) {
    process->waitForFinished(2000);
    cleanup();
    throw AgentFailure(QStringLiteral("tool_timeout"));
  }
  cleanup();
  if (alive.expired() || _epoch != epoch || _stopped(requester)) throw AgentFailure(QStringLiteral("cancelled"));
  if (run->tooLarge) throw AgentFailure(QStringLiteral("output_too_large"));
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(run->text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) throw std::runtime_error("a helper reply is not JSON");
  const QJsonObject reply = document.object();
  if (reply.value(QStringLiteral("ok")) == QJsonValue(true)) co_return reply;
  const QJsonValue code = reply.value(QStringLiteral("code"));
  throw AgentFailure(code.isString() && !code.toString().isEmpty() ? code.toString() : QStringLiteral("tool_failed"));
}

}  // namespace veko
