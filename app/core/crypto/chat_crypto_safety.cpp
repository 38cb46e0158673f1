// What two people compare to know they talk to the keys they think they do, and the re-key they can force.
// The safety code covers account keys only: a new device or a re-key leaves it as it is, and an account
// key that changes under a pin is refused by the directory before any code could be shown.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"

#include <QCryptographicHash>
#include <algorithm>

namespace veko {

using namespace crypto_detail;

QCoro::Task<QString> ChatCrypto::safetyCode(QString chatId) {
  std::function<QCoro::Task<QString>()> operation = [this, chatId]() -> QCoro::Task<QString> {
    co_await _bind();
    const QJsonObject directory = co_await _directory(chatId);
    QStringList entries;
    for (const QJsonValue& value : directory.value(QLatin1String("directory")).toArray()) {
      const QJsonObject row = value.toObject();
      const auto part = [&row](const char* key) {
        const QJsonValue field = row.value(QLatin1String(key));
        return field.isString() ? field.toString() : QStringLiteral("null");
      };
      entries << part("userId") + QLatin1Char(':') + part("accountKey");
    }
    // Every device sorts the same texts the same way, whatever order the server listed them in.
    std::sort(entries.begin(), entries.end());
    for (const QString& entry : entries) {
      if (entry.endsWith(QLatin1String(":null"))) throw ApiException(kSafetyCodeWaitText, 0);
    }
    co_await _save();
    const QByteArray digest =
        QCryptographicHash::hash(compactText(array(entries)).toUtf8(), QCryptographicHash::Sha256).toHex();
    QStringList groups;
    for (int at = 0; at < digest.size(); at += 4) groups << QString::fromLatin1(digest.mid(at, 4));
    co_return groups.join(QLatin1Char(' '));
  };
  return _serial<QString>(std::move(operation));
}

QCoro::Task<void> ChatCrypto::rotateSession(QString chatId) {
  std::function<QCoro::Task<void>()> operation = [this, chatId]() -> QCoro::Task<void> {
    co_await _bind();
    if (!_ready) throw ApiException(_status, 0);
    co_await _prepareGroup(chatId, true);
  };
  return _serial<void>(std::move(operation));
}

}  // namespace veko
