// The device pages over real devices through the E2EE relay: a new installation shows the approval
// code that the trusted installation shows for it, and once approved there it reads new messages; both
// members of a chat see the same safety code; a fresh installation recovers the history from the
// recovery page with the code that the first one made on its page.

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/core/session/session.h"
#include "app/desktop/services.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/chats/chat_recovery.h"
#include "app/ui/chats/chat_safety.h"
#include "app/ui/chats/encryption_devices.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "tests/crypto/chat_fixture.h"
#include "tests/support/paths/build_paths.h"
#include "tests/support/session_probe.h"

using namespace veko;
using namespace veko::test;

namespace {

// Runs the device, safety and recovery pages against real chat clients that talk through one test
// relay. A test sets up a device, wraps it in a session with `sessionOf`, opens a page on that
// session in a window of its own, and then presses buttons and reads labels as a person would. The
// page and the test share the device's client, so what is done on a page can be checked on the
// client, in its store or at the relay. Sessions and windows stay in the fixture until the test
// ends.
class DevicesRelayTest : public ChatTest {
 protected:
  DevicesRelayTest() { ui::Motion::setReduced(true); }
  ~DevicesRelayTest() override {
    // The pages hold plain pointers to their sessions, so the windows go first and the sessions
    // are disposed only when no page can use them.
    windows.clear();
    for (auto& s : sessions) s->dispose();
    ui::Motion::setReduced(false);
  }

  // A signed-in session of `device`'s account whose chat encryption is that installation.
  Session* sessionOf(Device& device) {
    SessionEnvironment env;
    // The session count keeps two installations of one account apart: alice's first session gets
    // "alice0.ini", the next one opened for her "alice1.ini".
    auto prefs = std::make_shared<Preferences>(dir.filePath(device.user + QString::number(sessions.size()) + ".ini"));
    env.preferences = [prefs] { return prefs; };
    env.secureStore = std::make_shared<MemorySecureStore>();
    env.clock = &clock;
    env.desktopServicesActive = [] { return false; };
    env.checkUpdates = [](std::shared_ptr<RemoteBackend>) {};
    auto session = std::make_shared<Session>(device.store, env);
    SessionProbe::signIn(*session, std::make_shared<RemoteBackend>(server.url(), device.token, &clock),
                         QJsonObject{{"id", device.user}, {"name", device.user}}, server.url());
    // The page now works through the very client that the test binds and queries, so an approval
    // or a recovery on the page shows in `device.client`.
    SessionProbe::chatCrypto(*session) = device.client;
    sessions.append(session);
    return session.get();
  }

  // A window of its own whose first route is `page`.
  template <class Page>
  Page* showPage(Page* page) {
    auto window = std::make_unique<QWidget>();
    ui::applyTheme(window.get(), ui::buildVekoTheme(false, true));
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* nav = new ui::Navigator(window.get());
    layout->addWidget(nav);
    nav->setHome(page);
    ui::SnackBarHost::install(window.get());
    window->resize(1280, 860);
    window->show();
    // The window is owned here from now on; the returned page is borrowed and must not be used
    // once `windows` is cleared.
    windows.push_back(std::move(window));
    return page;
  }

  EncryptionDevicesScreen* show(Session* session) {
    auto* page = showPage(new EncryptionDevicesScreen(session));
    EXPECT_TRUE(waitUntil([&] { return !page->busy(); }, 15000));
    QTest::qWait(20);
    return page;
  }

  // The visible button with `text` in the newest window.
  QPushButton* buttonNamed(const QString& text) {
    QPushButton* found = nullptr;
    waitUntil([&] {
      for (auto* b : windows.back()->findChildren<QPushButton*>()) {
        if (b->text() == text && b->isVisible()) found = b;
      }
      return found != nullptr;
    });
    return found;
  }

  // Empty both when the card is missing and when the card shows no code, so an empty result alone
  // does not prove that the device is listed.
  static QString codeOn(EncryptionDevicesScreen* page, const QString& deviceId) {
    auto* card = page->findChild<QWidget*>("encryption-device-" + deviceId);
    auto* code = card ? card->findChild<QLabel*>("encryption-device-code") : nullptr;
    return code ? code->text() : QString();
  }

  // Declared first and so destroyed last: the preference files keep their directory until the
  // windows and sessions are gone.
  QTemporaryDir dir;
  QList<std::shared_ptr<Session>> sessions;
  std::vector<std::unique_ptr<QWidget>> windows;
};

TEST_F(DevicesRelayTest, TheNewDeviceShowsTheCodeTheTrustedOneApproves) {
  Device& a1 = addDevice("A1", "alice");
  // Set up by hand with alice's existing token and an empty store of its own, so it joins her
  // account as an installation that A1 has not approved.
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
  // The waiting installation gets no button on its own card: it cannot approve itself.
  EXPECT_EQ(onA2->findChild<QWidget*>("encryption-device-" + a2Id)->findChild<QPushButton*>(), nullptr);

  auto* onA1 = show(sessionOf(a1));
  EXPECT_EQ(codeOn(onA1, a2Id), shownOnA2);
  auto* approve =
      onA1->findChild<QWidget*>("encryption-device-" + a2Id)->findChild<QPushButton*>("encryption-device-approve");
  ASSERT_NE(approve, nullptr);
  QTest::mouseClick(approve, Qt::LeftButton);
  QPushButton* confirm = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    // The confirmation belongs to A1's page, which was opened last, so it is looked for in the
    // newest window.
    for (auto* b : windows.back()->findChildren<QPushButton*>()) {
      if (b->text() == "已核对，批准" && b->isVisible()) confirm = b;
    }
    return confirm != nullptr;
  }));
  QTest::mouseClick(confirm, Qt::LeftButton);
  // Not being busy could also be true before the approval has begun; the code leaving the card
  // shows that the reloaded list no longer has the device pending.
  ASSERT_TRUE(waitUntil([&] { return !onA1->busy() && codeOn(onA1, a2Id).isEmpty(); }, 15000));
  EXPECT_TRUE(onA1->error().isEmpty()) << onA1->error().toStdString();

  // Approved: the new installation binds and reads the account's new messages.
  await(a2.client->bind());
  // The first bind left this client not ready; only the bind after the approval makes it so. Bob
  // and the chat are added after that, so both messages are sent with A2 already approved.
  EXPECT_TRUE(a2.client->ready());
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  const QJsonObject hello = send("A1", "d1", "hello bob");
  const QJsonObject reply = send("B1", "d1", "for both of alice's computers");
  EXPECT_EQ(bodies("A2", {hello, reply}), (QStringList{"hello bob", "for both of alice's computers"}));
}

// The code each member's dialog shows, read from the dialog the details pages open.
TEST_F(DevicesRelayTest, BothMembersSeeTheSameSafetyCodeAndTheRekeyMovesTheGroupOn) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  send("A1", "d1", "hello bob");
  const auto shownCode = [&](Session* session) {
    auto* opener = showPage(new QWidget());
    // Not awaited, because the dialog has to stay open while its code is read; alice's is still
    // open when her re-key button is pressed further down.
    auto showing = showChatSafety(opener, session, "d1");
    Q_UNUSED(showing);
    QLabel* code = nullptr;
    waitUntil([&] { return (code = windows.back()->findChild<QLabel*>("chat-safety-code")) != nullptr; }, 15000);
    // The accessible name holds the code alone, whatever the visible text puts around it.
    return code ? code->accessibleName() : QString();
  };
  const QString onA = shownCode(sessionOf(devices["A1"]));
  const QString onB = shownCode(sessionOf(devices["B1"]));
  // One group of four hex digits and fifteen more, each after a space: 16 groups, 64 digits, 79
  // characters. Anchoring makes the whole text match, not just a part of it.
  EXPECT_TRUE(
      QRegularExpression(QRegularExpression::anchoredPattern("[0-9a-f]{4}( [0-9a-f]{4}){15}")).match(onA).hasMatch())
      << onA.toStdString();
  EXPECT_EQ(onA, onB);

  // Alice renews the key from her dialog; the group moves to the next epoch.
  const qint64 before = relay.epoch("d1");
  QPushButton* rekey = nullptr;
  // Alice's code was read first, so her dialog is in `windows[0]` and bob's in `windows[1]`.
  for (auto* b : windows[0]->findChildren<QPushButton*>("chat-safety-rekey")) rekey = b;
  ASSERT_NE(rekey, nullptr);
  QTest::mouseClick(rekey, Qt::LeftButton);
  // Exactly one step: from epoch 3 only 4 passes, so a re-key that ran twice and stayed at 5 would
  // fail.
  ASSERT_TRUE(waitUntil([&] { return relay.epoch("d1") == before + 1; }, 15000));
  // A closed dialog may be deleted already or only hidden, and either counts as closed.
  auto* closed = windows[0]->findChild<QLabel*>("chat-safety-code");
  EXPECT_TRUE(closed == nullptr || !closed->isVisible());
  // Bob reading a message sent after the change shows that his client followed to the new epoch.
  EXPECT_EQ(bodies("B1", {send("A1", "d1", "after the new key")}), QStringList{"after the new key"});
}

// Adds what the recovery page needs to the relay fixture: desktop services over a temporary data
// directory, and a relay whose backups use the test's clock.
class RecoveryRelayTest : public DevicesRelayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.isValid());
    // Set before the services are initialized on the next line, so that the temporary directory is
    // already in place for them.
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(data.path() + "/data"));
    services = await(DesktopServices::initialize());
    services->setPrivacyRuntime(veko::test::qBinDir() + QStringLiteral("/privacy-runtime"));
    relay.backupClock = [this] { return clock.now(); };
  }
  ChatRecoveryScreen* openRecovery(Session* session) {
    auto* page = showPage(new ChatRecoveryScreen(session));
    // An error ends the wait as well, so a failed load returns at once and the test can look at
    // the message.
    EXPECT_TRUE(waitUntil([&] { return page->status().has_value() || !page->error().isEmpty(); }, 15000));
    return page;
  }
  static void press(ChatRecoveryScreen* page, const char* name) {
    QTest::mouseClick(page->findChild<QPushButton*>(name), Qt::LeftButton);
    // A failed assertion here leaves only `press`, not the test that called it, so callers check
    // the page's error or notice themselves.
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }, 60000));
  }

  // Declared before `services`, so the fixture lets go of the services before the directory is
  // removed.
  QTemporaryDir data;
  std::shared_ptr<DesktopServices> services;
};

TEST_F(RecoveryRelayTest, AFreshInstallationRecoversTheHistoryWithTheCodeMadeOnThePage) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  const QJsonObject first = send("A1", "d1", "before the backup");
  send("B1", "d1", "a reply");
  // Brings bob's reply into A1's store before the backup is made; it is the second of the two
  // records that the verification counts later.
  await(devices["A1"].client->sync());

  auto* onA1 = openRecovery(sessionOf(devices["A1"]));
  EXPECT_EQ(onA1->findChild<QLabel*>("chat-recovery-status")->text(), "尚未创建备份");
  press(onA1, "chat-recovery-create");
  ASSERT_TRUE(onA1->error().isEmpty()) << onA1->error().toStdString();
  const QString code = onA1->shownCode().value_or("");
  // 43 characters of the base64url alphabet, the length of 32 bytes without padding.
  EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern("[A-Za-z0-9_-]{43}")).match(code).hasMatch());
  EXPECT_TRUE(onA1->findChild<QLabel*>("chat-recovery-status")->text().startsWith("最近成功："));
  // Made again: the same code, and one more upload.
  press(onA1, "chat-recovery-create");
  EXPECT_EQ(onA1->shownCode(), code);

  // A new installation of alice that nobody approved.
  Device& fresh = devices["A3"];
  fresh.user = "alice";
  fresh.token = tokens.value("alice");
  fresh.store = std::make_shared<ChatStore>(":memory:", sealer);
  fresh.client = start(fresh);
  await(fresh.client->bind());
  ASSERT_FALSE(fresh.client->ready());
  auto* onA3 = openRecovery(sessionOf(fresh));
  // The spaces around the code stand for a careless paste: verification has to accept it all the
  // same.
  onA3->codeEntry()->setText(" " + code + " ");
  press(onA3, "chat-recovery-verify");
  EXPECT_EQ(onA3->notice(), "凭据验证通过：1 个会话、2 条记录。本机聊天和设备批准状态未改变。");
  EXPECT_FALSE(fresh.client->ready()) << "verifying changes nothing here";
  onA3->codeEntry()->setText(code);
  press(onA3, "chat-recovery-recover");
  EXPECT_TRUE(onA3->error().isEmpty()) << onA3->error().toStdString();
  EXPECT_EQ(onA3->notice(), "聊天身份与备份已恢复；新消息将使用新的设备密钥");
  EXPECT_TRUE(onA3->codeEntry()->text().isEmpty());
  // No other device approved A3; the recovery alone made it ready, where the verification before
  // it had not.
  EXPECT_TRUE(fresh.client->ready());
  // Read from A3's own store, which started empty, under the id that A1's message was sent with:
  // the text can only have come with the recovery.
  const auto restored =
      await(fresh.store->message(ChatStore::scope(server.url(), "alice"), "d1", first.value("id").toString()));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->value("body"), QJsonValue("before the backup"));
}

}  // namespace
