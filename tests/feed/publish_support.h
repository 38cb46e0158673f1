/*
 * Answers the publishing requests from posts held in memory and opens the publishing pages against
 * them, so a test can drive a page and then look at what the server was sent. The route handlers
 * read the fixture's fields when a request comes, so a test sets a status, an error text or the
 * picked photo before the action that uses it. Writes change the same stored post that a later
 * read returns. The page helpers go through push(), which shows a new home, starts the navigation
 * and settles; compose() and detail() also wait for their page to stop loading.
 */
#pragma once
// The publishing pages under test: the feed fixture's session on the loopback server, a window whose
// navigator holds a plain home, and the pages pushed over it.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "app/core/base/spawn.h"
#include "app/ui/feed/audience_chooser.h"
#include "app/ui/feed/post_composer.h"
#include "app/ui/feed/post_detail.h"
#include "app/ui/page_parts.h"
#include "tests/feed/feed_ui_support.h"

namespace veko::test {

class PublishTest : public FeedScreensTest {
 protected:
  PublishTest() {
    server.route("GET", "/me/post-identities", [this](const TestRequest&) {
      return TestResponse::json({{"identities", identities}});
    });
    server.route("POST", "/posts", [this](const TestRequest& request) {
      // A refused publish returns before the feed is touched, so a test can check that no post was
      // added.
      if (publishStatus != 200) return TestResponse::json({{"error", publishError}}, publishStatus);
      // The id is built from the size before the new post goes in: with two posts in the list it
      // is "new2", and the next one is "new3". Ids made here stay distinct as long as the list
      // only grows.
      feed.world.prepend(QJsonObject{{"id", QStringLiteral("new%1").arg(feed.world.size())},
                                     {"body", request.json().value("body")},
                                     {"scope", request.json().value("scope")},
                                     {"author", QJsonObject{{"id", "me"}, {"name", "me"}}}});
      return TestResponse::json({{"post", feed.world.first()}});
    });
    // One post read, replied to, liked or bookmarked; a status set in `failWrites` answers every write.
    server.route("GET", "/posts/*", [this](const TestRequest& request) {
      // "/posts/7/like" splits into "", "posts", "7" and "like", so the id is at index 2. value()
      // gives an empty string for a missing part instead of reading out of range.
      const QString id = QUrl::fromPercentEncoding(request.path().split('/').value(2).toUtf8());
      // Checked before the lookup, so a set failure is answered even for an id that is not stored.
      if (loadStatus != 200) return TestResponse::json({{"error", loadError}}, loadStatus);
      QJsonObject* post = stored(id);
      if (!post) return TestResponse::json({{"error", "动态不存在或无权访问"}}, 404);
      return TestResponse::json({{"post", *post}});
    });
    server.route("POST", "/posts/*", [this](const TestRequest& request) {
      const QStringList parts = request.path().split('/');
      const QString id = QUrl::fromPercentEncoding(parts.value(2).toUtf8());
      const QString action = parts.value(3);
      // A refused write returns before anything is changed, so the post keeps its likes, bookmark
      // and comments.
      if (writeStatus != 200) return TestResponse::json({{"error", writeError}}, writeStatus);
      QJsonObject* post = stored(id);
      if (!post) return TestResponse::json({{"error", "动态不存在或无权访问"}}, 404);
      if (action == "like") {
        // Like is a toggle: a post with 1234 likes that is not yet liked goes to 1235, and the
        // same request again brings it back to 1234.
        const bool liked = !post->value("liked").toBool();
        post->insert("liked", liked);
        post->insert("likes", post->value("likes").toInt() + (liked ? 1 : -1));
      } else if (action == "bookmark") {
        post->insert("bookmarked", !post->value("bookmarked").toBool());
      } else if (action == "comments") {
        QJsonArray comments = post->value("comments").toArray();
        // toArray() gave a copy, so the longer list has to be inserted into the post again to be
        // kept.
        comments.append(QJsonObject{{"name", "me"}, {"userId", "me"}, {"body", request.json().value("body")}});
        post->insert("comments", comments);
      }
      // An action that matches none of the names above also ends here and answers the post
      // unchanged.
      return TestResponse::json({{"post", *post}});
    });
  }

  // Returns a pointer into the live list so that handlers can edit the post in place; do not keep
  // it across a change to that list. The world list is searched first and wins if both hold the
  // id. Null means the id is in neither.
  QJsonObject* stored(const QString& id) {
    for (QList<QJsonObject>* list : {&feed.world, &feed.friends})
      for (QJsonObject& post : *list)
        if (post.value("id").toString() == id) return &post;
    return nullptr;
  }

  PostDetailScreen* detail(const QJsonObject& post, bool focusReply = false, QSize size = {1280, 860},
                           bool dark = false) {
    auto* page = push(new PostDetailScreen(session.get(), &facts, links, post, focusReply), size, dark);
    // The wait ends on a failed load as well as on a good one, so tests of either outcome can use
    // this helper.
    waitUntil([&] { return !page->loading(); });
    settle();
    return page;
  }

  // A window with a plain home and `page` pushed over it.
  template <typename Page>
  Page* push(Page* page, QSize size = {1280, 860}, bool dark = false) {
    // Shown anew on each call, so a page does not end up stacked over the one from an earlier
    // call.
    show(new QWidget(), size, dark);
    spawn(nav->push(page));
    settle();
    return page;
  }

  // The composer with its identities read.
  ComposeScreen* compose(QSize size = {1280, 860}, bool dark = false) {
    ComposeScreen* page = composeAsking(size, dark);
    // Both conditions matter: just after opening, the page may not have asked yet, and then not
    // loading would not mean that the identities were read.
    waitUntil([&] { return server.count("GET", "/me/post-identities") > 0 && !page->loadingIdentities(); });
    settle();
    return page;
  }

  // The composer as it opens, its identities asked for or about to be: a test that holds their reply
  // answers it when it is time.
  ComposeScreen* composeAsking(QSize size = {1280, 860}, bool dark = false) {
    // `pickedPhoto` is read when the picker is called, so a test may change it while the page is
    // open. Left empty, it stands for a picker closed without a choice.
    PhotoPicker picker = [this](Session*) -> QCoro::Task<std::optional<QString>> {
      ++picks;
      co_return pickedPhoto;
    };
    return push(new ComposeScreen(session.get(), &facts, picker), size, dark);
  }

  template <typename T = QWidget>
  T* find(const QString& name) const {
    // Searches all descendants and gives null when none has both this type and this name.
    return window->findChild<T*>(name);
  }

  void dismissToast() {
    if (auto* host = ui::SnackBarHost::of(window.get())) host->dismissCurrent();
    settle();
  }

  QList<QJsonObject> publishBodies() const {
    QList<QJsonObject> out;
    // The exact path keeps out likes, bookmarks and replies, which are also POSTs but go to
    // "/posts/" followed by an id.
    for (const TestRequest& r : server.requests())
      if (r.method == "POST" && r.path() == "/posts") out.append(r.json());
    return out;
  }

  QJsonArray identities;
  // 200 lets requests through; another status is sent back together with the error text of the
  // same kind.
  int loadStatus = 200, writeStatus = 200;
  QString loadError, writeError;
  int publishStatus = 200;
  QString publishError;
  std::optional<QString> pickedPhoto;
  int picks = 0;
};

// An empty name falls back to the id, so person("b") is named "b". The account number key is left
// out when empty, not stored as an empty string.
inline QJsonObject person(const QString& id, const QString& name = QString(), const QString& number = QString()) {
  QJsonObject p{{"id", id}, {"name", name.isEmpty() ? id : name}};
  if (!number.isEmpty()) p.insert("accountNumber", number);
  return p;
}

}  // namespace veko::test
