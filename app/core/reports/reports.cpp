#include "app/core/reports/reports.h"

#include <QDateTime>
#include <QRandomGenerator>

#include "app/core/session/session.h"

namespace veko {

QString reportClientId(qint64 micros, quint32 random) {
  return QStringLiteral("report-%1-%2").arg(micros).arg(random & ((1u << 30) - 1));
}

QString newReportClientId() {
  const qint64 micros = QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000;
  return reportClientId(micros, QRandomGenerator::system()->bounded(1u << 30));
}

QString ticketStatus(const QJsonObject& ticket) {
  if (ticket.value(QLatin1String("status")).toString() == QLatin1String("resolved")) return QStringLiteral("已处理");
  const QJsonValue handoff = ticket.value(QLatin1String("handoffAt"));
  if ((!handoff.isUndefined() && !handoff.isNull()) ||
      ticket.value(QLatin1String("decision")).toString() == QLatin1String("escalate"))
    return QStringLiteral("待高级处理");
  return QStringLiteral("待处理");
}

QString ticketTypeLabel(const QString& type) {
  if (type == QLatin1String("post")) return QStringLiteral("动态举报");
  if (type == QLatin1String("message")) return QStringLiteral("消息举报");
  if (type == QLatin1String("agent-module")) return QStringLiteral("Agent 模块举报");
  return QStringLiteral("用户举报");
}

QString ticketOutcome(const QJsonObject& ticket) {
  const QString decision = ticket.value(QLatin1String("decision")).toString();
  if (ticket.value(QLatin1String("type")).toString() == QLatin1String("agent-module") &&
      decision == QLatin1String("remove"))
    return QStringLiteral("已下架 Agent 模块");
  if (decision == QLatin1String("dismiss")) return QStringLiteral("不予处罚");
  if (decision == QLatin1String("remove")) return QStringLiteral("已删除动态");
  if (decision == QLatin1String("restrict")) return QStringLiteral("账号处罚");
  if (decision == QLatin1String("warning")) return QStringLiteral("已警告动态");
  return QStringLiteral("已处理");
}

std::optional<QString> moderationRole(const Session& session) {
  if (!session.user()) return std::nullopt;
  const QJsonValue moderation = session.user()->value(QLatin1String("moderation"));
  if (!moderation.isObject()) return std::nullopt;
  const QJsonValue role = moderation.toObject().value(QLatin1String("role"));
  if (!role.isString() || role.toString().isEmpty()) return std::nullopt;
  return role.toString();
}

const QList<SocialNotificationKind>& socialNotificationKinds() {
  static const QList<SocialNotificationKind> kinds{
      {QStringLiteral("likes"), QStringLiteral("收到的赞"), QStringLiteral("赞了你的动态")},
      {QStringLiteral("followers"), QStringLiteral("新关注"), QStringLiteral("关注了你")},
      {QStringLiteral("comments"), QStringLiteral("评论"), QStringLiteral("评论了你的动态")},
      {QStringLiteral("messages"), QStringLiteral("私信"), QStringLiteral("发来一条私信")},
  };
  return kinds;
}

QString socialNotificationAction(const QString& kind) {
  for (const SocialNotificationKind& k : socialNotificationKinds()) {
    if (k.key == kind) return k.action;
  }
  return QStringLiteral("评论了你的动态");
}

}  // namespace veko
