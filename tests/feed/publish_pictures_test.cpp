// The publishing pages as they look at the desktop size, light and dark, in both languages. With
// VEKO_GRAB_DIR set the pictures are saved there for looking at; the test itself checks that every
// control shown can be named by a screen reader.

#include "tests/feed/publish_support.h"
#include "tests/support/session_probe.h"

#include <QBuffer>
#include <QImage>
#include <QToolButton>

#include "app/core/services/translation.h"
#include "app/ui/feed/post_forward.h"

using namespace veko;
using namespace veko::test;

namespace {

// Encodes a flat-coloured 900 by 600 picture in memory, so the image reader below has real PNG
// bytes to give without a file on disk.
QByteArray png() {
  QImage image(QSize(900, 600), QImage::Format_RGB32);
  image.fill(QColor(0xd9825b));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace

class PublishPicturesTest : public PublishTest {
 protected:
  // The base constructor has already registered the server routes. Setting `identities` here is
  // still in time because the route reads the field when a request comes, not when it is
  // registered.
  PublishPicturesTest() {
    facts.setBackendIdentity("loopback");
    // The id is ignored and the read is finished inside the call, so whatever image a page asks
    // for is there before the picture is taken.
    facts.setImageReader([](const QString&, ImageRead* read) { read->finish(png()); });
    identities = QJsonArray{QJsonObject{{"id", "g1"}, {"name", "读书会"}, {"kind", "group"}, {"canPost", true}}};
    SessionProbe::friends(*session) = {person("a", "林小雨", "10086"), person("b", "Bo Chen")};
    SessionProbe::aiConversations(*session) = {
        QJsonObject{{"id", "ai1"}, {"accountName", "Aria"}, {"inPrivateChats", true}}};
  }
  // Every button shown says what it is.
  void expectNamed() {
    // The search is recursive and covers the whole window, so a sheet lying over a page is checked
    // together with the page. Hidden buttons are skipped. Either an accessible name or a visible
    // text is enough; a button with neither fails, and the message gives its class and parent to
    // find it by.
    for (auto* button : window->findChildren<QAbstractButton*>()) {
      if (!button->isVisible()) continue;
      EXPECT_FALSE(button->accessibleName().isEmpty() && button->text().isEmpty())
          << button->metaObject()->className() << " " << button->objectName().toStdString() << " in "
          << (button->parentWidget() ? button->parentWidget()->objectName().toStdString() : "");
    }
  }
};

TEST_F(PublishPicturesTest, ComposerAudienceDetailAndForwardSheet) {
  QJsonObject post = feedPost(1);
  post.insert("body", "下班后绕了点路，发现河边的日落很漂亮。\n有时候，慢一点也很好。");
  post.insert("imageId", "img1");
  post.insert("likes", 1234);
  post.insert("excludedUserIds", QJsonArray{"x"});
  post.insert("comments", QJsonArray{QJsonObject{{"name", "林小雨"},
                                                 {"userId", "a"},
                                                 {"body", "真好看！"},
                                                 {"author", person("a", "林小雨", "10086")}},
                                     QJsonObject{{"name", "Bo Chen"}, {"userId", "b"}, {"body", "Where is this?"}}});
  // The detail page loads the post by id from this list; without the entry the loopback server
  // would answer 404.
  feed.world = {post};
  for (const QString language : {"zh", "en"}) {
    // Set before the pages of this round are built, so that they are made in that language.
    setCurrentLanguage(language);
    for (const bool dark : {false, true}) {
      const QString suffix = language + (dark ? "-dark" : "-light");
      SCOPED_TRACE(suffix.toStdString());
      ComposeScreen* page = compose({1280, 860}, dark);
      page->editor()->setPlainText("周末去看了海。");
      page->setExcluded({person("a", "林小雨"), person("b", "Bo Chen")});
      // The picker reads this field when it is called, so it must be set before attach().
      pickedPhoto = "img1";
      await(page->attach());
      settle();
      expectNamed();
      picture("compose-" + suffix);

      push(new PostAudienceScreen(session.get(), &facts, {person("b", "Bo Chen")}), {1280, 860}, dark);
      expectNamed();
      picture("audience-" + suffix);

      PostDetailScreen* shown = detail(post, false, {1280, 860}, dark);
      // detail() returns as soon as loading has ended, which alone does not show that a post
      // arrived.
      ASSERT_TRUE(shown->shown().has_value());
      settle();
      expectNamed();
      picture("detail-" + suffix);

      // Spawned, not awaited: the test has to go on while the sheet is open in order to check and
      // picture it.
      spawn(forwardPost(shown, session.get(), &facts, post.toVariantMap()));
      ASSERT_TRUE(waitUntil([&] { return window->findChild<PostForwardSheet*>() != nullptr; }));
      settle();
      expectNamed();
      picture("forward-" + suffix);
    }
  }
}
