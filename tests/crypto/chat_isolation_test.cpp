// What one contact's device change, one careless or hostile member, a revocation or a lenient server can do
// to a device's other chats and to its groups: a failing event keeps at most its own chat waiting, a
// revoked device that once belonged to a group does not split it, a control that overtakes a commit is
// kept by every device, and what only admins or members may do stays theirs whatever the server relays.

#include "tests/crypto/chat_fixture.h"

#include <QJsonDocument>

namespace veko::test {
namespace {

using Fault = E2eeRelay::Fault;

class ChatIsolationTest : public ChatTest {
 protected:
  // Whether the device stored the server row as a decrypted message, without syncing again.
  bool stored(const QString& name, const QJsonObject& row) {
    const auto message =
        await(devices[name].store->message(ChatStore::scope(server.url(), devices[name].user),
                                           row.value("chatId").toString(), row.value("id").toString()));
    return message && message->value("decrypted") == QJsonValue(true);
  }
};

// Bob approves his new phone with his old one (which holds no account root) and then revokes the old one
// from the new. The new phone needs a new approval; the revocation it signed while trusted counts, and so
// does what the old phone signed before it: alice's device reads it, and no chat of hers waits on bob's
// listing. Her send to bob waits for his trusted device to take the old phone out of the group, and then
// reaches it.
TEST_F(ChatIsolationTest, AContactsDeviceChangeKeepsEveryChatGoing) {
  addDevice("A1", "alice");
  addDevice("B0", "bob");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("d1", {"bob", "alice"});
  relay.addChat("d2", {"alice", "carol"});
  EXPECT_EQ(bodies("A1", {send("B1", "d1", "hello alice")}), QStringList{"hello alice"});
  EXPECT_EQ(bodies("C1", {send("A1", "d2", "hello carol")}), QStringList{"hello carol"});

  addDevice("B2", "bob", nullptr, "B1");
  const QJsonObject fromOldPhone = send("B1", "d1", "moving to my new phone");
  await(devices["B2"].client->revokeDevice(id("B1")));
  const QJsonObject fromCarol = send("C1", "d2", "carol here");

  EXPECT_EQ(syncReport("A1"), QString()) << "no chat waits on bob's listing";
  EXPECT_TRUE(stored("A1", fromCarol)) << "the other chat was read in the same sync";
  EXPECT_TRUE(stored("A1", fromOldPhone)) << "signed before the old phone's revocation";
  const QJsonObject reply = send("A1", "d2", "sending still works");
  EXPECT_EQ(bodies("C1", {reply}), QStringList{"sending still works"});
  const QJsonObject sealed =
      await(devices["A1"].client->sealSignal("d2", "call-1", "offer", QJsonObject{{"sdp", "x"}}));
  EXPECT_EQ(await(devices["C1"].client->openSignal("d2", "call-1", "offer", sealed, "alice")),
            (QJsonObject{{"sdp", "x"}}));
  EXPECT_TRUE(devices["A1"].client->state().value("unvouched").toObject().contains(id("B2")));
  // The old phone is still in bob's chat until bob's trusted device takes it out.
  expectRefusal([&] { send("A1", "d1", "to bob"); }, ChatCrypto::kAdminMustUpdateText);
  EXPECT_EQ(bodies("B0", {send("B0", "d1", "without the old phone")}), QStringList{"without the old phone"});
  EXPECT_EQ(bodies("B0", {send("A1", "d1", "to bob")}), QStringList{"to bob"});
  EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty());
  EXPECT_TRUE(devices["A1"].client->state().value("quarantined").toObject().isEmpty()) << "nothing given up";
}

// A message of a device revoked before bob's device ever trusted it was logged while the device was
// trusted: bob's device reads it, by the key the device's certificate names. One that the device's key
// signed once the group took it out, slipped into the log by a dishonest server, is refused at once; the
// messages around it and the other chats are read in the same sync.
TEST_F(ChatIsolationTest, OnlyWhatADeviceSignedAfterItsRevocationIsRefused) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  relay.addChat("d2", {"alice", "bob"});
  EXPECT_EQ(bodies("B1", {send("A1", "d1", "hello")}), QStringList{"hello"});

  addDevice("A2", "alice");
  send("A1", "d1", "with the laptop");
  const QJsonObject fromLaptop = send("A2", "d1", "from the laptop");
  await(devices["A1"].client->revokeDevice(id("A2")));
  const QJsonObject after = send("A1", "d1", "without the laptop");
  QJsonObject slipped = await(devices["A2"].client->forgeMessage("d1", "signed once revoked"));
  const QString clientId =
      QJsonDocument::fromJson(QByteArray::fromBase64(slipped.value("packet").toString().toLatin1()))
          .object()
          .value("clientId")
          .toString();
  slipped.insert("chatId", "d1");
  slipped.insert("kind", "message");
  slipped.insert("clientId", clientId);
  slipped.insert("message",
                 QJsonObject{{"id", "slipped"}, {"chatId", "d1"}, {"clientId", clientId}, {"senderId", "alice"}});
  relay.appendToLog(id("B1"), slipped);
  const QJsonObject other = send("A1", "d2", "another chat");

  EXPECT_EQ(syncReport("B1"), ChatCrypto::kRevokedDeviceText);
  EXPECT_EQ(bodies("B1", {fromLaptop, after, other}),
            (QStringList{"from the laptop", "without the laptop", "another chat"}));
  EXPECT_TRUE(devices["B1"].client->state().value("heldEvents").toObject().isEmpty());
  EXPECT_EQ(devices["B1"].client->state().value("quarantined").toObject().size(), 1);
  EXPECT_EQ(syncReport("B1"), QString()) << "refused once, never again";

  // A commit its key signed after the revocation is refused alike. The chat says it may be behind; the
  // server never held that commit, so the first send finds the group at the server's epoch, goes out, and
  // the chat stops saying so.
  const QJsonObject packet{{"clientId", "slipped-commit"},
                           {"expectedEpoch", double(relay.epoch("d1"))},
                           {"epoch", double(relay.epoch("d1") + 1)},
                           {"devices", QJsonArray{id("A2"), id("B1")}},
                           {"commit", "AAAA"},
                           {"policy", relay.policy("d1")},
                           {"welcome", QJsonValue()},
                           {"welcomes", QJsonArray()}};
  QJsonObject commit = await(devices["A2"].client->envelope("commit", "d1", packet));
  commit.insert("chatId", "d1");
  commit.insert("kind", "commit");
  commit.insert("clientId", "slipped-commit");
  relay.appendToLog(id("B1"), commit);
  EXPECT_EQ(syncReport("B1"), ChatCrypto::kRevokedDeviceText);
  EXPECT_EQ(syncReport("B1"), ChatCrypto::kGroupBehindText);
  const QJsonObject reply = send("B1", "d1", "bob is not behind");
  EXPECT_EQ(syncReport("B1"), QString());
  EXPECT_EQ(bodies("A1", {reply}), QStringList{"bob is not behind"});
}

// A2 joined the group (epoch 2), was revoked, and the next commit took it out (epoch 3). Carol's device
// was offline meanwhile: the roster of epoch 2 still counts A2, which was trusted when it was added, so
// carol follows the group to epoch 3 instead of being left behind at epoch 1.
TEST_F(ChatIsolationTest, ARevokedDeviceStillCountsInTheRosterThatAddedIt) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob", "carol"});
  const QJsonObject first = send("A1", "g1", "all three");
  EXPECT_EQ(bodies("C1", {first}), QStringList{"all three"});

  addDevice("A2", "alice");
  send("A1", "g1", "with A2");
  await(devices["A1"].client->revokeDevice(id("A2")));
  const QJsonObject third = send("A1", "g1", "without A2");
  ASSERT_EQ(relay.epoch("g1"), 3);

  EXPECT_EQ(bodies("C1", {third}), QStringList{"without A2"});
  EXPECT_EQ(devices["C1"].client->group("g1").value("epoch"), QJsonValue(3));
  const QJsonObject reply = send("C1", "g1", "still in");
  EXPECT_EQ(bodies("B1", {third, reply}), (QStringList{"without A2", "still in"}));
  EXPECT_EQ(bodies("A1", {reply}), QStringList{"still in"});
  // The key learned for the roster signs nothing: the revoked device stays untrusted for every signature.
  EXPECT_TRUE(devices["C1"].client->state().value("rosterPins").toObject().contains(id("A2")));
  EXPECT_FALSE(devices["C1"].client->state().value("pins").toObject().contains(id("A2")));
  expectNoRefusals();
}

// Alice's device makes a commit; before it posts, carol leaves and her signed control lands first. Every
// device, alice's included, keeps the policy the control made, and the group carries on as one.
TEST_F(ChatIsolationTest, AControlThatOvertakesACommitIsKeptByEveryDevice) {
  const QJsonObject first = startGroupOfThree("start");
  await(devices["A1"].client->sync());

  relay.inject(Fault::HoldReply, "GET", "/e2ee/chats/g1");
  auto rekey = devices["A1"].client->prepare("g1", true);
  ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
  await(devices["C1"].client->control("g1", "remove", QJsonObject{{"userId", "carol"}}));
  ASSERT_TRUE(relay.releaseHeld());
  await(std::move(rekey));
  ASSERT_EQ(relay.epoch("g1"), 2);
  EXPECT_EQ(devices["A1"].client->group("g1").value("policy"), QJsonValue(relay.policy("g1")));

  const QJsonObject after = send("A1", "g1", "after carol left");
  EXPECT_EQ(bodies("B1", {after}), QStringList{"after carol left"});
  EXPECT_EQ(devices["B1"].client->group("g1").value("policy"), QJsonValue(relay.policy("g1")));
  EXPECT_EQ(devices["B1"].client->group("g1").value("epoch"), QJsonValue(double(relay.epoch("g1"))));
  EXPECT_EQ(bodies("A1", {send("B1", "g1", "bob answers")}), QStringList{"bob answers"});
  expectNoRefusals();
}

// Bob, an admin, re-keys the group but the post is lost; alice demotes him before his device posts it again.
// The server refuses it for good, the device drops it, and bob's sends work again.
TEST_F(ChatIsolationTest, APendingCommitTheServerRefusesForGoodIsDropped) {
  startGroupOfThree("start");
  await(devices["A1"].client->control("g1", "role", QJsonObject{{"userId", "bob"}, {"role", "admin"}}));
  await(devices["B1"].client->sync());
  relay.inject(Fault::DropRequest, "POST", "/e2ee/chats/g1/commits");
  EXPECT_ANY_THROW(await(devices["B1"].client->prepare("g1", true)));
  ASSERT_FALSE(devices["B1"].client->state().value("pendingCommits").toObject().isEmpty());
  await(devices["A1"].client->control("g1", "role", QJsonObject{{"userId", "bob"}, {"role", "member"}}));

  EXPECT_EQ(syncReport("B1"), QString());
  EXPECT_TRUE(devices["B1"].client->state().value("pendingCommits").toObject().isEmpty());
  EXPECT_EQ(relay.epoch("g1"), 2) << "the epoch the demotion opened, not bob's";
  const QJsonObject after = send("B1", "g1", "bob still writes");
  EXPECT_EQ(bodies("A1", {after}), QStringList{"bob still writes"});
  EXPECT_EQ(bodies("C1", {after}), QStringList{"bob still writes"});
}

// Bob's device makes a commit while he is an admin; before it posts, alice's signed control demotes him.
// A server that does not check relays the commit: every member refuses it, and bob's device, which reads
// the demotion before its own commit, drops it too instead of moving on alone.
TEST_F(ChatIsolationTest, ACommitByAnAdminDemotedMeanwhileIsDroppedByItsCommitterToo) {
  startGroupOfThree("start");
  await(devices["A1"].client->control("g1", "role", QJsonObject{{"userId", "bob"}, {"role", "admin"}}));
  await(devices["B1"].client->sync());
  relay.lenient = true;

  relay.inject(Fault::HoldReply, "GET", "/e2ee/chats/g1");
  auto rekey = devices["B1"].client->prepare("g1", true);
  ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
  // The epoch the demotion opens does not reach the server yet, so bob's commit is the one it takes.
  relay.inject(Fault::ServerError, "POST", "/e2ee/chats/g1/commits");
  await(devices["A1"].client->control("g1", "role", QJsonObject{{"userId", "bob"}, {"role", "member"}}));
  ASSERT_TRUE(relay.releaseHeld());
  EXPECT_ANY_THROW(await(std::move(rekey)));
  ASSERT_EQ(relay.epoch("g1"), 2) << "the server took it";

  syncReport("A1");
  syncReport("B1");
  syncReport("C1");
  for (const QString name : {"A1", "B1", "C1"}) {
    EXPECT_EQ(devices[name].client->group("g1").value("epoch"), QJsonValue(1)) << name.toStdString();
    EXPECT_EQ(devices[name].client->group("g1").value("policy"), QJsonValue(relay.policy("g1"))) << name.toStdString();
  }
  EXPECT_TRUE(devices["B1"].client->state().value("pendingCommits").toObject().isEmpty());
}

// Bob, an admin, welcomes a newcomer whose device first syncs after alice demoted him. Logged before the
// demotion, the welcome lets the newcomer in, as every member took it. Made before bob's device read the
// demotion and logged after it by a server that does not check, it is refused, even when the server
// logs the demotion again behind it for the newcomer.
TEST_F(ChatIsolationTest, AWelcomeIsJudgedByThePolicyItWasLoggedUnder) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.lenient = true;
  const struct {
    QString chatId, newcomer;
    bool demotedFirst;
  } cases[] = {{"g1", "dave", false}, {"g2", "erin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chatId.toStdString());
    tokens.insert(c.newcomer, relay.addUser(c.newcomer));
    const QString name = c.newcomer.left(1).toUpper() + "1";
    addDevice(name, c.newcomer);
    relay.addChat(c.chatId, {"alice", "bob"});
    send("A1", c.chatId, "start");
    await(devices["A1"].client->control(c.chatId, "role", QJsonObject{{"userId", "bob"}, {"role", "admin"}}));
    await(devices["B1"].client->control(c.chatId, "invite", QJsonObject{{"userIds", QJsonArray{c.newcomer}}}));
    // Signed and posted as it stands: alice's own control would first welcome the newcomer itself.
    const auto demote = [&] {
      const QJsonObject packet{{"clientId", ChatCrypto::newId()},
                               {"action", "role"},
                               {"data", QJsonObject{{"userId", "bob"}, {"role", "member"}}},
                               {"previousVersion", relay.policy(c.chatId).value("version")}};
      const QJsonObject envelope = await(devices["A1"].client->envelope("control", c.chatId, packet));
      await(backendOf("alice")->call("/e2ee/chats/" + c.chatId + "/controls", "POST", envelope));
    };
    if (c.demotedFirst) {
      relay.inject(Fault::HoldReply, "GET", "/e2ee/chats/" + c.chatId);
      auto welcome = devices["B1"].client->prepare(c.chatId);
      ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
      demote();
      ASSERT_TRUE(relay.releaseHeld());
      EXPECT_ANY_THROW(await(std::move(welcome)));
      ASSERT_EQ(relay.epoch(c.chatId), 2) << "the server took it";
      for (const QJsonObject& event : relay.log(id(name))) {
        if (event.value("kind") == QJsonValue("control")) relay.appendToLog(id(name), event);
      }
      EXPECT_EQ(syncReport(name), ChatCrypto::kWelcomeNotAdminText);
      EXPECT_TRUE(devices[name].client->group(c.chatId).isEmpty());
    } else {
      await(devices["B1"].client->prepare(c.chatId));
      ASSERT_EQ(relay.epoch(c.chatId), 2);
      demote();
      EXPECT_EQ(syncReport(name), QString());
      EXPECT_EQ(devices[name].client->group(c.chatId).value("policy"), QJsonValue(relay.policy(c.chatId)));
      const QJsonObject after = send("A1", c.chatId, "welcome");
      EXPECT_EQ(bodies(name, {after}), QStringList{"welcome"});
      EXPECT_EQ(bodies("B1", {after}), QStringList{"welcome"});
    }
  }
}

// Ten messages bob's device makes undecryptable on purpose: bob's chat waits on them, alice's other chat
// is read in the same sync, and sending works in both.
TEST_F(ChatIsolationTest, GarbageFromOneMemberKeepsOtherChatsFlowing) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("d1", {"alice", "bob"});
  relay.addChat("d2", {"alice", "carol"});
  EXPECT_EQ(bodies("B1", {send("A1", "d1", "start")}), QStringList{"start"});
  EXPECT_EQ(bodies("C1", {send("A1", "d2", "start")}), QStringList{"start"});
  await(devices["A1"].client->sync());

  auto bob = backendOf("bob");
  QList<QJsonObject> garbage;
  for (int i = 0; i < 10; ++i) {
    const QJsonObject packet{
        {"clientId", QString("bad-%1").arg(i)}, {"epoch", double(relay.epoch("d1"))}, {"ciphertext", "AAAA"}};
    const QJsonObject envelope = await(devices["B1"].client->envelope("message", "d1", packet));
    garbage << await(bob->call("/e2ee/chats/d1/messages", "POST", envelope)).value("message").toObject();
  }
  const QJsonObject fromBob = send("B1", "d1", "behind the garbage");
  const QJsonObject fromCarol = send("C1", "d2", "carol is fine");

  EXPECT_FALSE(syncReport("A1").isEmpty());
  EXPECT_TRUE(stored("A1", fromCarol)) << "the other chat was read in the same sync";
  EXPECT_EQ(bodies("C1", {send("A1", "d2", "to carol")}), QStringList{"to carol"});
  EXPECT_EQ(bodies("B1", {send("A1", "d1", "to bob")}), QStringList{"to bob"}) << "waiting messages keep no send back";

  // Bob's chat itself comes through once each bad message has had its tries.
  for (int i = 0; i < 10 * ChatCrypto::kQuarantineTries && !stored("A1", fromBob); ++i) syncReport("A1");
  EXPECT_TRUE(stored("A1", fromBob));
  EXPECT_EQ(devices["A1"].client->state().value("quarantined").toObject().size(), 10);
  EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty());
}

// A member whose own client names it an admin re-keys the group through a server that does not check:
// the other devices refuse the commit, since only the owner and admins change the group's keys.
TEST_F(ChatIsolationTest, ACommitOfANonAdminIsRefused) {
  startChatOfTwo("g1");
  await(devices["B1"].client->edit([](QJsonObject& state) {
    QJsonObject groups = state.value("groups").toObject();
    QJsonObject group = groups.value("g1").toObject();
    group.insert("admins", QJsonArray{"alice", "bob"});
    groups.insert("g1", group);
    state.insert("groups", groups);
  }));

  // A strict server refuses it itself; the commit stays pending on bob's device.
  EXPECT_ANY_THROW(await(devices["B1"].client->prepare("g1", true)));
  ASSERT_EQ(relay.refusals().size(), 1);
  EXPECT_TRUE(relay.refusals().first().endsWith("only admins commit")) << relay.refusals().first().toStdString();

  relay.lenient = true;
  await(devices["B1"].client->sync());
  ASSERT_EQ(relay.epoch("g1"), 2);
  EXPECT_EQ(syncReport("A1"), ChatCrypto::kCommitNotAdminText);
  EXPECT_EQ(devices["A1"].client->group("g1").value("epoch"), QJsonValue(1));
  EXPECT_EQ(devices["A1"].client->state().value("quarantined").toObject().size(), 1);
}

// Carol was removed by a signed control; until an admin's commit takes her devices out she still holds
// the group's keys. A server that still relays her messages gets them refused by every member device.
TEST_F(ChatIsolationTest, AMessageFromARemovedMemberIsRefused) {
  const QJsonObject first = startGroupOfThree("all three");
  await(devices["A1"].client->control("g1", "remove", QJsonObject{{"userId", "carol"}}));
  ASSERT_EQ(relay.epoch("g1"), 1) << "no commit has taken carol's device out yet";

  auto carol = backendOf("carol");
  const QJsonObject forged = await(devices["C1"].client->forgeMessage("g1", "still here"));
  // A strict server refuses it itself.
  EXPECT_ANY_THROW(await(carol->call("/e2ee/chats/g1/messages", "POST", forged)));
  relay.lenient = true;
  const QJsonObject row = await(carol->call("/e2ee/chats/g1/messages", "POST", forged)).value("message").toObject();

  EXPECT_EQ(bodies("B1", {row}), QStringList{"!" + ChatCrypto::kUndecryptableText});
  EXPECT_EQ(bodies("A1", {row}), QStringList{"!" + ChatCrypto::kUndecryptableText});
  const QJsonObject next = send("A1", "g1", "just us");
  EXPECT_EQ(bodies("B1", {next}), QStringList{"just us"});
}

// Carol, removed by a signed control but still holding the group's keys until the next commit, calls into
// the group: her call signal is refused like her messages.
TEST_F(ChatIsolationTest, ACallSignalFromARemovedMemberIsRefused) {
  startGroupOfThree("all three");
  await(devices["A1"].client->control("g1", "remove", QJsonObject{{"userId", "carol"}}));
  const QString plaintext = QString::fromUtf8(QJsonDocument(QJsonObject{{"chatId", "g1"},
                                                                        {"callId", "call-1"},
                                                                        {"type", "offer"},
                                                                        {"senderId", "carol"},
                                                                        {"payload", QJsonObject{{"sdp", "x"}}}})
                                                  .toJson(QJsonDocument::Compact));
  const QJsonObject sealed = await(devices["C1"].client->forgeSignal("g1", "call-1", "call-1:offer", plaintext));
  expectRefusal([&] { await(devices["A1"].client->openSignal("g1", "call-1", "offer", sealed, "carol")); },
                ChatCrypto::kSenderNotMemberText);
}

// The server cannot give bob's chat its directory for a moment (a failure on its side): only bob's chat
// waits, carol's is read in the same sync, and bob's comes through on the next one.
TEST_F(ChatIsolationTest, ADirectoryTheServerCannotGiveKeepsOnlyItsChatWaiting) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("d1", {"alice", "bob"});
  relay.addChat("d2", {"alice", "carol"});
  EXPECT_EQ(bodies("B1", {send("A1", "d1", "start")}), QStringList{"start"});
  EXPECT_EQ(bodies("C1", {send("A1", "d2", "start")}), QStringList{"start"});
  await(devices["A1"].client->sync());

  for (const int status : {500, 503, 410}) {
    SCOPED_TRACE(status);
    const QJsonObject fromBob = send("B1", "d1", "bob here");
    const QJsonObject fromCarol = send("C1", "d2", "carol here");
    int failing = 1;
    relay.intercept = [&](const TestRequest& request) -> std::optional<TestResponse> {
      if (failing == 0 || request.method != "GET" || request.path() != "/e2ee/chats/d1") return std::nullopt;
      --failing;
      return TestResponse::json(QJsonObject{{"error", "not now"}}, status);
    };
    EXPECT_FALSE(syncReport("A1").isEmpty()) << "the waiting chat is reported";
    EXPECT_TRUE(stored("A1", fromCarol)) << "the other chat was read in the same sync";
    EXPECT_FALSE(stored("A1", fromBob));
    EXPECT_EQ(syncReport("A1"), QString());
    EXPECT_TRUE(stored("A1", fromBob));
  }
  EXPECT_TRUE(devices["A1"].client->state().value("quarantined").toObject().isEmpty());
}

// A server gives carol's new message the row id of bob's, already read: alice's device refuses it at once,
// before its key is spent, and keeps bob's message as it was.
TEST_F(ChatIsolationTest, AReusedRowIdIsRefusedBeforeTheMessageIsOpened) {
  startGroupOfThree("start");
  const QJsonObject first = send("B1", "g1", "first");
  ASSERT_EQ(bodies("A1", {first}), QStringList{"first"});

  auto carol = backendOf("carol");
  const QJsonObject forged = await(devices["C1"].client->forgeMessage("g1", "second"));
  relay.nextMessageId = first.value("id").toString();
  await(carol->call("/e2ee/chats/g1/messages", "POST", forged));

  EXPECT_EQ(syncReport("A1"), ChatStore::kMessageIdTakenText);
  EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty()) << "no retries";
  const QJsonObject quarantined = devices["A1"].client->state().value("quarantined").toObject();
  ASSERT_EQ(quarantined.size(), 1);
  EXPECT_EQ(quarantined.begin()->toObject().value("error"), QJsonValue(ChatStore::kMessageIdTakenText));
  EXPECT_EQ(bodies("A1", {first}), QStringList{"first"});
  EXPECT_EQ(syncReport("A1"), QString());
}

// Two admin controls reach the log in the wrong order. The later one waits for the earlier one instead of
// being set aside, so every device ends with the policy the server holds.
TEST_F(ChatIsolationTest, AControlThatOvertookTheOneBeforeItWaitsForIt) {
  startGroupOfThree("start");
  const double version = relay.policy("g1").value("version").toDouble();
  const QJsonObject first =
      await(devices["A1"].client->envelope("control", "g1",
                                           QJsonObject{{"clientId", ChatCrypto::newId()},
                                                       {"previousVersion", version},
                                                       {"action", "role"},
                                                       {"data", QJsonObject{{"userId", "bob"}, {"role", "admin"}}}}));
  const QJsonObject second =
      await(devices["A1"].client->envelope("control", "g1",
                                           QJsonObject{{"clientId", ChatCrypto::newId()},
                                                       {"previousVersion", version + 1},
                                                       {"action", "role"},
                                                       {"data", QJsonObject{{"userId", "carol"}, {"role", "admin"}}}}));
  auto alice = backendOf("alice");
  relay.inject(Fault::ReorderEvents, "POST", "/e2ee/chats/g1/controls");
  await(alice->call("/e2ee/chats/g1/controls", "POST", first));
  await(alice->call("/e2ee/chats/g1/controls", "POST", second));
  ASSERT_EQ(relay.policy("g1").value("version"), QJsonValue(version + 2));

  for (const QString name : {"A1", "B1", "C1"}) {
    syncReport(name);
    syncReport(name);
    EXPECT_EQ(devices[name].client->group("g1").value("policy"), QJsonValue(relay.policy("g1"))) << name.toStdString();
    EXPECT_TRUE(devices[name].client->state().value("quarantined").toObject().isEmpty()) << name.toStdString();
    EXPECT_TRUE(devices[name].client->state().value("heldEvents").toObject().isEmpty()) << name.toStdString();
  }
}

// Bob's chat waits on a bad message with a good one behind it. Alice's device does not re-key the chat
// meanwhile: the new epoch would leave the waiting message unreadable for good.
TEST_F(ChatIsolationTest, NoOwnReKeyWhileTheChatHoldsMessages) {
  startChatOfTwo("d1");
  await(devices["A1"].client->sync());

  postUnreadable("d1");
  const QJsonObject behind = send("B1", "d1", "behind the bad one");
  EXPECT_FALSE(syncReport("A1").isEmpty());
  ASSERT_FALSE(stored("A1", behind));

  EXPECT_ANY_THROW(await(devices["A1"].client->rotateSession("d1")));
  EXPECT_EQ(relay.epoch("d1"), 1);
  for (int i = 0; i < ChatCrypto::kQuarantineTries && !stored("A1", behind); ++i) syncReport("A1");
  EXPECT_TRUE(stored("A1", behind));
  await(devices["A1"].client->rotateSession("d1"));
  EXPECT_EQ(relay.epoch("d1"), 2);
}

// Alice's device re-keys the chat just as bob's bad message and a good one reach the log ahead of its
// commit. The good one was sealed in the old epoch: the commit is merged behind it, so it is still read.
TEST_F(ChatIsolationTest, AnOwnCommitPostedAsMessagesBeganToWaitIsMergedBehindThem) {
  startChatOfTwo("d1");
  await(devices["A1"].client->sync());

  relay.inject(Fault::HoldReply, "GET", "/e2ee/chats/d1");
  auto rekey = devices["A1"].client->rotateSession("d1");
  ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
  postUnreadable("d1");
  const QJsonObject behind = send("B1", "d1", "sealed before the re-key");
  ASSERT_TRUE(relay.releaseHeld());
  EXPECT_ANY_THROW(await(std::move(rekey))) << "the chat waits instead of merging ahead of its messages";
  ASSERT_EQ(relay.epoch("d1"), 2);

  for (int i = 0; i < ChatCrypto::kQuarantineTries + 1 && !stored("A1", behind); ++i) syncReport("A1");
  EXPECT_EQ(bodies("A1", {behind}), QStringList{"sealed before the re-key"});
  EXPECT_EQ(devices["A1"].client->group("d1").value("epoch"), QJsonValue(2.0));
  EXPECT_TRUE(devices["A1"].client->state().value("pendingCommits").toObject().isEmpty());
  EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty());
  EXPECT_EQ(bodies("B1", {send("A1", "d1", "in the new epoch")}), QStringList{"in the new epoch"});
  EXPECT_EQ(bodies("A1", {send("B1", "d1", "bob too")}), QStringList{"bob too"});
}

// Carol joins and leaves while bob's device is offline, so it never could check her device. The admin's
// commits that added and then removed her still bring it along: her device counts in the roster by its
// identity alone, and what it signed is set aside, since no key for it was ever verified here (after its
// tries: when it is read she still holds a role, and a server may only have left her out of a listing).
TEST_F(ChatIsolationTest, AMemberWhoJoinedAndLeftWhileOfflineDoesNotStrandTheDevice) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob"});
  EXPECT_EQ(bodies("B1", {send("A1", "g1", "before carol")}), QStringList{"before carol"});
  auto alice = backendOf("alice");
  const auto control = [&](const QString& action, const QJsonObject& data) {
    const QJsonObject packet{{"clientId", ChatCrypto::newId()},
                             {"action", action},
                             {"data", data},
                             {"previousVersion", relay.policy("g1").value("version")}};
    await(
        alice->call("/e2ee/chats/g1/controls", "POST", await(devices["A1"].client->envelope("control", "g1", packet))));
  };
  control("invite", QJsonObject{{"userIds", QJsonArray{"carol"}}});
  const QJsonObject joined = send("A1", "g1", "carol is in");
  ASSERT_EQ(bodies("C1", {joined}), QStringList{"carol is in"});
  const QJsonObject fromCarol = send("C1", "g1", "carol here");
  control("remove", QJsonObject{{"userId", "carol"}});
  const QJsonObject gone = send("A1", "g1", "carol is gone");
  ASSERT_EQ(relay.epoch("g1"), 3);

  for (int i = 0; i < ChatCrypto::kQuarantineTries; ++i) syncReport("B1");
  EXPECT_EQ(bodies("B1", {joined, fromCarol, gone}),
            (QStringList{"carol is in", "!" + ChatCrypto::kUndecryptableText, "carol is gone"}));
  const QJsonObject group = devices["B1"].client->group("g1");
  EXPECT_EQ(group.value("epoch"), QJsonValue(3.0));
  EXPECT_FALSE(group.contains("departed")) << "the commit that removed her device forgot it";
  EXPECT_TRUE(devices["B1"].client->state().value("heldEvents").toObject().isEmpty());
  EXPECT_EQ(bodies("A1", {send("B1", "g1", "bob is back")}), QStringList{"bob is back"});
}

// More of bob's messages wait behind a bad one than the chat keeps in the device state: the ones past the
// limit are read from the server's log again once the waiting ones have passed, none is given up.
TEST_F(ChatIsolationTest, MessagesPastTheWaitingLimitAreReadLaterNotLost) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("d1", {"alice", "bob"});
  relay.addChat("d2", {"alice", "carol"});
  EXPECT_EQ(bodies("B1", {send("A1", "d1", "start")}), QStringList{"start"});
  EXPECT_EQ(bodies("C1", {send("A1", "d2", "start")}), QStringList{"start"});
  await(devices["A1"].client->sync());
  devices["A1"].client->setHeldEventsLimit(2);

  postUnreadable("d1");
  QList<QJsonObject> fromBob;
  for (const QString text : {"one", "two", "three", "four"}) fromBob << send("B1", "d1", text);
  const QJsonObject fromCarol = send("C1", "d2", "carol is fine");

  EXPECT_FALSE(syncReport("A1").isEmpty());
  EXPECT_TRUE(stored("A1", fromCarol));
  for (int i = 0; i < ChatCrypto::kQuarantineTries + 1 && !stored("A1", fromBob.last()); ++i) syncReport("A1");
  EXPECT_EQ(bodies("A1", fromBob), (QStringList{"one", "two", "three", "four"}));
  EXPECT_EQ(devices["A1"].client->state().value("quarantined").toObject().size(), 1) << "only the bad one";
  EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty());
}

// An admin's device commits claiming a policy version far beyond every control the server took (a careless
// or hostile client). The records of that epoch wait only for controls the server holds: they are read,
// not held back until they are set aside; the members the policy names still judge them.
TEST_F(ChatIsolationTest, ACommitCannotClaimAPolicyVersionNoControlReaches) {
  startGroupOfThree("start");
  QJsonObject claimed = relay.policy("g1");
  claimed.insert("version", 1000000);
  await(devices["A1"].client->edit([&](QJsonObject& state) {
    QJsonObject groups = state.value("groups").toObject();
    QJsonObject group = groups.value("g1").toObject();
    group.insert("policy", claimed);
    groups.insert("g1", group);
    state.insert("groups", groups);
  }));
  relay.tamper = [&claimed](const QString& path, QJsonObject& body) {
    if (path == "/e2ee/chats/g1") body.insert("policy", claimed);
  };
  await(devices["A1"].client->prepare("g1", true));
  relay.tamper = nullptr;
  ASSERT_EQ(relay.epoch("g1"), 2);

  const QJsonObject community{{"id", "r1"}, {"kind", "announcement"}};
  const QJsonObject record =
      await(devices["C1"].client->send(
                "g1", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", "a record"}, {"community", community}}))
          .value("message")
          .toObject();
  EXPECT_EQ(syncReport("B1"), QString());
  EXPECT_EQ(bodies("B1", {record}), QStringList{"a record"});
  EXPECT_TRUE(devices["B1"].client->state().value("heldEvents").toObject().isEmpty());
  EXPECT_TRUE(devices["B1"].client->state().value("quarantined").toObject().isEmpty());
}

}  // namespace
}  // namespace veko::test
