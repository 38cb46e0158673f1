// What the member devices of one group must agree on when a revocation, a leave or a removal races a
// group change: every device follows the group to the same epoch and policy, a revoked device is kept out
// or taken out, a device removed while offline still reads what was sent to it as a member, and a server
// that leaves an account out of a listing costs that account's messages nothing. Waiting messages drain
// in time linear in their number.

#include "tests/crypto/chat_fixture.h"

namespace veko::test {
namespace {

using Fault = E2eeRelay::Fault;

class ChatMembershipTest : public ChatTest {
 protected:
  // A commit of alice's device to the next epoch of chat g1 that no engine can take, posted past the device
  // by a plain client of alice's.
  void postUnreadableCommit() {
    QStringList roster{id("A1"), id("B1")};
    roster.sort();
    const QJsonObject packet{{"clientId", ChatCrypto::newId()},
                             {"expectedEpoch", 1},
                             {"epoch", 2},
                             {"devices", QJsonArray::fromStringList(roster)},
                             {"commit", "AAAA"},
                             {"policy", relay.policy("g1")},
                             {"welcome", QJsonValue()},
                             {"welcomes", QJsonArray()}};
    const QJsonObject envelope = await(devices["A1"].client->envelope("commit", "g1", packet));
    auto alice = backendOf("alice");
    await(alice->call("/e2ee/chats/g1/commits", "POST", envelope));
    ASSERT_EQ(relay.epoch("g1"), 2);
  }

  // Every listed device holds the group at the server's epoch, and none of them counts `outside` in it.
  void expectOneGroup(const QStringList& names, const QString& outside = {}) {
    for (const QString& name : names) {
      const QJsonObject group = devices[name].client->group("g1");
      EXPECT_EQ(group.value("epoch"), QJsonValue(double(relay.epoch("g1")))) << name.toStdString();
      EXPECT_EQ(group.value("policy"), QJsonValue(relay.policy("g1"))) << name.toStdString();
      if (!outside.isEmpty()) {
        EXPECT_FALSE(group.value("devices").toArray().contains(outside)) << name.toStdString();
      }
    }
  }
};

// Alice's device claims the key package of bob's new device B2 for the commit that adds it; before the
// commit is made, bob revokes B2 (lost) from his other device. Alice's device reads the directory again
// after the claim: B2 is never welcomed, and the message goes out to the devices that are still trusted.
TEST_F(ChatMembershipTest, ADeviceRevokedDuringTheClaimIsNeverWelcomed) {
  startGroupOfThree("all three");
  addDevice("B2", "bob");
  await(devices["A1"].client->sync());

  relay.inject(Fault::HoldReply, "POST", "/e2ee/chats/g1/packages");
  auto sending = devices["A1"].client->send("g1", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", "hi"}});
  ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
  await(devices["B1"].client->revokeDevice(id("B2")));
  ASSERT_TRUE(relay.releaseHeld());
  const QJsonObject sent = await(std::move(sending)).value("message").toObject();

  EXPECT_EQ(bodies("B1", {sent}), QStringList{"hi"});
  EXPECT_EQ(bodies("C1", {sent}), QStringList{"hi"});
  expectOneGroup({"A1", "B1", "C1"}, id("B2"));
  EXPECT_TRUE(devices["B2"].client->group("g1").isEmpty());
  EXPECT_EQ(bodies("A1", {send("B1", "g1", "bob answers")}), QStringList{"bob answers"});
  expectNoRefusals();
}

// Bob revokes B2 after alice's device read the directory again but before its commit reaches the server,
// which refuses a roster naming a revoked device. Alice's device lets the refused commit go and prepares
// the group again: the message goes out, and every device ends at one epoch without B2.
TEST_F(ChatMembershipTest, ARevocationJustBeforeTheCommitIsPostedCostsNoMessage) {
  startGroupOfThree("all three");
  addDevice("B2", "bob");
  await(devices["A1"].client->sync());

  relay.inject(Fault::HoldReply, "POST", "/e2ee/chats/g1/packages");
  auto sending = devices["A1"].client->send("g1", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", "hi"}});
  ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
  relay.inject(Fault::HoldReply, "GET", "/e2ee/chats/g1");
  ASSERT_TRUE(relay.releaseHeld());
  ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000)) << "the directory read after the claim";
  await(devices["B1"].client->revokeDevice(id("B2")));
  ASSERT_TRUE(relay.releaseHeld());
  const QJsonObject sent = await(std::move(sending)).value("message").toObject();

  EXPECT_EQ(bodies("B1", {sent}), QStringList{"hi"});
  EXPECT_EQ(bodies("C1", {sent}), QStringList{"hi"});
  expectOneGroup({"A1", "B1", "C1"}, id("B2"));
  EXPECT_TRUE(devices["A1"].client->state().value("pendingCommits").toObject().isEmpty());
  EXPECT_EQ(bodies("A1", {send("C1", "g1", "carol answers")}), QStringList{"carol answers"});
}

// The commit that adds B2 is logged before bob revokes B2, but bob's other device reads it only after the
// revocation. It takes the commit as every other member does (the server logs no roster that names a
// device it holds revoked), and the admin's next commit takes B2 out: all devices end at one epoch and
// read what was sent after the race.
TEST_F(ChatMembershipTest, ACommitLoggedBeforeARevocationIsTakenByEveryDevice) {
  startGroupOfThree("all three");
  addDevice("B2", "bob");
  const QJsonObject withB2 = send("A1", "g1", "with B2");
  ASSERT_EQ(relay.epoch("g1"), 2);
  await(devices["B1"].client->revokeDevice(id("B2")));

  EXPECT_EQ(syncReport("B1"), QString());
  EXPECT_EQ(bodies("B1", {withB2}), QStringList{"with B2"});
  const QJsonObject without = send("A1", "g1", "without B2");
  ASSERT_EQ(relay.epoch("g1"), 3);
  EXPECT_EQ(bodies("B1", {without}), QStringList{"without B2"});
  EXPECT_EQ(bodies("C1", {withB2, without}), (QStringList{"with B2", "without B2"}));
  expectOneGroup({"A1", "B1", "C1"}, id("B2"));
  const QJsonObject reply = send("B1", "g1", "bob is still in");
  EXPECT_EQ(bodies("A1", {reply}), QStringList{"bob is still in"});
  EXPECT_EQ(bodies("C1", {reply}), QStringList{"bob is still in"});
  EXPECT_TRUE(devices["B1"].client->state().value("quarantined").toObject().isEmpty());
}

// Bob's device, a member and no admin, brings alice's new laptop A2 into the group with its message; then
// alice revokes the laptop. Carol's device, offline all along, reads all of it after the revocation: the
// member's commit was logged while A2 was trusted, so it counts on her device as on bob's and alice's, and
// every device ends at one epoch without A2.
TEST_F(ChatMembershipTest, AMembersCommitLoggedBeforeARevocationIsTakenByEveryDevice) {
  startGroupOfThree("all three");
  addDevice("A2", "alice");
  const QJsonObject withA2 = send("B1", "g1", "bob brings A2");
  ASSERT_EQ(relay.epoch("g1"), 2);
  ASSERT_TRUE(devices["B1"].client->group("g1").value("devices").toArray().contains(id("A2")));
  await(devices["A1"].client->revokeDevice(id("A2")));

  EXPECT_EQ(syncReport("C1"), QString());
  EXPECT_EQ(bodies("C1", {withA2}), QStringList{"bob brings A2"});
  const QJsonObject without = send("A1", "g1", "without A2");
  EXPECT_EQ(bodies("B1", {without}), QStringList{"without A2"});
  EXPECT_EQ(bodies("C1", {without}), QStringList{"without A2"});
  expectOneGroup({"A1", "B1", "C1"}, id("A2"));
  const QJsonObject reply = send("C1", "g1", "carol is still in");
  EXPECT_EQ(bodies("A1", {reply}), QStringList{"carol is still in"});
  EXPECT_TRUE(devices["C1"].client->state().value("quarantined").toObject().isEmpty());
}

// Alice's laptop A1 starts a chat with bob and approves her phone A2; bob's device, a member and no admin,
// welcomes the phone with its message, the laptop still in the roster; then the phone revokes the laptop
// (lost) before it reads the welcome. The welcome was logged while the laptop was trusted: the phone joins
// by it, takes the laptop out at that sync, and writes.
TEST_F(ChatMembershipTest, AMembersWelcomeLoggedBeforeARevocationOfItsRosterLetsTheDeviceIn) {
  startChatOfTwo("d1");
  addDevice("A2", "alice");
  const QJsonObject welcome = send("B1", "d1", "bob welcomes A2");
  ASSERT_EQ(relay.epoch("d1"), 2);
  await(devices["A2"].client->revokeDevice(id("A1")));

  EXPECT_EQ(syncReport("A2"), QString());
  EXPECT_EQ(bodies("A2", {welcome}), QStringList{"bob welcomes A2"});
  EXPECT_FALSE(devices["A2"].client->group("d1").value("devices").toArray().contains(id("A1")));
  const QJsonObject reply = send("A2", "d1", "the phone writes");
  EXPECT_EQ(bodies("B1", {reply}), QStringList{"the phone writes"});
  EXPECT_TRUE(devices["A2"].client->state().value("quarantined").toObject().isEmpty());
}

// Bob's laptop B2 approved his tablet B3, and both are in the group; then the laptop is lost and bob's first
// device, a member and no admin, revokes it. The tablet now waits for a new approval, which no member but an
// admin may act on; the lost laptop is out of the group all the same, on bob's device at once and on carol's
// at her next sync, and what it signs then counts nowhere.
TEST_F(ChatMembershipTest, ADeviceWaitingForANewApprovalKeepsNoRevokedDeviceInTheGroup) {
  startGroupOfThree("all three");
  addDevice("B2", "bob");
  addDevice("B3", "bob", nullptr, "B2");
  const QJsonObject withAll = send("A1", "g1", "with bob's laptop and tablet");
  EXPECT_EQ(bodies("C1", {withAll}), QStringList{"with bob's laptop and tablet"});
  for (const char* name : {"B1", "B2", "B3"})
    EXPECT_EQ(bodies(name, {withAll}), QStringList{"with bob's laptop and tablet"});
  await(devices["B1"].client->revokeDevice(id("B2")));

  EXPECT_TRUE(devices["B1"].client->state().value("unvouched").toObject().contains(id("B3")));
  EXPECT_FALSE(devices["B1"].client->group("g1").value("devices").toArray().contains(id("B2")));
  EXPECT_EQ(syncReport("C1"), QString());
  EXPECT_TRUE(devices["C1"].client->state().value("unvouched").toObject().contains(id("B3")));
  EXPECT_FALSE(devices["C1"].client->group("g1").value("devices").toArray().contains(id("B2")));
  EXPECT_TRUE(devices["C1"].client->group("g1").value("devices").toArray().contains(id("B3")))
      << "the tablet stays for an admin to take out";
  QJsonObject slipped = await(devices["B2"].client->forgeMessage("g1", "signed once revoked"));
  const QString clientId =
      QJsonDocument::fromJson(QByteArray::fromBase64(slipped.value("packet").toString().toLatin1()))
          .object()
          .value("clientId")
          .toString();
  slipped.insert("chatId", "g1");
  slipped.insert("kind", "message");
  slipped.insert("clientId", clientId);
  const QJsonObject row{{"id", "slipped"}, {"chatId", "g1"}, {"clientId", clientId}, {"senderId", "bob"}};
  slipped.insert("message", row);
  relay.appendToLog(id("C1"), slipped);
  syncReport("C1");
  EXPECT_NE(bodies("C1", {row}), QStringList{"signed once revoked"});
}

// Alice's laptop A2 makes bob an admin, adds bob's new device B2 with its commit, and opens a new chat
// with its first message; then alice revokes the laptop. Carol's device, offline all along, and B2, whose
// welcome the laptop signed, read all of it after the revocation, as alice's own device does: everything
// was logged while A2 was trusted, so every device takes it, and all of them end at one epoch and policy,
// reading and sending.
TEST_F(ChatMembershipTest, WhatARevokedDeviceSignedBeforehandIsTakenByEveryDevice) {
  startGroupOfThree("all three");
  addDevice("A2", "alice");
  send("A1", "g1", "with A2");
  await(devices["A2"].client->control("g1", "role", QJsonObject{{"userId", "bob"}, {"role", "admin"}}));
  addDevice("B2", "bob");
  const QJsonObject fromA2 = send("A2", "g1", "from the laptop");
  relay.addChat("d1", {"alice", "bob"});
  const QJsonObject opened = send("A2", "d1", "a new chat from the laptop");
  ASSERT_EQ(relay.epoch("g1"), 3);
  await(devices["A1"].client->revokeDevice(id("A2")));

  for (const QString name : {"A1", "B1", "B2", "C1"}) EXPECT_EQ(syncReport(name), QString()) << name.toStdString();
  EXPECT_EQ(bodies("C1", {fromA2}), QStringList{"from the laptop"});
  EXPECT_EQ(bodies("B2", {fromA2}), QStringList{"from the laptop"});
  for (const QString name : {"A1", "B1", "B2"}) {
    EXPECT_EQ(bodies(name, {opened}), QStringList{"a new chat from the laptop"}) << name.toStdString();
  }
  expectOneGroup({"A1", "B1", "B2", "C1"});
  EXPECT_EQ(relay.policy("g1").value("roles").toObject().value("bob"), QJsonValue("admin"));

  const QJsonObject without = send("A1", "g1", "without the laptop");
  const QJsonObject reply = send("C1", "g1", "carol is still in");
  for (const QString name : {"B1", "B2"}) {
    EXPECT_EQ(bodies(name, {without, reply}), (QStringList{"without the laptop", "carol is still in"}))
        << name.toStdString();
  }
  EXPECT_EQ(bodies("A1", {reply}), QStringList{"carol is still in"});
  expectOneGroup({"A1", "B1", "B2", "C1"}, id("A2"));
  const QJsonObject onward = send("A1", "d1", "alice goes on without the laptop");
  const QJsonObject direct = send("B1", "d1", "bob answers in the new chat");
  EXPECT_EQ(bodies("B2", {onward}), QStringList{"alice goes on without the laptop"});
  EXPECT_EQ(bodies("A1", {direct}), QStringList{"bob answers in the new chat"});
  for (const QString name : {"A1", "B1", "B2", "C1"}) {
    EXPECT_TRUE(devices[name].client->state().value("quarantined").toObject().isEmpty()) << name.toStdString();
  }
  expectNoRefusals();
}

// A commit made while B2 was trusted reaches the server after bob revoked B2, as a stale admin's retry
// could post it. The server does not log it, so no device has to decide alone whether it came too late;
// where a server logs it all the same, every device takes it alike (whenever each learned of the
// revocation) and the admin's next commit takes B2 out, so the members never part ways.
TEST_F(ChatMembershipTest, ARosterPostedAfterTheRevocationIsNotLoggedOrTakenAlike) {
  startGroupOfThree("all three");
  addDevice("B2", "bob");
  relay.inject(Fault::DropRequest, "POST", "/e2ee/chats/g1/commits");
  EXPECT_ANY_THROW(send("A1", "g1", "with B2"));
  const QJsonObject stale = devices["A1"]
                                .client->state()
                                .value("pendingCommits")
                                .toObject()
                                .value("g1")
                                .toObject()
                                .value("request")
                                .toObject();
  ASSERT_FALSE(stale.isEmpty());
  await(devices["B1"].client->revokeDevice(id("B2")));
  // Carol's device lists bob's devices now; alice's does not yet.
  const QJsonObject known = send("C1", "g1", "carol has listed bob's devices");
  auto alice = backendOf("alice");

  EXPECT_ANY_THROW(await(alice->call("/e2ee/chats/g1/commits", "POST", stale)));
  EXPECT_EQ(relay.epoch("g1"), 1);

  relay.acceptRevokedRosters = true;
  await(alice->call("/e2ee/chats/g1/commits", "POST", stale));
  ASSERT_EQ(relay.epoch("g1"), 2);
  for (const QString name : {"B1", "C1", "A1"}) EXPECT_EQ(syncReport(name), QString()) << name.toStdString();
  const QJsonObject after = send("A1", "g1", "after the race");
  EXPECT_EQ(relay.epoch("g1"), 3);
  EXPECT_EQ(bodies("B1", {known, after}), (QStringList{"carol has listed bob's devices", "after the race"}));
  EXPECT_EQ(bodies("C1", {after}), QStringList{"after the race"});
  expectOneGroup({"A1", "B1", "C1"}, id("B2"));
}

// Carol leaves (policy version 2) while alice's device makes the commit that adds bob's new device B2 with
// the policy it read before. B2 had no group when the leave was logged: it applies the leave once the
// welcome made its group, so it follows the group's current policy, can send, and takes later controls.
TEST_F(ChatMembershipTest, AWelcomedDeviceFollowsTheControlsLoggedBeforeItsWelcome) {
  startGroupOfThree("start");
  await(devices["A1"].client->sync());
  addDevice("B2", "bob");

  relay.inject(Fault::HoldReply, "GET", "/e2ee/chats/g1");
  auto adding = devices["A1"].client->prepare("g1");
  ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
  // Carol's device would first bring B2 in itself, which only an admin may: her signed leave goes out alone.
  const QJsonObject leave{{"clientId", ChatCrypto::newId()},
                          {"action", "remove"},
                          {"data", QJsonObject{{"userId", "carol"}}},
                          {"previousVersion", relay.policy("g1").value("version")}};
  auto carol = backendOf("carol");
  await(carol->call("/e2ee/chats/g1/controls", "POST", await(devices["C1"].client->envelope("control", "g1", leave))));
  ASSERT_TRUE(relay.releaseHeld());
  await(std::move(adding));
  ASSERT_EQ(relay.epoch("g1"), 2);

  EXPECT_EQ(syncReport("B2"), QString());
  EXPECT_EQ(devices["B2"].client->group("g1").value("policy"), QJsonValue(relay.policy("g1")));
  const QJsonObject first = send("A1", "g1", "after carol left");
  EXPECT_EQ(bodies("B2", {first}), QStringList{"after carol left"});
  const QJsonObject fromB2 = send("B2", "g1", "from bob's new device");
  EXPECT_EQ(bodies("A1", {fromB2}), QStringList{"from bob's new device"});
  await(devices["A1"].client->control("g1", "role", QJsonObject{{"userId", "bob"}, {"role", "admin"}}));
  EXPECT_EQ(syncReport("B2"), QString());
  EXPECT_EQ(syncReport("B1"), QString());
  expectOneGroup({"A1", "B1", "B2"});
  EXPECT_TRUE(devices["B2"].client->state().value("earlyControls").toObject().isEmpty());
}

// Carol's device is offline while bob's new device B2 joins and writes and carol is then removed. The
// directory refuses her device by the time it syncs, so it can never check B2: it still reads what alice
// sent to it while it was a member, passes over what it cannot check, and ends with the group left.
TEST_F(ChatMembershipTest, ADeviceRemovedWhileOfflineReadsWhatWasSentToItAsAMember) {
  startGroupOfThree("all three");
  addDevice("B2", "bob");
  const QJsonObject withB2 = send("A1", "g1", "with B2");
  const QJsonObject fromB2 = send("B2", "g1", "from B2");
  const QJsonObject last = send("A1", "g1", "last one for carol");
  await(devices["A1"].client->control("g1", "remove", QJsonObject{{"userId", "carol"}}));
  send("A1", "g1", "without carol");
  ASSERT_EQ(relay.epoch("g1"), 3);

  syncReport("C1");
  EXPECT_EQ(bodies("C1", {withB2, fromB2, last}),
            (QStringList{"with B2", "!" + ChatCrypto::kUndecryptableText, "last one for carol"}));
  EXPECT_TRUE(devices["C1"].client->group("g1").isEmpty()) << "the group is left";
  EXPECT_TRUE(devices["C1"].client->state().value("heldEvents").toObject().isEmpty());
  EXPECT_EQ(syncReport("C1"), QString());
}

// The server leaves bob out of the directory for several syncs while carol's device meets bob's new device
// B2 in a commit. Bob holds a role in the verified policy, and in the policy the directory gives, so B2 is
// not counted as a departed member's device: the commit and B2's message wait, and are read once a
// listing names B2 again.
TEST_F(ChatMembershipTest, AnAccountLeftOutOfOneListingLosesNoMessage) {
  startGroupOfThree("all three");
  addDevice("B2", "bob");
  const QJsonObject withB2 = send("A1", "g1", "with B2");
  const QJsonObject fromB2 = send("B2", "g1", "from B2");

  relay.tamper = [](const QString& path, QJsonObject& body) {
    if (path != "/e2ee/chats/g1") return;
    QJsonArray kept;
    for (const QJsonValue& entry : body.value("directory").toArray()) {
      if (entry.toObject().value("userId") != QJsonValue("bob")) kept.append(entry);
    }
    body.insert("directory", kept);
  };
  // However many syncs it lasts: what waits is never given up as a departed member's.
  for (int sync = 0; sync <= ChatCrypto::kQuarantineTries; ++sync) {
    EXPECT_EQ(syncReport("C1"), ChatCrypto::kNotVerifiedText) << sync;
  }
  relay.tamper = nullptr;

  EXPECT_EQ(bodies("C1", {withB2, fromB2}), (QStringList{"with B2", "from B2"}));
  EXPECT_TRUE(devices["C1"].client->state().value("quarantined").toObject().isEmpty());
  expectOneGroup({"A1", "B2", "C1"});
}

// Alice's device signs a group change that no engine can take, and the server logs it. Bob's device says
// that a group change failed (not a send), sets it aside after its tries, and from then on, its group
// behind the server's, refuses to send with the way to recover, before anything is encrypted, instead of
// answering "send again" for ever.
TEST_F(ChatMembershipTest, AGroupLeftBehindTheServersEpochSaysSo) {
  startChatOfTwo("g1");
  postUnreadableCommit();

  EXPECT_EQ(syncReport("B1"), ChatCrypto::kCommitUnreadableText);
  for (int i = 1; i < ChatCrypto::kQuarantineTries; ++i) syncReport("B1");
  EXPECT_EQ(devices["B1"].client->state().value("quarantined").toObject().size(), 1);
  expectRefusal([&] { send("B1", "g1", "after the change"); }, ChatCrypto::kGroupBehindText);
  EXPECT_TRUE(devices["B1"].client->state().value("pending").toObject().isEmpty()) << "nothing was encrypted";
  EXPECT_TRUE(devices["B1"].client->state().value("failedDrafts").toObject().isEmpty());
}

// The same group change, set aside: the sync that gives it up says the group is behind, with the way to
// recover, as does every sync after and the device's state, before any send is tried. A state kept before
// groups noted it still answers a send so.
TEST_F(ChatMembershipTest, AGroupLeftBehindSaysSoAsSoonAsItsChangeIsSetAside) {
  startChatOfTwo("g1");
  const QJsonObject before = send("A1", "g1", "before the change");
  postUnreadableCommit();
  for (int i = 1; i < ChatCrypto::kQuarantineTries; ++i) EXPECT_EQ(syncReport("B1"), ChatCrypto::kCommitUnreadableText);
  EXPECT_EQ(syncReport("B1"), ChatCrypto::kGroupBehindText) << "the sync that sets it aside";
  EXPECT_EQ(syncReport("B1"), ChatCrypto::kGroupBehindText) << "and every one after";
  EXPECT_EQ(bodies("B1", {before}), QStringList{"before the change"});
  EXPECT_EQ(devices["B1"].client->statusText(), ChatCrypto::kGroupBehindText);

  await(devices["B1"].client->edit([](QJsonObject& state) {
    QJsonObject groups = state.value("groups").toObject();
    QJsonObject group = groups.value("g1").toObject();
    group.remove("missedCommit");
    groups.insert("g1", group);
    state.insert("groups", groups);
  }));
  restart("B1");
  expectRefusal([&] { send("B1", "g1", "after the change"); }, ChatCrypto::kGroupBehindText);
}

// One undecryptable message of bob's waits ahead of many good ones. Once it is set aside, draining the
// rest costs about what the messages themselves cost to store: the waiting list is not sealed again
// after every event.
TEST_F(ChatMembershipTest, DrainingWaitingMessagesIsLinearInTheirNumber) {
  startChatOfTwo("d1");
  await(devices["A1"].client->sync());

  postUnreadable("d1");
  constexpr int kGood = 160;
  QList<QJsonObject> good;
  for (int i = 0; i < kGood; ++i) good << send("B1", "d1", QString("good %1 ").arg(i) + QString(200, 'x'));

  for (int i = 0; i + 1 < ChatCrypto::kQuarantineTries; ++i) EXPECT_FALSE(syncReport("A1").isEmpty());
  // What waits: the list, and what came in behind it.
  const QJsonObject state = devices["A1"].client->state();
  QJsonArray waiting = state.value("heldEvents").toObject().value("d1").toObject().value("events").toArray();
  for (const QJsonValue& arrival : state.value("heldArrivals").toObject()) waiting.append(arrival);
  ASSERT_EQ(waiting.size(), kGood + 1);
  const qint64 listChars = QJsonDocument(waiting).toJson(QJsonDocument::Compact).size();

  const qint64 before = sealer->sealedChars;
  syncReport("A1");
  const qint64 drained = sealer->sealedChars - before;
  EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty());
  EXPECT_EQ(bodies("A1", {good.first(), good.last()}),
            (QStringList{good.first().value("body").toString(), good.last().value("body").toString()}));
  // Sealing the list again after each event costs about kGood / 2 lists; storing the messages and the
  // list a few times over, a small multiple of one.
  EXPECT_LT(drained, 12 * listChars) << drained << " characters sealed for a list of " << listChars;
}

// Draining a long wait costs each event what draining a short one does: what is left of the list is not
// written again every so many events. Counted in characters sealed, per event drained.
TEST_F(ChatMembershipTest, DrainingCostsTheSamePerEventAtAnyCount) {
  startChatOfTwo("d1");
  const auto sealedPerEvent = [&](const QString& chatId, int count) {
    if (chatId != "d1") {
      relay.addChat(chatId, {"alice", "bob"});
      EXPECT_EQ(bodies("B1", {send("A1", chatId, "start")}), QStringList{"start"});
    }
    await(devices["A1"].client->sync());
    postUnreadable(chatId);
    for (int i = 0; i < count; ++i) send("B1", chatId, QString("good %1 ").arg(i) + QString(200, 'x'));
    for (int i = 0; i + 1 < ChatCrypto::kQuarantineTries; ++i) EXPECT_FALSE(syncReport("A1").isEmpty());
    const qint64 before = sealer->sealedChars;
    await(devices["A1"].client->sync(), 120000);
    EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty()) << count << " waiting";
    return double(sealer->sealedChars - before) / count;
  };
  const double few = sealedPerEvent("d1", 50);
  const double many = sealedPerEvent("d2", 450);
  EXPECT_LT(many, 1.5 * few) << few << " characters sealed per event with 50 waiting, " << many << " with 450";
}

// Bob's chat waits on an event whose signer no listing names yet, while the log brings more of the chat
// behind it. Taking each in seals about as much with nine hundred waiting as with forty: the waiting
// list is not sealed again for every page.
TEST_F(ChatMembershipTest, TakingInWaitingEventsCostsTheSamePerEventAtAnyCount) {
  startChatOfTwo("d1");
  await(devices["A1"].client->sync());
  relay.pageSize = 20;
  int next = 0;
  const auto arrive = [&](int count) {
    for (int i = 0; i < count; ++i, ++next) {
      const QString clientId = QString("waiting-%1").arg(next);
      const QJsonObject packet{{"clientId", clientId}, {"ciphertext", QString(300, 'A')}};
      relay.appendToLog(
          id("A1"),
          QJsonObject{{"chatId", "d1"},
                      {"kind", "message"},
                      {"deviceId", next == 0 ? "not-listed-yet" : id("B1")},
                      {"packet", QString::fromLatin1(QJsonDocument(packet).toJson(QJsonDocument::Compact).toBase64())},
                      {"signature", "AAAA"},
                      {"clientId", clientId}});
    }
  };
  const auto sealedPerEvent = [&](int count) {
    arrive(count);
    const qint64 before = sealer->sealedChars;
    EXPECT_EQ(syncReport("A1"), ChatCrypto::kSyncSignatureText);
    return double(sealer->sealedChars - before) / count;
  };
  arrive(41);
  syncReport("A1");
  const double few = sealedPerEvent(40);
  arrive(800);
  syncReport("A1");
  const double many = sealedPerEvent(40);
  EXPECT_LT(many, 2 * few) << few << " characters sealed per event with 80 waiting, " << many << " with 920";
  EXPECT_TRUE(devices["A1"].client->state().value("quarantined").toObject().isEmpty()) << "nothing given up";
}

}  // namespace
}  // namespace veko::test
