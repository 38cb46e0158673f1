// Session: following (with an optional first message), blocking, paging older posts into the two feeds,
// and the relation tests the screens draw their badges from.

#include "app/core/base/json_id.h"
#include "app/core/session/session.h"

#include "app/core/base/spawn.h"
#include "app/platform/clock.h"

#include <QJsonArray>

namespace veko {

namespace {

bool holds(const QList<QJsonObject>& list, const QString& id) {
  return std::any_of(list.begin(), list.end(), [&](const QJsonObject& row) { return idOf(row) == id; });
}

QString authorIdOf(const QJsonObject& post) {
  return post.value(QLatin1String("author")).toObject().value(QLatin1String("id")).toString();
}

// A direct chat whose members include the target.
bool directChatWith(const QJsonObject& chat, const QString& target) {
  if (chat.value(QLatin1String("kind")).toString() != QLatin1String("direct")) return false;
  for (const QJsonValue& member : chat.value(QLatin1String("members")).toArray()) {
    if (member.toObject().value(QLatin1String("id")).toString() == target) return true;
  }
  return false;
}

}  // namespace

bool Session::follows(const QString& id) const { return holds(_following, id); }
bool Session::isFriend(const QString& id) const { return holds(_friends, id); }
bool Session::followedBy(const QString& id) const { return holds(_followers, id); }

QCoro::Task<void> Session::setFollowing(QString targetId, bool follow, std::optional<QString> message) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto forUser = userId();
  const QString pendingKey = QString::number(reinterpret_cast<quintptr>(from.get()), 16) + QLatin1Char('\n') +
                             forUser.value_or(QString()) + QLatin1Char('\n') + targetId;
  // The change in flight stands for this call too.
  if (_followPending.contains(pendingKey)) co_return;
  _followPending.insert(pendingKey);
  const auto unchanged = [&] { return !_disposed && _backend == from && userId() == forUser; };
  std::exception_ptr failure;
  try {
    ++_snapshotRevision;
    const QString path = utf8Text("/follows/") + encodePathSegment(targetId);
    auto changingFollow = api(path, follow ? utf8Text("POST") : utf8Text("DELETE"));
    co_await changingFollow;
    if (unchanged()) {
      ++_snapshotRevision;
      if (!follow) {
        _following.removeIf([&](const QJsonObject& row) { return idOf(row) == targetId; });
        _friends.removeIf([&](const QJsonObject& row) { return idOf(row) == targetId; });
        _friendPosts.removeIf([&](const QJsonObject& post) { return authorIdOf(post) == targetId; });
        _chats.removeIf([&](const QJsonObject& chat) { return directChatWith(chat, targetId); });
        ++_socialRevision;
        _notify();
      }
      auto refreshing = refresh(true);
      co_await refreshing;
      const QString text = message.value_or(QString()).trimmed();
      if (follow && !text.isEmpty()) {
        const QString switched = utf8Text("账号已切换，私信未发送");
        if (!unchanged()) throw ApiException(switched, 0);
        try {
          auto askingIntent = api(path + utf8Text("/message-intent"), utf8Text("POST"), QJsonObject());
          const QJsonObject intent = co_await askingIntent;
          if (!unchanged()) throw ApiException(switched, 0);
          const QString chatId = intent.value(QLatin1String("chatId")).toString();
          const QString clientId =
              QString::number(_clock->now().toMSecsSinceEpoch() * 1000) + QLatin1Char('-') + *forUser;
          // The chat id comes from the server; it is encoded so that it stays one path segment.
          QJsonObject first;
          first.insert(QLatin1String("clientId"), clientId);
          first.insert(QLatin1String("body"), text);
          auto sendingFirst =
              api(utf8Text("/chats/") + encodePathSegment(chatId) + utf8Text("/messages"), utf8Text("POST"), first);
          co_await sendingFirst;
        } catch (const std::exception& e) {
          const auto* api = dynamic_cast<const ApiException*>(&e);
          throw ApiException(utf8Text("已关注，私信未确认发送：") + (api ? api->message() : utf8Text(e.what())), 0);
        }
      }
      // The relation changed on the server even though the lists could not follow.
      if (unchanged() && _statusNotice) throw ApiException(utf8Text("关系已更新，名单刷新失败，请下拉重试。"), 0);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  _followPending.remove(pendingKey);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> Session::setBlocked(QString targetId, bool blocked) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto forUser = userId();
  ++_snapshotRevision;
  if (blocked) {
    QJsonObject block;
    block.insert(QLatin1String("userId"), targetId);
    auto blocking = api(utf8Text("/blocks"), utf8Text("POST"), block);
    co_await blocking;
  } else {
    auto unblocking = api(utf8Text("/blocks/") + encodePathSegment(targetId), utf8Text("DELETE"));
    co_await unblocking;
  }
  if (_disposed || _backend != from || userId() != forUser) co_return;
  ++_snapshotRevision;
  ++_socialRevision;
  _clearImages();
  if (blocked) {
    _blockedUserIds.insert(targetId);
    const auto isTarget = [&](const QJsonObject& row) { return idOf(row) == targetId; };
    _friends.removeIf(isTarget);
    _following.removeIf(isTarget);
    _followers.removeIf(isTarget);
    _incomingRequests.removeIf(isTarget);
    _outgoingRequests.removeIf(isTarget);
    const auto byTarget = [&](const QJsonObject& post) { return authorIdOf(post) == targetId; };
    _worldPosts.removeIf(byTarget);
    _friendPosts.removeIf(byTarget);
    _chats.removeIf([&](const QJsonObject& chat) { return directChatWith(chat, targetId); });
  }
  _notify();
  auto refreshing = refresh(true);
  co_await refreshing;
}

void Session::replacePost(const QJsonObject& post) {
  const QString postId = idOf(post);
  bool placed = false;
  for (QList<QJsonObject>* feed : {&_worldPosts, &_friendPosts}) {
    for (QJsonObject& row : *feed) {
      if (idOf(row) != postId) continue;
      row = post;
      placed = true;
    }
  }
  if (placed) notifyChanged();
}

void Session::removePost(const QString& postId) {
  const auto deleted = [&](const QJsonObject& row) { return idOf(row) == postId; };
  if (_worldPosts.removeIf(deleted) + _friendPosts.removeIf(deleted) > 0) notifyChanged();
}

QCoro::Task<bool> Session::loadMorePosts(bool friendsFeed) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto forUser = userId();
  const int revision = _socialRevision;
  const QList<QJsonObject>& feed = friendsFeed ? _friendPosts : _worldPosts;
  const bool hasMore = friendsFeed ? _friendsHasMore : _worldHasMore;
  if (_loadingMorePosts || !from || feed.isEmpty() || !hasMore || _heldBehindLock()) co_return false;
  _loadingMorePosts = true;
  QJsonObject reply;
  try {
    // Post ids come from the server; encoded, one can never add a parameter to the query.
    auto readingOlder = _ownRead(utf8Text("/posts?scope=") + (friendsFeed ? utf8Text("friends") : utf8Text("world")) +
                                 utf8Text("&limit=20&before=") + encodeQueryValue(idOf(feed.last())));
    reply = co_await readingOlder;
  } catch (...) {
    _loadingMorePosts = false;
    throw;
  }
  _loadingMorePosts = false;
  if (_disposed || _backend != from || userId() != forUser || _socialRevision != revision) co_return false;

  QList<QJsonObject>& target = friendsFeed ? _friendPosts : _worldPosts;
  QSet<QString> loaded;
  for (const QJsonObject& post : target) loaded.insert(idOf(post));
  QList<QJsonObject> page;
  for (const QJsonObject& post : rows(reply.value(QLatin1String("posts")))) {
    if (!_worldControl.visible(post) || loaded.contains(idOf(post))) continue;
    // An older page is held to the same rule as the first: a blocked author stays hidden (the world
    // control's announcement aside, as on a refresh).
    const bool announcement = _worldControl.announcementId && idOf(post) == *_worldControl.announcementId;
    if (!announcement && _blockedUserIds.contains(authorIdOf(post))) continue;
    page.append(post);
  }
  if (_acceptWorldControl(reply.value(QLatin1String("worldControl")))) {
    // A newer control reset the feeds: this page belongs to the old one.
    _notify();
    spawn(refresh(true));
    co_return false;
  }
  target.append(page);
  (friendsFeed ? _friendsHasMore : _worldHasMore) = reply.value(QLatin1String("hasMore")) == QJsonValue(true);
  _notify();
  co_return !page.isEmpty();
}

}  // namespace veko
