// Following, blocking and feed paging against the loopback server.

#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

using namespace veko;
using namespace veko::test;

namespace {

// The author's id decides whether a post survives an unfollow or a block. The date matters when
// pages are merged by time.
QJsonObject post(const QString& id, const QString& author, const QString& createdAt = "2026-01-01") {
  return {{"id", id}, {"createdAt", createdAt}, {"author", QJsonObject{{"id", author}}}};
}

// Lists the signed-in u1 beside the peer, so that the session can tell from the members whose
// direct chat this is.
QJsonObject directChat(const QString& id, const QString& peer) {
  return {
      {"id", id}, {"kind", "direct"}, {"members", QJsonArray{QJsonObject{{"id", "u1"}}, QJsonObject{{"id", peer}}}}};
}

QStringList ids(const QList<QJsonObject>& list) {
  QStringList out;
  for (const QJsonObject& row : list) out.append(row.value("id").toString());
  return out;
}

}  // namespace

// Signs in u1 with an empty chat list on the server. Tests that need to look at the lists between
// the local change and the reload replace that route with a held one.
class SocialTest : public SessionTest {
 protected:
  SocialTest() {
    signIn("u1");
    // The refresh after every change answers with an empty account unless a test says otherwise.
    server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
  }
  // "t" is in every list and "o" in some beside it, so a correct removal leaves exactly the rows
  // of "o" and the group chat. A reload replaces these lists, which is why tests call this again
  // before their next step.
  void seedLists() {
    SessionProbe::following(*session) = {QJsonObject{{"id", "t"}}, QJsonObject{{"id", "o"}}};
    SessionProbe::friends(*session) = {QJsonObject{{"id", "t"}}};
    SessionProbe::followers(*session) = {QJsonObject{{"id", "t"}}};
    SessionProbe::incomingRequests(*session) = {QJsonObject{{"id", "t"}}};
    SessionProbe::outgoingRequests(*session) = {QJsonObject{{"id", "t"}}};
    SessionProbe::friendPosts(*session) = {post("fp", "t"), post("fo", "o")};
    SessionProbe::worldPosts(*session) = {post("wp", "t"), post("wo", "o")};
    SessionProbe::chats(*session) = {directChat("d1", "t"), directChat("d2", "o"),
                                     QJsonObject{{"id", "g"}, {"kind", "group"}}};
  }
};

TEST_F(SocialTest, UnfollowRemovesLocallyBeforeTheRefreshAndFollowWaitsForIt) {
  seedLists();
  server.route("DELETE", "/follows/t", TestResponse::raw(204, {}));
  // Holding the reload separates the two stages: what has changed by now was changed locally and
  // not by the server's lists.
  server.route("GET", "/chats", TestResponse::held());
  auto unfollowing = session->setFollowing("t", false);
  // The reload request goes out after the local removal, so once it has arrived the lists can be
  // checked without a race.
  ASSERT_TRUE(server.waitForRequest("GET", "/chats"));
  EXPECT_EQ(ids(session->following()), QStringList{"o"});
  EXPECT_TRUE(session->friends().isEmpty());
  EXPECT_EQ(ids(session->friendPosts()), QStringList{"fo"});
  EXPECT_EQ(ids(session->chats()), (QStringList{"d2", "g"}));
  EXPECT_EQ(ids(session->worldPosts()), (QStringList{"wp", "wo"}));  // the world feed stays
  server.answerHeld("/chats", TestResponse::json({{"chats", QJsonArray{}}}));
  await(unfollowing);

  seedLists();
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
  server.route("POST", "/follows/t", TestResponse::held());
  auto following = session->setFollowing("t", true);
  auto twice = session->setFollowing("t", true);
  await(twice);  // the change in flight stands for the second call
  ASSERT_TRUE(server.waitForRequest("POST", "/follows/t"));
  // The seeded rows of "t" and "o" are still the only ones. A follow adds nothing locally while
  // its request is open; the new lists come with the reload.
  EXPECT_EQ(session->following().size(), 2);
  server.answerHeld("/follows/t", TestResponse::raw(204, {}));
  await(following);
  EXPECT_EQ(server.count("POST", "/follows/t"), 1);
  EXPECT_TRUE(session->following().isEmpty());  // the refresh brought the server's lists
}

TEST_F(SocialTest, FollowWithAFirstMessage) {
  // The slash in the id "t/x" must travel as %2F. Sent as it is, it would split the path and reach
  // another route.
  server.route("POST", "/follows/t%2Fx", TestResponse::raw(204, {}));
  server.route("POST", "/follows/t%2Fx/message-intent", TestResponse::json({{"chatId", "d9"}}));
  server.route("POST", "/chats/d9/messages", TestResponse::json({{"message", QJsonObject{{"id", "m"}}}}));
  SessionProbe::demo(*session) = true;  // plain REST, so the message request itself is visible
  await(session->setFollowing("t/x", true, QString("   ")));
  // A message of blanks is trimmed to nothing, so the follow goes ahead without asking for a chat.
  EXPECT_EQ(server.count("POST", "/follows/t%2Fx/message-intent"), 0);
  await(session->setFollowing("t/x", true, QString("  hello ")));
  const auto sent = server.last("POST", "/chats/d9/messages");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->json().value("body").toString(), QStringLiteral("hello"));
  // Milliseconds times 1000, a dash and the user's id: a clock at 5 ms gives "5000-u1". The
  // injected clock stands still, so the value can be worked out here.
  const QString expected = QString::number(clock.now().toMSecsSinceEpoch() * 1000) + "-u1";
  EXPECT_EQ(sent->json().value("clientId").toString(), expected);
  EXPECT_EQ(server.last("POST", "/follows/t%2Fx/message-intent")->body, "{}");

  // By now the follow has succeeded and only the message is refused. The error therefore says so
  // and appends the server's text, with status 0 in place of 403, so that a caller does not take
  // the follow itself for refused.
  server.route("POST", "/chats/d9/messages", TestResponse::json({{"error", "不可发送"}}, 403));
  try {
    await(session->setFollowing("t/x", true, QString("hi")));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("已关注，私信未确认发送：不可发送"));
    EXPECT_EQ(e.status(), 0);
  }
}

TEST_F(SocialTest, AFailedRefreshAfterAFollowAsksForAPullToRefresh) {
  server.route("POST", "/follows/t", TestResponse::raw(204, {}));
  // The follow succeeds and the reload loses its connection. The user is told that the relation
  // did change, so that they refresh instead of following again.
  server.route("GET", "/chats", TestResponse::dropped());
  try {
    await(session->setFollowing("t", true));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("关系已更新，名单刷新失败，请下拉重试。"));
  }
}

TEST_F(SocialTest, ARefusedFollowChangesNothing) {
  server.route("POST", "/follows/t", TestResponse::json({{"error", "已拉黑"}}, 403));
  seedLists();
  try {
    await(session->setFollowing("t", true));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 403);
  }
  // Both seeded rows are still there: the refusal comes before any list is touched.
  EXPECT_EQ(session->following().size(), 2);
}

TEST_F(SocialTest, BlockingClearsTheTargetEverywhereAndEmptiesTheImageCache) {
  seedLists();
  // Makes a post by "t" the announcement, to show that a block does not spare it in the world
  // feed.
  SessionProbe::worldControl(*session).announcementId = "wp";
  server.route("GET", "/images/i1", TestResponse::raw(200, "png", "image/png"));
  // Fills the image cache before the block. The second load at the end must reach the server again
  // for the count to become 2; a cache that survived would leave it at 1.
  await(session->image("i1"));
  server.route("POST", "/blocks", TestResponse::json({}));
  server.route("GET", "/chats", TestResponse::held());
  auto blocking = session->setBlocked("t", true);
  ASSERT_TRUE(server.waitForRequest("GET", "/chats"));
  EXPECT_EQ(server.last("POST", "/blocks")->json().value("userId").toString(), QStringLiteral("t"));
  // The block is recorded and the lists are filtered while the reload is still held. Unlike an
  // unfollow, it also clears the world feed.
  EXPECT_TRUE(session->blockedUserIds().contains("t"));
  EXPECT_EQ(ids(session->following()), QStringList{"o"});
  for (const auto* list :
       {&session->friends(), &session->followers(), &session->incomingRequests(), &session->outgoingRequests()}) {
    EXPECT_TRUE(list->isEmpty());
  }
  EXPECT_EQ(ids(session->worldPosts()), QStringList{"wo"});  // the announcement goes too
  EXPECT_EQ(ids(session->friendPosts()), QStringList{"fo"});
  EXPECT_EQ(ids(session->chats()), (QStringList{"d2", "g"}));
  server.answerHeld("/chats", TestResponse::json({{"chats", QJsonArray{}}}));
  await(blocking);
  await(session->image("i1"));
  EXPECT_EQ(server.count("GET", "/images/i1"), 2);

  seedLists();
  server.route("GET", "/chats", TestResponse::held());
  server.route("DELETE", "/blocks/t", TestResponse::raw(204, {}));
  auto unblocking = session->setBlocked("t", false);
  // The count is for the whole test: the block's reload was the first request, so this waits for
  // the second.
  ASSERT_TRUE(server.waitForRequest("GET", "/chats", 2));
  EXPECT_EQ(session->following().size(), 2);  // unblocking waits for the server's lists
  server.answerHeld("/chats", TestResponse::json({{"chats", QJsonArray{}}}));
  await(unblocking);
}

TEST_F(SocialTest, FeedPaging) {
  // Nothing to page: no request.
  EXPECT_FALSE(await(session->loadMorePosts(false)));
  // A loaded post alone is not enough to ask for more. worldHasMore is still false, so this call
  // ends without a request as well.
  SessionProbe::worldPosts(*session) = {post("w1", "a")};
  EXPECT_FALSE(await(session->loadMorePosts(false)));
  EXPECT_EQ(server.count("GET", "/posts"), 0);

  SessionProbe::worldHasMore(*session) = true;
  // The page repeats w1 on purpose. Posts can overlap between pages, and a known id must not be
  // added again.
  server.route("GET", "/posts",
               TestResponse::json({{"posts", QJsonArray{post("w1", "a"), post("w2", "b")}}, {"hasMore", false}}));
  EXPECT_TRUE(await(session->loadMorePosts(false)));
  // The cursor is the id of the last post loaded.
  EXPECT_EQ(server.last("GET", "/posts")->query(), QStringLiteral("scope=world&limit=20&before=w1"));
  EXPECT_EQ(ids(session->worldPosts()), (QStringList{"w1", "w2"}));  // no post twice
  EXPECT_FALSE(session->worldHasMore());

  // A social change while the page loads drops the page.
  SessionProbe::friendPosts(*session) = {post("f1", "a")};
  SessionProbe::friendsHasMore(*session) = true;
  server.route("GET", "/posts", TestResponse::held());
  auto paging = session->loadMorePosts(true);
  EXPECT_FALSE(await(session->loadMorePosts(true)));  // one page at a time
  // The world page above was the first request to this path, so the friends page is the second.
  // Its arrival shows that the revision below changes while the page is under way.
  ASSERT_TRUE(server.waitForRequest("GET", "/posts", 2));
  // Stands for a follow or block made meanwhile. The page was asked for under the old relations
  // and might bring back posts that have just been removed.
  ++SessionProbe::socialRevision(*session);
  server.answerHeld("/posts", TestResponse::json({{"posts", QJsonArray{post("f2", "a")}}, {"hasMore", true}}));
  EXPECT_FALSE(await(paging));
  EXPECT_EQ(ids(session->friendPosts()), QStringList{"f1"});

  // A newer world control drops the page and reloads everything.
  server.route(
      "GET", "/posts",
      TestResponse::json({{"posts", QJsonArray{post("f3", "a")}}, {"worldControl", QJsonObject{{"revision", 5}}}}));
  EXPECT_FALSE(await(session->loadMorePosts(true)));
  // The new revision is taken over although the page that brought it is dropped. The request for
  // /friends shows that the account reload has begun.
  EXPECT_EQ(session->worldControl().revision, 5);
  EXPECT_EQ(ids(session->friendPosts()), QStringList{"f1"});
  EXPECT_TRUE(server.waitForRequest("GET", "/friends"));
}
