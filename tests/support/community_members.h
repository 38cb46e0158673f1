#pragma once
// The member list of group communities on the E2EE relay of the tests, beside the community index: the
// page of members with a search over group nickname, name and account, managers putting members into a
// department (as its leader or not) or taking them out, and everybody's own group nickname. Roles come
// from the chat's signed policy as the relay holds it; the group controls the relay takes (role, owner,
// silence, removal) leave their audit rows here, as the assignments do.
//
//   CommunityMembers members(world.relay, *index, *join);
//   members.pageSize = 2;
#include "tests/support/community_index.h"
#include "tests/support/community_join.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

namespace veko::test {

class CommunityMembers {
 public:
  CommunityMembers(E2eeRelay& relay, CommunityIndex& index, CommunityJoin& join);

  // Members per page of GET /members.
  int pageSize = 20;
  QString nicknameOf(const QString& chatId, const QString& userId) const {
    return _nicknames.value(chatId).value(userId);
  }

 private:
  using Reply = E2eeRelay::Reply;
  using Call = E2eeRelay::Call;

  QString _role(const QString& chatId, const QString& userId) const;
  QJsonObject _row(const QString& chatId, const QString& userId) const;
  Reply _list(const Call& call);
  Reply _assign(const Call& call);
  Reply _profile(const Call& call);
  void _controlled(const QString& chatId, const QString& userId, const QString& action, const QJsonObject& data);

  E2eeRelay& _relay;
  CommunityIndex& _index;
  CommunityJoin& _join;
  QMap<QString, QMap<QString, QString>> _nicknames;  // chatId -> userId -> nickname
};

}  // namespace veko::test
