// The real window over the real session while the computer is locked: what the window's own comings and
// goings read behind the lock, and what the lock screen shows while a locked account signs in again.

#include "tests/account/account_root_fixture.h"

#include <QPushButton>

namespace veko::test {
namespace {

QJsonObject current(bool locked) {
  return {{"id", "this"}, {"platform", "windows"}, {"deviceSlot", "computer"}, {"current", true}, {"locked", locked}};
}

// Reads of the account's content. The login sessions (the lock's own state), presence reports and the
// call list (a call that comes under the lock rings on) are not among them.
int contentReads(const TestServer& server) {
  static const QStringList lists{
      "/me", "/chats", "/posts", "/friends", "/ai/messages", "/ai/conversations", "/social/notifications/unread"};
  int read = 0;
  for (const TestRequest& r : server.requests()) {
    if (r.method == "GET" && (lists.contains(r.path()) || r.path().startsWith("/chats/"))) ++read;
  }
  return read;
}

class DesktopLockRootTest : public AccountRootTest {
 protected:
  // Signs `id` in at the root and locks this computer as the account's other device does.
  Account& lockedAccount(const QString& id) {
    Account& a = addAccount(id);
    open();
    signInTo(id);
    a.sessions = QJsonArray{current(true)};
    await(session->refreshLoginDevices());
    EXPECT_TRUE(session->desktopLocked());
    EXPECT_NE(root->lockScreen(), nullptr);
    server.route("POST", "/auth/session-unlock", [this, &a](const TestRequest& r) {
      unlockAsked = true;
      if (r.json().value("password").toString() != "secret-pw") return TestResponse::json({{"error", "密码错误"}}, 403);
      a.sessions = QJsonArray{current(false)};
      return TestResponse::json({{"ok", true}});
    });
    return a;
  }
  // Types the password into the lock screen and presses its unlock button.
  void unlockAtTheLockScreen(const QString& password) {
    QWidget* lock = root->lockScreen();
    ASSERT_NE(lock, nullptr);
    auto* field = lock->findChild<QLineEdit*>("desktop-lock-password");
    auto* unlock = lock->findChild<QAbstractButton*>("desktop-lock-unlock");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(unlock, nullptr);
    field->setFocus();
    QTest::keyClicks(field, password);
    QTest::mouseClick(unlock, Qt::LeftButton);
  }
  bool unlockAsked = false;  // the server was asked to lift the lock
};

// Minimized and restored, hidden and shown, or the program suspended and made active again: each time
// the window comes back to the front it tells the session so, and none of those times reads anything of
// the account behind the lock. The unlock reads it.
TEST_F(DesktopLockRootTest, TheWindowComingToTheFrontUnderTheLockReadsNothingOfTheAccount) {
  lockedAccount("a");
  QTest::qWait(50);
  const int read = contentReads(server);
  const qsizetype told = push->foregrounds.size();
  for (int i = 0; i < 3; ++i) {
    root->setWindowState(Qt::WindowMinimized);
    QTest::qWait(10);
    root->setWindowState(Qt::WindowNoState);
    QTest::qWait(10);
    root->hide();
    root->show();
    QTest::qWait(10);
    root->didChangeAppLifecycleState(Qt::ApplicationSuspended);
    root->didChangeAppLifecycleState(Qt::ApplicationActive);
  }
  // The wiring itself: every return to the front reached the session.
  EXPECT_TRUE(waitUntil([&] { return push->foregrounds.mid(told).count(true) >= 9; }))
      << push->foregrounds.mid(told).count(true) << " returns to the front told";
  QTest::qWait(300);
  EXPECT_EQ(contentReads(server), read);

  const int chats = server.count("GET", "/chats");
  unlockAtTheLockScreen("secret-pw");
  ASSERT_TRUE(waitUntil([&] { return !session->desktopLocked(); }));
  EXPECT_TRUE(server.waitForRequest("GET", "/chats", chats + 1));
}

// A locked account whose sign-in expired opens with its password: the lock screen signs it in again and
// then asks for the unlock. Until the server has lifted the lock, the lock screen never leaves the
// window, not even for the moment the sign-in clears the account's state.
TEST_F(DesktopLockRootTest, ALockedAccountSignedInAgainIsNeverShownOpenBeforeTheUnlock) {
  lockedAccount("a");
  await(SessionProbe::expireSession(*session, session->backend(), session->userId()));
  ASSERT_TRUE(session->expired());
  ASSERT_NE(root->lockScreen(), nullptr);

  int shownOpen = 0;
  // Connected after the root: each change is looked at once the root has taken it in.
  QObject::connect(adapter, &RootSession::changed, [&] {
    if (!unlockAsked && !adapter->userId().isEmpty() && !root->lockScreen()) ++shownOpen;
  });
  unlockAtTheLockScreen("secret-pw");
  ASSERT_TRUE(waitUntil([&] { return !session->desktopLocked(); }));
  EXPECT_FALSE(session->expired());
  EXPECT_EQ(shownOpen, 0);
}

}  // namespace
}  // namespace veko::test
