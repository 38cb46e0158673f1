#pragma once
// A D-Bus daemon of the test's own (a child process, gone with the test) and a notification server
// on it that records what it is asked to show and can send clicks.

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>
#include "tests/support/ends_with_the_test.h"
#include "tests/support/pace.h"

namespace veko::test {

class PrivateBus {
 public:
  PrivateBus() {
    // Its socket in the test's own temporary folder: the stock session bus leaves one in /tmp.
    endsWithTheTest(_daemon);
    _daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1",
                                                  QStringLiteral("--address=unix:dir=") + QDir::tempPath()});
    if (!_daemon.waitForStarted(patience(5000))) return;
    while (!_daemon.canReadLine() && _daemon.waitForReadyRead(patience(5000))) {
    }
    address = QString::fromUtf8(_daemon.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const QString& name : _names) QDBusConnection::disconnectFromBus(name);
    _daemon.kill();
    _daemon.waitForFinished(5000);
  }
  // A new connection of its own to the daemon.
  QDBusConnection connect() {
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    _names.append(name);
    return QDBusConnection::connectToBus(address, name);
  }

  QString address;
  const QProcess& daemon() const { return _daemon; }

 private:
  QProcess _daemon;
  QStringList _names;
};

class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    uint id = 0;
    uint replaces = 0;
    QString app, summary, body;
    QStringList actions;
  };

  explicit FakeNotificationServer(QDBusConnection bus) : _bus(bus) {}
  // Takes the well-known name; false when the bus refused.
  bool start() {
    return _bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                               QDBusConnection::ExportScriptableSlots) &&
           _bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
  }
  // The user clicks the notification with the server's id `id`.
  void click(uint id) {
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    _bus.send(signal);
  }

  QList<Shown> shown;
  QList<uint> closed;  // ids the application asked to close
  bool markup = true;
  bool refuse = false;

 public Q_SLOTS:
  Q_SCRIPTABLE QStringList GetCapabilities() {
    return markup ? QStringList{"body", "body-markup", "actions"} : QStringList{"body", "actions"};
  }
  Q_SCRIPTABLE uint Notify(const QString& app, uint replaces, const QString&, const QString& summary,
                           const QString& body, const QStringList& actions, const QVariantMap&, int) {
    if (refuse) return 0;
    const uint id = replaces != 0 ? replaces : _next++;
    shown.append({id, replaces, app, summary, body, actions});
    return id;
  }
  Q_SCRIPTABLE void CloseNotification(uint id) { closed.append(id); }

 private:
  QDBusConnection _bus;
  uint _next = 1;
};

}  // namespace veko::test
