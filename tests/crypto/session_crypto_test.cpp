// The session with the real encryption client: the device is prepared when the desktop services run,
// its state shows as the session's encryption status, and an account change stops it.

#include "app/core/ai_account_runner.h"
#include "app/core/session.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "tests/crypto/crypto_fixture.h"
#include "tests/support/e2ee_relay.h"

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
    session->serverUrl = server.url();
    session->backend = std::make_shared<RemoteBackend>(server.url(), token, &clock);
    session->user = QJsonObject{{"id", id}, {"name", id}};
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
  await(session->_prepareEncryption());
  EXPECT_EQ(session->encryptionStatus, ChatCrypto::kReadyText);
  ASSERT_EQ(made_.size(), 1);
  EXPECT_TRUE(made_.at(0)->ready());
  EXPECT_EQ(relay.devicesOf("alice").size(), 1);

  // A second installation of the same account waits for approval, and says so.
  auto secondStore = std::make_shared<ChatStore>(":memory:", sealer);
  auto second = std::make_shared<ChatCrypto>("alice", std::make_shared<RemoteBackend>(server.url(), alice, &clock),
                                             [] { return true; }, secondStore, engine, &clock);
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
  await(session->_prepareEncryption());
  EXPECT_EQ(made_.size(), 2);
  EXPECT_EQ(session->encryptionStatus, ChatCrypto::kReadyText);
  EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString();
}

}  // namespace
}  // namespace veko::test
