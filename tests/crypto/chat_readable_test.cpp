// Server replies made readable from the device's decrypted copies, attachment records kept to their chat,
// and signed read markers.

#include "tests/crypto/chat_fixture.h"

#include <QTimer>

namespace veko::test {
namespace {

class ReadableTest : public ChatTest {
 protected:
  void SetUp() override {
    addDevice("A1", "alice");
    addDevice("B1", "bob");
    relay.addChat("d1", {"alice", "bob"});
  }

  // The row as the server keeps it: ciphertext only.
  static QJsonObject serverRow(QJsonObject row) {
    for (const char* key : {"body", "decrypted", "imageId", "file", "isSharedPost", "sharedPost", "community"}) {
      row.remove(key);
    }
    row.insert("body", "");
    return row;
  }
};

TEST_F(ReadableTest, RowsAndPreviewsComeFromTheDecryptedCopies) {
  const QJsonObject sent = send("A1", "d1", "hello");
  const QJsonObject row = serverRow(sent);

  // One row: rewritten in place, no list added.
  QJsonObject forged = row;
  forged.insert("senderId", "bob");
  const QJsonObject single = await(devices["B1"].client->readable(QJsonObject{{"message", forged}, {"other", 1}}));
  EXPECT_FALSE(single.contains("messages"));
  EXPECT_EQ(single.value("other"), QJsonValue(1));
  EXPECT_EQ(single.value("message").toObject().value("body"), QJsonValue("hello"));
  EXPECT_EQ(single.value("message").toObject().value("senderId"), QJsonValue("alice"))
      << "the verified sender, not the one the server now names";

  // Plain rows pass through; an unknown encrypted row says so; chat previews use the stored copy.
  QJsonObject unknown = row;
  unknown.insert("id", "m-unknown");
  const QJsonObject plain{{"id", "p1"}, {"chatId", "d1"}, {"body", "plain"}};
  const QJsonArray chats{QJsonObject{{"id", "d1"}, {"encrypted", true}, {"lastMessageId", row.value("id")}},
                         QJsonObject{{"id", "x"}, {"lastMessage", "as sent"}}};
  const QJsonObject listed = await(
      devices["B1"].client->readable(QJsonObject{{"messages", QJsonArray{plain, row, unknown}}, {"chats", chats}}));
  const QJsonArray rows = listed.value("messages").toArray();
  EXPECT_EQ(rows.at(0).toObject(), plain);
  EXPECT_EQ(rows.at(1).toObject().value("body"), QJsonValue("hello"));
  EXPECT_EQ(rows.at(1).toObject().value("decrypted"), QJsonValue(true));
  EXPECT_EQ(rows.at(2).toObject().value("body"), QJsonValue(ChatCrypto::kNoHistoryText));
  EXPECT_EQ(rows.at(2).toObject().value("decrypted"), QJsonValue(false));
  EXPECT_EQ(listed.value("chats").toArray().at(0).toObject().value("lastMessage"), QJsonValue("hello"));
  EXPECT_EQ(listed.value("chats").toArray().at(1).toObject(), chats.at(1).toObject());
}

// A reply listing many encrypted rows and chats (a long chat list, a broken or hostile server), each read from
// the store, which answers at once: the window takes its turn between slices of reads, however long the reply.
TEST_F(ReadableTest, ALongReplyGivesTheWindowItsTurn) {
  const QJsonObject row = serverRow(send("A1", "d1", "hello"));
  ChatCrypto& client = *devices["B1"].client;
  for (const int n : {50, 500, 5000}) {
    SCOPED_TRACE(std::to_string(n) + " rows and chats");
    QJsonArray rows, chats;
    for (int i = 0; i < n; ++i) {
      QJsonObject copy = row;
      copy.insert("id", QString("m%1").arg(i));
      rows.append(copy);
      chats.append(QJsonObject{{"id", QString("c%1").arg(i)}, {"encrypted", true}, {"lastMessageId", "m0"}});
    }
    // The most reads made between two turns of the event loop.
    qint64 seen = client.listReads();
    qint64 most = 0;
    const auto look = [&] {
      most = std::max(most, client.listReads() - seen);
      seen = client.listReads();
    };
    QTimer turns;
    turns.setInterval(0);
    QObject::connect(&turns, &QTimer::timeout, look);
    turns.start();
    const qint64 before = client.listReads();
    const QJsonObject shown = await(client.readable(QJsonObject{{"messages", rows}, {"chats", chats}}));
    turns.stop();
    look();
    EXPECT_EQ(shown.value("messages").toArray().size(), n);
    EXPECT_EQ(client.listReads() - before, 2 * n);
    EXPECT_LE(most, 2 * ChatCrypto::kReadsPerTurn);
  }
}

TEST_F(ReadableTest, PlainRepliesCostNothingAndAWaitingDeviceShowsItsState) {
  // A third installation of bob that nobody approved yet.
  Device& waiting = devices["B2"];
  waiting.user = "bob";
  waiting.token = tokens.value("bob");
  waiting.store = std::make_shared<ChatStore>(":memory:", sealer);
  waiting.client = start(waiting);

  const int before = int(relay.requests().size());
  const QJsonObject plain{{"messages", QJsonArray{QJsonObject{{"id", "p1"}, {"body", "x"}}}}};
  EXPECT_EQ(await(waiting.client->readable(plain)), plain);
  EXPECT_EQ(relay.requests().size(), before) << "nothing encrypted: no bind, no sync";

  const QJsonObject sent = send("A1", "d1", "hidden");
  const QJsonArray chats{QJsonObject{{"id", "d1"}, {"encrypted", true}, {"lastMessageId", sent.value("id")}}};
  const QJsonObject reply =
      await(waiting.client->readable(QJsonObject{{"messages", QJsonArray{serverRow(sent)}}, {"chats", chats}}));
  EXPECT_EQ(reply.value("messages").toArray().at(0).toObject().value("body"),
            QJsonValue(ChatCrypto::kAwaitingApprovalText));
  EXPECT_EQ(reply.value("chats").toArray(), chats);
  await(waiting.client->markRead("d1", sent.value("id").toString()));
  EXPECT_TRUE(relay.reads("d1").isEmpty());
}

TEST_F(ReadableTest, ReadMarkersAreSigned) {
  const QJsonObject sent = send("A1", "d1", "read me");
  await(devices["B1"].client->markRead("d1", sent.value("id").toString()));
  ASSERT_EQ(relay.reads("d1").size(), 1);
  EXPECT_EQ(relay.reads("d1").at(0).value("userId"), QJsonValue("bob"));
  EXPECT_EQ(relay.reads("d1").at(0).value("messageId"), sent.value("id"));
  expectNoRefusals();
}

// Content names attachment records; only one sealed for the message's own chat is learned, and a record
// of another chat is never replaced.
TEST_F(ReadableTest, AttachmentRecordsStayWithTheirChat) {
  relay.addChat("d9", {"alice", "bob"});
  const auto object = [](const QString& id, const QString& chat, const QString& sealedFor) {
    return QJsonObject{
        {"id", id},        {"chatId", chat},       {"clientId", "k-" + id},
        {"kind", "image"}, {"keyset", "ks-" + id}, {"aad", "veko-attachment-v1:" + sealedFor + ":k-" + id}};
  };
  const QJsonObject aliceOwn = object("o3", "d9", "d9");
  await(devices["A1"].client->edit([&](QJsonObject& state) {
    state.insert("objects", QJsonObject{{"o3", aliceOwn}});
  }));
  await(devices["B1"].client->edit([&](QJsonObject& state) {
    state.insert("objects", QJsonObject{{"o1", object("o1", "d1", "d1")},
                                        {"o2", object("o2", "d1", "other")},
                                        {"o3", object("o3", "d1", "d1")}});
  }));
  send("A1", "d1", "start");
  QList<QJsonObject> rows;
  for (const QString& id : {QString("o1"), QString("o2"), QString("o3")}) {
    rows << await(devices["B1"].client->send(
                      "d1", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", ""}, {"imageId", "e2ee:" + id}}))
                .value("message")
                .toObject();
  }
  const QJsonObject reply = await(devices["A1"].client->readable(
      QJsonObject{{"messages", QJsonArray{serverRow(rows.at(0)), serverRow(rows.at(1)), serverRow(rows.at(2))}}}));
  EXPECT_EQ(reply.value("messages").toArray().at(0).toObject().value("imageId"), QJsonValue("e2ee:o1"));
  const QJsonObject objects = devices["A1"].client->state().value("objects").toObject();
  EXPECT_TRUE(objects.contains("o1"));
  EXPECT_FALSE(objects.contains("o2")) << "sealed for another chat";
  EXPECT_EQ(objects.value("o3").toObject(), aliceOwn);
  expectRefusal(
      [&] {
        await(devices["B1"].client->send("d9", QJsonObject{{"clientId", "c-img"}, {"imageId", "e2ee:o1"}}));
      },
      ChatCrypto::kImageUnavailableText);
}

// A message's sealed file is shown only as a record of the message's own chat with the keys this device
// holds for it: one naming another chat's object, or an object the reader holds under other keys, is not
// shown (saving it would fetch that object); a plain server file stays as it came.
TEST_F(ReadableTest, FileRecordsStayWithTheirChatAndTheirKeys) {
  const auto record = [](const QString& id, const QString& chat, const QString& keyset) {
    return QJsonObject{{"id", id},
                       {"chatId", chat},
                       {"clientId", "k-" + id},
                       {"kind", "file"},
                       {"keyset", keyset},
                       {"aad", "veko-attachment-v1:" + chat + ":k-" + id},
                       {"encryption", "tink-stream-v1"}};
  };
  const QJsonObject held = record("o3", "d1", "alice's keys");
  await(devices["A1"].client->edit([&](QJsonObject& state) { state.insert("objects", QJsonObject{{"o3", held}}); }));
  send("A1", "d1", "start");
  await(devices["B1"].client->sync());
  auto bob = std::make_shared<RemoteBackend>(server.url(), devices["B1"].token, &clock);

  struct Case {
    const char* name;
    QJsonObject file;
    bool shown;
  };
  const QList<Case> cases{
      {"another chat's object", record("o1", "d9", "ks"), false},
      {"an object the reader holds, under other keys", record("o3", "d1", "bob's keys"), false},
      {"an object the reader holds, under its keys", held, true},
      {"a new object of this chat", record("o4", "d1", "ks"), true},
      {"a plain server file", QJsonObject{{"id", "f1"}, {"name", "a.txt"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QJsonObject envelope =
        await(devices["B1"].client->forgeMessage("d1", QJsonObject{{"body", ""}, {"file", c.file}}));
    const QJsonObject row = await(bob->call("/e2ee/chats/d1/messages", "POST", envelope)).value("message").toObject();
    const QJsonObject shown =
        await(devices["A1"].client->readable(QJsonObject{{"message", serverRow(row)}})).value("message").toObject();
    EXPECT_EQ(shown.value("decrypted"), QJsonValue(true));
    EXPECT_EQ(shown.value("file"), c.shown ? QJsonValue(c.file) : QJsonValue());
  }
  EXPECT_EQ(devices["A1"].client->state().value("objects").toObject().value("o3").toObject(), held);
}

// A sync failure that readable shows as the device state leaves nothing of the failed event in memory.
TEST_F(ReadableTest, SwallowedSyncFailureReloadsTheStoredState) {
  send("A1", "d1", "start");
  await(devices["A1"].client->sync());
  const QJsonObject packet{{"clientId", "bad-1"}, {"epoch", double(relay.epoch("d1"))}, {"ciphertext", "AAAA"}};
  const QJsonObject envelope = await(devices["B1"].client->envelope("message", "d1", packet));
  auto bob = std::make_shared<RemoteBackend>(server.url(), tokens.value("bob"), &clock);
  const QJsonObject bad = await(bob->call("/e2ee/chats/d1/messages", "POST", envelope)).value("message").toObject();

  const QJsonObject reply = await(devices["A1"].client->readable(QJsonObject{{"message", bad}}));
  EXPECT_EQ(reply.value("message").toObject().value("decrypted"), QJsonValue(false));
  EXPECT_NE(devices["A1"].client->statusText(), ChatCrypto::kReadyText) << "the failure shows as the state";
  const auto stored = await(devices["A1"].store->cryptoState(ChatStore::scope(server.url(), "alice")));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(devices["A1"].client->state(), stored->state);
}

}  // namespace
}  // namespace veko::test
