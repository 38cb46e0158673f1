// Every device decides the same from the same log, whenever it reads it and whatever it happened to keep:
// a revocation whose place cannot be checked, a read that never ends, a group change set aside long ago,
// a welcome from an admin demoted since, an approval given before its approver was revoked, and controls
// a device had to drop. Each case stands beside the same story read in order.

#include "tests/crypto/chat_fixture.h"

#include <QRandomGenerator>
#include <QUrlQuery>

#include <limits>
#include <optional>

namespace veko::test {
namespace {

using Fault = E2eeRelay::Fault;

class ChatLogOrderTest : public ChatTest {
 protected:
  // A device `account` lists, certified by its own root (on `signer`'s device), under the id and key of
  // `device`: another account's copy of it.
  QJsonObject rootCopy(const QString& signer, const QString& account, const QString& device) {
    const QString key = relay.device(id(device)).value("publicKey").toString();
    const QString signature = await(
        devices[signer].client->signWithRoot(deviceCertificatePayload(account, id(device), key, "n-copy", "root")));
    return QJsonObject{{"id", id(device)}, {"label", "Linux"},     {"publicKey", key},      {"nonce", "n-copy"},
                       {"issuer", "root"}, {"status", "approved"}, {"signature", signature}};
  }
  // Lists `copy` among `userId`'s devices in every directory the server sends, while it is not empty: a
  // device another account lists under an id and key of its own choosing. With `first`, that account's
  // entry moves to the front (true) or the end (false) of the directory.
  static void listAmong(QJsonObject& body, const QString& userId, const QJsonObject& copy,
                        std::optional<bool> first = std::nullopt) {
    if (copy.isEmpty() || !body.contains("directory")) return;
    QJsonArray directory = body.value("directory").toArray();
    for (qsizetype i = 0; i < directory.size(); ++i) {
      QJsonObject entry = directory.at(i).toObject();
      if (entry.value("userId") != QJsonValue(userId)) continue;
      QJsonArray listed = entry.value("devices").toArray();
      listed.append(copy);
      entry.insert("devices", listed);
      if (!first) {
        directory.replace(i, entry);
        continue;
      }
      directory.removeAt(i);
      if (*first) {
        directory.prepend(entry);
      } else {
        directory.append(entry);
      }
      break;
    }
    body.insert("directory", directory);
  }

  // The client id inside an envelope's packet.
  static QString clientIdOf(const QJsonObject& envelope) {
    return QJsonDocument::fromJson(QByteArray::fromBase64(envelope.value("packet").toString().toLatin1()))
        .object()
        .value("clientId")
        .toString();
  }

  // A message `signer` makes in `chatId` and a dishonest server puts straight into `reader`'s log, past
  // the relay's own checks. Returns the row as the server would list it.
  QJsonObject slipMessage(const QString& signer, const QString& reader, const QString& chatId, const QString& body) {
    QJsonObject event = await(devices[signer].client->forgeMessage(chatId, body));
    const QString clientId = clientIdOf(event);
    const QString ciphertext =
        QJsonDocument::fromJson(QByteArray::fromBase64(event.value("packet").toString().toLatin1()))
            .object()
            .value("ciphertext")
            .toString();
    const QJsonObject row{{"id", "slipped-" + clientId},
                          {"chatId", chatId},
                          {"clientId", clientId},
                          {"senderId", devices[signer].user},
                          {"encryption", QJsonObject{{"ciphertext", ciphertext}}}};
    event.insert("chatId", chatId);
    event.insert("kind", "message");
    event.insert("clientId", clientId);
    event.insert("message", row);
    relay.appendToLog(id(reader), event);
    return row;
  }

  // A control `signer` signs at the chat's current policy, put straight into `reader`'s log.
  QString slipControl(const QString& signer, const QString& reader, const QString& chatId, const QString& action,
                      const QJsonObject& data) {
    const QJsonObject packet{{"clientId", ChatCrypto::newId()},
                             {"action", action},
                             {"data", data},
                             {"previousVersion", relay.policy(chatId).value("version")}};
    QJsonObject event = await(devices[signer].client->envelope("control", chatId, packet));
    event.insert("chatId", chatId);
    event.insert("kind", "control");
    event.insert("clientId", packet.value("clientId"));
    relay.appendToLog(id(reader), event);
    return packet.value("clientId").toString();
  }

  // Events of a chat this device never joins, put into `reader`'s log: they make it long and change nothing.
  void lengthenLog(const QString& reader, const QString& signer, int events) {
    for (int i = 0; i < events; ++i) {
      const QString clientId = ChatCrypto::newId();
      const QJsonObject packet{{"clientId", clientId}};
      relay.appendToLog(
          id(reader),
          QJsonObject{{"chatId", "elsewhere"},
                      {"kind", "message"},
                      {"deviceId", id(signer)},
                      {"packet", QString::fromLatin1(QJsonDocument(packet).toJson(QJsonDocument::Compact).toBase64())},
                      {"signature", "AAAA"},
                      {"clientId", clientId}});
    }
  }

  // Whether the device stored the server row as a decrypted message, without syncing again.
  bool stored(const QString& name, const QJsonObject& row) {
    const auto message =
        await(devices[name].store->message(ChatStore::scope(server.url(), devices[name].user),
                                           row.value("chatId").toString(), row.value("id").toString()));
    return message && message->value("decrypted") == QJsonValue(true);
  }

  int syncReads() const {
    int count = 0;
    for (const TestRequest& request : relay.requests()) count += request.path() == "/e2ee/sync" ? 1 : 0;
    return count;
  }

  void addAliceBobAndCarol() {
    addDevice("A1", "alice");
    addDevice("B1", "bob");
    addDevice("C1", "carol");
  }

  // Gives the events of a page of the log that `renumbered` names (by client id) the number it names;
  // whether there were any.
  static bool renumber(QJsonObject& page, const QMap<QString, double>& renumbered) {
    QJsonArray events = page.value("events").toArray();
    bool any = false;
    for (qsizetype i = 0; i < events.size(); ++i) {
      QJsonObject event = events.at(i).toObject();
      if (!renumbered.contains(event.value("clientId").toString())) continue;
      any = true;
      event.insert("sequence", renumbered.value(event.value("clientId").toString()));
      events.replace(i, event);
    }
    page.insert("events", events);
    return any;
  }

  // Runs `change` on every device a directory listing names.
  static void eachListedDevice(QJsonObject& listing, const std::function<void(QJsonObject&)>& change) {
    QJsonArray directory = listing.value("directory").toArray();
    for (qsizetype i = 0; i < directory.size(); ++i) {
      QJsonObject entry = directory.at(i).toObject();
      QJsonArray listed = entry.value("devices").toArray();
      for (qsizetype j = 0; j < listed.size(); ++j) {
        QJsonObject device = listed.at(j).toObject();
        change(device);
        listed.replace(j, device);
      }
      entry.insert("devices", listed);
      directory.replace(i, entry);
    }
    listing.insert("directory", directory);
  }

  // A chat of alice, bob and carol in which alice made carol an admin too, read by carol's device.
  void chatWithCarolAsAdmin(const QString& chatId) {
    relay.addChat(chatId, {"alice", "bob", "carol"});
    send("A1", chatId, "start");
    await(devices["A1"].client->control(chatId, "role", QJsonObject{{"userId", "carol"}, {"role", "admin"}}));
    ASSERT_EQ(syncReport("C1"), QString());
  }

  // A control `signer` signs at the chat's policy as the server has it (`packet` gives its action and data),
  // posted to the server as any control is.
  void postControl(const QString& signer, const QString& chatId, QJsonObject packet) {
    packet.insert("clientId", ChatCrypto::newId());
    packet.insert("previousVersion", relay.policy(chatId).value("version"));
    await(backendOf(devices[signer].user)
              ->call("/e2ee/chats/" + chatId + "/controls", "POST",
                     await(devices[signer].client->envelope("control", chatId, packet))));
  }

  // `welcomer` prepares the chat for the devices added since, and the server holds its read of the chat's
  // directory while `meanwhile` runs: what it logs comes before the welcome.
  void welcomeAfter(const QString& welcomer, const QString& chatId, const std::function<void()>& meanwhile) {
    relay.inject(Fault::HoldReply, "GET", "/e2ee/chats/" + chatId);
    auto welcome = devices[welcomer].client->prepare(chatId);
    ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
    meanwhile();
    ASSERT_TRUE(relay.releaseHeld());
    await(std::move(welcome));
  }

  // Unsigned controls of `count` chats named once each (`prefix` and a number), as a server may put into
  // `reader`'s log in `signer`'s name; `padding` makes each that much larger.
  void floodControls(const QString& reader, const QString& signer, const QString& prefix, int count,
                     const QString& padding = QString()) {
    for (int i = 0; i < count; ++i) {
      const QString clientId = ChatCrypto::newId();
      QJsonObject packet{{"clientId", clientId}, {"action", "permissions"}, {"previousVersion", 1}};
      if (!padding.isEmpty()) packet.insert("note", padding);
      relay.appendToLog(
          id(reader),
          QJsonObject{{"chatId", prefix + QString::number(i)},
                      {"kind", "control"},
                      {"deviceId", id(signer)},
                      {"packet", QString::fromLatin1(QJsonDocument(packet).toJson(QJsonDocument::Compact).toBase64())},
                      {"signature", "AAAA"},
                      {"clientId", clientId}});
    }
  }
};

// Stories that take tens of seconds of work each on an idle machine (hundreds of controls, thousands of
// chats, every order of a revocation): suites, and so runs of the suite, of their own, so that no one run
// of these tests lasts minutes.
class ChatLogCostTest : public ChatLogOrderTest {};
class ChatLogStoryTest : public ChatLogOrderTest {};

// Alice's laptop writes, and re-keys the chat to take in bob's new device; alice's phone and bob's device
// read it only late. Then alice revokes the lost laptop from her phone, and the phone's next send takes it
// out of the group. Whatever the server lists of the revocation (no place, as the server's plain listing has it;
// a place far beyond its log; the place it logged) and however it numbers what the laptop signs after
// (slipped below the revocation's place), every device reads what the laptop signed before, the phone
// follows the laptop's commit, and nothing the laptop signs after (a message, a control taking bob out)
// counts as alice's: not on bob's device, and not on the revoking phone, even with a page claiming its log
// reached a place named at 10^12.
TEST_F(ChatLogOrderTest, ARevokedDeviceIsJudgedByTheGroupsLogNotByTheServersNumbers) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  // Laptop id -> what the listing says of the place of its revocation (left out when undefined).
  QMap<QString, QJsonValue> places;
  // Client ids of what a laptop signed once revoked, and the number the server gives them in a log.
  QMap<QString, double> renumbered;
  double claimedHead = 0;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (path == "/e2ee/sync") {
      if (renumber(body, renumbered) && claimedHead > 0) body.insert("nextCursor", claimedHead);
      return;
    }
    if (!path.startsWith("/e2ee/chats/")) return;
    eachListedDevice(body, [&](QJsonObject& device) {
      const QString deviceId = device.value("id").toString();
      if (!places.contains(deviceId) || device.value("status") != QJsonValue("revoked")) return;
      if (places.value(deviceId).isUndefined()) {
        device.remove("revokedAt");
      } else {
        device.insert("revokedAt", places.value(deviceId));
      }
    });
  };
  const struct {
    const char* laptop;
    const char* bobsNewDevice;
    QJsonValue place;  // null: as the relay logged it
    bool renumber;     // what the laptop signs once revoked is numbered below its revocation's place
    const char* reader;
    bool claimHead;  // the page with it claims the log reached 10^12
  } cases[] = {{"L1", "B2", QJsonValue(QJsonValue::Undefined), false, "B1", false},
               {"L2", "B3", 1e12, false, "B1", false},
               {"L3", "B4", QJsonValue(), true, "B1", false},
               {"L4", "B5", QJsonValue(QJsonValue::Undefined), true, "A1", false},
               // Last: the claimed head moves the phone's cursor past anything logged after it.
               {"L5", "B6", 1e12, true, "A1", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.laptop);
    const QString chatId = QString("d%1").arg(++n);
    addDevice(c.laptop, "alice");
    relay.addChat(chatId, {"alice", "bob"});
    EXPECT_EQ(bodies("B1", {send("A1", chatId, "start")}), QStringList{"start"});
    const QJsonObject early = send(c.laptop, chatId, "read at once");
    EXPECT_EQ(bodies("B1", {early}), QStringList{"read at once"});
    const QJsonObject late = send(c.laptop, chatId, "read late");
    addDevice(c.bobsNewDevice, "bob");
    await(devices[c.laptop].client->prepare(chatId));
    ASSERT_TRUE(relay.members(chatId).contains("bob"));
    await(devices["A1"].client->revokeDevice(id(c.laptop)));
    if (!c.place.isNull()) places.insert(id(c.laptop), c.place);
    const QJsonObject without = send("A1", chatId, "without the laptop");
    ASSERT_FALSE(relay.log(id("B1")).isEmpty());
    const double revokedAt = relay.device(id(c.laptop)).value("revokedAt").toDouble();
    const QJsonObject slipped = slipMessage(c.laptop, c.reader, chatId, "signed once revoked");
    slipControl(c.laptop, c.reader, chatId, "remove", QJsonObject{{"userId", "bob"}});
    if (c.renumber) {
      for (const QJsonObject& event : relay.log(id(c.reader)).mid(relay.log(id(c.reader)).size() - 2)) {
        renumbered.insert(event.value("clientId").toString(), revokedAt - 1);
      }
    }
    claimedHead = c.claimHead ? 1e12 : 0;

    syncReport(c.reader);
    syncReport(c.reader);
    for (const QString name : {"B1", "A1", c.bobsNewDevice}) {
      SCOPED_TRACE(name.toStdString());
      if (name == c.reader && c.claimHead) continue;
      EXPECT_EQ(bodies(name, {without}), QStringList{"without the laptop"});
      if (name != c.bobsNewDevice) {
        EXPECT_EQ(bodies(name, {late}), QStringList{"read late"}) << "signed before the revocation";
      }
    }
    EXPECT_EQ(bodies("B1", {early}), QStringList{"read at once"});
    EXPECT_NE(bodies(c.reader, {slipped}), QStringList{"signed once revoked"});
    EXPECT_TRUE(devices[c.reader]
                    .client->group(chatId)
                    .value("policy")
                    .toObject()
                    .value("roles")
                    .toObject()
                    .value("bob")
                    .isString());
    if (c.claimHead) continue;
    const QJsonObject fromNewDevice = send(c.bobsNewDevice, chatId, "bob's new device");
    EXPECT_EQ(bodies("A1", {fromNewDevice}), QStringList{"bob's new device"});
  }
}

// A server that names an epoch bob's group has not reached and answers every read of his log with one
// more event and "more": his send reads a bounded number of pages, says the group is not ready yet, and
// the device's next operation runs. Once the server's log ends, the same send goes out.
TEST_F(ChatLogOrderTest, ASendStopsReadingALogThatNeverEnds) {
  startChatOfTwo("d1");
  bool endless = true;
  double next = 1e9;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (!endless) return;
    if (path == "/e2ee/chats/d1") body.insert("epoch", body.value("epoch").toDouble() + 1);
    if (path != "/e2ee/sync") return;
    const QJsonObject packet{{"clientId", "endless"}};
    QJsonArray events = body.value("events").toArray();
    events.append(
        QJsonObject{{"chatId", "elsewhere"},
                    {"kind", "message"},
                    {"deviceId", id("A1")},
                    {"packet", QString::fromLatin1(QJsonDocument(packet).toJson(QJsonDocument::Compact).toBase64())},
                    {"signature", "AAAA"},
                    {"clientId", "endless"},
                    {"sequence", ++next}});
    body.insert("events", events);
    body.insert("nextCursor", next);
    body.insert("hasMore", true);
    // Only so that a send without any bound ends too.
    if (next > 1e9 + 4000) endless = false;
  };
  const int before = syncReads();
  expectRefusal([&] { send("B1", "d1", "into the endless log"); }, ChatCrypto::kDirectoryNotReadyText);
  EXPECT_LE(syncReads() - before, (ChatProbe::kPrepareLogReads + 1) * ChatCrypto::kSyncPageLimit);
  EXPECT_TRUE(endless) << "the send read on until the server stopped";

  endless = false;
  const QJsonObject sent = send("B1", "d1", "once the log ends");
  EXPECT_EQ(bodies("A1", {sent}), QStringList{"once the log ends"});
}

// Bob's device set aside a group change the server never held, and his next send found the group at the
// server's epoch. Later alice re-keys the chat behind more events than one read of his log goes: his send
// reads on and goes out, as it does in the chat that never had anything set aside; no "restore".
TEST_F(ChatLogOrderTest, AChangeSetAsideLongAgoNeverTurnsALongLogIntoRestore) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  for (const QString chatId : {"d1", "d2"}) {
    SCOPED_TRACE(chatId.toStdString());
    const bool setAside = chatId == "d1";
    relay.addChat(chatId, {"alice", "bob"});
    EXPECT_EQ(bodies("B1", {send("A1", chatId, "start")}), QStringList{"start"});
    if (setAside) {
      QStringList roster{id("A1"), id("B1")};
      roster.sort();
      const QJsonObject packet{{"clientId", "never-held"},
                               {"expectedEpoch", double(relay.epoch(chatId))},
                               {"epoch", double(relay.epoch(chatId) + 1)},
                               {"devices", QJsonArray::fromStringList(roster)},
                               {"commit", "AAAA"},
                               {"policy", relay.policy(chatId)},
                               {"welcome", QJsonValue()},
                               {"welcomes", QJsonArray()}};
      QJsonObject commit = await(devices["A1"].client->envelope("commit", chatId, packet));
      commit.insert("chatId", chatId);
      commit.insert("kind", "commit");
      commit.insert("clientId", "never-held");
      relay.appendToLog(id("B1"), commit);
      for (int i = 0; i < ChatCrypto::kQuarantineTries; ++i) syncReport("B1");
      ASSERT_EQ(devices["B1"].client->state().value("quarantined").toObject().size(), 1);
      EXPECT_EQ(bodies("A1", {send("B1", chatId, "not behind")}), QStringList{"not behind"});
    }
    relay.pageSize = 1;
    lengthenLog("B1", "A1", ChatCrypto::kSyncPageLimit + 50);
    await(devices["A1"].client->rotateSession(chatId));
    const QJsonObject sent = send("B1", chatId, "after the long log");
    relay.pageSize = 100;
    EXPECT_EQ(bodies("A1", {sent}), QStringList{"after the long log"});
    EXPECT_EQ(syncReport("B1"), QString());
  }
}

// Carol, an admin, welcomes bob's new device B2; then alice, the owner, demotes her. B2 reads the welcome
// late: behind more of its log than one read goes, or after a control alice logged while carol's commit
// was on its way (kept by B2 before it had the group). Either way the welcome is judged by the policy at
// its place in the log: B2 joins, follows the demotion, reads and sends. Beside it, B2 reads the welcome
// before the demotion.
TEST_F(ChatLogOrderTest, AWelcomeFromAnAdminDemotedSinceIsJudgedAtItsPlace) {
  addAliceBobAndCarol();
  const struct {
    const char* chatId;
    const char* newDevice;
    bool inOrder, longLog, controlOnTheWay;
  } cases[] = {{"g1", "B2", true, false, false}, {"g2", "B3", false, true, false}, {"g3", "B4", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chatId);
    const QString chatId = c.chatId;
    ASSERT_NO_FATAL_FAILURE(chatWithCarolAsAdmin(chatId));
    const QString b2 = c.newDevice;
    addDevice(b2, "bob");
    const qint64 epoch = relay.epoch(chatId);
    if (c.controlOnTheWay) {
      ASSERT_NO_FATAL_FAILURE(welcomeAfter("C1", chatId, [&] {
        postControl("A1", chatId,
                    {{"action", "permissions"}, {"data", QJsonObject{{"invite", false}, {"post", true}}}});
      }));
    } else {
      await(devices["C1"].client->prepare(chatId));
    }
    ASSERT_EQ(relay.epoch(chatId), epoch + 1) << "carol's welcome was logged";
    if (c.inOrder) {
      EXPECT_EQ(syncReport(b2), QString());
    }
    if (c.longLog) {
      relay.pageSize = 1;
      lengthenLog(b2, "A1", ChatCrypto::kSyncPageLimit + 20);
    }
    await(devices["A1"].client->control(chatId, "role", QJsonObject{{"userId", "carol"}, {"role", "member"}}));
    for (int i = 0; i < 3; ++i) syncReport(b2);
    relay.pageSize = 100;

    EXPECT_EQ(devices[b2].client->group(chatId).value("policy"), QJsonValue(relay.policy(chatId)));
    const QJsonObject fromAlice = send("A1", chatId, "after the demotion");
    EXPECT_EQ(bodies(b2, {fromAlice}), QStringList{"after the demotion"});
    const QJsonObject fromB2 = send(b2, chatId, "from bob's new device");
    EXPECT_EQ(bodies("A1", {fromB2}), QStringList{"from bob's new device"});
    EXPECT_EQ(bodies("C1", {fromB2}), QStringList{"from bob's new device"});
  }
}

// Alice's laptop approved her phone, the phone approved her tablet, and the laptop then revoked the lost
// phone. Bob's device that listed alice's devices before the revocation and his new one that lists them
// only after decide alike: the tablet needs a new approval and is left out, and nothing else of alice's
// listing is: both read and send with alice's laptop. Alice's devices page names the tablet, and once
// the laptop renews its approval, every device takes it back.
TEST_F(ChatLogOrderTest, ADeviceApprovedByOneRevokedSinceIsLeftOutAloneOnEveryDevice) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("P", "alice");
  addDevice("T", "alice", nullptr, "P");
  relay.addChat("d1", {"alice", "bob"});
  const QJsonObject fromTablet = send("T", "d1", "from the tablet");
  EXPECT_EQ(bodies("B1", {fromTablet}), QStringList{"from the tablet"}) << "listed in order";
  await(devices["A1"].client->revokeDevice(id("P")));
  addDevice("B2", "bob");

  const QJsonObject fromLaptop = send("A1", "d1", "from the laptop");
  EXPECT_FALSE(devices["A1"].client->group("d1").value("devices").toArray().contains(id("T")));
  for (const QString name : {"B1", "B2"}) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(syncReport(name), QString());
    EXPECT_EQ(bodies(name, {fromLaptop}), QStringList{"from the laptop"});
    const QJsonObject reply = send(name, "d1", "bob answers");
    EXPECT_EQ(bodies("A1", {reply}), QStringList{"bob answers"});
    EXPECT_TRUE(devices[name].client->state().value("unvouched").toObject().contains(id("T")));
    EXPECT_FALSE(devices[name].client->group("d1").value("devices").toArray().contains(id("T")));
  }
  EXPECT_ANY_THROW(send("T", "d1", "the tablet unapproved")) << "the server takes nothing of it";

  bool named = false;
  for (const QJsonValue& device : await(devices["A1"].client->devices()).value("devices").toArray()) {
    if (device.toObject().value("id") == QJsonValue(id("T")))
      named = device.toObject().value("needsReapproval").toBool();
  }
  EXPECT_TRUE(named) << "the devices page names the tablet";
  await(devices["A1"].client->approveDevice(relay.device(id("T"))));
  const QJsonObject renewed = send("A1", "d1", "the tablet is back");
  EXPECT_TRUE(devices["A1"].client->group("d1").value("devices").toArray().contains(id("T")));
  for (const QString name : {"B1", "B2"}) {
    EXPECT_EQ(bodies(name, {renewed}), QStringList{"the tablet is back"}) << name.toStdString();
  }
}

// A server lists alice's revoked phone as if it had enrolled with the account root (issuer "root", nonce
// "initial"), which the phone's certificate does not say. The devices page reads the claim only as far as
// the certificate bears it: it names the tablet the phone approved, as every device's directory leaves
// the tablet out.
TEST_F(ChatLogOrderTest, ARevokedApproverListedAsHoldingTheRootCountsOnlyWhereItsCertificateSaysSo) {
  addDevice("A1", "alice");
  addDevice("P", "alice", nullptr, "A1");
  addDevice("T", "alice", nullptr, "P");
  await(devices["A1"].client->revokeDevice(id("P")));
  bool claim = false;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (!claim || !path.startsWith("/e2ee/devices")) return;
    QJsonArray listed = body.value("devices").toArray();
    for (qsizetype i = 0; i < listed.size(); ++i) {
      QJsonObject device = listed.at(i).toObject();
      if (device.value("id") != QJsonValue(id("P"))) continue;
      device.insert("issuer", "root");
      device.insert("nonce", "initial");
      listed.replace(i, device);
    }
    body.insert("devices", listed);
  };
  for (const bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "the server claims the phone held the root" : "listed as it is");
    claim = claimed;
    bool named = false;
    for (const QJsonValue& device : await(devices["A1"].client->devices()).value("devices").toArray()) {
      if (device.toObject().value("id") == QJsonValue(id("T")))
        named = device.toObject().value("needsReapproval").toBool();
    }
    EXPECT_TRUE(named) << "the devices page names the tablet";
  }
}

// Carol's controls in chats of her own flood what bob's new device B2 keeps before its welcomes, and the
// control alice logged while carol's welcome for B2 was on its way is dropped. B2 reads it again from the
// log: it joins at the chat's policy, reads and sends, as it does where nothing was dropped.
TEST_F(ChatLogOrderTest, AControlDroppedBeforeTheWelcomeIsReadAgainFromTheLog) {
  addAliceBobAndCarol();
  const struct {
    const char* chatId;
    const char* newDevice;
    bool flood;
    // Alice's control is itself larger than everything the device keeps aside.
    bool large;
  } cases[] = {{"g1", "B2", false, false}, {"g2", "B3", true, false}, {"g3", "B4", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chatId);
    const QString chatId = c.chatId;
    const QString newDevice = c.newDevice;
    ASSERT_NO_FATAL_FAILURE(chatWithCarolAsAdmin(chatId));
    addDevice(newDevice, "bob");
    ASSERT_NO_FATAL_FAILURE(welcomeAfter("C1", chatId, [&] {
      QJsonObject packet{{"action", "permissions"}, {"data", QJsonObject{{"invite", false}, {"post", true}}}};
      if (c.large) packet.insert("note", QString(1100 * 1024, QLatin1Char('x')));
      postControl("A1", chatId, packet);
      // Eleven large ones pass the device's budget by size.
      if (c.flood) floodControls(newDevice, "C1", "carol-", 11, QString(100 * 1024, QLatin1Char('x')));
    }));

    EXPECT_EQ(syncReport(newDevice), QString());
    EXPECT_EQ(devices[newDevice].client->group(chatId).value("policy"), QJsonValue(relay.policy(chatId)));
    const QJsonObject fromB = send(newDevice, chatId, "from bob's new device");
    EXPECT_EQ(bodies("A1", {fromB}), QStringList{"from bob's new device"});
    const QJsonObject fromA = send("A1", chatId, "alice answers");
    EXPECT_EQ(bodies(newDevice, {fromA}), QStringList{"alice answers"});
  }
}

// Unsigned controls in 2,100 chats the server names once flood what bob's new device keeps before its
// welcomes, and push out the control alice logged while carol's welcome into "kept" was on its way. That
// welcome reads the log again from the control's place, each page once over all its tries, restarts
// between them included, and joins at the chat's policy. The welcomes into chats that follow read nothing
// again: the flood's notes stay their own chats', and none has every welcome read from the flood's start.
// A place an earlier build folded every chat's notes into is read by the welcome it may stand for.
TEST_F(ChatLogCostTest, AFloodsDropNotesStayTheirChatsAndGoOnceTheirWelcomePassed) {
  addAliceBobAndCarol();
  const struct {
    const char* story;
    bool restarts;
    bool folded;  // the state holds a place an earlier build folded the notes into
  } rows[] = {{"read in one run", false, false},
              {"restarts between tries", true, false},
              {"a place folded by an earlier build", false, true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.story);
    ++n;
    const QString newDevice = QString("N%1").arg(n);
    const QString kept = QString("kept%1").arg(n);
    relay.pageSize = 100;
    // Bob's devices top up the key packages the welcomes of the rows before took.
    restart("B1");
    for (int before = 1; before < n; ++before) restart(QString("N%1").arg(before));
    ASSERT_NO_FATAL_FAILURE(chatWithCarolAsAdmin(kept));
    addDevice(newDevice, "bob");
    ASSERT_NO_FATAL_FAILURE(welcomeAfter("C1", kept, [&] {
      postControl("A1", kept, {{"action", "permissions"}, {"data", QJsonObject{{"invite", false}, {"post", true}}}});
      floodControls(newDevice, "B1", QString("named-once-%1-").arg(n), 2100);
    }));
    if (row.folded) {
      await(devices[newDevice].client->edit([](QJsonObject& state) { state.insert("earlyDroppedAll", 0.0); }));
    }

    // The log's pages the device reads (each request one page), and those that go back before `below`.
    const QString deviceQuery = "deviceId=" + id(newDevice) + "&";
    const auto pagesRead = [&](qsizetype from, double below) {
      int pages = 0;
      for (qsizetype i = from; i < relay.requests().size(); ++i) {
        const TestRequest& request = relay.requests().at(i);
        if (request.path() != "/e2ee/sync" || !request.query().startsWith(deviceQuery)) continue;
        pages += QUrlQuery(request.query()).queryItemValue("after").toDouble() < below ? 1 : 0;
      }
      return pages;
    };
    relay.pageSize = 7;
    const qsizetype logPages = (relay.log(id(newDevice)).size() + relay.pageSize - 1) / relay.pageSize;
    const qsizetype firstRequest = relay.requests().size();
    for (int i = 0; i < 8 && devices[newDevice].client->group(kept).isEmpty(); ++i) {
      if (row.restarts) restart(newDevice);
      syncReport(newDevice);
    }
    EXPECT_EQ(devices[newDevice].client->group(kept).value("policy"), QJsonValue(relay.policy(kept)));
    // Its own sync and one read again from the control's place; a page or two more for each try's ends.
    EXPECT_LE(pagesRead(firstRequest, std::numeric_limits<double>::max()), 2 * logPages + 16);

    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const QString later = QString("later%1-%2").arg(n).arg(i);
      relay.addChat(later, {"alice", "bob"});
      const double cursor = devices[newDevice].client->state().value("cursor").toDouble();
      const qsizetype before = relay.requests().size();
      const QJsonObject hello = send("A1", later, "hello");
      if (row.restarts) restart(newDevice);
      syncReport(newDevice);
      EXPECT_EQ(pagesRead(before, cursor), 0) << "pages read again for a welcome with nothing dropped";
      EXPECT_EQ(bodies(newDevice, {hello}), QStringList{"hello"});
    }
    // The chat's own note goes with its welcome; a place the notes were folded into stays for the flood's
    // chats, whose welcomes may yet come, and no welcome that is not behind its chat's policy reads it.
    EXPECT_FALSE(devices[newDevice].client->state().value("earlyDropped").toObject().contains(kept));
    const QJsonObject answer = send(newDevice, kept, "joined");
    EXPECT_EQ(bodies("A1", {answer}), QStringList{"joined"});
  }
}

// The server floods bob's new device with unsigned controls of chats it names once, as many as the device
// keeps before its welcomes, before alice's control logged while carol's welcome is on its way, and as many
// again after it. The control's drop note is the newest when the notes overflow, and the flood's come on
// both sides of it: the device still reads the control again at the welcome and joins at the chat's
// policy, as where the flood came after it alone.
TEST_F(ChatLogOrderTest, ADropNoteSurvivesAFloodOnEitherSideOfIt) {
  addAliceBobAndCarol();
  ASSERT_NO_FATAL_FAILURE(chatWithCarolAsAdmin("kept"));
  addDevice("N", "bob");
  ASSERT_NO_FATAL_FAILURE(welcomeAfter("C1", "kept", [&] {
    floodControls("N", "B1", "named-before-", ChatCrypto::kEarlyControlsTotal);
    postControl("A1", "kept", {{"action", "permissions"}, {"data", QJsonObject{{"invite", false}, {"post", true}}}});
    floodControls("N", "B1", "named-after-", ChatCrypto::kEarlyControlsTotal + 100);
  }));
  for (int i = 0; i < 4 && devices["N"].client->group("kept").isEmpty(); ++i) syncReport("N");
  EXPECT_EQ(devices["N"].client->group("kept").value("policy"), QJsonValue(relay.policy("kept")));
  const QJsonObject answer = send("N", "kept", "joined");
  EXPECT_EQ(bodies("A1", {answer}), QStringList{"joined"});
}

// As above, and alice's welcome of the new device into another chat comes between the flood and carol's
// welcome; the other chat's policy moved on after that welcome, so it reads the place the notes were
// folded into as well. That place still stands for the control of "kept" that the other welcome passed
// over: carol's welcome reads it again and the device joins "kept" at its policy. The folded place is never
// another chat's to clear.
TEST_F(ChatLogOrderTest, AFoldedDropNoteSurvivesAnotherChatsWelcome) {
  addAliceBobAndCarol();
  ASSERT_NO_FATAL_FAILURE(chatWithCarolAsAdmin("kept"));
  addDevice("N", "bob");
  relay.addChat("other", {"alice", "bob"});
  ASSERT_NO_FATAL_FAILURE(welcomeAfter("C1", "kept", [&] {
    floodControls("N", "B1", "named-before-", ChatCrypto::kEarlyControlsTotal);
    postControl("A1", "kept", {{"action", "permissions"}, {"data", QJsonObject{{"invite", false}, {"post", true}}}});
    floodControls("N", "B1", "named-after-", ChatCrypto::kEarlyControlsTotal + 100);
    send("A1", "other", "into the other chat");
  }));
  await(devices["A1"].client->control("other", "permissions", QJsonObject{{"invite", false}, {"post", true}}));
  for (int i = 0; i < 4 && devices["N"].client->group("kept").isEmpty(); ++i) syncReport("N");
  EXPECT_EQ(devices["N"].client->group("other").value("policy"), QJsonValue(relay.policy("other")));
  EXPECT_EQ(devices["N"].client->group("kept").value("policy"), QJsonValue(relay.policy("kept")));
  const QJsonObject answer = send("N", "kept", "joined");
  EXPECT_EQ(bodies("A1", {answer}), QStringList{"joined"});
}

// Alice changes the chat's permissions 150 or 300 times (more than a chat keeps before a welcome: a busy
// group) while carol's welcome for bob's new device is on its way, and the server logs them before the
// welcome in the order they were made or in the reverse. In the order made, the new device joins at the
// chat's policy however many there were, the ones past what a chat keeps included. Reversed by a server,
// it gets there as far as what a chat keeps can put back in order, and no further: the server could as
// well have held them back. The controls it looked at are counted: as many in either order, and twice as
// many controls cost no more than twice the work.
TEST_F(ChatLogCostTest, ControlsBeforeAWelcomeCostAlikeInEitherOrderAndGrowWithTheirCount) {
  addAliceBobAndCarol();
  QString reversedChat;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (path != "/e2ee/sync" || reversedChat.isEmpty()) return;
    // The chat's controls in the reverse order, each at the place of the one it swaps with.
    QJsonArray events = body.value("events").toArray();
    QList<qsizetype> places;
    for (qsizetype i = 0; i < events.size(); ++i) {
      const QJsonObject event = events.at(i).toObject();
      if (event.value("chatId") == QJsonValue(reversedChat) && event.value("kind") == QJsonValue("control")) {
        places << i;
      }
    }
    const QJsonArray before = events;
    for (qsizetype k = 0; k < places.size(); ++k) {
      QJsonObject event = before.at(places.at(places.size() - 1 - k)).toObject();
      event.insert("sequence", before.at(places.at(k)).toObject().value("sequence"));
      events.replace(places.at(k), event);
    }
    body.insert("events", events);
  };
  QMap<int, QMap<bool, qint64>> steps;  // count -> reversed -> controls looked at
  const struct {
    int count;
    bool reversed;
    bool reachesPolicy;
  } rows[] = {{150, false, true}, {150, true, true}, {300, false, true}, {300, true, false}};
  int n = 0;
  for (const auto& row : rows) {
    const int count = row.count;
    const bool reversed = row.reversed;
    {
      SCOPED_TRACE(QString("%1 controls%2").arg(count).arg(reversed ? ", reversed" : "").toStdString());
      ++n;
      const QString chatId = QString("o%1").arg(n);
      const QString newDevice = QString("N%1").arg(n);
      ASSERT_NO_FATAL_FAILURE(chatWithCarolAsAdmin(chatId));
      addDevice(newDevice, "bob");
      ASSERT_NO_FATAL_FAILURE(welcomeAfter("C1", chatId, [&] {
        for (int i = 0; i < count; ++i) {
          postControl("A1", chatId,
                      {{"action", "permissions"}, {"data", QJsonObject{{"invite", i % 2 == 1}, {"post", true}}}});
        }
      }));

      relay.pageSize = 5000;
      if (reversed) reversedChat = chatId;
      const qint64 before = devices[newDevice].client->earlyControlSteps();
      for (int i = 0; i < 3 && devices[newDevice].client->group(chatId).isEmpty(); ++i) syncReport(newDevice);
      steps[count][reversed] = devices[newDevice].client->earlyControlSteps() - before;
      reversedChat.clear();
      relay.pageSize = 100;
      const QJsonObject policy = devices[newDevice].client->group(chatId).value("policy").toObject();
      if (row.reachesPolicy) {
        EXPECT_EQ(policy, relay.policy(chatId));
      } else {
        EXPECT_GT(policy.value("version").toInteger(), count / 2) << "what a chat keeps put back in order";
        EXPECT_LT(policy.value("version").toInteger(), relay.policy(chatId).value("version").toInteger());
      }
      const QJsonObject fromA = send("A1", chatId, "alice writes");
      EXPECT_EQ(bodies(newDevice, {fromA}), QStringList{"alice writes"});
    }
  }
  for (const int count : {150, 300}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(steps[count][true], steps[count][false]);
    EXPECT_LE(steps[count][true], 2 * count);
  }
  EXPECT_LE(steps[300][true], 2 * steps[150][true] + 2);
}

// More of bob's messages wait behind a bad one than the chat keeps, so the rest are to be read again from
// the log; the server then answers every read with "more" and either nothing further or the same page of
// the chat's events again. Each sync still ends (the chat waits for the next one instead of reading the
// same pages for ever), and once the server's log moves again, every message is read.
TEST_F(ChatLogOrderTest, ARefillThatNeverGetsFurtherWaitsForTheNextSync) {
  for (const bool samePage : {false, true}) {
    SCOPED_TRACE(samePage ? "the same page again" : "nothing further");
    const QString chatId = samePage ? "d2" : "d1";
    if (samePage) {
      relay.addChat(chatId, {"alice", "bob"});
      send("A1", chatId, "start");
      syncReport("B1");
    } else {
      startChatOfTwo(chatId);
    }
    await(devices["A1"].client->sync());
    devices["A1"].client->setHeldEventsLimit(2);
    postUnreadable(chatId);
    QList<QJsonObject> fromBob;
    for (const QString text : {"one", "two", "three", "four"}) fromBob << send("B1", chatId, text);
    const QJsonObject page =
        await(backendOf("alice")->call("/e2ee/sync?deviceId=" + id("A1") + "&after=" +
                                       QString::number(devices["A1"].client->state().value("cursor").toDouble())));
    syncReport("A1");
    ASSERT_TRUE(
        devices["A1"].client->state().value("heldEvents").toObject().value(chatId).toObject().contains("resumeAt"));

    bool stuck = true;
    relay.tamper = [&](const QString& path, QJsonObject& body) {
      if (!stuck || path != "/e2ee/sync") return;
      if (samePage) {
        body = page;
        body.insert("hasMore", true);
        return;
      }
      const QJsonObject packet{{"clientId", "stuck"}};
      body = QJsonObject{
          {"events",
           QJsonArray{QJsonObject{
               {"chatId", "elsewhere"},
               {"kind", "message"},
               {"deviceId", id("B1")},
               {"packet", QString::fromLatin1(QJsonDocument(packet).toJson(QJsonDocument::Compact).toBase64())},
               {"signature", "AAAA"},
               {"clientId", "stuck"},
               {"sequence", 1}}}},
          {"nextCursor", 1},
          {"hasMore", true}};
    };
    for (int i = 0; i < ChatCrypto::kQuarantineTries + 1; ++i) syncReport("A1");
    stuck = false;
    relay.tamper = nullptr;
    for (int i = 0; i < 3 && !stored("A1", fromBob.last()); ++i) syncReport("A1");
    EXPECT_EQ(bodies("A1", fromBob), (QStringList{"one", "two", "three", "four"}));
  }
}

// One story per row, each in a chat of its own, read by devices at the moments the row says: a lost device
// (alice's laptop, or an account's first device revoked from the phone it approved, with the root or with
// its own key) writes and signs a control while
// alice's welcome for bob's new device is on its way; it is revoked, and alice's next send takes it out of
// the group; then a dishonest server slips in a message and a control the lost device signs after. Every
// reader ends in the chat's policy and epoch without the lost device, reads what it signed before,
// refuses what it signed after, and sends to the others. A new story or listing shape joins as a row.
// In a busy group the lost device logs more controls before the welcome than a chat keeps. Where carol
// lists a device of her own under the lost device's id and key, what the lost device signs is still
// alice's, before and after.
TEST_F(ChatLogStoryTest, EveryStoryOfARevokedDeviceEndsInOneStateOnEveryReader) {
  addAliceBobAndCarol();
  bool plain = false;                // listings that name no revokedAt
  QMap<QString, double> renumbered;  // client id -> the number the server gives it
  QJsonObject carolsCopy;            // a device carol lists under another account's device id and key
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (path == "/e2ee/sync") renumber(body, renumbered);
    listAmong(body, "carol", carolsCopy);
    if (!plain || !path.startsWith("/e2ee/")) return;
    eachListedDevice(body, [](QJsonObject& device) { device.remove("revokedAt"); });
  };
  enum class Reader { Late, Revoker, Offline };
  const struct {
    const char* story;
    Reader reader;
    bool firstDevice, plainListing, renumber, flood, restarts;
    int pageSize;
    // More controls the lost device logs before the welcome than a chat keeps before one (a hundred):
    // a busy group.
    int busy = 0;
    // The first device approved the phone with its own key (a server that takes approvals only from a
    // device); carol lists a device of hers under the lost device's id and key.
    bool approvedByDevice = false, sameIdElsewhere = false;
    // The lost device was approved by a device of alice's without the root, lost with it and revoked after it.
    bool approverLostToo = false;
    // The flood comes on both sides of the lost device's control, and alice's welcome of the new device into
    // another chat, whose policy moved on after it, is read before this chat's.
    bool otherWelcomeFirst = false;
    // The lost device signs at once after its revocation, before alice's next send; and the server puts its
    // control before the commit that took it out, in the page of the reader.
    bool atOnce = false, beforeRemoval = false;
  } rows[] = {
      {"a late reader", Reader::Late, false, false, false, false, false, 100},
      {"the revoker itself", Reader::Revoker, false, false, false, false, false, 100},
      {"a device offline across the revocation", Reader::Offline, false, false, false, false, false, 100},
      {"a listing without revokedAt", Reader::Late, false, true, false, false, false, 100},
      {"the lost device is the account's first", Reader::Late, true, false, false, false, false, 100},
      {"a server that renumbers", Reader::Late, false, false, true, false, false, 100},
      {"a control kept before its welcome, read a page at a time", Reader::Late, false, false, false, false, false, 1},
      {"a flood before a welcome", Reader::Late, false, false, false, true, false, 100},
      {"restarts between tries", Reader::Late, false, false, false, true, true, 7},
      {"a busy group before a welcome", Reader::Late, false, false, false, false, false, 100, 150},
      {"a busy group and a flood, restarts between tries", Reader::Late, false, false, false, true, true, 7, 150},
      {"the lost first device approved the revoker with its own key, read by the revoker", Reader::Revoker, true, false,
       false, false, false, 100, 0, true},
      {"the lost first device approved the revoker with its own key, read late", Reader::Late, true, false, false,
       false, false, 100, 0, true},
      {"another account lists a device under the lost device's id and key", Reader::Late, false, false, false, false,
       false, 100, 0, false, true},
      {"the lost device's approver is lost with it, read late", Reader::Late, false, false, false, false, false, 100, 0,
       false, false, true},
      {"a flood on both sides, another chat's welcome read first", Reader::Late, false, false, false, true, false, 100,
       0, false, false, false, true},
      {"the lost device signs at once after its revocation, read by a contact", Reader::Late, false, false, false,
       false, false, 100, 0, false, false, false, false, true},
      {"the lost device signs at once after its revocation, read by the revoker", Reader::Revoker, true, false, false,
       false, false, 100, 0, false, false, false, false, true},
      {"a reader offline across the removal, the lost device's control put before it", Reader::Offline, false, false,
       false, false, false, 100, 0, false, false, false, false, true, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.story);
    ++n;
    const QString chatId = QString("s%1").arg(n);
    const QString newDevice = QString("N%1").arg(n);
    // An account of its own for each first-device story, whose first device holds its root.
    const QString firstUser = QString("first%1").arg(n);
    QString lost = QString("L%1").arg(n);
    QString revoker = "A1";
    QStringList members{"alice", "bob", "carol"};
    if (row.firstDevice) {
      tokens.insert(firstUser, relay.addUser(firstUser));
      lost = QString("F%1").arg(n);
      revoker = QString("P%1").arg(n);
      addDevice(lost, firstUser);
      relay.rootApprovalsRefused = row.approvedByDevice;
      addDevice(revoker, firstUser);
      relay.rootApprovalsRefused = false;
      EXPECT_EQ(relay.device(id(revoker)).value("issuer"), QJsonValue(row.approvedByDevice ? id(lost) : "root"));
      members << firstUser;
    } else {
      if (row.approverLostToo) addDevice(lost + "-approver", "alice", nullptr, "A1");
      addDevice(lost, "alice", nullptr, row.approverLostToo ? lost + "-approver" : QString());
    }
    const QString reader = row.reader == Reader::Revoker ? revoker : QString("C1");
    if (row.sameIdElsewhere) {
      carolsCopy = rootCopy("C1", "carol", lost);
    }
    plain = row.plainListing;
    relay.addChat(chatId, members);
    const QJsonObject start = send("A1", chatId, "start");
    if (row.firstDevice) {
      await(devices["A1"].client->control(chatId, "role", QJsonObject{{"userId", firstUser}, {"role", "admin"}}));
    }
    if (row.reader == Reader::Offline) syncReport(reader);
    const QJsonObject before = send(lost, chatId, "from the lost device");
    if (row.reader == Reader::Offline) syncReport(reader);

    // Alice's welcome for bob's new device is held while the lost device lifts carol's silence.
    addDevice(newDevice, "bob");
    syncReport("A1");
    const QString otherChat = QString("other%1").arg(n);
    if (row.otherWelcomeFirst) relay.addChat(otherChat, {"carol", "bob"});
    ASSERT_NO_FATAL_FAILURE(welcomeAfter("A1", chatId, [&] {
      if (row.otherWelcomeFirst) {
        floodControls(newDevice, "B1", QString("named-before-%1-").arg(n), ChatCrypto::kEarlyControlsTotal);
      }
      postControl(lost, chatId, {{"action", "silence"}, {"data", QJsonObject{{"userId", "carol"}, {"until", ""}}}});
      for (int i = 0; i < row.busy; ++i) {
        postControl(lost, chatId,
                    {{"action", "permissions"}, {"data", QJsonObject{{"invite", i % 2 == 1}, {"post", true}}}});
      }
      // Controls of chats named once, unsigned, more than the device keeps before its welcomes.
      if (row.flood) {
        floodControls(newDevice, "B1", QString("named-once-%1-").arg(n), ChatCrypto::kEarlyControlsTotal + 1100);
      }
      if (row.otherWelcomeFirst) send("C1", otherChat, "into another chat");
    }));
    if (row.otherWelcomeFirst) {
      await(devices["C1"].client->control(otherChat, "permissions", QJsonObject{{"invite", false}, {"post", true}}));
    }

    await(devices[revoker].client->revokeDevice(id(lost)));
    if (row.approverLostToo) await(devices[revoker].client->revokeDevice(id(lost + "-approver")));
    QJsonObject without;
    if (!row.atOnce) without = send("A1", chatId, "without the lost device");
    EXPECT_FALSE(relay.device(id(lost)).isEmpty());
    const double revokedAt = relay.device(id(lost)).value("revokedAt").toDouble();
    const QJsonObject slipped = slipMessage(lost, reader, chatId, "signed once revoked");
    const QString control = slipControl(lost, reader, chatId, "remove", QJsonObject{{"userId", "bob"}});
    if (row.beforeRemoval) {
      QString removal;
      for (const QJsonObject& event : relay.log(id(reader))) {
        if (event.value("chatId") == QJsonValue(chatId) && event.value("kind") == QJsonValue("commit")) {
          removal = event.value("clientId").toString();
        }
      }
      relay.moveInLog(id(reader), control, removal);
    }
    if (row.atOnce) without = send("A1", chatId, "without the lost device");
    if (row.renumber) {
      for (const QJsonObject& event : relay.log(id(reader)).mid(relay.log(id(reader)).size() - 2)) {
        renumbered.insert(event.value("clientId").toString(), revokedAt - 1);
      }
    }

    const QStringList readers{reader, newDevice, "B1"};
    for (int i = 0; i < (row.restarts ? 8 : 3); ++i) {
      for (const QString& name : readers) {
        relay.pageSize = row.pageSize;
        if (row.restarts) restart(name);
        syncReport(name);
      }
    }
    relay.pageSize = 100;
    for (const QString& name : readers) {
      SCOPED_TRACE(name.toStdString());
      EXPECT_EQ(devices[name].client->group(chatId).value("policy"), QJsonValue(relay.policy(chatId)));
      EXPECT_EQ(devices[name].client->group(chatId).value("epoch"), QJsonValue(double(relay.epoch(chatId))));
      EXPECT_FALSE(devices[name].client->group(chatId).value("devices").toArray().contains(id(lost)));
      if (name != newDevice) {
        EXPECT_EQ(bodies(name, {start, before}), (QStringList{"start", "from the lost device"}));
      }
      EXPECT_EQ(bodies(name, {without}), QStringList{"without the lost device"});
      EXPECT_NE(bodies(name, {slipped}), QStringList{"signed once revoked"});
      const QJsonObject sent = send(name, chatId, "from " + name);
      for (const QString& other : QStringList{"A1", "B1", "C1", newDevice}) {
        if (other == name) continue;
        EXPECT_EQ(bodies(other, {sent}), QStringList{"from " + name}) << other.toStdString();
      }
    }
    renumbered.clear();
    carolsCopy = QJsonObject();
  }
}

// One story per row, each in a chat of its own made by the laptop of an account of its own (the chat's
// owner): the laptop is lost, and the owner's phone revokes it. The laptop was the owner's only device in
// the chat, or the phone was in it too; bob (and carol) are members without a role. Whoever of the members
// holds the revocation takes the laptop out (the revoking phone at once; else a member's next send, which
// welcomes the phone too), and nothing the laptop signs after that counts: not a message, not a control
// taking bob out, not even where a server puts that control before the removal in the page of a reader who
// was offline across it. Every member ends at the server's epoch and policy, without the laptop, and writes
// to every other. A server that takes commits from admins only refuses the member's commit, and the member's
// send says it waits for an admin, as it did.
TEST_F(ChatLogStoryTest, EveryStoryOfALostDeviceTakesItOutOfTheChatAndLeavesEveryMemberWriting) {
  addAliceBobAndCarol();
  const struct {
    const char* story;
    bool group;            // bob and carol are members, else bob alone
    bool phoneInChat;      // the phone was welcomed before the loss
    const char* remover;   // the member whose send takes the laptop out; none: the revoking phone
    bool offline = false;  // carol reads only at the end, the laptop's later control before the removal
    bool refused = false;  // the server first refuses a commit from a member without a role
  } rows[] = {
      {"the chat the lost device started alone, and its contact writes", false, false, "B1"},
      {"a group whose only admin device is lost, and a third member writes", true, false, "C1"},
      {"the revoker's own device takes the lost one out", true, true, nullptr},
      {"a contact in a chat the revoker is in too", false, true, nullptr},
      {"a reader offline across the removal", true, false, "B1", true},
      {"a server that takes commits from admins only, then one that takes them", true, false, "B1", false, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.story);
    ++n;
    const QString chatId = QString("lost%1").arg(n);
    const QString owner = QString("owner%1").arg(n);
    const QString laptop = QString("L%1").arg(n);
    const QString phone = QString("P%1").arg(n);
    tokens.insert(owner, relay.addUser(owner));
    addDevice(laptop, owner);
    if (row.phoneInChat) addDevice(phone, owner);
    QStringList members{owner, "bob"};
    if (row.group) members << "carol";
    relay.addChat(chatId, members);
    const QJsonObject start = send(laptop, chatId, "start");
    if (!row.phoneInChat) addDevice(phone, owner);
    const QJsonObject before = send(laptop, chatId, "from the laptop");
    QStringList readers{"B1"};
    if (row.group) readers << "C1";
    if (row.phoneInChat) readers << phone;
    for (const QString& name : readers) syncReport(name);

    await(devices[phone].client->revokeDevice(id(laptop)));
    QList<QJsonObject> written;
    if (row.remover) {
      if (row.refused) {
        relay.memberCommitsRefused = true;
        try {
          send(row.remover, chatId, "refused");
          ADD_FAILURE() << "a commit the server refuses";
        } catch (const ApiException& e) {
          EXPECT_EQ(e.message(), ChatCrypto::kAdminMustUpdateText);
        }
        relay.memberCommitsRefused = false;
      }
      try {
        written << send(row.remover, chatId, "the laptop is out");
      } catch (const ApiException& e) {
        ADD_FAILURE() << "the member's send: " << e.message().toStdString();
      }
    }
    if (!readers.contains(phone)) readers << phone;
    QList<QJsonObject> slipped;
    for (const QString& name : readers) {
      slipped << slipMessage(laptop, name, chatId, "signed once revoked");
      const QString control = slipControl(laptop, name, chatId, "remove", QJsonObject{{"userId", "bob"}});
      if (row.offline && name == "C1") {
        QString removal;
        for (const QJsonObject& event : relay.log(id(name))) {
          if (event.value("chatId") == QJsonValue(chatId) && event.value("kind") == QJsonValue("commit")) {
            removal = event.value("clientId").toString();
          }
        }
        relay.moveInLog(id(name), control, removal);
      }
    }
    for (int i = 0; i < 3; ++i) {
      for (const QString& name : readers) syncReport(name);
    }
    for (const QString& name : readers) {
      SCOPED_TRACE(name.toStdString());
      const QJsonObject group = devices[name].client->group(chatId);
      EXPECT_EQ(group.value("policy"), QJsonValue(relay.policy(chatId)));
      EXPECT_EQ(group.value("epoch"), QJsonValue(double(relay.epoch(chatId))));
      EXPECT_FALSE(group.value("devices").toArray().contains(id(laptop)));
      EXPECT_TRUE(group.value("devices").toArray().contains(id(phone)));
      if (name != phone || row.phoneInChat) {
        EXPECT_EQ(bodies(name, {start, before}), (QStringList{"start", "from the laptop"}));
      }
      for (const QJsonObject& message : slipped) EXPECT_NE(bodies(name, {message}), QStringList{"signed once revoked"});
    }
    for (const QString& name : readers) {
      QJsonObject sent;
      try {
        sent = send(name, chatId, "from " + name);
      } catch (const ApiException& e) {
        ADD_FAILURE() << name.toStdString() << " cannot write: " << e.message().toStdString();
        continue;
      }
      for (const QString& other : readers) {
        if (other == name) continue;
        EXPECT_EQ(bodies(other, {sent}), QStringList{"from " + name}) << other.toStdString();
      }
    }
  }
}

// Carol lists, certified by her own root, a device under the id and key of alice's device that welcomes
// bob's new one. The new device holds no group yet when it checks the welcome, so the engine cannot name
// the member; the key alone verifies for both accounts. The welcome is still alice's (only her device can
// sign with that key), and the new device joins and reads alice's messages, in whatever order the server
// lists the two accounts.
TEST_F(ChatLogOrderTest, AWelcomeFromADeviceWhoseKeyAnotherAccountCopiedStillJoins) {
  addAliceBobAndCarol();
  bool carolFirst = false;
  QJsonObject carolsCopy;
  relay.tamper = [&](const QString&, QJsonObject& body) { listAmong(body, "carol", carolsCopy, carolFirst); };
  const QString key = relay.device(id("A1")).value("publicKey").toString();
  const struct {
    const char* name;
    bool carolFirst, carolAdmin;
  } cases[] = {{"carol listed last", false, false},
               {"carol listed first", true, false},
               {"carol an admin too, so the engine names the sender", true, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    carolFirst = c.carolFirst;
    const QString chatId = QString("copy%1").arg(++n);
    const QString newDevice = QString("B%1").arg(n + 1);
    carolsCopy = QJsonObject();
    relay.addChat(chatId, {"alice", "bob", "carol"});
    send("A1", chatId, "start");
    if (c.carolAdmin) {
      await(devices["A1"].client->control(chatId, "role", QJsonObject{{"userId", "carol"}, {"role", "admin"}}));
    }
    carolsCopy = rootCopy("C1", "carol", "A1");
    const qint64 epoch = relay.epoch(chatId);
    addDevice(newDevice, "bob");
    EXPECT_EQ(syncReport("A1"), QString());
    await(devices["A1"].client->prepare(chatId));
    ASSERT_EQ(relay.epoch(chatId), epoch + 1) << "alice's device welcomed bob's new one";
    const QJsonObject after = send("A1", chatId, "after the welcome");
    for (int i = 0; i < 3; ++i) syncReport(newDevice);
    EXPECT_EQ(devices[newDevice].client->group(chatId).value("epoch"), QJsonValue(double(relay.epoch(chatId))));
    EXPECT_EQ(bodies(newDevice, {after}), QStringList{"after the welcome"});
    const QJsonObject reply = send(newDevice, chatId, "from bob's new device");
    EXPECT_EQ(bodies("A1", {reply}), QStringList{"from bob's new device"});
  }
}

// Bob lists, certified by his own root, a device under the id and key of alice's. Alice's invite made
// before the chat's group exists is still hers (only her device signs with that key), and it widens her
// confirmed roster as it does where nothing is copied.
TEST_F(ChatLogOrderTest, AnInviteBeforeTheRoomFromADeviceWhoseKeyAnotherAccountCopiedCounts) {
  addAliceBobAndCarol();
  const QJsonObject bobsCopy = rootCopy("B1", "bob", "A1");
  relay.tamper = [&](const QString&, QJsonObject& body) { listAmong(body, "bob", bobsCopy); };
  relay.addChat("g3", {"alice", "bob"});
  const QString aliceScope = ChatStore::scope(server.url(), "alice");
  await(devices["A1"].store->saveSnapshot(aliceScope, "members-intent:g3",
                                          QJsonObject{{"accounts", QJsonArray{"alice", "bob"}}}));
  const QJsonObject packet{{"clientId", "i-1"},
                           {"beforeRoom", true},
                           {"action", "invite"},
                           {"data", QJsonObject{{"userIds", QJsonArray{"carol"}}}},
                           {"previousVersion", relay.policy("g3").value("version")}};
  await(backendOf("alice")->call("/e2ee/chats/g3/controls", "POST",
                                 await(devices["A1"].client->envelope("control", "g3", packet))));
  EXPECT_EQ(syncReport("A1"), QString());
  const auto intent = await(devices["A1"].store->snapshot(aliceScope, "members-intent:g3"));
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->value("accounts").toArray(), (QJsonArray{"alice", "bob", "carol"}));
}

// Invites made before a chat's group exists widen the roster the chat's maker confirmed, on the device that
// made the chat. Alice revokes her laptop and then makes a chat with bob; a server that adds carol to it and
// holds the laptop's key slips in the laptop's invite of carol: it widens nothing, and alice's send refuses
// the roster the server lists. Her own device's invite brings in only her own AI accounts, as she makes such
// invites; one naming anyone else widens nothing either.
TEST_F(ChatLogOrderTest, AnInviteBeforeTheRoomWidensTheRosterOnlyFromATrustedDeviceWithOwnAiAccounts) {
  addAliceBobAndCarol();
  addDevice("L", "alice");
  await(devices["A1"].client->revokeDevice(id("L")));
  devices["A1"].client->setOwnedAiAccounts([](const QString& id) { return id == "alice-ai"; });
  const QString aliceScope = ChatStore::scope(server.url(), "alice");
  const struct {
    const char* story;
    const char* signer;
    const char* invited;
    bool widens;
  } rows[] = {
      {"the revoked laptop invites carol", "L", "carol", false},
      {"alice's device invites carol", "A1", "carol", false},
      {"alice's device invites her own AI account", "A1", "alice-ai", true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.story);
    const QString chatId = QString("before%1").arg(++n);
    relay.addChat(chatId, {"alice", "bob", row.invited});
    await(devices["A1"].store->saveSnapshot(aliceScope, "members-intent:" + chatId,
                                            QJsonObject{{"accounts", QJsonArray{"alice", "bob"}}}));
    const QJsonObject packet{{"clientId", ChatCrypto::newId()},
                             {"beforeRoom", true},
                             {"action", "invite"},
                             {"data", QJsonObject{{"userIds", QJsonArray{row.invited}}}},
                             {"previousVersion", relay.policy(chatId).value("version")}};
    QJsonObject event = await(devices[row.signer].client->envelope("control", chatId, packet));
    event.insert("chatId", chatId);
    event.insert("kind", "control");
    event.insert("clientId", packet.value("clientId"));
    relay.appendToLog(id("A1"), event);
    syncReport("A1");
    const auto intent = await(devices["A1"].store->snapshot(aliceScope, "members-intent:" + chatId));
    ASSERT_TRUE(intent.has_value());
    QJsonArray expected{"alice", "bob"};
    if (row.widens) expected = QJsonArray{"alice", "alice-ai", "bob"};
    EXPECT_EQ(intent->value("accounts").toArray(), expected);
    if (QString(row.invited) == "carol") {
      expectRefusal([&] { send("A1", chatId, "to bob"); }, ChatCrypto::kMembersUnconfirmedText);
      EXPECT_TRUE(devices["C1"].client->group(chatId).isEmpty());
    }
  }
}

// Carol lists a device under the id and key of a device in a group. Every event from that id is signed
// by a key two accounts name, so the engine's identity of the group's member decides whose it is: that
// identity is read once for the epoch, not out of a member list for each event, on the reading device
// and on the sending one, whatever the group's size. Where the copied device is revoked too (the group
// has not taken it out yet), each event asks twice, once for its signer and once whether it was taken out,
// and that also reads the group's roster once for the epoch.
TEST_F(ChatLogOrderTest, EventsFromACopiedIdReadNoMemberListEachAtAnyGroupSize) {
  addAliceBobAndCarol();
  QJsonObject carolsCopy;
  relay.tamper = [&](const QString&, QJsonObject& body) { listAmong(body, "carol", carolsCopy); };
  const struct {
    int size;
    bool revoked;
  } rows[] = {{20, false}, {20, true}, {200, false}, {200, true}};
  constexpr int kEvents = 8;
  int extra = 0;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.size << " devices" << (row.revoked ? ", the copied one revoked" : ""));
    const QString chatId = QString("wide%1").arg(++n);
    const QString signer = QString("L%1").arg(n);
    carolsCopy = QJsonObject();
    addDevice(signer, "alice");
    QStringList members{"alice", "bob", "carol"};
    // Alice's devices not revoked by an earlier row, bob's and carol's, and accounts of one device each.
    qsizetype devicesOfTheGroup = 2;
    for (const QJsonObject& device : relay.devicesOf("alice")) {
      if (device.value("status") == QJsonValue("approved")) ++devicesOfTheGroup;
    }
    for (int i = 1; devicesOfTheGroup < row.size; ++i, ++devicesOfTheGroup) {
      const QString user = QString("m%1").arg(i);
      if (i > extra) {
        tokens.insert(user, relay.addUser(user));
        addDevice(QString("M%1").arg(i), user);
        extra = i;
      }
      members << user;
    }
    relay.addChat(chatId, members);
    const QJsonObject start = send("A1", chatId, "start");
    EXPECT_EQ(syncReport(signer), QString());
    EXPECT_EQ(bodies("B1", {start}), QStringList{"start"});
    EXPECT_EQ(devices["B1"].client->group(chatId).value("devices").toArray().size(), row.size);

    carolsCopy = rootCopy("C1", "carol", signer);
    // Revoked from an installation of alice's that is not in the chat: the device stays in the group until a
    // member holding the revocation takes it out.
    if (row.revoked) {
      const QString revoker = QString("R%1").arg(n);
      addDevice(revoker, "alice");
      await(devices[revoker].client->revokeDevice(id(signer)));
    }
    const qint64 senderBefore = devices[signer].client->memberIdentitiesRead();
    const qint64 readerBefore = devices["B1"].client->memberIdentitiesRead();
    const qint64 rosterBefore = devices["B1"].client->rosterDevicesRead();
    QList<QJsonObject> sent;
    QStringList expected;
    for (int i = 0; i < kEvents; ++i) {
      const QString body = QString("event %1").arg(i);
      // A revoked device's message reaches the log only through a server that lets it pass.
      sent << (row.revoked ? slipMessage(signer, "B1", chatId, body) : send(signer, chatId, body));
      expected << body;
    }
    EXPECT_EQ(syncReport("B1"), QString());
    EXPECT_EQ(bodies("B1", sent), expected);
    // At most one member list of the epoch, however many events; where the device is revoked, bob's sync
    // then takes it out, which opens one epoch more.
    const int epochs = row.revoked ? 2 : 1;
    EXPECT_LE(devices["B1"].client->memberIdentitiesRead() - readerBefore, epochs * row.size);
    EXPECT_LE(devices[signer].client->memberIdentitiesRead() - senderBefore, row.size);
    // Whether the revoked device was taken out yet is read off the epoch's roster, once; the first look for
    // revoked devices in bob's groups reads each other chat's roster once too (one earlier chat of 20 here).
    EXPECT_LE(devices["B1"].client->rosterDevicesRead() - rosterBefore, epochs * row.size + (row.revoked ? 20 : 0));
    if (row.revoked) {
      EXPECT_FALSE(devices["B1"].client->group(chatId).value("devices").toArray().contains(id(signer)));
    }
  }
}

// Mallory signs, with her own trusted device, a revocation of a device id that is alice's laptop, and a
// dishonest server lists it under mallory in her chat with carol. A revocation speaks only for the account
// whose device signed it: carol goes on reading alice's laptop and writing to it in their chat, as she did
// before she listed mallory's chat, and the laptop is no revoked device of alice's on carol's device.
TEST_F(ChatLogOrderTest, ARevocationSignedInAnotherAccountRevokesNothingOfThisOne) {
  addDevice("A1", "alice");
  addDevice("C1", "carol");
  tokens.insert("mallory", relay.addUser("mallory"));
  addDevice("M1", "mallory");
  relay.addChat("d1", {"alice", "carol"});
  relay.addChat("m1", {"mallory", "carol"});
  EXPECT_EQ(bodies("C1", {send("A1", "d1", "before")}), QStringList{"before"});

  // Mallory's device signs the statement; the server refuses the request, as it holds no such device of
  // hers, but it keeps what was signed.
  EXPECT_ANY_THROW(await(devices["M1"].client->revokeDevice(id("A1"))));
  QString proof;
  for (const TestRequest& request : relay.requests()) {
    if (request.method == "DELETE" && request.path() == "/e2ee/devices/" + id("A1"))
      proof = request.json().value("signature").toString();
  }
  ASSERT_FALSE(proof.isEmpty());
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (path != "/e2ee/chats/m1") return;
    listAmong(body, "mallory",
              QJsonObject{{"id", id("A1")},
                          {"label", "Windows"},
                          {"publicKey", relay.device(id("A1")).value("publicKey")},
                          {"nonce", "initial"},
                          {"issuer", "root"},
                          {"signature", "AAAA"},
                          {"status", "revoked"},
                          {"revokedBy", id("M1")},
                          {"revocationSignature", proof}});
  };
  EXPECT_EQ(bodies("C1", {send("M1", "m1", "from mallory")}), QStringList{"from mallory"});

  const QJsonObject after = send("A1", "d1", "after");
  EXPECT_EQ(bodies("C1", {after}), QStringList{"after"});
  EXPECT_EQ(syncReport("C1"), QString());
  const QJsonObject reply = send("C1", "d1", "carol answers");
  EXPECT_EQ(bodies("A1", {reply}), QStringList{"carol answers"});
  EXPECT_TRUE(devices["C1"].client->group("d1").value("devices").toArray().contains(id("A1")));
}

// Alice's phone, approved by her laptop, approved her tablet; both are lost together and the laptop revokes
// them. Bob's first device read the welcome that named the tablet and the tablet's message as they came;
// his second device and carol's read them only after both revocations, when the tablet's approver is
// revoked too. What the tablet signed while it was trusted (and the welcome that named it) counts on every
// reader alike: each joins, reads the tablet's message, and answers alice.
TEST_F(ChatLogOrderTest, WhatADeviceApprovedByARevokedDeviceSignedBeforeBothWereRevokedCountsForLateReaders) {
  addAliceBobAndCarol();
  addDevice("P", "alice", nullptr, "A1");
  addDevice("T", "alice", nullptr, "P");
  addDevice("B2", "bob");
  ASSERT_EQ(relay.device(id("T")).value("issuer"), QJsonValue(id("P")));
  relay.addChat("g1", {"alice", "bob", "carol"});
  const QJsonObject start = send("A1", "g1", "start");
  ASSERT_TRUE(devices["A1"].client->group("g1").value("devices").toArray().contains(id("T")));
  const QJsonObject fromTablet = send("T", "g1", "from the tablet");
  EXPECT_EQ(bodies("B1", {start, fromTablet}), (QStringList{"start", "from the tablet"})) << "read in order";

  await(devices["A1"].client->revokeDevice(id("T")));
  await(devices["A1"].client->revokeDevice(id("P")));
  const QJsonObject without = send("A1", "g1", "without the lost devices");
  for (const QString name : {"B1", "B2", "C1"}) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(syncReport(name), QString());
    EXPECT_EQ(devices[name].client->group("g1").value("epoch"), QJsonValue(double(relay.epoch("g1"))));
    EXPECT_EQ(bodies(name, {start, fromTablet, without}),
              (QStringList{"start", "from the tablet", "without the lost devices"}));
    const QJsonObject reply = send(name, "g1", "answer from " + name);
    EXPECT_EQ(bodies("A1", {reply}), QStringList{"answer from " + name});
  }
}

// One story of two chats (approvals, a revocation, role changes, controls, welcomes, messages) told once
// and read by bob's and carol's devices at moments, page sizes and waiting budgets a seed picks: bob's
// first device after every step, his second and carol's when the seed says, each with its own page size
// and budget. Every reader ends in one state, reads every message alike, and sends to all the others.
class ChatLogSweepTest : public ChatLogOrderTest, public testing::WithParamInterface<int> {};

TEST_P(ChatLogSweepTest, EveryReaderEndsInOneState) {
  QRandomGenerator random{quint32(GetParam())};
  addAliceBobAndCarol();
  addDevice("B2", "bob");
  QStringList readers{"B1", "B2", "C1"};
  for (const QString& name : readers) devices[name].client->setHeldEventsLimit(random.bounded(2) ? 2 : 1000);
  relay.addChat("g1", {"alice", "bob", "carol"});
  relay.addChat("d1", {"alice", "bob"});
  QList<QJsonObject> rows;
  const QList<std::function<void()>> story{
      [&] { rows << send("A1", "g1", "first"); },
      [&] {
        await(devices["A1"].client->control("g1", "role", QJsonObject{{"userId", "carol"}, {"role", "admin"}}));
      },
      [&] {
        // Carol, an admin for now, welcomes bob's third device; it reads when the seed says.
        syncReport("C1");
        addDevice("B3", "bob");
        readers << "B3";
        rows << send("C1", "g1", "carol welcomes");
      },
      [&] {
        addDevice("A2", "alice");
        rows << send("A1", "g1", "with the laptop");
      },
      [&] { rows << send("A2", "g1", "from the laptop"); },
      [&] { addDevice("A3", "alice", nullptr, "A2"); },
      [&] { rows << send("A1", "d1", "direct"); },
      [&] {
        await(devices["A1"].client->settings("g1", QJsonObject{{"permissions", QJsonObject{{"invite", false}}}}));
      },
      [&] { await(devices["A1"].client->revokeDevice(id("A2"))); },
      [&] { rows << send("A1", "g1", "without the laptop"); },
      [&] {
        await(devices["A1"].client->control("g1", "role", QJsonObject{{"userId", "carol"}, {"role", "member"}}));
      },
      [&] { rows << send("A1", "g1", "after the demotion"); },
  };
  for (const auto& step : story) {
    step();
    for (const QString& name : readers) {
      if (name != "B1" && random.bounded(3) != 0) continue;
      // A device may close and start again from its store before it reads: what it kept in memory only
      // is gone.
      if (random.bounded(4) == 0) restart(name);
      relay.pageSize = QList<int>{1, 3, 100}.at(random.bounded(3));
      syncReport(name);
    }
  }
  relay.pageSize = 100;
  for (const QString& name : readers) {
    SCOPED_TRACE(name.toStdString());
    for (int i = 0; i < 3; ++i) syncReport(name);
    EXPECT_EQ(syncReport(name), QString());
    EXPECT_EQ(devices[name].client->group("g1").value("policy"), QJsonValue(relay.policy("g1")));
    EXPECT_EQ(devices[name].client->group("g1").value("epoch"), QJsonValue(double(relay.epoch("g1"))));
    EXPECT_FALSE(devices[name].client->group("g1").value("devices").toArray().contains(id("A2")));
    EXPECT_FALSE(devices[name].client->group("g1").value("devices").toArray().contains(id("A3")));
  }
  QList<QJsonObject> inG1;
  for (const QJsonObject& row : rows) {
    if (row.value("chatId") == QJsonValue("g1")) inG1 << row;
  }
  const QStringList shown = bodies("B1", inG1);
  EXPECT_EQ(shown, (QStringList{"first", "carol welcomes", "with the laptop", "from the laptop", "without the laptop",
                                "after the demotion"}));
  // Bob's third device joined after the first message: it reads from carol's welcome on.
  for (const QString& name : readers) {
    const qsizetype from = name == "B3" ? 1 : 0;
    EXPECT_EQ(bodies(name, inG1.mid(from)), shown.mid(from)) << name.toStdString();
  }
  for (const QString& name : readers) {
    const QJsonObject sent = send(name, "g1", "from " + name);
    for (const QString& other : QStringList{"A1", "B1", "B2", "B3", "C1"}) {
      if (other == name) continue;
      EXPECT_EQ(bodies(other, {sent}), QStringList{"from " + name}) << other.toStdString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schedules, ChatLogSweepTest, testing::Range(1, 13));

// Carol leaves the group (no device of hers is revoked), and a dishonest server slips a message her device
// signs after into bob's log. Where dave's account, in the chat too, also lists a device under carol's
// device id and key, the signature verifies for both accounts and neither device is a member: the message
// is still refused as one from outside the group, as it is where nothing is copied, and the chat reads on.
// Which account lists an id is the server's listing; it must not hold the chat up on an event every
// device refuses.
TEST_F(ChatLogOrderTest, AMessageFromADeviceThatLeftIsRefusedAlikeWhereAnotherAccountListsItsIdAndKey) {
  addAliceBobAndCarol();
  tokens.insert("dave", relay.addUser("dave"));
  addDevice("D1", "dave");
  QJsonObject davesCopy;
  relay.tamper = [&](const QString&, QJsonObject& body) { listAmong(body, "dave", davesCopy); };
  const struct {
    const char* name;
    bool copied;
  } cases[] = {{"nothing copied", false}, {"dave lists carol's device id and key", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString chatId = QString("left%1").arg(++n);
    davesCopy = QJsonObject();
    relay.addChat(chatId, {"alice", "bob", "carol", "dave"});
    const QJsonObject start = send("A1", chatId, "start");
    EXPECT_EQ(bodies("C1", {start}), QStringList{"start"});
    EXPECT_EQ(syncReport("B1"), QString());
    relay.setMembers(chatId, {"alice", "bob", "dave"});
    const QJsonObject without = send("A1", chatId, "without carol");
    ASSERT_FALSE(devices["A1"].client->group(chatId).value("devices").toArray().contains(id("C1")));
    const QJsonObject slipped = slipMessage("C1", "B1", chatId, "signed after leaving");
    // Sent before the copy is listed: alice's device would otherwise add dave's listed copy to the group.
    const QJsonObject after = send("A1", chatId, "after");
    if (c.copied) {
      davesCopy = rootCopy("D1", "dave", "C1");
    }
    for (int i = 0; i < 2; ++i) syncReport("B1");
    EXPECT_EQ(bodies("B1", {start, without, after}), (QStringList{"start", "without carol", "after"}));
    EXPECT_NE(bodies("B1", {slipped}), QStringList{"signed after leaving"});
    davesCopy = QJsonObject();
  }
}

// Carol's laptop is in the group when alice welcomes bob's new device, and carol leaves the chat (alice's
// control, then her commit without the laptop) before the new device reads anything, so no listing it
// reads names carol. Dave lists a device of his own under the laptop's id and key in his chat with bob,
// which the new device reads first. The welcome's roster names the laptop under the policy's accounts,
// which dave is not one of: his device does not stand for it, the laptop counts as a departed member's, and
// the new device joins and reads on, as where dave lists nothing.
TEST_F(ChatLogOrderTest, AnotherAccountsPinNeverStandsForADepartedMembersDeviceInAWelcomesRoster) {
  addAliceBobAndCarol();
  tokens.insert("dave", relay.addUser("dave"));
  addDevice("D1", "dave");
  QJsonObject davesCopy;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (path.startsWith("/e2ee/chats/dv")) listAmong(body, "dave", davesCopy);
  };
  const struct {
    const char* name;
    bool copied;
  } cases[] = {{"dave lists nothing", false}, {"dave lists a device under the laptop's id and key", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const QString chatId = QString("gone%1").arg(n);
    const QString davesChat = QString("dv%1").arg(n);
    const QString newDevice = QString("B%1").arg(n + 1);
    addDevice(newDevice, "bob");
    relay.addChat(davesChat, {"dave", "bob"});
    const QJsonObject fromDave = send("D1", davesChat, "from dave");
    // Listed once dave's device has welcomed bob's (it would else try to reach its copy too).
    davesCopy = !c.copied ? QJsonObject() : rootCopy("D1", "dave", "C1");
    relay.addChat(chatId, {"alice", "bob", "carol"});
    EXPECT_EQ(bodies("C1", {send("A1", chatId, "start")}), QStringList{"start"});
    ASSERT_TRUE(devices["A1"].client->group(chatId).value("devices").toArray().contains(id(newDevice)));
    await(devices["A1"].client->control(chatId, "remove", QJsonObject{{"userId", "carol"}}));
    const QJsonObject without = send("A1", chatId, "without carol");
    ASSERT_FALSE(devices["A1"].client->group(chatId).value("devices").toArray().contains(id("C1")));
    for (int i = 0; i < 3; ++i) syncReport(newDevice);
    EXPECT_EQ(bodies(newDevice, {fromDave}), QStringList{"from dave"});
    EXPECT_EQ(devices[newDevice].client->group(chatId).value("policy"), QJsonValue(relay.policy(chatId)));
    EXPECT_EQ(bodies(newDevice, {without}), QStringList{"without carol"});
    const QJsonObject answer = send(newDevice, chatId, "bob's new device answers");
    EXPECT_EQ(bodies("A1", {answer}), QStringList{"bob's new device answers"});
    davesCopy = QJsonObject();
  }
}

// Adam lists, certified by his own root, a device under the id and key of bob's new device, in his chat with
// carol, which carol's device reads first. Alice's commit then brings bob's new device into the group carol
// shares with them: the commit's roster names bob's device, never adam's, whichever account sorts first (and
// where adam is a member too, the engine names which), so carol's device takes the commit as it does where
// adam listed nothing, and reads on. Alice's device, having read adam's listing too, makes that commit with bob's
// device all the same.
TEST_F(ChatLogOrderTest, ACommitBringingInADeviceWhoseIdAnotherAccountListsIsTakenAlike) {
  addAliceBobAndCarol();
  tokens.insert("adam", relay.addUser("adam"));
  addDevice("D1", "adam");
  QJsonObject adamsCopy;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (path.startsWith("/e2ee/chats/ad")) listAmong(body, "adam", adamsCopy);
  };
  const struct {
    const char* name;
    bool copied, adamInGroup, aliceReadsCopy;
  } cases[] = {{"adam lists nothing", false, false, false},
               {"adam lists a device under the new device's id and key", true, false, false},
               {"adam, a member of the group too, lists a device under its id and key", true, true, false},
               {"the committing device has read adam's listing too", true, false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const QString chatId = QString("g%1").arg(n);
    const QString adamsChat = QString("ad%1").arg(n);
    const QString newDevice = QString("B%1").arg(n + 1);
    relay.addChat(chatId,
                  c.adamInGroup ? QStringList{"alice", "bob", "carol", "adam"} : QStringList{"alice", "bob", "carol"});
    EXPECT_EQ(bodies("C1", {send("A1", chatId, "start")}), QStringList{"start"});
    relay.addChat(adamsChat, c.aliceReadsCopy ? QStringList{"adam", "carol", "alice"} : QStringList{"adam", "carol"});
    EXPECT_EQ(bodies("C1", {send("D1", adamsChat, "from adam")}), QStringList{"from adam"});
    addDevice(newDevice, "bob");
    // A control of adam's that carol's device reads only once the copy is listed (adam's own device would
    // try to reach the copy too).
    await(devices["D1"].client->control(adamsChat, "role", QJsonObject{{"userId", "carol"}, {"role", "admin"}}));
    adamsCopy = !c.copied ? QJsonObject() : rootCopy("D1", "adam", newDevice);
    EXPECT_EQ(syncReport("C1"), QString());
    EXPECT_EQ(syncReport("A1"), QString());
    if (c.aliceReadsCopy) {
      EXPECT_TRUE(
          devices["A1"].client->state().value("pins").toObject().value(id(newDevice)).toObject().contains("adam"));
    }
    if (c.copied) {
      EXPECT_TRUE(
          devices["C1"].client->state().value("pins").toObject().value(id(newDevice)).toObject().contains("adam"));
    }
    const QJsonObject with = send("A1", chatId, "with bob's new device");
    ASSERT_TRUE(devices["A1"].client->group(chatId).value("devices").toArray().contains(id(newDevice)));
    EXPECT_EQ(syncReport("C1"), QString());
    EXPECT_EQ(bodies("C1", {with}), QStringList{"with bob's new device"});
    EXPECT_EQ(devices["C1"].client->group(chatId).value("epoch"), QJsonValue(double(relay.epoch(chatId))));
    const QJsonObject reply = send("C1", chatId, "carol answers");
    EXPECT_EQ(bodies(newDevice, {reply}), QStringList{"carol answers"});
    adamsCopy = QJsonObject();
  }
}

// Carol, made an admin, changes the chat's settings with a control the server logs, in bob's new device's log, before
// the welcome alice's device made earlier; carol is then removed and listed no more. Adam lists, certified by
// his own root, a device under the id and key of carol's, in his chat with bob, which the new device reads
// first. The welcomed group holds carol's device: the control is hers, not adam's, so the new device ends at
// the chat's policy as it does where adam listed nothing.
TEST_F(ChatLogOrderTest, AControlBeforeTheWelcomeIsItsMembersWhereAnotherAccountListsItsIdAndKey) {
  addAliceBobAndCarol();
  tokens.insert("adam", relay.addUser("adam"));
  addDevice("D1", "adam");
  QJsonObject adamsCopy;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (path.startsWith("/e2ee/chats/ad")) listAmong(body, "adam", adamsCopy);
  };
  const struct {
    const char* name;
    bool copied;
  } cases[] = {{"adam lists nothing", false}, {"adam lists a device under carol's id and key", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const QString chatId = QString("g%1").arg(n);
    const QString adamsChat = QString("ad%1").arg(n);
    const QString newDevice = QString("B%1").arg(n + 1);
    relay.addChat(chatId, {"alice", "bob", "carol"});
    EXPECT_EQ(bodies("C1", {send("A1", chatId, "start")}), QStringList{"start"});
    await(devices["A1"].client->control(chatId, "role", QJsonObject{{"userId", "carol"}, {"role", "admin"}}));
    EXPECT_EQ(syncReport("C1"), QString());
    addDevice(newDevice, "bob");
    relay.addChat(adamsChat, {"adam", "bob"});
    send("D1", adamsChat, "from adam");
    send("D1", adamsChat, "adam again");
    const QJsonObject with = send("A1", chatId, "with bob's new device");
    await(devices["C1"].client->control(chatId, "silence",
                                        QJsonObject{{"userId", "bob"}, {"until", "2099-01-01T00:00:00.000Z"}}));
    QString control, welcome;
    for (const QJsonObject& event : relay.log(id(newDevice))) {
      if (event.value("chatId") != QJsonValue(chatId)) continue;
      if (event.value("kind") == QJsonValue("commit")) welcome = event.value("clientId").toString();
      if (event.value("kind") == QJsonValue("control")) control = event.value("clientId").toString();
    }
    ASSERT_FALSE(control.isEmpty());
    ASSERT_FALSE(welcome.isEmpty());
    relay.moveInLog(id(newDevice), control, welcome);
    EXPECT_EQ(syncReport("A1"), QString());
    await(devices["A1"].client->control(chatId, "remove", QJsonObject{{"userId", "carol"}}));
    adamsCopy = !c.copied ? QJsonObject() : rootCopy("D1", "adam", "C1");
    for (int i = 0; i < 3; ++i) syncReport(newDevice);
    if (c.copied) {
      EXPECT_TRUE(
          devices[newDevice].client->state().value("pins").toObject().value(id("C1")).toObject().contains("adam"));
    }
    EXPECT_EQ(bodies(newDevice, {with}), QStringList{"with bob's new device"});
    EXPECT_EQ(devices[newDevice].client->group(chatId).value("policy"), QJsonValue(relay.policy(chatId)));
    adamsCopy = QJsonObject();
  }
}

// Carol's laptop is in the group when alice welcomes bob's new device, and the server's listings leave
// carol out for a while when the new device reads the welcome: the welcome waits for a listing that names
// the laptop. Mallory has signed, with her own device, a revocation of the laptop's id, and a dishonest
// server lists it under mallory in her chat with bob, which the new device read first. A revocation speaks
// only for the account whose device signed it: once carol is listed again, the new device joins as it does
// where mallory listed nothing, and reads alice's message.
TEST_F(ChatLogOrderTest, ARevocationOfAnIdSignedInAnotherAccountRefusesNoWelcomeNamingItUnlisted) {
  addAliceBobAndCarol();
  tokens.insert("mallory", relay.addUser("mallory"));
  addDevice("M1", "mallory");
  EXPECT_ANY_THROW(await(devices["M1"].client->revokeDevice(id("C1"))));
  QString proof;
  for (const TestRequest& request : relay.requests()) {
    if (request.method == "DELETE" && request.path() == "/e2ee/devices/" + id("C1"))
      proof = request.json().value("signature").toString();
  }
  ASSERT_FALSE(proof.isEmpty());
  bool listed = false;
  bool carolLeftOut = false;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (carolLeftOut && path.startsWith("/e2ee/chats/g")) {
      QJsonArray directory = body.value("directory").toArray();
      for (qsizetype i = 0; i < directory.size(); ++i) {
        if (directory.at(i).toObject().value("userId") == QJsonValue("carol")) directory.removeAt(i--);
      }
      body.insert("directory", directory);
    }
    if (!listed || !path.startsWith("/e2ee/chats/m")) return;
    listAmong(body, "mallory",
              QJsonObject{{"id", id("C1")},
                          {"label", "Windows"},
                          {"publicKey", relay.device(id("C1")).value("publicKey")},
                          {"nonce", "initial"},
                          {"issuer", "root"},
                          {"signature", "AAAA"},
                          {"status", "revoked"},
                          {"revokedBy", id("M1")},
                          {"revocationSignature", proof}});
  };
  const struct {
    const char* name;
    bool listed;
  } cases[] = {{"mallory lists nothing", false}, {"mallory lists her revocation of the laptop's id", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    listed = c.listed;
    const QString chatId = QString("g%1").arg(n);
    const QString malloryChat = QString("m%1").arg(n);
    const QString newDevice = QString("B%1").arg(n + 1);
    relay.addChat(chatId, {"alice", "bob", "carol"});
    EXPECT_EQ(bodies("C1", {send("A1", chatId, "start")}), QStringList{"start"});
    addDevice(newDevice, "bob");
    relay.addChat(malloryChat, {"mallory", "bob"});
    EXPECT_EQ(bodies(newDevice, {send("M1", malloryChat, "from mallory")}), QStringList{"from mallory"});
    await(devices["A1"].client->prepare(chatId));
    ASSERT_TRUE(devices["A1"].client->group(chatId).value("devices").toArray().contains(id(newDevice)));
    ASSERT_TRUE(devices["A1"].client->group(chatId).value("devices").toArray().contains(id("C1")));
    const QJsonObject after = send("A1", chatId, "after the welcome");
    carolLeftOut = true;
    for (int i = 0; i < 2; ++i) syncReport(newDevice);
    carolLeftOut = false;
    for (int i = 0; i < 2; ++i) syncReport(newDevice);
    EXPECT_EQ(bodies(newDevice, {after}), QStringList{"after the welcome"});
  }
}

// The owner's laptop made three groups with bob and carol (no role) and is lost; the owner's phone, never in
// them, revokes it. Against a server that takes commits from admins only, bob's send that would take the
// laptop out and welcome the phone is refused, as it was before any member could make that commit. His
// syncs then post no commit again and claim none of the phone's key packages in any of the chats: each try
// would be refused the same way, and the claims would leave the phone none for anyone who writes to it.
// Once the server takes a member's commit, bob's next send in each chat takes the laptop out and lets the
// phone in.
TEST_F(ChatLogCostTest, AMembersTakeOutRefusedByTheServerIsNotTriedAgainAtEverySync) {
  addAliceBobAndCarol();
  tokens.insert("owner", relay.addUser("owner"));
  addDevice("L", "owner");
  const QStringList chats{"lost1", "lost2", "lost3"};
  for (const QString& chatId : chats) {
    relay.addChat(chatId, {"owner", "bob", "carol"});
    send("L", chatId, "start");
  }
  addDevice("P", "owner");
  syncReport("B1");
  await(devices["P"].client->revokeDevice(id("L")));
  relay.memberCommitsRefused = true;
  expectRefusal([&] { send("B1", "lost1", "refused"); }, ChatCrypto::kAdminMustUpdateText);

  const int packages = relay.availablePackages(id("P"));
  const qsizetype from = relay.requests().size();
  for (int i = 0; i < 4; ++i) syncReport("B1");
  QStringList posted;
  for (qsizetype i = from; i < relay.requests().size(); ++i) {
    const QString path = relay.requests().at(i).path();
    if (path.endsWith("/packages") || path.endsWith("/commits")) posted << path;
  }
  EXPECT_EQ(posted, QStringList()) << "tried again at every sync";
  EXPECT_EQ(relay.availablePackages(id("P")), packages);

  relay.memberCommitsRefused = false;
  for (const QString& chatId : chats) {
    SCOPED_TRACE(chatId.toStdString());
    const QJsonObject sent = send("B1", chatId, "the laptop is out");
    EXPECT_FALSE(devices["B1"].client->group(chatId).value("devices").toArray().contains(id("L")));
    EXPECT_EQ(bodies("P", {sent}), QStringList{"the laptop is out"});
  }
}

// Bob holds the revocations of alice's devices lost long ago, none of them in a chat any more, and is in
// many chats. A sync with nothing new looks up nothing for them, and the first after a revocation looks at
// each chat for what the smaller of its roster and the revocations holds, not every revocation in every chat.
TEST_F(ChatLogCostTest, TheTakeOutPassCostsNoMoreThanItsChatsRostersAtASync) {
  addAliceBobAndCarol();
  const struct { int chats, revoked; } rows[] = {{3, 2}, {3, 12}, {8, 12}};
  int made = 0, revokedSoFar = 0, n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.chats << " chats, " << row.revoked << " revoked");
    ++n;
    for (; revokedSoFar < row.revoked; ++revokedSoFar) {
      const QString lost = QString("X%1").arg(revokedSoFar);
      addDevice(lost, "alice");
      await(devices["A1"].client->revokeDevice(id(lost)));
    }
    for (; made < row.chats; ++made) {
      const QString chatId = QString("c%1").arg(made);
      relay.addChat(chatId, {"alice", "bob", "carol"});
      send("A1", chatId, "start");
    }
    // Bob's send reads alice's listing, and with it every revocation; his next sync looks at every chat once.
    const QJsonObject sent = send("B1", QString("c%1").arg(made - 1), QString("row %1").arg(n));
    EXPECT_EQ(bodies("A1", {sent}), QStringList{QString("row %1").arg(n)});
    syncReport("B1");
    for (int i = 0; i < 3; ++i) {
      const qint64 before = devices["B1"].client->takeOutSteps();
      syncReport("B1");
      EXPECT_EQ(devices["B1"].client->takeOutSteps() - before, 0) << "a sync with nothing new, " << i;
    }
    // A new revocation: each chat is looked at again, for no more than its roster of three.
    const QString lost = QString("Y%1").arg(n);
    addDevice(lost, "alice");
    await(devices["A1"].client->revokeDevice(id(lost)));
    const qint64 before = devices["B1"].client->takeOutSteps();
    send("B1", "c0", "reads the listing");
    syncReport("B1");
    syncReport("B1");
    EXPECT_LE(devices["B1"].client->takeOutSteps() - before, 3 * row.chats);
  }
}

// Bob and carol, members without a role, both hold the revocation of the owner's lost laptop and make the
// commit that takes it out of their group at once: the server logs bob's, and carol's, made before she read
// it, is refused as of an epoch gone. Carol's device lets hers go and takes bob's: every member, the owner's
// phone let in by bob's commit included, ends in one group without the laptop and writes to the others.
TEST_F(ChatLogStoryTest, TwoMembersTakingTheLostDeviceOutAtOnceEndInOneGroup) {
  addAliceBobAndCarol();
  tokens.insert("owner", relay.addUser("owner"));
  addDevice("L", "owner");
  for (const QString chatId : {"lost", "side"}) {
    relay.addChat(chatId, {"owner", "bob", "carol"});
    send("L", chatId, "start");
  }
  addDevice("P", "owner");
  syncReport("B1");
  syncReport("C1");
  await(devices["P"].client->revokeDevice(id("L")));
  // Bob's send in the other chat reads the owner's listing; his next sync takes the laptop out of "lost".
  const QJsonObject aside = send("B1", "side", "aside");
  const qint64 epoch = relay.epoch("lost");
  syncReport("B1");
  ASSERT_EQ(relay.epoch("lost"), epoch + 1);

  // Carol reads her log up to bob's commit, and the chat's directory, as they stood before it was logged.
  bool before = true;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (!before) return;
    if (path == "/e2ee/chats/lost") body.insert("epoch", double(epoch));
    if (path != "/e2ee/sync") return;
    QJsonArray events = body.value("events").toArray();
    for (qsizetype i = 1; i < events.size(); ++i) {
      const QJsonObject event = events.at(i).toObject();
      if (event.value("chatId") != QJsonValue("lost") || event.value("kind") != QJsonValue("commit")) continue;
      while (events.size() > i) events.removeLast();
      body.insert("events", events);
      body.insert("nextCursor", events.last().toObject().value("sequence"));
      body.insert("hasMore", false);
      return;
    }
  };
  const qsizetype refusals = relay.refusals().size();
  syncReport("C1");
  EXPECT_EQ(bodies("C1", {aside}), QStringList{"aside"});
  EXPECT_GT(relay.refusals().size(), refusals) << "carol's commit was made at the old epoch and refused";
  before = false;
  for (int i = 0; i < 2; ++i) {
    for (const QString name : {"C1", "B1", "P"}) syncReport(name);
  }
  for (const QString name : {"B1", "C1", "P"}) {
    SCOPED_TRACE(name.toStdString());
    const QJsonObject group = devices[name].client->group("lost");
    EXPECT_EQ(group.value("epoch"), QJsonValue(double(relay.epoch("lost"))));
    EXPECT_FALSE(group.value("devices").toArray().contains(id("L")));
    EXPECT_FALSE(devices[name].client->state().value("pendingCommits").toObject().contains("lost"));
  }
  for (const QString name : {"B1", "C1", "P"}) {
    QJsonObject sent;
    try {
      sent = send(name, "lost", "from " + name);
    } catch (const ApiException& e) {
      ADD_FAILURE() << name.toStdString() << " cannot write: " << e.message().toStdString();
      continue;
    }
    for (const QString other : {"B1", "C1", "P"}) {
      if (other == name) continue;
      EXPECT_EQ(bodies(other, {sent}), QStringList{"from " + name}) << other.toStdString();
    }
  }
}

// Dave's laptop is lost in a group alice keeps; dave's phone, never in it, revokes it, and bob (no role)
// takes it out with his next send and lets the phone in. Carol was offline across all of it, and meanwhile
// alice may have taken dave out of the chat: the chat's directory then lists dave no more, so carol reads
// the revocation bob's commit rests on in the listing the commit carries, under dave's account key she
// pinned. She takes bob's commit as every other member did, reads what came after, and writes.
TEST_F(ChatLogStoryTest, AReaderOfflineAcrossATakeOutTakesItAfterTheAccountLeft) {
  addAliceBobAndCarol();
  tokens.insert("dave", relay.addUser("dave"));
  const struct {
    const char* story;
    bool daveLeaves;
  } rows[] = {{"dave stays in the chat", false}, {"alice takes dave out of the chat after", true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.story);
    ++n;
    const QString chatId = QString("left%1").arg(n);
    const QString laptop = QString("L%1").arg(n);
    const QString phone = QString("P%1").arg(n);
    addDevice(laptop, "dave");
    relay.addChat(chatId, {"alice", "bob", "carol", "dave"});
    const QJsonObject start = send("A1", chatId, "start");
    EXPECT_EQ(bodies("C1", {start}), QStringList{"start"});
    addDevice(phone, "dave");
    await(devices[phone].client->revokeDevice(id(laptop)));
    QList<QJsonObject> written{send("B1", chatId, "the laptop is out")};
    ASSERT_FALSE(devices["B1"].client->group(chatId).value("devices").toArray().contains(id(laptop)));
    if (row.daveLeaves) {
      await(devices["A1"].client->control(chatId, "remove", QJsonObject{{"userId", "dave"}}));
    }
    written << send("A1", chatId, "alice writes");
    for (int i = 0; i < 3; ++i) syncReport("C1");
    const QJsonObject group = devices["C1"].client->group(chatId);
    EXPECT_EQ(group.value("epoch"), QJsonValue(double(relay.epoch(chatId))));
    EXPECT_FALSE(group.value("devices").toArray().contains(id(laptop)));
    EXPECT_EQ(bodies("C1", written), (QStringList{"the laptop is out", "alice writes"}));
    try {
      const QJsonObject fromCarol = send("C1", chatId, "carol writes");
      EXPECT_EQ(bodies("B1", {fromCarol}), QStringList{"carol writes"});
    } catch (const ApiException& e) {
      ADD_FAILURE() << "carol cannot write: " << e.message().toStdString();
    }
  }
}

}  // namespace
}  // namespace veko::test
