// The demo document over its life: the first start, restarts from what was stored, documents written by
// earlier versions or damaged, the visibility rules, and the parts of the contract the demo refuses.

#include <QDateTime>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include "tests/demo/demo_test_support.h"
#include "tests/support/pace.h"

namespace veko::testing {
namespace {

QString localStamp(qint64 micros) {
  return QDateTime::fromMSecsSinceEpoch(micros / 1000).toLocalTime().toString(Qt::ISODateWithMs);
}

TEST(DemoBackend, FirstStartShowsTheSeedAndStoresNothingUntilTheFirstRequest) {
  DemoStore store;
  auto demo = store.open();
  EXPECT_EQ(store.saves, 0);
  EXPECT_TRUE(demo->isDemo());

  const QJsonObject state = demo->state();
  const QString earlier = localStamp(kNow - 720LL * 1000000);
  EXPECT_EQ(state["user"]["name"], "新朋友");
  EXPECT_EQ(state["user"]["initials"], "朋友");
  EXPECT_FALSE(state["user"]["email"].toString().isEmpty());
  EXPECT_EQ(ids(state["friends"]), (QStringList{"lin", "mia"}));
  EXPECT_EQ(state["friends"][0]["accountNumber"], "2000000001");
  EXPECT_EQ(state["friends"][1]["accountNumber"], "2000000002");
  for (const char* key : {"people", "following", "followers"}) EXPECT_EQ(state[key], state["friends"]) << key;
  for (const char* key : {"incoming", "outgoing", "ai", "aiConversations", "blocked", "messageBookmarks"}) {
    EXPECT_EQ(state[key], QJsonArray()) << key;
  }
  for (const char* chat : {"chat-lin", "chat-group"}) EXPECT_EQ(state["messages"][chat][0]["createdAt"], earlier);
  for (int i : {0, 1}) {
    EXPECT_EQ(state["chats"][i]["updatedAt"], earlier);
    EXPECT_EQ(state["posts"][i]["createdAt"], earlier);
  }

  // What the first screens ask for: both chats (the direct one unread), both friends followed and
  // following, and only the public post in the world feed.
  const Outcome chats = run(*demo, "/chats");
  ASSERT_FALSE(chats.error);
  EXPECT_EQ(ids(chats.reply["chats"]), (QStringList{"chat-lin", "chat-group"}));
  EXPECT_EQ(chats.reply["chats"][0]["unread"], 1);
  EXPECT_EQ(chats.reply["chats"][0]["members"][1]["name"], "林小满");
  const Outcome friends = run(*demo, "/friends");
  for (int i : {0, 1}) {
    EXPECT_EQ(friends.reply["following"][i]["followsYou"], true);
    EXPECT_EQ(friends.reply["followers"][i]["following"], true);
  }
  EXPECT_EQ(ids(run(*demo, "/posts?scope=world").reply["posts"]), QStringList{"p1"});

  // The first answered request stores the document, account numbers included.
  const QJsonObject stored = QJsonDocument::fromJson(store.text.toUtf8()).object();
  EXPECT_EQ(stored, demo->state());
  EXPECT_EQ(stored["people"][1]["accountNumber"], "2000000002");
}

TEST(DemoBackend, StampsAreLocalTimeWithoutZoneAndIdsCountPerInstance) {
  DemoStore store;
  auto demo = store.open();
  const Outcome sent = run(*demo, "/chats/chat-group/messages", "POST", QJsonObject{{"body", "一"}});
  const Outcome again = run(*demo, "/chats/chat-group/messages", "POST", QJsonObject{{"body", "二"}});
  const QString stamp = sent.reply["message"]["createdAt"].toString();
  EXPECT_EQ(stamp, localStamp(kNow));
  EXPECT_FALSE(stamp.endsWith('Z'));
  EXPECT_EQ(QDateTime::fromString(stamp, Qt::ISODateWithMs).timeSpec(), Qt::LocalTime);
  EXPECT_EQ(sent.reply["message"]["id"], QString::number(kNow) + "-0");
  EXPECT_EQ(again.reply["message"]["id"], QString::number(kNow) + "-1");
}

TEST(DemoBackend, RestartContinuesFromTheStoredDocument) {
  DemoStore store;
  QString chatId;
  QString postId;
  {
    auto demo = store.open();
    chatId =
        run(*demo, "/chats", "POST", QJsonObject{{"kind", "group"}, {"name", "夜跑"}, {"memberIds", QJsonArray{"lin"}}})
            .reply["id"]
            .toString();
    ASSERT_FALSE(run(*demo, "/chats/" + chatId + "/messages", "POST", QJsonObject{{"body", "七点见"}}).error);
    postId = run(*demo, "/posts", "POST", QJsonObject{{"body", "第一条"}, {"scope", "public"}})
                 .reply["post"]["id"]
                 .toString();
    ASSERT_FALSE(run(*demo, "/me", "PATCH", QJsonObject{{"name", "阿青"}}).error);
    ASSERT_FALSE(run(*demo, "/blocks", "POST", QJsonObject{{"userId", "mia"}}).error);
    ASSERT_FALSE(run(*demo, "/chats/chat-lin/messages").error);
  }

  store.now = kNow + 5'000'000;
  auto demo = store.open();
  EXPECT_EQ(demo->state()["user"]["name"], "阿青");
  EXPECT_EQ(ids(run(*demo, "/chats").reply["chats"]), (QStringList{chatId, "chat-lin", "chat-group"}));
  EXPECT_EQ(run(*demo, "/chats/" + chatId).reply["chat"]["lastMessage"], "七点见");
  EXPECT_EQ(run(*demo, "/chats/chat-lin").reply["chat"]["unread"], 0);
  EXPECT_EQ(ids(run(*demo, "/posts").reply["posts"]), (QStringList{postId, "p1"}));
  EXPECT_EQ(ids(run(*demo, "/blocks").reply["users"]), QStringList{"mia"});
  EXPECT_EQ(demo->state()["friends"][0]["accountNumber"], "2000000001");

  // The sequence starts again at 0; the later time keeps new ids apart from the stored ones.
  const QString newId = run(*demo, "/posts", "POST", QJsonObject{{"body", "第二条"}}).reply["post"]["id"].toString();
  EXPECT_TRUE(newId.endsWith("-0"));
  EXPECT_NE(newId, chatId);
  EXPECT_EQ(ids(demo->state()["posts"]).count(newId), 1);
}

TEST(DemoBackend, AnOlderDocumentIsUpgradedOnLoad) {
  // A document from before people, follows, blocks, message bookmarks and AI conversations existed,
  // with one account number already given (as a number) and a request list naming a third person.
  const QJsonObject lin{{"id", "lin"}, {"name", "林小满"}, {"initials", "小满"}};
  const QJsonObject mia{{"id", "mia"}, {"name", "Mia Chen"}, {"initials", "MC"}, {"accountNumber", 777}};
  const QJsonObject kai{{"id", "kai"}, {"name", "Kai"}, {"initials", "K"}};
  QJsonObject old = DemoBackend::seed(kNow);
  old["user"] = QJsonObject{{"id", "me"}, {"name", "老用户"}, {"initials", "用户"}};
  old["friends"] = QJsonArray{lin, mia};
  old["incoming"] = QJsonArray{kai, lin, "not a person", QJsonObject{{"name", "no id"}}};
  old["outgoing"] = QJsonArray{kai};
  for (const char* key : {"people", "following", "followers", "blocked", "messageBookmarks", "aiConversations"}) {
    old.remove(key);
  }

  DemoStore store;
  store.text = compact(old);
  auto demo = store.open();
  const QJsonObject state = demo->state();
  EXPECT_EQ(store.saves, 0);
  EXPECT_EQ(state["user"]["accountNumber"], "1000000001");
  EXPECT_EQ(state["user"]["name"], "老用户");
  for (const char* key : {"blocked", "messageBookmarks", "aiConversations"}) EXPECT_EQ(state[key], QJsonArray()) << key;
  for (const char* key : {"people", "following", "followers"}) {
    EXPECT_EQ(ids(state[key]), (QStringList{"lin", "mia"})) << key;
    EXPECT_EQ(state[key][0]["accountNumber"], "2000000001") << key;
    EXPECT_EQ(state[key][1]["accountNumber"], 777) << key;  // its own number is kept as it was
  }
  // The same id carries the same number in every array; a new id continues the count.
  EXPECT_EQ(state["incoming"][0]["accountNumber"], "2000000003");
  EXPECT_EQ(state["incoming"][1]["accountNumber"], "2000000001");
  EXPECT_EQ(state["incoming"][2], "not a person");
  EXPECT_FALSE(state["incoming"][3].toObject().contains("accountNumber"));
  EXPECT_EQ(state["outgoing"][0]["accountNumber"], "2000000003");
  EXPECT_EQ(ids(run(*demo, "/users?search=777").reply["users"]), QStringList{"mia"});

  // The upgrade reaches the store with the first request and survives the next restart unchanged.
  ASSERT_FALSE(run(*demo, "/friends").error);
  const QString stored = store.text;
  auto again = store.open();
  EXPECT_EQ(again->state(), demo->state());
  EXPECT_EQ(store.text, stored);
}

TEST(DemoBackend, AnUnreadableDocumentIsReplacedByTheSeed) {
  const QJsonObject seeded = DemoStore().open()->state();
  for (const QString& text : {QString("{not json"), QString("[1,2]"), QString("\"text\""), QString("")}) {
    DemoStore store;
    store.text = text;
    auto demo = store.open();
    EXPECT_EQ(demo->state(), seeded) << text.toStdString();
    EXPECT_EQ(store.text, text);  // replaced only at the next save
    ASSERT_FALSE(run(*demo, "/me").error);
    EXPECT_EQ(store.text, compact(seeded));
  }
}

TEST(DemoBackend, ADocumentWithoutAUserGetsTheDemoAccountBack) {
  QJsonObject damaged = DemoBackend::seed(kNow);
  damaged["user"] = "broken";
  DemoStore store;
  store.text = compact(damaged);
  auto demo = store.open();
  const Outcome me = run(*demo, "/me");
  ASSERT_FALSE(me.error);
  EXPECT_EQ(me.reply["user"]["id"], "me");
  EXPECT_EQ(me.reply["user"]["accountNumber"], "1000000001");
  EXPECT_EQ(ids(run(*demo, "/chats").reply["chats"]), (QStringList{"chat-lin", "chat-group"}));
}

// Who may read which post, seen through both the feed and the single-post read.
TEST(DemoBackend, PostVisibility) {
  struct Case {
    const char* name;
    QJsonObject post;
    QJsonArray blocked;
    bool readable;
  };
  const QJsonObject me{{"id", "me"}, {"name", "新朋友"}};
  const QJsonObject lin{{"id", "lin"}, {"name", "林小满"}};
  const QJsonObject stranger{{"id", "zed"}, {"name", "Zed"}};
  const auto post = [](const QJsonObject& author, const char* scope, QJsonArray excluded = {}) {
    return QJsonObject{{"id", "x"},
                       {"author", author},
                       {"body", "b"},
                       {"scope", scope},
                       {"likes", 0},
                       {"liked", false},
                       {"comments", QJsonArray()},
                       {"excludedUserIds", excluded}};
  };
  const Case cases[] = {
      {"friend's friends-only post", post(lin, "friends"), {}, true},
      {"stranger's public post", post(stranger, "public"), {}, true},
      {"stranger's friends-only post", post(stranger, "friends"), {}, false},
      {"public post that excludes me", post(lin, "public", {"me"}), {}, false},
      {"my own post that lists me as excluded", post(me, "friends", {"me"}), {}, true},
      {"blocked friend's public post", post(lin, "public"), {"lin"}, false},
  };
  for (const Case& c : cases) {
    QJsonObject stored = DemoBackend::seed(kNow);
    stored["posts"] = QJsonArray{c.post};
    stored["blocked"] = c.blocked;
    DemoStore store;
    store.text = compact(stored);
    auto demo = store.open();
    const QString authorId = c.post["author"]["id"].toString();
    EXPECT_EQ(ids(run(*demo, "/posts?authorId=" + authorId).reply["posts"]).size(), c.readable ? 1 : 0) << c.name;
    const Outcome single = run(*demo, "/posts/x");
    EXPECT_EQ(!single.error, c.readable) << c.name;
    if (single.error) {
      EXPECT_EQ(single.error->status(), 404) << c.name;
    }
  }
}

TEST(DemoBackend, StreamedAndPlainAiSendsAreRefusedWithoutStoring) {
  DemoStore store;
  auto demo = store.open();
  ASSERT_FALSE(run(*demo, "/ai/messages").error);
  const QString stored = store.text;
  const int saves = store.saves;
  const QJsonObject body{{"content", "讲个笑话"}, {"provider", QJsonObject{{"model", "m"}}}};
  for (const char* path : {"/ai/messages?stream=1", "/ai/messages", "/ai/messages?conversationId=c1&stream=1"}) {
    const Outcome outcome = run(*demo, path, "POST", body);
    ASSERT_TRUE(outcome.error) << path;
    EXPECT_EQ(outcome.error->message(), "离线演示不生成 AI 回答。请连接服务并配置真实 AI 接口。") << path;
    EXPECT_EQ(outcome.error->status(), 0) << path;
  }
  EXPECT_EQ(store.saves, saves);
  EXPECT_EQ(store.text, stored);
  EXPECT_TRUE(demo->state()["ai"].toArray().isEmpty());
}

TEST(DemoBackend, ImagesAreRefused) {
  DemoStore store;
  auto demo = store.open();
  try {
    await(demo->readImage("abc"));
    FAIL() << "an image was read";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), "演示模式不提供图片分享");
    EXPECT_EQ(e.status(), 0);
  }
}

TEST(DemoBackend, TheEventStreamEndsAtOnceWithoutLines) {
  DemoStore store;
  auto demo = store.open();
  std::unique_ptr<EventStream> stream = demo->events();
  QSignalSpy lines(stream.get(), &EventStream::lineReceived);
  QSignalSpy finished(stream.get(), &EventStream::finished);
  stream->start();
  ASSERT_TRUE(finished.count() > 0 || finished.wait(veko::test::patience(1000)));
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(finished.at(0).at(0).value<std::exception_ptr>());
  EXPECT_EQ(lines.count(), 0);

  // A listener that cancels before the end hears nothing.
  std::unique_ptr<EventStream> cancelled = demo->events();
  QSignalSpy quiet(cancelled.get(), &EventStream::finished);
  cancelled->start();
  cancelled->cancel();
  QTest::qWait(20);
  EXPECT_EQ(quiet.count(), 0);
}

TEST(DemoBackend, LikesBookmarksAndFollowsOfTheFeedSurviveARestart) {
  DemoStore store;
  auto demo = store.open();
  const qint64 likes = run(*demo, "/posts?scope=world").reply["posts"][0]["likes"].toInteger();
  ASSERT_FALSE(run(*demo, "/posts/p1/like", "POST", QJsonObject()).error);
  ASSERT_FALSE(run(*demo, "/posts/p1/bookmark", "POST", QJsonObject()).error);
  ASSERT_FALSE(run(*demo, "/follows/mia", "DELETE", QJsonObject()).error);

  auto again = store.open();
  const QJsonObject post = run(*again, "/posts?scope=world").reply["posts"][0].toObject();
  EXPECT_EQ(post["id"], "p1");
  EXPECT_TRUE(post["liked"].toBool());
  EXPECT_EQ(post["likes"].toInteger(), likes + 1);
  EXPECT_TRUE(post["bookmarked"].toBool());
  EXPECT_EQ(ids(run(*again, "/friends").reply["following"]), QStringList{"lin"});
}

}  // namespace
}  // namespace veko::testing
