#pragma once
// The server's community index of group chats, on the E2EE relay of the tests: the summary, record and
// department index rows with their responses, and the ciphertext message rows the rows name. Like the
// real server it only indexes: it stores the rows it is given (the author and time stamped) and never
// sees a record's content, so tests can also craft rows as a dishonest server or member would.
//
// Add it after the chats' own routes (RelaySessions::addChat): the relay then answers every /chats/
// path that no earlier route took.
//
//   CommunityIndex index(world.relay, [&] { return world.serverRows("g1"); });
//   index.group("g1").depth = 1;
#include "tests/support/e2ee_relay.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <functional>

namespace veko::test {

class CommunityIndex {
 public:
  struct Group {
    int depth = 1;
    int capacity = 100;
    int pendingRequests = 0;
    // userId -> {role, departmentId}
    QMap<QString, QJsonObject> assignments;
  };

  // `messages` lists every message row the server holds, of any chat (ciphertext only).
  CommunityIndex(E2eeRelay& relay, std::function<QJsonArray()> messages);

  Group& group(const QString& chatId) { return _groups[chatId]; }
  // Puts an index row in as it is (a crafted record); `createdAt` and `state` are filled when missing.
  void putRecord(const QString& chatId, QJsonObject row);
  // Puts a department index row in as it is.
  void putDepartment(const QString& chatId, QJsonObject row);
  // The refusal of a department that still has members, sub-departments or records.
  static inline const QString kDepartmentInUse = QStringLiteral("部门仍有成员、子部门或活动记录");
  int departmentCount(const QString& chatId) const { return int(_departmentRows.value(chatId).size()); }
  bool hasDepartment(const QString& chatId, const QString& id) const;
  // The rows of a chat as stored, newest first.
  QList<QJsonObject> records(const QString& chatId) const;
  // Rows per page of GET /records and of GET /records/<id>/responses.
  int pageSize = 20;
  // When set, a page that has more rows says so but names no cursor, as a careless server would.
  bool omitCursor = false;

 private:
  struct Stored {
    QJsonObject row;
    qint64 sequence = 0;
    QMap<QString, QJsonObject> responses;  // userId -> {status, choice}
  };
  using Reply = E2eeRelay::Reply;
  using Call = E2eeRelay::Call;

  QString _role(const QString& chatId, const QString& userId) const;
  bool _manager(const QString& chatId, const QString& userId) const;
  QJsonObject _view(const QString& chatId, const Stored& stored, const QString& viewer) const;
  QJsonArray _messagesFor(const QList<QJsonObject>& rows) const;
  Stored* _find(const QString& chatId, const QString& id, bool department);
  Reply _summary(const Call& call);
  Reply _list(const Call& call);
  Reply _add(const Call& call, bool department);
  Reply _replace(const Call& call);
  Reply _respond(const Call& call);
  Reply _close(const Call& call);
  Reply _departments(const Call& call);
  Reply _deleteDepartment(const Call& call);
  Reply _record(const Call& call);
  Reply _responses(const Call& call);

  E2eeRelay& _relay;
  std::function<QJsonArray()> _messages;
  QMap<QString, Group> _groups;
  QMap<QString, QList<Stored>> _records;
  QMap<QString, QList<Stored>> _departmentRows;
  qint64 _sequence = 0;
};

}  // namespace veko::test
