// The login devices page as a phone and as a computer see it, signing a session out and locking the
// computer; and the lock screen the real root lays over the home until the account password unlocks it.

#include <QAccessible>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimeZone>
#include <QToolButton>
#include <functional>

#include "app/core/services/appearance.h"
#include "app/core/services/translation.h"
#include "app/ui/chats/encryption_devices.h"
#include "app/ui/chats/login_devices.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/theme.h"
#include "tests/account/account_root_fixture.h"
#include "tests/store/store_fixture.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/session_probe.h"

using namespace veko;
using namespace veko::test;

namespace {

class LoginDevicesTest : public AccountRootTest {
 protected:
  LoginDevicesTest() {
    ui::Motion::setReduced(true);
    account = &addAccount("a");
    server.route("DELETE", "/auth/sessions/*", [this](const TestRequest& r) {
      const QString id = r.path().section('/', 3, 3);
      QJsonArray kept;
      for (const QJsonValue& row : account->sessions) {
        if (row.toObject().value("id").toString() != id) kept.append(row);
      }
      account->sessions = kept;
      return TestResponse::json({{"ok", true}});
    });
    server.route("POST", "/auth/sessions/*", [this](const TestRequest& r) {
      const QString id = r.path().section('/', 3, 3);
      setLocked(id, true);
      return TestResponse::json({{"ok", true}});
    });
    server.route("POST", "/auth/session-unlock", [this](const TestRequest& r) {
      if (r.json().value("password").toString() != "secret-pw") return TestResponse::json({{"error", "密码错误"}}, 400);
      setLocked("this", false);
      return TestResponse::json({{"ok", true}});
    });
  }
  ~LoginDevicesTest() override {
    ui::Motion::setReduced(false);
    setCurrentLanguage(QStringLiteral("zh"));
  }

  void setLocked(const QString& id, bool locked) {
    QJsonArray rows;
    for (const QJsonValue& value : account->sessions) {
      QJsonObject row = value.toObject();
      if (row.value("id").toString() == id) row.insert("locked", locked);
      rows.append(row);
    }
    account->sessions = rows;
  }

  static QJsonObject row(const QString& id, const QString& platform, const QString& slot, bool current = false) {
    QJsonObject r{{"id", id},
                  {"label", id + " 设备"},
                  {"platform", platform},
                  {"deviceSlot", slot},
                  {"lastSeenAt", "2026-12-14T08:05:06.789Z"}};
    if (current) r.insert("current", true);
    return r;
  }

  // The look and language as the user picks them: the root rebuilds its theme and language scope.
  void look(bool dark, const QString& language) {
    await(adapter->appearance()->setTheme(dark ? AppThemeStyle::blackDefault : AppThemeStyle::standard));
    await(adapter->appearance()->setLanguage(language));
    QTest::qWait(30);
  }

  // Signed in on the root, with the login devices page pushed over the shell through its route.
  LoginDevicesScreen* openPage(bool dark = false, const QString& language = "zh") {
    open();
    if (dark || language != "zh") look(dark, language);
    await(session->login("a@example.org", "secret-pw"));
    EXPECT_TRUE(waitUntil([&] { return shellShown(); }));
    auto* shell = qobject_cast<VekoShell*>(nav()->home());
    EXPECT_NE(shell, nullptr);
    const int before = server.count("GET", "/auth/sessions");
    shell->routes().openLoginDevices();
    EXPECT_TRUE(waitUntil([&] { return topAs<LoginDevicesScreen>() != nullptr; }));
    EXPECT_TRUE(server.waitForRequest("GET", "/auth/sessions", before + 1));
    EXPECT_TRUE(waitUntil([&] { return session->loginSessions().size() == account->sessions.size(); }));
    QTest::qWait(20);
    return topAs<LoginDevicesScreen>();
  }

  QWidget* rowOf(const QString& id) const { return top()->findChild<QWidget*>("login-session-" + id); }

  void picture(const QString& name) {
    const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    root->grab().save(QStringLiteral("%1/%2.png").arg(dir, name));
  }

  // The dialog's button with `text`, once the dialog shows.
  QPushButton* dialogButton(const QString& text) {
    QPushButton* found = nullptr;
    waitUntil([&] {
      for (auto* b : root->findChildren<QPushButton*>()) {
        if (b->text() == text && b->isVisible()) found = b;
      }
      return found != nullptr;
    });
    return found;
  }

  Account* account = nullptr;
};

TEST_F(LoginDevicesTest, LastSeenIsLocalTimeWithoutFractionsOrUnknown) {
  const QDateTime utc(QDate(2026, 12, 14), QTime(8, 5, 6), Qt::UTC);
  const QString local = utc.toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
  const struct {
    QJsonValue value;
    QString shown;
  } cases[] = {
      {QJsonValue("2026-12-14T08:05:06.789Z"), local},  {QJsonValue("2026-12-14T08:05:06Z"), local},
      {QJsonValue("2026-12-14T16:05:06+08:00"), local}, {QJsonValue(QJsonValue::Undefined), "未知"},
      {QJsonValue(QJsonValue::Null), "未知"},           {QJsonValue("yesterday"), "未知"},
      {QJsonValue("2026-13-40T99:00:00Z"), "未知"},     {QJsonValue(1765699506), "未知"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loginLastSeenText(c.value), c.shown) << c.value.toVariant().toString().toStdString();
}

TEST_F(LoginDevicesTest, APhoneManagesTheComputerThroughItsMenu) {
  account->sessions = {row("phone", "android", "phone", true), row("pc", "windows", "computer"),
                       row("tab", "ios", "tablet")};
  setLocked("pc", true);
  auto* page = openPage();
  ASSERT_NE(page, nullptr);

  // The own row has no control; the tablet a plain button; the computer the menu.
  EXPECT_EQ(rowOf("phone")->findChildren<QAbstractButton*>().size(), 0);
  EXPECT_NE(rowOf("tab")->findChild<QPushButton*>("login-session-sign-out"), nullptr);
  auto* menuButton = rowOf("pc")->findChild<QToolButton*>("login-session-menu");
  ASSERT_NE(menuButton, nullptr);
  // Named with the login it manages, as the tablet's button is: each row's control says which login it acts on.
  EXPECT_EQ(menuButton->accessibleName(), QStringLiteral("管理电脑 pc 设备"));
  auto* tabletSignOut = rowOf("tab")->findChild<QPushButton*>("login-session-sign-out");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(tabletSignOut)->text(QAccessible::Name),
            QStringLiteral("退出登录 tab 设备"));
  auto* lockEntry = menuButton->findChild<QMenu*>()->findChild<QAction*>("login-session-lock");
  auto* signOut = menuButton->findChild<QMenu*>()->findChild<QAction*>("login-session-sign-out");
  ASSERT_TRUE(lockEntry && signOut);
  EXPECT_EQ(lockEntry->text(), QStringLiteral("电脑已锁定"));
  EXPECT_FALSE(lockEntry->isEnabled());
  EXPECT_TRUE(signOut->isEnabled());
  const QString title = rowOf("phone")->findChild<QLabel*>("login-session-title")->text();
  EXPECT_EQ(title, QStringLiteral("phone 设备 · 当前设备"));
  picture("login-devices-phone-light-zh");

  // Unlocked on the server: the entry locks it with an empty body, refreshes and confirms.
  setLocked("pc", false);
  await(page->refresh());
  QTest::qWait(20);
  menuButton = rowOf("pc")->findChild<QToolButton*>("login-session-menu");
  lockEntry = menuButton->findChild<QMenu*>()->findChild<QAction*>("login-session-lock");
  EXPECT_EQ(lockEntry->text(), QStringLiteral("锁定电脑界面"));
  ASSERT_TRUE(lockEntry->isEnabled());
  const int lists = server.count("GET", "/auth/sessions");
  lockEntry->trigger();
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/sessions/pc/lock"));
  EXPECT_EQ(server.last("POST", "/auth/sessions/pc/lock")->json(), QJsonObject());
  ASSERT_TRUE(waitUntil([&] {
    return ui::SnackBarHost::of(top()) &&
           ui::SnackBarHost::of(top())->currentText() == QStringLiteral("已锁定电脑上的 VEKO");
  }));
  EXPECT_GT(server.count("GET", "/auth/sessions"), lists);
  ASSERT_TRUE(waitUntil([&] {
    auto* entry = rowOf("pc")
                      ->findChild<QToolButton*>("login-session-menu")
                      ->findChild<QMenu*>()
                      ->findChild<QAction*>("login-session-lock");
    return !entry->isEnabled();
  }));
}

TEST_F(LoginDevicesTest, AComputerSignsOthersOutOnlyAfterTheDialog) {
  account->sessions = {row("this", "windows", "computer", true), row("phone", "android", "phone")};
  account->sessions[1] = [&] {
    QJsonObject r = account->sessions[1].toObject();
    r.remove("lastSeenAt");
    return r;
  }();
  auto* page = openPage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(top()->findChildren<QToolButton*>("login-session-menu").size(), 0);
  EXPECT_EQ(rowOf("this")->findChildren<QAbstractButton*>().size(), 0);
  EXPECT_EQ(rowOf("phone")->findChild<QLabel*>("login-session-seen")->text(), QStringLiteral("最近活动：未知"));
  auto* signOut = rowOf("phone")->findChild<QPushButton*>("login-session-sign-out");
  ASSERT_NE(signOut, nullptr);

  // Cancelled: nothing is sent.
  QTest::mouseClick(signOut, Qt::LeftButton);
  QPushButton* cancel = dialogButton("取消");
  ASSERT_NE(cancel, nullptr);
  EXPECT_NE(dialogButton("退出此登录"), nullptr);
  // The server's name for the device is set apart from the sentence: a direction control in it stays in it.
  QStringList titles;
  for (const ui::DialogCard* card : root->findChildren<ui::DialogCard*>())
    if (card->isVisible()) titles << card->titleLabel()->text();
  EXPECT_EQ(titles, QStringList{QStringLiteral("退出 \u2068phone 设备\u2069 的登录？")});
  picture("login-devices-sign-out-dialog-light-zh");
  QTest::mouseClick(cancel, Qt::LeftButton);
  QTest::qWait(50);
  EXPECT_EQ(server.count("DELETE", "/auth/sessions/phone"), 0);
  EXPECT_FALSE(page->busy());

  // Confirmed only after another account signed in: nothing is sent.
  QTest::mouseClick(rowOf("phone")->findChild<QPushButton*>("login-session-sign-out"), Qt::LeftButton);
  QPushButton* late = dialogButton("退出此登录");
  ASSERT_NE(late, nullptr);
  const auto backend = session->backend();
  const auto user = session->user();
  SessionProbe::signIn(*session, std::make_shared<RemoteBackend>(server.url(), "tok-other", &clock), *user);
  QTest::mouseClick(late, Qt::LeftButton);
  QTest::qWait(50);
  EXPECT_EQ(server.count("DELETE", "/auth/sessions/phone"), 0);
  SessionProbe::signIn(*session, backend, *user);

  // Confirmed: DELETE, then a fresh list without the row.
  signOut = rowOf("phone")->findChild<QPushButton*>("login-session-sign-out");
  QTest::mouseClick(signOut, Qt::LeftButton);
  QPushButton* confirm = dialogButton("退出此登录");
  ASSERT_NE(confirm, nullptr);
  const int lists = server.count("GET", "/auth/sessions");
  QTest::mouseClick(confirm, Qt::LeftButton);
  ASSERT_TRUE(server.waitForRequest("DELETE", "/auth/sessions/phone"));
  ASSERT_TRUE(waitUntil([&] { return rowOf("phone") == nullptr && !page->busy(); }));
  EXPECT_GT(server.count("GET", "/auth/sessions"), lists);
}

TEST_F(LoginDevicesTest, ASessionIdStaysOnePathSegment) {
  auto* page = openPage();
  ASSERT_NE(page, nullptr);
  await(page->lock(row("a/../b?c", "windows", "computer")));
  EXPECT_EQ(server.count("POST", "/auth/sessions/a%2F..%2Fb%3Fc/lock"), 1);
}

TEST_F(LoginDevicesTest, AnEmptyListSaysSoAboveTheEncryptionRows) {
  auto* page = openPage();
  ASSERT_NE(page, nullptr);
  auto* empty = top()->findChild<QLabel*>("login-devices-empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text(), QStringLiteral("尚未获取到设备信息，可稍后刷新。"));
  EXPECT_NE(top()->findChild<QWidget*>("login-devices-encryption"), nullptr);
  EXPECT_NE(top()->findChild<QWidget*>("login-devices-recovery"), nullptr);
  EXPECT_EQ(top()->findChild<QToolButton*>("login-devices-refresh")->accessibleName(), QStringLiteral("刷新登录设备"));
  picture("login-devices-empty-light-zh");
}

// The row to the encryption devices page is a button: a click anywhere on it opens the page, and so do
// Tab and Enter for someone on the keyboard.
TEST_F(LoginDevicesTest, TheEncryptionRowOpensItsPageByClickOrKeyboard) {
  auto* page = openPage();
  ASSERT_NE(page, nullptr);
  auto* row = qobject_cast<QAbstractButton*>(top()->findChild<QWidget*>("login-devices-encryption"));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  EXPECT_EQ(row->accessibleName(), QStringLiteral("批准新设备 · 同步新消息"));
  row->setFocus(Qt::TabFocusReason);
  QTest::keyClick(row, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return topAs<EncryptionDevicesScreen>() != nullptr; }));

  QTest::mouseClick(top()->findChild<QToolButton*>("encryption-devices-back"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return topAs<LoginDevicesScreen>() != nullptr; }));
  row = qobject_cast<QAbstractButton*>(top()->findChild<QWidget*>("login-devices-encryption"));
  ASSERT_NE(row, nullptr);
  QLabel* subtitle = nullptr;
  for (auto* label : row->findChildren<QLabel*>()) {
    if (label->text() == QStringLiteral("在原可信设备核对新设备编号与批准码")) subtitle = label;
  }
  ASSERT_NE(subtitle, nullptr);
  QTest::mouseClick(subtitle, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return topAs<EncryptionDevicesScreen>() != nullptr; }));
}

// The home's login banner is the way to this page: someone on the keyboard reaches it with Tab and
// opens the page with Enter or Space.
TEST_F(LoginDevicesTest, TheHomeBannerOpensThePageFromTheKeyboard) {
  account->sessions = {row("this", "windows", "computer", true), row("other", "windows", "computer")};
  open();
  await(session->login("a@example.org", "secret-pw"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  QWidget* banner = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    banner = nav()->home()->findChild<QWidget*>("login-status-banner");
    return banner && banner->isVisible();
  }));
  EXPECT_EQ(banner->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  EXPECT_FALSE(banner->accessibleName().isEmpty());
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    SCOPED_TRACE(key);
    banner->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return banner->hasFocus(); }));
    if (key == Qt::Key_Return) picture("login-banner-focused-light-zh");
    QTest::keyClick(banner, key);
    ASSERT_TRUE(waitUntil([&] { return topAs<LoginDevicesScreen>() != nullptr; }));
    QTest::mouseClick(top()->findChild<QToolButton*>("login-devices-back"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return topAs<LoginDevicesScreen>() == nullptr; }));
  }
}

// Pictures of the phone view in the other looks and languages.
TEST_F(LoginDevicesTest, AKeyboardUserKeepsTheirPlaceWhenTheListRebuilds) {
  account->sessions = {row("this", "windows", "computer", true), row("phone", "android", "phone")};
  auto* page = openPage();
  ASSERT_NE(page, nullptr);
  const auto focused = [&](const char* rowId, const char* name) {
    QWidget* row = rowId ? rowOf(rowId) : page;
    QWidget* control = row ? row->findChild<QWidget*>(name) : nullptr;
    return control && control->hasFocus();
  };
  rowOf("phone")->findChild<QPushButton*>("login-session-sign-out")->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(waitUntil([&] { return focused("phone", "login-session-sign-out"); }));
  // Another device signs in: the rows stay, and the focus is on the same control.
  account->sessions.append(row("tab", "ios", "tablet"));
  await(page->refresh());
  ASSERT_TRUE(waitUntil([&] { return rowOf("tab") != nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return focused("phone", "login-session-sign-out"); }));

  page->findChild<QWidget*>("login-devices-recovery")->setFocus(Qt::TabFocusReason);
  account->sessions.removeLast();
  await(page->refresh());
  ASSERT_TRUE(waitUntil([&] { return rowOf("tab") == nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return focused(nullptr, "login-devices-recovery"); }));
}

// The rows a fresh list leaves as they were are the same widgets, so the control a keyboard user is on
// is the one they left focused, not a copy made in its place.
TEST_F(LoginDevicesTest, TheControlWithTheKeyboardIsKeptWhenTheListChanges) {
  account->sessions = {row("this", "windows", "computer", true), row("phone", "android", "phone")};
  auto* page = openPage();
  ASSERT_NE(page, nullptr);
  const struct {
    const char* row;  // null: a control of the page below the rows
    const char* control;
    std::function<void()> change;
  } cases[] = {
      {"phone", "login-session-sign-out", [&] { account->sessions.append(row("tab", "ios", "tablet")); }},
      {"tab", "login-session-sign-out",
       [&] {
         QJsonObject phone = account->sessions[1].toObject();
         phone.insert("lastSeenAt", "2026-12-15T09:00:00.000Z");
         account->sessions[1] = phone;
       }},
      {nullptr, "login-devices-encryption", [&] { account->sessions.removeLast(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    QPointer<QWidget> control = (c.row ? rowOf(c.row) : static_cast<QWidget*>(page))->findChild<QWidget*>(c.control);
    ASSERT_TRUE(control);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return control->hasFocus(); }));
    const QList<QJsonObject> before = session->loginSessions();
    c.change();
    await(page->refresh());
    ASSERT_TRUE(waitUntil([&] { return session->loginSessions() != before; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->hasFocus());
  }
}

// The server lists the account's logins, as many as it likes: the page makes the rows in view, so two
// thousand or twenty thousand cost about what twenty do, and a list read again unchanged makes nothing.
TEST_F(LoginDevicesTest, ThePageMakesTheRowsInViewAtAnyLength) {
  const char* const seen = "veko-test-seen";
  LoginDevicesScreen* page = openPage();
  ASSERT_NE(page, nullptr);
  struct Cost {
    qsizetype widgets = 0;
    qsizetype madeByReload = 0;
  };
  const auto costFor = [&](int count) {
    QJsonArray rows{row("this", "windows", "computer", true)};
    for (int i = 1; i < count; ++i) rows.append(row(QStringLiteral("s%1").arg(i), "android", "phone"));
    account->sessions = rows;
    Cost cost;
    auto refreshing = page->refresh();
    await(refreshing);
    EXPECT_TRUE(waitUntil([&] { return session->loginSessions().size() == count; }));
    QTest::qWait(20);
    cost.widgets = page->findChildren<QWidget*>().size();
    for (QWidget* widget : page->findChildren<QWidget*>()) widget->setProperty(seen, true);
    auto again = page->refresh();
    await(again);
    QTest::qWait(20);
    for (QWidget* widget : page->findChildren<QWidget*>())
      if (!widget->property(seen).toBool()) ++cost.madeByReload;
    return cost;
  };
  const Cost few = costFor(20);
  EXPECT_NE(rowOf("s1"), nullptr);
  for (int count : {2000, 20000}) {
    SCOPED_TRACE(count);
    const Cost many = costFor(count);
    EXPECT_LT(many.widgets, few.widgets * 2);
    EXPECT_LE(many.madeByReload, few.madeByReload);
  }
}

TEST_F(LoginDevicesTest, PhoneViewPictures) {
  account->sessions = {row("phone", "android", "phone", true), row("pc", "windows", "computer"),
                       row("tab", "ios", "tablet")};
  ASSERT_NE(openPage(true, "en"), nullptr);
  EXPECT_NE(rowOf("pc")->findChild<QToolButton*>("login-session-menu"), nullptr);
  picture("login-devices-phone-dark-en");
}

class DesktopLockTest : public LoginDevicesTest {
 protected:
  DesktopLockScreen* lockScreen() const { return root->findChild<DesktopLockScreen*>(); }
  // Signed in on the root with the shell home, then a 423 from the server.
  void lockByRefusal() {
    account->sessions = {row("this", "windows", "computer", true)};
    open();
    await(session->login("a@example.org", "secret-pw"));
    ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
    // Refused as a write: a screen's read refused so waits behind the lock it brought down.
    server.route("POST", "/friends", TestResponse::json({{"error", "locked"}}, 423));
    setLocked("this", true);
    EXPECT_THROW(await(session->api("/friends", "POST", QJsonObject())), ApiException);
    ASSERT_TRUE(waitUntil([&] { return lockScreen() != nullptr && lockScreen()->isVisible(); }));
    server.route("GET", "/friends", TestResponse::json({}));
  }
  void type(const QString& text) { lockScreen()->passwordField()->setText(text); }
};

TEST_F(DesktopLockTest, ARefusalLocksTheHomeUntilThePasswordUnlocks) {
  lockByRefusal();
  EXPECT_TRUE(session->desktopLocked());
  EXPECT_FALSE(nav()->isVisible());
  EXPECT_FALSE(nav()->isEnabled());
  EXPECT_TRUE(waitUntil([&] { return lockScreen()->passwordField()->hasFocus(); }));
  EXPECT_TRUE(lockScreen()->passwordField()->inputMethodHints() & Qt::ImhSensitiveData);

  // Empty: nothing is sent.
  QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_EQ(server.count("POST", "/auth/session-unlock"), 0);

  // Wrong: the server's text under the field, no toast; the password went as typed.
  type(" wrong ");
  QTest::keyClick(lockScreen()->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/session-unlock"));
  EXPECT_EQ(server.last("POST", "/auth/session-unlock")->json().value("password").toString(),
            QStringLiteral(" wrong "));
  ASSERT_TRUE(waitUntil([&] { return !lockScreen()->busy(); }));
  EXPECT_EQ(lockScreen()->error(), QStringLiteral("密码错误"));
  auto* errorLabel = lockScreen()->findChild<QLabel*>("desktop-lock-error");
  EXPECT_TRUE(errorLabel->isVisible());
  EXPECT_EQ(errorLabel->text(), QStringLiteral("密码错误"));
  EXPECT_TRUE(ui::SnackBarHost::of(lockScreen())->currentText().isEmpty());
  EXPECT_TRUE(session->desktopLocked());
  // The field stays labelled while it holds the typed password (the placeholder is gone by then).
  auto* fieldLabel = lockScreen()->findChild<QLabel*>("desktop-lock-password-label");
  ASSERT_NE(fieldLabel, nullptr);
  EXPECT_TRUE(fieldLabel->isVisible());
  EXPECT_EQ(fieldLabel->text(), QStringLiteral("账号密码"));
  EXPECT_EQ(fieldLabel->buddy(), lockScreen()->passwordField());
  picture("desktop-lock-error-light-zh");

  // Right: the session list reports the session unlocked and the home comes back.
  type("secret-pw");
  QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !session->desktopLocked() && lockScreen() == nullptr; }));
  EXPECT_TRUE(nav()->isVisible());
  EXPECT_TRUE(nav()->isEnabled());
}

TEST_F(DesktopLockTest, AnExpiredSessionSignsInFirstAndAFailedSignInSendsNoUnlock) {
  lockByRefusal();
  SessionProbe::expired(*session) = true;
  const int logins = server.count("POST", "/auth/login");
  type("not-it");
  QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/login", logins + 1));
  ASSERT_TRUE(waitUntil([&] { return !lockScreen()->busy(); }));
  EXPECT_EQ(lockScreen()->error(), QStringLiteral("密码错误"));
  EXPECT_EQ(server.count("POST", "/auth/session-unlock"), 0);
  EXPECT_EQ(server.last("POST", "/auth/login")->json().value("email").toString(), QStringLiteral("a@example.org"));

  type("secret-pw");
  QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/login", logins + 2));
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/session-unlock"));
  ASSERT_TRUE(waitUntil([&] { return lockScreen() == nullptr; }));
  EXPECT_FALSE(session->expired());
}

// The server answers the lock screen's sign-in with another account: the computer stays locked to its
// own account, nothing of the other one is kept, and no unlock is asked for.
TEST_F(DesktopLockTest, TheLockScreensSignInRefusesAnotherAccount) {
  lockByRefusal();
  SessionProbe::expired(*session) = true;
  server.route(
      "POST", "/auth/login",
      TestResponse::json({{"token", "tok-b"}, {"user", QJsonObject{{"id", "b"}, {"email", "b@example.org"}}}}));
  const int logins = server.count("POST", "/auth/login");
  type("secret-pw");
  QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/login", logins + 1));
  // Accepted, the other account would lift the lock and take its screen away.
  ASSERT_TRUE(waitUntil([&] { return lockScreen() == nullptr || !lockScreen()->busy(); }));
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
  ASSERT_NE(lockScreen(), nullptr);
  EXPECT_EQ(lockScreen()->error(), QStringLiteral("已保存登录与账号不一致，请重新登录"));
  EXPECT_TRUE(session->desktopLocked());
  EXPECT_NE(std::dynamic_pointer_cast<RemoteBackend>(session->backend())->token(), QStringLiteral("tok-b"));
  EXPECT_NE(secure->values.value("veko_session"), QStringLiteral("tok-b"));
  EXPECT_FALSE(await(session->accounts().credential(server.url(), "b")));
  EXPECT_EQ(server.count("POST", "/auth/session-unlock"), 0);
}

// A conversation open when the lock comes fetches nothing behind it, however often its refresh ticks
// and whatever else asks for its pages, so nothing is opened or marked read for nobody; the unlock
// syncs it again.
TEST_F(DesktopLockTest, NothingBehindTheLockFetchesOrMarksAConversationRead) {
  const QString messages = "/chats/chat-a/messages";
  server.route("GET", messages, TestResponse::json({{"messages", QJsonArray{}}, {"hasMore", false}}));
  account->sessions = {row("this", "windows", "computer", true)};
  open();
  await(session->login("a@example.org", "secret-pw"));
  ASSERT_TRUE(waitUntil([&] { return shellShown() && !session->chats().isEmpty(); }));
  push->setPendingChat("chat-a");
  ASSERT_TRUE(server.waitForRequest("GET", messages));
  ASSERT_TRUE(waitUntil([&] { return session->openChatId() == QStringLiteral("chat-a"); }));
  EXPECT_TRUE(server.last("GET", messages)->query().contains("markRead=true"));

  // Refused as a write: a screen's read refused so waits behind the lock it brought down.
  server.route("POST", "/friends", TestResponse::json({{"error", "locked"}}, 423));
  setLocked("this", true);
  EXPECT_THROW(await(session->api("/friends", "POST", QJsonObject())), ApiException);
  ASSERT_TRUE(waitUntil([&] { return lockScreen() != nullptr; }));
  server.route("GET", "/friends", TestResponse::json({}));
  QTest::qWait(20);
  const int fetched = server.count("GET", messages);
  for (int tick = 0; tick < 3; ++tick) {
    clock.advance(std::chrono::seconds(5));
    QTest::qWait(20);
  }
  EXPECT_TRUE(await(session->syncMessages("chat-a")).isEmpty());
  // A screen's own page read waits behind the lock, and is read once it lifts.
  auto asking = session->api(messages + "?limit=40&markRead=true");
  QTest::qWait(50);
  EXPECT_EQ(server.count("GET", messages), fetched);
  EXPECT_TRUE(session->desktopLocked());

  type("secret-pw");
  QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return lockScreen() == nullptr; }));
  EXPECT_TRUE(server.waitForRequest("GET", messages, fetched + 1));
  EXPECT_TRUE(await(asking).value("messages").isArray());
}

TEST_F(DesktopLockTest, ARefusalWithoutTextStillSaysSomethingUnderTheField) {
  lockByRefusal();
  server.route("POST", "/auth/session-unlock", TestResponse::json({{"error", ""}}, 400));
  type("secret-pw");
  QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/auth/session-unlock") == 1 && !lockScreen()->busy(); }));
  EXPECT_EQ(lockScreen()->error(), QStringLiteral("解锁未完成，请重试"));
  EXPECT_TRUE(lockScreen()->findChild<QLabel*>("desktop-lock-error")->isVisible());
}

// The focus goes back to the field after a failed unlock; someone on a screen reader hears the
// error there, and no stale error once the next attempt starts.
TEST_F(DesktopLockTest, TheFieldCarriesTheErrorForAScreenReader) {
  lockByRefusal();
  QLineEdit* field = lockScreen()->passwordField();
  EXPECT_TRUE(field->accessibleDescription().isEmpty());
  type("wrong");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !lockScreen()->busy() && !lockScreen()->error().isEmpty(); }));
  EXPECT_EQ(field->accessibleDescription(), QStringLiteral("密码错误"));
  EXPECT_TRUE(waitUntil([&] { return field->hasFocus(); }));

  // The next attempt is under way (its request still on the wire): the old error is gone.
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(lockScreen()->busy());
  EXPECT_TRUE(field->accessibleDescription().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return !lockScreen()->busy(); }));
}

// The root keeps its lock screen for as long as the session stays locked, also when the session
// turns to another account that is locked as well.
TEST_F(DesktopLockTest, AnotherLockedAccountStartsWithAnEmptyField) {
  lockByRefusal();
  type("wrong for a");
  QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !lockScreen()->busy() && !lockScreen()->error().isEmpty(); }));
  type("typed for a");
  QPointer<DesktopLockScreen> shown(lockScreen());

  Account& other = addAccount("b");
  SessionProbe::signIn(*session, std::make_shared<RemoteBackend>(server.url(), other.token, &clock), user(other));
  emit session->changed();
  QTest::qWait(20);
  ASSERT_TRUE(session->desktopLocked());
  ASSERT_EQ(lockScreen(), shown.data()) << "the same screen stays over the home";
  EXPECT_TRUE(shown->passwordField()->text().isEmpty());
  EXPECT_TRUE(shown->error().isEmpty());
  EXPECT_FALSE(shown->findChild<QLabel*>("desktop-lock-error")->isVisible());
}

TEST_F(DesktopLockTest, TheLockSurvivesARestartUntilUnlocked) {
  lockByRefusal();
  delete root;
  root = nullptr;
  // The next start of the program: a new session over the same preferences, store and saved logins.
  SessionEnvironment env;
  env.preferences = [this] { return prefs; };
  env.secureStore = secure;
  env.clock = &clock;
  env.desktopServicesActive = [] { return false; };
  env.push = push;
  env.checkUpdates = [](std::shared_ptr<RemoteBackend>) {};
  env.chatCrypto = [](QString id, std::shared_ptr<RemoteBackend> b, std::function<bool()> current,
                      std::shared_ptr<ChatStore> s) { return std::make_shared<FakeCrypto>(id, b, current, s); };
  auto restarted = std::make_shared<Session>(chatStore, env);
  open(restarted);
  ASSERT_TRUE(waitUntil([&] { return lockScreen() != nullptr && lockScreen()->isVisible(); }));
  EXPECT_FALSE(nav()->isVisible());
  type("secret-pw");
  QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return lockScreen() == nullptr; }));
  EXPECT_FALSE(restarted->desktopLocked());
  EXPECT_TRUE(nav()->isVisible());
  delete root;
  root = nullptr;
  restarted->dispose();
}

// Someone at the computer removes the sealed lock row from the store file (no key needed), rewrites the
// preference line and starts the program offline: the cached account comes up under the lock screen.
TEST_F(DesktopLockTest, TheLockSurvivesARestartWithItsStoredRowRemovedAndTheLineEdited) {
  const QString path = dir.filePath("veko.db");
  const auto startOver = [&] {
    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = secure;
    env.clock = &clock;
    env.desktopServicesActive = [] { return false; };
    env.push = push;
    env.checkUpdates = [](std::shared_ptr<RemoteBackend>) {};
    env.chatCrypto = [](QString id, std::shared_ptr<RemoteBackend> b, std::function<bool()> current,
                        std::shared_ptr<ChatStore> s) { return std::make_shared<FakeCrypto>(id, b, current, s); };
    chatStore = std::make_shared<ChatStore>(path, std::make_shared<MemorySealer>());
    auto made = std::make_shared<Session>(chatStore, env);
    SessionProbe::serverUrl(*made) = server.url();
    return made;
  };
  session->dispose();
  session = startOver();
  lockByRefusal();
  const QString scope = *session->chatScope();
  delete root;
  root = nullptr;
  session->dispose();
  await(chatStore->close());

  RawDb(path).column("DELETE FROM snapshots WHERE scope=?1 AND kind='desktop-lock'", {scope});
  prefs->setString(Session::kDesktopLockKeyPrefix + scope, "false");
  server.route("GET", "/me", TestResponse::dropped());
  server.route("GET", "/auth/sessions", TestResponse::dropped());
  auto restarted = startOver();
  open(restarted);
  EXPECT_EQ(restarted->userId(), QStringLiteral("a"));
  EXPECT_TRUE(waitUntil([&] { return lockScreen() != nullptr && lockScreen()->isVisible(); }));
  EXPECT_FALSE(nav()->isVisible());
  delete root;
  root = nullptr;
  restarted->dispose();
}

TEST_F(DesktopLockTest, LockPictures) {
  for (const bool dark : {false, true}) {
    for (const char* language : {"zh", "en"}) {
      if (!dark && QLatin1String(language) == QLatin1String("zh")) continue;  // taken with the error above
      if (!root) lockByRefusal();
      look(dark, QString::fromLatin1(language));
      type("x");
      QTest::mouseClick(lockScreen()->unlockButton(), Qt::LeftButton);
      ASSERT_TRUE(waitUntil([&] { return !lockScreen()->busy() && !lockScreen()->error().isEmpty(); }));
      QTest::qWait(20);
      picture(QStringLiteral("desktop-lock-error-%1-%2").arg(dark ? "dark" : "light", language));
    }
  }
}

}  // namespace

// Signed in, with devices of every kind listed: each control of the page and of its rows is a named stop with
// a visible focus, as the demo's screens are in the keyboard sweep.
TEST_F(LoginDevicesTest, ThePageWithRowsIsWholeForTheKeyboardAndAScreenReader) {
  account->sessions = {row("this", "windows", "computer", true), row("phone", "android", "phone"),
                       row("tab", "ios", "tablet"), row("desk", "linux", "computer")};
  setLocked("desk", true);
  ASSERT_NE(openPage(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return rowOf("desk") != nullptr; }));
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  const QStringList faults = keyboardFaults(root);
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n  ")).toStdString();
}
