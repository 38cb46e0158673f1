#pragma once
// A signed-in session whose live stream runs against the loopback server's /events, with the report
// broadcast recorded. A "report-update" line serves as a marker: once its id is recorded, every line
// sent before it has been handled too.

#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

#include <QJsonDocument>

namespace veko::test {

class EventsTest : public SessionTest {
 protected:
  EventsTest() {
    server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
    server.route("POST", "/presence", TestResponse::json({}));
    server.route("GET", "/social/notifications/unread", TestResponse::json({{"counts", QJsonObject{}}}));
    QObject::connect(session.get(), &Session::reportUpdates,
                     [this](const std::optional<QString>& id) { reports.append(id); });
  }

  EventsStream* stream() { return server.eventsStream(); }

  static QString line(const QJsonObject& event) {
    return "data: " + QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
  }
  void send(const QJsonObject& event) { stream()->sendLine(line(event)); }

  // Sends a marker and waits until the session has handled it (and so every line before it).
  void sync() {
    const QString id = QStringLiteral("mark-%1").arg(++_marks);
    send({{"type", "report-update"}, {"reportId", id}});
    ASSERT_TRUE(waitUntil([&] { return !reports.isEmpty() && reports.last() == id; })) << id.toStdString();
  }

  // Waits for connection number `count` and for the client to hold its head (so that moving the
  // clock cannot fire the head time-out instead of the timer under test).
  void connected(int count) {
    ASSERT_TRUE(stream()->waitForConnection(count));
    sync();
  }

  // Signs in and opens the stream.
  std::shared_ptr<RemoteBackend> open(const QString& id = "u1") {
    auto remote = signIn(id);
    session->startRealtime();
    connected(1);
    return remote;
  }

  bool reconnectPending() const {
    return SessionProbe::reconnectTimer(*session) && SessionProbe::reconnectTimer(*session)->active();
  }
  // Waits until the client has taken the failure of the current connection in.
  void failed() {
    ASSERT_TRUE(waitUntil([&] { return reconnectPending(); }));
  }

  int count(const QByteArray& method, const QString& path) const { return server.count(method, path); }

  QList<std::optional<QString>> reports;

 private:
  int _marks = 0;
};

}  // namespace veko::test
