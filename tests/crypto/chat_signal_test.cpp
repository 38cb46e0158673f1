// Call signals sealed in the direct chat's group and opened by the peer, the safety code two people
// compare, and the re-key they can force.

#include "tests/crypto/chat_fixture.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace veko::test {
namespace {

class ChatSignalTest : public ChatTest {
 protected:
  void SetUp() override {
    addDevice("A1", "alice");
    addDevice("B1", "bob");
    relay.addChat("d1", {"alice", "bob"});
  }
  QJsonObject seal(const QString& device, const QString& callId, const QString& type, const QJsonObject& payload) {
    return await(devices[device].client->sealSignal("d1", callId, type, payload));
  }
  QJsonObject open(const QString& device, const QString& callId, const QString& type, const QJsonObject& sealed,
                   const QString& sender) {
    return await(devices[device].client->openSignal("d1", callId, type, sealed, sender));
  }
};

TEST_F(ChatSignalTest, SealedByOneOpenedByTheOtherOnce) {
  const QJsonObject offer{{"sdp", "v=0 offer"}, {"type", "offer"}};
  const QJsonObject sealed = seal("A1", "call-1", "offer", offer);
  ASSERT_TRUE(sealed.value("e2ee").isObject());
  const QString packet =
      QString::fromUtf8(QByteArray::fromBase64(sealed.value("e2ee").toObject().value("packet").toString().toLatin1()));
  EXPECT_TRUE(packet.startsWith("{\"clientId\":\"")) << packet.toStdString();
  EXPECT_TRUE(packet.contains("\",\"epoch\":1,\"ciphertext\":\"")) << packet.toStdString();
  EXPECT_FALSE(packet.contains("v=0 offer"));

  EXPECT_EQ(open("B1", "call-1", "offer", sealed, "alice"), offer);
  const QJsonObject stored = devices["B1"].client->state();
  // The call controller fetched the page again: the same payload, from memory. The engine cannot open a
  // ciphertext twice, so an answer with the protocol state untouched means it was not asked.
  EXPECT_EQ(open("B1", "call-1", "offer", sealed, "alice"), offer);
  EXPECT_EQ(devices["B1"].client->state().value("protocolState"), stored.value("protocolState"));
  EXPECT_EQ(devices["B1"].client->state().value("receivedSignals"), stored.value("receivedSignals"));

  const QJsonObject answer{{"sdp", "v=0 answer"}};
  EXPECT_EQ(open("A1", "call-1", "answer", seal("B1", "call-1", "answer", answer), "bob"), answer);
  expectNoRefusals();
}

// Bob's device holds a message the server keeps failing (every post answered with a server error). The
// signals of alice's call still open: the one opened before answers from memory, a new one is opened, and
// the failing send is still reported by bob's next sync.
TEST_F(ChatSignalTest, ASendTheServerKeepsFailingStopsNoSignal) {
  const QJsonObject offer{{"sdp", "offer"}};
  const QJsonObject sealed = seal("A1", "call-1", "offer", offer);
  EXPECT_EQ(open("B1", "call-1", "offer", sealed, "alice"), offer);
  relay.inject(E2eeRelay::Fault::ServerError, "POST", "/e2ee/chats/d1/messages", 1000);
  EXPECT_ANY_THROW(await(devices["B1"].client->send("d1", QJsonObject{{"clientId", "stuck"}, {"body", "stuck"}})));
  ASSERT_TRUE(devices["B1"].client->state().value("pending").toObject().contains("stuck"));

  EXPECT_EQ(open("B1", "call-1", "offer", sealed, "alice"), offer) << "opened before: from memory";
  const QJsonObject candidate{{"candidate", "c1"}};
  EXPECT_EQ(open("B1", "call-1", "candidate", seal("A1", "call-1", "candidate", candidate), "alice"), candidate);
  EXPECT_NE(syncReport("B1"), QString()) << "the failing send is still told by a sync";
}

TEST_F(ChatSignalTest, EachRefusal) {
  addDevice("A2", "alice");
  const QJsonObject sealed = seal("A1", "call-1", "offer", QJsonObject{{"sdp", "x"}});
  const QJsonObject fromA2 = seal("A2", "call-1", "candidate", QJsonObject{{"candidate", "c"}});
  const auto opening = [&](const QString& callId, const QString& type, const QJsonObject& payload,
                           const QString& sender) { return [=, this] { open("B1", callId, type, payload, sender); }; };
  // Relabelled type or call: the signature no longer fits.
  expectRefusal(opening("call-1", "answer", sealed, "alice"), ChatCrypto::kSignalDeviceText);
  expectRefusal(opening("call-2", "offer", sealed, "alice"), ChatCrypto::kSignalDeviceText);
  // A device of another account than the signal's sender.
  expectRefusal(opening("call-1", "offer", sealed, "bob"), ChatCrypto::kSignalDeviceText);
  expectRefusal(opening("call-1", "offer", QJsonObject{{"sdp", "plain"}}, "alice"), ChatCrypto::kSignalUnsealedText);

  // Signed as an offer, encrypted as an answer: only the plaintext tells.
  const QString plaintext = R"({"chatId":"d1","callId":"call-1","type":"answer","senderId":"alice","payload":{}})";
  const QJsonObject forged = await(devices["A1"].client->forgeSignal("d1", "call-1", "call-1:offer", plaintext));
  const QJsonObject before = devices["B1"].client->state();
  expectRefusal(opening("call-1", "offer", forged, "alice"), ChatCrypto::kSignalBindingText);
  const QJsonObject after = devices["B1"].client->state();
  EXPECT_EQ(after.value("receivedSignals"), before.value("receivedSignals")) << "a failed open records nothing";
  EXPECT_EQ(after.value("protocolState"), before.value("protocolState"));
  // The genuine signal still opens.
  EXPECT_EQ(open("B1", "call-1", "offer", sealed, "alice"), (QJsonObject{{"sdp", "x"}}));

  // A revoked device speaks for nobody, though its pin stays.
  await(devices["A1"].client->revokeDevice(devices["A2"].client->deviceId().value_or("")));
  expectRefusal(opening("call-1", "candidate", fromA2, "alice"), ChatCrypto::kSignalDeviceText);
}

// The memory answers without the checks the engine's plaintext gets, so it answers only the chat, device
// and type that the signal was first opened for: a member re-signing someone else's client id, or a
// signal relayed into another chat, is refused instead of answered with the remembered payload.
TEST_F(ChatSignalTest, RememberedSignalsAnswerOnlyTheirOwnSender) {
  addDevice("C1", "carol");
  relay.addChat("d2", {"bob", "carol"});
  const QJsonObject offer{{"sdp", "alice's offer"}};
  const QJsonObject sealed = seal("A1", "call-1", "offer", offer);
  EXPECT_EQ(open("B1", "call-1", "offer", sealed, "alice"), offer);
  const QByteArray packetBytes =
      QByteArray::fromBase64(sealed.value("e2ee").toObject().value("packet").toString().toLatin1());
  const QJsonObject packet = QJsonDocument::fromJson(packetBytes).object();
  const QJsonObject copied{{"e2ee", await(devices["C1"].client->envelope("signal", "call-1:offer", packet))}};
  await(devices["B1"].client->safetyCode("d2"));  // bob's device pins carol's for good
  const auto opening = [&](const QString& chatId, const QJsonObject& signal, const QString& sender) {
    return [=, this] { await(devices["B1"].client->openSignal(chatId, "call-1", "offer", signal, sender)); };
  };
  expectRefusal(opening("d2", copied, "carol"), ChatCrypto::kSignalBindingText);
  expectRefusal(opening("d1", copied, "carol"), ChatCrypto::kSignalBindingText);
  expectRefusal(opening("d2", sealed, "alice"), ChatCrypto::kSignalBindingText);
  // The genuine re-delivery is still answered from memory.
  EXPECT_EQ(open("B1", "call-1", "offer", sealed, "alice"), offer);
}

TEST_F(ChatSignalTest, TheNewestTwoThousandAreRemembered) {
  const QJsonObject first = seal("A1", "call-1", "candidate", QJsonObject{{"n", 0}});
  open("B1", "call-1", "candidate", first, "alice");
  const QString firstKey = devices["B1"].client->state().value("receivedSignals").toObject().keys().value(0);
  await(devices["B1"].client->edit([](QJsonObject& state) {
    QJsonObject signals_ = state.value("receivedSignals").toObject();
    QJsonArray order = state.value("receivedSignalOrder").toArray();
    for (int i = 1; i < ChatCrypto::kReceivedSignalsLimit; ++i) {
      const QString key = QString("call-0:%1").arg(i, 4, 10, QChar('0'));
      signals_.insert(key, QJsonObject{{"n", i}});
      order.append(key);
    }
    state.insert("receivedSignals", signals_);
    state.insert("receivedSignalOrder", order);
  }));
  ASSERT_EQ(devices["B1"].client->state().value("receivedSignals").toObject().size(),
            ChatCrypto::kReceivedSignalsLimit);
  open("B1", "call-1", "candidate", seal("A1", "call-1", "candidate", QJsonObject{{"n", 2001}}), "alice");
  const QJsonObject remembered = devices["B1"].client->state().value("receivedSignals").toObject();
  EXPECT_EQ(remembered.size(), ChatCrypto::kReceivedSignalsLimit);
  EXPECT_FALSE(remembered.contains(firstKey)) << "the oldest went first";
  EXPECT_TRUE(remembered.contains("call-0:0001"));
}

// What is kept of the opened signals is bounded by size, not only by count: a peer that sends large
// signals does not grow the sealed state beyond the budget, and the newest stay answerable from memory.
TEST_F(ChatSignalTest, RememberedSignalsStayWithinTheirSizeBudget) {
  const QString filler(30 * 1024, QLatin1Char('x'));
  QJsonObject last, lastSealed;
  for (int i = 0; i < 25; ++i) {
    last = QJsonObject{{"n", i}, {"sdp", filler}};
    lastSealed = seal("A1", "call-1", "candidate", last);
    EXPECT_EQ(open("B1", "call-1", "candidate", lastSealed, "alice"), last);
  }
  const QJsonObject kept = devices["B1"].client->state().value("receivedSignals").toObject();
  EXPECT_LE(QJsonDocument(kept).toJson(QJsonDocument::Compact).size(), ChatCrypto::kReceivedSignalsBytes + 4096);
  EXPECT_GE(kept.size(), 10);
  EXPECT_EQ(open("B1", "call-1", "candidate", lastSealed, "alice"), last) << "the newest is answered from memory";
}

// The code of a fixture: two directory rows, in either order, give the digest of their sorted texts.
TEST_F(ChatSignalTest, SafetyCodeIsTheSameOnBothSidesAndSurvivesARekey) {
  const QString code = await(devices["A1"].client->safetyCode("d1"));
  EXPECT_EQ(code, await(devices["B1"].client->safetyCode("d1")));
  const QString texts =
      "[\"alice:" + relay.accountKey("alice").value_or("") + "\",\"bob:" + relay.accountKey("bob").value_or("") + "\"]";
  QString expected = QString::fromLatin1(QCryptographicHash::hash(texts.toUtf8(), QCryptographicHash::Sha256).toHex());
  for (int at = 60; at > 0; at -= 4) expected.insert(at, ' ');
  EXPECT_EQ(code, expected);
  EXPECT_EQ(code.size(), 79);

  relay.tamper = [](const QString& path, QJsonObject& reply) {
    if (path != "/e2ee/chats/d1") return;
    QJsonArray reversed;
    for (const QJsonValue& row : reply.value("directory").toArray()) reversed.prepend(row);
    reply.insert("directory", reversed);
  };
  EXPECT_EQ(await(devices["B1"].client->safetyCode("d1")), code) << "rows in the other order";
  relay.tamper = nullptr;

  send("A1", "d1", "start");
  await(devices["A1"].client->rotateSession("d1"));
  addDevice("B2", "bob");
  EXPECT_EQ(await(devices["B1"].client->safetyCode("d1")), code) << "re-keys and new devices keep it";

  // Another set of keys: carol joins the listing.
  relay.setMembers("d1", {"alice", "bob", "carol"});
  expectRefusal([&] { await(devices["A1"].client->safetyCode("d1")); }, ChatCrypto::kSafetyCodeWaitText);
  addDevice("C1", "carol");
  EXPECT_NE(await(devices["A1"].client->safetyCode("d1")), code);

  // A changed account key under a pin is refused, never shown as a new code.
  relay.tamper = [](const QString& path, QJsonObject& reply) {
    if (path != "/e2ee/chats/d1") return;
    QJsonArray rows = reply.value("directory").toArray();
    QJsonObject row = rows.at(0).toObject();
    row.insert("accountKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    rows.replace(0, row);
    reply.insert("directory", rows);
  };
  expectRefusal([&] { await(devices["B1"].client->safetyCode("d1")); }, ChatCrypto::kPeerIdentityChangedText);
}

TEST_F(ChatSignalTest, RotateSessionMovesEveryDeviceToTheNewEpoch) {
  addDevice("A2", "alice");
  send("A1", "d1", "start");
  send("B1", "d1", "joined");
  expectRefusal([&] { await(devices["B1"].client->rotateSession("d1")); }, ChatCrypto::kAdminMustUpdateText);
  const QJsonObject justBefore = send("B1", "d1", "just before the re-key");
  await(devices["A1"].client->rotateSession("d1"));
  EXPECT_EQ(relay.epoch("d1"), 2);
  EXPECT_EQ(bodies("A1", {justBefore}), QStringList{"just before the re-key"});
  for (const QString name : {"A1", "A2", "B1"}) {
    await(devices[name].client->sync());
    EXPECT_EQ(devices[name].client->group("d1").value("epoch"), QJsonValue(2)) << name.toStdString();
  }
  const QJsonObject after = send("B1", "d1", "at epoch two");
  EXPECT_EQ(bodies("A2", {after}), QStringList{"at epoch two"});
  expectNoRefusals();
}

}  // namespace
}  // namespace veko::test
