#include "app/core/feed/post_search.h"

namespace veko {

namespace {
// A number or flag matches as it is written; a missing value is empty text.
QString asText(const QJsonValue& value) { return value.toVariant().toString().toLower(); }
}  // namespace

QList<QJsonObject> searchLoadedWorldPosts(const QList<QJsonObject>& posts, const QString& query) {
  const QString wanted = query.trimmed().toLower();
  QList<QJsonObject> found;
  if (wanted.isEmpty()) return found;
  for (const QJsonObject& post : posts) {
    if (post.value(QLatin1String("scope")).toString() != QLatin1String("public")) continue;
    if (asText(post.value(QLatin1String("body"))).contains(wanted) ||
        asText(post.value(QLatin1String("author")).toObject().value(QLatin1String("name"))).contains(wanted))
      found.append(post);
  }
  return found;
}

}  // namespace veko
