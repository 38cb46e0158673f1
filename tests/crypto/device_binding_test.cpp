// Binding devices to an account against the relay: the first device with the root identity, a second
// device that waits for approval by the first, revocation, reinstalls and the periodic device check.

#include "tests/crypto/crypto_fixture.h"
#include "tests/support/e2ee_relay.h"

namespace veko::test {
namespace {

class BindingTest : public CryptoTest {
 protected:
  BindingTest() { aliceToken = relay.addUser("alice"); }

  // Another installation of the app: a store of its own.
  std::shared_ptr<ProbeCrypto> installation(const QString& userId, const QString& token) {
    auto ownStore = std::make_shared<ChatStore>(":memory:", sealer);
    stores.append(ownStore);
    auto backend = std::make_shared<RemoteBackend>(server.url(), token, &clock);
    return std::make_shared<ProbeCrypto>(
        userId, backend, [this] { return current; }, ownStore, engine, &clock);
  }
  QString deviceIdOf(const std::shared_ptr<ProbeCrypto>& client) { return client->deviceId().value_or(QString()); }
  QJsonObject listed(const QJsonObject& devices, const QString& id) {
    for (const QJsonValue& value : devices.value("devices").toArray()) {
      if (value.toObject().value("id") == QJsonValue(id)) return value.toObject();
    }
    return {};
  }

  E2eeRelay relay{server};
  QString aliceToken;
  QList<std::shared_ptr<ChatStore>> stores;
};

TEST_F(BindingTest, FirstDeviceCreatesTheRootAndIsApproved) {
  auto first = makeClient("alice", aliceToken);
  await(first->bind());
  EXPECT_TRUE(first->ready());
  EXPECT_EQ(first->statusText(), ChatCrypto::kReadyText);

  const QJsonObject state = first->state();
  EXPECT_TRUE(state.value("rootState").isObject());
  EXPECT_EQ(state.value("accountKey").toString(), relay.accountKey("alice").value_or(""));
  const QJsonObject entry = relay.device(deviceIdOf(first));
  EXPECT_EQ(entry.value("status"), QJsonValue("approved"));
  EXPECT_EQ(entry.value("issuer"), QJsonValue("root"));
  EXPECT_EQ(entry.value("label"), QJsonValue("Linux"));
  EXPECT_EQ(relay.availablePackages(deviceIdOf(first)), ChatCrypto::kKeyPackageBatch);
  // Stored, with the private parts of the packages.
  auto stored = await(store->cryptoState(scopeOf("alice")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state.value("protocolState"), state.value("protocolState"));
  EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString();

  // Bound: no further server call.
  const auto requests = server.requests().size();
  await(first->bind());
  EXPECT_EQ(server.requests().size(), requests);

  // A new object for the same account and installation loads the same identity.
  auto again = makeClient("alice", aliceToken);
  await(again->bind());
  EXPECT_EQ(deviceIdOf(again), deviceIdOf(first));
  EXPECT_TRUE(again->ready());
  EXPECT_EQ(relay.availablePackages(deviceIdOf(first)), ChatCrypto::kKeyPackageBatch)
      << "ten packages left on the server: no new batch at enrolment";

  // One claimed: nine is below the enrolment floor, so the next enrolment uploads a batch.
  relay.addChat("c1", {"alice"});
  auto claimer = std::make_shared<RemoteBackend>(server.url(), aliceToken, &clock);
  const QJsonObject claim{{"deviceId", deviceIdOf(first)}, {"targetDeviceIds", QJsonArray{deviceIdOf(first)}}};
  await(claimer->call("/e2ee/chats/c1/packages", "POST", claim));
  auto later = makeClient("alice", aliceToken);
  await(later->bind());
  EXPECT_EQ(relay.availablePackages(deviceIdOf(first)),
            ChatCrypto::kKeyPackageBatch - 1 + ChatCrypto::kKeyPackageBatch);
}

TEST_F(BindingTest, SecondDeviceWaitsForApprovalByTheFirst) {
  auto first = installation("alice", aliceToken);
  await(first->bind());
  auto second = installation("alice", aliceToken);
  await(second->bind());

  EXPECT_FALSE(second->ready());
  EXPECT_EQ(second->statusText(), ChatCrypto::kAwaitingApprovalText);
  EXPECT_TRUE(second->state().value("rootState").isNull());
  const auto enrolment = server.last("POST", "/e2ee/devices");
  ASSERT_TRUE(enrolment);
  EXPECT_FALSE(enrolment->json().contains("signature")) << "only the root holder certifies at enrolment";
  EXPECT_EQ(relay.device(deviceIdOf(second)).value("status"), QJsonValue("pending"));

  // The pending device lists devices but cannot approve or revoke.
  const QJsonObject seen = await(second->devices());
  EXPECT_EQ(seen.value("statusText"), QJsonValue(ChatCrypto::kAwaitingApprovalText));
  EXPECT_EQ(seen.value("deviceId"), QJsonValue(deviceIdOf(second)));
  EXPECT_TRUE(seen.value("backupUpdatedAt").isNull());
  expectRefusal([&] { await(second->approveDevice(listed(seen, deviceIdOf(first)))); },
                ChatCrypto::kAwaitingApprovalText);

  // Both sides show the same approval code for the pending device.
  const QJsonObject fromFirst = await(first->devices());
  const QJsonObject pending = listed(fromFirst, deviceIdOf(second));
  EXPECT_EQ(ChatCrypto::approvalCode("alice", pending),
            ChatCrypto::approvalCode("alice", listed(seen, deviceIdOf(second))));

  await(first->approveDevice(pending));
  EXPECT_EQ(relay.device(deviceIdOf(second)).value("status"), QJsonValue("approved"));
  // The first device holds the account root and certifies with it, so the second stands however the
  // first ends; a server that takes approvals only from a device gets the first device's own.
  EXPECT_EQ(relay.device(deviceIdOf(second)).value("issuer"), QJsonValue("root"));

  await(second->bind());
  EXPECT_TRUE(second->ready());
  EXPECT_EQ(relay.availablePackages(deviceIdOf(second)), ChatCrypto::kKeyPackageBatch);

  // Each device trusts the other through the root.
  relay.addChat("c1", {"alice"});
  await(second->directory("c1"));
  EXPECT_EQ(second->trusted({deviceIdOf(first)}).at(0).value("identity"), QJsonValue("alice:" + deviceIdOf(first)));
  await(first->directory("c1"));
  EXPECT_EQ(first->trusted({deviceIdOf(second)}).size(), 1);
  EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString();
}

// A waiting device listed with the nonce a root holder signs only at its own enrolment gets no approval:
// signed with the root, it would read as a device that held the root, whose approvals outlive it.
TEST_F(BindingTest, AWaitingDeviceListedWithTheEnrolmentNonceIsNotApproved) {
  auto first = installation("alice", aliceToken);
  await(first->bind());
  auto second = installation("alice", aliceToken);
  await(second->bind());
  QJsonObject pending = listed(await(first->devices()), deviceIdOf(second));
  pending.insert("nonce", "initial");
  expectRefusal([&] { await(first->approveDevice(pending)); }, ChatCrypto::kDeviceVerificationText);
  EXPECT_EQ(server.count("POST", "/e2ee/devices/" + deviceIdOf(second) + "/approve"), 0);
  EXPECT_EQ(relay.device(deviceIdOf(second)).value("status"), QJsonValue("pending"));
}

TEST_F(BindingTest, RevokedDeviceIsTrustedNoMore) {
  auto first = installation("alice", aliceToken);
  await(first->bind());
  auto second = installation("alice", aliceToken);
  await(second->bind());
  await(first->approveDevice(listed(await(first->devices()), deviceIdOf(second))));
  await(second->bind());
  relay.addChat("c1", {"alice"});
  await(first->directory("c1"));

  // Revoking oneself is refused before anything is signed or sent.
  const auto requests = server.requests().size();
  expectRefusal([&] { await(first->revokeDevice(deviceIdOf(first))); }, ChatCrypto::kRevokeSelfText);
  EXPECT_EQ(server.requests().size(), requests + 0);

  await(first->revokeDevice(deviceIdOf(second)));
  EXPECT_EQ(relay.device(deviceIdOf(second)).value("status"), QJsonValue("revoked"));
  EXPECT_TRUE(first->state().value("revocations").toObject().value(deviceIdOf(second)).toBool());
  auto stored = await(stores.at(0)->cryptoState(scopeOf("alice")));
  EXPECT_TRUE(stored->state.value("revocations").toObject().contains(deviceIdOf(second)));

  // The listing with the signed revocation is accepted; the revoked device stays pinned but untrusted.
  await(first->directory("c1"));
  expectRefusal([&] { first->trusted({deviceIdOf(second)}); }, ChatCrypto::kRevokedDeviceText);

  // The revoked device learns it at its next device check.
  expectRefusal([&] { await(second->deviceCheck()); }, ChatCrypto::kDeviceNotApprovedText);
  EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString();
}

TEST_F(BindingTest, FailedRevocationIsNotRecorded) {
  auto first = installation("alice", aliceToken);
  await(first->bind());
  relay.inject(E2eeRelay::Fault::Conflict, "DELETE", "/e2ee/devices/*");
  EXPECT_THROW(await(first->revokeDevice("ffffffffffffffffffffffffffffffff")), ApiException);
  EXPECT_FALSE(first->state().value("revocations").toObject().contains("ffffffffffffffffffffffffffffffff"));
}

TEST_F(BindingTest, ReinstallNeedsRecoveryOrAnExplicitNewIdentity) {
  auto first = installation("alice", aliceToken);
  await(first->bind());
  relay.setPreviousDevice("alice", deviceIdOf(first));

  auto reinstalled = makeClient("alice", aliceToken);
  expectRefusal([&] { await(reinstalled->bind()); }, ChatCrypto::kEarlierIdentityText);
  EXPECT_FALSE(await(store->cryptoState(scopeOf("alice")))) << "nothing is created";
  EXPECT_FALSE(reinstalled->deviceId());

  await(reinstalled->requestReplacement());
  ASSERT_TRUE(reinstalled->deviceId());
  EXPECT_NE(deviceIdOf(reinstalled), deviceIdOf(first));
  EXPECT_EQ(reinstalled->statusText(), ChatCrypto::kAwaitingApprovalText);

  // With a stored state a replacement is an ordinary bind: no second identity.
  const QString kept = deviceIdOf(reinstalled);
  auto later = makeClient("alice", aliceToken);
  await(later->requestReplacement());
  EXPECT_EQ(deviceIdOf(later), kept);
}

TEST_F(BindingTest, ChangedAccountKeyLeavesTheLocalStateAlone) {
  auto first = installation("alice", aliceToken);
  await(first->bind());
  const QJsonObject device = identity("alice:d0");
  seedState("alice", QJsonObject{{"deviceId", "d0"},
                                 {"publicKey", device.value("result").toObject().value("publicKey")},
                                 {"accountKey", "another account key"},
                                 {"protocolState", device.value("state")}});
  auto stale = makeClient("alice", aliceToken);
  expectRefusal([&] { await(stale->bind()); }, ChatCrypto::kAccountKeyMismatchText);
  auto stored = await(store->cryptoState(scopeOf("alice")));
  EXPECT_EQ(stored->revision, 1);
  EXPECT_EQ(stored->state.value("accountKey"), QJsonValue("another account key"));
}

TEST_F(BindingTest, DeviceCheckRunsAtMostOnceAMinute) {
  auto first = makeClient("alice", aliceToken);
  await(first->bind());
  const QString id = deviceIdOf(first);

  await(first->deviceCheck());  // the first check always tops up
  EXPECT_EQ(relay.availablePackages(id), 2 * ChatCrypto::kKeyPackageBatch);
  const int listings = server.count("GET", "/e2ee/devices");
  clock.advance(std::chrono::seconds(59));
  await(first->deviceCheck());
  EXPECT_EQ(server.count("GET", "/e2ee/devices"), listings);

  clock.advance(std::chrono::seconds(1));
  await(first->deviceCheck());
  EXPECT_EQ(server.count("GET", "/e2ee/devices"), listings + 1);
  EXPECT_EQ(relay.availablePackages(id), 2 * ChatCrypto::kKeyPackageBatch) << "enough packages left";

  // Others claim all but four: the next check a minute later uploads a new batch.
  relay.addChat("c1", {"alice"});
  auto claimer = std::make_shared<RemoteBackend>(server.url(), aliceToken, &clock);
  const QJsonObject claim{{"deviceId", id}, {"targetDeviceIds", QJsonArray{id}}};
  for (int i = 0; i < 16; ++i) await(claimer->call("/e2ee/chats/c1/packages", "POST", claim));
  EXPECT_EQ(relay.availablePackages(id), 4);
  clock.advance(std::chrono::seconds(60));
  await(first->deviceCheck());
  EXPECT_EQ(relay.availablePackages(id), 4 + ChatCrypto::kKeyPackageBatch);
}

TEST_F(BindingTest, LostCommitRaceTakesTheStoredState) {
  auto one = makeClient("alice", aliceToken);
  await(one->bind());
  auto other = makeClient("alice", aliceToken);
  await(other->bind());
  // `other` committed last (its bind signed and saved); `one` still holds the revision before that.
  await(other->touch(5));
  expectRefusal([&] { await(one->touch(7)); }, QStringLiteral("加密状态已改变，请重试"));
  EXPECT_EQ(one->state().value("cursor"), QJsonValue(5));
  EXPECT_EQ(one->revision(), other->revision());
  await(one->touch(7));
  EXPECT_EQ(await(store->cryptoState(scopeOf("alice")))->state.value("cursor"), QJsonValue(7));
}

TEST_F(BindingTest, UnreadableStoreAfterAFailureForgetsTheHalfChangedState) {
  auto client = makeClient("alice", aliceToken);
  await(client->bind());
  sealer->callsLeft = 0;
  expectRefusal([&] { await(client->failAfterChange()); }, "boom");
  EXPECT_TRUE(client->state().isEmpty()) << "the changed state must not stay in memory";
  EXPECT_FALSE(client->ready());

  sealer->callsLeft = -1;
  await(client->bind());
  EXPECT_TRUE(client->ready());
  EXPECT_EQ(client->state().value("cursor"), QJsonValue(0));
}

TEST_F(BindingTest, NoEncryptionOnTheServer) {
  server.clearRoutes();
  auto client = makeClient("alice", aliceToken);
  try {
    await(client->bind());
    ADD_FAILURE() << "bound without a server";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_FALSE(client->ready());
}

}  // namespace
}  // namespace veko::test
