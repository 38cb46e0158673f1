#pragma once
// Local notifications of chat messages: one notification per chat, each message shown at most once
// per sign-in, and the chat of a clicked notification handed to the root, which opens it.
//
// One per process, built by the entry over the desktop's notification server; the session binds the
// push scope of each sign-in and hands over the live message events that deserve a notification.
// Built without a notification service it is inert: it shows nothing and remembers nothing (sessions
// of other tests, and any session made before the entry chose one).
//
// The background sync task and the push-message handler of platforms that wake an application
// without its window have no counterpart here: nothing on the desktop would ever run them.

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/base/serial_chain.h"

namespace veko {

class Clock;
class Preferences;
class SharedCompletion;
namespace platform {
class LocalNotifications;
}

class PushService : public QObject, public std::enable_shared_from_this<PushService> {
  Q_OBJECT
 public:
  static inline const QString kScopeKey = QStringLiteral("veko_push_scope");
  static inline const QString kDeliveredKeyPrefix = QStringLiteral("veko_push_delivered:");
  static inline const QString kForegroundKey = QStringLiteral("veko_app_foreground");
  static inline const QString kForegroundAtKey = QStringLiteral("veko_app_foreground_at");
  static inline const QString kEncryptedTitle = QStringLiteral("VEKO");
  // The texts the service writes itself are shown in the window's language; a peer's name and text
  // are shown as sent.
  static inline const QString kEncryptedBodyText = QStringLiteral("收到一条加密消息，点击查看");
  static inline const QString kNoSenderTitleText = QStringLiteral("新消息");
  // What the session hands over for a message that arrived under the desktop lock, unread.
  static inline const QString kLockedMessageText = QStringLiteral("收到一条新消息，点击查看");
  static inline const QString kNoBodyText = QStringLiteral("[图片]");
  // Ids of notified messages kept per scope.
  static constexpr int kDeliveredLimit = 100;
  // Code units of a message id kept as it is; a longer one is kept as "sha256:" and its digest, so the
  // kept list stays small whatever the server names its messages.
  static constexpr int kDeliveredIdLength = 128;
  // Code units of a notice's title and body shown at most ("…" ends a cut one).
  static constexpr int kTitleLength = 120;
  static constexpr int kBodyLength = 400;
  // How a message id is kept in (and compared with) the list of notified ids.
  static QString deliveredKey(const QString& messageId);

  // Inert: shows nothing, stores nothing.
  PushService();
  // `preferences` opens the preferences store (it may throw); `clock` defaults to the system clock.
  PushService(std::shared_ptr<platform::LocalNotifications> notifications,
              std::function<std::shared_ptr<Preferences>()> preferences, Clock* clock = nullptr);
  ~PushService() override;

  // Server URL, ":" and the lowercase hex SHA-256 of the token's UTF-8 bytes.
  static QString scopeFor(const QString& serverUrl, const QString& token);
  // The notification id of a chat: h = (h * 31 + UTF-16 unit) mod 2^31 over the id.
  static int stableNotificationId(const QString& chatId);

  // Finds the notification server once; every caller waits for the same attempt. A failed attempt is
  // logged and forgotten, so the next call tries again. Never fails.
  QCoro::Task<void> init();
  bool initialized() const { return _initialized; }
  // Shows one notification; false when notifications are unavailable or the server refused it.
  virtual QCoro::Task<bool> notify(QString title, QString body, std::optional<QString> chatId = std::nullopt);

  // Queues the notification of one live event behind every earlier one and completes when it has
  // run; never fails. With an expected scope, an event of another sign-in shows nothing.
  virtual QCoro::Task<void> fromEvent(QJsonObject event, std::optional<QString> expectedScope);
  // Withdraws from the desktop every notification shown so far, after the deliveries queued before
  // it; never fails. The desktop lock calls it: what was shown before must not stay readable there.
  QCoro::Task<void> withdrawShown();
  virtual void bindSession(const QString& serverUrl, const QString& token);
  virtual QCoro::Task<void> clearSession();
  virtual void setForeground(bool value);

  // The chat of a clicked notification, "" when none waits.
  QString pendingChat() const { return _pendingChat; }
  void setPendingChat(const QString& chatId);
  void clearPendingChat() { setPendingChat(QString()); }

 signals:
  void pendingChatChanged();

 private:
  static QCoro::Task<void> _deliverSafely(std::weak_ptr<PushService> weak, QJsonObject event,
                                          std::optional<QString> expectedScope);
  QCoro::Task<void> _deliver(QJsonObject event, std::optional<QString> expectedScope);
  static QCoro::Task<void> _withdrawSafely(std::weak_ptr<PushService> weak);
  QCoro::Task<void> _initialize(std::shared_ptr<SharedCompletion> attempt);
  std::shared_ptr<Preferences> _openPreferences() const;

  std::shared_ptr<platform::LocalNotifications> _notifications;
  std::function<std::shared_ptr<Preferences>()> _preferences;
  Clock* _clock = nullptr;
  bool _initialized = false;
  std::shared_ptr<SharedCompletion> _initializing;
  SerialChain _deliveries;
  QString _pendingChat;
};

}  // namespace veko
