// The texts devices sign, byte for byte, and the envelope around a signed packet. Peers check these
// exact bytes: any drift breaks every other device.

#include "tests/crypto/crypto_fixture.h"

#include <QJsonDocument>

namespace veko::test {
namespace {

// The bytes of a literal with its NULs, without the terminating one.
#define FIXED(text) QByteArray(text, qsizetype(sizeof(text) - 1))

TEST(SignedTextTest, PayloadsAreFixedBytes) {
  EXPECT_EQ(signedPacketPayload("session", "alice", "d1", "abc").toUtf8(), FIXED("VEKO session v1\0alice\0d1\0abc"));
  EXPECT_EQ(signedPacketPayload("revoke", "alice", "d1", "d2").toUtf8(), FIXED("VEKO revoke v1\0alice\0d1\0d2"));
  // Non-ASCII parts go in as their UTF-8 bytes.
  EXPECT_EQ(signedPacketPayload("signal", QString::fromUtf8("通话:offer"), "d1", "").toUtf8(),
            FIXED("VEKO signal v1\0\xe9\x80\x9a\xe8\xaf\x9d:offer\0d1\0"));
  EXPECT_EQ(deviceCertificatePayload("alice", "d1", "PK", "initial", "root").toUtf8(),
            FIXED("VEKO device v1\0alice\0d1\0PK\0initial\0root"));
}

TEST(SignedTextTest, ApprovalCodeDependsOnTheListedDeviceOnly) {
  const QJsonObject device{{"id", "d1"}, {"publicKey", "PK"}, {"nonce", "nonce1"}, {"issuer", "whoever"}};
  EXPECT_EQ(ChatCrypto::approvalCode("alice", device), QStringLiteral("7a0a1c890e6bca83bc840c5f"));
  QJsonObject renewed = device;
  renewed.insert("nonce", "nonce2");
  EXPECT_EQ(ChatCrypto::approvalCode("alice", renewed), QStringLiteral("bc5453376e46862271fa89fa"));
}

TEST(SignedTextTest, NewIdsAreRandomLowercaseHex) {
  const QString a = ChatCrypto::newId();
  const QString b = ChatCrypto::newId();
  EXPECT_NE(a, b);
  for (const QString& id : {a, b}) {
    EXPECT_EQ(id.size(), 32);
    EXPECT_EQ(id, id.toLower());
    bool ok = false;
    id.left(8).toUInt(&ok, 16);
    EXPECT_TRUE(ok);
  }
}

class EnvelopeTest : public CryptoTest {};

TEST_F(EnvelopeTest, EnvelopeSignsTheBase64PacketText) {
  const QJsonObject device = identity("alice:d1");
  const QString publicKey = device.value("result").toObject().value("publicKey").toString();
  seedState("alice", QJsonObject{{"deviceId", "d1"},
                                 {"publicKey", publicKey},
                                 {"accountKey", "AK"},
                                 {"protocolState", device.value("state")},
                                 {"rootState", QJsonValue()}});
  auto client = makeClient("alice", "tok");
  const QJsonObject packet{{"packages", QJsonArray{"p1", QString::fromUtf8("包")}}};
  const QJsonObject envelope = await(client->envelope("packages", "alice", packet));

  EXPECT_EQ(envelope.value("deviceId"), QJsonValue("d1"));
  const QByteArray packetBytes = QByteArray::fromBase64(envelope.value("packet").toString().toLatin1());
  EXPECT_EQ(packetBytes, QByteArray("{\"packages\":[\"p1\",\"\xe5\x8c\x85\"]}"));
  // Checked with libcrypto directly, not through the engine that signed it.
  const QString text = signedPacketPayload("packages", "alice", "d1", envelope.value("packet").toString());
  EXPECT_TRUE(Ed25519Key::verify(publicKey, text, envelope.value("signature").toString()));
  EXPECT_FALSE(Ed25519Key::verify(publicKey,
                                  signedPacketPayload("packages", "bob", "d1", envelope.value("packet").toString()),
                                  envelope.value("signature").toString()));
}

TEST_F(EnvelopeTest, VerifyCacheKeepsTheNewestSixtyThousand) {
  auto client = makeClient("alice", "tok");
  for (int i = 0; i <= ChatCrypto::kVerifiedCacheLimit; ++i) client->remember(QString::number(i));
  EXPECT_FALSE(client->remembered("0"));
  EXPECT_TRUE(client->remembered("1"));
  EXPECT_TRUE(client->remembered(QString::number(ChatCrypto::kVerifiedCacheLimit)));
}

}  // namespace
}  // namespace veko::test
