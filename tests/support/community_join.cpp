/*
 * Runs the invite code and join request side of a group community over the relay's routes. A
 * manager's code is kept per chat, a join with that code becomes a request row, and managers page
 * through the rows or reject them. Membership and roles are read from the relay on each call, so
 * somebody who joined through the relay is noticed the next time _settle runs. Requests and audit
 * rows draw on one rising counter, which gives them their ids and their paging cursors, and the
 * number of open requests is copied to the index after each change.
 */
#include "tests/support/community_join.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace veko::test {

CommunityJoin::CommunityJoin(E2eeRelay& relay, CommunityIndex& index) : _relay(relay), _index(index) {
  const QString base = QStringLiteral("/chats/{}/community");
  // The handlers hold this object's address, so it has to live as long as the relay takes
  // requests. The join route is the one that names no chat in its path: the code in the body has
  // to find it.
  _relay.addRoutes({
      {"POST", base + QStringLiteral("/invites"), [this](const Call& call) { return _newCode(call); }},
      {"DELETE", base + QStringLiteral("/invites"), [this](const Call& call) { return _revoke(call); }},
      {"GET", base + QStringLiteral("/requests"), [this](const Call& call) { return _list(call); }},
      {"POST", base + QStringLiteral("/requests/{}/reject"), [this](const Call& call) { return _reject(call); }},
      {"GET", base + QStringLiteral("/audit"), [this](const Call& call) { return _auditPage(call); }},
      {"POST", QStringLiteral("/communities/join"), [this](const Call& call) { return _join(call); }},
  });
}

QList<QJsonObject> CommunityJoin::requests(const QString& chatId) const {
  QList<QJsonObject> out;
  for (const Request& request : _requests.value(chatId)) out << request.row;
  return out;
}

// The relay's policy is asked each time, so a role changed by a control counts at once. An unknown
// chat, or a person without a role, gives an empty text and so no manager.
bool CommunityJoin::_manager(const QString& chatId, const QString& userId) const {
  const QString role = _relay.policy(chatId).value(QStringLiteral("roles")).toObject().value(userId).toString();
  return role == QStringLiteral("owner") || role == QStringLiteral("admin");
}

// A request is open until it is rejected or its person has joined (the approval is the chat's own
// signed control, which names the request).
void CommunityJoin::_settle(const QString& chatId) {
  QList<Request>& list = _requests[chatId];
  const QStringList members = _relay.members(chatId);
  for (auto it = list.begin(); it != list.end();) {
    const QString userId = it->row.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();
    if (members.contains(userId)) {
      // The join is noticed here and not when the control arrives, so the row bears the time of
      // this call and names no actor.
      log(chatId, QStringLiteral("group-invite"), QString(), userId);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  _index.group(chatId).pendingRequests = int(list.size());
}

void CommunityJoin::log(const QString& chatId, const QString& action, const QString& actor, const QString& target) {
  AuditRow entry;
  entry.sequence = ++_sequence;
  entry.row = QJsonObject{{QStringLiteral("id"), QString::number(entry.sequence)},
                          {QStringLiteral("action"), action},
                          {QStringLiteral("createdAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}};
  entry.row.insert(QStringLiteral("actor"),
                   actor.isEmpty() ? QJsonValue() : QJsonValue(QJsonObject{{"id", actor}, {"name", actor}}));
  if (!target.isEmpty()) entry.row.insert(QStringLiteral("targetUser"), QJsonObject{{"id", target}, {"name", target}});
  // Newest first is the order the paging loops rely on: they walk down the numbers and take the
  // last row kept as the cursor.
  _audit[chatId].prepend(entry);
}

QList<QJsonObject> CommunityJoin::audit(const QString& chatId) const {
  QList<QJsonObject> out;
  for (const AuditRow& entry : _audit.value(chatId)) out << entry.row;
  return out;
}

CommunityJoin::Reply CommunityJoin::_auditPage(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_manager(chatId, call.userId)) return _relay.refuse(call.request, 403, "not a manager");
  // Settling first writes the rows of people who have joined meanwhile, so that they are on this
  // page.
  _settle(chatId);
  const QString before = QUrlQuery(call.request.query()).queryItemValue(QStringLiteral("before"));
  QJsonArray items;
  bool more = false;
  qint64 last = 0;
  for (const AuditRow& entry : _audit.value(chatId)) {
    // With pageSize 2 and rows 5, 4 and 2, the first page holds 5 and 4 and names 4 as nextBefore;
    // asking with before=4 skips both and gives 2 with a null cursor.
    if (!before.isEmpty() && entry.sequence >= before.toLongLong()) continue;
    // The test stands before the append, so `more` is set by a row that really is left over: a
    // page that ends exactly at the last row says hasMore false.
    if (items.size() == pageSize) {
      more = true;
      break;
    }
    items.append(entry.row);
    last = entry.sequence;
  }
  return {200, QJsonObject{{QStringLiteral("items"), items},
                           {QStringLiteral("hasMore"), more},
                           {QStringLiteral("nextBefore"), more ? QJsonValue(double(last)) : QJsonValue()}}};
}

CommunityJoin::Reply CommunityJoin::_newCode(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_manager(chatId, call.userId)) return _relay.refuse(call.request, 403, "not a manager");
  QString code;
  for (int i = 0; i < 43; ++i) {
    // The alphabet leaves out I, O, l, 0 and 1, which are easily mistaken for one another when a
    // code is read or typed.
    static const QString alphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
    code += alphabet.at(QRandomGenerator::global()->bounded(alphabet.size()));
  }
  // The map holds one code per chat, so the insert replaces the old code and a join with that one
  // is refused from now on.
  _codes.insert(chatId, code);
  log(chatId, QStringLiteral("invite-create"), call.userId, QString());
  return {200, QJsonObject{{QStringLiteral("code"), code}}};
}

CommunityJoin::Reply CommunityJoin::_revoke(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_manager(chatId, call.userId)) return _relay.refuse(call.request, 403, "not a manager");
  _codes.remove(chatId);
  log(chatId, QStringLiteral("invite-revoke"), call.userId, QString());
  return {200, QJsonObject()};
}

CommunityJoin::Reply CommunityJoin::_join(const Call& call) {
  const QString code = call.request.json().value(QStringLiteral("code")).toString();
  QString chatId;
  for (auto it = _codes.begin(); it != _codes.end(); ++it) {
    // The codes are keyed by chat, hence the walk through all of them. A body without a code reads
    // as an empty text and must match nothing.
    if (!code.isEmpty() && it.value() == code) chatId = it.key();
  }
  if (chatId.isEmpty()) return _relay.refuse(call.request, 404, QStringLiteral("邀请码无效或已失效"));
  if (_relay.members(chatId).contains(call.userId)) {
    return _relay.refuse(call.request, 409, QStringLiteral("你已在群组中"));
  }
  _settle(chatId);
  for (const Request& request : _requests.value(chatId)) {
    // Asking again while a request is open succeeds without a second row, so the pending count
    // goes up once per person.
    if (request.row.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")) == QJsonValue(call.userId)) {
      return {200, QJsonObject{{QStringLiteral("ok"), true}}};
    }
  }
  Request request;
  // The number comes from the counter the audit rows use too: after a code whose audit row took 1,
  // the first request is "jr2". Gaps between request ids are therefore normal.
  request.sequence = ++_sequence;
  request.row = QJsonObject{{QStringLiteral("id"), QStringLiteral("jr") + QString::number(request.sequence)},
                            {QStringLiteral("user"), QJsonObject{{"id", call.userId}, {"name", call.userId}}}};
  _requests[chatId].prepend(request);
  _index.group(chatId).pendingRequests = int(_requests.value(chatId).size());
  return {200, QJsonObject{{QStringLiteral("ok"), true}}};
}

CommunityJoin::Reply CommunityJoin::_list(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_manager(chatId, call.userId)) return _relay.refuse(call.request, 403, "not a manager");
  _settle(chatId);
  const QString before = QUrlQuery(call.request.query()).queryItemValue(QStringLiteral("before"));
  QJsonArray items;
  bool more = false;
  qint64 last = 0;
  for (const Request& request : _requests.value(chatId)) {
    if (!before.isEmpty() && request.sequence >= before.toLongLong()) continue;
    if (items.size() == pageSize) {
      more = true;
      break;
    }
    items.append(request.row);
    last = request.sequence;
  }
  QJsonObject body{{QStringLiteral("items"), items}, {QStringLiteral("hasMore"), more}};
  // The cursor alone is held back by omitCursor; hasMore still tells the truth. The audit page
  // does not look at this switch.
  body.insert(QStringLiteral("nextBefore"), more && !omitCursor ? QJsonValue(double(last)) : QJsonValue());
  return {200, body};
}

CommunityJoin::Reply CommunityJoin::_reject(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_manager(chatId, call.userId)) return _relay.refuse(call.request, 403, "not a manager");
  QList<Request>& list = _requests[chatId];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->row.value(QStringLiteral("id")) == QJsonValue(call.args.at(1))) {
      // The user id is copied out before the erase, since the audit row needs it after the request
      // is gone.
      const QString userId = it->row.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();
      list.erase(it);
      _index.group(chatId).pendingRequests = int(list.size());
      log(chatId, QStringLiteral("join-reject"), call.userId, userId);
      return {200, QJsonObject()};
    }
  }
  return _relay.refuse(call.request, 404, "no such request");
}

}  // namespace veko::test
