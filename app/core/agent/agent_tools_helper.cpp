// AgentTools: running one helper program per request.

#include "app/core/agent/agent_tools.h"

#include "app/core/agent/agent_transport.h"
#include "app/core/base/child_run.h"

#include <QDir>
#include <QJsonDocument>

namespace veko {

// Sends the request as one line of compact JSON on the program's standard input and waits for the
// run to end. Only a JSON object whose "ok" is true is returned; otherwise the helper's own "code"
// becomes the AgentFailure, or "tool_failed" when that code is missing, empty or not a string.
QCoro::Task<QJsonObject> AgentTools::helper(QString program, QJsonObject request, QString requester,
                                            QStringList arguments, qint64 maxOutput, int timeoutMs) {
  if (_stopped(requester)) throw AgentFailure(QStringLiteral("cancelled"));
  // The tools can be destroyed while this coroutine is suspended. stopped() therefore tests the
  // weak pointer first, and the short circuit keeps it from touching _epoch on a dead object.
  std::weak_ptr<bool> alive = _alive;
  const int epoch = _epoch;
  const auto stopped = [this, alive, epoch, requester] {
    return alive.expired() || _epoch != epoch || _stopped(requester);
  };

  // While it runs, the helper is listed under its requester so that a cancel, a mode change or closing
  // the tools can kill it.
  QString key;
  ChildRunOptions run;
  run.program = program;
  run.arguments = arguments;
  run.workingDirectory = QDir::rootPath();
  run.environment = LocalAgentTransport::environment();
  run.input = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
  run.timeout = std::chrono::milliseconds(timeoutMs);
  run.outputLimit = maxOutput;
  run.killGrace = std::chrono::milliseconds(2000);
  // Capturing key by reference works because it lives in the coroutine frame, which stays in place
  // during the wait. If the run is already stopped, key stays empty and there is no entry to
  // remove.
  run.started = [this, &key, stopped, requester](QProcess* process) {
    if (stopped()) return false;
    key = requester + QLatin1Char(':') + QString::number(process->processId());
    _running.insert(key, process);
    return true;
  };
  const ChildRunOutcome outcome = co_await runChild(std::move(run));
  // Comes before the throws below, so that no outcome leaves a finished process in _running.
  if (!alive.expired() && !key.isEmpty()) _running.remove(key);

  if (outcome.end == ChildRunOutcome::End::failedToStart) throw std::runtime_error("a helper program did not start");
  if (outcome.end == ChildRunOutcome::End::stopped) throw AgentFailure(QStringLiteral("cancelled"));
  if (outcome.end == ChildRunOutcome::End::timedOut) throw AgentFailure(QStringLiteral("tool_timeout"));
  if (stopped()) throw AgentFailure(QStringLiteral("cancelled"));
  if (outcome.overLimit) throw AgentFailure(QStringLiteral("output_too_large"));
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(outcome.text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject())
    throw std::runtime_error("a helper reply is not JSON");
  const QJsonObject reply = document.object();
  if (reply.value(QStringLiteral("ok")) == QJsonValue(true)) co_return reply;
  const QJsonValue code = reply.value(QStringLiteral("code"));
  throw AgentFailure(code.isString() && !code.toString().isEmpty() ? code.toString() : QStringLiteral("tool_failed"));
}

}  // namespace veko
