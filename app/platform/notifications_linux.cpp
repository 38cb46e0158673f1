// Notifications through the desktop's notification server (org.freedesktop.Notifications on the
// session bus). The server gives every notification its own id; the application keeps one
// notification per chat, so the server's id of a chat's last notification is handed back as the id
// to replace.
#include "app/platform/notifications.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QHash>
#include <QLoggingCategory>
#include <QPointer>
#include <stdexcept>
#include <vector>

namespace veko::platform {

Q_LOGGING_CATEGORY(lcNotifications, "veko.notifications")

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");

class FreedesktopNotifications final : public LocalNotifications {
  Q_OBJECT
 public:
  FreedesktopNotifications(const QDBusConnection& bus, std::chrono::milliseconds timeout)
      : _bus(bus), _timeoutMs(int(timeout.count())) {}

  QCoro::Task<bool> initialize() override {
    if (!_bus.isConnected()) co_return false;
    if (!_listening) {
      // Only the owner of the server's name may send these; a click on another program's
      // notification is broadcast too and is filtered by id below.
      _listening = _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                                SLOT(_actionInvoked(uint, QString)));
    }
    if (!_listening) co_return false;
    QPointer<FreedesktopNotifications> self(this);
    QDBusMessage reply;
    auto calling = call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")));
    reply = co_await calling;
    if (!self || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return false;
    _markup = reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
    co_return true;
  }

  QCoro::Task<void> show(LocalNotification notification) override {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The body is the peer's text: a server that reads markup must show it as written, not as markup.
    const QString body = _markup ? notification.body.toHtmlEscaped() : notification.body;
    message << QStringLiteral("VEKO") << quint32(_serverIds.value(notification.id, 0)) << QString()
            << notification.title << body << QStringList{kDefaultAction, QString()} << QVariantMap() << qint32(-1);
    QPointer<FreedesktopNotifications> self(this);
    const quint64 withdrawals = _withdrawals;
    auto calling = call(message);
    const QDBusMessage reply = co_await calling;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      throw std::runtime_error(
          ("notification refused: " + reply.errorName() + " " + reply.errorMessage()).toStdString());
    }
    const quint32 serverId = reply.arguments().first().toUInt();
    if (!self) co_return;
    if (serverId == 0) throw std::runtime_error("notification server returned no id");
    if (_withdrawals != withdrawals) {
      // Shown before a withdrawal that could not name it yet: it goes the same way, now that it can.
      QDBusMessage closing =
          QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
      closing << serverId;
      auto withdrawing = call(closing);
      co_await withdrawing;
      co_return;
    }
    const quint32 previous = _serverIds.value(notification.id, 0);
    if (previous != 0 && previous != serverId) _payloads.remove(previous);
    _serverIds.insert(notification.id, serverId);
    _payloads.insert(serverId, notification.payload);
  }

  QCoro::Task<void> withdrawAll() override {
    ++_withdrawals;
    const QList<quint32> shown = _payloads.keys();
    _serverIds.clear();
    _payloads.clear();
    std::vector<QCoro::Task<QDBusMessage>> closing;
    for (const quint32 serverId : shown) {
      QDBusMessage message =
          QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
      message << serverId;
      closing.push_back(call(message));
    }
    for (auto& one : closing) {
      const QDBusMessage reply = co_await one;
      // One already closed by the user answers with an error; nothing is left of it to withdraw.
      if (reply.type() != QDBusMessage::ReplyMessage) {
        qCDebug(lcNotifications) << "notification not closed:" << reply.errorName();
      }
    }
  }

 private Q_SLOTS:
  void _actionInvoked(uint serverId, const QString& action) {
    if (action != kDefaultAction) return;
    const auto found = _payloads.constFind(serverId);
    if (found == _payloads.constEnd()) return;  // another program's notification
    emit activated(*found);
  }

 private:
  // The reply (or the error) of one call, waited for at most the time-out.
  QCoro::Task<QDBusMessage> call(QDBusMessage message) {
    QDBusPendingCall pending = _bus.asyncCall(message, _timeoutMs);
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(pending);
    if (!watcher->isFinished()) {
      auto finished = qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
      co_await finished;
    }
    co_return watcher->reply();
  }

  QDBusConnection _bus;
  int _timeoutMs;
  bool _listening = false;
  bool _markup = false;
  quint64 _withdrawals = 0;           // withdrawals so far: a notification sent before one goes with it
  QHash<int, quint32> _serverIds;     // our id -> the server's id of its last notification
  QHash<quint32, QString> _payloads;  // the server's id -> payload, only for ids the server gave us
};

}  // namespace

std::shared_ptr<LocalNotifications> LocalNotifications::freedesktop(const QDBusConnection& bus,
                                                                    std::chrono::milliseconds timeout) {
  return std::make_shared<FreedesktopNotifications>(bus, timeout);
}

}  // namespace veko::platform

#include "notifications_linux.moc"
