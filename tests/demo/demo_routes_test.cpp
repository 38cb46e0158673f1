// Every request the demo answers, each with what it does to the document and how it refuses. Each case
// starts from a first demo start (or a stored document where it needs one the routes cannot make).

#include <QJsonArray>
#include <functional>
#include <vector>

#include "tests/demo/demo_test_support.h"

namespace veko::testing {
namespace {

// One request as the demo receives it. The path carries the query string along with it, still
// percent-encoded, so a case can test how the demo splits and decodes it.
struct Call {
  QString method;
  QString path;
  // Undefined means that no body is sent, which differs from a JSON null. "block: no user id"
  // relies on it to send a POST with nothing in it.
  QJsonValue data = QJsonValue(QJsonValue::Undefined);
};

using Check = std::function<void(const QJsonObject& reply, const QJsonObject& state)>;
using Prepare = std::function<void(QJsonObject& stored)>;

// One row of the table. The test decides by check alone: if it is set, the request must be
// answered, otherwise it must be refused with exactly this error and status. Build rows with ok()
// and refused(), which fill one side and leave the other empty.
struct RouteCase {
  std::string name;
  std::vector<Call> before;  // must all succeed
  Call request;
  Check check;    // set for a success
  QString error;  // set for a refusal
  // Compared in every refusal, so 0 is an expectation too: the demo must report status 0 where it
  // refuses without a more specific code.
  int status = 0;
  Prepare prepare;  // stored document to start from, made from the seed; none: first start
};

// GoogleTest finds this overload through the namespace of RouteCase. Without it a failing case
// would be printed as the raw bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* out) {
  *out << c.request.method.toStdString() << " " << c.request.path.toStdString();
}

// Builds a row that must be answered. The check must not be empty, because the test would then
// take the row for a refusal and expect an error with no text.
RouteCase ok(std::string name, std::vector<Call> before, Call request, Check check, Prepare prepare = {}) {
  // The values follow the field order of RouteCase; {} and 0 fill error and status. A field
  // inserted in the middle of the struct shifts them here and in refused().
  return {std::move(name), std::move(before), std::move(request), std::move(check), {}, 0, std::move(prepare)};
}

// Builds a row that must be refused. A refusal has no check of its own, since the test itself
// verifies that neither the document nor the store changed.
RouteCase refused(std::string name, std::vector<Call> before, Call request, QString error, int status = 0,
                  Prepare prepare = {}) {
  // The {} in fourth place leaves check empty, which is what sends the row into the refusal branch
  // of the test.
  return {std::move(name), std::move(before), std::move(request), {}, std::move(error), status, std::move(prepare)};
}

// The refusal texts are compared in full, so a changed wording in the demo has to be repeated
// here. An unknown chat and one that is hidden get the same text and the same 404.
const QString kChatMissing = "会话不存在或无权访问";
const QString kNeedsServer = "此操作需要连接服务";
const QString kNoAiAnswer = "离线演示不生成 AI 回答。请连接服务并配置真实 AI 接口。";
// Id of the first item created in a case, be it a chat, a message or a post. Every case opens its
// own demo, so the suffix starts at 0 again and a row can name the new item in advance, as the
// deletion of my own post does in its path.
const QString kFirstId = QString::number(kNow) + "-0";
// Compared as a whole object, so a reply with any further key fails.
const QJsonObject kOk{{"ok", true}};

// Finds a chat by id, so that a check does not depend on its place in the list; a new chat, for
// example, goes to the front. With no match the result is an empty object, whose members read as
// Undefined and make the comparison fail rather than crash.
QJsonObject chatIn(const QJsonObject& state, const QString& id) {
  for (const QJsonValue& chat : state["chats"].toArray()) {
    if (chat["id"].toString() == id) return chat.toObject();
  }
  return {};
}

// The same lookup among the stored posts, where a newly published post also moves the seeded ones
// down.
QJsonObject postIn(const QJsonObject& state, const QString& id) {
  for (const QJsonValue& post : state["posts"].toArray()) {
    if (post["id"].toString() == id) return post.toObject();
  }
  return {};
}

// Adds what no request can produce here: POST /ai/conversations answers with a conversation but
// stores none. Rows that need c1 or c2 therefore start from the seed changed by this function.
void withAiConversations(QJsonObject& stored) {
  stored["aiConversations"] =
      QJsonArray{QJsonObject{{"id", "c1"}, {"title", "旅行计划"}}, QJsonObject{{"id", "c2"}, {"title", "读书笔记"}}};
  // The AI messages are one flat list beside the conversations, not nested in them. This single
  // entry gives the read case its size of 1 and the clear case something to remove.
  stored["ai"] = QJsonArray{QJsonObject{{"id", "a1"}, {"role", "user"}, {"content", "你好"}}};
}

// Builds all rows, grouped by route. Expected values come from the seeded document: friends lin
// and mia, chats chat-lin with m1 and chat-group with m2, a public post p1 and a friends-only post
// p2 by mia. A change to the seed therefore reaches many rows. Order among the rows does not
// matter, since no state passes from one to the next.
std::vector<RouteCase> routeCases() {
  // Setup step for rows about a blocked person. Blocking also removes lin from friends, following
  // and followers, so such rows see both effects.
  const Call blockLin{"POST", "/blocks", QJsonObject{{"userId", "lin"}}};
  // Setup step that makes lin a stranger. It ends the relation in both directions, which also
  // hides the direct chat chat-lin, but lin stays among the known people and can still be found by
  // search.
  const Call unfriendLin{"DELETE", "/friends/lin"};
  return {
      // 1 /me
      ok("me: read", {}, {"GET", "/me"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_EQ(r["user"]["id"], "me");
           EXPECT_EQ(r["user"]["accountNumber"], "1000000001");
         }),
      ok("me: profile edit copies present keys, null included", {},
         {"PATCH", "/me", QJsonObject{{"name", "小鱼"}, {"statusText", QJsonValue()}, {"email", "x@y"}}},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r["user"]["name"], "小鱼");
           EXPECT_TRUE(s["user"].toObject().contains("statusText"));
           // A missing key reads as Undefined, for which isNull() is false. So this passes only if
           // the null was really stored, which is how a client clears a field, as opposed to
           // leaving it out of the request.
           EXPECT_TRUE(s["user"]["statusText"].isNull());
           EXPECT_EQ(s["user"]["email"], "demo@veko.local");  // not an editable key
         }),
      // 2 /bookmarks
      ok("bookmarks: readable posts and messages of visible chats",
         {{"POST", "/posts/p1/bookmark"}, {"POST", "/chats/chat-lin/messages/m1/bookmark"}}, {"GET", "/bookmarks"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_EQ(ids(r["posts"]), QStringList{"p1"});
           // ASSERT stops the row here if the list differs, so the indexed reads below do not add
           // failures that only follow from this one.
           ASSERT_EQ(ids(r["messages"]), QStringList{"m1"});
           // Each bookmarked message also names its chat, because this list mixes messages from
           // different chats.
           EXPECT_EQ(r["messages"][0]["chatId"], "chat-lin");
           EXPECT_EQ(r["messages"][0]["chatName"], "林小满");
         }),
      ok("bookmarks: a chat that is no longer visible drops its messages",
         {{"POST", "/chats/chat-lin/messages/m1/bookmark"}, unfriendLin}, {"GET", "/bookmarks"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_TRUE(r["messages"].toArray().isEmpty()); }),
      // 3 message bookmark toggle
      ok("message bookmark: on", {}, {"POST", "/chats/chat-lin/messages/m1/bookmark"},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r["message"]["bookmarked"], true);
           // A message bookmark is held twice, as an id in messageBookmarks and as a flag on the
           // message. Both have to change together, or the bookmark list and the chat would
           // disagree.
           EXPECT_EQ(s["messageBookmarks"], QJsonArray{"m1"});
           EXPECT_EQ(s["messages"]["chat-lin"][0]["bookmarked"], true);
         }),
      ok("message bookmark: off again", {{"POST", "/chats/chat-lin/messages/m1/bookmark"}},
         {"POST", "/chats/chat-lin/messages/m1/bookmark"},
         [](const QJsonObject& r, const QJsonObject& s) {
           // The same POST toggles, so there is no separate request for removal: the first call
           // turned the mark on and this one takes it off.
           EXPECT_EQ(r["message"]["bookmarked"], false);
           EXPECT_TRUE(s["messageBookmarks"].toArray().isEmpty());
         }),
      refused("message bookmark: unknown chat", {}, {"POST", "/chats/nope/messages/m1/bookmark"}, kChatMissing, 404),
      refused("message bookmark: chat no longer visible", {unfriendLin},
              {"POST", "/chats/chat-lin/messages/m1/bookmark"}, kChatMissing, 404),
      refused("message bookmark: unknown message", {}, {"POST", "/chats/chat-lin/messages/m2/bookmark"},
              "消息不存在或已删除", 404),
      // 4 /friends
      ok("friends", {}, {"GET", "/friends"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_EQ(ids(r["friends"]), (QStringList{"lin", "mia"}));
           EXPECT_TRUE(r["incoming"].toArray().isEmpty());
           EXPECT_TRUE(r["outgoing"].toArray().isEmpty());
           // The checks below address people by position, lin at 0 and mia at 1, so the order must
           // hold before they run.
           ASSERT_EQ(ids(r["following"]), (QStringList{"lin", "mia"}));
           EXPECT_EQ(r["following"][0]["following"], true);
           EXPECT_EQ(r["following"][0]["followsYou"], true);
           EXPECT_EQ(r["followers"][1]["mutual"], true);
           // Compared with an empty array instead of through toArray(), so the key has to be
           // present: a missing one would be Undefined and not equal.
           EXPECT_EQ(r["blockedUserIds"], QJsonArray());
         }),
      // 5 /follows/<id>
      ok("follow: following back a follower makes a friend", {{"DELETE", "/follows/lin"}}, {"POST", "/follows/lin"},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r["ok"], true);
           EXPECT_EQ(r["id"], "lin");
           EXPECT_EQ(r["following"], true);
           // The setup step dropped only my side of the relation. lin still follows me, so
           // following again makes it mutual at once, with no request to accept.
           EXPECT_EQ(r["mutual"], true);
           // Removal and a new append change the order: lin, mia becomes mia after the unfollow
           // and mia, lin after the follow. The following list goes the same way.
           EXPECT_EQ(ids(s["friends"]), (QStringList{"mia", "lin"}));
           EXPECT_EQ(ids(s["following"]), (QStringList{"mia", "lin"}));
         }),
      ok("follow: unfollow ends the friendship", {}, {"DELETE", "/follows/mia"},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r["following"], false);
           // Unfollowing touches only my side. mia stays in followers, but friendship needs both
           // directions, so she leaves the friends list. DELETE /friends/<id>, by contrast, clears
           // both sides.
           EXPECT_EQ(r["followsYou"], true);
           EXPECT_EQ(r["mutual"], false);
           EXPECT_EQ(ids(s["friends"]), QStringList{"lin"});
           EXPECT_EQ(ids(s["followers"]), (QStringList{"lin", "mia"}));
         }),
      refused("follow: unknown person", {}, {"POST", "/follows/ghost"}, "用户不存在", 404),
      refused("follow: blocked person", {blockLin}, {"POST", "/follows/lin"}, "无法关注该用户", 400),
      refused("follow: other method", {}, {"GET", "/follows/lin"}, "此操作暂不可用"),
      // 6 /users search
      ok("user search: by account number", {}, {"GET", "/users?search=2000000001"},
         [](const QJsonObject& r, const QJsonObject&) {
           ASSERT_EQ(ids(r["users"]), QStringList{"lin"});
           // "accepted" is the relation of a friend. The later search row, run after the
           // friendship was removed, gets "none" for the same account number, so being found does
           // not depend on being a friend.
           EXPECT_EQ(r["users"][0]["relation"], "accepted");
           EXPECT_EQ(r["users"][0]["following"], true);
         }),
      ok("user search: too short finds nobody", {}, {"GET", "/users?search=20"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_TRUE(r["users"].toArray().isEmpty()); }),
      ok("user search: a space finds nobody", {}, {"GET", "/users?search=2000%200001"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_TRUE(r["users"].toArray().isEmpty()); }),
      ok("user search: blocked people are not found", {blockLin}, {"GET", "/users?search=2000000001"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_TRUE(r["users"].toArray().isEmpty()); }),
      ok("user search: a stranger has relation none", {unfriendLin}, {"GET", "/users?search=2000000001"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(r["users"][0]["relation"], "none"); }),
      // 7 /users/<id>
      ok("profile: self", {}, {"GET", "/users/me"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_EQ(r["relation"], "self");
           EXPECT_EQ(r["user"]["name"], "新朋友");
           // My counts are the lengths of my own lists, lin and mia in each.
           EXPECT_EQ(r["counts"], (QJsonObject{{"following", 2}, {"followers", 2}}));
         }),
      ok("profile: a friend", {}, {"GET", "/users/mia"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_EQ(r["relation"], "accepted");
           EXPECT_EQ(r["id"], "mia");
           EXPECT_EQ(r["followsYou"], true);
           EXPECT_EQ(r["counts"], (QJsonObject{{"following", 1}, {"followers", 1}}));
         }),
      ok("profile: somebody who only follows me", {{"DELETE", "/follows/mia"}}, {"GET", "/users/mia"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_EQ(r["relation"], "none");
           // After my unfollow mia loses her one follower and keeps the one person she follows, so
           // 1 and 1 become 1 and 0. Her one-sided follow does not count as a relation, hence
           // "none" above.
           EXPECT_EQ(r["counts"], (QJsonObject{{"following", 1}, {"followers", 0}}));
         }),
      refused("profile: unknown", {}, {"GET", "/users/ghost"}, "主页不存在或暂不可访问", 404),
      refused("profile: blocked", {blockLin}, {"GET", "/users/lin"}, "主页不存在或暂不可访问", 404),
      // 8 POST /chats
      ok("new chat: group of the chosen friends", {},
         {"POST", "/chats",
          QJsonObject{{"kind", "group"}, {"name", "周五"}, {"memberIds", QJsonArray{"mia", "ghost", "lin"}}}},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r["id"], kFirstId);
           // A new chat is put at the front of the list, so index 0 is the one just created.
           const QJsonObject chat = s["chats"][0].toObject();
           EXPECT_EQ(chat["id"], kFirstId);
           EXPECT_EQ(chat["name"], "周五");
           EXPECT_EQ(ids(chat["members"]), (QStringList{"me", "lin", "mia"}));
           EXPECT_EQ(chat["lastMessage"], "开始新的演示对话");
           EXPECT_EQ(chat["unread"], 0);
           // The new chat must get its own empty message list. A missing entry would read as
           // Undefined and fail here.
           EXPECT_EQ(s["messages"][kFirstId], QJsonArray());
         }),
      ok("new chat: direct chat named after the friend", {},
         {"POST", "/chats", QJsonObject{{"kind", "direct"}, {"memberIds", QJsonArray{"mia"}}}},
         [](const QJsonObject&, const QJsonObject& s) { EXPECT_EQ(s["chats"][0]["name"], "Mia Chen"); }),
      ok("new chat: the direct chat already held comes back", {},
         {"POST", "/chats", QJsonObject{{"kind", "direct"}, {"memberIds", QJsonArray{"lin"}}}},
         [](const QJsonObject& r, const QJsonObject& s) {
           // Asking again for a direct chat with lin gives the existing id and nothing else.
           EXPECT_EQ(r, (QJsonObject{{"id", "chat-lin"}}));
           // No second chat with the same friend may appear, and the existing one keeps its place.
           EXPECT_EQ(ids(s["chats"]), (QStringList{"chat-lin", "chat-group"}));
         }),
      refused("new chat: no friend chosen", {}, {"POST", "/chats", QJsonObject{{"memberIds", QJsonArray{"ghost"}}}},
              "请选择好友"),
      refused("new chat: no member list", {}, {"POST", "/chats", QJsonObject{{"kind", "group"}}}, "请选择好友"),
      // 9 GET /chats
      ok("chats: both seeded chats", {}, {"GET", "/chats"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_EQ(ids(r["chats"]), (QStringList{"chat-lin", "chat-group"}));
         }),
      ok("chats: a direct chat with a former friend is hidden", {unfriendLin}, {"GET", "/chats"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(ids(r["chats"]), QStringList{"chat-group"}); }),
      // 10 GET /chats/<id>
      ok("chat", {}, {"GET", "/chats/chat-lin"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(r["chat"]["unread"], 1); }),
      refused("chat: unknown", {}, {"GET", "/chats/nope"}, kChatMissing, 404),
      refused("chat: no longer visible", {unfriendLin}, {"GET", "/chats/chat-lin"}, kChatMissing, 404),
      refused("chat: other methods fall through", {}, {"PATCH", "/chats/chat-lin"}, kNeedsServer),
      // 11 preferences
      ok("chat preferences: mute and remark", {},
         {"PATCH", "/chats/chat-lin/preferences", QJsonObject{{"muted", true}, {"remark", "  小满  "}}},
         [](const QJsonObject& r, const QJsonObject& s) {
           // The remark is trimmed before it is stored: "  小满  " becomes "小满".
           EXPECT_EQ(r["preferences"], (QJsonObject{{"muted", true}, {"remark", "小满"}}));
           // The remark is written over the chat's own name, so every reader of the chat list
           // shows it without looking at the preferences.
           EXPECT_EQ(chatIn(s, "chat-lin")["name"], "小满");
         }),
      ok("chat preferences: an empty remark restores the friend's name",
         {{"PATCH", "/chats/chat-lin/preferences", QJsonObject{{"remark", "小满"}}}},
         {"PATCH", "/chats/chat-lin/preferences", QJsonObject{{"remark", " "}}},
         [](const QJsonObject& r, const QJsonObject& s) {
           // A remark of one space is empty after trimming and so counts as removal. muted was
           // never sent and is reported as false.
           EXPECT_EQ(r["preferences"], (QJsonObject{{"muted", false}, {"remark", ""}}));
           // The remark had replaced the name, so the name to restore has to come from the friend,
           // not from the chat.
           EXPECT_EQ(chatIn(s, "chat-lin")["name"], "林小满");
         }),
      ok("chat preferences: a group takes no remark", {},
         {"PATCH", "/chats/chat-group/preferences", QJsonObject{{"remark", "别名"}}},
         [](const QJsonObject& r, const QJsonObject& s) {
           // A remark on a group is ignored, not refused: the request succeeds, the remark stays
           // empty and the group keeps its name.
           EXPECT_EQ(r["preferences"]["remark"], "");
           EXPECT_EQ(chatIn(s, "chat-group")["name"], "周末计划");
         }),
      refused("chat preferences: unknown chat", {}, {"GET", "/chats/nope/preferences"}, kChatMissing, 404),
      // 12 POST messages
      ok("send: appended and shown in the chat list", {},
         {"POST", "/chats/chat-group/messages", QJsonObject{{"body", "出发！"}}},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r["message"]["id"], kFirstId);
           EXPECT_EQ(r["message"]["senderId"], "me");
           EXPECT_EQ(r["message"]["sender"]["name"], "新朋友");
           // Messages run from oldest to newest, so the new one goes to the end, unlike chats and
           // posts, which are added at the front.
           EXPECT_EQ(ids(s["messages"]["chat-group"]), (QStringList{"m2", kFirstId}));
           EXPECT_EQ(chatIn(s, "chat-group")["lastMessage"], "出发！");
           // The chat keeps a copy of the text and time of its last message. Both must be updated
           // with every send, or the chat list would show an older state than the chat.
           EXPECT_EQ(chatIn(s, "chat-group")["updatedAt"], r["message"]["createdAt"]);
         }),
      refused("send: chat no longer visible", {unfriendLin},
              {"POST", "/chats/chat-lin/messages", QJsonObject{{"body", "在吗"}}}, kChatMissing, 404),
      // 13 read messages
      ok("read messages: marks the chat read", {}, {"GET", "/chats/chat-lin/messages?limit=100&markRead=true"},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(ids(r["messages"]), QStringList{"m1"});
           // chat-lin starts with 1 unread message, as the GET /chats/chat-lin row shows. Reading
           // with markRead=true sets the stored count to 0, so this GET changes the document.
           EXPECT_EQ(chatIn(s, "chat-lin")["unread"], 0);
         }),
      refused("read messages: unknown chat", {}, {"GET", "/chats/nope/messages"}, kChatMissing, 404),
      // 14 POST /posts
      ok("publish", {},
         {"POST", "/posts",
          QJsonObject{{"body", "新动态"}, {"scope", "friends"}, {"excludedUserIds", QJsonArray{"mia"}}}},
         [](const QJsonObject& r, const QJsonObject& s) {
           const QJsonObject post = r["post"].toObject();
           EXPECT_EQ(post["id"], kFirstId);
           EXPECT_EQ(post["author"]["id"], "me");
           EXPECT_EQ(post["likes"], 0);
           EXPECT_EQ(post["bookmarked"], false);
           // The exclusion is kept on the post itself and comes back to its author.
           EXPECT_EQ(post["excludedUserIds"], QJsonArray{"mia"});
           // The newest post comes first, before the seeded ones.
           EXPECT_EQ(ids(s["posts"]), (QStringList{kFirstId, "p1", "p2"}));
         }),
      // 15 GET /posts
      ok("feed: world shows only public posts", {}, {"GET", "/posts?scope=world&limit=20"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(ids(r["posts"]), QStringList{"p1"}); }),
      ok("feed: friends shows posts by me and by friends", {}, {"GET", "/posts?scope=friends"},
         [](const QJsonObject& r, const QJsonObject&) {
           // The friends feed is not limited to friends-only posts: p1, which is public, appears
           // beside p2.
           EXPECT_EQ(ids(r["posts"]), (QStringList{"p1", "p2"}));
         }),
      ok("feed: by author, any scope", {}, {"GET", "/posts?authorId=mia&scope=public"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(ids(r["posts"]), QStringList{"p2"}); }),
      ok("feed: a former friend's friends-only post is gone", {{"DELETE", "/friends/mia"}},
         {"GET", "/posts?scope=friends"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(ids(r["posts"]), QStringList{"p1"}); }),
      // 16 /posts/<id>/...
      ok("post: two likes in a row restore the counts", {{"POST", "/posts/p1/like"}}, {"POST", "/posts/p1/like"},
         [](const QJsonObject& r, const QJsonObject&) {
           // Like is a toggle: p1 starts at 3, the setup step makes it 4 and this request takes it
           // back to 3. A second like must not count twice.
           EXPECT_EQ(r["post"]["likes"], 3);
           EXPECT_EQ(r["post"]["liked"], false);
         }),
      ok("post: like", {}, {"POST", "/posts/p1/like"},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r["post"]["likes"], 4);
           EXPECT_EQ(postIn(s, "p1")["liked"], true);
         }),
      ok("post: comment", {}, {"POST", "/posts/p2/comments", QJsonObject{{"body", "我也去"}}},
         [](const QJsonObject& r, const QJsonObject&) {
           const QJsonObject comment = r["post"]["comments"][0].toObject();
           EXPECT_EQ(comment["body"], "我也去");
           // The writer is stored flat, as userId and name, and again as an author object; both
           // forms have to name the same person.
           EXPECT_EQ(comment["userId"], "me");
           EXPECT_EQ(comment["name"], "新朋友");
           EXPECT_EQ(comment["author"]["id"], "me");
         }),
      ok("post: bookmark", {}, {"POST", "/posts/p1/bookmark"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(r["post"]["bookmarked"], true); }),
      ok("post: read", {}, {"GET", "/posts/p2"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(r["post"]["likes"], 2); }),
      ok("post: delete my own", {{"POST", "/posts", QJsonObject{{"body", "x"}, {"scope", "public"}}}},
         {"DELETE", "/posts/" + kFirstId},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r, kOk);
           // The setup step published the post under kFirstId, so its deletion leaves just the two
           // seeded posts.
           EXPECT_EQ(ids(s["posts"]), (QStringList{"p1", "p2"}));
         }),
      refused("post: another author's post cannot be deleted", {}, {"DELETE", "/posts/p1"}, "只能删除自己的动态", 403),
      refused("post: unknown", {}, {"POST", "/posts/ghost/like"}, "动态不存在或无权访问", 404),
      refused("post: not readable", {{"DELETE", "/friends/mia"}}, {"GET", "/posts/p2"}, "动态不存在或无权访问", 404),
      refused("post: forward", {}, {"POST", "/posts/p1/forward", QJsonObject{{"chatIds", QJsonArray{"chat-lin"}}}},
              "离线演示不能转发，请登录测试账号"),
      // 17 POST /ai/conversations
      ok("ai: new conversation is not stored", {}, {"POST", "/ai/conversations"},
         [](const QJsonObject& r, const QJsonObject& s) {
           // The null id marks a conversation that exists only in the reply; nothing is stored
           // until there is something to keep.
           EXPECT_TRUE(r["conversation"]["id"].isNull());
           EXPECT_EQ(r["conversation"]["title"], "新会话");
           EXPECT_EQ(r["conversation"]["messageCount"], 0);
           EXPECT_TRUE(s["aiConversations"].toArray().isEmpty());
         }),
      // 18 GET /ai/conversations
      ok(
          "ai: conversations", {}, {"GET", "/ai/conversations"},
          [](const QJsonObject& r, const QJsonObject&) {
            EXPECT_EQ(ids(r["conversations"]), (QStringList{"c1", "c2"}));
          },
          withAiConversations),
      // 19 private chat flag
      ok(
          "ai: private chat flag", {}, {"PUT", "/ai/conversations/c2/private-chat", QJsonObject{{"enabled", true}}},
          [](const QJsonObject& r, const QJsonObject& s) {
            // The reply holds the whole list of conversations, not just the changed one, so c2 is
            // read at index 1.
            EXPECT_EQ(r["conversations"][1]["inPrivateChats"], true);
            EXPECT_EQ(s["aiConversations"][1]["inPrivateChats"], true);
          },
          withAiConversations),
      refused("ai: private chat flag of an unknown conversation", {},
              {"PUT", "/ai/conversations/ghost/private-chat", QJsonObject{{"enabled", false}}}, "AI 会话不存在"),
      // 20 /ai/conversations/<id>
      ok(
          "ai: rename", {}, {"PATCH", "/ai/conversations/c1", QJsonObject{{"title", "新标题"}}},
          [](const QJsonObject& r, const QJsonObject& s) {
            EXPECT_EQ(r, kOk);
            EXPECT_EQ(s["aiConversations"][0]["title"], "新标题");
          },
          withAiConversations),
      ok(
          "ai: delete", {}, {"DELETE", "/ai/conversations/c1"},
          [](const QJsonObject&, const QJsonObject& s) { EXPECT_EQ(ids(s["aiConversations"]), QStringList{"c2"}); },
          withAiConversations),
      refused("ai: a GET of the private-chat path names no conversation", {},
              {"GET", "/ai/conversations/c1/private-chat"}, "AI 会话不存在", 0, withAiConversations),
      // 21 /ai/messages
      ok(
          "ai messages: first conversation", {}, {"GET", "/ai/messages"},
          [](const QJsonObject& r, const QJsonObject&) {
            EXPECT_EQ(r["configured"], false);
            EXPECT_EQ(r["model"], "");
            EXPECT_EQ(r["messages"].toArray().size(), 1);
            // Without a query the first stored conversation is chosen. The rows below show the
            // other choices: draft=1 gives null even beside a conversationId, and a given id is
            // decoded and returned as it is, "c%202" as "c 2", though no such conversation is
            // stored.
            EXPECT_EQ(r["conversationId"], "c1");
          },
          withAiConversations),
      ok("ai messages: none without conversations", {}, {"GET", "/ai/messages"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_TRUE(r.contains("conversationId"));
           // The key is present and null. A missing key would be Undefined, for which isNull() is
           // false.
           EXPECT_TRUE(r["conversationId"].isNull());
         }),
      ok(
          "ai messages: draft", {}, {"GET", "/ai/messages?draft=1&conversationId=c2"},
          [](const QJsonObject& r, const QJsonObject&) { EXPECT_TRUE(r["conversationId"].isNull()); },
          withAiConversations),
      ok(
          "ai messages: chosen conversation", {}, {"GET", "/ai/messages?conversationId=c%202"},
          [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(r["conversationId"], "c 2"); }, withAiConversations),
      ok(
          "ai messages: clear", {}, {"DELETE", "/ai/messages"},
          [](const QJsonObject& r, const QJsonObject& s) {
            EXPECT_TRUE(r["messages"].toArray().isEmpty());
            EXPECT_TRUE(s["ai"].toArray().isEmpty());
          },
          withAiConversations),
      refused("ai messages: plain send", {}, {"POST", "/ai/messages", QJsonObject{{"content", "你好"}}}, kNoAiAnswer),
      refused("ai messages: streamed send", {}, {"POST", "/ai/messages?stream=1", QJsonObject{{"content", "你好"}}},
              kNoAiAnswer),
      // 22 DELETE /friends/<id>
      ok("remove friend", {}, {"DELETE", "/friends/lin"},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r, kOk);
           // Removing a friend ends the relation in both directions, so lin leaves all three
           // lists. Leaving followers untouched would make lin a friend again on the next follow.
           for (const char* key : {"friends", "following", "followers"}) EXPECT_EQ(ids(s[key]), QStringList{"mia"});
           // The person record stays, so lin can still be looked up and followed again.
           EXPECT_EQ(ids(s["people"]), (QStringList{"lin", "mia"}));
         }),
      refused("friend: other methods fall through", {}, {"GET", "/friends/lin"}, kNeedsServer),
      // 23 DELETE /blocks/<id>
      ok("unblock restores no relation", {blockLin}, {"DELETE", "/blocks/lin"},
         [](const QJsonObject&, const QJsonObject& s) {
           EXPECT_TRUE(s["blocked"].toArray().isEmpty());
           // Blocking had already removed lin from the friends, and unblocking only clears the
           // entry in blocked. The friendship has to be made anew.
           EXPECT_EQ(ids(s["friends"]), QStringList{"mia"});
         }),
      // 24 GET /blocks
      ok("blocked list", {blockLin}, {"GET", "/blocks"},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(ids(r["users"]), QStringList{"lin"}); }),
      // 25 POST /blocks
      ok("block", {}, {"POST", "/blocks", QJsonObject{{"userId", "lin"}}},
         [](const QJsonObject& r, const QJsonObject& s) {
           EXPECT_EQ(r, kOk);
           // The document stores blocked people as plain ids, while GET /blocks answers with user
           // objects.
           EXPECT_EQ(s["blocked"], QJsonArray{"lin"});
           for (const char* key : {"friends", "following", "followers"}) EXPECT_EQ(ids(s[key]), QStringList{"mia"});
         }),
      refused("block: myself", {}, {"POST", "/blocks", QJsonObject{{"userId", "me"}}}, "无法拉黑该用户"),
      refused("block: unknown person", {}, {"POST", "/blocks", QJsonObject{{"userId", "ghost"}}}, "无法拉黑该用户"),
      refused("block: no user id", {}, {"POST", "/blocks"}, "无法拉黑该用户"),
      // 26, 27
      // Reports need the service: the demo keeps no ticket and says so.
      refused("report", {}, {"POST", "/reports", QJsonObject{{"reason", "spam"}}}, kNeedsServer),
      // The lists a new user meets first read empty rather than failing (the composer's identities, the
      // notification center, the report tickets); acting on them still needs the service.
      ok("report list reads empty", {}, {"GET", "/reports?manage=false"},
         [](const QJsonObject& r, const QJsonObject&) {
           // The whole object is compared, so the empty page must have exactly this shape. The
           // query string plays no part in finding the route.
           EXPECT_EQ(r, (QJsonObject{{"reports", QJsonArray()}, {"hasMore", false}}));
         }),
      ok("post identities read empty", {}, {"GET", "/me/post-identities"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_EQ(r, (QJsonObject{{"identities", QJsonArray()}, {"hasMore", false}}));
         }),
      ok("notifications read empty", {}, {"GET", "/social/notifications?kind=like"},
         [](const QJsonObject& r, const QJsonObject&) {
           EXPECT_EQ(r, (QJsonObject{{"items", QJsonArray()}, {"hasMore", false}}));
         }),
      ok("no notification unread", {}, {"GET", "/social/notifications/unread"},
         [](const QJsonObject& r, const QJsonObject&) {
           // Here the counts are an empty object, not a list with hasMore as in the rows above.
           EXPECT_EQ(r, (QJsonObject{{"counts", QJsonObject()}}));
         }),
      ok("notifications marked read", {}, {"POST", "/social/notifications/read", QJsonObject{{"kind", "like"}}},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(r, kOk); }),
      refused("notification settings", {}, {"GET", "/social/notifications/settings"}, kNeedsServer),
      ok("logout", {}, {"POST", "/auth/logout", QJsonObject{}},
         [](const QJsonObject& r, const QJsonObject&) { EXPECT_EQ(r, kOk); }),
      // 28 everything else
      refused("unknown: chat members", {}, {"GET", "/chats/chat-group/members"}, kNeedsServer),
      refused("unknown: notification kinds", {}, {"DELETE", "/social/notifications"}, kNeedsServer),
      refused("unknown: uploads", {}, {"POST", "/uploads", QJsonObject{{"base64", "AA=="}}}, kNeedsServer),
      refused("unknown: a trailing slash is another path", {}, {"GET", "/me/"}, kNeedsServer),
  };
}

// Holds no members, since every row builds its own store and demo inside the test body.
class DemoRoutes : public ::testing::TestWithParam<RouteCase> {};

// Runs one row: start the demo, run the setup steps, take a snapshot, send the request and
// compare. An answered request must save exactly once, a refused one not at all.
TEST_P(DemoRoutes, AnswersAndStores) {
  const RouteCase& c = GetParam();
  DemoStore store;
  if (c.prepare) {
    // The stored document is the seed with the row's changes on top, so ids such as lin and p1
    // mean the same as after a first start. It has to be in the store before open() is called.
    QJsonObject stored = DemoBackend::seed(kNow);
    c.prepare(stored);
    store.text = compact(stored);
  }
  // The demo writes back to the store on each answered request, so the store is declared first and
  // outlives it.
  auto demo = store.open();
  for (const Call& step : c.before) {
    const Outcome outcome = run(*demo, step.path, step.method, step.data);
    // A failed setup step ends the row at once and names the step, since the request would
    // otherwise be judged against the wrong state.
    ASSERT_FALSE(outcome.error) << step.method.toStdString() << " " << step.path.toStdString() << ": "
                                << outcome.error->what();
  }
  // Taken after the setup steps, which save as well, so the comparisons below measure only the
  // request under test.
  const QJsonObject stateBefore = demo->state();
  const QString storedBefore = store.text;
  const int savesBefore = store.saves;

  const Outcome outcome = run(*demo, c.request.path, c.request.method, c.request.data);
  if (c.check) {
    // Checked before the reply is used, so an unexpected refusal shows its own message instead of
    // a series of failed fields.
    ASSERT_FALSE(outcome.error) << outcome.error->what();
    c.check(outcome.reply, demo->state());
    // Every answered request, reads included, leaves the whole document stored.
    EXPECT_EQ(store.saves, savesBefore + 1);
    // The saved text must equal the document in memory; a change made after the save would show up
    // here.
    EXPECT_EQ(store.text, compact(demo->state()));
  } else {
    ASSERT_TRUE(outcome.error) << "expected a refusal, got " << compact(outcome.reply).toStdString();
    EXPECT_EQ(outcome.error->message(), c.error);
    // Rows that give no status expect 0, so an added status code fails them as well.
    EXPECT_EQ(outcome.error->status(), c.status);
    // A refusal must leave no partial change. The document, the number of saves and the saved text
    // are compared separately, because a save of unchanged content would leave the text equal and
    // show only in the count.
    EXPECT_EQ(demo->state(), stateBefore);
    EXPECT_EQ(store.saves, savesBefore);
    EXPECT_EQ(store.text, storedBefore);
  }
}

// Test names may hold only letters, digits and underscores and must be unique. The index keeps
// names apart that become equal once punctuation is replaced: the first row, "me: read", becomes
// "0_me__read".
std::string caseName(const ::testing::TestParamInfo<RouteCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  // isalnum is undefined for negative values, which a plain char can have for bytes outside ASCII,
  // hence the cast.
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, DemoRoutes, ::testing::ValuesIn(routeCases()), caseName);

}  // namespace
}  // namespace veko::testing
