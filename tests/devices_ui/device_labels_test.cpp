// The login devices page names each login as the server sends it: however long or strangely written the
// name, the page lays out again what ordinary names do, and shows at most a name's length.

#include <QLabel>

#include "app/ui/chats/login_devices.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/motion.h"
#include "tests/account/account_root_fixture.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/text_shaping.h"

using namespace veko;
using namespace veko::test;

namespace {

// Measures how much layout work the login page does for odd names against an ordinary one. The
// rows built here go into the test account's sessions, `refresh()` brings them to the page, and a
// counted round of resizes and grabs gives the cost that is compared. All three rows carry the
// same label, so a costly name weighs on each of them.
QJsonArray loginsNamed(const QString& label) {
  QJsonArray rows;
  for (int i = 0; i < 3; ++i)
    rows.append(QJsonObject{{"id", QStringLiteral("s%1").arg(i)},
                            {"label", label},
                            {"platform", "linux"},
                            {"deviceSlot", i == 0 ? "computer" : "phone"},
                            {"lastSeenAt", "2026-12-14T08:05:06.789Z"},
                            {"current", i == 0}});
  return rows;
}

}  // namespace

TEST_F(AccountRootTest, ALoginsNameCostsThePageWhatAnOrdinaryNameCosts) {
  ui::Motion::setReduced(true);
  Account& account = addAccount("a");
  const QString ordinary = repeatedTo(QStringLiteral("办公室电脑 desktop "), kNameLetters);
  account.sessions = loginsNamed(ordinary);
  open();
  await(session->login("a@example.org", "secret-pw"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  qobject_cast<VekoShell*>(nav()->home())->routes().openLoginDevices();
  ASSERT_TRUE(waitUntil([&] { return topAs<LoginDevicesScreen>() != nullptr; }));
  auto* page = topAs<LoginDevicesScreen>();
  // The refresh and the short wait come before the counted part, so only laying out the new names
  // again is measured.
  const auto shownWith = [&](const QString& label) {
    account.sessions = loginsNamed(label);
    await(page->refresh());
    QTest::qWait(20);
    return laidOutBy([&] {
      // Each round ends at 1280 and the next begins at 900, so every width is a real size change.
      for (const int width : {900, 1100, 1280}) {
        root->resize(width, 860);
        root->grab();
      }
    });
  };
  const Shaped normal = shownWith(ordinary);
  for (const HostileText& hostile : hostileTexts(QStringLiteral("很长的名字 long words "))) {
    const QString& label = hostile.text;
    SCOPED_TRACE(hostile.name);
    EXPECT_TRUE(laidOutWithin(shownWith(label), normal, 1.5, 200, kLongestLetter));
    const auto titles = page->findChildren<QLabel*>("login-session-title");
    ASSERT_FALSE(titles.isEmpty());
    // `size()` counts UTF-16 units, not letters, hence the allowance of `kLongestLetter` units for
    // each letter.
    for (const QLabel* title : titles) EXPECT_LE(title->text().size(), kLongestLetter * kNameLetters + 20);
  }
  ui::Motion::setReduced(false);
}
