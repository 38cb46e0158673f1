// The session's writes of one post and the revisions of its two feeds, against the loopback server.

#include "tests/feed/feed_server.h"

#include "app/core/feed/feed_posts.h"
#include "app/core/feed/post_search.h"
#include "tests/support/session_probe.h"

using namespace veko;
using namespace veko::test;

class FeedSessionTest : public SessionTest {
 protected:
  FeedSessionTest() {
    signIn("me");
    server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
    for (int n = 1; n <= 25; ++n) feed.world.append(feedPost(n));
    feed.install(server);
  }
  // The first page, then the second: 25 posts, the 21st beyond the page a reload reads.
  void loadBoth() {
    await(session->refresh());
    ASSERT_EQ(session->worldPosts().size(), 20);
    ASSERT_TRUE(session->worldHasMore());
    ASSERT_TRUE(await(session->loadMorePosts(false)));
    ASSERT_EQ(session->worldPosts().size(), 25);
  }
  FeedServer feed;
};

TEST_F(FeedSessionTest, ALikeBeyondTheFirstPageShowsAndTheNextOneUnlikes) {
  loadBoth();
  const QJsonObject liked = await(togglePost(*session, "p21", "like"));
  EXPECT_TRUE(liked.value("liked").toBool());
  // The reload that followed kept the older posts as they were loaded; the reply's post is in.
  EXPECT_TRUE(session->worldPosts()[20].value("liked").toBool());
  EXPECT_EQ(session->worldPosts()[20].value("likes").toInt(), 1);
  await(togglePost(*session, "p21", "like"));
  EXPECT_FALSE(session->worldPosts()[20].value("liked").toBool());
  EXPECT_EQ(session->worldPosts()[20].value("likes").toInt(), 0);
  await(togglePost(*session, "p22", "bookmark"));
  EXPECT_TRUE(session->worldPosts()[21].value("bookmarked").toBool());
  EXPECT_EQ(server.count("POST", "/posts/p21/like"), 2);
}

TEST_F(FeedSessionTest, APostInBothFeedsChangesInBoth) {
  // The user's own public post is in the world feed and the friends feed alike.
  feed.world[0] = feedPost(1, "me");
  feed.friends = {feed.world[0]};
  await(session->refresh());
  ASSERT_EQ(postIds(session->friendPosts()), QStringList{"p01"});
  await(togglePost(*session, "p01", "bookmark"));
  EXPECT_TRUE(session->worldPosts()[0].value("bookmarked").toBool());
  EXPECT_TRUE(session->friendPosts()[0].value("bookmarked").toBool());
}

TEST_F(FeedSessionTest, ADeletedPostLeavesBothFeeds) {
  loadBoth();
  SessionProbe::friendPosts(*session) = {session->worldPosts()[22]};
  await(deletePost(*session, "p23"));
  EXPECT_FALSE(postIds(session->worldPosts()).contains("p23"));
  EXPECT_TRUE(session->friendPosts().isEmpty());
  EXPECT_EQ(session->worldPosts().size(), 24);
}

TEST_F(FeedSessionTest, PostIdsStayOnePathSegment) {
  // An id the server made up may hold anything; it never reaches another path or adds a query.
  const QString odd = "a/../b?c=1#d e";
  QJsonObject post = feedPost(1);
  post.insert("id", odd);
  feed.world = {post};
  await(session->refresh());
  await(togglePost(*session, odd, "like"));
  await(deletePost(*session, odd));
  EXPECT_EQ(server.count("POST", "/posts/a%2F..%2Fb%3Fc%3D1%23d%20e/like"), 1);
  EXPECT_EQ(server.count("DELETE", "/posts/a%2F..%2Fb%3Fc%3D1%23d%20e"), 1);
  EXPECT_TRUE(session->worldPosts().isEmpty());
}

TEST_F(FeedSessionTest, AWatchSeesOnlyItsOwnFeedChange) {
  loadBoth();
  std::array<FeedWatch, 2> watches;
  EXPECT_TRUE(watches[0].changed(session->worldPosts()));  // the first look
  EXPECT_TRUE(watches[1].changed(session->friendPosts()));
  // A notification that changed no feed (an AI answer streaming) and a reload with the same posts.
  SessionProbe::notify(*session);
  EXPECT_FALSE(watches[0].changed(session->worldPosts()));
  await(session->refresh());
  EXPECT_FALSE(watches[0].changed(session->worldPosts()));
  EXPECT_FALSE(watches[1].changed(session->friendPosts()));
  await(togglePost(*session, "p03", "like"));
  EXPECT_TRUE(watches[0].changed(session->worldPosts()));
  EXPECT_FALSE(watches[1].changed(session->friendPosts()));
  EXPECT_EQ(watches[0].revision(), 2);
}

TEST_F(FeedSessionTest, AFailedLikeChangesNothing) {
  loadBoth();
  EXPECT_THROW(await(togglePost(*session, "gone", "like")), ApiException);
  EXPECT_EQ(session->worldPosts().size(), 25);
}

TEST_F(FeedSessionTest, PicturesAreKeptByRecentUseUnderAByteBudget) {
  const QByteArray bytes(1000, 'x');
  for (const QString id : {"i1", "i2", "i3"})
    server.route("GET", "/images/" + id, TestResponse::raw(200, bytes, "image/png"));
  SessionProbe::imageBytes(*session).setBudget(2500);
  await(session->image("i1"));
  await(session->image("i2"));
  // Kept: no second read, and now the most recent of the two.
  EXPECT_EQ(await(session->image("i1")), bytes);
  EXPECT_EQ(server.count("GET", "/images/i1"), 1);
  // The third passes the budget: the least recently used goes, never the one just asked for.
  EXPECT_EQ(await(session->image("i3")), bytes);
  EXPECT_LE(SessionProbe::imageBytes(*session).bytes(), 2500);
  await(session->image("i1"));
  await(session->image("i3"));
  EXPECT_EQ(server.count("GET", "/images/i1"), 1);
  EXPECT_EQ(server.count("GET", "/images/i3"), 1);
  await(session->image("i2"));
  EXPECT_EQ(server.count("GET", "/images/i2"), 2);
}

TEST_F(FeedSessionTest, ABlockedAuthorStaysHiddenOnOlderPages) {
  // "x" wrote a post on the first page and one on the second; the world control's announcement is
  // theirs too and stays, as a refresh keeps it.
  feed.world[3] = feedPost(4, "x");
  feed.world[21] = feedPost(22, "x");
  feed.world[23] = feedPost(24, "x");
  feed.worldControl = QJsonObject{{"announcementId", "p24"}};
  server.route("GET", "/friends", TestResponse::json({{"friends", QJsonArray{}}, {"blockedUserIds", QJsonArray{"x"}}}));
  await(session->refresh());
  ASSERT_FALSE(postIds(session->worldPosts()).contains("p04"));
  ASSERT_TRUE(await(session->loadMorePosts(false)));
  const QStringList ids = postIds(session->worldPosts());
  EXPECT_FALSE(ids.contains("p22"));
  EXPECT_TRUE(ids.contains("p21"));
  EXPECT_TRUE(ids.contains("p23"));
  EXPECT_TRUE(searchLoadedWorldPosts(session->worldPosts(), "post 22").isEmpty());
}
