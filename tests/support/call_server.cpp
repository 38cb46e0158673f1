#include "tests/support/call_server.h"

#include <QUrlQuery>

namespace veko::test {

namespace {

bool live(const QJsonObject& record) {
  const QString status = record.value(QStringLiteral("status")).toString();
  return status == QStringLiteral("ringing") || status == QStringLiteral("connecting") ||
         status == QStringLiteral("active");
}

QJsonObject person(const QString& id) { return QJsonObject{{"id", id}, {"name", id}}; }

}  // namespace

CallServer::CallServer(E2eeRelay& relay, std::function<QDateTime()> now) : _relay(relay), _now(std::move(now)) {
  _relay.addRoutes({
      {"POST", QStringLiteral("/chats/{}/calls"), [this](const Call& call) { return _start(call); }},
      {"GET", QStringLiteral("/calls"), [this](const Call& call) { return _list(call); }},
      {"GET", QStringLiteral("/calls/config"), [this](const Call& call) { return _config(call); }},
      {"GET", QStringLiteral("/calls/{}"), [this](const Call& call) { return _get(call); }},
      {"POST", QStringLiteral("/calls/{}/accept"), [this](const Call& call) { return _accept(call); }},
      {"POST", QStringLiteral("/calls/{}/end"), [this](const Call& call) { return _end(call); }},
      {"POST", QStringLiteral("/calls/{}/signals"), [this](const Call& call) { return _postSignal(call); }},
      {"GET", QStringLiteral("/calls/{}/signals"), [this](const Call& call) { return _listSignals(call); }},
  });
}

QJsonObject CallServer::call(const QString& id) {
  if (!_calls.contains(id)) return {};
  _age(_calls[id]);
  return _calls.value(id).record;
}

void CallServer::putSignal(const QString& id, QJsonObject row) {
  row.insert("seq", ++_sequence);
  _calls[id].signalRows << row;
}

QString CallServer::putCall(QJsonObject record) {
  const QString id = QStringLiteral("call-%1").arg(++_nextId);
  record.insert("id", id);
  Stored stored;
  stored.created = _now();
  stored.record = record;
  _calls.insert(id, stored);
  _order << id;
  return id;
}

void CallServer::patch(const QString& id, const QJsonObject& fields) {
  for (auto it = fields.begin(); it != fields.end(); ++it) _calls[id].record.insert(it.key(), it.value());
}

void CallServer::_age(Stored& stored) {
  if (stored.record.value("status") == QJsonValue("ringing") &&
      stored.created.msecsTo(_now()) >= qint64(ringLimit.count())) {
    stored.record.insert("status", "missed");
    stored.record.insert("endedReason", "timeout");
  }
}

void CallServer::_tell(const QString& userId, const QString& type, const QString& callId) {
  if (onEvent && !userId.isEmpty()) onEvent(userId, QJsonObject{{"type", type}, {"callId", callId}});
}

QString CallServer::_otherParty(const QJsonObject& record, const QString& userId) {
  const QString caller = record.value("callerId").toString();
  return caller == userId ? record.value("calleeId").toString() : caller;
}

CallServer::Stored* CallServer::_party(const Call& call, const QString& id) {
  if (!_calls.contains(id)) return nullptr;
  Stored& stored = _calls[id];
  const QJsonObject& record = stored.record;
  if (record.value("callerId").toString() != call.userId && record.value("calleeId").toString() != call.userId)
    return nullptr;
  _age(stored);
  return &stored;
}

CallServer::Reply CallServer::_start(const Call& call) {
  const QString chatId = call.args.value(0);
  const QStringList members = _relay.members(chatId);
  if (!members.contains(call.userId) || members.size() != 2)
    return _relay.refuse(call.request, 403, "POST /chats/calls: not a direct chat of the caller");
  const QString kind = call.request.json().value("kind").toString();
  if (kind != "voice" && kind != "video") return _relay.refuse(call.request, 400, "POST /chats/calls: bad kind");
  const QString callee = members.at(0) == call.userId ? members.at(1) : members.at(0);
  Stored stored;
  stored.created = _now();
  const QString id = QStringLiteral("call-%1").arg(++_nextId);
  stored.record =
      QJsonObject{{"id", id},     {"chatId", chatId},    {"callerId", call.userId},       {"calleeId", callee},
                  {"kind", kind}, {"status", "ringing"}, {"caller", person(call.userId)}, {"callee", person(callee)}};
  _calls.insert(id, stored);
  _order << id;
  _tell(callee, "call-ringing", id);
  return {200, QJsonObject{{"call", stored.record}}};
}

CallServer::Reply CallServer::_list(const Call& call) {
  QJsonArray rows;
  for (const QString& id : _order) {
    if (Stored* stored = _party(call, id)) rows.append(stored->record);
  }
  return {200, QJsonObject{{"calls", rows}}};
}

CallServer::Reply CallServer::_config(const Call&) { return {200, QJsonObject{{"iceServers", iceServers}}}; }

CallServer::Reply CallServer::_get(const Call& call) {
  Stored* stored = _party(call, call.args.value(0));
  if (!stored) return _relay.refuse(call.request, 404, "GET /calls/{id}: no such call of the account");
  return {200, QJsonObject{{"call", stored->record}}};
}

CallServer::Reply CallServer::_accept(const Call& call) {
  Stored* stored = _party(call, call.args.value(0));
  if (!stored || stored->record.value("calleeId").toString() != call.userId)
    return _relay.refuse(call.request, 404, "POST /calls/accept: not the callee");
  if (stored->record.value("status") != QJsonValue("ringing"))
    return _relay.refuse(call.request, 409, "POST /calls/accept: not ringing");
  stored->record.insert("status", "connecting");
  _tell(_otherParty(stored->record, call.userId), "call-updated", call.args.value(0));
  return {200, QJsonObject{{"call", stored->record}}};
}

CallServer::Reply CallServer::_end(const Call& call) {
  Stored* stored = _party(call, call.args.value(0));
  if (!stored) return _relay.refuse(call.request, 404, "POST /calls/end: no such call of the account");
  if (live(stored->record)) {
    static const QMap<QString, QString> statuses{
        {"reject", "rejected"}, {"cancel", "cancelled"}, {"hangup", "ended"}, {"failed", "failed"}};
    const QString reason = call.request.json().value("reason").toString();
    if (!statuses.contains(reason)) return _relay.refuse(call.request, 400, "POST /calls/end: bad reason");
    // Only a ringing call can be declined: once answered, a decline from another computer of the callee
    // must not end it.
    if (reason == "reject" && stored->record.value("status") != QJsonValue("ringing"))
      return _relay.refuse(call.request, 409, "POST /calls/end: no longer ringing");
    stored->record.insert("status", statuses.value(reason));
    stored->record.insert("endedReason", reason);
    stored->record.insert("endedBy", call.userId);
    _tell(_otherParty(stored->record, call.userId), "call-updated", call.args.value(0));
  }
  return {200, QJsonObject{{"call", stored->record}}};
}

CallServer::Reply CallServer::_postSignal(const Call& call) {
  Stored* stored = _party(call, call.args.value(0));
  if (!stored) return _relay.refuse(call.request, 404, "POST /calls/signals: no such call of the account");
  if (!live(stored->record)) return _relay.refuse(call.request, 409, "POST /calls/signals: call not live");
  const QJsonObject body = call.request.json();
  if (!body.value("type").isString() || !body.value("payload").isObject())
    return _relay.refuse(call.request, 400, "POST /calls/signals: bad signal");
  // Stored as given: the server never reads a payload.
  putSignal(call.args.value(0),
            QJsonObject{{"senderId", call.userId}, {"type", body.value("type")}, {"payload", body.value("payload")}});
  // The callee's first signal after answering is its answer: the call is under way.
  if (call.userId == stored->record.value("calleeId").toString() &&
      stored->record.value("status") == QJsonValue("connecting"))
    stored->record.insert("status", "active");
  _tell(_otherParty(stored->record, call.userId), "call-signal", call.args.value(0));
  return {200, QJsonObject{}};
}

CallServer::Reply CallServer::_listSignals(const Call& call) {
  Stored* stored = _party(call, call.args.value(0));
  if (!stored) return _relay.refuse(call.request, 404, "GET /calls/signals: no such call of the account");
  const QString after = QUrlQuery(call.request.query()).queryItemValue("after");
  bool ok = false;
  const qint64 from = after.toLongLong(&ok);
  if (!ok) return _relay.refuse(call.request, 400, "GET /calls/signals: cursor is not a decimal integer");
  QJsonArray listed;
  qint64 cursor = from;
  for (const QJsonObject& row : stored->signalRows) {
    const qint64 seq = row.value("seq").toInteger();
    if (seq <= from) continue;
    cursor = std::max(cursor, seq);
    if (row.value("senderId").toString() == call.userId) continue;
    listed.append(QJsonObject{
        {"type", row.value("type")}, {"payload", row.value("payload")}, {"senderId", row.value("senderId")}});
  }
  return {200, QJsonObject{{"signals", listed}, {"cursor", cursor}}};
}

}  // namespace veko::test
