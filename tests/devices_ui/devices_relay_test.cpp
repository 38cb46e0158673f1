// The encryption devices page over real devices through the E2EE relay: a new installation shows the
// approval code that the trusted installation shows for it, and once approved there it reads new messages.

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/core/session.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/chats/encryption_devices.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "tests/crypto/chat_fixture.h"

using namespace veko;
using namespace veko::test;

namespace {

class DevicesRelayTest : public ChatTest {
 protected:
  DevicesRelayTest() { ui::Motion::setReduced(true); }
  ~DevicesRelayTest() override {
    windows.clear();
    for (auto& s : sessions) s->dispose();
    ui::Motion::setReduced(false);
  }

  // A signed-in session of `device`'s account whose chat encryption is that installation.
  Session* sessionOf(Device& device) {
    SessionEnvironment env;
    auto prefs = std::make_shared<Preferences>(dir.filePath(device.user + QString::number(sessions.size()) + ".ini"));
    env.preferences = [prefs] { return prefs; };
    env.secureStore = std::make_shared<MemorySecureStore>();
    env.clock = &clock;
    env.desktopServicesActive = [] { return false; };
    env.checkUpdates = [](std::shared_ptr<RemoteBackend>) {};
    auto session = std::make_shared<Session>(device.store, env);
    session->serverUrl = server.url();
    session->backend = std::make_shared<RemoteBackend>(server.url(), device.token, &clock);
    session->user = QJsonObject{{"id", device.user}, {"name", device.user}};
    session->_chatCrypto = device.client;
    sessions.append(session);
    return session.get();
  }

  EncryptionDevicesScreen* show(Session* session) {
    auto window = std::make_unique<QWidget>();
    ui::applyTheme(window.get(), ui::buildVekoTheme(false, true));
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* nav = new ui::Navigator(window.get());
    layout->addWidget(nav);
    auto* page = new EncryptionDevicesScreen(session);
    nav->setHome(page);
    ui::SnackBarHost::install(window.get());
    window->resize(1280, 860);
    window->show();
    windows.push_back(std::move(window));
    EXPECT_TRUE(waitUntil([&] { return !page->busy(); }, 15000));
    QTest::qWait(20);
    return page;
  }

  static QString codeOn(EncryptionDevicesScreen* page, const QString& deviceId) {
    auto* card = page->findChild<QWidget*>("encryption-device-" + deviceId);
    auto* code = card ? card->findChild<QLabel*>("encryption-device-code") : nullptr;
    return code ? code->text() : QString();
  }

  QTemporaryDir dir;
  QList<std::shared_ptr<Session>> sessions;
  std::vector<std::unique_ptr<QWidget>> windows;
};

TEST_F(DevicesRelayTest, TheNewDeviceShowsTheCodeTheTrustedOneApproves) {
  Device& a1 = addDevice("A1", "alice");
  Device& a2 = devices["A2"];
  a2.user = "alice";
  a2.token = tokens.value("alice");
  a2.store = std::make_shared<ChatStore>(":memory:", sealer);
  a2.client = start(a2);
  await(a2.client->bind());
  ASSERT_FALSE(a2.client->ready());
  const QString a2Id = a2.client->deviceId().value_or("");
  ASSERT_FALSE(a2Id.isEmpty());

  auto* onA2 = show(sessionOf(a2));
  const QString shownOnA2 = codeOn(onA2, a2Id);
  EXPECT_EQ(shownOnA2.size(), 24);
  EXPECT_EQ(onA2->findChild<QWidget*>("encryption-device-" + a2Id)->findChild<QPushButton*>(), nullptr);

  auto* onA1 = show(sessionOf(a1));
  EXPECT_EQ(codeOn(onA1, a2Id), shownOnA2);
  auto* approve = onA1->findChild<QWidget*>("encryption-device-" + a2Id)->findChild<QPushButton*>("encryption-device-approve");
  ASSERT_NE(approve, nullptr);
  QTest::mouseClick(approve, Qt::LeftButton);
  QPushButton* confirm = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* b : windows.back()->findChildren<QPushButton*>()) {
      if (b->text() == "已核对，批准" && b->isVisible()) confirm = b;
    }
    return confirm != nullptr;
  }));
  QTest::mouseClick(confirm, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !onA1->busy() && codeOn(onA1, a2Id).isEmpty(); }, 15000));
  EXPECT_TRUE(onA1->error().isEmpty()) << onA1->error().toStdString();

  // Approved: the new installation binds and reads the account's new messages.
  await(a2.client->bind());
  EXPECT_TRUE(a2.client->ready());
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  const QJsonObject hello = send("A1", "d1", "hello bob");
  const QJsonObject reply = send("B1", "d1", "for both of alice's computers");
  EXPECT_EQ(bodies("A2", {hello, reply}), (QStringList{"hello bob", "for both of alice's computers"}));
}

}  // namespace
