#include "app/core/calls/calls.h"

#include <QPointer>

namespace veko {

namespace {
bool isLive(const QJsonObject& call) {
  const QString status = call.value(QLatin1String("status")).toString();
  return status == QLatin1String("ringing") || status == QLatin1String("connecting") ||
         status == QLatin1String("active");
}
}  // namespace

CallController::CallController(Hooks hooks, QObject* parent) : QObject(parent), _hooks(std::move(hooks)) {}

CallController::~CallController() = default;

void CallController::_notify() {
  if (!_disposed) emit changed();
}

QCoro::Task<void> CallController::refresh() {
  if (_disposed || _refreshing || (!foreground && !call)) co_return;
  // The call poll and signal relay are not built yet; there is never a call to follow.
  co_return;
}

void CallController::setForeground(bool value) { foreground = value; }

QCoro::Task<void> CallController::reset(bool endRemote, bool) {
  ++generation;
  const std::optional<QJsonObject> previous = std::exchange(call, std::nullopt);
  _notify();
  if (!endRemote || !previous || !isLive(*previous) || !_hooks.backend) co_return;
  std::shared_ptr<Backend> backend = _hooks.backend();
  if (!backend) co_return;
  const QString id = previous->value(QLatin1String("id")).toString();
  // Built outside the co_await expression: g++ 12 mishandles array temporaries inside it.
  const QString path = QLatin1String("/calls/") + encodePathSegment(id) + QLatin1String("/end");
  const QString method = QLatin1String("POST");
  QJsonObject body;
  body.insert(QLatin1String("reason"), QLatin1String("hangup"));
  try {
    co_await backend->call(path, method, body);
  } catch (...) {
    // Ending the remote side is best effort.
  }
}

void CallController::dispose() {
  if (_disposed) return;
  ++generation;
  call.reset();
  _disposed = true;
}

}  // namespace veko
