// The relay that later encrypted-chat tests run against: it must behave like a strict server (epochs,
// idempotent client ids, per-device logs, signature checks) and inject its faults exactly where told.

#include "tests/crypto/crypto_fixture.h"
#include "tests/support/e2ee_relay.h"

namespace veko::test {
namespace {

class RelayTest : public CryptoTest {
 protected:
  RelayTest() {
    token = relay.addUser("alice");
    first = installation();
    await(first->bind());
    second = installation();
    await(second->bind());
    QJsonObject pending;
    for (const QJsonObject& d : relay.devicesOf("alice")) {
      if (d.value("status") == QJsonValue("pending")) pending = d;
    }
    await(first->approveDevice(pending));
    await(second->bind());
    relay.addChat("c1", {"alice"});
    backend = std::make_shared<RemoteBackend>(server.url(), token, &clock);
  }

  std::shared_ptr<ProbeCrypto> installation() {
    auto ownStore = std::make_shared<ChatStore>(":memory:", sealer);
    stores.append(ownStore);
    auto remote = std::make_shared<RemoteBackend>(server.url(), token, &clock);
    return std::make_shared<ProbeCrypto>(
        "alice", remote, [] { return true; }, ownStore, engine, &clock);
  }

  QJsonObject commit(const QString& clientId, int expected, int next) {
    return await(first->envelope("commit", "c1",
                                 QJsonObject{{"clientId", clientId}, {"expectedEpoch", expected}, {"epoch", next}}));
  }
  QJsonObject message(const QString& clientId, int epoch = 0) {
    return await(first->envelope(
        "message", "c1", QJsonObject{{"clientId", clientId}, {"epoch", epoch}, {"ciphertext", "c-" + clientId}}));
  }
  QJsonObject post(const QString& what, const QJsonObject& envelope) {
    return await(backend->call("/e2ee/chats/c1/" + what, "POST", envelope));
  }
  int postStatus(const QString& what, const QJsonObject& envelope) {
    try {
      post(what, envelope);
      return 200;
    } catch (const ApiException& e) {
      return e.status();
    }
  }
  QStringList loggedClientIds(const std::shared_ptr<ProbeCrypto>& device) {
    QStringList ids;
    for (const QJsonObject& event : relay.log(device->deviceId().value_or("")))
      ids << event.value("clientId").toString();
    return ids;
  }

  E2eeRelay relay{server};
  QString token;
  QList<std::shared_ptr<ChatStore>> stores;
  std::shared_ptr<ProbeCrypto> first, second;
  std::shared_ptr<RemoteBackend> backend;
};

TEST_F(RelayTest, CommitsTakeTheExpectedEpochOnceAndRepeatTheirAnswer) {
  const QJsonObject accepted = post("commits", commit("k1", 0, 1));
  EXPECT_EQ(accepted.value("epoch"), QJsonValue(1));
  EXPECT_EQ(relay.epoch("c1"), 1);
  // The same commit again (a lost reply retried): the first answer, nothing applied twice.
  EXPECT_EQ(post("commits", commit("k1", 0, 1)), accepted);
  // A different commit built on the old epoch.
  EXPECT_EQ(postStatus("commits", commit("k2", 0, 1)), 409);
  EXPECT_EQ(loggedClientIds(second), QStringList{"k1"});
}

TEST_F(RelayTest, MessagesReachEveryDeviceOfTheChat) {
  const QJsonObject reply = post("messages", message("m1"));
  const QJsonObject row = reply.value("message").toObject();
  EXPECT_EQ(row.value("senderId"), QJsonValue("alice"));
  EXPECT_EQ(row.value("encryption").toObject().value("ciphertext"), QJsonValue("c-m1"));
  EXPECT_EQ(post("messages", message("m1")), reply);
  EXPECT_EQ(postStatus("messages", message("m2", 3)), 409) << "a message of another epoch";

  for (const auto& device : {first, second}) {
    const auto log = relay.log(device->deviceId().value_or(""));
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log.at(0).value("kind"), QJsonValue("message"));
    EXPECT_EQ(log.at(0).value("message").toObject(), row);
  }
  // Read back page by page.
  relay.pageSize = 1;
  post("messages", message("m3"));
  const QString query = "/e2ee/sync?deviceId=" + second->deviceId().value_or("") + "&after=0";
  const QJsonObject page = await(backend->call(query));
  EXPECT_EQ(page.value("events").toArray().size(), 1);
  EXPECT_TRUE(page.value("hasMore").toBool());
  const QString next = "/e2ee/sync?deviceId=" + second->deviceId().value_or("") +
                       "&after=" + QString::number(page.value("nextCursor").toInteger());
  const QJsonObject rest = await(backend->call(next));
  EXPECT_EQ(rest.value("events").toArray().at(0).toObject().value("clientId"), QJsonValue("m3"));
  EXPECT_FALSE(rest.value("hasMore").toBool());
}

TEST_F(RelayTest, EnvelopesAreCheckedIndependently) {
  QJsonObject tampered = message("m1");
  tampered.insert("packet", message("m2").value("packet"));
  QJsonObject otherChat = await(first->envelope("message", "c2", QJsonObject{{"clientId", "m3"}, {"epoch", 0}}));
  QJsonObject strangerDevice = message("m4");
  strangerDevice.insert("deviceId", "ffffffffffffffffffffffffffffffff");
  for (const QJsonObject& envelope : {tampered, otherChat, strangerDevice}) {
    EXPECT_EQ(postStatus("messages", envelope), 403);
  }
  EXPECT_EQ(relay.refusals().size(), 3);
  EXPECT_TRUE(relay.log(first->deviceId().value_or("")).isEmpty());
}

TEST_F(RelayTest, ControlsFollowThePolicy) {
  relay.addChat("g1", {"alice", "bob"},
                QJsonObject{{"version", 1},
                            {"owner", "bob"},
                            {"invite", false},
                            {"post", true},
                            {"roles", QJsonObject{{"alice", "member"}, {"bob", "owner"}}}});
  auto control = [&](const QString& id, const QString& action, const QJsonObject& data, int previous) {
    return await(first->envelope(
        "control", "g1",
        QJsonObject{{"clientId", id}, {"action", action}, {"data", data}, {"previousVersion", previous}}));
  };
  auto status = [&](const QJsonObject& envelope) {
    try {
      await(backend->call("/e2ee/chats/g1/controls", "POST", envelope));
      return 200;
    } catch (const ApiException& e) {
      return e.status();
    }
  };
  EXPECT_EQ(status(control("x1", "invite", QJsonObject{{"userIds", QJsonArray{"carol"}}}, 1)), 403);
  EXPECT_EQ(status(control("x2", "remove", QJsonObject{{"userId", "alice"}}, 0)), 409);
  EXPECT_EQ(status(control("x3", "remove", QJsonObject{{"userId", "alice"}}, 1)), 200);
  EXPECT_EQ(relay.members("g1"), QStringList{"bob"});
  EXPECT_EQ(relay.policy("g1").value("version"), QJsonValue(2));
}

TEST_F(RelayTest, InjectedFaults) {
  using Fault = E2eeRelay::Fault;
  // Refused outright: nothing applied.
  relay.inject(Fault::Conflict, "POST", "/e2ee/chats/c1/messages");
  EXPECT_EQ(postStatus("messages", message("a")), 409);
  relay.inject(Fault::DropRequest, "POST", "/e2ee/chats/*");
  EXPECT_THROW(post("messages", message("a")), ApiException);
  EXPECT_TRUE(loggedClientIds(second).isEmpty());

  // Applied, answer lost: the retry gets the original success.
  relay.inject(Fault::DropReply, "POST", "/e2ee/chats/c1/messages");
  EXPECT_THROW(post("messages", message("a")), ApiException);
  EXPECT_EQ(loggedClientIds(second), QStringList{"a"});
  EXPECT_EQ(post("messages", message("a")).value("message").toObject().value("clientId"), QJsonValue("a"));
  EXPECT_EQ(loggedClientIds(second), QStringList{"a"});

  // Applied, answer held until the test lets it go.
  relay.inject(Fault::HoldReply, "POST", "/e2ee/chats/c1/messages");
  auto held = backend->call("/e2ee/chats/c1/messages", "POST", message("b"));
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  EXPECT_EQ(loggedClientIds(second), (QStringList{"a", "b"}));
  EXPECT_TRUE(relay.releaseHeld());
  EXPECT_EQ(await(held).value("message").toObject().value("clientId"), QJsonValue("b"));

  // Log entries delivered twice, and out of order.
  relay.inject(Fault::DuplicateEvents, "POST", "/e2ee/chats/c1/messages");
  post("messages", message("c"));
  relay.inject(Fault::ReorderEvents, "POST", "/e2ee/chats/c1/messages");
  post("messages", message("d"));
  post("messages", message("e"));
  EXPECT_EQ(loggedClientIds(second), (QStringList{"a", "b", "c", "c", "e", "d"}));
}

// Another server area (calls, a community index) adds its own route table beside /e2ee/ and gets the
// relay's sign-in, faults and refusals without copying them.
TEST_F(RelayTest, RoutesAddedBesideTheE2eeAreaShareSignInFaultsAndRefusals) {
  relay.addRoutes({{"POST", "/calls/{}/join", [](const E2eeRelay::Call& call) {
                      return E2eeRelay::Reply{200, QJsonObject{{"user", call.userId}, {"call", call.args.at(0)}}};
                    }}});
  const auto status = [](RemoteBackend& caller, const QString& path) -> int {
    try {
      await(caller.call(path, "POST", QJsonObject{}));
      return 200;
    } catch (const ApiException& e) {
      return e.status();
    }
  };
  EXPECT_EQ(await(backend->call("/calls/k7/join", "POST", QJsonObject{})),
            (QJsonObject{{"user", "alice"}, {"call", "k7"}}));
  RemoteBackend stranger(server.url(), "token-nobody", &clock);
  EXPECT_EQ(status(stranger, "/calls/k7/join"), 401);
  EXPECT_EQ(status(*backend, "/calls/k7/leave"), 404);
  relay.inject(E2eeRelay::Fault::ServerError, "POST", "/calls/*");
  EXPECT_EQ(status(*backend, "/calls/k7/join"), 500);
  EXPECT_EQ(relay.refusals(), (QStringList{"POST /calls/k7/join: not signed in", "POST /calls/k7/leave: no route"}));
  // The /e2ee/ area still answers.
  EXPECT_EQ(post("messages", message("m1")).value("message").toObject().value("clientId"), QJsonValue("m1"));
}

}  // namespace
}  // namespace veko::test
