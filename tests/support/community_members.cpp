/*
 * Serves the member page, the department assignments and the group nicknames of a community. Roles
 * come from the relay's policy, assignments live in the index's group and are changed there in
 * place, and nicknames are kept here; _row joins the three into one member row. The relay reports
 * each accepted control to _controlled, which clears what a removed member leaves behind and
 * writes the audit row through the join object. Relay, index and join object are held by reference
 * and have to outlive this one.
 */
#include "tests/support/community_members.h"

#include <QJsonArray>
#include <QUrlQuery>

namespace veko::test {

namespace {

// The limit includes its own value: 100 ids pass and 101 are refused. An id named twice counts
// twice.
constexpr int kBatchLimit = 100;
// Counted in UTF-16 units as QString does, so an emoji outside the basic plane takes two of the
// 30.
constexpr int kNicknameLimit = 30;

}  // namespace

CommunityMembers::CommunityMembers(E2eeRelay& relay, CommunityIndex& index, CommunityJoin& join)
    : _relay(relay), _index(index), _join(join) {
  const QString base = QStringLiteral("/chats/{}/community");
  _relay.addRoutes({
      {"GET", base + QStringLiteral("/members"), [this](const Call& call) { return _list(call); }},
      {"POST", base + QStringLiteral("/assignments"), [this](const Call& call) { return _assign(call); }},
      {"PATCH", base + QStringLiteral("/profile"), [this](const Call& call) { return _profile(call); }},
  });
  // The relay has a single place for this callback, so the assignment replaces whatever was set
  // before. The relay calls it after storing the new policy, which means _role already gives the
  // roles after the change.
  _relay.controlled = [this](const QString& chatId, const QString& userId, const QString& action,
                             const QJsonObject& data) { _controlled(chatId, userId, action, data); };
}

QString CommunityMembers::_role(const QString& chatId, const QString& userId) const {
  return _relay.policy(chatId).value(QStringLiteral("roles")).toObject().value(userId).toString();
}

QJsonObject CommunityMembers::_row(const QString& chatId, const QString& userId) const {
  QJsonObject row{{QStringLiteral("id"), userId},
                  {QStringLiteral("name"), userId},
                  {QStringLiteral("nickname"), _nicknames.value(chatId).value(userId)},
                  {QStringLiteral("role"), _role(chatId, userId)}};
  // Somebody without an assignment gets a row without the two department keys, not one with nulls.
  const QJsonObject assignment = _index.group(chatId).assignments.value(userId);
  if (!assignment.isEmpty()) {
    row.insert(QStringLiteral("departmentId"), assignment.value(QStringLiteral("departmentId")));
    row.insert(QStringLiteral("departmentRole"), assignment.value(QStringLiteral("role")));
  }
  return row;
}

// Members in the order of their ids; `after` is the last id of the page before. The search matches a
// part of the group nickname or the name, or the whole account id, whatever the case.
CommunityMembers::Reply CommunityMembers::_list(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_relay.members(chatId).contains(call.userId)) return _relay.refuse(call.request, 403, "not a member");
  const QUrlQuery query(call.request.query());
  // The key has to be there even when its text is empty; an empty search then lists everybody.
  if (!query.hasQueryItem(QStringLiteral("search"))) return _relay.refuse(call.request, 400, "no search");
  const QString search = query.queryItemValue(QStringLiteral("search"), QUrl::FullyDecoded);
  const QString after = query.queryItemValue(QStringLiteral("after"), QUrl::FullyDecoded);
  QStringList ids = _relay.members(chatId);
  // The sort and the comparison with `after` below use the same QString order, and the paging
  // depends on that. As `after` is compared and not looked up, a cursor still works when its
  // member has left since.
  ids.sort();
  QJsonArray items;
  bool more = false;
  QString last;
  for (const QString& id : ids) {
    if (!after.isEmpty() && id <= after) continue;
    const QJsonObject row = _row(chatId, id);
    const bool found = search.isEmpty() ||
                       row.value(QStringLiteral("nickname")).toString().contains(search, Qt::CaseInsensitive) ||
                       row.value(QStringLiteral("name")).toString().contains(search, Qt::CaseInsensitive) ||
                       id.compare(search, Qt::CaseInsensitive) == 0;
    if (!found) continue;
    // With pageSize 2 and members a, b and c, c finds the page full, so the reply names b as
    // nextAfter and the next page starts at c. Members the search passes over never set `more`.
    if (items.size() == pageSize) {
      more = true;
      break;
    }
    items.append(row);
    last = id;
  }
  return {200, QJsonObject{{QStringLiteral("items"), items},
                           {QStringLiteral("hasMore"), more},
                           {QStringLiteral("nextAfter"), more ? QJsonValue(last) : QJsonValue()}}};
}

CommunityMembers::Reply CommunityMembers::_assign(const Call& call) {
  const QString chatId = call.args.at(0);
  const QString actorRole = _role(chatId, call.userId);
  if (actorRole != QStringLiteral("owner") && actorRole != QStringLiteral("admin"))
    return _relay.refuse(call.request, 403, "not a manager");
  const QJsonObject body = call.request.json();
  const QJsonArray userIds = body.value(QStringLiteral("userIds")).toArray();
  if (userIds.isEmpty() || userIds.size() > kBatchLimit)
    return _relay.refuse(call.request, 400, QStringLiteral("每批最多100人"));
  const QStringList members = _relay.members(chatId);
  // The whole request is checked before the first assignment changes, so one stranger among the
  // ids leaves everybody where they were.
  for (const QJsonValue& id : userIds) {
    if (!members.contains(id.toString())) return _relay.refuse(call.request, 404, "not a member");
  }
  const QJsonValue department = body.value(QStringLiteral("departmentId"));
  const QString role = body.value(QStringLiteral("role")).toString();
  if (role != QStringLiteral("leader") && role != QStringLiteral("member"))
    return _relay.refuse(call.request, 400, "no such role");
  // An explicit null takes the people out of their department. A body without the key is undefined
  // and not null, so it is refused as an unknown department.
  if (!department.isNull()) {
    if (!department.isString() || !_index.hasDepartment(chatId, department.toString()))
      return _relay.refuse(call.request, 404, "no such department");
  } else if (role == QStringLiteral("leader")) {
    return _relay.refuse(call.request, 400, "a leader needs a department");
  }
  auto& assignments = _index.group(chatId).assignments;
  for (const QJsonValue& id : userIds) {
    if (department.isNull()) {
      assignments.remove(id.toString());
    } else {
      assignments.insert(id.toString(),
                         QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("departmentId"), department}});
    }
  }
  // The audit row names a target just for a batch of one; a larger batch leaves one row without a
  // target.
  _join.log(chatId, QStringLiteral("member-assign"), call.userId,
            userIds.size() == 1 ? userIds.first().toString() : QString());
  return {200, QJsonObject()};
}

CommunityMembers::Reply CommunityMembers::_profile(const Call& call) {
  const QString chatId = call.args.at(0);
  if (!_relay.members(chatId).contains(call.userId)) return _relay.refuse(call.request, 403, "not a member");
  const QJsonValue nickname = call.request.json().value(QStringLiteral("nickname"));
  // The length is taken before trimming, so 31 spaces are refused and do not clear the nickname.
  if (!nickname.isString() || nickname.toString().size() > kNicknameLimit)
    return _relay.refuse(call.request, 400, "nickname too long");
  // Blank text removes the entry, after which _row shows an empty nickname. Other text is stored
  // with its outer spaces.
  if (nickname.toString().trimmed().isEmpty()) {
    _nicknames[chatId].remove(call.userId);
  } else {
    _nicknames[chatId].insert(call.userId, nickname.toString());
  }
  return {200, QJsonObject()};
}

void CommunityMembers::_controlled(const QString& chatId, const QString& userId, const QString& action,
                                   const QJsonObject& data) {
  static const QMap<QString, QString> actions{{QStringLiteral("role"), QStringLiteral("group-role")},
                                              {QStringLiteral("owner"), QStringLiteral("group-owner")},
                                              {QStringLiteral("silence"), QStringLiteral("group-silence")},
                                              {QStringLiteral("remove"), QStringLiteral("group-remove")},
                                              {QStringLiteral("permissions"), QStringLiteral("group-permissions")}};
  // The keys are the control actions of the relay. An "invite" is not among them: its row comes
  // from CommunityJoin::_settle, and logging it here too would record the join twice.
  if (!actions.contains(action)) return;
  const QString target = data.value(QStringLiteral("userId")).toString();
  // Somebody who left the group keeps no department and no group nickname.
  if (action == QStringLiteral("remove")) {
    _index.group(chatId).assignments.remove(target);
    _nicknames[chatId].remove(target);
  }
  // An action whose data names no userId gives an empty target, which leaves targetUser out of the
  // row.
  _join.log(chatId, actions.value(action), userId, target);
}

}  // namespace veko::test
