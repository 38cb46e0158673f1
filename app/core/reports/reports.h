#pragma once
// What the report, moderation and notification screens share about the server's records: the limits
// of a report, the idempotency key of one, and the labels of a ticket's state and of a notification
// kind. Labels are Chinese source texts; screens translate them where they show them.
//
//   if (bytes.size() > kReportImageMaxBytes) throw ApiException("举报图片不能超过3MB", 0);
//   statusLabel->setText(veko::tr(this, ticketStatus(ticket)));

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace veko {

class Session;

inline constexpr int kReportMaxImages = 4;
inline constexpr qsizetype kReportImageMaxBytes = 3'145'728;
inline constexpr int kReportReasonMaxChars = 2000;
inline constexpr int kModerationReasonMaxChars = 1000;

// "report-<µs since the epoch>-<random below 2^30>": the server recognises a report sent again under it.
QString reportClientId(qint64 micros, quint32 random);
// A fresh key from the current time and the system's secure random source.
QString newReportClientId();

// True only for the JSON value true (the server's flags are never guessed from other values).
inline bool literallyTrue(const QJsonValue& value) { return value.isBool() && value.toBool(); }

// "已处理", "待高级处理" or "待处理".
QString ticketStatus(const QJsonObject& ticket);
// The list's label of a ticket's type; "Agent 模块举报" stays as it is in every language.
QString ticketTypeLabel(const QString& type);
// What a resolved ticket came to.
QString ticketOutcome(const QJsonObject& ticket);

// The signed-in user's moderation role; none for a user who moderates nothing.
std::optional<QString> moderationRole(const Session& session);

// The kinds of social notifications, in the order of the center's tabs.
struct SocialNotificationKind {
  QString key;     // "likes", "followers", "comments", "messages"
  QString label;   // the tab and settings title
  QString action;  // what follows the actor's name in a row
};
const QList<SocialNotificationKind>& socialNotificationKinds();
// The action text of a kind; an unknown kind reads as a comment.
QString socialNotificationAction(const QString& kind);

}  // namespace veko
