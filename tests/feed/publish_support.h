#pragma once
// The publishing pages under test: the feed fixture's session on the loopback server, a window whose
// navigator holds a plain home, and the pages pushed over it.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/core/base/spawn.h"
#include "app/ui/feed/audience_chooser.h"
#include "app/ui/feed/post_composer.h"
#include "tests/feed/feed_ui_support.h"

namespace veko::test {

class PublishTest : public FeedScreensTest {
 protected:
  PublishTest() {
    server.route("GET", "/me/post-identities", [this](const TestRequest&) {
      return TestResponse::json({{"identities", identities}});
    });
    server.route("POST", "/posts", [this](const TestRequest& request) {
      if (publishStatus != 200) return TestResponse::json({{"error", publishError}}, publishStatus);
      feed.world.prepend(QJsonObject{{"id", QStringLiteral("new%1").arg(feed.world.size())},
                                     {"body", request.json().value("body")},
                                     {"scope", request.json().value("scope")},
                                     {"author", QJsonObject{{"id", "me"}, {"name", "me"}}}});
      return TestResponse::json({{"post", feed.world.first()}});
    });
  }

  // A window with a plain home and `page` pushed over it.
  template <typename Page>
  Page* push(Page* page, QSize size = {1280, 860}, bool dark = false) {
    show(new QWidget(), size, dark);
    spawn(nav->push(page));
    settle();
    return page;
  }

  ComposeScreen* compose(QSize size = {1280, 860}, bool dark = false) {
    PhotoPicker picker = [this](Session*) -> QCoro::Task<std::optional<QString>> {
      ++picks;
      co_return pickedPhoto;
    };
    auto* page = push(new ComposeScreen(session.get(), &facts, picker), size, dark);
    waitUntil([&] { return server.count("GET", "/me/post-identities") > 0 && !page->loadingIdentities(); });
    settle();
    return page;
  }

  template <typename T = QWidget>
  T* find(const QString& name) const {
    return window->findChild<T*>(name);
  }

  void dismissToast() {
    if (auto* host = ui::SnackBarHost::of(window.get())) host->dismissCurrent();
    settle();
  }

  QList<QJsonObject> publishBodies() const {
    QList<QJsonObject> out;
    for (const TestRequest& r : server.requests())
      if (r.method == "POST" && r.path() == "/posts") out.append(r.json());
    return out;
  }

  QJsonArray identities;
  int publishStatus = 200;
  QString publishError;
  std::optional<QString> pickedPhoto;
  int picks = 0;
};

inline QJsonObject person(const QString& id, const QString& name = QString(), const QString& number = QString()) {
  QJsonObject p{{"id", id}, {"name", name.isEmpty() ? id : name}};
  if (!number.isEmpty()) p.insert("accountNumber", number);
  return p;
}

}  // namespace veko::test
