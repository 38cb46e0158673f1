// Pictures of the sign-in, manager and restriction pages in both themes and both languages, saved when
// VEKO_GRAB_DIR names a folder; without it the walk still runs every state once.
#include "tests/account/account_root_fixture.h"

#include "app/core/services/appearance.h"

namespace veko::test {
namespace {

class AccountGrabs : public AccountRootTest {
 protected:
  // Each setter is awaited before going on, and the short wait at the end lets the event loop run.
  void setAppearance(bool dark, const QString& language) {
    AppearancePreferences* appearance = adapter->appearance();
    auto theming = appearance->setTheme(dark ? AppThemeStyle::blackDefault : AppThemeStyle::standard);
    await(theming);
    auto speaking = appearance->setLanguage(language);
    await(speaking);
    QTest::qWait(30);
  }
  // Every state in all four looks; the page returns to light Chinese.
  void grabAll(const QString& name) {
    // With the variable unset `dir` is empty: each look is still drawn and its size checked, only
    // saving is skipped.
    const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
    for (bool dark : {false, true}) {
      for (const char* language : {"zh", "en"}) {
        setAppearance(dark, QString::fromLatin1(language));
        QTest::qWait(60);  // scroll bars and layouts settle
        const QImage picture = root->grab().toImage();
        EXPECT_EQ(picture.size(), QSize(1280, 860));
        if (!dir.isEmpty()) {
          // The name "login" in dark English becomes account-login-dark-en.png, so each call needs
          // its own `name` or it overwrites earlier pictures.
          picture.save(QStringLiteral("%1/account-%2-%3-%4.png").arg(dir, name, dark ? "dark" : "light", language));
        }
      }
    }
    setAppearance(false, "zh");
  }
};

// One walk in which each step starts from the page the step before left, so the order matters.
// Seven states in four looks make 28 pictures.
TEST_F(AccountGrabs, EveryPageInBothThemesAndLanguages) {
  Account& a = addAccount("a");
  addAccount("b");
  Account& c = addAccount("c");
  Account& d = addAccount("d");
  // This entry is what makes the sign-in as "d" at the end lead to the restriction page.
  moderation.insert("d", accountBan("多次发布骚扰信息，账号暂时封禁。", 60 * 24 * 3));
  // Asks for verification, so that registering stops at the code stage instead of signing in.
  server.route("POST", "/auth/register",
               TestResponse::json({{"verificationRequired", true}, {"challengeId", "v-1"}, {"expiresInSeconds", 600}}));
  // Saved logins: "b" with its token, "c" whose token is gone.
  auto savingB = session->login("b@example.org", "secret-pw");
  await(savingB);
  auto savingC = session->login("c@example.org", "secret-pw");
  await(savingC);
  auto expiring = session->accounts().expire(server.url(), "c", c.token);
  await(expiring);
  // Signed out before open(), so that the walk begins on the sign-in page.
  auto leaving = session->logout();
  await(leaving);
  open();
  ASSERT_NE(auth(), nullptr);
  grabAll("login");

  type("auth-email", "a@example.org");
  type("auth-password", "not-the-password");
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return !feedback().isEmpty(); }));
  type("auth-password", "1234");
  click("auth-submit");
  grabAll("error");

  click("auth-toggle");
  type("auth-name", "林小雨");
  grabAll("register");
  type("auth-email", "lin@example.org");
  type("auth-password", "secret-pw");
  click("auth-submit");
  ASSERT_TRUE(waitUntil([&] { return auth()->stage() == AuthScreen::Stage::verify; }));
  clock.advance(std::chrono::seconds(13));
  type("auth-code", "1234");
  grabAll("verify");

  // Going back from the code stage returns to the sign-in form, where signInAtRoot carries on.
  nav()->maybePop();
  ASSERT_EQ(auth()->stage(), AuthScreen::Stage::login);
  signInAtRoot(a.email);
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  auto managing = nav()->push(new AccountManagerScreen(session.get()));
  QTest::qWait(30);
  grabAll("manager");
  click("account-add");
  ASSERT_NE(auth(), nullptr);
  grabAll("add-account");
  // Drops the sign-in page and the manager together, back to the root page.
  nav()->popToFirst();

  // Signs in through the session directly, without the form; the wait below covers a page that
  // appears later.
  auto banned = session->login(d.email, "secret-pw");
  await(banned);
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountRestrictionScreen>() != nullptr; }));
  grabAll("restriction");
}

}  // namespace
}  // namespace veko::test
