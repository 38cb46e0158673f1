#include "app/core/push_service.h"

#include "app/core/api.h"

namespace veko {

QString PushService::scopeFor(const QString& serverUrl, const QString& token) {
  return serverUrl + QLatin1Char(':') + sha256Hex(token);
}

QCoro::Task<void> PushService::fromEvent(QJsonObject, std::optional<QString>) { co_return; }
void PushService::bindSession(const QString&, const QString&) {}
QCoro::Task<void> PushService::init() { co_return; }
QCoro::Task<void> PushService::clearSession() { co_return; }
void PushService::setForeground(bool) {}

}  // namespace veko
