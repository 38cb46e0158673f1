/*
 * Answers the community index requests of the test relay from memory. The constructor registers
 * the routes; their handlers ask the relay about membership and roles, then read or change the
 * rows kept per chat and answer with JSON. Records and departments draw their numbers from one
 * rising sequence and are stored newest first, an order that paging by cursor depends on. Stored
 * rows hold what was indexed plus the answers to it, while counts, votes and rights are worked out
 * for the viewer each time by _view. Tests can seed rows directly, past the checks the requests go
 * through.
 */
#include "tests/support/community_index.h"

#include <QDateTime>
#include <QUrlQuery>
#include <algorithm>

namespace veko::test {

namespace {

// Responding is allowed for this state alone: a row with any other state, or none, counts as not
// open.
const QString kOpen = QStringLiteral("open");
const QString kClosed = QStringLiteral("closed");

}  // namespace

// The route handlers capture this object, so it has to stay alive and in place for as long as the
// relay may call them.
CommunityIndex::CommunityIndex(E2eeRelay& relay, std::function<QJsonArray()> messages)
    : _relay(relay), _messages(std::move(messages)) {
  // The "{}" parts arrive in call.args in order: for /chats/c1/community/records/r1 the handlers
  // read "c1" at 0 and "r1" at 1.
  const QString base = QStringLiteral("/chats/{}/community");
  _relay.addRoutes({
      {"GET", base, [this](const Call& call) { return _summary(call); }},
      {"GET", base + QStringLiteral("/records"), [this](const Call& call) { return _list(call); }},
      {"POST", base + QStringLiteral("/records"), [this](const Call& call) { return _add(call, false); }},
      {"GET", base + QStringLiteral("/records/{}"), [this](const Call& call) { return _record(call); }},
      {"GET", base + QStringLiteral("/records/{}/responses"), [this](const Call& call) { return _responses(call); }},
      {"POST", base + QStringLiteral("/records/{}/respond"), [this](const Call& call) { return _respond(call); }},
      {"POST", base + QStringLiteral("/records/{}/close"), [this](const Call& call) { return _close(call); }},
      {"GET", base + QStringLiteral("/departments"), [this](const Call& call) { return _departments(call); }},
      {"POST", base + QStringLiteral("/departments"), [this](const Call& call) { return _add(call, true); }},
      {"PATCH", base + QStringLiteral("/departments/{}"), [this](const Call& call) { return _replace(call); }},
      {"DELETE", base + QStringLiteral("/departments/{}"),
       [this](const Call& call) { return _deleteDepartment(call); }},
  });
}

// Seeds a record as a test gives it. Creation time and state are filled in only when absent, so a
// closed or old record can be set up; createdBy is not added, and without it just the chat's owner
// and admins can manage the record.
void CommunityIndex::putRecord(const QString& chatId, QJsonObject row) {
  if (!row.contains(QStringLiteral("createdAt")))
    row.insert(QStringLiteral("createdAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
  if (!row.contains(QStringLiteral("state"))) row.insert(QStringLiteral("state"), kOpen);
  Stored stored;
  stored.row = row;
  stored.sequence = ++_sequence;
  // Prepending the highest sequence so far keeps the list in descending order. No duplicate check
  // is made: of two rows with the same id, _find returns the one put last.
  _records[chatId].prepend(stored);
}

// Stores the row untouched, without the defaults putRecord adds, but numbers it from the same
// sequence.
void CommunityIndex::putDepartment(const QString& chatId, QJsonObject row) {
  Stored stored;
  stored.row = row;
  stored.sequence = ++_sequence;
  _departmentRows[chatId].prepend(stored);
}

bool CommunityIndex::hasDepartment(const QString& chatId, const QString& id) const {
  // Reading through value() leaves the map as it is for a chat that has no departments yet.
  for (const Stored& stored : _departmentRows.value(chatId)) {
    if (stored.row.value(QStringLiteral("id")) == QJsonValue(id)) return true;
  }
  return false;
}

// Newest first, and as stored: the fields _view adds for a viewer are not in these rows.
QList<QJsonObject> CommunityIndex::records(const QString& chatId) const {
  QList<QJsonObject> out;
  for (const Stored& stored : _records.value(chatId)) out << stored.row;
  return out;
}

QString CommunityIndex::_role(const QString& chatId, const QString& userId) const {
  // Roles come from the relay's policy for the chat, so a change there counts from the next
  // request. A user without a role gets an empty string, which _manager treats as no rights.
  return _relay.policy(chatId).value(QStringLiteral("roles")).toObject().value(userId).toString();
}

bool CommunityIndex::_manager(const QString& chatId, const QString& userId) const {
  const QString role = _role(chatId, userId);
  return role == QStringLiteral("owner") || role == QStringLiteral("admin");
}

// Builds the row as one viewer sees it. It works on a copy, so the viewer's rights and own answer
// never end up in the stored row.
QJsonObject CommunityIndex::_view(const QString& chatId, const Stored& stored, const QString& viewer) const {
  QJsonObject row = stored.row;
  const bool open = row.value(QStringLiteral("state")) == QJsonValue(kOpen);
  row.insert(QStringLiteral("canParticipate"), open && _relay.members(chatId).contains(viewer));
  // Whoever created the row can manage it without being owner or admin. The record handlers
  // _respond, _close and _responses read this field back as their permission check.
  row.insert(QStringLiteral("canManage"),
             _manager(chatId, viewer) || row.value(QStringLiteral("createdBy")) == QJsonValue(viewer));
  // All four start at zero so that clients find every key even without answers; a status outside
  // these four is not counted.
  QJsonObject counts{{QStringLiteral("acknowledged"), 0},
                     {QStringLiteral("registered"), 0},
                     {QStringLiteral("checked-in"), 0},
                     {QStringLiteral("voted"), 0}};
  // A sorted map, so votes come out by ascending choice: answers 2, 0, 2 give choice 0 with count
  // 1, then choice 2 with count 2. Choices nobody took are left out.
  QMap<int, int> votes;
  for (const QJsonObject& response : stored.responses) {
    const QString status = response.value(QStringLiteral("status")).toString();
    if (counts.contains(status)) counts.insert(status, counts.value(status).toInt() + 1);
    if (status == QStringLiteral("voted")) votes[response.value(QStringLiteral("choice")).toInt()] += 1;
  }
  row.insert(QStringLiteral("counts"), counts);
  QJsonArray voteRows;
  for (auto it = votes.begin(); it != votes.end(); ++it) {
    voteRows.append(QJsonObject{{QStringLiteral("choice"), it.key()}, {QStringLiteral("count"), it.value()}});
  }
  row.insert(QStringLiteral("votes"), voteRows);
  // Null, rather than a missing key, tells the viewer that they have not answered.
  row.insert(QStringLiteral("myResponse"),
             stored.responses.contains(viewer) ? QJsonValue(stored.responses.value(viewer)) : QJsonValue());
  return row;
}

// The message rows the index rows name, found by id among every message the server holds, whatever chat
// they belong to: the index trusts its rows, as the clients must not.
QJsonArray CommunityIndex::_messagesFor(const QList<QJsonObject>& rows) const {
  // Fetched once for the whole page. Without a message source the result is empty, and a row whose
  // message is not found adds nothing, so the result can be shorter than the rows.
  const QJsonArray all = _messages ? _messages() : QJsonArray();
  QJsonArray out;
  for (const QJsonObject& row : rows) {
    const QJsonValue id = row.value(QStringLiteral("messageId"));
    for (const QJsonValue& message : all) {
      if (message.toObject().value(QStringLiteral("id")) == id) {
        out.append(message);
        break;
      }
    }
  }
  return out;
}

// Returns a pointer into the chat's list, so that handlers can change the row in place. It is good
// only until that list gains or loses a row; null means no such id. Looking up an unknown chat
// creates an empty list for it.
CommunityIndex::Stored* CommunityIndex::_find(const QString& chatId, const QString& id, bool department) {
  QList<Stored>& list = department ? _departmentRows[chatId] : _records[chatId];
  for (Stored& stored : list) {
    if (stored.row.value(QStringLiteral("id")) == QJsonValue(id)) return &stored;
  }
  return nullptr;
}

CommunityIndex::Reply CommunityIndex::_summary(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_relay.members(chatId).contains(call.userId)) return _relay.refuse(call.request, 403, "not a member");
  // Creates the group with its default values when the test has not set one up, so a summary is
  // answered for any chat.
  const Group& group = _groups[chatId];
  const QJsonValue assignment =
      group.assignments.contains(call.userId) ? QJsonValue(group.assignments.value(call.userId)) : QJsonValue();
  return {200, QJsonObject{{QStringLiteral("canManage"), _manager(chatId, call.userId)},
                           {QStringLiteral("assignment"), assignment},
                           {QStringLiteral("depth"), group.depth},
                           {QStringLiteral("capacity"), group.capacity},
                           {QStringLiteral("memberCount"), int(_relay.members(chatId).size())},
                           {QStringLiteral("pendingRequests"), group.pendingRequests}}};
}

// Lists one kind, newest first, a page at a time. With pageSize 2 and sequences 5, 4, 3, the first
// page holds 5 and 4 and gives nextBefore 4; asking with before=4 then returns 3 and hasMore
// false.
CommunityIndex::Reply CommunityIndex::_list(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_relay.members(chatId).contains(call.userId)) return _relay.refuse(call.request, 403, "not a member");
  const QUrlQuery query(call.request.query());
  const QString kind = query.queryItemValue(QStringLiteral("kind"), QUrl::FullyDecoded);
  const QString before = query.queryItemValue(QStringLiteral("before"));
  QList<QJsonObject> page;
  bool more = false;
  qint64 last = 0;
  for (const Stored& stored : _records.value(chatId)) {
    if (stored.row.value(QStringLiteral("kind")) != QJsonValue(kind)) continue;
    // The cursor itself is excluded, since the page before ended with that row. Text that is no
    // number reads as 0 and gives an empty page.
    if (!before.isEmpty() && stored.sequence >= before.toLongLong()) continue;
    // Tested on the next matching row, before it is added: a page that is exactly full with
    // nothing after it reports no more. Rows of other kinds were skipped above and do not count.
    if (page.size() == pageSize) {
      more = true;
      break;
    }
    page << _view(chatId, stored, call.userId);
    last = stored.sequence;
  }
  QJsonArray items;
  for (const QJsonObject& row : page) items.append(row);
  QJsonObject body{{QStringLiteral("items"), items},
                   {QStringLiteral("messages"), _messagesFor(page)},
                   {QStringLiteral("hasMore"), more}};
  // With omitCursor set, the reply says there is more but gives a null cursor, so tests can see
  // how a client copes.
  body.insert(QStringLiteral("nextBefore"), more && !omitCursor ? QJsonValue(double(last)) : QJsonValue());
  return {200, body};
}

CommunityIndex::Reply CommunityIndex::_add(const Call& call, bool department) {
  const QString chatId = call.args.at(0);
  if (!_relay.members(chatId).contains(call.userId)) return _relay.refuse(call.request, 403, "not a member");
  QJsonObject row = call.request.json();
  const QString id = row.value(QStringLiteral("id")).toString();
  // The id makes retries recognisable and messageId links the row to its message, so a row lacking
  // either is refused before anything is stored.
  if (id.isEmpty() || !row.value(QStringLiteral("messageId")).isString()) {
    return _relay.refuse(call.request, 400, "incomplete index row");
  }
  // A retried index request of the same record answers with what the first one stored.
  if (Stored* known = _find(chatId, id, department))
    return {200, QJsonObject{{"item", _view(chatId, *known, call.userId)}}};
  // These three replace whatever the request sent: the creator is the caller and a new row starts
  // open, unlike with putRecord, which keeps the given values.
  row.insert(QStringLiteral("createdBy"), call.userId);
  row.insert(QStringLiteral("createdAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
  row.insert(QStringLiteral("state"), kOpen);
  Stored stored;
  stored.row = row;
  stored.sequence = ++_sequence;
  (department ? _departmentRows : _records)[chatId].prepend(stored);
  return {200, QJsonObject{{"item", _view(chatId, stored, call.userId)}}};
}

// Merges the body into the stored department: keys it names are overwritten, the others stay. An
// unknown id gives 404 before the role is checked.
CommunityIndex::Reply CommunityIndex::_replace(const Call& call) {
  const QString chatId = call.args.at(0);
  Stored* stored = _find(chatId, call.args.at(1), true);
  if (!stored) return _relay.refuse(call.request, 404, "no such department");
  if (!_manager(chatId, call.userId)) return _relay.refuse(call.request, 403, "not a manager");
  const QJsonObject body = call.request.json();
  for (auto it = body.begin(); it != body.end(); ++it) stored->row.insert(it.key(), it.value());
  // Set after the merge, so a createdBy in the body has no effect and the row belongs to whoever
  // edited it last.
  stored->row.insert(QStringLiteral("createdBy"), call.userId);
  return {200, QJsonObject{{"item", _view(chatId, *stored, call.userId)}}};
}

// Two requests share this route: with a "userId" in the body a manager checks that member in,
// without it the caller gives, changes or withdraws their own answer. A closed record refuses both
// with 409.
CommunityIndex::Reply CommunityIndex::_respond(const Call& call) {
  const QString chatId = call.args.at(0);
  Stored* stored = _find(chatId, call.args.at(1), false);
  if (!stored) return _relay.refuse(call.request, 404, "no such record");
  if (stored->row.value(QStringLiteral("state")) != QJsonValue(kOpen)) {
    return _relay.refuse(call.request, 409, "record closed");
  }
  const QJsonObject body = call.request.json();
  const QString status = body.value(QStringLiteral("status")).toString();
  // A manager checks a registered member in.
  if (body.contains(QStringLiteral("userId"))) {
    const QString member = body.value(QStringLiteral("userId")).toString();
    if (!_view(chatId, *stored, call.userId).value(QStringLiteral("canManage")).toBool()) {
      return _relay.refuse(call.request, 403, "not a manager");
    }
    // Only the step from registered to checked-in is accepted. A member who never answered has no
    // status to match, and a second check-in fails too, because the first has already replaced
    // "registered".
    if (status != QStringLiteral("checked-in") ||
        stored->responses.value(member).value(QStringLiteral("status")) != QJsonValue("registered")) {
      return _relay.refuse(call.request, 409, QStringLiteral("该成员未报名"));
    }
    stored->responses.insert(member,
                             QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("choice"), QJsonValue()}});
    return {200, QJsonObject{{"item", _view(chatId, *stored, call.userId)}}};
  }
  if (status == QStringLiteral("cancelled")) {
    // Withdrawing removes the answer altogether, so counts drop and myResponse is null again.
    // Without an earlier answer nothing happens.
    stored->responses.remove(call.userId);
  } else {
    // Keyed by user, so a new answer replaces the old one: changing a vote from 1 to 3 moves it
    // instead of counting twice.
    stored->responses.insert(call.userId,
                             QJsonObject{{QStringLiteral("status"), status},
                                         {QStringLiteral("choice"), body.value(QStringLiteral("choice"))}});
  }
  return {200, QJsonObject{{"item", _view(chatId, *stored, call.userId)}}};
}

CommunityIndex::Reply CommunityIndex::_close(const Call& call) {
  const QString chatId = call.args.at(0);
  Stored* stored = _find(chatId, call.args.at(1), false);
  if (!stored) return _relay.refuse(call.request, 404, "no such record");
  // Asks _view for the right, so the record's creator may close it as well as an owner or admin.
  if (!_view(chatId, *stored, call.userId).value(QStringLiteral("canManage")).toBool()) {
    return _relay.refuse(call.request, 403, "not a manager");
  }
  // The record stays in the list with its answers; from here on _respond refuses it and
  // canParticipate is false. Closing it again succeeds and changes nothing.
  stored->row.insert(QStringLiteral("state"), kClosed);
  return {200, QJsonObject{{"item", _view(chatId, *stored, call.userId)}}};
}

CommunityIndex::Reply CommunityIndex::_departments(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_relay.members(chatId).contains(call.userId)) return _relay.refuse(call.request, 403, "not a member");
  QList<QJsonObject> rows;
  QJsonArray departments;
  const Group& group = _groups[chatId];
  for (const Stored& stored : _departmentRows.value(chatId)) {
    QJsonObject row = stored.row;
    int members = 0;
    // Counts direct assignments only: with members assigned to d1, d1 and d2, d1 shows 2 even if
    // d2 is its child.
    for (const QJsonObject& assignment : group.assignments) {
      if (assignment.value(QStringLiteral("departmentId")) == row.value(QStringLiteral("id"))) ++members;
    }
    row.insert(QStringLiteral("memberCount"), members);
    rows << row;
    departments.append(row);
  }
  return {200,
          QJsonObject{{QStringLiteral("departments"), departments}, {QStringLiteral("messages"), _messagesFor(rows)}}};
}

// Removes a department that nothing refers to. The role is checked first, so a caller who is no
// manager gets 403 whether or not the id exists.
CommunityIndex::Reply CommunityIndex::_deleteDepartment(const Call& call) {
  const QString chatId = call.args.at(0);
  const QString id = call.args.at(1);
  if (!_manager(chatId, call.userId)) return _relay.refuse(call.request, 403, "not a manager");
  // Taken by reference because the iterator found here is used for the erase below; the list must
  // not change in between.
  QList<Stored>& departments = _departmentRows[chatId];
  const auto found = std::find_if(departments.begin(), departments.end(),
                                  [&](const Stored& stored) { return stored.row.value("id") == QJsonValue(id); });
  if (found == departments.end()) return _relay.refuse(call.request, 404, "no such department");
  // Three things keep a department in use: another department naming it as parent, a record of the
  // chat filed under it, closed ones included, or a member assigned to it.
  bool used = false;
  for (const Stored& stored : departments) used = used || stored.row.value("parentId") == QJsonValue(id);
  for (const Stored& stored : _records.value(chatId)) used = used || stored.row.value("departmentId") == QJsonValue(id);
  for (const QJsonObject& assignment : _groups[chatId].assignments) {
    used = used || assignment.value("departmentId") == QJsonValue(id);
  }
  if (used) return _relay.refuse(call.request, 409, kDepartmentInUse);
  departments.erase(found);
  return {200, QJsonObject()};
}

CommunityIndex::Reply CommunityIndex::_record(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_relay.members(chatId).contains(call.userId)) return _relay.refuse(call.request, 403, "not a member");
  // Looked up after the membership check, so a non-member gets 403 even for an id that does not
  // exist.
  Stored* stored = _find(chatId, call.args.at(1), false);
  if (!stored) return _relay.refuse(call.request, 404, "no such record");
  return {200, QJsonObject{{"item", _view(chatId, *stored, call.userId)}}};
}

// Who answered how, in the order of their user ids; `after` is the last user id of the page before.
CommunityIndex::Reply CommunityIndex::_responses(const Call& call) {
  const QString chatId = call.args.at(0);
  Stored* stored = _find(chatId, call.args.at(1), false);
  if (!stored) return _relay.refuse(call.request, 404, "no such record");
  // The list names who answered, so plain membership is not enough: it takes the record's creator,
  // an owner or an admin.
  if (!_view(chatId, *stored, call.userId).value(QStringLiteral("canManage")).toBool()) {
    return _relay.refuse(call.request, 403, "not a manager");
  }
  const QString after = QUrlQuery(call.request.query()).queryItemValue(QStringLiteral("after"), QUrl::FullyDecoded);
  QJsonArray items;
  bool more = false;
  QString last;
  for (auto it = stored->responses.begin(); it != stored->responses.end(); ++it) {
    // Relies on the answers being walked in key order. With pageSize 2 and users a, b, c, the
    // first page ends with nextAfter "b"; after=b then skips a and b and returns c.
    if (!after.isEmpty() && it.key() <= after) continue;
    // As in _list, one more answer must really exist before hasMore is set, so a last page that is
    // exactly full ends the paging.
    if (items.size() == pageSize) {
      more = true;
      break;
    }
    // The index knows users by id alone, so the id stands in for the name as well.
    items.append(QJsonObject{{QStringLiteral("status"), it.value().value(QStringLiteral("status"))},
                             {QStringLiteral("user"), QJsonObject{{"id", it.key()}, {"name", it.key()}}}});
    last = it.key();
  }
  return {200, QJsonObject{{QStringLiteral("items"), items},
                           {QStringLiteral("hasMore"), more},
                           {QStringLiteral("nextAfter"), more ? QJsonValue(last) : QJsonValue()}}};
}

}  // namespace veko::test
