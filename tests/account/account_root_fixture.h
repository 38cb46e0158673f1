#pragma once
// The real root over the account fixture's session and loopback server: the sign-in page, the
// manager and the restriction page as a person meets them, driven by typing and clicking.

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "app/ui/account/account_manager.h"
#include "app/ui/account/account_restriction.h"
#include "app/ui/account/auth.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/personal_drawer.h"
#include "app/ui/shell/session_root.h"
#include "app/veko_app.h"
#include "tests/auth/auth_fixture.h"

namespace veko::test {

class AccountRootTest : public AuthTest {
 protected:
  AccountRootTest() {
    // Passwords matter here: "secret-pw" signs in, anything else is refused with the server's text.
    server.route("POST", "/auth/login", [this](const TestRequest& r) {
      const QJsonObject body = r.json();
      if (body.value("email").toString() == "new@example.org") {
        return TestResponse::json({{"error", "请先完成邮箱验证"}}, unverifiedStatus);
      }
      for (const Account& a : accounts) {
        if (a.email != body.value("email").toString()) continue;
        if (body.value("password").toString() != "secret-pw") return TestResponse::json({{"error", "密码错误"}}, 400);
        return TestResponse::json({{"token", a.token}, {"user", person(a)}});
      }
      return TestResponse::json({{"error", "账号不存在"}}, 400);
    });
    server.route("GET", "/me", [this](const TestRequest& r) {
      if (meFails) return TestResponse::json({{"error", "服务暂时不可用"}}, 503);
      if (const Account* a = byToken(r)) return TestResponse::json({{"user", person(*a)}});
      return TestResponse::json({{"error", "登录已失效"}}, 401);
    });
  }

  // The account's user record with its moderation record, when the test gave it one.
  QJsonObject person(const Account& a) const {
    QJsonObject record = user(a);
    if (moderation.contains(a.id)) record.insert("moderation", moderation.value(a.id));
    return record;
  }
  // A moderation record holding one account penalty that ends `minutes` after the clock's now.
  QJsonObject accountBan(const QString& reason, int minutes) const {
    return {
        {"penalties", QJsonArray{QJsonObject{{"kind", "account"},
                                             {"reason", reason},
                                             {"expiresAt", clock.now().addSecs(minutes * 60).toString(Qt::ISODate)}}}}};
  }
  ~AccountRootTest() override { delete root; }

  // Builds the root and runs its start-up; the session lands signed out (or on the last account).
  void open(std::shared_ptr<Session> over = nullptr) {
    adapter = new SessionRootAdapter(over ? over : session, dir.filePath("appearance.ini"), hooks);
    root = new VekoApp(adapter, desktop, sessionScreens(adapter));
    adapter->setParent(root);
    root->resize(1280, 860);
    root->show();
    adapter->restore();
    ASSERT_TRUE(waitUntil([&] { return !adapter->loading(); }));
    QTest::qWait(10);
  }

  ui::Navigator* nav() const { return root->navigator(); }
  QWidget* top() const { return nav()->top(); }
  template <typename T>
  T* topAs() const {
    return qobject_cast<T*>(top());
  }
  AuthScreen* auth() const { return topAs<AuthScreen>(); }
  bool shellShown() const { return qobject_cast<VekoShell*>(nav()->home()) != nullptr && nav()->depth() == 1; }

  template <typename T = QWidget>
  T* find(const QString& name) const {
    T* found = top() ? top()->findChild<T*>(name) : nullptr;
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  QLineEdit* field(const QString& key) const { return find<QLineEdit>(key); }
  // Replaces a field's text the way a person does: select everything, then type.
  void type(const QString& key, const QString& text) {
    QLineEdit* edit = field(key);
    if (!edit) return;
    edit->setFocus();
    edit->selectAll();
    if (text.isEmpty()) QTest::keyClick(edit, Qt::Key_Backspace);
    for (const QChar ch : text) {
      if (ch.unicode() < 0x80) {
        QTest::keyClicks(edit, QString(ch));
      } else {  // no key code for it: the event carries the text, as an input method would
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(edit, &press);
      }
    }
  }
  void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisibleTo(root)) << button->objectName().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }
  void click(const QString& name) { click(find<QAbstractButton>(name)); }
  // The button of the top route whose text is `text`.
  QAbstractButton* buttonWithText(const QString& text) const {
    for (auto* b : top()->findChildren<QAbstractButton*>()) {
      if (b->text() == text && b->isVisibleTo(top())) return b;
    }
    return nullptr;
  }
  QString feedback() const {
    auto* line = top()->findChild<QLabel*>("auth-feedback");
    return line && line->isVisibleTo(top()) ? line->text() : QString();
  }
  QString fieldError(const QString& key) const {
    auto* line = top()->findChild<QLabel*>(key + "-error");
    return line && line->isVisibleTo(top()) ? line->text() : QString();
  }
  QString toastText() const {
    auto* host = ui::SnackBarHost::of(nav());
    return host ? host->currentText() : QString();
  }
  void signInAtRoot(const QString& email) {
    type("auth-email", email);
    type("auth-password", "secret-pw");
    click("auth-submit");
  }
  // Signs `first` in, then adds `second` through the account manager; `first` stays saved.
  void signInBoth(const QString& first, const QString& second) {
    signInTo(first);
    auto opening = nav()->push(new AccountManagerScreen(session.get()));
    Q_UNUSED(opening);
    QTest::qWait(10);
    click("account-add");
    ASSERT_NE(auth(), nullptr);
    signInTo(second);
  }
  void switchTo(const QString& id) {
    await(session->switchSavedAccount(
        SavedAccount{server.url(), id, "Name " + id, std::nullopt, id + "@example.org", true}));
  }
  VekoShell* shell() const { return qobject_cast<VekoShell*>(nav()->home()); }
  void signInTo(const QString& id) {
    signInAtRoot(id + "@example.org");
    ASSERT_TRUE(waitUntil([&] { return shellShown() && session->userId() == id; }));
  }

  // What the root is built with; a test fills routes that another family would.
  RootHooks hooks;
  bool desktop = true;  // the layout the root is built in
  int unverifiedStatus = 403;
  bool meFails = false;
  QHash<QString, QJsonObject> moderation;
  SessionRootAdapter* adapter = nullptr;
  VekoApp* root = nullptr;
};

}  // namespace veko::test
