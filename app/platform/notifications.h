#pragma once
// The desktop's notification service behind an interface: the application shows one notification per
// chat and learns which one the user clicked. On Linux the desktop's notification server answers on
// the session bus.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

class QDBusConnection;

namespace veko::platform {

struct LocalNotification {
  int id = 0;       // the application's own id: a later notification with the same id replaces it
  QString title;    // plain text
  QString body;     // plain text; escaped here when the server reads markup
  QString payload;  // handed back by `activated` when the user clicks the notification
};

class LocalNotifications : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Finds the notification server; false (never an exception) when there is none. May be called
  // again after a failure.
  virtual QCoro::Task<bool> initialize() = 0;
  // Hands one notification to the server; throws std::runtime_error when it refuses or does not answer.
  virtual QCoro::Task<void> show(LocalNotification notification) = 0;
  // Closes every notification this object showed that the server may still list; a later click on
  // one of them is not reported. Never fails: a server that does not answer keeps what it shows.
  virtual QCoro::Task<void> withdrawAll() = 0;

  // The notification server of the desktop session, reached over `bus`; a call that gets no answer
  // within `timeout` fails.
  static std::shared_ptr<LocalNotifications> freedesktop(const QDBusConnection& bus,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(3));

 signals:
  // The user clicked a notification this object showed.
  void activated(const QString& payload);
};

}  // namespace veko::platform
