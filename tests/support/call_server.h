#pragma once
// The server's call API on the E2EE relay of the tests: call records with their statuses, "missed" once a
// ringing call is older than the ring limit on the test's clock, and the signals of each call listed by
// cursor to the other party only. Like the real server it only relays: it stores the signal payloads it
// is given and never looks inside, so a test can check that nothing of a session description or a
// candidate crossed it in the clear.
//
// Add it after the chats' own routes (RelaySessions::addChat): it takes POST /chats/{}/calls and /calls.
//
//   CallServer calls(world.relay, [&] { return clock.now(); });
//   calls.ringLimit = std::chrono::seconds(30);

#include "tests/support/e2ee_relay.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <chrono>
#include <functional>

namespace veko::test {

class CallServer {
 public:
  CallServer(E2eeRelay& relay, std::function<QDateTime()> now);

  // A ringing call nobody answers becomes "missed" after this long.
  std::chrono::milliseconds ringLimit{30000};
  // What GET /calls/config lists.
  QJsonArray iceServers;
  // The live "call-" events as the server sends them, each to one account: "call-ringing" to the callee
  // of a new call, "call-updated" to the other party when a call is answered or ended, "call-signal" to
  // the other party of a posted signal. A test hands them to that account's event stream.
  std::function<void(const QString& userId, const QJsonObject& event)> onEvent;

  // The record as stored (after the ring limit is applied).
  QJsonObject call(const QString& id);
  QStringList callIds() const { return _order; }
  // Every signal row stored for a call, in order: {"seq", "senderId", "type", "payload"}.
  QList<QJsonObject> signalRows(const QString& id) const { return _calls.value(id).signalRows; }
  // Puts a signal row into a call as a dishonest server would (its sequence is set here).
  void putSignal(const QString& id, QJsonObject row);
  // Stores a call record as a dishonest server would (its id is set here and returned).
  QString putCall(QJsonObject record);
  // Changes a stored record as a dishonest server would.
  void patch(const QString& id, const QJsonObject& fields);

 private:
  struct Stored {
    QJsonObject record;
    QDateTime created;
    QList<QJsonObject> signalRows;
  };
  using Reply = E2eeRelay::Reply;
  using Call = E2eeRelay::Call;

  Stored* _party(const Call& call, const QString& id);
  void _age(Stored& stored);
  Reply _start(const Call& call);
  Reply _list(const Call& call);
  Reply _get(const Call& call);
  Reply _accept(const Call& call);
  Reply _end(const Call& call);
  Reply _config(const Call& call);
  Reply _postSignal(const Call& call);
  Reply _listSignals(const Call& call);
  void _tell(const QString& userId, const QString& type, const QString& callId);
  // The party of the call that is not `userId`.
  static QString _otherParty(const QJsonObject& record, const QString& userId);

  E2eeRelay& _relay;
  std::function<QDateTime()> _now;
  QMap<QString, Stored> _calls;
  QStringList _order;
  qint64 _sequence = 0;
  int _nextId = 0;
};

}  // namespace veko::test
