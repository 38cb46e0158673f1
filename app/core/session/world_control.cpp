#include "app/core/session/world_control.h"

#include <QStringList>
#include <algorithm>
#include <climits>
#include <cmath>

namespace veko {

namespace {
bool isWorldPost(const QJsonObject& post) {
  return post.value(QLatin1String("scope")).toString() == QLatin1String("public");
}
}  // namespace

WorldControl WorldControl::fromJson(const QJsonObject& json) {
  WorldControl control;
  const QJsonValue revision = json.value(QLatin1String("revision"));
  // Clamped before the cast: an out-of-range double has no int value.
  if (revision.isDouble()) {
    control.revision = static_cast<int>(std::clamp(std::trunc(revision.toDouble()), double(INT_MIN), double(INT_MAX)));
  }
  control.paused = json.value(QLatin1String("paused")) == QJsonValue(true);
  control.archived = json.value(QLatin1String("archived")) == QJsonValue(true);
  const QJsonValue announcement = json.value(QLatin1String("announcementId"));
  if (announcement.isString()) control.announcementId = announcement.toString();
  return control;
}

bool WorldControl::visible(const QJsonObject& post) const {
  if (!isWorldPost(post) || !(paused && archived)) return true;
  return announcementId && post.value(QLatin1String("id")).toString() == *announcementId &&
         post.value(QLatin1String("id")).isString();
}

bool WorldControl::allows(const QJsonObject& post, const QString& action) const {
  if (!visible(post)) return false;
  const bool isAnnouncement = announcementId && post.value(QLatin1String("id")).isString() &&
                              post.value(QLatin1String("id")).toString() == *announcementId;
  if (isWorldPost(post) && paused && !isAnnouncement) return false;
  if (action == QLatin1String("delete") && post.value(QLatin1String("isWorldAnnouncement")) == QJsonValue(true)) {
    return false;
  }
  return post.value(QLatin1String("interactions")).toObject().value(action) != QJsonValue(false);
}

QJsonObject WorldControl::decorate(const QJsonObject& post) const {
  static const QStringList kActions{QStringLiteral("like"), QStringLiteral("comment"), QStringLiteral("forward"),
                                    QStringLiteral("bookmark"), QStringLiteral("delete")};
  QJsonObject interactions;
  for (const QString& action : kActions) interactions.insert(action, allows(post, action));
  QJsonObject copy = post;
  copy.insert(QLatin1String("interactions"), interactions);
  return copy;
}

}  // namespace veko
