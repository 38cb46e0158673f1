// Avatars (initials, colours, when a photo is read), presence dots, the shared post card and the
// account guard of remote photos.
#include <gtest/gtest.h>
#include <QAccessible>
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include "app/core/services/translation.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/shell_facts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/shown_text.h"

using namespace veko;

namespace {

QByteArray pngBytes() {
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace

TEST(PersonAvatar, InitialsAndColoursFollowTheName) {
  struct Case {
    QVariantMap person;
    QString initials;
    QRgb colour;
  };
  const QString emojiName = QStringLiteral("\U0001F600Smile");
  const std::vector<Case> cases = {
      {{}, QStringLiteral("?"), 0xEDE7FF},  // no name: "?" (63 % 6 = 3)
      {{{"name", QStringLiteral("林小雨")}}, QStringLiteral("林小"), 0xFBE6EE},
      {{{"name", QStringLiteral("Alice")}}, QStringLiteral("Al"), 0xFFF0D4},
      {{{"name", QStringLiteral("a")}}, QStringLiteral("a"), 0xDCF5EB},
      {{{"name", QStringLiteral("Bo")}}, QStringLiteral("Bo"), 0xEDE7FF},
      {{{"name", emojiName}}, QStringLiteral("\U0001F600S"), 0xEDE7FF},
      {{{"name", QStringLiteral("Zhang Wei")}}, QStringLiteral("Zh"), 0xDCF5EB},  // no case change
      {{{"name", QString()}}, QString(), 0xDCEFFF},
  };
  for (const Case& c : cases) {
    const QString name = PersonAvatar::nameOf(c.person);
    EXPECT_EQ(PersonAvatar::initials(name), c.initials) << name.toStdString();
    EXPECT_EQ(PersonAvatar::colourFor(name).rgb() & 0xFFFFFF, c.colour) << name.toStdString();
  }
  // The same name always gets the same colour, whatever else the record holds.
  EXPECT_EQ(PersonAvatar::colourFor(QStringLiteral("Alice")),
            PersonAvatar::colourFor(PersonAvatar::nameOf({{"name", "Alice"}, {"id", "9"}})));
}

// A screen reader says whose picture it is in the program's words: the person's name is bounded and set
// apart, so an override in it never turns the words after it.
TEST(PersonAvatar, TheSpokenNameTurnsNothingAfterIt) {
  for (const auto& [what, hostile] : veko::test::hostileNames()) {
    SCOPED_TRACE(what);
    PersonAvatar avatar({{"name", hostile}}, 20);
    EXPECT_EQ(avatar.accessibleName(), veko::tr(&avatar, QStringLiteral("{0}的头像"), {isolatedName(hostile)}));
    EXPECT_TRUE(veko::test::inReadingOrder(avatar.accessibleName(), QStringLiteral("的头像")));
  }
}

TEST(PersonAvatar, ReadsAPhotoOnlyWithAnIdAndABackend) {
  ShellFacts facts;
  int reads = 0;
  facts.setImageReader([&](const QString&, ImageRead*) { ++reads; });

  PersonAvatar noBackend({{"name", "Bo"}, {"avatarImageId", "img1"}}, 20, &facts);
  EXPECT_EQ(noBackend.read(), nullptr);
  facts.setBackendIdentity(QStringLiteral("backend-1"));
  PersonAvatar emptyId({{"name", "Bo"}, {"avatarImageId", ""}}, 20, &facts);
  EXPECT_EQ(emptyId.read(), nullptr);
  EXPECT_EQ(reads, 0);

  PersonAvatar first({{"name", "Bo"}, {"avatarImageId", "img1"}}, 20, &facts);
  PersonAvatar second({{"name", "Bo"}, {"avatarImageId", "img1"}}, 20, &facts);
  EXPECT_EQ(reads, 1);  // one read per id, shared
  ASSERT_NE(first.read(), nullptr);
  EXPECT_FALSE(first.showsPhoto());
  first.read()->finish(QByteArray("not an image"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(first.showsPhoto());  // undecodable bytes keep the initials
  auto* read = first.read();
  read->finish(pngBytes());
  // Decoded on a worker: the initials stay until the pixels arrive.
  ASSERT_TRUE(veko::test::waitUntil([&] { return first.showsPhoto() && second.showsPhoto(); }));
  EXPECT_EQ(first.accessibleName(), veko::tr(&first, QStringLiteral("{0}的头像"), {isolatedName("Bo")}));
}

TEST(GroupAvatar, ShowsTheGroupIconOnlyWithoutAnImageField) {
  GroupAvatar icon({{"name", "Team"}}, nullptr, 20);
  GroupAvatar initials({{"name", "Team"}, {"avatarImageId", ""}}, nullptr, 20);
  EXPECT_TRUE(icon.showsGroupIcon());
  EXPECT_FALSE(initials.showsGroupIcon());
}

TEST(PeerOnlineIndicator, FollowsPresenceAndShowsNothingWhileDisabled) {
  ShellFacts facts;
  facts.setPresence(QStringLiteral("u2"), true);
  PeerOnlineIndicator dot(&facts, QStringLiteral("u2"));
  EXPECT_EQ(dot.size(), QSize(0, 0));
  facts.setPresenceEnabled(true);
  EXPECT_FALSE(dot.indicator()->isHidden());
  EXPECT_EQ(dot.indicator()->objectName(), QStringLiteral("presence-online"));
  facts.setPresence(QStringLiteral("u2"), false);
  EXPECT_EQ(dot.indicator()->objectName(), QStringLiteral("presence-offline"));
  EXPECT_EQ(dot.indicator()->accessibleName(), veko::tr(&dot, QStringLiteral("离线")));
  PeerOnlineIndicator unknown(&facts, QStringLiteral("nobody"));
  EXPECT_EQ(unknown.size(), QSize(0, 0));
}

TEST(SharedPostCard, TitleBodyAndTaps) {
  int opened = 0;
  SharedPostCard gone({{"id", "m1"}}, false, [&] { ++opened; });
  EXPECT_EQ(gone.title(), veko::tr(&gone, QStringLiteral("动态已不可查看")));
  QMouseEvent click(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&gone, &click);
  EXPECT_EQ(opened, 0);

  QVariantMap post{{"author", QVariantMap{{"name", "林小雨"}}}, {"body", "[图片]"}};
  SharedPostCard shared({{"sharedPost", post}}, true, [&] { ++opened; });
  EXPECT_EQ(shared.title(), veko::tr(&shared, QStringLiteral("{0}的动态"), {isolatedName("林小雨")}));
  auto* body = shared.findChild<QLabel*>(QStringLiteral("shared-post-body"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), veko::tr(&shared, QStringLiteral("图片动态")));
  QCoreApplication::sendEvent(&shared, &click);
  EXPECT_EQ(opened, 1);
}

// A forwarded post's author wrote their name: a right-to-left override in it ends with it and never turns
// the program's words after it, and markup in it is text.
TEST(SharedPostCard, TheAuthorsNameTurnsNothingAfterIt) {
  const QString hostile = QStringLiteral("<b>Eve</b>\u202E");
  QVariantMap post{{"author", QVariantMap{{"name", hostile}}}, {"body", "hello"}};
  SharedPostCard shared({{"sharedPost", post}}, false, [] {});
  EXPECT_TRUE(veko::test::inReadingOrder(shared.title(), QStringLiteral("的动态"))) << shared.title().toStdString();
  EXPECT_EQ(veko::test::markupLeaks(&shared, "<b>"), QStringList{});
}

TEST(RemotePhoto, ShowsNothingAfterTheAccountChanged) {
  ShellFacts facts;
  facts.setBackendIdentity(QStringLiteral("b1"));
  facts.setUser({{"id", "u1"}, {"name", "Bo"}});
  int opened = 0;
  RemotePhoto photo(&facts, QStringLiteral("p1"), QStringLiteral("c1"), 120, RemotePhoto::Fit::cover,
                    [&](const QByteArray&) { ++opened; });
  EXPECT_EQ(photo.shown(), RemotePhoto::Shown::pending);
  facts.image(QStringLiteral("p1"), QStringLiteral("c1"))->finish(pngBytes());
  ASSERT_TRUE(veko::test::waitUntil([&] { return photo.shown() == RemotePhoto::Shown::image; }));
  EXPECT_EQ(photo.height(), 120);

  RemotePhoto failed(&facts, QStringLiteral("p2"), QStringLiteral("c1"), 120);
  facts.image(QStringLiteral("p2"), QStringLiteral("c1"))->fail();
  EXPECT_EQ(failed.shown(), RemotePhoto::Shown::failed);
  EXPECT_EQ(failed.height(), 65);

  facts.setUser({{"id", "u2"}, {"name", "Other"}});
  EXPECT_EQ(photo.shown(), RemotePhoto::Shown::nothing);
  QMouseEvent click(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&photo, &click);
  EXPECT_EQ(opened, 0);
}

// What a click opens in a message or a post (a forwarded post, a picture) the keyboard opens too: a Tab stop
// read as a button with a name, pressed by Space, Enter and a screen reader's press. What opens nothing (a
// post no longer there, a picture with no viewer) stays out of Tab.
TEST(PressableParts, ASharedPostOrPictureThatAClickOpensIsAKeyStop) {
  ShellFacts facts;
  facts.setBackendIdentity(QStringLiteral("b1"));
  facts.setUser({{"id", "u1"}, {"name", "Bo"}});
  int opened = 0;
  QVariantMap post{{"author", QVariantMap{{"name", "林小雨"}}}, {"body", "hi"}};
  SharedPostCard shared({{"sharedPost", post}}, false, [&] { ++opened; });
  SharedPostCard gone({{"id", "m1"}}, false, [&] { ++opened; });
  RemotePhoto photo(&facts, QStringLiteral("p1"), QStringLiteral("c1"), 120, RemotePhoto::Fit::cover,
                    [&](const QByteArray&) { ++opened; });
  RemotePhoto still(&facts, QStringLiteral("p1"), QStringLiteral("c1"), 120);
  facts.image(QStringLiteral("p1"), QStringLiteral("c1"))->finish(pngBytes());
  ASSERT_TRUE(veko::test::waitUntil([&] { return photo.shown() == RemotePhoto::Shown::image; }));
  for (QWidget* part : {static_cast<QWidget*>(&shared), static_cast<QWidget*>(&photo)}) {
    SCOPED_TRACE(part->metaObject()->className());
    EXPECT_TRUE(part->focusPolicy() & Qt::TabFocus);
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(part);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->role(), QAccessible::Button);
    EXPECT_FALSE(read->text(QAccessible::Name).trimmed().isEmpty());
    const int before = opened;
    QTest::keyClick(part, Qt::Key_Space);
    QTest::keyClick(part, Qt::Key_Return);
    ASSERT_TRUE(read->actionInterface());
    read->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(opened, before + 3);
  }
  for (QWidget* part : {static_cast<QWidget*>(&gone), static_cast<QWidget*>(&still)})
    EXPECT_FALSE(part->focusPolicy() & Qt::TabFocus) << part->metaObject()->className();
}
