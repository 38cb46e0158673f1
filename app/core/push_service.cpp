#include "app/core/push_service.h"

#include <QCryptographicHash>

namespace veko {

QString PushService::scopeFor(const QString& serverUrl, const QString& token) {
  return serverUrl + QLatin1Char(':') +
         QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QCoro::Task<void> PushService::fromEvent(QJsonObject, std::optional<QString>) { co_return; }
void PushService::bindSession(const QString&, const QString&) {}
QCoro::Task<void> PushService::clearSession() { co_return; }
void PushService::setForeground(bool) {}

}  // namespace veko
