// The device directory: which listed devices become trusted, what is pinned, and what is refused.

#include "app/core/crypto/chat_crypto_detail.h"
#include "tests/crypto/crypto_fixture.h"

#include <QCryptographicHash>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>

namespace veko::test {
namespace {

QString hex(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// One user's keys as the tests hold them: the root key and a key per device.
struct Account {
  QString userId;
  Ed25519Key root;
  std::map<QString, Ed25519Key> devices;

  const Ed25519Key& key(const QString& id) { return devices[id]; }

  // A listed device whose certificate `signer` made for `issuer`.
  QJsonObject device(const QString& id, const QString& issuer, const Ed25519Key& signer,
                     const QString& status = QStringLiteral("approved")) {
    const QString nonce = QStringLiteral("n-") + id;
    const QString publicKey = key(id).publicKey();
    return QJsonObject{{"id", id},
                       {"label", "Linux"},
                       {"publicKey", publicKey},
                       {"nonce", nonce},
                       {"issuer", issuer},
                       {"status", status},
                       {"signature", signer.sign(deviceCertificatePayload(userId, id, publicKey, nonce, issuer))}};
  }
  QJsonObject rooted(const QString& id) { return device(id, "root", root); }
  QJsonObject approvedBy(const QString& id, const QString& approver) { return device(id, approver, key(approver)); }
  // `entry` listed as revoked by `revoker`, with a proof signed by the revoker's key.
  QJsonObject revoked(QJsonObject entry, const QString& revoker) {
    entry.insert("status", "revoked");
    entry.insert("revokedBy", revoker);
    entry.insert("revocationSignature",
                 key(revoker).sign(signedPacketPayload("revoke", userId, revoker, entry.value("id").toString())));
    return entry;
  }
  QJsonObject entry(const QList<QJsonObject>& listed) const {
    QJsonArray devices;
    for (const QJsonObject& d : listed) devices.append(d);
    return QJsonObject{{"userId", userId}, {"accountKey", root.publicKey()}, {"devices", devices}};
  }
};

class DirectoryTest : public CryptoTest {
 protected:
  DirectoryTest() {
    me.userId = "me";
    bob.userId = "bob";
    server.route("GET", "/e2ee/chats/c1", [this](const TestRequest&) {
      QJsonArray directory;
      for (const QJsonObject& e : listing) directory.append(e);
      return TestResponse::json(QJsonObject{{"directory", directory}, {"policy", QJsonObject()}});
    });
    seedState("me", QJsonObject{{"deviceId", "dself"},
                                {"publicKey", me.key("dself").publicKey()},
                                {"accountKey", me.root.publicKey()},
                                {"protocolState", QJsonValue()}});
    client = makeClient("me", "tok");
    client->setManagementKey(management.publicKey());
  }

  void list(const QList<QJsonObject>& entries) {
    listing = entries;
    await(client->directory("c1"));
  }
  void refused(const QList<QJsonObject>& entries, const QString& text) {
    listing = entries;
    expectRefusal([&] { await(client->directory("c1")); }, text);
  }
  QJsonObject pins() const { return client->state().value("pins").toObject(); }
  // The device starts again over a stored state of its own identity with `extra` in it, as another build
  // (or, with nothing extra, a fresh device) would have left it.
  void restartOver(const QJsonObject& extra = {}) {
    QJsonObject state{{"deviceId", "dself"},
                      {"publicKey", me.key("dself").publicKey()},
                      {"accountKey", me.root.publicKey()},
                      {"protocolState", QJsonValue()},
                      {"version", 1},
                      {"cursor", 0}};
    for (const char* key : {"groups", "pins", "accountPins", "pending", "acknowledged", "pendingCommits", "objects"})
      state.insert(QLatin1String(key), QJsonObject());
    for (auto it = extra.begin(); it != extra.end(); ++it) state.insert(it.key(), it.value());
    const auto stored = await(store->cryptoState(scopeOf("me")));
    await(store->commitCryptoState(scopeOf("me"), stored ? stored->revision : 0, state, {}));
    client->close();
    client = makeClient("me", "tok");
    client->setManagementKey(management.publicKey());
  }
  // The pin of one account's device: pins are kept per device id and account.
  QJsonObject pin(const QString& userId, const QString& id) const {
    return pins().value(id).toObject().value(userId).toObject();
  }

  Account me, bob;
  Ed25519Key management;
  QList<QJsonObject> listing;
  std::shared_ptr<ProbeCrypto> client;
};

QString managementIssuer(const Account& account, const QString& uuid) {
  return "management-v1/" + hex(account.root.publicKey()) + "/" + uuid;
}

TEST_F(DirectoryTest, CertifiedChainsArePinned) {
  const QString uuid = "0a1b2c3d-0000-4abc-8def-0123456789ab";
  list({bob.entry({bob.rooted("b1"), bob.approvedBy("b2", "b1"),
                   bob.device("b3", managementIssuer(bob, uuid), management),
                   bob.device("b4", "x", bob.root, "pending")}),
        me.entry({me.rooted("dself")})});
  EXPECT_EQ(client->state().value("accountPins").toObject(),
            (QJsonObject{{"bob", bob.root.publicKey()}, {"me", me.root.publicKey()}}));
  EXPECT_EQ(pin("bob", "b2"), (QJsonObject{{"identity", "bob:b2"},
                                           {"publicKey", bob.key("b2").publicKey()},
                                           {"userId", "bob"},
                                           {"status", "approved"}}));
  EXPECT_TRUE(pins().contains("b1"));
  EXPECT_TRUE(pins().contains("b3"));
  EXPECT_FALSE(pins().contains("b4")) << "pending devices are not looked at";
  EXPECT_EQ(client->trusted({"b2", "dself"}).at(0).value("identity"), QJsonValue("bob:b2"));

  // Stored, not only held in memory.
  auto stored = await(store->cryptoState(scopeOf("me")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state.value("pins").toObject(), pins());
}

TEST_F(DirectoryTest, BrokenListingsAreRefused) {
  const QString uuid = "0a1b2c3d-0000-4abc-8def-0123456789ab";
  Account other;
  other.userId = "bob";
  QJsonObject cycleA = bob.device("b1", "b2", bob.key("b2"));
  QJsonObject cycleB = bob.device("b2", "b1", bob.key("b1"));
  QJsonObject forged = bob.device("b1", "root", other.root);
  QJsonObject noProof = bob.revoked(bob.rooted("b2"), "b1");
  noProof.remove("revokedBy");
  QJsonObject badProof = bob.revoked(bob.rooted("b2"), "b1");
  badProof.insert("revocationSignature", bob.key("b1").sign("something else"));
  QJsonObject noKey = bob.rooted("b1");
  noKey.remove("publicKey");

  const struct {
    const char* name;
    QList<QJsonObject> entries;
    QString text;
  } cases[] = {
      {"approval cycle", {bob.entry({cycleA, cycleB})}, ChatCrypto::kDeviceVerificationText},
      {"device without a key", {bob.entry({noKey})}, ChatCrypto::kDeviceVerificationText},
      {"approval code is no issuer",
       {bob.entry({bob.device("b1", "approval-code", bob.root)})},
       ChatCrypto::kChainIncompleteText},
      {"approver not listed", {bob.entry({bob.approvedBy("b2", "b1")})}, ChatCrypto::kChainIncompleteText},
      {"management hash of another account",
       {bob.entry({bob.device("b1", managementIssuer(other, uuid), management)})},
       ChatCrypto::kManagementMismatchText},
      {"management upper-case uuid",
       {bob.entry({bob.device("b1", managementIssuer(bob, uuid.toUpper()), management)})},
       ChatCrypto::kManagementMismatchText},
      {"management fourth part",
       {bob.entry({bob.device("b1", managementIssuer(bob, uuid) + "/x", management)})},
       ChatCrypto::kManagementMismatchText},
      {"management certificate by another key",
       {bob.entry({bob.device("b1", managementIssuer(bob, uuid), other.root)})},
       ChatCrypto::kApprovalSignatureText},
      {"certificate by another root", {bob.entry({forged})}, ChatCrypto::kApprovalSignatureText},
      {"revocation without revoker", {bob.entry({bob.rooted("b1"), noProof})}, ChatCrypto::kRevocationProofMissingText},
      {"revocation with a false proof",
       {bob.entry({bob.rooted("b1"), badProof})},
       ChatCrypto::kRevocationSignatureText},
      {"own account key replaced", {Account{"me", {}, {}}.entry({})}, ChatCrypto::kOwnIdentityReplacedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refused(c.entries, c.text);
    EXPECT_TRUE(pins().isEmpty()) << "a refused listing pins nothing";
  }
}

TEST_F(DirectoryTest, UsersWithoutAnIdentityAreSkippedUntilTheyHaveOne) {
  QJsonObject unkeyed{{"userId", "bob"}, {"accountKey", QJsonValue()}, {"devices", QJsonArray{QJsonObject{{"id", 1}}}}};
  list({unkeyed});
  EXPECT_FALSE(client->state().value("accountPins").toObject().contains("bob"));
  list({bob.entry({bob.rooted("b1")})});
  EXPECT_EQ(client->state().value("accountPins").toObject().value("bob"), QJsonValue(bob.root.publicKey()));
}

TEST_F(DirectoryTest, PinsNeverChange) {
  list({bob.entry({bob.rooted("b1")})});

  // The same device id with another key, properly certified by the same root.
  Account rekeyed;
  rekeyed.userId = "bob";
  rekeyed.root = std::move(bob.root);
  refused({rekeyed.entry({rekeyed.rooted("b1")})}, ChatCrypto::kDeviceKeyChangedText);
  bob.root = std::move(rekeyed.root);

  // Another account key for a user seen before.
  Account replaced;
  replaced.userId = "bob";
  refused({replaced.entry({replaced.rooted("b1")})}, ChatCrypto::kPeerIdentityChangedText);
  // The refusal left the stored pins in place.
  EXPECT_EQ(client->state().value("accountPins").toObject().value("bob"), QJsonValue(bob.root.publicKey()));
  EXPECT_EQ(pin("bob", "b1").value("publicKey"), QJsonValue(bob.key("b1").publicKey()));

  // A device of this account is held to its first key just the same.
  list({me.entry({me.rooted("dself"), me.rooted("d2")})});
  Account mine;
  mine.userId = "me";
  mine.root = std::move(me.root);
  refused({mine.entry({mine.rooted("d2")})}, ChatCrypto::kDeviceKeyChangedText);
  me.root = std::move(mine.root);
  EXPECT_EQ(pin("me", "d2").value("publicKey"), QJsonValue(me.key("d2").publicKey()));
}

// Carol lists a device of her own under the id of bob's device and with its key, certified by her own
// root: no signature of bob's is needed for that. Bob's device stays bob's: its pin, and what it signs,
// whoever else names its id, in whichever order a fresh device reads them, and whatever state carol's
// device is in there (trusted, waiting for a new approval under an approver she revoked, or revoked).
TEST_F(DirectoryTest, AnotherAccountsDeviceOfTheSameIdTakesNoPin) {
  Account carol;
  carol.userId = "carol";
  const QString bobsKey = bob.key("b1").publicKey();
  const auto sameId = [&](const QString& issuer, const Ed25519Key& signer) {
    return QJsonObject{{"id", "b1"},
                       {"label", "Linux"},
                       {"publicKey", bobsKey},
                       {"nonce", "n-carol"},
                       {"issuer", issuer},
                       {"status", "approved"},
                       {"signature", signer.sign(deviceCertificatePayload("carol", "b1", bobsKey, "n-carol", issuer))}};
  };
  const struct {
    const char* name;
    QList<QJsonObject> devices;
    bool carolTrusted;
  } cases[] = {
      {"carol's trusted", {sameId("root", carol.root)}, true},
      {"carol's waiting for a new approval",
       {carol.rooted("c0"), carol.revoked(carol.rooted("c9"), "c0"), sameId("c9", carol.key("c9"))},
       false},
      {"carol's revoked", {carol.rooted("c0"), carol.revoked(sameId("root", carol.root), "c0")}, false},
  };
  for (const auto& c : cases) {
    for (const bool carolFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (carolFirst ? ", carol listed first" : ", bob listed first"));
      restartOver();  // a fresh device each time: what it learns first must not decide
      const QJsonObject carolsEntry = carol.entry(c.devices);
      const QJsonObject bobsEntry = bob.entry({bob.rooted("b1")});
      list(carolFirst ? QList<QJsonObject>{carolsEntry, bobsEntry} : QList<QJsonObject>{bobsEntry, carolsEntry});
      EXPECT_EQ(pin("bob", "b1").value("identity"), QJsonValue("bob:b1"));
      const QJsonObject carolsKeys = c.carolTrusted || !c.devices.last().value("status").toString().startsWith("rev")
                                         ? pins()
                                         : client->state().value("rosterPins").toObject();
      EXPECT_TRUE(carolsKeys.value("b1").toObject().contains("carol")) << "carol's own key is kept beside it";
      const QList<QJsonObject> trusted = client->trusted({"b1"});
      QStringList identities;
      for (const QJsonObject& t : trusted) identities << t.value("identity").toString();
      // One identity per id, as the engine holds a group to one per member: bob's wherever carol's is not
      // trusted now; with both trusted, the group's engine names the member (and refuses a wrong pick).
      ASSERT_EQ(identities.size(), 1);
      if (!c.carolTrusted) {
        EXPECT_EQ(identities.first(), "bob:b1");
      }
      EXPECT_FALSE(client->state().value("unvouched").toObject().value("b1").toObject().contains("bob"));
      EXPECT_FALSE(client->state().value("rosterPins").toObject().value("b1").toObject().contains("bob"));
    }
  }
}

// Device maps stored by a build that keyed them by device id alone load under the account each pin names;
// a pin that names none is left out and pinned again when a listing shows its device, and the chat goes on.
TEST_F(DirectoryTest, PinsStoredByDeviceIdAloneLoadUnderTheirAccount) {
  const QJsonObject bobsPin{
      {"identity", "bob:b1"}, {"publicKey", bob.key("b1").publicKey()}, {"userId", "bob"}, {"status", "approved"}};
  QJsonObject revokedPin = bobsPin;
  revokedPin.insert("identity", "bob:b7");
  revokedPin.insert("status", "revoked");
  const QJsonObject nameless{{"publicKey", bob.key("b2").publicKey()}, {"status", "approved"}};
  restartOver({{"pins", QJsonObject{{"b1", bobsPin}, {"b2", nameless}}},
               {"rosterPins", QJsonObject{{"b7", revokedPin}}},
               {"unvouched", QJsonObject{{"b1", 3}, {"b9", true}}}});
  list({});
  EXPECT_EQ(pin("bob", "b1"), bobsPin);
  EXPECT_FALSE(pins().contains("b2"));
  EXPECT_EQ(client->state().value("rosterPins").toObject().value("b7").toObject().value("bob").toObject(), revokedPin);
  EXPECT_EQ(client->state().value("unvouched").toObject(), (QJsonObject{{"b1", QJsonObject{{"bob", true}}}}));

  // The next listing decides again, by account: b1 trusted, b2 pinned anew.
  list({bob.entry({bob.rooted("b1"), bob.rooted("b2")})});
  EXPECT_EQ(pin("bob", "b2").value("publicKey"), QJsonValue(bob.key("b2").publicKey()));
  EXPECT_EQ(client->trusted({"b1", "b2"}).size(), 2);
}

// An account lists a long chain of approvals (each device approved by the one before) under a device it
// revoked. Each device of the chain needs a new approval and is left out alone, and its key is learned,
// as where the approver is trusted; the walk looks at each device a bounded number of times, as it does
// there, whichever end of the chain the listing names first, on every listing.
TEST_F(DirectoryTest, ALongChainUnderARevokedApproverCostsWhatItsLengthDoes) {
  const int length = 60;
  qint64 ordinary = 0;
  for (const bool revoked : {false, true}) {
    for (const bool bottomFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << (revoked ? "under a revoked approver" : "ordinary")
                                      << (bottomFirst ? ", listed from the bottom" : ""));
      Account chain;
      chain.userId = QString("chain-%1-%2").arg(revoked).arg(bottomFirst);
      const QString prefix = chain.userId + "-";
      QList<QJsonObject> listed;
      QString previous = prefix + "p";
      for (int i = 0; i < length; ++i) {
        const QString id = prefix + QString::number(i);
        listed << chain.approvedBy(id, previous);
        previous = id;
      }
      if (bottomFirst) std::reverse(listed.begin(), listed.end());
      const QJsonObject approver = chain.approvedBy(prefix + "p", prefix + "r");
      listed.prepend(revoked ? chain.revoked(approver, prefix + "r") : approver);
      listed.prepend(chain.rooted(prefix + "r"));
      for (int listing = 0; listing < 2; ++listing) {
        const qint64 before = client->certificateSteps();
        list({chain.entry(listed)});
        const qint64 steps = client->certificateSteps() - before;
        if (!revoked && !bottomFirst && listing == 0) ordinary = steps;
        EXPECT_LE(steps, 4 * ordinary) << "listing " << listing;
      }
      const QString last = prefix + QString::number(length - 1);
      EXPECT_EQ(client->state().value("unvouched").toObject().contains(last), revoked);
      EXPECT_TRUE(pins().contains(last));
    }
  }
  EXPECT_GE(ordinary, length);
}

// An account lists a long chain of revoked devices, each approved by the one before, whose first link's
// certificate does not verify (a server that does not check what it lists, or an account that posted a bad
// approval). None of them is kept; the walk still looks at each device a bounded number of times on every
// listing, whichever end of the chain is listed first, as it does where the chain verifies.
TEST_F(DirectoryTest, ALongRevokedChainThatDoesNotVerifyCostsWhatItsLengthDoes) {
  const int length = 60;
  qint64 ordinary = 0;
  for (const bool broken : {false, true}) {
    for (const bool bottomFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << (broken ? "broken at the top" : "ordinary")
                                      << (bottomFirst ? ", listed from the bottom" : ""));
      restartOver();
      Account chain;
      chain.userId = QString("revoked-chain-%1-%2").arg(broken).arg(bottomFirst);
      const QString prefix = chain.userId + "-";
      QList<QJsonObject> listed;
      QString previous = prefix + "p";
      for (int i = 0; i < length; ++i) {
        const QString id = prefix + QString::number(i);
        listed << chain.revoked(chain.approvedBy(id, previous), prefix + "r");
        previous = id;
      }
      if (bottomFirst) std::reverse(listed.begin(), listed.end());
      const QJsonObject top = broken ? chain.device(prefix + "p", prefix + "r", chain.key(prefix + "x"))
                                     : chain.approvedBy(prefix + "p", prefix + "r");
      listed.prepend(chain.revoked(top, prefix + "r"));
      listed.prepend(chain.rooted(prefix + "r"));
      for (int listing = 0; listing < 2; ++listing) {
        const qint64 before = client->certificateSteps();
        list({chain.entry(listed)});
        const qint64 steps = client->certificateSteps() - before;
        if (!broken && !bottomFirst && listing == 0) ordinary = steps;
        EXPECT_LE(steps, 4 * ordinary) << "listing " << listing;
      }
      const QString last = prefix + QString::number(length - 1);
      EXPECT_EQ(client->state().value("rosterPins").toObject().contains(last), !broken);
    }
  }
  EXPECT_GE(ordinary, length);
}

// An account lists many devices, each approved by one device listed after them all, some revoked by it.
// Finding a device's approver (or revoker) costs one look-up however long the account's listing is, and
// each device is tried without copying what the walk verified before it, so a listing costs about what
// it lists, at 20 devices as at 2,000.
TEST_F(DirectoryTest, FindingAListedDeviceCostsOneLookUpAtAnyLength) {
  const struct {
    int size;
    bool someRevoked, approverRevoked;
  } rows[] = {{20, false, false},   {20, true, false},   {20, false, true},
              {2000, false, false}, {2000, true, false}, {2000, false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.size << " devices" << (row.someRevoked ? ", every fourth revoked" : "")
                                    << (row.approverRevoked ? ", their approver revoked" : ""));
    Account wide;
    wide.userId = QString("wide-%1-%2-%3").arg(row.size).arg(row.someRevoked).arg(row.approverRevoked);
    const QString approver = wide.userId + "-approver";
    QList<QJsonObject> listed;
    for (int i = 0; i < row.size; ++i) {
      const QJsonObject device = wide.approvedBy(QString("%1-%2").arg(wide.userId).arg(i), approver);
      listed << (row.someRevoked && i % 4 == 0 ? wide.revoked(device, approver) : device);
    }
    // Revoked, the approver vouches for none of them: each needs a new approval, its key learned all the same.
    const QString revoker = wide.userId + "-revoker";
    listed << (row.approverRevoked ? wide.revoked(wide.rooted(approver), revoker) : wide.rooted(approver));
    if (row.approverRevoked) listed << wide.rooted(revoker);
    for (int listing = 0; listing < 2; ++listing) {
      const qint64 before = client->deviceLookups();
      const qint64 writtenBefore = client->walkEntriesWritten();
      list({wide.entry(listed)});
      EXPECT_LE(client->deviceLookups() - before, 4 * listed.size()) << "listing " << listing;
      // Nor does trying each device in turn copy what the walk verified before it.
      EXPECT_LE(client->walkEntriesWritten() - writtenBefore, 6 * listed.size()) << "listing " << listing;
    }
    EXPECT_TRUE(pins().contains(wide.userId + "-1"));
    EXPECT_EQ(client->state().value("unvouched").toObject().contains(wide.userId + "-1"), row.approverRevoked);
  }
}

// The devices page names every device whose approval leads back through a revoked one, from the listing
// alone. A listing of a long chain (each device approved by the one before, one of them revoked, or one
// approval cycle) costs looking each device up a bounded number of times, not once per device per link.
TEST(ReapprovalNeeded, ALongChainCostsWhatItsLengthDoes) {
  const auto device = [](const QString& id, const QString& issuer, const QString& status) {
    return QJsonObject{{"id", id}, {"issuer", issuer}, {"status", status}};
  };
  const int length = 300;
  for (const int revokedAt : {-1, 0, length / 2}) {
    for (const bool cycle : {false, true}) {
      SCOPED_TRACE(testing::Message() << "revoked at " << revokedAt << (cycle ? ", a cycle" : ""));
      QJsonArray listed;
      for (int i = 0; i < length; ++i) {
        const QString issuer =
            i == 0 ? (cycle ? QString("d%1").arg(length - 1) : QString("root")) : QString("d%1").arg(i - 1);
        listed.append(device(QString("d%1").arg(i), issuer, i == revokedAt ? "revoked" : "approved"));
      }
      qint64 steps = 0;
      const QSet<QString> needed = crypto_detail::reapprovalNeeded(listed, &steps);
      EXPECT_LE(steps, 8 * length);
      for (int i = 0; i < length; ++i) {
        const bool expected = revokedAt >= 0 && i != revokedAt && (cycle || i > revokedAt);
        EXPECT_EQ(needed.contains(QString("d%1").arg(i)), expected) << i;
      }
    }
  }
}

// The same devices listed in every order give a fresh device the same pins, roster keys, marks of devices
// waiting for a new approval and revocations: the server chooses the order, so it must decide nothing. Each
// story is an honest account's listing (revoked devices that approved each other, a revoker whose own
// approver was revoked after it revoked, a chain waiting under a revoked approver); every key learned for
// a roster is the key the device's certificate names.
TEST_F(DirectoryTest, EveryOrderOfAListingDecidesTheSame) {
  // The account's first device, enrolled with the root: what it approved stays trusted after its revocation.
  QJsonObject first = bob.rooted("b1");
  first.insert("nonce", "initial");
  first.insert("signature",
               bob.root.sign(deviceCertificatePayload("bob", "b1", bob.key("b1").publicKey(), "initial", "root")));
  const struct {
    const char* name;
    QList<QJsonObject> devices;
  } stories[] = {
      {"a revoked device approved by one revoked too",
       {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.revoked(bob.approvedBy("b2", "b1"), "b0")}},
      {"three revoked devices each approved by the one before",
       {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.revoked(bob.approvedBy("b2", "b1"), "b0"),
        bob.revoked(bob.approvedBy("b3", "b2"), "b0")}},
      {"a chain waiting under a revoked approver, with a revoked device below it",
       {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.approvedBy("b2", "b1"),
        bob.revoked(bob.approvedBy("b3", "b2"), "b0")}},
      {"a revoked device whose certificate does not verify, below a revoked one, beside a trusted chain",
       {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.revoked(bob.device("b2", "b1", bob.key("b9")), "b0"),
        bob.approvedBy("b3", "b0")}},
      {"a chain waiting under a revoked approver, a revoked device at its foot",
       {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.approvedBy("b2", "b1"), bob.approvedBy("b3", "b2"),
        bob.revoked(bob.approvedBy("b4", "b3"), "b0")}},
      {"the lost first device, enrolled with the root, with what it approved below it",
       {bob.rooted("b0"), bob.revoked(first, "b2"), bob.approvedBy("b2", "b1"),
        bob.revoked(bob.approvedBy("b3", "b1"), "b2"), bob.approvedBy("b4", "b3")}},
      {"a device that revoked its own approver, holding no root",
       {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b2"), bob.approvedBy("b2", "b1")}},
      {"a device that revoked one while its approver was trusted, its approver revoked since",
       {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.approvedBy("b2", "b1"),
        bob.revoked(bob.approvedBy("b3", "b2"), "b2")}},
  };
  const auto decided = [this] {
    QJsonObject out;
    for (const char* key : {"pins", "rosterPins", "unvouched", "revocations"})
      out.insert(QLatin1String(key), client->state().value(QLatin1String(key)));
    return out;
  };
  for (const auto& story : stories) {
    QList<int> order(story.devices.size());
    std::iota(order.begin(), order.end(), 0);
    std::optional<QJsonObject> first;
    do {
      QStringList named;
      QList<QJsonObject> listed;
      for (const int i : order) {
        listed << story.devices.at(i);
        named << story.devices.at(i).value("id").toString();
      }
      SCOPED_TRACE(testing::Message() << story.name << ", listed " << named.join(' ').toStdString());
      restartOver();
      try {
        list({bob.entry(listed)});
      } catch (const ApiException& e) {
        ADD_FAILURE() << "an honest listing is refused: " << e.message().toStdString();
        continue;
      }
      const QJsonObject rosterPins = client->state().value("rosterPins").toObject();
      for (auto it = rosterPins.begin(); it != rosterPins.end(); ++it) {
        EXPECT_EQ(it.value().toObject().value("bob").toObject().value("publicKey").toString(),
                  bob.key(it.key()).publicKey())
            << "the roster key of " << it.key().toStdString();
      }
      // A device waiting for a new approval keeps its key too: it checks what the device signed before.
      for (const QString& id : client->state().value("unvouched").toObject().keys())
        EXPECT_EQ(pin("bob", id).value("publicKey").toString(), bob.key(id).publicKey())
            << "the key of " << id.toStdString();
      if (!first) first = decided();
      EXPECT_EQ(QJsonDocument(decided()).toJson(QJsonDocument::Compact).toStdString(),
                QJsonDocument(*first).toJson(QJsonDocument::Compact).toStdString());
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A device that listed the account before its revocations decides about each device as one that meets
// the account only after them: the same devices trusted, the same refused and why, and the same keys
// checking what each signed.
TEST_F(DirectoryTest, ADeviceThatListedBeforeTheRevocationsDecidesAsAFreshOne) {
  const QList<QJsonObject> stories[] = {
      {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.revoked(bob.approvedBy("b2", "b1"), "b0")},
      {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.approvedBy("b2", "b1"),
       bob.revoked(bob.approvedBy("b3", "b2"), "b0")},
      {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.approvedBy("b2", "b1"), bob.approvedBy("b3", "b2")},
      {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b2"), bob.approvedBy("b2", "b1")},
      {bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.approvedBy("b2", "b1"),
       bob.revoked(bob.approvedBy("b3", "b2"), "b2")},
  };
  const auto decisions = [this](const QList<QJsonObject>& listed) {
    QStringList out;
    for (const QJsonObject& device : listed) {
      const QString id = device.value("id").toString();
      QString trust;
      try {
        trust = client->trusted({id}).value(0).value("identity").toString();
      } catch (const ApiException& e) {
        trust = e.message();
      }
      QStringList keys;
      for (const QJsonObject& pin : client->signerPins(id)) keys << pin.value("publicKey").toString();
      out << id + ": " + trust + " / " + keys.join(',');
    }
    return out;
  };
  for (const auto& after : stories) {
    QList<QJsonObject> before;
    for (QJsonObject device : after) {
      if (device.value("status") == QJsonValue("revoked")) {
        device.insert("status", "approved");
        device.remove("revokedBy");
        device.remove("revocationSignature");
      }
      before << device;
    }
    restartOver();
    list({bob.entry(after)});
    const QStringList fresh = decisions(after);
    restartOver();
    list({bob.entry(before)});
    list({bob.entry(after)});
    EXPECT_EQ(decisions(after).join('\n').toStdString(), fresh.join('\n').toStdString());
  }
}

TEST_F(DirectoryTest, RevocationsOutliveTheListingsThatShowedThem) {
  list({bob.entry({bob.rooted("b0"), bob.rooted("b1"), bob.approvedBy("b2", "b1")})});

  // b1 is revoked later: b2, which b1 approved, needs a new approval as a device of b1's seen only now
  // does, whatever this device trusted before; each is left out alone, and the rest of the listing holds.
  list({bob.entry({bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.approvedBy("b2", "b1")})});
  EXPECT_TRUE(client->state().value("revocations").toObject().value("b1").toBool());
  list({bob.entry({bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.approvedBy("b3", "b1")})});
  for (const QString id : {"b2", "b3"}) {
    EXPECT_TRUE(client->state().value("unvouched").toObject().contains(id)) << id.toStdString();
    expectRefusal([&] { client->trusted({"b0", id}); }, ChatCrypto::kReapprovalText);
  }
  // Approved again by a trusted device, it is trusted again.
  list({bob.entry({bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0"), bob.approvedBy("b2", "b0")})});
  EXPECT_FALSE(client->state().value("unvouched").toObject().contains("b2"));

  // The revoked device keeps its old pin but is trusted for nothing.
  EXPECT_TRUE(pins().contains("b1"));
  EXPECT_EQ(client->trusted({"b0", "b2"}).size(), 2);
  expectRefusal([&] { client->trusted({"b2", "b1"}); }, ChatCrypto::kRevokedDeviceText);
  expectRefusal([&] { client->trusted({"b9"}); }, ChatCrypto::kNotVerifiedText);

  // A server that lists it as approved again is caught.
  refused({bob.entry({bob.rooted("b0"), bob.rooted("b1")})}, ChatCrypto::kRevokedRelistedText);
}

// A revocation kept by a build that noted no account (or restored from such an archive) cannot tell whose
// device it spoke of: another account may have revoked its own device of that id. It judges no device;
// the next listing that shows the device revoked, under the proof of its own account, counts as ever.
TEST_F(DirectoryTest, ARevocationThatNamesNoAccountJudgesNoDevice) {
  restartOver({{"revocations", QJsonObject{{"b1", true}, {"dself", true}}}});
  list({bob.entry({bob.rooted("b0"), bob.rooted("b1")}), me.entry({me.rooted("dself")})});
  EXPECT_EQ(client->trusted({"b1", "dself"}).size(), 2);
  EXPECT_FALSE(client->state().value("revocations").toObject().contains("b1"));

  list({bob.entry({bob.rooted("b0"), bob.revoked(bob.rooted("b1"), "b0")})});
  EXPECT_EQ(client->state().value("revokedIn").toObject().value("b1"), QJsonValue("bob"));
  refused({bob.entry({bob.rooted("b0"), bob.rooted("b1")})}, ChatCrypto::kRevokedRelistedText);
}

// The account's lost laptop is revoked; later the restored root (or a trusted device) approves a new
// installation, and its approval names the revocations its signer knew. A revocation of the installation
// signed with the lost laptop's key, which a dishonest server lists, was made after the laptop's own: it
// counts nowhere, on a fresh device or one that knew the laptop before. A revocation the approval does
// not name, or a statement that does not verify, counts as ever; a listing without the statement too.
TEST_F(DirectoryTest, ARevocationSignedByADeviceRevokedBeforeItsTargetWasApprovedCountsNowhere) {
  const auto approvedKnowing = [&](const QString& id, const QString& issuer, const QStringList& known,
                                   const Ed25519Key* statementKey = nullptr) {
    QJsonObject entry = issuer == "root" ? bob.rooted(id) : bob.approvedBy(id, issuer);
    const Ed25519Key& signer = statementKey ? *statementKey : issuer == "root" ? bob.root : bob.key(issuer);
    entry.insert("knownRevocations", QJsonArray::fromStringList(known));
    entry.insert("knownRevocationsSignature",
                 signer.sign(crypto_detail::knownRevocationsPayload("bob", id, bob.key(id).publicKey(),
                                                                    entry.value("nonce").toString(), known)));
    return entry;
  };
  const QJsonObject laptopGone = bob.revoked(bob.approvedBy("b1", "b0"), "b0");
  Ed25519Key stranger;
  const struct {
    const char* name;
    QJsonObject installation;
    bool counts;
  } cases[] = {
      {"approved by the root, naming the laptop", approvedKnowing("b5", "root", {"b1"}), false},
      {"approved by a trusted device, naming the laptop", approvedKnowing("b5", "b0", {"b1"}), false},
      {"an approval that names other revocations", approvedKnowing("b5", "root", {"b3"}), true},
      {"a statement that does not verify", approvedKnowing("b5", "root", {"b1"}, &stranger), true},
      {"an approval without the statement", bob.rooted("b5"), true},
  };
  for (const auto& c : cases) {
    for (const bool metBefore : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (metBefore ? ", the laptop met before" : ", a fresh device"));
      restartOver();
      if (metBefore) list({bob.entry({bob.rooted("b0"), bob.approvedBy("b1", "b0")})});
      list({bob.entry({bob.rooted("b0"), laptopGone, c.installation})});
      list({bob.entry({bob.rooted("b0"), laptopGone, bob.revoked(c.installation, "b1")})});
      EXPECT_EQ(client->state().value("revokedIn").toObject().contains("b5"), c.counts);
      if (c.counts) {
        expectRefusal([&] { client->trusted({"b5"}); }, ChatCrypto::kRevokedDeviceText);
      } else {
        EXPECT_EQ(client->trusted({"b5"}).size(), 1);
      }
      EXPECT_TRUE(client->state().value("revokedIn").toObject().contains("b1"));
    }
  }
}

TEST_F(DirectoryTest, FailedOperationLeavesTheStoredStateInMemory) {
  list({bob.entry({bob.rooted("b1")})});
  const QJsonObject before = client->state();
  const qint64 revision = client->revision();
  expectRefusal([&] { await(client->failAfterChange()); }, "boom");
  EXPECT_EQ(client->state(), before);
  EXPECT_EQ(client->revision(), revision);
}

TEST_F(DirectoryTest, ClosedClientStopsAtItsNextServerCall) {
  listing = {bob.entry({bob.rooted("b1")})};
  server.route("GET", "/e2ee/chats/c1", TestResponse::held());
  auto task = client->directory("c1");
  ASSERT_TRUE(server.waitForRequest("GET", "/e2ee/chats/c1"));
  client->close();
  server.answerHeld("/e2ee/chats/c1", TestResponse::json(QJsonObject{{"directory", QJsonArray{}}}));
  expectRefusal([&] { await(task); }, ChatCrypto::kAccountChangedText);
  expectRefusal([&] { await(client->directory("c1")); }, ChatCrypto::kAccountChangedText);
  auto stored = await(store->cryptoState(scopeOf("me")));
  EXPECT_EQ(stored->revision, 1) << "no commit after close";
}

}  // namespace
}  // namespace veko::test
