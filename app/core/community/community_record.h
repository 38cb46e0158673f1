#pragma once
// What a community record is on the client: its kinds and their labels, its ids, and the check that an
// index row of the server and the decrypted group message it names tell the same record. The server
// only indexes records; the content a screen shows is always the verified content of the message.
//
//   CommunityMessageIndex messages(reply.value("messages").toArray());
//   for (QJsonObject row : rows(reply.value("items")))
//     row.insert("content", decodedCommunityContent(row, messages).value_or(QJsonObject()));
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <optional>

namespace veko {

namespace community_kind {
inline const QString kAnnouncement = QStringLiteral("announcement");
inline const QString kEvent = QStringLiteral("event");
inline const QString kPoll = QStringLiteral("poll");
inline const QString kDepartment = QStringLiteral("department");
}  // namespace community_kind

// The fixed `protocol` of every record content.
inline const QString kCommunityProtocol = QStringLiteral("veko-community-v1");
// Options a poll may carry at most.
inline constexpr int kCommunityMaxOptions = 10;

// The kind's label in screens and editor titles ("群公告", "活动", "投票", "部门").
QString communityKindLabel(const QString& kind);
// The label in the chat message body: "部门", "群公告", "投票", and "群活动" for every other kind.
QString communityBodyLabel(const QString& kind);
// The chat message body of a record: "[label] title".
QString communityMessageBody(const QString& kind, const QString& title);

// 32 lower-case hexadecimal digits from the secure random generator: record ids and client ids.
QString communityId();

// A date of a record (ISO 8601 text) as a UTC instant; none when it is no text or does not parse.
std::optional<QDateTime> communityDate(const QJsonValue& value);

// The decrypted messages of one reply, by id; the first message of an id wins. Built once per reply so
// that verifying a page costs one look-up per row.
class CommunityMessageIndex {
 public:
  CommunityMessageIndex() = default;
  explicit CommunityMessageIndex(const QJsonArray& messages);
  const QJsonObject* find(const QString& id) const;

 private:
  QHash<QString, QJsonObject> _byId;
};

// Who leads each department: department id -> the user ids of its leaders.
using CommunityLeaders = QHash<QString, QSet<QString>>;

// The record content of `row` when the message it names is readable and agrees with the row in every
// field the server indexes, and its sender may publish it: owner or admin of the group when the device
// applied the message, or a plain member for an announcement, event or poll of a department that
// `leaders` says the member leads. None otherwise; never throws.
std::optional<QJsonObject> decodedCommunityContent(const QJsonObject& row, const CommunityMessageIndex& messages,
                                                   const CommunityLeaders& leaders = {});

// The department a plain member's message in `messages` aims the record of `row` at, when the row's
// check turns on who leads it; none for records of owners and admins and for everything else.
std::optional<QString> communityLeaderAsked(const QJsonObject& row, const CommunityMessageIndex& messages);

}  // namespace veko
