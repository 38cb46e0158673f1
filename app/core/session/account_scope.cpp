/*
 * Turns a server URL and user id into 64 hex characters, identical for identical input.
 */
#include "app/core/session/account_scope.h"

#include <QCryptographicHash>

namespace veko {

QString accountScope(const QString& serverUrl, const QString& userId) {
  return QString::fromLatin1(
      QCryptographicHash::hash((serverUrl + QLatin1Char('\n') + userId).toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace veko
