// The sign-in page at the root and in add-account mode, typed into and clicked like a person does.
#include "tests/account/account_root_fixture.h"

#include <QApplication>

namespace veko::test {
namespace {

// The fixture's login route compares the address exactly and answers a known address with a wrong
// password by a 400 and its own text. The page must show that text unchanged and stay usable for a
// second try.
TEST_F(AccountRootTest, SignInShowsRefusalsInPlaceThenTheShellFollows) {
  addAccount("a");
  open();
  ASSERT_NE(auth(), nullptr);
  EXPECT_EQ(auth()->stage(), AuthScreen::Stage::login);
  EXPECT_NE(find<QAbstractButton>("EnterDemo"), nullptr);

  // The blanks stay in the field as typed, but the request carries the trimmed address. Sent
  // untrimmed, it would match no account and the refusal would read "账号不存在" instead of "密码错误".
  type("auth-email", "  a@example.org ");
  type("auth-password", "wrong-password");
  click("auth-submit");
  // feedback() gives an empty string while the line is hidden, so a non-empty text means the
  // refusal is on the page.
  ASSERT_TRUE(waitUntil([&] { return !feedback().isEmpty(); }));
  EXPECT_EQ(feedback(), QStringLiteral("密码错误"));
  EXPECT_FALSE(auth()->busy());
  EXPECT_EQ(field("auth-email")->text(), QStringLiteral("  a@example.org "));
  EXPECT_EQ(field("auth-password")->text(), QStringLiteral("wrong-password"));
  EXPECT_EQ(server.last("POST", "/auth/login")->json().value("email").toString(), QStringLiteral("a@example.org"));

  // Only the password is typed again; type() selects the old text first and so replaces it. The
  // address still has its blanks and must sign in as it stands.
  type("auth-password", "secret-pw");
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
}

// Each row types into one field and reads that field's own error line. Another field fails in
// every row, which is what lets accepted values be submitted too without a request going out.
TEST_F(AccountRootTest, FieldRulesStopTheRequest) {
  open();
  struct Case {
    AuthScreen::Stage stage;
    QString key;
    QString typed;
    QString error;  // empty: the field passes
  };
  // "@example.org" has 12 characters, so 188 + 12 = 200 is the longest address that passes; the
  // row with one more "a" makes 201 and is refused.
  const QString local200 = QString(188, 'a');  // + "@example.org" = 200
  // The order of the rows matters, since a field keeps its last text. During the address rows the
  // password is still empty; the last address row leaves a bad address behind, which blocks the
  // password rows that pass. The limits are tested on both sides: 7 and 8, 128 and 129. Eight
  // blanks are a valid password, while a nickname of blanks counts as empty.
  const Case cases[] = {
      {AuthScreen::Stage::login, "auth-email", local200 + "@example.org", ""},
      {AuthScreen::Stage::login, "auth-email", local200 + "a@example.org", "请输入有效邮箱"},
      {AuthScreen::Stage::login, "auth-email", "  a@example.org  ", ""},
      {AuthScreen::Stage::login, "auth-email", "no-at.example.org", "请输入有效邮箱"},
      // A module code is only a code in add-account mode; here it is a bad address.
      {AuthScreen::Stage::login, "auth-email", "VEKO-P0-" + QString(48, 'a'), "请输入有效邮箱"},
      {AuthScreen::Stage::login, "auth-password", "1234567", "密码至少8个字符"},
      {AuthScreen::Stage::login, "auth-password", "12345678", ""},
      {AuthScreen::Stage::login, "auth-password", QString(128, 'p'), ""},
      {AuthScreen::Stage::login, "auth-password", QString(129, 'p'), "密码不能超过128个字符"},
      {AuthScreen::Stage::login, "auth-password", "        ", ""},
      {AuthScreen::Stage::registration, "auth-name", "   ", "请填写昵称"},
      {AuthScreen::Stage::registration, "auth-name", "林", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.toStdString() + " " + c.typed.left(20).toStdString());
    // The rows are grouped by stage, so the toggle is clicked once, at the first registration row.
    // Stopping here on a wrong stage keeps the later rows from looking for fields that are not
    // shown.
    if (auth()->stage() != c.stage) {
      click("auth-toggle");
      ASSERT_EQ(auth()->stage(), c.stage);
    }
    // The error is read before and after the submit: a rule has to show while typing, and a submit
    // that fails because of another field must not put an error on a field that passes.
    type(c.key, c.typed);
    EXPECT_EQ(fieldError(c.key), c.error);  // shown as soon as the field was touched
    click("auth-submit");
    EXPECT_EQ(fieldError(c.key), c.error);
  }
  // Every case above had at least one failing field, so nothing was sent.
  QTest::qWait(50);
  // The counts are read after a short wait, so that a request sent by mistake would have had time
  // to reach the loopback server.
  EXPECT_EQ(server.count("POST", "/auth/login"), 0);
  EXPECT_EQ(server.count("POST", "/auth/register"), 0);
}

TEST_F(AccountRootTest, CodeFieldTakesSixDigitsOnly) {
  // The code page opens only on a reply with a challenge, so this route has to be in place before
  // the address is submitted.
  server.route("POST", "/auth/request-code", TestResponse::json({{"challengeId", "r-1"}, {"expiresInSeconds", 90}}));
  open();
  click("auth-forgot");
  type("auth-email", "a@example.org");
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return auth()->stage() == AuthScreen::Stage::resetConfirm; }));
  // Letters are dropped and the digits cut at six: "12a34b5678" leaves 12345678, of which 123456
  // stays.
  type("auth-code", "12a34b5678");
  EXPECT_EQ(field("auth-code")->text(), QStringLiteral("123456"));
  // Five digits can be typed, but the submit refuses them. The new password is long enough, so the
  // code is the only field that can hold the request back.
  type("auth-code", "12345");
  type("auth-password", "new-secret");
  click("auth-submit");
  EXPECT_EQ(fieldError("auth-code"), QStringLiteral("请输入6位验证码"));
  EXPECT_EQ(server.count("POST", "/auth/reset-password"), 0);
}

TEST_F(AccountRootTest, TheNicknameTakesThirtyCharactersAtMost) {
  open();
  click("auth-toggle");
  ASSERT_EQ(auth()->stage(), AuthScreen::Stage::registration);
  // The character is outside ASCII, so type() sends each one as a key event that carries text, and
  // the limit is met the way an input method would meet it. The 31st character is dropped and the
  // first 30 stay.
  type("auth-name", QString(31, QChar(0x6797)));
  EXPECT_EQ(field("auth-name")->text(), QString(30, QChar(0x6797)));
  bool counted = false;
  // The counter is found by its text among the labels that are visible, so a hidden label with the
  // same text does not count.
  for (auto* label : auth()->findChildren<QLabel*>())
    if (label->isVisibleTo(auth()) && label->text() == QStringLiteral("30/30")) counted = true;
  EXPECT_TRUE(counted);
}

TEST_F(AccountRootTest, RegisterThenVerifyWithTheCountdownOnTheSessionClock) {
  // The reference is used below to build the verification reply, a full login reply for this
  // account; that is how the right code ends in a signed-in session without a separate login.
  Account& a = addAccount("a");
  server.route("POST", "/auth/register",
               TestResponse::json({{"verificationRequired", true}, {"challengeId", "v-1"}, {"expiresInSeconds", 600}}));
  // The second challenge has another id than the first, so the last request of the test shows
  // which of the two the page uses.
  server.route("POST", "/auth/request-code", TestResponse::json({{"challengeId", "v-2"}, {"expiresInSeconds", 600}}));
  server.route("POST", "/auth/verify-email", TestResponse::json(loginReply(a)));
  open();
  click("auth-toggle");
  ASSERT_EQ(auth()->stage(), AuthScreen::Stage::registration);
  EXPECT_EQ(find<QLabel>("auth-title")->text(), QStringLiteral("从一个新朋友开始"));
  // All three values have blanks at both ends. The request compared below must have the nickname
  // and the address trimmed and the password exactly as typed.
  type("auth-name", " 林小雨 ");
  type("auth-email", " a@example.org ");
  type("auth-password", " pw with blanks ");
  // The root's own timers (the call poll above every route) run before and after the countdown.
  const int rootTimers = clock.pending();
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return auth()->stage() == AuthScreen::Stage::verify; }));
  // The whole body is compared, so an extra or missing member fails as well as a wrong value.
  EXPECT_EQ(server.last("POST", "/auth/register")->json(),
            (QJsonObject{{"email", "a@example.org"}, {"password", " pw with blanks "}, {"name", "林小雨"}}));
  EXPECT_EQ(find<QLabel>("auth-subtitle")->text(), QStringLiteral("验证码已发送至 a@example.org"));
  // The pointer is kept through the countdown and the resend, so the same button has to change its
  // text and state in place rather than be built anew.
  auto* resend = find<QAbstractButton>("auth-resend");
  // The wait before a resend is 60 seconds and does not follow the challenge's own 600 seconds of
  // validity.
  EXPECT_EQ(resend->text(), QStringLiteral("60 秒后可重新发送"));
  EXPECT_FALSE(resend->isEnabled());
  // The session's clock moves only when the test advances it: 1 second leaves 59, 58 more leave 1,
  // and the last one makes 60 and frees the button. The text is read right after each step, with
  // no real waiting.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(resend->text(), QStringLiteral("59 秒后可重新发送"));
  clock.advance(std::chrono::seconds(58));
  EXPECT_EQ(resend->text(), QStringLiteral("1 秒后可重新发送"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(resend->text(), QStringLiteral("重新发送验证码"));
  EXPECT_TRUE(resend->isEnabled());
  EXPECT_EQ(clock.pending(), rootTimers) << "the countdown stops itself at 0";

  // A new code restarts the countdown in place.
  click(resend);
  // Registration does not go through this route, so the resend is its first request. Waiting for
  // the page to be idle as well makes sure that the reply was taken in before the countdown is
  // read.
  ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/auth/request-code") == 1 && !auth()->busy(); }));
  EXPECT_EQ(server.last("POST", "/auth/request-code")->json().value("purpose").toString(),
            QStringLiteral("verify-email"));
  EXPECT_EQ(resend->text(), QStringLiteral("60 秒后可重新发送"));

  type("auth-code", "123456");
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  // The code goes out with "v-2": a resend replaces the challenge that the registration opened,
  // and the old id must not be sent any more.
  EXPECT_EQ(server.last("POST", "/auth/verify-email")->json(),
            (QJsonObject{{"challengeId", "v-2"}, {"code", "123456"}}));
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
}

// Both rounds get the same error text and differ only in the status, so the offer can depend on
// nothing but the 403.
TEST_F(AccountRootTest, UnverifiedSignInOffersTheVerificationMailOnlyFor403) {
  server.route("POST", "/auth/request-code", TestResponse::json({{"challengeId", "v-9"}, {"expiresInSeconds", 300}}));
  for (int status : {400, 403}) {
    SCOPED_TRACE(status);
    // The login route reads this member when a request arrives, so one root serves both rounds and
    // is opened only in the first.
    unverifiedStatus = status;
    if (!root) open();
    type("auth-email", "new@example.org");
    type("auth-password", "secret-pw");
    click("auth-submit");
    // Both rounds show the same text, so the text alone could not tell the second reply from the
    // first; the page must also have finished its request.
    ASSERT_TRUE(waitUntil([&] { return !feedback().isEmpty() && !auth()->busy(); }));
    EXPECT_EQ(feedback(), QStringLiteral("请先完成邮箱验证"));
    EXPECT_EQ(buttonWithText("发送邮箱验证邮件") != nullptr, status == 403);
  }
  // Typing in the address hides the offer again; clicking it asks for a code and opens the code page.
  type("auth-email", "new@example.org ");
  // The added trailing blank leaves the trimmed address the same, and the offer still goes: any
  // edit of the field is enough.
  EXPECT_EQ(buttonWithText("发送邮箱验证邮件"), nullptr);
  // The status is still 403 from the last round, so the same submit brings the offer back. The
  // fixture compares the address exactly, which it can match only if the blank is trimmed.
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return buttonWithText("发送邮箱验证邮件") != nullptr; }));
  click(buttonWithText("发送邮箱验证邮件"));
  ASSERT_TRUE(waitUntil([&] { return auth()->stage() == AuthScreen::Stage::verify; }));
  EXPECT_EQ(server.last("POST", "/auth/request-code")->json(),
            (QJsonObject{{"email", "new@example.org"}, {"purpose", "verify-email"}}));
  // Back in any other stage returns to the sign-in stage.
  nav()->maybePop();
  // Back at the root has no route to return to, so the page uses it to leave the code stage and
  // stays open itself.
  EXPECT_EQ(auth()->stage(), AuthScreen::Stage::login);
}

// No account is added in this test: the routes answer by themselves, and the page goes through the
// reset without learning whether the address is registered.
TEST_F(AccountRootTest, ResetEndsOnTheSignInStageWithTheAddressKept) {
  server.route("POST", "/auth/request-code", TestResponse::json({{"challengeId", "r-1"}, {"expiresInSeconds", 90}}));
  server.route("POST", "/auth/reset-password", TestResponse::json({{"ok", true}}));
  open();
  click("auth-forgot");
  EXPECT_EQ(auth()->stage(), AuthScreen::Stage::resetRequest);
  type("auth-email", " a@example.org");
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return auth()->stage() == AuthScreen::Stage::resetConfirm; }));
  // The sentence is conditional on purpose of the flow: it names the trimmed address but does not
  // say that it has an account.
  EXPECT_EQ(find<QLabel>("auth-subtitle")->text(), QStringLiteral("如果 a@example.org 已注册，我们会发送验证码。"));
  EXPECT_EQ(server.last("POST", "/auth/request-code")->json().value("purpose").toString(),
            QStringLiteral("reset-password"));
  type("auth-code", "654321");
  type("auth-password", "new secret ");
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return auth()->stage() == AuthScreen::Stage::login; }));
  // The new password keeps its trailing blank. The address is not sent again; the challenge id
  // stands for it.
  EXPECT_EQ(server.last("POST", "/auth/reset-password")->json(),
            (QJsonObject{{"challengeId", "r-1"}, {"code", "654321"}, {"password", "new secret "}}));
  EXPECT_EQ(feedback(), QStringLiteral("密码已更新，请使用新密码登录"));
  // The address stays, trimmed, and the password field is emptied, so the new password has to be
  // typed once more. A reset does not sign in by itself.
  EXPECT_EQ(field("auth-email")->text(), QStringLiteral("a@example.org"));
  EXPECT_TRUE(field("auth-password")->text().isEmpty());
  EXPECT_FALSE(session->user());
}

TEST_F(AccountRootTest, AddressDialogRefusalsAreToastsAndKeepTheServer) {
  open();
  const QString before = session->serverUrl();
  struct Case {
    QString address;
    QString toast;
  };
  // The first address is refused for its scheme. The second has the right scheme but carries a
  // path and a query, and gets the session's own text for an invalid address.
  const Case cases[] = {
      {"http://127.0.0.1:9443", "正式安装包仅支持 HTTPS 服务地址"},
      {"https://127.0.0.1:9443/api?x=1", Session::kInvalidServerText},
  };
  for (const Case& c : cases) {
    click("ConfigureServer");
    // The dialog is a route of its own above the page, so from depth 2 on top() and the lookups
    // built on it search the dialog.
    ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 2; }));
    auto* address = top()->findChild<QLineEdit*>("auth-server-address");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text(), before);
    address->selectAll();
    QTest::keyClicks(address, c.address);
    click(buttonWithText("保存"));
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), c.toast);
    // The address in use must be unchanged after a refusal; the next round also checks that the
    // dialog opens with it.
    EXPECT_EQ(session->serverUrl(), before);
    // Without this the next round's wait would be met at once by the old toast, and the wrong text
    // would be compared.
    ui::SnackBarHost::of(nav())->dismissCurrent();
    QTest::qWait(20);
  }
}

TEST_F(AccountRootTest, TheEleventhLoginIsRefusedOnThePage) {
  addAccount("a");
  // The ten saved logins are in place before the root starts, so this sign-in would be the
  // eleventh.
  fillVault(10);
  open();
  signInAtRoot("a@example.org");
  ASSERT_TRUE(waitUntil([&] { return !feedback().isEmpty(); }));
  // The server accepts this password; the refusal is the vault's own text, and the session must be
  // left without a user although the login reply was good.
  EXPECT_EQ(feedback(), AccountVault::kFullText);
  EXPECT_FALSE(session->user());
  // Ten saved logins of this server: the page offers to switch to one of them.
  EXPECT_NE(find<QAbstractButton>("SwitchSavedAccount"), nullptr);
}

TEST_F(AccountRootTest, AddAccountModeHasItsOwnBarAndBindsAModuleCode) {
  addAccount("a");
  server.route("POST", "/auth/module", TestResponse::json({{"moderation", QJsonObject{{"role", "p0"}}}}));
  open();
  signInAtRoot("a@example.org");
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  // The page is pushed over the shell, with the address to fill in as its last argument. At the
  // root the same page type is the home route instead and has the demo, server and switch buttons.
  auto adding = nav()->push(new AuthScreen(session.get(), /*addAccount=*/true, "a@example.org"));
  ASSERT_NE(auth(), nullptr);
  EXPECT_EQ(find<QLabel>("account-app-bar-title")->text(), QStringLiteral("添加账号"));
  // A button passes either way, not built at all or built and hidden.
  for (const char* absent : {"EnterDemo", "ConfigureServer", "SwitchSavedAccount"}) {
    auto* button = top()->findChild<QAbstractButton*>(absent);
    EXPECT_TRUE(!button || !button->isVisibleTo(top())) << absent;
  }
  EXPECT_EQ(field("auth-email")->text(), QStringLiteral("a@example.org"));

  // Upper-case hex is no module code: it is checked as an address.
  type("auth-email", "VEKO-FOUNDER-" + QString(48, 'A'));
  type("auth-password", " key ");
  click("auth-submit");
  EXPECT_EQ(fieldError("auth-email"), QStringLiteral("请输入有效邮箱"));
  // Lower-case hex makes the same prefix and length a module code. The blanks typed around it are
  // trimmed before it is sent.
  const QString code = "VEKO-FOUNDER-" + QString(48, 'b');
  type("auth-email", " " + code + " ");
  type("auth-password", " key ");
  click("auth-submit");
  // On success the page closes itself, which brings the depth back to 1.
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
  // The key is sent with its blanks. It has 5 characters, so the sign-in password's minimum of 8
  // does not apply to it.
  EXPECT_EQ(server.last("POST", "/auth/module")->json(), (QJsonObject{{"code", code}, {"key", " key "}}));
  EXPECT_EQ(toastText(), QStringLiteral("添加成功"));
  // The code is bound to the account that is signed in; no other account takes its place.
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
}

// The second account is added while the first is signed in, which makes it the last one used and
// leaves both saved. The restart must find both facts in what was stored.
TEST_F(AccountRootTest, ARestartResumesTheLastAccountWithItsSavedLogins) {
  addAccount("a");
  addAccount("b");
  open();
  signInAtRoot("a@example.org");
  ASSERT_TRUE(waitUntil([&] { return shellShown() && session->userId() == QStringLiteral("a"); }));
  auto adding = nav()->push(new AuthScreen(session.get(), /*addAccount=*/true));
  signInAtRoot("b@example.org");
  ASSERT_TRUE(waitUntil([&] { return shellShown() && session->userId() == QStringLiteral("b"); }));
  // The root goes first because its screens and adapter work on the session; the adapter is its
  // child and goes with it. The pointer is cleared because the fixture's destructor deletes the
  // root too.
  delete root;
  root = nullptr;
  session->dispose();

  // A new process: a new session over the same preferences, secure storage and message store.
  SessionEnvironment env;
  // Only these stores and the message store carry over. The session object is new, so whatever it
  // knows after the restart was read from them.
  env.preferences = [this] { return prefs; };
  env.secureStore = secure;
  env.clock = &clock;
  env.push = push;
  env.chatCrypto = [](QString id, std::shared_ptr<RemoteBackend> b, std::function<bool()> current,
                      std::shared_ptr<ChatStore> s) { return std::make_shared<FakeCrypto>(id, b, current, s); };
  session = std::make_shared<Session>(chatStore, env);
  // open() runs the start-up restore, and nothing is typed afterwards: the shell has to appear
  // from the saved login alone.
  open();
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  EXPECT_EQ(session->userId(), QStringLiteral("b"));
  EXPECT_EQ(session->serverUrl(), server.url());
  QStringList saved;
  // The rows come back in the order in which the accounts were signed in, and the one in use is
  // not moved to the front.
  for (const SavedAccount& row : session->accounts().forServer(server.url())) saved << row.id;
  EXPECT_EQ(saved, (QStringList{"a", "b"}));
}

}  // namespace
}  // namespace veko::test

namespace veko::test {
namespace {

TEST_F(AccountRootTest, AnExpiredLoginIsVerifiedAgainFromTheShellBanner) {
  Account& a = addAccount("a");
  open();
  signInAtRoot(a.email);
  // Waiting for the chat list as well lets the first load finish with the old token before the
  // token is changed.
  ASSERT_TRUE(waitUntil([&] { return shellShown() && session->chats().size() == 1; }));
  // The session still holds the old token, which the server no longer knows. The login route hands
  // out the account's token as it is at the time, so the next sign-in gets the new one.
  a.token = "tok-a-2";
  // The refused call is only the means to make the session notice. Its exception is expected, and
  // the check that counts is the expired state after it.
  try {
    auto refused = session->api("/chats");
    await(refused);
  } catch (const ApiException&) {
  }
  ASSERT_TRUE(session->expired());
  LoginStatusBanner* banner = nullptr;
  // The banner may be created or shown some time after the session expires, so it is looked up
  // anew at each try.
  ASSERT_TRUE(waitUntil([&] {
    banner = root->findChild<LoginStatusBanner*>();
    return banner && banner->isVisible();
  }));
  QTest::mouseClick(banner, Qt::LeftButton, {}, QPoint(10, banner->height() / 2));
  ASSERT_NE(auth(), nullptr);
  // Verifying again uses the add-account page with the expired account's address filled in, so
  // only the password is typed.
  EXPECT_TRUE(auth()->addAccount());
  EXPECT_EQ(field("auth-email")->text(), a.email);
  type("auth-password", "secret-pw");
  click("auth-submit");
  // The same account signs in again: the page closes with success and the shell stays.
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1 && !session->expired(); }));
  EXPECT_TRUE(shellShown());
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
}

}  // namespace
}  // namespace veko::test

namespace veko::test {
namespace {

TEST_F(AccountRootTest, WhileBusyNothingElseStartsAndBackIsRefused) {
  // The server takes the request but keeps the answer back until answerHeld() is called, so the
  // page stays busy for as long as the checks need.
  server.route("POST", "/auth/register", TestResponse::held());
  open();
  click("auth-toggle");
  type("auth-name", "Lin");
  type("auth-email", "lin@example.org");
  type("auth-password", "secret-pw");
  click("auth-submit");
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/register"));
  EXPECT_TRUE(auth()->busy());
  EXPECT_EQ(find<QAbstractButton>("auth-submit")->accessibleName(), QStringLiteral("正在处理"));
  for (const char* key : {"auth-name", "auth-email", "auth-password"}) EXPECT_FALSE(field(key)->isEnabled()) << key;
  for (const char* name : {"auth-toggle", "EnterDemo", "ConfigureServer"}) {
    EXPECT_FALSE(find<QAbstractButton>(name)->isEnabled()) << name;
  }
  // Back would leave the registration stage if the page were idle. While the request is out,
  // neither the second submit nor back may have an effect.
  click("auth-submit");
  nav()->maybePop();
  EXPECT_EQ(auth()->stage(), AuthScreen::Stage::registration);
  QTest::qWait(30);
  // The wait before this gives a second request time to arrive; exactly one may be counted.
  EXPECT_EQ(server.count("POST", "/auth/register"), 1);

  // An answer that is not a usable reply ends in the general text; the form is kept.
  ASSERT_TRUE(server.answerHeld(
      "/auth/register",
      TestResponse::json({{"verificationRequired", true}, {"challengeId", "bad id!"}, {"expiresInSeconds", 60}})));
  // The reply is a success in form, but its challenge id has a blank and an exclamation mark. The
  // page must treat it as a failure, unlock the fields and not open the code stage.
  ASSERT_TRUE(waitUntil([&] { return !auth()->busy(); }));
  EXPECT_EQ(feedback(), AuthChallenge::kInvalidText);
  EXPECT_EQ(auth()->stage(), AuthScreen::Stage::registration);
  EXPECT_EQ(field("auth-password")->text(), QStringLiteral("secret-pw"));
  EXPECT_TRUE(field("auth-email")->isEnabled());
}

// A refusal gives the keyboard back to the field Enter was pressed in, so that the next try is typed
// straight away; a stage that a reply opens starts on its own first field.
TEST_F(AccountRootTest, AfterEveryReplyTheKeyboardIsBackOnTheForm) {
  addAccount("a");
  // All four routes refuse at first. Two of them are replaced further down, when the form is to
  // move on to its next stage.
  server.route("POST", "/auth/register", TestResponse::json({{"error", "邮箱已被注册"}}, 400));
  server.route("POST", "/auth/request-code", TestResponse::json({{"error", "请求过于频繁"}}, 400));
  server.route("POST", "/auth/reset-password", TestResponse::json({{"error", "验证码错误"}}, 400));
  server.route("POST", "/auth/verify-email", TestResponse::json({{"error", "验证码错误"}}, 400));
  open();
  // Qt reports a focus widget only for the active window, so without this the focus checks would
  // compare against nothing.
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  auto focused = [] { return QApplication::focusWidget(); };
  // Enter in `key`; once the reply is in, the keyboard is on `expected`, and it went there straight: the form
  // greyed while it waited does not hand it through its other controls (a screen reader speaks each).
  auto enterIn = [&](const char* key, const char* expected, AuthScreen::Stage after) {
    SCOPED_TRACE(std::string(key) + " -> " + expected);
    QStringList passed;
    // Each widget that gets the focus on the way is noted unless it is the expected one. A moment
    // with no focus at all is not counted, since the field is disabled while the request is out.
    const QMetaObject::Connection watching =
        QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) {
          if (now && now->objectName() != QLatin1String(expected)) passed << now->objectName();
        });
    QTest::keyClick(field(key), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return auth()->stage() == after && !auth()->busy(); }));
    // Focus changes that come shortly after the reply are still recorded before the watching ends.
    QTest::qWait(20);
    QObject::disconnect(watching);
    EXPECT_EQ(focused(), field(expected)) << (focused() ? focused()->objectName().toStdString() : "nothing");
    EXPECT_TRUE(passed.isEmpty()) << "passes through " << passed.join(u' ').toStdString();
  };

  // Sign-in refused: the password field again, and the right password typed there signs in.
  type("auth-email", "a@example.org");
  type("auth-password", "wrong-password");
  enterIn("auth-password", "auth-password", AuthScreen::Stage::login);
  EXPECT_EQ(feedback(), QStringLiteral("密码错误"));

  // Registration refused.
  click("auth-toggle");
  type("auth-name", "Lin");
  type("auth-email", "lin@example.org");
  type("auth-password", "secret-pw");
  enterIn("auth-password", "auth-password", AuthScreen::Stage::registration);
  EXPECT_EQ(feedback(), QStringLiteral("邮箱已被注册"));

  // Registration that asks for the e-mail code: the code field; a wrong code keeps it there.
  server.route("POST", "/auth/register",
               TestResponse::json({{"verificationRequired", true}, {"challengeId", "v-1"}, {"expiresInSeconds", 600}}));
  // The refused form is still filled in, so Enter alone sends it again, now to the route that asks
  // for a code.
  enterIn("auth-password", "auth-code", AuthScreen::Stage::verify);
  // The digits go to whatever has the focus, not to a field found by name, so they arrive only if
  // the keyboard really is on the code field.
  QTest::keyClicks(focused(), "123456");
  enterIn("auth-code", "auth-code", AuthScreen::Stage::verify);
  EXPECT_EQ(feedback(), QStringLiteral("验证码错误"));

  // Password reset: a refused request, then a code sent, then a refused new password.
  click("auth-toggle");
  // The toggle leads from the code stage back to the sign-in, where the link to the reset is.
  click("auth-forgot");
  type("auth-email", "a@example.org");
  enterIn("auth-email", "auth-email", AuthScreen::Stage::resetRequest);
  EXPECT_EQ(feedback(), QStringLiteral("请求过于频繁"));
  server.route("POST", "/auth/request-code", TestResponse::json({{"challengeId", "r-1"}, {"expiresInSeconds", 90}}));
  enterIn("auth-email", "auth-code", AuthScreen::Stage::resetConfirm);
  QTest::keyClicks(focused(), "654321");
  type("auth-password", "new-secret-pw");
  // The server refuses the code, yet the keyboard returns to the password field, because that is
  // where Enter was pressed.
  enterIn("auth-password", "auth-password", AuthScreen::Stage::resetConfirm);
  EXPECT_EQ(feedback(), QStringLiteral("验证码错误"));

  // Back at the sign-in, typed only through the keyboard from the refused try on.
  click("auth-toggle");
  type("auth-email", "a@example.org");
  type("auth-password", "wrong-password");
  enterIn("auth-password", "auth-password", AuthScreen::Stage::login);
  // The refused password is still in the field; unless it is selected, the new keys would be added
  // to it instead of replacing it.
  field("auth-password")->selectAll();
  QTest::keyClicks(focused(), "secret-pw");
  QTest::keyClick(focused(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
}

}  // namespace
}  // namespace veko::test
