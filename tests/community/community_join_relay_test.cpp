// Running a group between whole sessions: invite codes, join requests and their approval through the
// chat's signed controls, over the relay with its community index.
#include "app/core/community/community_service.h"
#include "tests/support/community_index.h"
#include "tests/support/community_join.h"
#include "tests/support/failure_of.h"
#include "tests/support/relay_sessions.h"

namespace veko::test {
namespace {

// Every name in `members` first gets the role "member", then `owner` and `admin` overwrite their
// entries, as inserting an existing key replaces its value. So the list may include both: owner,
// admin and member give one entry each, with three different roles. With the two inserts before
// the loop, both would end up as plain members.
QJsonObject policyOf(const QString& owner, const QString& admin, const QStringList& members) {
  QJsonObject roles;
  for (const QString& member : members) roles.insert(member, "member");
  roles.insert(owner, "owner");
  roles.insert(admin, "admin");
  return QJsonObject{{"version", 1}, {"owner", owner}, {"invite", false}, {"post", true}, {"roles", roles}};
}

class CommunityJoinRelay : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: `world` is constructed from `server`
  // and `clock`, and SetUp makes `join` from `index`, so each must stay below what it is made
  // from.
  TestServer server;
  ManualClock clock;
  RelaySessions world{server, clock};
  std::unique_ptr<CommunityIndex> index;
  std::unique_ptr<CommunityJoin> join;
  const QStringList names{"owner", "admin", "member"};

  void SetUp() override {
    // All five get a session, but the chat is made with `names` alone, so newcomer and stranger
    // start outside g1.
    for (const QString& name : names + QStringList{"newcomer", "stranger"}) world.addSession(name);
    world.addChat("g1", names, policyOf("owner", "admin", names));
    index = std::make_unique<CommunityIndex>(world.relay, [this] { return world.serverRows("g1"); });
    join = std::make_unique<CommunityJoin>(world.relay, *index);
  }

  // Each call makes a new service on the named session, so nothing held in one service object
  // carries over to the next step.
  std::shared_ptr<CommunityService> service(const QString& name) {
    return std::make_shared<CommunityService>(world.sessionOf(name).shared_from_this(), "g1");
  }
  // Undefined stands for no data at all, as distinct from the empty object that the POST calls
  // pass.
  QJsonObject call(const QString& name, const QString& suffix, const QString& method = "GET",
                   QJsonValue data = QJsonValue(QJsonValue::Undefined)) {
    return await(service(name)->call(suffix, method, data), 60000);
  }
  // What requestJoinCommunity sends for the code typed in.
  QString joinWith(const QString& name, const QString& code) {
    return failureOf([&] {
      await(world.sessionOf(name).api("/communities/join", "POST", QJsonObject{{"code", code}}), 60000);
    });
  }
  QJsonArray requestRows() { return call("owner", "/requests").value("items").toArray(); }
  // The id of the pending request made by `userId`, as the owner sees it, or an empty string when
  // there is none.
  QString requestOf(const QString& userId) {
    for (const QJsonValue& row : requestRows()) {
      if (row.toObject().value("user").toObject().value("id") == QJsonValue(userId))
        return row.toObject().value("id").toString();
    }
    return QString();
  }
  // Approval goes through the chat's own members route, with the request named beside the user,
  // and not through a community route as rejection does. An empty result means it succeeded.
  QString approve(const QString& by, const QString& userId, const QString& requestId) {
    const QJsonObject body{{"userIds", QJsonArray{userId}}, {"joinRequestId", requestId}};
    return failureOf([&] { await(world.sessionOf(by).api("/chats/g1/members", "POST", body), 60000); });
  }
  QJsonObject announce(const QString& title) {
    const QJsonObject input{{"kind", "announcement"},
                            {"title", title},
                            {"body", ""},
                            {"options", QJsonArray()},
                            {"metadata", QJsonObject{{"departmentId", QJsonValue()}}}};
    return await(service("owner")->publish(input), 60000).value("item").toObject();
  }
  // An empty object means the record is not in the list at all; a listed record that the viewer
  // cannot read still comes back, with null content.
  QJsonObject listed(const QString& name, const QString& id) {
    auto community = service(name);
    const QJsonObject reply = await(community->call("/records?kind=announcement"), 60000);
    for (const QJsonObject& row : community->withContent(reply, "items")) {
      if (row.value("id") == QJsonValue(id)) return row;
    }
    return {};
  }
};

TEST_F(CommunityJoinRelay, ACodeBringsARequestThatTheOwnerApprovesOrRejects) {
  const QJsonObject earlier = announce("Before");
  const QString code = call("owner", "/invites", "POST", QJsonObject()).value("code").toString();
  ASSERT_FALSE(code.isEmpty());
  EXPECT_EQ(joinWith("newcomer", code), QString());
  EXPECT_EQ(joinWith("stranger", code), QString());
  EXPECT_EQ(requestRows().size(), 2);
  // The group summary must agree with the list of requests.
  EXPECT_EQ(call("owner", QString()).value("pendingRequests"), QJsonValue(2));

  // A rejected request is gone; the ids go into the path as one segment each.
  const QString strangers = requestOf("stranger");
  call("owner", "/requests/" + encodePathSegment(strangers) + "/reject", "POST", QJsonObject());
  EXPECT_TRUE(requestOf("stranger").isEmpty());

  // With `invite` off a plain member cannot force the approval: the device refuses before anything is sent.
  const QString newcomers = requestOf("newcomer");
  EXPECT_FALSE(approve("member", "newcomer", newcomers).isEmpty());
  EXPECT_FALSE(world.relay.members("g1").contains("newcomer"));

  EXPECT_EQ(approve("owner", "newcomer", newcomers), QString());
  EXPECT_TRUE(world.relay.members("g1").contains("newcomer"));
  // Stranger's request went by rejection and newcomer's by approval, so none is left.
  EXPECT_TRUE(requestRows().isEmpty());
  const QJsonObject next = announce("Welcome");
  EXPECT_EQ(listed("newcomer", next.value("id").toString()).value("content").toObject().value("title"),
            QJsonValue("Welcome"));
  EXPECT_EQ(listed("member", next.value("id").toString()).value("content").toObject().value("title"),
            QJsonValue("Welcome"));
  // What was said before the newcomer joined stays closed to the newcomer's device.
  const QJsonObject before = listed("newcomer", earlier.value("id").toString());
  // Checked first, so that a record missing from the list is told apart from one listed but
  // unreadable.
  ASSERT_FALSE(before.isEmpty());
  EXPECT_TRUE(before.value("content").isNull());

  QStringList actions;
  for (const QJsonValue& row : call("owner", "/audit").value("items").toArray())
    actions << row.toObject().value("action").toString();
  // Newest first: the approval, the rejection, then the code. The join requests, the member's
  // refused approval and the announcements add no rows.
  EXPECT_EQ(actions, (QStringList{"group-invite", "join-reject", "invite-create"}));
}

// The first code is tried while the admin's is still in force, so its refusal comes from the
// replacement. The second is tried only after the DELETE, so its refusal comes from the
// revocation. Neither attempt may leave a request behind.
TEST_F(CommunityJoinRelay, ANewCodeOrARevocationEndsTheOldOne) {
  const QString first = call("owner", "/invites", "POST", QJsonObject()).value("code").toString();
  const QString second = call("admin", "/invites", "POST", QJsonObject()).value("code").toString();
  EXPECT_NE(first, second);
  EXPECT_EQ(joinWith("stranger", first), "邀请码无效或已失效");
  call("owner", "/invites", "DELETE");
  EXPECT_EQ(joinWith("stranger", second), "邀请码无效或已失效");
  EXPECT_TRUE(requestRows().isEmpty());
  // A member makes no codes.
  EXPECT_FALSE(failureOf([&] { call("member", "/invites", "POST", QJsonObject()); }).isEmpty());
}

}  // namespace
}  // namespace veko::test
