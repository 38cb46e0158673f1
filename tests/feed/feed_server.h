/*
 * Answers the session's feed requests from two lists of JSON posts that a test fills and may
 * change at any time, since each request reads them afresh. GET cuts a page out of one list, while
 * the toggles and DELETE edit the matching posts in both, so a later reload sees the result. The
 * routes capture `this`, so the object has to stay in place for as long as the server may call
 * them.
 */
#pragma once
// The loopback server's side of the feeds: posts kept by the test, read 20 at a time before an id, and
// toggled by like and bookmark as the server does.
#include <QJsonArray>
#include <QTimeZone>
#include <QUrlQuery>

#include "tests/support/session_fixture.h"

namespace veko::test {

// A post of `author`; later numbers are older.
inline QJsonObject feedPost(int n, const QString& author = "a", const QString& scope = "public") {
  // The number is padded to two digits, and each step is one minute back: 1 gives "p01" at 23:59
  // UTC on 31 December 2025.
  return {{"id", QStringLiteral("p%1").arg(n, 2, 10, QLatin1Char('0'))},
          {"body", QStringLiteral("post %1").arg(n)},
          {"scope", scope},
          {"createdAt", QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(-60 * n).toString(Qt::ISODate)},
          {"likes", 0},
          {"author", QJsonObject{{"id", author}, {"name", author}}}};
}

inline QStringList postIds(const QList<QJsonObject>& list) {
  QStringList out;
  for (const QJsonObject& row : list) out.append(row.value("id").toString());
  return out;
}

struct FeedServer {
  QList<QJsonObject> world, friends;
  QJsonObject worldControl;

  // Routes GET /posts and the two toggles on `server`.
  void install(TestServer& server) {
    server.route("GET", "/posts", [this](const TestRequest& request) {
      const QUrlQuery query(request.query());
      const bool friendsFeed = query.queryItemValue("scope") == "friends";
      const QList<QJsonObject>& feed = friendsFeed ? friends : world;
      const QString before = query.queryItemValue("before", QUrl::FullyDecoded);
      qsizetype from = 0;
      // The page starts just after the named post: with p01 to p25, before=p20 gives from = 20 and
      // the five posts p21 to p25. An id not in the feed ends past the list, giving an empty page
      // with no more to read.
      if (!before.isEmpty()) {
        while (from < feed.size() && feed[from].value("id").toString() != before) ++from;
        ++from;
      }
      QJsonArray page;
      for (qsizetype i = from; i < feed.size() && page.size() < 20; ++i) page.append(feed[i]);
      QJsonObject reply{{"posts", page}, {"hasMore", from + 20 < feed.size()}};
      if (!friendsFeed && !worldControl.isEmpty()) reply.insert("worldControl", worldControl);
      return TestResponse::json(reply);
    });
    server.route("POST", "/posts/*", [this](const TestRequest& request) {
      const QStringList parts = request.path().split('/');  // "", "posts", id, action
      // Decoded only after the split, so an encoded slash within an id doesn't cut it in two.
      const QString id = QUrl::fromPercentEncoding(parts.value(2).toUtf8());
      const QString action = parts.value(3);
      QJsonObject answer;
      // Each copy flips from its own state; when both feeds hold the post, the reply carries the
      // friends copy.
      for (QList<QJsonObject>* feed : {&world, &friends}) {
        for (QJsonObject& post : *feed) {
          if (post.value("id").toString() != id) continue;
          if (action == "like") {
            const bool liked = !post.value("liked").toBool();
            post.insert("liked", liked);
            post.insert("likes", post.value("likes").toInt() + (liked ? 1 : -1));
          } else if (action == "bookmark") {
            post.insert("bookmarked", !post.value("bookmarked").toBool());
          }
          answer = post;
        }
      }
      if (answer.isEmpty()) return TestResponse::json({{"error", "动态不存在或无权访问"}}, 404);
      return TestResponse::json({{"post", answer}});
    });
    server.route("DELETE", "/posts/*", [this](const TestRequest& request) {
      const QString id = QUrl::fromPercentEncoding(request.path().split('/').value(2).toUtf8());
      for (QList<QJsonObject>* feed : {&world, &friends})
        feed->removeIf([&](const QJsonObject& post) { return post.value("id").toString() == id; });
      return TestResponse::json({{"ok", true}});
    });
  }
};

}  // namespace veko::test
