// The saved-accounts manager over the real root: switching by a saved token, adding, signing in again
// where a token is gone or refused, and removing.
#include "tests/account/account_root_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "app/ui/helpers.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/shown_text.h"

namespace veko::test {
namespace {

class AccountManagerTest : public AccountRootTest {
 protected:
  AccountManagerScreen* openManager() {
    auto opening = nav()->push(new AccountManagerScreen(session.get()));
    Q_UNUSED(opening);
    QTest::qWait(10);
    return topAs<AccountManagerScreen>();
  }
  QWidget* row(const QString& id) const {
    for (QWidget* w : top()->findChildren<QWidget*>("account-row")) {
      if (w->property("accountId").toString() == id && w->isVisibleTo(top())) return w;
    }
    return nullptr;
  }
  QString detail(const QString& id) const {
    QWidget* r = row(id);
    auto* label = r ? r->findChild<QLabel*>("account-row-detail") : nullptr;
    return label ? label->text() : QString();
  }
  void tap(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(40, w->height() / 2));
  }
  void signInBoth() {
    signInAtRoot("a@example.org");
    ASSERT_TRUE(waitUntil([&] { return shellShown() && session->userId() == QStringLiteral("a"); }));
    ASSERT_NE(openManager(), nullptr);
    click("account-add");
    ASSERT_NE(auth(), nullptr);
    EXPECT_TRUE(auth()->addAccount());
    signInAtRoot("b@example.org");
    ASSERT_TRUE(waitUntil([&] { return shellShown() && session->userId() == QStringLiteral("b"); }));
  }
};

// A saved login's name is what the server called the account when it was saved (the store keeps 120
// characters of it): its row shows it as written, in its label and its tool tip, and bounded as every name is.
TEST_F(AccountManagerTest, ASavedLoginsNameIsShownAsWrittenAndBounded) {
  const QString picture = QStringLiteral("<img src=\"/veko-no-such-picture.png\">");
  const QJsonObject saved{{"server", server.url()},
                          {"id", "other"},
                          {"token", "t"},
                          {"name", picture + QString(120 - picture.size(), QLatin1Char('x'))}};
  secure->values.insert(AccountVault::kStorageKey,
                        QJsonDocument(QJsonObject{{"version", 1}, {"accounts", QJsonArray{saved}}}).toJson());
  addAccount("a");
  open();
  signInAtRoot("a@example.org");
  ASSERT_TRUE(waitUntil([&] { return shellShown() && session->userId() == QStringLiteral("a"); }));
  ASSERT_NE(openManager(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return row("other") != nullptr; }));
  EXPECT_EQ(markupLeaks(row("other"), QStringLiteral("<img")), QStringList{});
  const auto* name = row("other")->findChild<QLabel*>("account-row-name");
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->toolTip().startsWith(picture));
  EXPECT_LE(name->toolTip().size(), kNameLetters + 1);
  EXPECT_LE(row("other")->accessibleName().size(), kNameLetters + 40);
}

TEST_F(AccountManagerTest, SwitchesByTheSavedTokenAndTheCurrentRowStaysInert) {
  Account& a = addAccount("a");
  addAccount("b");
  open();
  signInBoth();
  ASSERT_NE(openManager(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return row("a") && row("b"); }));
  EXPECT_EQ(detail("b"), QStringLiteral("当前账号"));
  EXPECT_TRUE(row("b")->accessibleName().endsWith(QStringLiteral("，当前账号")))
      << row("b")->accessibleName().toStdString();
  EXPECT_EQ(detail("a"), QStringLiteral("@"));  // a token but no account number
  EXPECT_NE(row("b")->findChild<QLabel*>("account-row-current"), nullptr);
  EXPECT_EQ(row("b")->findChild<QAbstractButton*>("account-row-remove"), nullptr);
  auto* remove = row("a")->findChild<QAbstractButton*>("account-row-remove");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->accessibleName(), QStringLiteral("移除已保存的登录"));

  const int meBefore = server.count("GET", "/me");
  tap(row("b"));
  QTest::qWait(50);
  EXPECT_EQ(server.count("GET", "/me"), meBefore);
  EXPECT_FALSE(topAs<AccountManagerScreen>()->busy());

  // The rows may be rebuilt by a session notification meanwhile; a new row shows one loop turn later.
  ASSERT_TRUE(waitUntil([&] { return row("a") != nullptr; }));
  tap(row("a"));
  ASSERT_TRUE(waitUntil([&] { return shellShown() && session->userId() == QStringLiteral("a"); }, 10000))
      << "busy " << (topAs<AccountManagerScreen>() ? topAs<AccountManagerScreen>()->busy() : false) << " user "
      << session->userId().value_or("-").toStdString();
  bool askedWithA = false;
  for (const TestRequest& r : server.requests()) {
    if (r.method == "GET" && r.path() == "/me" && r.header("authorization") == "Bearer " + a.token.toUtf8())
      askedWithA = true;
  }
  EXPECT_TRUE(askedWithA);
}

// A saved login's row is one control to a screen reader as to the mouse and the keyboard: it reads as what it
// is (not the frame that holds its texts), shows the keyboard on it, and a screen reader's press switches.
TEST_F(AccountManagerTest, ARowIsAControlAScreenReaderPressesAndItsFocusShows) {
  addAccount("a");
  addAccount("b");
  open();
  signInBoth();
  ASSERT_NE(openManager(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return row("a") && row("b"); }));
  QWidget* other = row("a");
  other->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(other->window()));
  const AccessibleStop stop = accessibleStop(other);
  EXPECT_FALSE(containerRole(stop.role)) << describe(stop).toStdString();
  EXPECT_EQ(pressableFault(other, stop).toStdString(), "");
  other->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(QApplication::focusWidget(), other);
  EXPECT_EQ(focusSeen(top(), other, false).toStdString(), "");
  // The rows are made again when the sign-ins' own refreshes answer, and a row is off while its switch could
  // not run: the press is asked of the row as it stands once it offers one.
  QAccessibleActionInterface* actions = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    QAccessibleInterface* read = row("a") ? QAccessible::queryAccessibleInterface(row("a")) : nullptr;
    actions = read ? read->actionInterface() : nullptr;
    return actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction());
  }));
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(waitUntil([&] { return shellShown() && session->userId() == QStringLiteral("a"); }, 10000));
}

// The rows are made again on every change of the session: the keyboard on a row, or on a row's removal, stays
// with that login's row as made again, and goes there straight (a screen reader speaks each stop passed).
TEST_F(AccountManagerTest, TheKeyboardStaysOnItsRowWhenTheRowsAreMadeAgain) {
  addAccount("a");
  addAccount("b");
  open();
  signInBoth();
  ASSERT_NE(openManager(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return row("a") && row("b"); }));
  top()->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(top()->window()));
  for (const char* part : {"account-row", "account-row-remove"}) {
    SCOPED_TRACE(part);
    QWidget* held = row("a");
    if (held->objectName() != QLatin1String(part)) held = held->findChild<QWidget*>(part);
    ASSERT_NE(held, nullptr);
    held->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), held);
    FocusPath path;
    emit session->changed();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(20);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), part);
    QWidget* again = row("a");
    EXPECT_TRUE(again && (focus == again || again->isAncestorOf(focus))) << path.names.join(" > ").toStdString();
    EXPECT_LE(path.stops.size(), 1) << path.names.join(" > ").toStdString();
  }
}

TEST_F(AccountManagerTest, ATokenlessOrRefusedLoginOpensSignInWithItsAddress) {
  Account& a = addAccount("a");
  addAccount("b");
  open();
  signInBoth();

  // The token of "a" was refused by the server: the page shows its text and opens sign-in.
  a.token = "tok-a-renewed";
  ASSERT_NE(openManager(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return row("a") != nullptr; }));
  tap(row("a"));
  ASSERT_TRUE(waitUntil([&] { return auth() != nullptr; }));
  EXPECT_TRUE(auth()->addAccount());
  EXPECT_EQ(field("auth-email")->text(), QStringLiteral("a@example.org"));
  nav()->maybePop();
  ASSERT_NE(topAs<AccountManagerScreen>(), nullptr);
  EXPECT_EQ(find<QLabel>("account-manager-message")->text(), QStringLiteral("登录已失效"));
  EXPECT_EQ(session->userId(), QStringLiteral("b"));

  // The store dropped the refused token: the row now asks for a new sign-in, which closes both pages.
  ASSERT_TRUE(waitUntil([&] { return detail("a") == QStringLiteral("需要重新登录"); }));
  tap(row("a"));
  ASSERT_TRUE(waitUntil([&] { return auth() != nullptr; }));
  EXPECT_EQ(field("auth-email")->text(), QStringLiteral("a@example.org"));
  type("auth-password", "secret-pw");
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return shellShown() && session->userId() == QStringLiteral("a"); }));
}

TEST_F(AccountManagerTest, RemovalAsksFirst) {
  addAccount("a");
  addAccount("b");
  open();
  signInBoth();
  ASSERT_NE(openManager(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return row("a") != nullptr; }));
  click(row("a")->findChild<QAbstractButton*>("account-row-remove"));
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 3; }));
  click(buttonWithText("取消"));
  // The row stays; the page shows again once the dialog has gone.
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 2 && row("a") != nullptr; }));
  click(row("a")->findChild<QAbstractButton*>("account-row-remove"));
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 3; }));
  click(buttonWithText("确认"));
  ASSERT_TRUE(waitUntil([&] { return !topAs<AccountManagerScreen>()->busy(); }));
  EXPECT_TRUE(server.waitForRequest("POST", "/auth/logout"));
  // Rows are rebuilt on every change; wait until the rebuilt ones show.
  EXPECT_TRUE(waitUntil([&] { return row("a") == nullptr && row("b") != nullptr; }));
  QStringList saved;
  for (const SavedAccount& r : session->accounts().forServer(server.url())) saved << r.id;
  EXPECT_EQ(saved, QStringList{"b"});
}

// A login removed from the keyboard: once its row goes, the keyboard is on what stands in its place (the next
// row, else adding one), never on nothing or back at the page's first stop.
TEST_F(AccountManagerTest, ARemovalFromTheKeyboardLeavesTheKeyboardWhereTheRowWas) {
  addAccount("a");
  addAccount("b");
  open();
  signInBoth();
  ASSERT_NE(openManager(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return row("a") != nullptr; }));
  QWidget* page = top();
  page->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(page->window()));
  auto* remove = row("a")->findChild<QAbstractButton*>("account-row-remove");
  remove->setFocus(Qt::TabFocusReason);
  QTest::keyClick(remove, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 3; }));
  QAbstractButton* confirm = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (confirm = buttonWithText("确认")) != nullptr && confirm->isVisible(); }));
  QTest::qWait(50);
  confirm->setFocus(Qt::TabFocusReason);
  QTest::keyClick(confirm, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 2 && row("a") == nullptr && row("b") != nullptr; }));
  QTest::qWait(100);
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  const QString name = focus->objectName();
  EXPECT_TRUE(page->isAncestorOf(focus) && (name.startsWith(QLatin1String("account-row")) || name == "account-add"))
      << describe(accessibleStop(focus)).toStdString();
}

TEST_F(AccountManagerTest, WithoutRowsOnlyAddingIsOffered) {
  open();
  ASSERT_NE(openManager(), nullptr);
  EXPECT_TRUE(top()->findChildren<QWidget*>("account-row").isEmpty());
  EXPECT_TRUE(find<QAbstractButton>("account-add")->isEnabled());
  EXPECT_FALSE(find<QLabel>("account-manager-message")->isVisibleTo(top()));
}

TEST_F(AccountManagerTest, AnUnreadableStoreIsShownAndAddingWaits) {
  secure->values.insert(AccountVault::kStorageKey, "{not json");
  open();
  ASSERT_NE(openManager(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return session->vaultWarning().has_value(); }));
  EXPECT_EQ(find<QLabel>("account-manager-message")->text(), *session->vaultWarning());
  EXPECT_FALSE(find<QAbstractButton>("account-add")->isEnabled());
  EXPECT_EQ(secure->values.value(AccountVault::kStorageKey), QStringLiteral("{not json"));
}

}  // namespace
}  // namespace veko::test
