// Every page that lists what others name (posts, people) beside rows of its own (a heading, a note, the
// paging row) keeps the two apart: an item whose id is one of the page's own keys, or such a key escaped, is
// listed as an item in its place, and every own row stands once where it belongs.

#include "tests/people/people_support.h"

#include <QLineEdit>
#include <functional>

#include "app/ui/feed/people/following_screen.h"
#include "app/ui/feed/people/publisher_profile.h"
#include "app/ui/feed/people/social_management.h"
#include "app/ui/feed/people/user_profile.h"
#include "app/ui/feed/people/world_search.h"

using namespace veko;
using namespace veko::test;

namespace {

// The page's own keys as items' ids, each also behind the mark an escaped id carries, and an ordinary id.
QStringList hostileIds(const QStringList& own) {
  QStringList ids;
  for (const QString& key : own) ids << key << QChar(0x02) + key;
  ids << QStringLiteral("plain");
  return ids;
}

// `count` posts of `author` whose first ids are `ids`.
QList<QJsonObject> postsWithIds(const QString& author, const QStringList& ids, int count) {
  QList<QJsonObject> posts;
  for (int i = 0; i < count; ++i) {
    QJsonObject post = feedPost(i + 1, author);
    if (i < ids.size()) post.insert("id", ids.at(i));
    posts << post;
  }
  return posts;
}

}  // namespace

class OwnRowsTest : public PeopleTest {
 protected:
  OwnRowsTest() {
    server.route("GET", "/blocks", [this](const TestRequest&) {
      QJsonArray users;
      for (const QJsonObject& u : blocked) users.append(u);
      return TestResponse::json({{"users", users}});
    });
  }
  QList<QJsonObject> blocked;
};

TEST_F(OwnRowsTest, AnItemsIdNeverTakesThePlaceOfAPagesOwnRow) {
  struct Page {
    const char* name;
    QStringList own;
    // Lists items whose ids are `ids`, opens the page and gives its list once loaded.
    std::function<ui::LazyList*(const QStringList& ids)> open;
    // The rows the page shows then, and own rows that must be among them.
    int rows;
    QStringList shown;
  };
  using Up = UserProfileScreen;
  using Pp = PublisherProfileScreen;
  const QList<Page> pages = {
      {"a person's page",
       {Up::kCardKey, Up::kHeadingKey, Up::kStatusKey, Up::kMoreKey},
       [this](const QStringList& ids) {
         addPerson("x", "accepted");
         authored["x"] = postsWithIds("x", ids, 25);
         auto* page = push(new Up(session.get(), &facts, chatLinks(), QVariantMap{{"id", "x"}, {"name", "x"}}, false));
         EXPECT_TRUE(waitUntil([&] { return !page->loading() && page->posts().size() == 20; }));
         return page->list();
       },
       23,
       {Up::kCardKey, Up::kHeadingKey, Up::kMoreKey}},
      {"a group's public page",
       {Pp::kFailedKey, Pp::kHeaderKey, Pp::kNoneKey, Pp::kMoreKey, Pp::kProgressKey},
       [this](const QStringList& ids) {
         authored["g"] = postsWithIds("g", ids, 25);
         auto* page = push(new Pp(session.get(), &facts, links, "g", QVariantMap()));
         EXPECT_TRUE(waitUntil([&] { return !page->loading() && page->posts().size() == 20; }));
         return page->list();
       },
       22,
       {Pp::kHeaderKey, Pp::kMoreKey}},
      {"following",
       {FollowingScreen::kHeaderKey},
       [this](const QStringList& ids) {
         for (const QString& id : ids) followingRows.append(QJsonObject{{"id", id}, {"name", "n"}});
         reload();
         return push(new FollowingScreen(session.get(), &facts, chatLinks(), false))->list();
       },
       4,
       {FollowingScreen::kHeaderKey}},
      {"the blacklist",
       {BlacklistScreen::kInfoKey, BlacklistScreen::kStateKey},
       [this](const QStringList& ids) {
         for (const QString& id : ids) blocked.append(QJsonObject{{"id", id}, {"name", "n"}});
         auto* page = push(new BlacklistScreen(session.get(), &facts));
         EXPECT_TRUE(waitUntil([&] { return page->users().size() == 5; }));
         settle();
         return page->list();
       },
       6,
       {BlacklistScreen::kInfoKey}},
      {"the personal status page",
       {PersonalStatusScreen::kEditorKey, PersonalStatusScreen::kStateKey, PersonalStatusScreen::kAllKey},
       [this](const QStringList& ids) {
         authored["me"] = postsWithIds("me", ids, 7);
         auto* page = push(new PersonalStatusScreen(session.get(), &facts, chatLinks()));
         EXPECT_TRUE(waitUntil([&] { return page->posts().size() == 7; }));
         settle();
         return page->list();
       },
       8,
       {PersonalStatusScreen::kAllKey}},
      {"world search",
       {WorldSearchScreen::kCountKey},
       [this](const QStringList& ids) {
         feed.world = postsWithIds("lin", ids, 3);
         reload();
         auto* page = push(new WorldSearchScreen(session.get(), &facts, links));
         page->field()->setText("post");
         page->field()->returnPressed();
         EXPECT_TRUE(waitUntil([&] { return page->results().size() == 3; }));
         settle();
         return page->list();
       },
       4,
       {WorldSearchScreen::kCountKey}},
      {"the feed",
       {FeedScreen::kBannerKey, FeedScreen::kEmptyKey},
       [this](const QStringList& ids) {
         feed.world = postsWithIds("lin", ids, 5);
         reload();
         FeedScreen* shown = showFeed();
         EXPECT_TRUE(waitUntil([&] { return session->worldPosts().size() == 5; }));
         settle();
         return shown->list(0);
       },
       5,
       {}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.name);
    const QStringList ids = hostileIds(p.own);
    ui::LazyList* list = p.open(ids);
    ASSERT_NE(list, nullptr);
    const QStringList keys = list->keys();
    EXPECT_EQ(keys.size(), p.rows) << keys.join('|').toStdString();
    for (const QString& own : p.shown) EXPECT_EQ(keys.count(own), 1) << own.toStdString();
    // A page showing none of its own rows makes every row it made from an item.
    if (p.shown.isEmpty()) {
      for (const QString& key : keys) {
        QWidget* row = list->rowWidget(key);
        if (row) {
          EXPECT_NE(qobject_cast<PostCard*>(row), nullptr) << key.toStdString();
        }
      }
    }
    // Each item stands as itself, once.
    for (const QString& id : ids) EXPECT_LE(keys.count(ui::LazyList::itemKey(id)), 1);
  }
}
