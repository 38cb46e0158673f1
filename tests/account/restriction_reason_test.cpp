// The restriction page shows the server's reason for a ban: however the server writes it, the page costs
// what a reason of ordinary words costs to lay out, and shows at most a reason's length of it.
#include "tests/account/account_root_fixture.h"

#include "app/core/reports/reports.h"
#include "app/ui/helpers.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/quickest.h"

namespace veko::test {
namespace {

TEST_F(AccountRootTest, ABansReasonCostsThePageWhatOrdinaryWordsCost) {
  const QString words = repeatedTo(QStringLiteral("发布违规内容 words "), kModerationReasonMaxChars).trimmed();
  addAccount("a");
  moderation.insert("a", accountBan(words, 90));
  open();
  signInAtRoot("a@example.org");
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountRestrictionScreen>() != nullptr; }));
  auto* reason = find<QLabel>("restriction-reason");
  // The page laid out again at other widths, each the quickest of three.
  const auto relayout = [&] {
    return quickestOfThree([&] {
      for (const int width : {900, 1100, 1280}) {
        root->resize(width, 860);
        root->grab();
      }
    });
  };
  const qint64 normal = relayout();
  for (const HostileText& c : hostileTexts(QStringLiteral("很长的理由 long words "))) {
    SCOPED_TRACE(c.name);
    moderation.insert("a", accountBan(c.text, 90));
    click("restriction-check");
    ASSERT_TRUE(waitUntil([&] { return reason->text() != words && !topAs<AccountRestrictionScreen>()->checking(); }));
    const qint64 cost = relayout();
    EXPECT_LT(double(cost), 5.0 * double(normal)) << cost << " ns against " << normal << " ns";
    EXPECT_LE(reason->text().size(), 4 * kModerationReasonMaxChars + 20);
    EXPECT_LE(reason->text().count(QChar(u'\n')), kBlockLines);
    moderation.insert("a", accountBan(words, 90));
    click("restriction-check");
    ASSERT_TRUE(waitUntil([&] { return reason->text() == words; }));
  }
}

}  // namespace
}  // namespace veko::test
