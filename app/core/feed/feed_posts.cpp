#include "app/core/feed/feed_posts.h"

#include "app/core/backend/api.h"
#include "app/core/base/json_id.h"
#include "app/core/session/session.h"

namespace veko {

QCoro::Task<QJsonObject> writePost(Session& session, QString postId, QString action, QJsonObject body) {
  auto keep = session.weak_from_this().lock();
  const Session::Guard guard = session.capture();
  // A reload already under way read the feeds before this write: it must not put them back.
  session.invalidateSnapshot();
  // The id comes from the server; encoded, it stays one segment of the path.
  const QString path = QStringLiteral("/posts/") + encodePathSegment(postId) + QLatin1Char('/') + action;
  auto asking = session.api(path, QStringLiteral("POST"), body);
  const QJsonObject reply = co_await asking;
  if (!session.current(guard)) co_return QJsonObject();
  session.invalidateSnapshot();
  const QJsonValue answered = reply.value(QLatin1String("post"));
  QJsonObject post;
  if (answered.isObject() && idOf(answered.toObject()) == postId) {
    post = answered.toObject();
    session.replacePost(post);
  }
  co_return post;
}

QCoro::Task<QJsonObject> togglePost(Session& session, QString postId, QString action) {
  auto keep = session.weak_from_this().lock();
  const Session::Guard guard = session.capture();
  auto writing = writePost(session, postId, action);
  const QJsonObject post = co_await writing;
  if (!session.current(guard)) co_return QJsonObject();
  auto reloading = session.refresh(true);
  co_await reloading;
  co_return post;
}

QCoro::Task<void> deletePost(Session& session, QString postId) {
  auto keep = session.weak_from_this().lock();
  const Session::Guard guard = session.capture();
  session.invalidateSnapshot();
  auto asking =
      session.api(QStringLiteral("/posts/") + encodePathSegment(postId), QStringLiteral("DELETE"), QJsonObject());
  co_await asking;
  if (!session.current(guard)) co_return;
  session.invalidateSnapshot();
  session.removePost(postId);
  auto reloading = session.refresh(true);
  co_await reloading;
}

}  // namespace veko
