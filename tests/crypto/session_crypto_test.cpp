// The session with the real encryption client: the device is prepared when the desktop services run,
// its state shows as the session's encryption status, and an account change stops it.

#include "app/core/ai/ai_account_runner.h"
#include "app/core/session/session.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "tests/crypto/crypto_fixture.h"
#include "tests/support/e2ee_relay.h"
#include "tests/support/session_probe.h"

#include <QTemporaryDir>

namespace veko::test {
namespace {

class SessionCryptoTest : public CryptoTest {
 protected:
  SessionCryptoTest() {
    prefs = std::make_shared<Preferences>(dir.filePath("preferences.ini"));
    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = std::make_shared<MemorySecureStore>();
    env.clock = &clock;
    env.desktopServicesActive = [] { return true; };
    env.chatCrypto = [this](QString id, std::shared_ptr<RemoteBackend> backend, std::function<bool()> current,
                            std::shared_ptr<ChatStore> chatStore) {
      auto made = std::make_shared<ChatCrypto>(id, backend, current, chatStore, engine, &clock);
      made_.append(made);
      return made;
    };
    session = std::make_shared<Session>(store, env);
  }
  ~SessionCryptoTest() override { session->dispose(); }

  void signIn(const QString& id, const QString& token) {
    session->clearAccountData();
    SessionProbe::signIn(*session, std::make_shared<RemoteBackend>(server.url(), token, &clock),
                         QJsonObject{{"id", id}, {"name", id}}, server.url());
  }

  QTemporaryDir dir;
  std::shared_ptr<Preferences> prefs;
  E2eeRelay relay{server};
  QList<std::shared_ptr<ChatCrypto>> made_;
  std::shared_ptr<Session> session;
};

TEST_F(SessionCryptoTest, PreparedDeviceShowsItsStateAndStopsAtAnAccountChange) {
  const QString alice = relay.addUser("alice");
  signIn("alice", alice);
  await(SessionProbe::prepareEncryption(*session));
  EXPECT_EQ(session->encryptionStatus(), ChatCrypto::kReadyText);
  ASSERT_EQ(made_.size(), 1);
  EXPECT_TRUE(made_.at(0)->ready());
  EXPECT_EQ(relay.devicesOf("alice").size(), 1);

  // A second installation of the same account waits for approval, and says so.
  auto secondStore = std::make_shared<ChatStore>(":memory:", sealer);
  auto second = std::make_shared<ChatCrypto>(
      "alice", std::make_shared<RemoteBackend>(server.url(), alice, &clock), [] { return true; }, secondStore, engine,
      &clock);
  await(second->bind());
  EXPECT_EQ(second->statusText(), ChatCrypto::kAwaitingApprovalText);

  // The AI account runner takes a device only once it is approved, and names the owner's device by its id.
  const AiAccountRunner::Device& runnerDevice = session->aiRunner().device;
  EXPECT_FALSE(runnerDevice.ready(*second));
  EXPECT_TRUE(runnerDevice.ready(*made_.at(0)));
  ASSERT_TRUE(made_.at(0)->deviceId());
  EXPECT_EQ(runnerDevice.deviceId(*made_.at(0)), *made_.at(0)->deviceId());

  const QString bob = relay.addUser("bob");
  signIn("bob", bob);
  EXPECT_TRUE(made_.at(0)->isClosed());
  expectRefusal([&] { await(made_.at(0)->devices()); }, ChatCrypto::kAccountChangedText);
  await(SessionProbe::prepareEncryption(*session));
  EXPECT_EQ(made_.size(), 2);
  EXPECT_EQ(session->encryptionStatus(), ChatCrypto::kReadyText);
  EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString();
}

// Through the session's router: a message posted to a chat goes out encrypted, and the chat's page comes
// back readable on the other account's device, which marks it read while the chat is open.
TEST_F(SessionCryptoTest, MessagesGoOutEncryptedAndComeBackReadable) {
  const QString alice = relay.addUser("alice");
  const QString bob = relay.addUser("bob");
  relay.addChat("d1", {"alice", "bob"});
  server.route("GET", "/chats/d1",
               TestResponse::json(QJsonObject{{"id", "d1"}, {"memberIds", QJsonArray{"alice", "bob"}}}));
  QJsonArray page;
  server.route("GET", "/chats/d1/messages", [&page](const TestRequest&) {
    return TestResponse::json(QJsonObject{{"messages", page}});
  });
  auto bobStore = std::make_shared<ChatStore>(":memory:", sealer);
  auto bobDevice = std::make_shared<ChatCrypto>(
      "bob", std::make_shared<RemoteBackend>(server.url(), bob, &clock), [] { return true; }, bobStore, engine, &clock);
  await(bobDevice->bind());

  signIn("alice", alice);
  const QJsonObject sent =
      await(session->api("/chats/d1/messages", "POST", QJsonObject{{"clientId", "1-alice"}, {"body", "hi bob"}}));
  EXPECT_EQ(sent.value("message").toObject().value("body"), QJsonValue("hi bob"));
  QJsonObject row = sent.value("message").toObject();
  row.insert("body", "");
  row.remove("decrypted");
  page.append(row);

  // Bob's device: the server's page only holds ciphertext.
  const QJsonObject shown = await(bobDevice->readable(QJsonObject{{"messages", page}}));
  EXPECT_EQ(shown.value("messages").toArray().at(0).toObject().value("body"), QJsonValue("hi bob"));

  // Alice reads her open chat through the router: readable, and marked read with a signed marker.
  SessionProbe::openChatId(*session) = "d1";
  const QJsonObject mine = await(session->api("/chats/d1/messages?markRead=true"));
  EXPECT_EQ(mine.value("messages").toArray().at(0).toObject().value("body"), QJsonValue("hi bob"));
  ASSERT_EQ(relay.reads("d1").size(), 1);
  EXPECT_EQ(relay.reads("d1").at(0).value("messageId"), row.value("id"));
  EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString();
}

}  // namespace
}  // namespace veko::test
