#include "app/core/feed/post_search.h"

namespace veko {

namespace {
// A number or flag matches as it is written; a missing value is empty text. Compared without case, so
// nothing is copied for the common case of a text.
bool holds(const QJsonValue& value, const QString& wanted) {
  if (value.isString()) return value.toString().contains(wanted, Qt::CaseInsensitive);
  if (value.isUndefined() || value.isNull()) return false;
  return value.toVariant().toString().contains(wanted, Qt::CaseInsensitive);
}
}  // namespace

QList<QJsonObject> searchLoadedWorldPosts(const QList<QJsonObject>& posts, const QString& query) {
  const QString wanted = query.trimmed().toLower();
  QList<QJsonObject> found;
  if (wanted.isEmpty()) return found;
  for (const QJsonObject& post : posts) {
    if (post.value(QLatin1String("scope")).toString() != QLatin1String("public")) continue;
    if (holds(post.value(QLatin1String("body")), wanted) ||
        holds(post.value(QLatin1String("author")).toObject().value(QLatin1String("name")), wanted))
      found.append(post);
  }
  return found;
}

}  // namespace veko
