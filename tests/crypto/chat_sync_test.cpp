// Devices of two and three accounts chatting end to end through the relay: groups built, changed and
// re-keyed by signed commits, messages sent once by client id, the log applied after restarts and
// crashes, and faults of one event or one outgoing record kept from stopping the rest.

#include "tests/crypto/chat_fixture.h"

#include <sqlite3.h>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace veko::test {
namespace {

using Fault = E2eeRelay::Fault;

class ChatSyncTest : public ChatTest {
 protected:
  int posts(const QString& path) const {
    int count = 0;
    for (const TestRequest& request : relay.requests()) count += request.method == "POST" && request.path() == path;
    return count;
  }
};

// An installation whose device state was written whole, as builds before the state was kept in pieces
// wrote it, reads and sends on after the upgrade; its first commit moves the state into pieces.
TEST_F(ChatSyncTest, ADeviceStateWrittenWholeKeepsWorkingAfterTheUpgrade) {
  QTemporaryDir folder;
  const QString path = folder.filePath(QString::fromLatin1(ChatStore::kFileName));
  addDevice("A1", "alice");
  Device& bob = addDevice("B1", "bob", std::make_shared<ChatStore>(path, sealer));
  relay.addChat("d1", {"alice", "bob"});
  const QJsonObject hello = send("A1", "d1", "hello");
  EXPECT_EQ(bodies("B1", {hello}), QStringList{"hello"});
  EXPECT_EQ(bodies("A1", {send("B1", "d1", "hi")}), QStringList{"hi"});

  // The file as the earlier layout leaves it: the whole state in one sealed row of each file, version 2.
  const QString scope = ChatStore::scope(server.url(), "bob");
  const auto stored = await(bob.store->cryptoState(scope));
  ASSERT_TRUE(stored.has_value());
  bob.client->close();
  await(bob.store->close());
  const QString sealed = await(sealer->seal(
      scope, "crypto_state", QString::fromUtf8(QJsonDocument(stored->state).toJson(QJsonDocument::Compact))));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
  auto exec = [&](const QString& sql) {
    EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << " in " << sql.toStdString();
  };
  exec("ATTACH DATABASE '" + path + ".identity' AS identity_store");
  exec("DROP TABLE crypto_pieces");
  exec("DROP TABLE identity_store.device_pieces");
  for (const QString& table : {QString("crypto_state"), QString("identity_store.devices")}) {
    exec(QStringLiteral("INSERT INTO %1 VALUES('%2',%3,'%4')")
             .arg(table, QString(scope).replace("'", "''"), QString::number(stored->revision), sealed));
  }
  exec("PRAGMA user_version=2");
  sqlite3_close(db);

  bob.client = start(bob);
  await(bob.client->bind());
  ASSERT_TRUE(bob.client->ready());
  const QJsonObject later = send("A1", "d1", "after the upgrade");
  EXPECT_EQ(bodies("B1", {hello, later}), (QStringList{"hello", "after the upgrade"}));
  EXPECT_EQ(bodies("A1", {send("B1", "d1", "still here")}), QStringList{"still here"});
  expectNoRefusals();

  await(bob.store->close());
  ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
  exec("ATTACH DATABASE '" + path + ".identity' AS identity_store");
  for (const char* sql :
       {"SELECT COUNT(*) FROM crypto_state", "SELECT COUNT(*) FROM identity_store.devices",
        "SELECT COUNT(*)>3 FROM crypto_pieces", "SELECT COUNT(*)>3 FROM identity_store.device_pieces"}) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), QByteArray(sql).contains(">3") ? 1 : 0) << sql;
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

TEST_F(ChatSyncTest, DirectChatBothWaysAndAfterRestart) {
  addDevice("A1", "alice");
  addDevice("A2", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});

  const QJsonObject hello = send("A1", "d1", "  hello bob ");
  EXPECT_EQ(hello.value("body"), QJsonValue("hello bob"));
  EXPECT_EQ(hello.value("decrypted"), QJsonValue(true));
  EXPECT_EQ(relay.epoch("d1"), 1) << "the first message created the group";
  EXPECT_EQ(bodies("B1", {hello}), QStringList{"hello bob"});
  EXPECT_EQ(bodies("A2", {hello}), QStringList{"hello bob"}) << "the sender's other device was welcomed too";

  const QJsonObject reply = send("B1", "d1", "hi alice");
  EXPECT_EQ(bodies("A1", {hello, reply}), (QStringList{"hello bob", "hi alice"}));
  const QJsonObject fromA2 = send("A2", "d1", "from my laptop");
  EXPECT_EQ(bodies("B1", {fromA2}), QStringList{"from my laptop"});
  EXPECT_EQ(bodies("A2", {reply}), QStringList{"hi alice"});

  restart("A1");
  restart("B1");
  const QJsonObject later = send("B1", "d1", "after restart");
  const QJsonObject answer = send("A1", "d1", "still here");
  EXPECT_EQ(bodies("A1", {later, answer}), (QStringList{"after restart", "still here"}));
  EXPECT_EQ(bodies("B1", {hello, later, answer}), (QStringList{"hello bob", "after restart", "still here"}));
  EXPECT_EQ(relay.epoch("d1"), 1) << "no commit without a change";
  expectNoRefusals();
}

TEST_F(ChatSyncTest, GroupFollowsAddedAndRevokedDevices) {
  const QJsonObject first = startGroupOfThree("welcome all");

  // A new device of alice joins with the next message; it has no history from before.
  addDevice("A2", "alice");
  const QJsonObject second = send("A1", "g1", "with A2");
  EXPECT_EQ(relay.epoch("g1"), 2);
  EXPECT_EQ(bodies("A2", {first, second}), (QStringList{"!" + ChatCrypto::kNoHistoryText, "with A2"}));
  const QJsonObject fromBob = send("B1", "g1", "bob here");
  const QJsonObject fromA2 = send("A2", "g1", "A2 here");
  for (const QString device : {"A1", "C1"}) {
    EXPECT_EQ(bodies(device, {fromBob, fromA2}), (QStringList{"bob here", "A2 here"})) << device.toStdString();
  }

  EXPECT_EQ(bodies("A2", {fromBob}), QStringList{"bob here"});

  // Revoked: the next message removes it. Its message from before the revocation stays readable for a
  // device that had not yet applied it.
  const QString a2 = devices["A2"].client->deviceId().value_or("");
  await(devices["A1"].client->revokeDevice(a2));
  const QJsonObject third = send("A1", "g1", "without A2");
  EXPECT_EQ(relay.epoch("g1"), 3);
  EXPECT_EQ(bodies("B1", {fromA2, third}), (QStringList{"A2 here", "without A2"}));
  const QJsonObject after = send("C1", "g1", "A2 cannot read this");
  await(devices["A2"].client->sync());
  EXPECT_EQ(bodies("A2", {after}), QStringList{"!" + ChatCrypto::kNoHistoryText});
  EXPECT_EQ(bodies("A1", {after}), QStringList{"A2 cannot read this"});
  expectNoRefusals();
}

TEST_F(ChatSyncTest, SendIsIdempotentByClientId) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  const QString path = "/e2ee/chats/d1/messages";

  const QJsonObject once = send("A1", "d1", "once", "c-1");
  const int sent = posts(path);
  EXPECT_EQ(send("A1", "d1", "once", "c-1").value("id"), once.value("id"));
  EXPECT_EQ(posts(path), sent) << "an acknowledged message is not posted again";
  expectRefusal([&] { send("A1", "d1", "other text", "c-1"); }, ChatCrypto::kDuplicateContentText);

  // Lost on the way: the retry posts exactly the recorded envelope again.
  relay.inject(Fault::DropRequest, "POST", path);
  EXPECT_ANY_THROW(send("A1", "d1", "retried", "c-2"));
  EXPECT_TRUE(devices["A1"].client->state().value("pending").toObject().contains("c-2"));
  expectRefusal([&] { send("A1", "d1", "changed", "c-2"); }, ChatCrypto::kDuplicateContentText);
  const QJsonObject retried = send("A1", "d1", "retried", "c-2");
  QList<QJsonObject> bodiesPosted;
  for (const TestRequest& request : relay.requests()) {
    if (request.method == "POST" && request.path() == path && request.json().value("packet") != QJsonValue())
      bodiesPosted << request.json();
  }
  ASSERT_GE(bodiesPosted.size(), 2);
  EXPECT_EQ(bodiesPosted.at(bodiesPosted.size() - 1), bodiesPosted.at(bodiesPosted.size() - 2));
  EXPECT_TRUE(devices["A1"].client->state().value("pending").toObject().isEmpty());
  EXPECT_EQ(bodies("B1", {once, retried}), (QStringList{"once", "retried"}));
}

// The commit reached the server but its reply did not: after a restart the device merges it rather than
// forking off the group, whether the server repeats its answer or calls the re-post a conflict.
TEST_F(ChatSyncTest, CrashBetweenCommitPostAndMerge) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  for (const bool conflict : {false, true}) {
    const QString chat = conflict ? "d2" : "d1";
    SCOPED_TRACE(chat.toStdString());
    relay.addChat(chat, {"alice", "bob"});
    relay.inject(Fault::DropReply, "POST", "/e2ee/chats/" + chat + "/commits");
    EXPECT_ANY_THROW(send("A1", chat, "lost"));
    EXPECT_EQ(relay.epoch(chat), 1);
    EXPECT_TRUE(devices["A1"].client->state().value("pendingCommits").toObject().contains(chat));
    restart("A1");
    if (conflict) relay.inject(Fault::Conflict, "POST", "/e2ee/chats/" + chat + "/commits");
    await(devices["A1"].client->sync());
    EXPECT_EQ(devices["A1"].client->group(chat).value("epoch"), QJsonValue(1));
    EXPECT_TRUE(devices["A1"].client->state().value("pendingCommits").toObject().isEmpty());
    const QJsonObject message = send("A1", chat, "after the crash");
    EXPECT_EQ(bodies("B1", {message}), QStringList{"after the crash"});
    EXPECT_EQ(relay.epoch(chat), 1);
  }
  expectNoRefusals();
}

// The re-post of the own commit cannot get through, but its echo in the log shows the server holds it:
// it is merged there, not counted as a failing event, and the messages of the new epoch are read.
TEST_F(ChatSyncTest, EchoOfAnUnmergedOwnCommitIsMergedInItsPlace) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "start");
  send("B1", "d1", "joined");
  await(devices["A1"].client->sync());
  relay.inject(Fault::DropReply, "POST", "/e2ee/chats/d1/commits");
  EXPECT_ANY_THROW(await(devices["A1"].client->prepare("d1", true)));
  const QJsonObject fromBob = send("B1", "d1", "at the new epoch");

  relay.inject(Fault::DropRequest, "POST", "/e2ee/chats/d1/commits");
  EXPECT_ANY_THROW(await(devices["A1"].client->sync()));
  EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty());
  EXPECT_FALSE(devices["A1"].client->state().value("pendingCommits").toObject().contains("d1"));
  EXPECT_EQ(devices["A1"].client->group("d1").value("epoch"), QJsonValue(2));
  EXPECT_EQ(bodies("A1", {fromBob}), QStringList{"at the new epoch"});
  EXPECT_EQ(devices["A1"].client->group("d1").value("epoch"), QJsonValue(2));
  expectNoRefusals();
}

TEST_F(ChatSyncTest, AdminRekeysAfterAHundredMessagesAMemberNever) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "start");
  send("B1", "d1", "joined");
  const auto setSent = [](QString chat) {
    return [chat](QJsonObject& state) {
      QJsonObject groups = state.value("groups").toObject();
      QJsonObject group = groups.value(chat).toObject();
      group.insert("sent", 100);
      groups.insert(chat, group);
      state.insert("groups", groups);
    };
  };
  await(devices["B1"].client->edit(setSent("d1")));
  const QJsonObject member = send("B1", "d1", "no re-key by a member");
  EXPECT_EQ(relay.epoch("d1"), 1);
  await(devices["A1"].client->edit(setSent("d1")));
  const QJsonObject admin = send("A1", "d1", "re-keyed");
  EXPECT_EQ(relay.epoch("d1"), 2);
  EXPECT_EQ(devices["A1"].client->group("d1").value("sent"), QJsonValue(1));
  EXPECT_EQ(bodies("B1", {member, admin}), (QStringList{"no re-key by a member", "re-keyed"}));
  EXPECT_EQ(bodies("A1", {member}), QStringList{"no re-key by a member"});
  await(devices["A1"].client->prepare("d1", true));
  EXPECT_EQ(relay.epoch("d1"), 3) << "a forced re-key";
  const QJsonObject last = send("B1", "d1", "after forced re-key");
  EXPECT_EQ(bodies("A1", {last}), QStringList{"after forced re-key"});
  expectNoRefusals();
}

// Log entries delivered twice or out of order are applied once and in the end all arrive.
TEST_F(ChatSyncTest, DuplicatedAndReorderedLogEntriesAreHarmless) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  relay.inject(Fault::DuplicateEvents, "POST", "/e2ee/chats/d1/commits");
  send("A1", "d1", "start");
  relay.inject(Fault::DuplicateEvents, "POST", "/e2ee/chats/d1/messages");
  const QJsonObject twice = send("B1", "d1", "delivered twice");
  relay.inject(Fault::ReorderEvents, "POST", "/e2ee/chats/d1/messages");
  const QJsonObject late = send("B1", "d1", "comes later");
  const QJsonObject early = send("B1", "d1", "comes first");
  await(devices["A1"].client->sync());
  EXPECT_EQ(bodies("A1", {twice, late, early}), (QStringList{"delivered twice", "comes later", "comes first"}));
  EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty());
  expectNoRefusals();
}

// Sends that must stop before anything is encrypted or posted.
TEST_F(ChatSyncTest, SendStopsBeforeEncrypting) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  relay.addChat("d2", {"alice", "bob", "carol"});  // carol has no device yet
  send("A1", "d1", "start");
  send("B1", "d1", "joined");
  addDevice("B2", "bob");
  const struct {
    const char* device;
    const char* chat;
    QString refusal;
    bool adminsOnly = false;
  } cases[] = {
      {"A1", "d2", ChatCrypto::kDirectoryNotReadyText},
      // bob's new device is not in the group yet, and the server takes commits from admins only
      {"B1", "d1", ChatCrypto::kAdminMustUpdateText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    const int before = posts(QString("/e2ee/chats/") + c.chat + "/messages");
    relay.memberCommitsRefused = c.adminsOnly;
    expectRefusal([&] { send(c.device, c.chat, "x"); }, c.refusal);
    relay.memberCommitsRefused = false;
    EXPECT_EQ(posts(QString("/e2ee/chats/") + c.chat + "/messages"), before);
    EXPECT_TRUE(devices[c.device].client->state().value("pending").toObject().isEmpty());
  }
  // A server that takes it: bob's own next message brings his new device in.
  const QJsonObject welcome = send("B1", "d1", "hello B2");
  EXPECT_EQ(bodies("B2", {welcome}), QStringList{"hello B2"});
  EXPECT_EQ(bodies("A1", {welcome}), QStringList{"hello B2"});
  EXPECT_TRUE(devices["B1"].client->state().value("pendingCommits").toObject().isEmpty());
}

// A claim reply must hold exactly one key package per requested device.
TEST_F(ChatSyncTest, IncompleteKeyPackageRepliesStopTheCommit) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob", "carol"});
  const std::function<void(QJsonArray&)> faults[] = {
      [](QJsonArray& items) { items.append(items.at(0)); },  // a device twice
      [](QJsonArray& items) { items.removeLast(); },         // one missing
      [](QJsonArray& items) {                                // one not asked for
        QJsonObject item = items.at(0).toObject();
        item.insert("deviceId", "ffffffffffffffffffffffffffffffff");
        items.replace(0, item);
      },
  };
  for (const auto& fault : faults) {
    relay.tamper = [&fault](const QString& path, QJsonObject& reply) {
      if (!path.endsWith("/packages")) return;
      QJsonArray items = reply.value("items").toArray();
      fault(items);
      reply.insert("items", items);
    };
    expectRefusal([&] { send("A1", "g1", "x"); }, ChatCrypto::kPackagesIncompleteText);
    EXPECT_EQ(posts("/e2ee/chats/g1/commits"), 0);
    EXPECT_TRUE(devices["A1"].client->state().value("pendingCommits").toObject().isEmpty());
  }
  relay.tamper = nullptr;
  EXPECT_EQ(bodies("C1", {send("A1", "g1", "complete")}), QStringList{"complete"});
}

// Refused messages keep their content as a draft; unreachable ones stay pending as they are.
TEST_F(ChatSyncTest, RefusedMessagesBecomeDraftsUnsentOnesStayPending) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "start");
  const QString path = "/e2ee/chats/d1/messages";

  relay.inject(Fault::Conflict, "POST", path);
  expectRefusal([&] { send("A1", "d1", "refused", "c-409"); }, ChatCrypto::kSessionUpdatedText);
  auto state = [&] { return devices["A1"].client->state(); };
  EXPECT_EQ(state().value("failedDrafts").toObject().value("c-409").toObject().value("body"), QJsonValue("refused"));
  EXPECT_FALSE(state().value("pending").toObject().contains("c-409"));

  relay.inject(Fault::DropRequest, "POST", path, 2);
  EXPECT_ANY_THROW(send("A1", "d1", "unsent", "c-lost"));
  await(devices["A1"].client->sync());
  EXPECT_TRUE(state().value("pending").toObject().contains("c-lost"));
  EXPECT_FALSE(state().value("failedDrafts").toObject().contains("c-lost"));

  // Sent again from the composer: acknowledged, and the draft is gone.
  const QJsonObject again = send("A1", "d1", "refused", "c-409");
  EXPECT_FALSE(state().value("failedDrafts").toObject().contains("c-409"));
  await(devices["A1"].client->sync());
  EXPECT_TRUE(state().value("pending").toObject().isEmpty());
  EXPECT_EQ(bodies("B1", {again}), QStringList{"refused"});
}

// Several unsent messages of one chat, whose client ids sort the other way round: after a restart they
// are posted again in the order they were sent, and the composer gets the oldest back first, whether
// still pending or refused.
TEST_F(ChatSyncTest, UnsentMessagesOfAChatComeBackOldestFirst) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "start");
  const QString path = "/e2ee/chats/d1/messages";
  const QList<std::pair<QString, QString>> sent{{"c-3", "first"}, {"c-2", "second"}, {"c-1", "third"}};
  // Every send first posts the oldest pending message again, then its own: five posts break off.
  relay.inject(Fault::DropRequest, "POST", path, 5);
  for (const auto& [clientId, body] : sent) EXPECT_ANY_THROW(send("A1", "d1", body, clientId));
  auto state = [&] { return devices["A1"].client->state(); };
  ASSERT_EQ(state().value("pending").toObject().size(), 3);
  const auto draftBody = [&] {
    const auto draft = await(devices["A1"].client->draft("d1"));
    return draft ? draft->value("body").toString() : QString("(none)");
  };

  restart("A1");
  EXPECT_EQ(draftBody(), "first") << "pending";

  // The server refuses all three on the next sync: they are posted, and kept as drafts, in sent order.
  const qsizetype before = relay.requests().size();
  relay.inject(Fault::Conflict, "POST", path, 3);
  await(devices["A1"].client->sync());
  QStringList posted;
  for (qsizetype i = before; i < relay.requests().size(); ++i) {
    const TestRequest& request = relay.requests().at(i);
    if (request.method != "POST" || request.path() != path) continue;
    const QByteArray packet = QByteArray::fromBase64(request.json().value("packet").toString().toLatin1());
    posted << QJsonDocument::fromJson(packet).object().value("clientId").toString();
  }
  EXPECT_EQ(posted, (QStringList{"c-3", "c-2", "c-1"}));
  ASSERT_TRUE(state().value("pending").toObject().isEmpty());
  ASSERT_EQ(state().value("failedDrafts").toObject().size(), 3);
  restart("A1");
  EXPECT_EQ(draftBody(), "first") << "refused";

  // Sent again from the composer and acknowledged: the next oldest comes back.
  send("A1", "d1", "first", "c-3");
  EXPECT_EQ(draftBody(), "second");

  // A state kept before the order was recorded still hands back its drafts.
  await(devices["A1"].client->edit([](QJsonObject& state) { state.remove("failedDraftOrder"); }));
  restart("A1");
  EXPECT_EQ(draftBody(), "third") << "by client id";
}

// Receipts of own messages are kept for the newest thousand.
TEST_F(ChatSyncTest, TheThousandAndFirstReceiptDropsTheOldest) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "start", "first");
  await(devices["A1"].client->edit([](QJsonObject& state) {
    QJsonObject acknowledged = state.value("acknowledged").toObject();
    for (int i = 0; i < ChatCrypto::kAcknowledgedLimit - 1; ++i) {
      acknowledged.insert(QString("old-%1").arg(i),
                          QJsonObject{{"messageId", "x"}, {"chatId", "d1"}, {"contentHash", "h"}, {"order", 2 + i}});
    }
    state.insert("acknowledged", acknowledged);
  }));
  send("A1", "d1", "one more", "newest");
  const QJsonObject acknowledged = devices["A1"].client->state().value("acknowledged").toObject();
  EXPECT_EQ(acknowledged.size(), ChatCrypto::kAcknowledgedLimit);
  EXPECT_FALSE(acknowledged.contains("first"));
  EXPECT_TRUE(acknowledged.contains("newest"));
}

// An invite made before the group exists widens the creator's confirmed roster; only the own account's
// invites count, and a device without a roster ignores them.
TEST_F(ChatSyncTest, BeforeRoomInvitesWidenTheConfirmedRoster) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g3", {"alice", "bob"});
  const QString aliceScope = ChatStore::scope(server.url(), "alice");
  await(devices["A1"].store->saveSnapshot(aliceScope, "members-intent:g3",
                                          QJsonObject{{"accounts", QJsonArray{"alice", "bob"}}}));
  const auto invite = [&](const QString& device, const QString& clientId) {
    const QJsonObject packet{{"clientId", clientId},
                             {"beforeRoom", true},
                             {"action", "invite"},
                             {"data", QJsonObject{{"userIds", QJsonArray{"carol"}}}},
                             {"previousVersion", relay.policy("g3").value("version")}};
    return await(devices[device].client->envelope("control", "g3", packet));
  };
  auto alice = std::make_shared<RemoteBackend>(server.url(), tokens.value("alice"), &clock);
  await(alice->call("/e2ee/chats/g3/controls", "POST", invite("A1", "i-1")));
  await(devices["A1"].client->sync());
  await(devices["B1"].client->sync());
  const auto intent = await(devices["A1"].store->snapshot(aliceScope, "members-intent:g3"));
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->value("accounts").toArray(), (QJsonArray{"alice", "bob", "carol"}));
  EXPECT_FALSE(await(devices["B1"].store->snapshot(ChatStore::scope(server.url(), "bob"), "members-intent:g3")));

  // The group now takes carol's device in, as the roster says.
  const QJsonObject first = send("A1", "g3", "three of us");
  EXPECT_EQ(bodies("C1", {first}), QStringList{"three of us"});

  // A server that slips bob's invite into alice's log before a new chat's group exists.
  relay.addChat("g4", {"alice", "bob"});
  await(devices["A1"].store->saveSnapshot(aliceScope, "members-intent:g4",
                                          QJsonObject{{"accounts", QJsonArray{"alice", "bob"}}}));
  QJsonObject forged =
      await(devices["B1"].client->envelope("control", "g4",
                                           QJsonObject{{"clientId", "i-2"},
                                                       {"beforeRoom", true},
                                                       {"action", "invite"},
                                                       {"data", QJsonObject{{"userIds", QJsonArray{"carol"}}}}}));
  forged.insert("chatId", "g4");
  forged.insert("kind", "control");
  forged.insert("clientId", "i-2");
  relay.appendToLog(devices["A1"].client->deviceId().value_or(""), forged);
  // Passed over at once, as every device would refuse it: the roster stays and the log goes on.
  await(devices["A1"].client->sync());
  EXPECT_EQ(await(devices["A1"].store->snapshot(aliceScope, "members-intent:g4"))->value("accounts").toArray(),
            (QJsonArray{"alice", "bob"}));
  EXPECT_TRUE(devices["A1"].client->state().value("heldEvents").toObject().isEmpty());
}

// A member's message that cannot be decrypted fails the sync a bounded number of times, then is set
// aside with a placeholder, and the messages behind it are read.
TEST_F(ChatSyncTest, MalformedMessageIsSetAsideAndTheOthersFlow) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "start");
  await(devices["A1"].client->sync());
  const QJsonObject packet{{"clientId", "bad-1"}, {"epoch", double(relay.epoch("d1"))}, {"ciphertext", "AAAA"}};
  const QJsonObject envelope = await(devices["B1"].client->envelope("message", "d1", packet));
  auto bob = std::make_shared<RemoteBackend>(server.url(), tokens.value("bob"), &clock);
  const QJsonObject bad = await(bob->call("/e2ee/chats/d1/messages", "POST", envelope)).value("message").toObject();
  const QJsonObject good = send("B1", "d1", "behind the bad one");

  for (int attempt = 1; attempt < ChatCrypto::kQuarantineTries; ++attempt) {
    EXPECT_ANY_THROW(await(devices["A1"].client->sync())) << attempt;
  }
  await(devices["A1"].client->sync());
  EXPECT_EQ(bodies("A1", {bad, good}), (QStringList{"!" + ChatCrypto::kUndecryptableText, "behind the bad one"}));
  EXPECT_EQ(devices["A1"].client->state().value("quarantined").toObject().size(), 1);
  const QJsonObject next = send("A1", "d1", "still talking");
  EXPECT_EQ(bodies("B1", {next}), QStringList{"still talking"});
}

// The directory claims bob is an admin; the policy he signed into his own welcome says he is not.
TEST_F(ChatSyncTest, WelcomeFromANonAdminIsRefused) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("g2", {"alice", "bob"});
  relay.setListedAdmins("g2", {"bob"});
  await(devices["B1"].client->prepare("g2"));
  ASSERT_EQ(relay.epoch("g2"), 1);
  expectRefusal([&] { await(devices["A1"].client->sync()); }, ChatCrypto::kWelcomeNotAdminText);
  EXPECT_TRUE(devices["A1"].client->group("g2").isEmpty());
}

// One message the server keeps refusing with a server error stays pending, and the log is still applied.
TEST_F(ChatSyncTest, ARefusedOutgoingMessageDoesNotStopReceiving) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "start");
  relay.inject(Fault::DropRequest, "POST", "/e2ee/chats/d1/messages");
  EXPECT_ANY_THROW(send("A1", "d1", "stuck", "stuck-1"));
  const QJsonObject incoming = send("B1", "d1", "from bob");
  relay.inject(Fault::ServerError, "POST", "/e2ee/chats/d1/messages", 2);
  try {
    await(devices["A1"].client->sync());
    ADD_FAILURE() << "the refusal was not reported";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 500);
  }
  EXPECT_EQ(bodies("A1", {incoming}), QStringList{"from bob"});
  EXPECT_TRUE(devices["A1"].client->state().value("pending").toObject().contains("stuck-1"));
  await(devices["A1"].client->sync());
  EXPECT_TRUE(devices["A1"].client->state().value("pending").toObject().isEmpty());
}

// A member removed by a signed control is dropped by the next commit; its device then treats the group as
// gone instead of failing on every later event of the chat.
TEST_F(ChatSyncTest, RemovedMemberTreatsTheGroupAsGone) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob", "carol"});
  const QJsonObject first = send("A1", "g1", "all three");
  EXPECT_EQ(bodies("C1", {first}), QStringList{"all three"});
  await(devices["B1"].client->sync());

  const QJsonObject control{{"clientId", ChatCrypto::newId()},
                            {"action", "remove"},
                            {"data", QJsonObject{{"userId", "carol"}}},
                            {"previousVersion", relay.policy("g1").value("version")}};
  const QJsonObject envelope = await(devices["A1"].client->envelope("control", "g1", control));
  auto alice = std::make_shared<RemoteBackend>(server.url(), tokens.value("alice"), &clock);
  await(alice->call("/e2ee/chats/g1/controls", "POST", envelope));
  const QJsonObject second = send("A1", "g1", "without carol");
  EXPECT_EQ(relay.epoch("g1"), 2);
  EXPECT_EQ(devices["A1"].client->group("g1").value("accounts").toArray(), (QJsonArray{"alice", "bob"}));
  EXPECT_EQ(bodies("B1", {second}), QStringList{"without carol"});

  await(devices["C1"].client->sync());
  EXPECT_TRUE(devices["C1"].client->group("g1").isEmpty());
  relay.appendToLog(devices["C1"].client->deviceId().value_or(""),
                    relay.log(devices["B1"].client->deviceId().value_or("")).last());
  await(devices["C1"].client->sync());
  EXPECT_EQ(bodies("C1", {second}), QStringList{"!" + ChatCrypto::kNoHistoryText});
  // Carol's device may no longer list the chat; it got on without.
  for (const QString& refusal : relay.refusals())
    EXPECT_TRUE(refusal.endsWith("not a member")) << refusal.toStdString();
}

// A removed member invited back is welcomed into the chat again: its device's old, inactive group does
// not stand in the way of the new welcome.
TEST_F(ChatSyncTest, RemovedMemberJoinsAgainWhenInvitedBack) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob", "carol"});
  const QJsonObject first = send("A1", "g1", "all three");
  EXPECT_EQ(bodies("C1", {first}), QStringList{"all three"});
  EXPECT_EQ(bodies("B1", {first}), QStringList{"all three"});
  auto alice = std::make_shared<RemoteBackend>(server.url(), tokens.value("alice"), &clock);
  const auto control = [&](const QString& action, const QJsonObject& data) {
    const QJsonObject packet{{"clientId", ChatCrypto::newId()},
                             {"action", action},
                             {"data", data},
                             {"previousVersion", relay.policy("g1").value("version")}};
    const QJsonObject envelope = await(devices["A1"].client->envelope("control", "g1", packet));
    await(alice->call("/e2ee/chats/g1/controls", "POST", envelope));
  };
  control("remove", QJsonObject{{"userId", "carol"}});
  send("A1", "g1", "without carol");
  await(devices["C1"].client->sync());
  ASSERT_TRUE(devices["C1"].client->group("g1").isEmpty());

  control("invite", QJsonObject{{"userIds", QJsonArray{"carol"}}});
  const QJsonObject back = send("A1", "g1", "welcome back");
  EXPECT_EQ(bodies("C1", {back}), QStringList{"welcome back"});
  EXPECT_EQ(devices["C1"].client->group("g1").value("epoch"), QJsonValue(double(relay.epoch("g1"))));
  const QJsonObject reply = send("C1", "g1", "glad to be back");
  EXPECT_EQ(bodies("B1", {reply}), QStringList{"glad to be back"});
}

// A device that was offline while the chat's policy moved on still joins from its welcome: the signed
// controls after it in its log bring the policy up to date.
TEST_F(ChatSyncTest, AWelcomeOlderThanTheLatestPolicyStillJoins) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob"});
  const QJsonObject first = send("A1", "g1", "before the invite");
  const QJsonObject packet{{"clientId", ChatCrypto::newId()},
                           {"action", "invite"},
                           {"data", QJsonObject{{"userIds", QJsonArray{"carol"}}}},
                           {"previousVersion", relay.policy("g1").value("version")}};
  const QJsonObject envelope = await(devices["A1"].client->envelope("control", "g1", packet));
  auto alice = std::make_shared<RemoteBackend>(server.url(), tokens.value("alice"), &clock);
  await(alice->call("/e2ee/chats/g1/controls", "POST", envelope));
  const QJsonObject second = send("A1", "g1", "carol is in");
  EXPECT_EQ(bodies("B1", {first, second}), (QStringList{"before the invite", "carol is in"}));
  EXPECT_EQ(devices["B1"].client->group("g1").value("policy"), QJsonValue(relay.policy("g1")));
  EXPECT_EQ(bodies("C1", {second}), QStringList{"carol is in"});
}

// A welcome whose policy is not the directory's: of the same or a newer version it is refused; an older
// one is still signed by a device that must be an admin as the directory names them.
TEST_F(ChatSyncTest, AWelcomeWithAnotherPolicyIsRefused) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  const struct {
    int version;
    QString refusal;
  } cases[] = {
      {1, ChatCrypto::kCommitPolicyText}, {2, ChatCrypto::kCommitPolicyText}, {0, ChatCrypto::kWelcomeNotAdminText}};
  int n = 0;
  for (const auto& c : cases) {
    const QString chatId = QString("w%1").arg(++n);
    relay.addChat(chatId, {"alice", "bob"});
    bool bobsView = true;
    const QJsonObject forged{{"version", c.version},
                             {"owner", "bob"},
                             {"invite", false},
                             {"post", true},
                             {"roles", QJsonObject{{"alice", "member"}, {"bob", "owner"}}}};
    relay.tamper = [&](const QString& path, QJsonObject& reply) {
      if (path != "/e2ee/chats/" + chatId || !bobsView) return;
      reply.insert("admins", QJsonArray{"bob"});
      reply.insert("policy", forged);
    };
    await(devices["B1"].client->prepare(chatId));
    ASSERT_EQ(relay.epoch(chatId), 1);
    bobsView = false;
    expectRefusal([&] { await(devices["A1"].client->sync()); }, c.refusal);
    EXPECT_TRUE(devices["A1"].client->group(chatId).isEmpty()) << c.version;
    relay.tamper = nullptr;
    // Set aside after its tries, so the next case starts on a clear log.
    for (int i = 0; i < ChatCrypto::kQuarantineTries; ++i) {
      try {
        await(devices["A1"].client->sync());
      } catch (const ApiException&) {
      }
    }
  }
}

// An admin control delivered twice is applied once; the copy is skipped like a re-delivered commit.
TEST_F(ChatSyncTest, AControlDeliveredTwiceIsAppliedOnce) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob", "carol"});
  send("A1", "g1", "start");
  EXPECT_EQ(bodies("B1", {send("A1", "g1", "joined")}), QStringList{"joined"});
  relay.inject(Fault::DuplicateEvents, "POST", "/e2ee/chats/g1/controls");
  const QJsonObject packet{{"clientId", ChatCrypto::newId()},
                           {"action", "remove"},
                           {"data", QJsonObject{{"userId", "carol"}}},
                           {"previousVersion", relay.policy("g1").value("version")}};
  const QJsonObject envelope = await(devices["A1"].client->envelope("control", "g1", packet));
  auto alice = std::make_shared<RemoteBackend>(server.url(), tokens.value("alice"), &clock);
  await(alice->call("/e2ee/chats/g1/controls", "POST", envelope));
  const QJsonObject after = send("A1", "g1", "after the change");
  await(devices["B1"].client->sync());
  EXPECT_EQ(bodies("B1", {after}), QStringList{"after the change"});
  EXPECT_EQ(devices["B1"].client->group("g1").value("policy"), QJsonValue(relay.policy("g1")));
  EXPECT_TRUE(devices["B1"].client->state().value("heldEvents").toObject().isEmpty());
}

// A device welcomed into a chat it was removed from before it synced: the chat no longer lists it, so
// the welcome is passed over and the rest of its log keeps flowing.
TEST_F(ChatSyncTest, AWelcomeToAChatLeftMeanwhileDoesNotBlockTheLog) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob", "carol"});
  relay.addChat("d1", {"alice", "carol"});
  send("A1", "g1", "all three");
  const QJsonObject packet{{"clientId", ChatCrypto::newId()},
                           {"action", "remove"},
                           {"data", QJsonObject{{"userId", "carol"}}},
                           {"previousVersion", relay.policy("g1").value("version")}};
  const QJsonObject envelope = await(devices["A1"].client->envelope("control", "g1", packet));
  auto alice = std::make_shared<RemoteBackend>(server.url(), tokens.value("alice"), &clock);
  await(alice->call("/e2ee/chats/g1/controls", "POST", envelope));
  send("A1", "g1", "without carol");
  const QJsonObject direct = send("A1", "d1", "just us");
  EXPECT_EQ(bodies("C1", {direct}), QStringList{"just us"});
  EXPECT_TRUE(devices["C1"].client->group("g1").isEmpty());
}

// A welcome signed by a pinned device that was revoked before this device read it was logged while the
// device was trusted: every device takes it, the revoking one included, and reads the chat it opened; the
// other chats of the log keep flowing.
TEST_F(ChatSyncTest, AWelcomeOfADeviceRevokedSinceIsTakenByEveryDevice) {
  addDevice("A1", "alice");
  addDevice("A2", "alice");
  addDevice("B1", "bob");
  relay.addChat("d0", {"alice", "bob"});
  relay.addChat("d1", {"alice", "bob"});
  relay.addChat("d2", {"alice", "bob"});
  // Everyone has met A2 (and pinned it) before it commits.
  EXPECT_EQ(bodies("B1", {send("A1", "d0", "hello")}), QStringList{"hello"});
  const QJsonObject fromLaptop = send("A2", "d1", "from the laptop");
  await(devices["A1"].client->revokeDevice(devices["A2"].client->deviceId().value_or("")));
  EXPECT_EQ(syncReport("A1"), QString());  // welcomed by A2, which it revoked before reading the welcome
  const QJsonObject later = send("A1", "d2", "another chat");
  EXPECT_EQ(syncReport("B1"), QString());
  EXPECT_EQ(bodies("B1", {fromLaptop, later}), (QStringList{"from the laptop", "another chat"}));
  for (const QString name : {"A1", "B1"}) {
    EXPECT_EQ(devices[name].client->group("d1").value("epoch"), QJsonValue(double(relay.epoch("d1"))))
        << name.toStdString();
  }
  const QJsonObject onward = send("A1", "d1", "without the laptop");
  EXPECT_EQ(bodies("B1", {onward}), QStringList{"without the laptop"});
}

// A server gives a new message the row id of one already read. The reader's and the sender's decrypted
// copies of the older message are kept (its key is used up, so they could never come back); the new one
// is refused on both sides, set aside on the reader and handed back as a draft to the sender.
TEST_F(ChatSyncTest, AMessageGivenAnOlderOnesIdNeverReplacesIt) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "start");
  const QJsonObject first = send("B1", "d1", "first");
  ASSERT_EQ(bodies("A1", {first}), QStringList{"first"});

  relay.nextMessageId = first.value("id").toString();
  expectRefusal([&] { send("B1", "d1", "second", "second-1"); }, ChatStore::kMessageIdTakenText);
  EXPECT_EQ(bodies("B1", {first}), QStringList{"first"}) << "the sender's own copy";
  EXPECT_TRUE(devices["B1"].client->state().value("failedDrafts").toObject().contains("second-1"))
      << "refused on the next sync's retry, and kept";
  EXPECT_TRUE(devices["B1"].client->state().value("pending").toObject().isEmpty());

  QStringList failures;
  for (int i = 0; i < ChatCrypto::kQuarantineTries; ++i) {
    try {
      await(devices["A1"].client->sync());
    } catch (const ApiException& e) {
      failures << e.message();
    }
  }
  const QJsonObject quarantined = devices["A1"].client->state().value("quarantined").toObject();
  for (auto it = quarantined.begin(); it != quarantined.end(); ++it) {
    failures << it.value().toObject().value("error").toString();
  }
  EXPECT_TRUE(failures.contains(ChatStore::kMessageIdTakenText)) << failures.join(", ").toStdString();
  EXPECT_EQ(bodies("A1", {first}), QStringList{"first"}) << "the reader's copy";
  const QJsonObject later = send("B1", "d1", "later");
  EXPECT_EQ(bodies("A1", {first, later}), (QStringList{"first", "later"}));
  const auto draft = await(devices["B1"].client->draft("d1"));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->value("body"), QJsonValue("second"));
}

// Where the directory holds no policy, a welcome's own policy cannot make its signer an admin.
TEST_F(ChatSyncTest, WelcomeCannotNameItsOwnAdminsWhereTheDirectoryHasNoPolicy) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("g2", {"alice", "bob"});
  // Bob's device is told it is the owner; alice's sees the chat without a policy, alice as its admin.
  bool bobsView = true;
  relay.tamper = [&bobsView](const QString& path, QJsonObject& reply) {
    if (path != "/e2ee/chats/g2") return;
    if (bobsView) {
      reply.insert("admins", QJsonArray{"bob"});
      reply.insert("policy", QJsonObject{{"version", 1},
                                         {"owner", "bob"},
                                         {"invite", false},
                                         {"post", true},
                                         {"roles", QJsonObject{{"alice", "member"}, {"bob", "owner"}}}});
    } else {
      reply.insert("admins", QJsonArray{"alice"});
      reply.remove("policy");
    }
  };
  await(devices["B1"].client->prepare("g2"));
  ASSERT_EQ(relay.epoch("g2"), 1);
  bobsView = false;
  expectRefusal([&] { await(devices["A1"].client->sync()); }, ChatCrypto::kWelcomeNotAdminText);
  EXPECT_TRUE(devices["A1"].client->group("g2").isEmpty());
  relay.tamper = nullptr;
}

// The server lists an account the verified policy does not hold: its devices are not welcomed.
TEST_F(ChatSyncTest, AnAccountOnlyTheServerListsIsNotWelcomed) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob"});
  send("A1", "g1", "two of us");
  relay.setMembers("g1", {"alice", "bob", "carol"});
  const QJsonObject second = send("A1", "g1", "still two");
  EXPECT_EQ(relay.epoch("g1"), 1) << "no commit for a device of an account without a role";
  EXPECT_EQ(devices["A1"].client->group("g1").value("devices").toArray().size(), 2);
  await(devices["C1"].client->sync());
  EXPECT_TRUE(devices["C1"].client->group("g1").isEmpty());
  EXPECT_EQ(bodies("B1", {second}), QStringList{"still two"});
}

// A message taken at the old epoch between the committer's sync and its commit is read before the merge.
TEST_F(ChatSyncTest, MessageOfTheOldEpochBeforeTheOwnCommitIsRead) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "start");
  send("B1", "d1", "joined");
  await(devices["A1"].client->sync());

  relay.inject(Fault::HoldReply, "GET", "/e2ee/chats/d1");
  auto rekey = devices["A1"].client->prepare("d1", true);
  ASSERT_TRUE(waitUntil([&] { return relay.heldCount() == 1; }, 5000));
  const QJsonObject between = send("B1", "d1", "sent in between");
  ASSERT_TRUE(relay.releaseHeld());
  await(std::move(rekey));
  EXPECT_EQ(relay.epoch("d1"), 2);
  EXPECT_EQ(bodies("A1", {between}), QStringList{"sent in between"});
  const QJsonObject after = send("B1", "d1", "new epoch");
  EXPECT_EQ(bodies("A1", {after}), QStringList{"new epoch"});
  expectNoRefusals();
}

// A server fills the log with controls of chats the device has no group for. What the device keeps of
// them for a welcome that may follow stays within one budget, by count and by size, however many come;
// the newest stay, and the state loads and reads on after a restart.
TEST_F(ChatSyncTest, ControlsOfInventedChatsAreKeptWithinABudget) {
  startChatOfTwo("d1");
  const QString padding(3000, 'x');
  for (int i = 0; i < 1200; ++i) {
    const QString clientId = QString("invented-%1").arg(i);
    const QJsonObject packet{
        {"clientId", clientId}, {"action", "role"}, {"data", QJsonObject{{"note", padding}}}, {"previousVersion", 1}};
    relay.appendToLog(
        id("B1"),
        QJsonObject{{"chatId", clientId},
                    {"kind", "control"},
                    {"deviceId", "nobody"},
                    {"packet", QString::fromLatin1(QJsonDocument(packet).toJson(QJsonDocument::Compact).toBase64())},
                    {"signature", "AAAA"},
                    {"clientId", clientId}});
  }
  EXPECT_EQ(syncReport("B1"), QString());
  const QJsonObject early = devices["B1"].client->state().value("earlyControls").toObject();
  qint64 count = 0;
  qint64 chars = 0;
  for (const QJsonValue& list : early) {
    for (const QJsonValue& kept : list.toArray()) {
      ++count;
      chars += QJsonDocument(kept.toObject()).toJson(QJsonDocument::Compact).size();
    }
  }
  EXPECT_LE(count, ChatCrypto::kEarlyControlsTotal);
  EXPECT_LE(chars, ChatCrypto::kEarlyControlsBytes * 11 / 10);
  EXPECT_TRUE(early.contains("invented-1199")) << "the newest are kept";
  EXPECT_FALSE(early.contains("invented-0"));

  restart("B1");
  EXPECT_EQ(bodies("B1", {send("A1", "d1", "still read")}), QStringList{"still read"});
}

// Alice's device was offline while more came into its log than one send reads, and bob re-keyed their chat
// at the end of it. Her first send reads on to his commit and goes out; nothing tells her to restore.
TEST_F(ChatSyncTest, ASendReadsOnThroughALongLogInsteadOfSayingRestore) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"bob", "alice"});
  EXPECT_EQ(bodies("A1", {send("B1", "d1", "hello")}), QStringList{"hello"});
  relay.pageSize = 1;
  for (int i = 0; i < 3 * ChatCrypto::kSyncPageLimit + 50; ++i) {
    const QString clientId = QString("elsewhere-%1").arg(i);
    const QJsonObject packet{{"clientId", clientId}};
    relay.appendToLog(
        id("A1"),
        QJsonObject{{"chatId", "elsewhere"},
                    {"kind", "message"},
                    {"deviceId", id("B1")},
                    {"packet", QString::fromLatin1(QJsonDocument(packet).toJson(QJsonDocument::Compact).toBase64())},
                    {"signature", "AAAA"},
                    {"clientId", clientId}});
  }
  await(devices["B1"].client->rotateSession("d1"));
  ASSERT_EQ(relay.epoch("d1"), 2);

  const QJsonObject sent = send("A1", "d1", "back online");
  EXPECT_EQ(devices["A1"].client->group("d1").value("epoch"), QJsonValue(2.0));
  relay.pageSize = 100;
  EXPECT_EQ(bodies("B1", {sent}), QStringList{"back online"});
}

}  // namespace
}  // namespace veko::test
