#pragma once
// Invite codes and join requests of group communities, on the E2EE relay of the tests beside the
// community index: a manager makes a code (a new one revokes the old) or revokes it, anybody signed in
// asks to join with a code, managers page through the requests and reject them. Approval itself is the
// chat's signed "invite" control on the relay; a request whose person has become a member is settled.
// Every action leaves an audit row.
//
//   CommunityJoin join(world.relay, *index);
//   QString code = join.codeOf("g1");
#include "tests/support/community_index.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

namespace veko::test {

class CommunityJoin {
 public:
  CommunityJoin(E2eeRelay& relay, CommunityIndex& index);

  // The chat's current code; empty when none is valid.
  QString codeOf(const QString& chatId) const { return _codes.value(chatId); }
  // The chat's open requests, newest first: {id, user: {id, name}}.
  QList<QJsonObject> requests(const QString& chatId) const;
  // Requests per page of GET /requests.
  int pageSize = 20;
  // When set, a page that has more rows says so but names no cursor.
  bool omitCursor = false;
  // The audit rows of a chat, newest first: {id, action, createdAt, actor: {id, name} or null,
  // targetUser: {id, name} when the action has one}. GET /audit pages them like the requests.
  QList<QJsonObject> audit(const QString& chatId) const;
  // Adds an audit row (an empty actor: none; an empty target: the action has none).
  void log(const QString& chatId, const QString& action, const QString& actor, const QString& target);

 private:
  struct Request {
    QJsonObject row;
    qint64 sequence = 0;
  };
  using Reply = E2eeRelay::Reply;
  using Call = E2eeRelay::Call;

  bool _manager(const QString& chatId, const QString& userId) const;
  void _settle(const QString& chatId);
  Reply _auditPage(const Call& call);
  Reply _newCode(const Call& call);
  Reply _revoke(const Call& call);
  Reply _join(const Call& call);
  Reply _list(const Call& call);
  Reply _reject(const Call& call);

  E2eeRelay& _relay;
  CommunityIndex& _index;
  QMap<QString, QString> _codes;  // chatId -> code
  QMap<QString, QList<Request>> _requests;
  struct AuditRow {
    QJsonObject row;
    qint64 sequence = 0;
  };
  QMap<QString, QList<AuditRow>> _audit;
  qint64 _sequence = 0;
};

}  // namespace veko::test
