// Community records between whole sessions: an owner, an admin and a plain member of one encrypted group
// publish, list, answer and close records through the relay and its community index. The server only
// ever holds ciphertext and index rows, so every check of a record's author and content happens on the
// devices.
#include "app/core/community/community_service.h"
#include "tests/support/community_index.h"
#include "tests/support/failure_of.h"
#include "tests/support/relay_sessions.h"

namespace veko::test {
namespace {

const QString kUnreadable = QStringLiteral("加密内容暂不可读");

QJsonObject policyOf(const QString& owner, const QString& admin, const QStringList& members) {
  QJsonObject roles;
  for (const QString& member : members) roles.insert(member, "member");
  roles.insert(owner, "owner");
  if (!admin.isEmpty()) roles.insert(admin, "admin");
  return QJsonObject{{"version", 1}, {"owner", owner}, {"invite", false}, {"post", true}, {"roles", roles}};
}

QJsonObject input(const QString& kind, const QString& title, QJsonObject metadata = {}, QJsonArray options = {}) {
  return QJsonObject{
      {"kind", kind}, {"title", title}, {"body", title + " body"}, {"options", options}, {"metadata", metadata}};
}

class CommunityRelay : public ::testing::Test {
 protected:
  TestServer server;
  ManualClock clock;
  RelaySessions world{server, clock};
  std::unique_ptr<CommunityIndex> index;
  const QStringList names{"owner", "admin", "member"};

  void SetUp() override {
    // The owner's store is a file, so that the owner's program can be closed and started again.
    for (const QString& name : names) world.addSession(name, name == "owner");
    world.addChat("g1", names, policyOf("owner", "admin", names));
    world.addChat("g2", {"owner", "member"}, policyOf("owner", QString(), {"owner", "member"}));
    index = std::make_unique<CommunityIndex>(world.relay, [this] {
      QJsonArray all = world.serverRows("g1");
      for (const QJsonValue& row : world.serverRows("g2")) all.append(row);
      return all;
    });
    index->group("g1").capacity = 50;
  }

  std::shared_ptr<CommunityService> service(const QString& name, const QString& chatId = "g1") {
    return std::make_shared<CommunityService>(world.sessionOf(name).shared_from_this(), chatId);
  }
  QJsonObject publish(const QString& name, const QJsonObject& record) {
    auto community = service(name);
    return await(community->publish(record), 60000).value("item").toObject();
  }
  // The rows of one kind as `name` sees them, each with its verified content or null.
  QList<QJsonObject> listed(const QString& name, const QString& kind) {
    auto community = service(name);
    const QJsonObject reply = await(community->call("/records?kind=" + kind), 60000);
    return community->withContent(reply, "items");
  }
  QJsonObject listedRecord(const QString& name, const QString& kind, const QString& id) {
    for (const QJsonObject& row : listed(name, kind)) {
      if (row.value("id") == QJsonValue(id)) return row;
    }
    return {};
  }
  QJsonObject respond(const QString& name, const QString& id, const QString& status, QJsonValue choice = {}) {
    auto community = service(name);
    const QJsonObject body{{"status", status}, {"choice", choice}};
    return await(community->call("/records/" + encodePathSegment(id) + "/respond", "POST", body), 60000)
        .value("item")
        .toObject();
  }
  // A record message sent straight to the chat, past every check of the publish: what a member's own
  // device, or anyone holding its keys, can put in the group. Returns the message id.
  QString sendRecord(const QString& from, const QString& chatId, const QString& id, const QString& title = "Forged") {
    QJsonObject community = input("announcement", title);
    community.insert("id", id);
    community.insert("protocol", kCommunityProtocol);
    const QJsonObject message{
        {"clientId", communityId()}, {"body", communityMessageBody("announcement", title)}, {"community", community}};
    auto sending = world.sessionOf(from).api("/chats/" + chatId + "/messages", "POST", message);
    return await(sending, 60000).value("message").toObject().value("id").toString();
  }
  // The admin publishes and the member reads it; then the owner demotes the admin and re-keys the group,
  // the admin's device (which applied both) still sends a record in the new epoch, and the owner publishes.
  struct DemotedAdmin {
    QString before, late, owners;
  };
  DemotedAdmin demoteAndRekey() {
    DemotedAdmin out;
    out.before = publish("admin", input("announcement", "Before")).value("id").toString();
    listed("member", "announcement");
    const qint64 epochBefore = world.relay.epoch("g1");
    await(world.sessionOf("owner").api("/chats/g1/members/admin/role", "POST", QJsonObject{{"role", "member"}}), 60000);
    EXPECT_EQ(world.relay.policy("g1").value("roles").toObject().value("admin"), QJsonValue("member"));
    await(world.sessionOf("owner").crypto()->rotateSession("g1"), 60000);
    EXPECT_GT(world.relay.epoch("g1"), epochBefore);
    out.late = "late";
    const QString lateMessage = sendRecord("admin", "g1", out.late, "Late");
    index->putRecord("g1",
                     {{"id", out.late}, {"kind", "announcement"}, {"messageId", lateMessage}, {"createdBy", "admin"}});
    out.owners = publish("owner", input("announcement", "Owner's")).value("id").toString();
    return out;
  }
  // From now on every sync reply hands the group controls out after the rest of its page, or not at all.
  void holdControlsBack(bool drop) {
    world.relay.tamper = [drop](const QString& path, QJsonObject& body) {
      if (path != "/e2ee/sync") return;
      QJsonArray events, controls;
      for (const QJsonValue& event : body.value("events").toArray()) {
        (event.toObject().value("kind") == QJsonValue("control") ? controls : events).append(event);
      }
      if (!drop) {
        for (const QJsonValue& control : controls) events.append(control);
      }
      body.insert("events", events);
    };
  }
  QJsonValue titleOf(const QString& name, const QString& id) {
    return listedRecord(name, "announcement", id).value("content").toObject().value("title");
  }
  int sentMessages() const { return server.count("POST", "/e2ee/chats/g1/messages"); }
  int indexPosts() const { return server.count("POST", "/chats/g1/community/records"); }
  // The dates of an event or poll, a month after the test clock's present.
  QJsonObject dated(QJsonObject metadata = {}) {
    metadata.insert("deadline", clock.now().addDays(30).toString(Qt::ISODate));
    return metadata;
  }
};

TEST_F(CommunityRelay, RecordsFlowBetweenOwnerAdminAndMember) {
  const QJsonObject announcement = publish("owner", input("announcement", "Meeting", {{"departmentId", QJsonValue()}}));
  QJsonObject pollMeta = dated({{"departmentId", QJsonValue()}, {"optionCount", 2}});
  const QJsonObject poll = publish("owner", input("poll", "Lunch", pollMeta, {"noodles", "rice"}));
  QJsonObject eventMeta = dated({{"departmentId", QJsonValue()}, {"capacity", 50}});
  eventMeta.insert("startsAt", clock.now().addDays(31).toString(Qt::ISODate));
  const QJsonObject event = publish("admin", input("event", "Hike", eventMeta));

  // One place more than the group holds is refused on the device, before anything is sent.
  const int messagesBefore = sentMessages();
  eventMeta.insert("capacity", 51);
  auto admin = service("admin");
  EXPECT_EQ(failureOf([&] { await(admin->publish(input("event", "Too big", eventMeta)), 60000); }),
            CommunityService::kCapacityText);
  EXPECT_EQ(sentMessages(), messagesBefore);

  for (const QString& name : names) {
    for (const auto& [kind, record, title] : {std::tuple{"announcement", announcement, "Meeting"},
                                              std::tuple{"poll", poll, "Lunch"}, std::tuple{"event", event, "Hike"}}) {
      const QJsonObject row = listedRecord(name, kind, record.value("id").toString());
      EXPECT_EQ(row.value("content").toObject().value("title"), QJsonValue(title)) << name.toStdString() << kind;
    }
  }

  const QString pollId = poll.value("id").toString();
  EXPECT_EQ(respond("member", announcement.value("id").toString(), "acknowledged")
                .value("myResponse")
                .toObject()
                .value("status"),
            QJsonValue("acknowledged"));
  const QString eventId = event.value("id").toString();
  EXPECT_EQ(respond("member", eventId, "registered").value("counts").toObject().value("registered"), QJsonValue(1));
  const QJsonObject cancelled = respond("member", eventId, "cancelled");
  EXPECT_EQ(cancelled.value("counts").toObject().value("registered"), QJsonValue(0));
  EXPECT_TRUE(cancelled.value("myResponse").isNull());
  respond("member", pollId, "voted", 0);
  const QJsonObject revoted = respond("member", pollId, "voted", 1);
  EXPECT_EQ(revoted.value("votes").toArray(), (QJsonArray{QJsonObject{{"choice", 1}, {"count", 1}}}));
  EXPECT_EQ(revoted.value("counts").toObject().value("voted"), QJsonValue(1));

  auto owner = service("owner");
  await(owner->call("/records/" + encodePathSegment(pollId) + "/close", "POST", QJsonObject()), 60000);
  const QJsonObject closed = listedRecord("member", "poll", pollId);
  EXPECT_EQ(closed.value("state"), QJsonValue("closed"));
  EXPECT_EQ(closed.value("canParticipate"), QJsonValue(false));
  EXPECT_FALSE(closed.value("content").isNull());

  // A plain member without a department to lead publishes nothing.
  const int beforeMember = sentMessages();
  auto member = service("member");
  EXPECT_EQ(failureOf([&] { await(member->publish(input("announcement", "Mine")), 60000); }),
            CommunityService::kNoRightText);
  EXPECT_EQ(sentMessages(), beforeMember);
  world.expectNoRefusals();
}

// What a member or the server makes up is not a record: a member's own message with a record map,
// indexed under the member's name or under nobody's, and a row that names another group's message.
TEST_F(CommunityRelay, CraftedRowsReadUnreadableWhileGenuineOnesFlow) {
  const QJsonObject genuine = publish("owner", input("announcement", "Real"));

  const QString byMember = sendRecord("member", "g1", "forged-by-member");
  index->putRecord(
      "g1", {{"id", "forged-by-member"}, {"kind", "announcement"}, {"messageId", byMember}, {"createdBy", "member"}});
  const QString byNobody = sendRecord("member", "g1", "forged-by-nobody");
  index->putRecord(
      "g1",
      {{"id", "forged-by-nobody"}, {"kind", "announcement"}, {"messageId", byNobody}, {"createdBy", QJsonValue()}});
  // The owner's genuine record of the other group, indexed here: right author, right id, wrong chat.
  const QString elsewhere = sendRecord("owner", "g2", "other-group");
  index->putRecord("g1",
                   {{"id", "other-group"}, {"kind", "announcement"}, {"messageId", elsewhere}, {"createdBy", "owner"}});

  for (const QString& name : {QStringLiteral("owner"), QStringLiteral("admin")}) {
    for (const QString id : {"forged-by-member", "forged-by-nobody", "other-group"}) {
      const QJsonObject row = listedRecord(name, "announcement", id);
      ASSERT_FALSE(row.isEmpty()) << id.toStdString();
      EXPECT_TRUE(row.value("content").isNull()) << name.toStdString() << " " << id.toStdString();
    }
    EXPECT_EQ(
        listedRecord(name, "announcement", genuine.value("id").toString()).value("content").toObject().value("title"),
        QJsonValue("Real"))
        << name.toStdString();
  }
}

// The owner demotes the admin and re-keys the group; the member's server then hands the demotion out
// behind everything of the new epoch. A record is judged by a policy no older than the one its epoch was
// opened under: the demoted admin's record of the new epoch is not genuine whatever the order, the
// owner's is once the demotion has come in, and the admin's record of the epoch before, when the admin
// still was one, stays genuine. The owner, whose log is in order, reads the same.
TEST_F(CommunityRelay, ARecordIsJudgedByThePolicyItsEpochWasOpenedUnder) {
  const DemotedAdmin records = demoteAndRekey();
  holdControlsBack(false);
  // The first read takes the new epoch in; its records wait for the demotion logged behind them.
  listed("member", "announcement");
  world.relay.tamper = nullptr;

  for (const QString name : {"member", "owner"}) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(titleOf(name, records.before), QJsonValue("Before"));
    EXPECT_EQ(titleOf(name, records.owners), QJsonValue("Owner's"));
    const QJsonObject late = listedRecord(name, "announcement", records.late);
    ASSERT_FALSE(late.isEmpty());
    EXPECT_TRUE(late.value("content").isNull());
  }
}

// A server that never hands the member the demotion the new epoch was opened under: the demoted admin's
// record of that epoch is never judged by the older policy, however often the member reads.
TEST_F(CommunityRelay, ARecordOfAnEpochWhosePolicyNeverComesIsNotGenuine) {
  const DemotedAdmin records = demoteAndRekey();
  holdControlsBack(true);
  for (int read = 0; read <= ChatCrypto::kQuarantineTries + 1; ++read) {
    SCOPED_TRACE(read);
    const QJsonObject late = listedRecord("member", "announcement", records.late);
    ASSERT_FALSE(late.isEmpty());
    EXPECT_TRUE(late.value("content").isNull());
  }
  EXPECT_EQ(titleOf("member", records.before), QJsonValue("Before"));
}

// The index reply is lost after the server stored the row, and the program is closed: the pending
// publish stays in the account's sealed store, and after the restart the retry sends the same chat
// message and the same record, so nothing shows twice.
TEST_F(CommunityRelay, LostIndexReplyIsRetriedWithTheSameIdsAfterARestart) {
  world.relay.inject(E2eeRelay::Fault::DropReply, "POST", "/chats/g1/community/records");
  const QJsonObject record = input("announcement", "Once");
  auto first = service("owner");
  EXPECT_FALSE(failureOf([&] { await(first->publish(record), 60000); }).isEmpty());
  const auto pending = await(first->pending());
  ASSERT_TRUE(pending.has_value());
  const QString clientId = pending->value("clientId").toString();
  const QString recordId = pending->value("id").toString();
  const int messagesAfterFirst = world.serverRows("g1").size();
  first.reset();

  Session& restarted = world.restart("owner");
  ASSERT_EQ(restarted.encryptionStatus(), ChatCrypto::kReadyText);
  auto again = service("owner");
  const auto restored = await(again->pending());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->value("clientId"), QJsonValue(clientId));
  EXPECT_EQ(restored->value("id"), QJsonValue(recordId));
  const QJsonObject item = await(again->publish(restored->value("input").toObject()), 60000).value("item").toObject();
  EXPECT_EQ(item.value("id"), QJsonValue(recordId));
  EXPECT_FALSE(await(again->pending()).has_value());
  // The chat encryption answered the repeated client id with the message it had already sent.
  EXPECT_EQ(world.serverRows("g1").size(), messagesAfterFirst);
  EXPECT_EQ(index->records("g1").size(), 1);
  for (const QString& name : names) {
    EXPECT_EQ(listedRecord(name, "announcement", recordId).value("content").toObject().value("title"),
              QJsonValue("Once"))
        << name.toStdString();
  }
  const std::optional<TestRequest> lastIndex = server.last("POST", "/chats/g1/community/records");
  ASSERT_TRUE(lastIndex.has_value());
  EXPECT_EQ(lastIndex->json().value("id"), QJsonValue(recordId));
  world.expectNoRefusals();
}

// Departments: a child only where the group allows two levels, an edit that names the message it
// replaces, a delete the server refuses while the department is in use, and a department a plain
// member made up, which reads as encrypted.
TEST_F(CommunityRelay, DepartmentsFollowTheDepthAndTheServerGuardsTheirDeletion) {
  auto owner = service("owner");
  const QJsonObject top = publish("owner", input("department", "Sales", {{"parentId", QJsonValue()}}));
  const QString topId = top.value("id").toString();
  const int before = sentMessages();
  EXPECT_EQ(failureOf([&] {
              await(owner->publish(input("department", "East", {{"parentId", topId}})), 60000);
            }),
            CommunityService::kDepthText);
  EXPECT_EQ(sentMessages(), before);
  index->group("g1").depth = 2;
  const QJsonObject child = publish("owner", input("department", "East", {{"parentId", topId}}));

  // An edit replaces the child's content and names both its id and the message it replaces.
  QJsonObject edit = input("department", "East coast", {{"parentId", topId}});
  edit.insert("recordId", child.value("id"));
  edit.insert("previousMessageId", child.value("messageId"));
  publish("owner", edit);
  const std::optional<TestRequest> patch =
      server.last("PATCH", "/chats/g1/community/departments/" + child.value("id").toString());
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(patch->json().value("previousMessageId"), child.value("messageId"));
  EXPECT_EQ(patch->json().value("id"), child.value("id"));
  QMap<QString, QJsonObject> byId;
  for (const QJsonObject& row : await(service("member")->departments(), 60000))
    byId.insert(row.value("id").toString(), row);
  EXPECT_EQ(byId.value(child.value("id").toString()).value("content").toObject().value("title"),
            QJsonValue("East coast"));

  // Sales still has a sub-department and a member: the server refuses, and says why.
  index->group("g1").assignments.insert("member", QJsonObject{{"role", "member"}, {"departmentId", topId}});
  EXPECT_EQ(failureOf([&] { await(owner->call("/departments/" + topId, "DELETE"), 60000); }),
            CommunityIndex::kDepartmentInUse);
  await(owner->call("/departments/" + encodePathSegment(child.value("id").toString()), "DELETE"), 60000);
  EXPECT_EQ(index->departmentCount("g1"), 1);

  // A department record a plain member sent and a server indexed under the member's name.
  QJsonObject forged = input("department", "Shadow", {{"parentId", QJsonValue()}});
  forged.insert("id", "shadow");
  forged.insert("protocol", kCommunityProtocol);
  const QJsonObject sent =
      await(world.sessionOf("member").api(
                "/chats/g1/messages", "POST",
                QJsonObject{{"clientId", communityId()}, {"body", "[部门] Shadow"}, {"community", forged}}),
            60000)
          .value("message")
          .toObject();
  index->putDepartment(
      "g1", {{"id", "shadow"}, {"messageId", sent.value("id")}, {"createdBy", "member"}, {"parentId", QJsonValue()}});
  for (const QJsonObject& row : await(service("admin")->departments(), 60000)) {
    if (row.value("id") == QJsonValue("shadow")) {
      EXPECT_TRUE(row.value("content").isNull());
    }
    if (row.value("id") == QJsonValue(topId)) {
      EXPECT_EQ(row.value("content").toObject().value("title"), QJsonValue("Sales"));
    }
  }
}

// A member registers for an event; the admin who published it sees who answered and checks the member in.
TEST_F(CommunityRelay, AManagerSeesTheResponsesAndChecksAMemberIn) {
  QJsonObject eventMeta = dated({{"departmentId", QJsonValue()}, {"capacity", 0}});
  eventMeta.insert("startsAt", clock.now().addDays(31).toString(Qt::ISODate));
  const QString id = publish("admin", input("event", "Hike", eventMeta)).value("id").toString();
  respond("member", id, "registered");
  const QString base = "/records/" + encodePathSegment(id);
  auto admin = service("admin");
  await(admin->call(base + "/respond", "POST", QJsonObject{{"userId", "member"}, {"status", "checked-in"}}), 60000);
  const QJsonObject item = await(admin->call(base), 60000).value("item").toObject();
  EXPECT_EQ(item.value("counts").toObject().value("checked-in"), QJsonValue(1));
  EXPECT_EQ(item.value("counts").toObject().value("registered"), QJsonValue(0));
  EXPECT_EQ(item.value("canManage"), QJsonValue(true));
  const QJsonArray rows = await(admin->call(base + "/responses"), 60000).value("items").toArray();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows.first().toObject().value("status"), QJsonValue("checked-in"));
  // The member manages nothing here: the list is refused, and so is checking oneself in.
  auto member = service("member");
  EXPECT_FALSE(failureOf([&] { await(member->call(base + "/responses"), 60000); }).isEmpty());
  EXPECT_FALSE(
      failureOf([&] {
        await(member->call(base + "/respond", "POST", QJsonObject{{"userId", "member"}, {"status", "checked-in"}}),
              60000);
      }).isEmpty());
}

// While one publish of the group runs, a second one and a discard of the pending state are refused; the
// same holds across two services (screens) of one group.
TEST_F(CommunityRelay, DiscardAndSecondPublishWaitForTheRunningPublish) {
  world.relay.inject(E2eeRelay::Fault::HoldReply, "POST", "/chats/g1/community/records");
  auto first = service("owner");
  auto running = first->publish(input("announcement", "Held"));
  ASSERT_TRUE(RelaySessions::waitUntil([&] { return world.relay.heldCount() == 1; }, 60000));

  auto second = service("owner");
  EXPECT_TRUE(second->publishing());
  EXPECT_EQ(failureOf([&] { await(second->discardPending()); }), CommunityService::kWaitPublishText);
  EXPECT_EQ(failureOf([&] { await(second->publish(input("announcement", "Other")), 60000); }),
            CommunityService::kPublishingText);
  // Another account's publish of the same group is its own.
  EXPECT_FALSE(service("admin")->publishing());

  ASSERT_TRUE(world.relay.releaseHeld());
  EXPECT_FALSE(await(running, 60000).value("item").toObject().isEmpty());
  EXPECT_FALSE(second->publishing());
  await(second->discardPending());
  EXPECT_FALSE(await(second->pending()).has_value());
}

}  // namespace
}  // namespace veko::test
