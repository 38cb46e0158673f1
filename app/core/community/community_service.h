#pragma once
// The client of one group chat's community API: requests under the chat's community path, refused once
// the account or server changed since the service was made; the publish protocol of community records
// (the content goes out as an end-to-end encrypted group message, the server gets an index row naming
// it) with its crash-safe pending state; and the check of index rows against the decrypted messages.
//
//   auto community = std::make_shared<CommunityService>(session, chatId);
//   QJsonObject page = co_await community->call("/members?search&limit=50");
//   QJsonObject reply = co_await community->publish(input);   // see publish() for the input
#include "app/core/community/community_record.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace veko {

class Backend;
class Session;

// Where a paged community list goes on from one page: the cursor that asks for the next page, and
// whether to ask. A page that says more follow but names no cursor is the last one: asking without a
// cursor would bring the first page again.
template <typename Cursor>
struct CommunityPageCursor {
  std::optional<Cursor> next;
  bool hasMore = false;
};
// Lists read forwards name the next page by "nextAfter", a string (members, a record's responses).
CommunityPageCursor<QString> nextAfterCursor(const QJsonObject& reply);
// Lists read back in time name it by "nextBefore", a number (records, join requests, the audit log).
CommunityPageCursor<qint64> nextBeforeCursor(const QJsonObject& reply);

class CommunityService : public std::enable_shared_from_this<CommunityService> {
 public:
  static inline const QString kSwitchedText = QStringLiteral("账号已切换，请重新打开群组");
  static inline const QString kNoRightText = QStringLiteral("没有发布权限");
  static inline const QString kAdvancedFirstText = QStringLiteral("请先使用高级群组");
  static inline const QString kDepthText = QStringLiteral("此群组不支持所选部门层级");
  static inline const QString kCapacityText = QStringLiteral("活动名额不能超过群组容量");
  static inline const QString kDeadlineText = QStringLiteral("截止时间必须在将来");
  static inline const QString kStartText = QStringLiteral("报名截止不得晚于活动开始");
  static inline const QString kNoScopeText = QStringLiteral("请先完成账号和加密设备初始化");
  static inline const QString kPublishingText = QStringLiteral("正在发布，请稍候");
  static inline const QString kOtherPendingText = QStringLiteral("还有未完成的发布，请先重试或放弃");
  static inline const QString kWaitPublishText = QStringLiteral("请等待发布结束");
  // The chat-store snapshot kind of the pending publish, followed by the chat id.
  static inline const QString kPendingKind = QStringLiteral("community-pending:");

  CommunityService(std::shared_ptr<Session> session, QString chatId);

  const QString& chatId() const { return _chatId; }
  // The session the service was made on (none once it is gone). Member administration goes through its
  // api(), not the community path; guard() first.
  std::shared_ptr<Session> session() const { return _session.lock(); }
  // True while the session still has the backend and signed-in user seen at construction.
  bool current() const;
  // Fails with kSwitchedText (status 0) unless current().
  void guard() const;

  // Session::api on "/chats/<chat id>/community" + `suffix`; guarded before the request and again after
  // it. The reply of a GET of the empty suffix is kept as the summary.
  QCoro::Task<QJsonObject> call(QString suffix, QString method = QStringLiteral("GET"),
                                QJsonValue data = QJsonValue(QJsonValue::Undefined));
  const std::optional<QJsonObject>& summary() const { return _summary; }

  // The stored pending publish of this chat ({id, clientId, input}), or none. None without a chat scope.
  QCoro::Task<std::optional<QJsonObject>> pending();
  // Forgets the pending publish (the chat message already sent stays). Fails with kWaitPublishText
  // while a publish of this chat runs in this account.
  QCoro::Task<void> discardPending();
  // Publishes one record input {recordId?, previousMessageId?, kind, title, body, options, metadata}:
  // the checks against a fresh summary, then the encrypted group message, then the index row. A failure
  // after the pending publish was stored leaves it stored; publishing the same input again resends the
  // same message and the same index row. Returns the index request's reply.
  QCoro::Task<QJsonObject> publish(QJsonObject input);

  // The verified content of an index row, or none (see decodedCommunityContent).
  static std::optional<QJsonObject> decoded(const QJsonObject& row, const QJsonArray& messages,
                                            const CommunityLeaders& leaders = {});
  // The rows of a list reply (`key`, e.g. "items") each with `content`: the verified content or null.
  // Only the messages of this chat count: a row naming another group's message is never read with it.
  // A plain member's record for a department shows only when `leaders` names them its leader.
  QList<QJsonObject> withContent(const QJsonObject& reply, const QString& key,
                                 const CommunityLeaders& leaders = {}) const;
  // withContent, with the group's department leaders read first when a row of a plain member needs them.
  QCoro::Task<QList<QJsonObject>> recordsWithContent(QJsonObject reply, QString key);
  // Who leads each department, from the group's member list (every page of it, within a bound).
  QCoro::Task<CommunityLeaders> leaders();
  // Member list pages read at most for leaders(): a server that always says "more" ends there.
  static constexpr int kLeaderPages = 100;
  // The departments of the group, each with `content` as in withContent.
  QCoro::Task<QList<QJsonObject>> departments();
  // The department rows of a GET /departments reply, each with `content`; the rows keep the server's
  // own fields, only the check reads them as records of the kind "department".
  QList<QJsonObject> departmentRows(const QJsonObject& reply) const;

  // The present moment by the session's clock, in UTC.
  QDateTime now() const;
  // Whether a publish of this chat runs in the session's current account.
  bool publishing() const;

 private:
  QCoro::Task<QJsonObject> _publish(QString scope, QJsonObject input);
  QString _path(const QString& suffix) const;

  std::weak_ptr<Session> _session;
  QString _chatId;
  std::weak_ptr<Backend> _backend;
  std::optional<QString> _userId;
  std::optional<QJsonObject> _summary;
};

}  // namespace veko
