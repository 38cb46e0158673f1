#pragma once
// Where the session hands local notification work: the push scope of a sign-in and the live message
// events that deserve a notification. The desktop notification service plugs in here; until it does,
// the base class shows nothing and remembers nothing.

#include <QJsonObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

namespace veko {

class PushService {
 public:
  virtual ~PushService() = default;
  // Server URL, ":" and the lowercase hex SHA-256 of the token's UTF-8 bytes.
  static QString scopeFor(const QString& serverUrl, const QString& token);

  // Prepares the notification service once at start, before the session exists.
  virtual QCoro::Task<void> init();
  // Delivers the notification of one message event; never fails.
  virtual QCoro::Task<void> fromEvent(QJsonObject event, std::optional<QString> expectedScope);
  virtual void bindSession(const QString& serverUrl, const QString& token);
  virtual QCoro::Task<void> clearSession();
  virtual void setForeground(bool value);
};

}  // namespace veko
