#pragma once
// The person pages under test: the feed's fixture (a real session on the loopback server, signed in
// as "me") with the people of the server and their posts, and a page pushed over a plain home.
#include <QUrlQuery>

#include "app/ui/chat_links.h"
#include "app/ui/kit/dialog.h"
#include "tests/feed/feed_ui_support.h"

namespace veko::test {

class PeopleTest : public FeedScreensTest {
 protected:
  PeopleTest() {
    server.route("GET", "/users/*", [this](const TestRequest& request) {
      const QString id = QUrl::fromPercentEncoding(request.path().mid(7).toUtf8());
      if (userReply)
        if (std::optional<TestResponse> reply = userReply(id)) return *reply;
      if (!people.contains(id)) return TestResponse::json({{"error", "用户不存在"}}, 404);
      return TestResponse::json({{"user", people.value(id)},
                                 {"relation", relations.value(id, "none")},
                                 {"counts", QJsonObject{{"following", 3}, {"followers", 12}}}});
    });
    // The person page's posts, 20 at a time before an id; the rest of /posts stays the feed's.
    server.route("GET", "/posts", [this](const TestRequest& request) {
      // Form-encoded, as the server reads it: "+" is a space.
      QString sent = QString::fromLatin1(request.target);
      sent = sent.mid(sent.indexOf('?') + 1).replace('+', "%20");
      const QUrlQuery query(sent);
      if (postsReply)
        if (std::optional<TestResponse> reply = postsReply(query)) return *reply;
      const bool publisher = query.hasQueryItem("publisherId");
      if (!publisher && !query.hasQueryItem("authorId")) return feedPosts(request);
      const QList<QJsonObject> posts =
          authored.value(query.queryItemValue(publisher ? "publisherId" : "authorId", QUrl::FullyDecoded));
      const QString before = query.queryItemValue("before", QUrl::FullyDecoded);
      qsizetype from = 0;
      if (!before.isEmpty()) {
        while (from < posts.size() && posts[from].value("id").toString() != before) ++from;
        from = from - repeatOnNextPage + 1;
      }
      QJsonArray page;
      for (qsizetype i = std::max<qsizetype>(0, from); i < posts.size() && page.size() < 20; ++i) page.append(posts[i]);
      return TestResponse::json({{"posts", page}, {"hasMore", from + 20 < posts.size()}});
    });
    server.route("GET", "/publishers/*", [this](const TestRequest& request) {
      const QString id = QUrl::fromPercentEncoding(request.path().mid(12).toUtf8());
      if (publisherReply)
        if (std::optional<TestResponse> reply = publisherReply(id)) return *reply;
      return TestResponse::json(
          {{"publisher", QJsonObject{{"id", id}, {"name", "群 " + id}, {"accountNumber", "g1"}}}});
    });
    server.route("POST", "/blocks", TestResponse::json({{"ok", true}}));
    server.route("DELETE", "/blocks/*", TestResponse::json({{"ok", true}}));
  }

  TestResponse feedPosts(const TestRequest& request) {
    const QUrlQuery query(request.query());
    const QList<QJsonObject>& list = query.queryItemValue("scope") == "friends" ? feed.friends : feed.world;
    QJsonArray page;
    for (const QJsonObject& post : list) page.append(post);
    return TestResponse::json({{"posts", page}, {"hasMore", false}});
  }

  void addPerson(const QString& id, const QString& relation, QJsonObject extra = {}) {
    QJsonObject person{{"id", id}, {"name", id}};
    for (auto it = extra.begin(); it != extra.end(); ++it) person.insert(it.key(), it.value());
    people.insert(id, person);
    relations.insert(id, relation);
  }

  // `count` posts of `author`, newest first.
  void addPosts(const QString& author, int count) {
    QList<QJsonObject>& list = authored[author];
    for (int i = 1; i <= count; ++i) list.append(feedPost(i, author));
  }

  // The home of the window, with the page pushed over it.
  template <typename Page>
  Page* push(Page* page, QSize size = {1280, 860}, bool dark = false) {
    auto* home = new QWidget();
    show(home, size, dark);
    auto pushing = nav->push(page);
    pending.push_back(std::make_shared<QCoro::Task<std::optional<QVariant>>>(std::move(pushing)));
    settle();
    return page;
  }

  ChatLinks chatLinks() {
    ChatLinks links;
    links.facts = &facts;
    links.social = this->links;
    return links;
  }

  ui::DialogCard* dialog() const { return window ? window->findChild<ui::DialogCard*>() : nullptr; }
  QPushButton* dialogButton(const QString& text) const {
    auto* card = dialog();
    if (!card) return nullptr;
    for (auto* b : card->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }

  // The queries of the GET requests of `path`, exactly as sent.
  QStringList queries(const QString& path) const {
    QStringList out;
    for (const TestRequest& r : server.requests()) {
      const QString target = QString::fromLatin1(r.target);
      if (r.method == "GET" && target.startsWith(path + "?")) out << target.mid(path.size() + 1);
    }
    return out;
  }

  // Answers GET /users/<id> instead of the people above when it gives a reply (the wildcard route is
  // the one that matches).
  std::function<std::optional<TestResponse>(const QString& id)> userReply;
  std::function<std::optional<TestResponse>(const QString& id)> publisherReply;
  std::function<std::optional<TestResponse>(const QUrlQuery& query)> postsReply;
  QHash<QString, QJsonObject> people;
  QHash<QString, QString> relations;
  QHash<QString, QList<QJsonObject>> authored;
  // How many posts of the previous page the next one repeats.
  int repeatOnNextPage = 0;
  std::vector<std::shared_ptr<QCoro::Task<std::optional<QVariant>>>> pending;
};

}  // namespace veko::test
