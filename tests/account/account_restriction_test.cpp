// The restriction page in place of the shell: the ban's reason and end, re-checks on the session's
// clock, and the way to another saved account.
#include "tests/account/account_root_fixture.h"

#include "app/ui/helpers.h"

namespace veko::test {
namespace {

TEST_F(AccountRootTest, RestrictionShowsTheBanUntilACheckFindsItOver) {
  addAccount("a");
  moderation.insert("a", accountBan("发布违规内容", 90));
  const QString expiresAt =
      moderation.value("a").value("penalties").toArray().at(0).toObject().value("expiresAt").toString();
  open();
  signInAtRoot("a@example.org");
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountRestrictionScreen>() != nullptr; }));
  EXPECT_EQ(find<QLabel>("restriction-reason")->text(), QStringLiteral("发布违规内容"));
  EXPECT_EQ(find<QLabel>("restriction-reason")->textFormat(), Qt::PlainText);
  EXPECT_EQ(find<QLabel>("restriction-deadline")->text(), QStringLiteral("截止 ") + moderationDeadline(expiresAt));

  // "切换账号" opens the manager; back returns to the page.
  click("restriction-switch");
  ASSERT_NE(topAs<AccountManagerScreen>(), nullptr);
  nav()->maybePop();
  ASSERT_NE(topAs<AccountRestrictionScreen>(), nullptr);

  // A failing check says so and gives the button back.
  meFails = true;
  const int before = server.count("GET", "/me");
  click("restriction-check");
  ASSERT_TRUE(waitUntil([&] { return !topAs<AccountRestrictionScreen>()->checking(); }));
  EXPECT_EQ(server.count("GET", "/me"), before + 1);
  EXPECT_EQ(find<QLabel>("restriction-error")->text(), QStringLiteral("暂时无法检查，请连接服务后重试"));
  EXPECT_TRUE(find<QAbstractButton>("restriction-check")->isEnabled());

  // The ban is lifted: nothing happens before 30 s, the timer's check brings the shell.
  meFails = false;
  moderation.remove("a");
  clock.advance(std::chrono::seconds(29));
  QTest::qWait(50);
  EXPECT_EQ(server.count("GET", "/me"), before + 1);
  clock.advance(std::chrono::seconds(1));
  // On a loaded machine the check's request can outlast its network time limit; the next tick checks again.
  if (!waitUntil([&] { return shellShown(); })) clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
}

TEST_F(AccountRootTest, ABanEndsOnTheSessionClock) {
  addAccount("a");
  moderation.insert("a", accountBan("刷屏", 1));
  open();
  signInAtRoot("a@example.org");
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountRestrictionScreen>() != nullptr; }));
  // The root judges the end by the session's clock: past it, the next check of the (unchanged) profile
  // no longer finds an active ban.
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
}

}  // namespace
}  // namespace veko::test
