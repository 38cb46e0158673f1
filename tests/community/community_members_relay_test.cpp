// The member list of a group between whole sessions: search and paging over the relay's members, the
// departments managers put members in, the group nickname, and the audit rows they leave.
#include "app/core/community/community_service.h"
#include "tests/support/community_index.h"
#include "tests/support/community_join.h"
#include "tests/support/community_members.h"
#include "tests/support/failure_of.h"
#include "tests/support/relay_sessions.h"

namespace veko::test {
namespace {

class CommunityMembersRelay : public ::testing::Test {
 protected:
  TestServer server;
  ManualClock clock;
  RelaySessions world{server, clock};
  std::unique_ptr<CommunityIndex> index;
  std::unique_ptr<CommunityJoin> join;
  std::unique_ptr<CommunityMembers> members;
  const QStringList names{"owner", "admin", "member"};

  void SetUp() override {
    for (const QString& name : names) world.addSession(name);
    QJsonObject roles{{"owner", "owner"}, {"admin", "admin"}, {"member", "member"}};
    world.addChat("g1", names,
                  QJsonObject{{"version", 1}, {"owner", "owner"}, {"invite", false}, {"post", true}, {"roles", roles}});
    index = std::make_unique<CommunityIndex>(world.relay, [this] { return world.serverRows("g1"); });
    join = std::make_unique<CommunityJoin>(world.relay, *index);
    members = std::make_unique<CommunityMembers>(world.relay, *index, *join);
  }

  QJsonObject call(const QString& name, const QString& suffix, const QString& method = "GET",
                   QJsonValue data = QJsonValue(QJsonValue::Undefined)) {
    auto community = std::make_shared<CommunityService>(world.sessionOf(name).shared_from_this(), "g1");
    return await(community->call(suffix, method, data), 60000);
  }
  QStringList ids(const QJsonObject& page) {
    QStringList out;
    for (const QJsonValue& row : page.value("items").toArray()) out << row.toObject().value("id").toString();
    return out;
  }
  QJsonObject rowOf(const QString& viewer, const QString& id) {
    for (const QJsonValue& row : call(viewer, "/members?search=" + encodeQueryValue(id)).value("items").toArray()) {
      if (row.toObject().value("id") == QJsonValue(id)) return row.toObject();
    }
    return {};
  }
  QJsonObject assignment(const QJsonArray& userIds, QJsonValue department, const QString& role) {
    return QJsonObject{{"userIds", userIds}, {"departmentId", department}, {"role", role}};
  }
};

TEST_F(CommunityMembersRelay, MembersAreSearchedPagedAssignedAndNicknamed) {
  // Every member reads the list, with the roles of the signed policy, page by page after the last id.
  members->pageSize = 2;
  const QJsonObject first = call("member", "/members?search=");
  EXPECT_EQ(ids(first), (QStringList{"admin", "member"}));
  EXPECT_EQ(first.value("nextAfter"), QJsonValue("member"));
  const QJsonObject second = call("member", "/members?search=&after=" + encodeQueryValue("member"));
  EXPECT_EQ(ids(second), QStringList{"owner"});
  EXPECT_EQ(second.value("hasMore"), QJsonValue(false));
  EXPECT_EQ(rowOf("member", "owner").value("role"), QJsonValue("owner"));
  members->pageSize = 20;

  // The own group nickname, as typed; the search finds it, and text with "&", "+" and "#" stays whole.
  call("member", "/profile", "PATCH", QJsonObject{{"nickname", "Mo & Co+#1"}});
  EXPECT_EQ(members->nicknameOf("g1", "member"), "Mo & Co+#1");
  EXPECT_EQ(ids(call("owner", "/members?search=" + encodeQueryValue("co+#"))), QStringList{"member"});
  EXPECT_EQ(ids(call("owner", "/members?search=" + encodeQueryValue("adm"))), QStringList{"admin"});
  EXPECT_FALSE(failureOf([&] {
                 call("member", "/profile", "PATCH", QJsonObject{{"nickname", QString(31, 'x')}});
               }).isEmpty());

  // A department with its leader, then out again; a plain member assigns nobody and a batch stops at 100.
  index->putDepartment("g1", {{"id", "d1"}, {"messageId", "m-d1"}, {"createdBy", "owner"}, {"parentId", QJsonValue()}});
  call("admin", "/assignments", "POST", assignment({"member"}, "d1", "leader"));
  QJsonObject row = rowOf("owner", "member");
  EXPECT_EQ(row.value("departmentId"), QJsonValue("d1"));
  EXPECT_EQ(row.value("departmentRole"), QJsonValue("leader"));
  EXPECT_EQ(call("member", QString()).value("assignment").toObject().value("role"), QJsonValue("leader"));
  EXPECT_EQ(failureOf([&] { call("owner", "/departments/d1", "DELETE"); }), CommunityIndex::kDepartmentInUse);
  EXPECT_FALSE(failureOf([&] {
                 call("member", "/assignments", "POST", assignment({"member"}, QJsonValue(), "member"));
               }).isEmpty());
  QJsonArray many;
  for (int i = 0; i < 101; ++i) many.append("member");
  EXPECT_EQ(failureOf([&] { call("owner", "/assignments", "POST", assignment(many, "d1", "member")); }),
            "每批最多100人");
  call("owner", "/assignments", "POST", assignment({"member"}, QJsonValue(), "member"));
  EXPECT_FALSE(rowOf("owner", "member").contains("departmentId"));
  call("owner", "/departments/d1", "DELETE");
  EXPECT_EQ(index->departmentCount("g1"), 0);

  QStringList actions;
  for (const QJsonObject& entry : join->audit("g1")) actions << entry.value("action").toString();
  EXPECT_EQ(actions, (QStringList{"member-assign", "member-assign"}));
  EXPECT_EQ(join->audit("g1").last().value("actor").toObject().value("id"), QJsonValue("admin"));
}

// A plain member's record for a department is genuine only where the member leads that department:
// not for a department someone else leads, another one, or one that does not exist. The list of who
// leads is read from every page of the member list.
TEST_F(CommunityMembersRelay, AMemberPublishesOnlyInTheDepartmentTheyLead) {
  members->pageSize = 1;
  for (const QString department : {"d1", "d2"}) {
    index->putDepartment(
        "g1",
        {{"id", department}, {"messageId", "m-" + department}, {"createdBy", "owner"}, {"parentId", QJsonValue()}});
  }
  call("owner", "/assignments", "POST", assignment({"member"}, "d1", "leader"));
  call("owner", "/assignments", "POST", assignment({"admin"}, "d2", "leader"));
  // The owner's first message sets the group's encryption up, which a plain member's device cannot.
  const QJsonObject hello{{"clientId", ChatCrypto::newId()}, {"body", "hello"}};
  await(world.sessionOf("owner").api("/chats/g1/messages", "POST", hello), 60000);
  auto author = std::make_shared<CommunityService>(world.sessionOf("member").shared_from_this(), "g1");
  QStringList published;
  for (const QString department : {"d1", "d2", "d9"}) {
    const QJsonObject record{{"kind", "announcement"},
                             {"title", department},
                             {"body", ""},
                             {"options", QJsonArray()},
                             {"metadata", QJsonObject{{"departmentId", department}}}};
    published << await(author->publish(record), 60000).value("item").toObject().value("id").toString();
  }
  for (const QString& viewer : names) {
    SCOPED_TRACE(viewer.toStdString());
    auto community = std::make_shared<CommunityService>(world.sessionOf(viewer).shared_from_this(), "g1");
    const QJsonObject reply = await(community->call("/records?kind=announcement"), 60000);
    QStringList readable;
    for (const QJsonObject& row : await(community->recordsWithContent(reply, "items"), 60000)) {
      if (row.value("content").isObject()) readable << row.value("content").toObject().value("title").toString();
    }
    EXPECT_EQ(readable, QStringList{"d1"});
    // Without the list of leaders none of them reads as genuine.
    for (const QJsonObject& row : community->withContent(reply, "items")) EXPECT_TRUE(row.value("content").isNull());
  }
}

}  // namespace
}  // namespace veko::test
