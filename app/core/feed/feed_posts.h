#pragma once
// The writes of one post from a card (like, bookmark, delete) and how a screen tells that a feed
// changed. The reply lands in the session's feeds before the reload, so a post beyond the first page,
// which a reload keeps as it was loaded, shows the change too.
//
//   const QJsonObject post = co_await togglePost(*session, id, "like");
//   if (watch.changed(session->worldPosts())) redraw();   // not for an unrelated notification
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace veko {

class Session;

// Like or bookmark one post ("like", "bookmark"; the server toggles). The post the server answers
// with replaces that post in both feeds at once, then the feeds reload; returns that post (empty when
// the account changed meanwhile or the reply carried none).
QCoro::Task<QJsonObject> togglePost(Session& session, QString postId, QString action);
// One write on a post ("like", "bookmark", "comments" with its `body`) without the reload: the post the
// server answers with replaces that post in both feeds and is returned (empty when the account changed
// meanwhile or the reply carried none). The caller reloads.
QCoro::Task<QJsonObject> writePost(Session& session, QString postId, QString action, QJsonObject body = {});
// Deletes one post: it leaves both feeds at once, then the feeds reload.
QCoro::Task<void> deletePost(Session& session, QString postId);

// One feed list as a screen last saw it. Lists compare by their shared data first, so asking after a
// notification that left the feed alone (an AI answer streaming) costs nothing.
class FeedWatch {
 public:
  // True (and the revision moves) when `now` differs from the list seen before.
  bool changed(const QList<QJsonObject>& now) {
    if (_revision > 0 && now == _seen) return false;
    _seen = now;
    ++_revision;
    return true;
  }
  int revision() const { return _revision; }

 private:
  QList<QJsonObject> _seen;
  int _revision = 0;
};

}  // namespace veko
