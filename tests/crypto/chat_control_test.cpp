// Group administration through the relay: signed controls checked before signing, posted once, replayed
// on every device of every member until all hold the same policy; refused controls change nothing and
// never hold up the log.

#include "tests/crypto/chat_fixture.h"

#include "app/core/crypto/group_crypto_policy.h"

#include <QJsonDocument>

namespace veko::test {
namespace {

using Fault = E2eeRelay::Fault;

class ChatControlTest : public ChatTest {
 protected:
  QList<QJsonObject> postedControls(const QString& chatId) const {
    QList<QJsonObject> out;
    for (const TestRequest& request : relay.requests()) {
      if (request.method == "POST" && request.path() == "/e2ee/chats/" + chatId + "/controls") out << request.json();
    }
    return out;
  }
  static QString packetText(const QJsonObject& envelope) {
    return QString::fromUtf8(QByteArray::fromBase64(envelope.value("packet").toString().toLatin1()));
  }
  QJsonObject control(const QString& device, const QString& chatId, const QString& action, const QJsonObject& data) {
    return await(devices[device].client->control(chatId, action, data));
  }
  // Every named device synced and holding the relay's policy.
  void expectSamePolicy(const QString& chatId, const QStringList& names) {
    for (const QString& name : names) {
      await(devices[name].client->sync());
      EXPECT_TRUE(samePolicy(devices[name].client->group(chatId).value("policy").toObject(), relay.policy(chatId)))
          << name.toStdString() << ": "
          << canonicalPolicy(devices[name].client->group(chatId).value("policy").toObject()).toStdString() << " vs "
          << canonicalPolicy(relay.policy(chatId)).toStdString();
    }
  }
};

// The six actions by owner, admin, member and outsider, in one running group.
TEST_F(ChatControlTest, SixActionsEndInOnePolicyOnEveryDevice) {
  addDevice("A1", "alice");
  addDevice("A2", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  tokens.insert("dave", relay.addUser("dave"));
  addDevice("D1", "dave");
  tokens.insert("eve", relay.addUser("eve"));
  addDevice("E1", "eve");
  relay.addChat("g1", {"alice", "bob", "carol"});
  send("A1", "g1", "hello all");
  const QStringList everyone{"A1", "A2", "B1", "C1"};
  for (const QString& name : everyone) await(devices[name].client->sync());

  const struct {
    const char* device;
    const char* action;
    QJsonObject data;
    QString refusal;  // empty: accepted
  } steps[] = {
      {"B1", "invite", {{"userIds", QJsonArray{"dave"}}}, kGroupPolicyRefusedText},  // members may not invite yet
      {"A1", "role", {{"userId", "bob"}, {"role", "admin"}}, {}},
      {"B1", "silence", {{"userId", "carol"}, {"until", "2030-01-01T00:00:00Z"}}, {}},
      {"B1", "role", {{"userId", "carol"}, {"role", "admin"}}, kGroupPolicyRefusedText},  // only the owner
      {"C1", "remove", {{"userId", "bob"}}, kGroupPolicyRefusedText},
      {"A2", "permissions", {{"invite", true}, {"post", true}}, {}},
      {"C1", "invite", {{"userIds", QJsonArray{"dave"}}}, {}},
      {"A1", "owner", {{"userId", "bob"}}, {}},
      {"A2", "permissions", {{"invite", false}, {"post", true}}, kGroupPolicyRefusedText},  // no longer owner
      {"A1", "remove", {{"userId", "dave"}}, {}},                                           // an admin removes a member
      {"B1", "silence", {{"userId", "carol"}, {"until", ""}}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.device) + " " + step.action);
    const int posted = int(postedControls("g1").size());
    const qint64 version = qint64(relay.policy("g1").value("version").toDouble());
    if (step.refusal.isEmpty()) {
      const QJsonObject reply = control(step.device, "g1", step.action, step.data);
      EXPECT_EQ(reply.value("ok"), QJsonValue(true));
      EXPECT_EQ(relay.policy("g1").value("version").toDouble(), version + 1);
      // The sender's own device applied it through its sync before answering.
      EXPECT_TRUE(samePolicy(devices[step.device].client->group("g1").value("policy").toObject(), relay.policy("g1")));
      // The others follow while online: a device that misses a member's whole stay cannot pin the
      // devices the commits of that stay name.
      for (const QString& name : everyone) await(devices[name].client->sync());
    } else {
      expectRefusal([&] { control(step.device, "g1", step.action, step.data); }, step.refusal);
      EXPECT_EQ(postedControls("g1").size(), posted) << "refused before anything was posted";
    }
    EXPECT_TRUE(devices[step.device].client->state().value("pendingControls").toObject().isEmpty());
  }
  const QJsonObject policy = relay.policy("g1");
  EXPECT_EQ(policy.value("owner"), QJsonValue("bob"));
  EXPECT_EQ(policy.value("roles").toObject(), (QJsonObject{{"alice", "admin"}, {"bob", "owner"}, {"carol", "member"}}));
  EXPECT_EQ(policy.value("silenced").toObject(), QJsonObject());
  expectSamePolicy("g1", everyone);

  // The packet keeps its keys in the order peers expect.
  const QString text = packetText(postedControls("g1").last());
  EXPECT_TRUE(text.startsWith("{\"clientId\":\"")) << text.toStdString();
  EXPECT_TRUE(text.contains("\",\"action\":\"silence\",\"data\":{")) << text.toStdString();
  EXPECT_TRUE(text.endsWith(",\"previousVersion\":" + QString::number(policy.value("version").toInt() - 1) + "}"));

  // The outsider cannot even read the chat; leaving returns before any sync.
  try {
    control("E1", "g1", "invite", {{"userIds", QJsonArray{"eve"}}});
    ADD_FAILURE() << "an outsider's control was taken";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 403);
  }
  await(devices["C1"].client->sync());
  const QJsonValue carolBefore = devices["C1"].client->group("g1").value("policy").toObject().value("version");
  control("C1", "g1", "remove", {{"userId", "carol"}});
  EXPECT_EQ(devices["C1"].client->group("g1").value("policy").toObject().value("version"), carolBefore)
      << "no sync after leaving";
  EXPECT_FALSE(relay.members("g1").contains("carol"));
  expectSamePolicy("g1", {"A1", "A2", "B1"});
  const QJsonObject last = send("A2", "g1", "without carol");
  EXPECT_EQ(bodies("B1", {last}), QStringList{"without carol"});
}

// Settings become the "permissions" control over the policy this device verified, never over values the
// server hands out.
TEST_F(ChatControlTest, SettingsSignTheVerifiedPolicy) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("g1", {"alice", "bob"});
  send("A1", "g1", "start");
  await(devices["B1"].client->sync());
  // A server that reports other permissions than the group holds.
  relay.tamper = [](const QString& path, QJsonObject& reply) {
    if (path != "/e2ee/chats/g1" || !reply.value("policy").isObject()) return;
    QJsonObject policy = reply.value("policy").toObject();
    policy.insert("invite", true);
    policy.insert("post", false);
    reply.insert("policy", policy);
  };
  // The tampered listing is refused as unverified before anything is signed.
  expectRefusal(
      [&] {
        await(devices["A1"].client->settings("g1", QJsonObject{{"name", "x"}}));
      },
      ChatCrypto::kPolicyUnverifiedText);
  EXPECT_TRUE(postedControls("g1").isEmpty());
  relay.tamper = nullptr;

  const struct {
    QJsonObject change;
    QString data;  // the data text signed, in its key order
  } cases[] = {
      {{{"name", "project"}}, R"({"invite":false,"post":true,"name":"project"})"},
      {{{"type", "office"}}, R"({"invite":true,"post":true,"type":"office"})"},
      {{{"type", "club"}, {"name", "club"}}, R"({"invite":false,"post":true,"name":"club","type":"club"})"},
      {{{"type", "basic"}, {"permissions", QJsonObject{{"post", false}}}},
       R"({"invite":true,"post":false,"type":"basic"})"},
      {{{"permissions", QJsonObject{{"invite", false}}}}, R"({"invite":false,"post":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.toStdString());
    await(devices["A1"].client->settings("g1", c.change));
    const QString text = packetText(postedControls("g1").last());
    EXPECT_TRUE(text.contains("\"action\":\"permissions\",\"data\":" + c.data + ",\"previousVersion\":"))
        << text.toStdString();
  }
  EXPECT_EQ(relay.policy("g1").value("post"), QJsonValue(false));
  expectRefusal(
      [&] {
        await(devices["B1"].client->settings("g1", QJsonObject{{"type", "office"}}));
      },
      kGroupPolicyRefusedText);
  expectSamePolicy("g1", {"A1", "B1"});
}

// A post that did not get through stays pending for the next sync; a refused one is forgotten.
TEST_F(ChatControlTest, PendingUntilTheServerTakesOrRefusesIt) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("g1", {"alice", "bob"});
  send("A1", "g1", "start");
  await(devices["B1"].client->sync());
  const QJsonObject data{{"userId", "bob"}, {"role", "admin"}};

  relay.inject(Fault::Conflict, "POST", "/e2ee/chats/g1/controls");
  try {
    control("A1", "g1", "role", data);
    ADD_FAILURE() << "the refusal was not reported";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 409);
  }
  EXPECT_TRUE(devices["A1"].client->state().value("pendingControls").toObject().isEmpty());

  relay.inject(Fault::DropRequest, "POST", "/e2ee/chats/g1/controls");
  EXPECT_ANY_THROW(control("A1", "g1", "role", data));
  const QJsonValue pending = devices["A1"].client->state().value("pendingControls").toObject().value("g1");
  ASSERT_TRUE(pending.isObject());
  EXPECT_EQ(relay.policy("g1").value("version"), QJsonValue(1));
  await(devices["A1"].client->sync());
  EXPECT_TRUE(devices["A1"].client->state().value("pendingControls").toObject().isEmpty());
  EXPECT_EQ(postedControls("g1").last(), pending.toObject()) << "the recorded envelope itself was posted again";
  EXPECT_EQ(relay.policy("g1").value("roles").toObject().value("bob"), QJsonValue("admin"));
  expectSamePolicy("g1", {"A1", "B1"});
}

// Two devices race: the control made at the old version is refused by the server; one that a drifting
// server takes anyway, or that is slipped into the log, is passed over on every device at once, and its
// sender reports the failure instead of the post's success.
TEST_F(ChatControlTest, StaleControlsAreRefusedAndSkipped) {
  addDevice("A1", "alice");
  addDevice("A2", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob", "carol"});
  send("A1", "g1", "start");
  for (const QString name : {"A2", "B1", "C1"}) await(devices[name].client->sync());

  const auto race = [&](const QString& chatId) {
    relay.inject(Fault::HoldReply, "GET", "/e2ee/chats/" + chatId);
    auto late = devices["A2"].client->control(chatId, "role", QJsonObject{{"userId", "carol"}, {"role", "admin"}});
    EXPECT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
    control("A1", chatId, "role", {{"userId", "bob"}, {"role", "admin"}});
    relay.releaseHeld();
    return late;
  };
  try {
    await(race("g1"));
    ADD_FAILURE() << "a stale control was taken";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 409);
  }
  EXPECT_TRUE(devices["A2"].client->state().value("pendingControls").toObject().isEmpty());
  expectSamePolicy("g1", {"A1", "A2", "B1", "C1"});

  // The refused envelope slipped into every log: skipped at once, messages behind it are read.
  const QJsonObject stale = postedControls("g1").last();
  const QJsonObject packet = QJsonDocument::fromJson(packetText(stale).toUtf8()).object();
  QJsonObject event = stale;
  event.insert("chatId", "g1");
  event.insert("kind", "control");
  event.insert("clientId", packet.value("clientId"));
  for (const QString name : {"A1", "B1", "C1"}) relay.appendToLog(devices[name].client->deviceId().value_or(""), event);
  const QJsonObject behind = send("C1", "g1", "behind the stale control");
  for (const QString name : {"A1", "B1"}) {
    EXPECT_EQ(bodies(name, {behind}), QStringList{"behind the stale control"}) << name.toStdString();
    EXPECT_TRUE(devices[name].client->state().value("heldEvents").toObject().isEmpty());
    EXPECT_TRUE(devices[name].client->state().value("quarantined").toObject().isEmpty());
  }
  expectSamePolicy("g1", {"A1", "B1", "C1"});
  EXPECT_EQ(relay.policy("g1").value("roles").toObject().value("carol"), QJsonValue("member"));

  // A server that takes the stale control anyway: its sender's own replay refuses it.
  relay.addChat("g2", {"alice", "bob", "carol"});
  send("A1", "g2", "start");
  for (const QString name : {"A2", "B1", "C1"}) await(devices[name].client->sync());
  relay.acceptStaleControls = true;
  expectRefusal([&] { await(race("g2")); }, ChatCrypto::kControlVersionText);
  for (const QString name : {"A1", "A2", "B1", "C1"}) {
    await(devices[name].client->sync());
    EXPECT_EQ(devices[name].client->group("g2").value("policy").toObject().value("roles").toObject().value("carol"),
              QJsonValue("member"))
        << name.toStdString();
  }
}

// A revoked device's control is refused by the server, and skipped by every device that finds it in its
// log; a forbidden control slipped in is skipped alike.
TEST_F(ChatControlTest, RevokedAndForbiddenControlsChangeNothing) {
  addDevice("A1", "alice");
  addDevice("A2", "alice");
  addDevice("B1", "bob");
  relay.addChat("g1", {"alice", "bob"});
  send("A1", "g1", "start");
  await(devices["B1"].client->sync());
  await(devices["A2"].client->sync());
  await(devices["A1"].client->revokeDevice(devices["A2"].client->deviceId().value_or("")));
  send("A1", "g1", "without A2");

  EXPECT_ANY_THROW(control("A2", "g1", "role", {{"userId", "bob"}, {"role", "admin"}}));
  EXPECT_EQ(relay.policy("g1").value("version"), QJsonValue(1));

  const auto slip = [&](const QString& signer, const QJsonObject& data, const QString& action) {
    const QString clientId = ChatCrypto::newId();
    QJsonObject event = await(devices[signer].client->envelope(
        "control", "g1",
        QJsonObject{{"clientId", clientId}, {"action", action}, {"data", data}, {"previousVersion", 1}}));
    event.insert("chatId", "g1");
    event.insert("kind", "control");
    event.insert("clientId", clientId);
    for (const QString name : {"A1", "B1"}) relay.appendToLog(devices[name].client->deviceId().value_or(""), event);
  };
  slip("A2", {{"userId", "bob"}, {"role", "admin"}}, "role");  // signed by the revoked device
  slip("B1", {{"userId", "alice"}}, "remove");                 // a member removing the owner
  const QJsonObject behind = send("B1", "g1", "still here");
  for (const QString name : {"A1", "B1"}) {
    EXPECT_EQ(bodies(name, {behind}), QStringList{"still here"}) << name.toStdString();
    EXPECT_EQ(devices[name].client->group("g1").value("policy").toObject().value("version"), QJsonValue(1));
    EXPECT_TRUE(devices[name].client->state().value("heldEvents").toObject().isEmpty());
  }
  control("A1", "g1", "role", {{"userId", "bob"}, {"role", "admin"}});
  expectSamePolicy("g1", {"A1", "B1"});

  // Made at a version this device never saw: never applied; like any event that keeps failing, it is set
  // aside after a few tries.
  const QString clientId = ChatCrypto::newId();
  QJsonObject ahead = await(devices["B1"].client->envelope("control", "g1",
                                                           QJsonObject{{"clientId", clientId},
                                                                       {"action", "remove"},
                                                                       {"data", QJsonObject{{"userId", "bob"}}},
                                                                       {"previousVersion", 7}}));
  ahead.insert("chatId", "g1");
  ahead.insert("kind", "control");
  ahead.insert("clientId", clientId);
  relay.appendToLog(devices["A1"].client->deviceId().value_or(""), ahead);
  for (int attempt = 1; attempt < ChatCrypto::kQuarantineTries; ++attempt) {
    expectRefusal([&] { await(devices["A1"].client->sync()); }, ChatCrypto::kControlVersionText);
  }
  await(devices["A1"].client->sync());
  EXPECT_TRUE(samePolicy(devices["A1"].client->group("g1").value("policy").toObject(), relay.policy("g1")));
  EXPECT_TRUE(relay.policy("g1").value("roles").toObject().contains("bob"));
}

// Inviting only the user's own AI accounts into a chat whose group does not exist yet: a before-room
// control, no group built, and the roster widened by the sync that follows.
TEST_F(ChatControlTest, OwnedAiInviteBeforeTheRoom) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  tokens.insert("ai-1", relay.addUser("ai-1"));
  relay.addChat("g1", {"alice", "bob"});
  const QString scope = ChatStore::scope(server.url(), "alice");
  await(devices["A1"].store->saveSnapshot(scope, "members-intent:g1",
                                          QJsonObject{{"accounts", QJsonArray{"alice", "bob"}}}));
  await(devices["A1"].client->control("g1", "invite", QJsonObject{{"userIds", QJsonArray{"ai-1"}}}, true));
  EXPECT_EQ(relay.epoch("g1"), 0) << "no group was built";
  EXPECT_TRUE(devices["A1"].client->group("g1").isEmpty());
  EXPECT_TRUE(packetText(postedControls("g1").last()).contains("\"action\":\"invite\",\"beforeRoom\":true,\"data\":"));
  const auto intent = await(devices["A1"].store->snapshot(scope, "members-intent:g1"));
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->value("accounts").toArray(), (QJsonArray{"ai-1", "alice", "bob"}));

  // Bob is no owner: his invite is an ordinary control, refused by the policy before the room exists.
  expectRefusal(
      [&] {
        await(devices["B1"].client->control("g1", "invite", QJsonObject{{"userIds", QJsonArray{"ai-1"}}}, true));
      },
      ChatCrypto::kDirectoryNotReadyText);
}

// Alice demotes bob, an admin, whose device still holds a record sealed in the epoch of his old role: the
// demotion opens the next epoch at once, so the server refuses that record as of another epoch, and a
// server that relays it all the same finds no member that reads it under his old role or any other.
TEST_F(ChatControlTest, ARoleTakenAwayEndsWithTheEpoch) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob", "carol"});
  send("A1", "g1", "hello all");
  control("A1", "g1", "role", {{"userId", "bob"}, {"role", "admin"}});
  expectSamePolicy("g1", {"A1", "B1", "C1"});
  const qint64 epoch = relay.epoch("g1");
  const QJsonObject record = await(devices["B1"].client->forgeMessage(
      "g1", QJsonObject{{"body", "as an admin"}, {"community", QJsonObject{{"id", "r1"}, {"kind", "announcement"}}}}));

  control("A1", "g1", "role", {{"userId", "bob"}, {"role", "member"}});
  EXPECT_EQ(relay.epoch("g1"), epoch + 1) << "the demotion opened the next epoch";
  EXPECT_ANY_THROW(await(backendOf("bob")->call("/e2ee/chats/g1/messages", "POST", record)));

  const QString clientId = QJsonDocument::fromJson(QByteArray::fromBase64(record.value("packet").toString().toLatin1()))
                               .object()
                               .value("clientId")
                               .toString();
  QJsonObject event = record;
  event.insert("chatId", "g1");
  event.insert("kind", "message");
  event.insert("clientId", clientId);
  event.insert(
      "message",
      QJsonObject{{"id", "relayed"},
                  {"chatId", "g1"},
                  {"clientId", clientId},
                  {"senderId", "bob"},
                  {"encryption",
                   QJsonObject{{"ciphertext", QJsonDocument::fromJson(
                                                  QByteArray::fromBase64(record.value("packet").toString().toLatin1()))
                                                  .object()
                                                  .value("ciphertext")}}}});
  relay.appendToLog(id("C1"), event);
  // The group goes on in the new epoch for everyone, bob included; the relayed record is given up after
  // its tries like any message no member can open.
  const QJsonObject reply = send("B1", "g1", "bob as a member");
  for (int i = 0; i < ChatCrypto::kQuarantineTries; ++i) syncReport("C1");
  EXPECT_EQ(bodies("C1", {event.value("message").toObject(), reply}),
            (QStringList{"!" + ChatCrypto::kUndecryptableText, "bob as a member"}));
  expectSamePolicy("g1", {"A1", "B1", "C1"});
}

}  // namespace
}  // namespace veko::test
