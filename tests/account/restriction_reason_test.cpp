// The restriction page shows the server's reason for a ban: however the server writes it, the page lays out
// what a reason of ordinary words does, and shows at most a reason's length of it.
#include "tests/account/account_root_fixture.h"

#include "app/core/reports/reports.h"
#include "app/ui/helpers.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/text_shaping.h"

namespace veko::test {
namespace {

TEST_F(AccountRootTest, ABansReasonCostsThePageWhatOrdinaryWordsCost) {
  const QString words = distinctTo(QStringLiteral("发布违规内容 words "), kModerationReasonMaxChars).trimmed();
  addAccount("a");
  moderation.insert("a", accountBan(words, 90));
  open();
  signInAtRoot("a@example.org");
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountRestrictionScreen>() != nullptr; }));
  auto* reason = find<QLabel>("restriction-reason");
  // The page laid out again at other widths: what the text engine was given, each distinct run once (the
  // page lays a label out again as its events happen to fall, more often on a busy machine).
  const auto relayout = [&] {
    return laidOutOnceBy([&] {
      for (const int width : {900, 1100, 1280}) {
        root->resize(width, 860);
        root->grab();
      }
    });
  };
  const Shaped normal = relayout();
  for (const HostileText& c : hostileTexts(QStringLiteral("很长的理由 long words "))) {
    SCOPED_TRACE(c.name);
    moderation.insert("a", accountBan(c.text, 90));
    click("restriction-check");
    ASSERT_TRUE(waitUntil([&] { return reason->text() != words && !topAs<AccountRestrictionScreen>()->checking(); }));
    // The reason keeps four code units for each letter a reason of words holds (letters of no width fill no
    // line): up to four times what the words lay out, against a megabyte's.
    EXPECT_TRUE(laidOutWithin(relayout(), normal, 4, 200, kLongestLetter));
    EXPECT_LE(reason->text().size(), 4 * kModerationReasonMaxChars + 20);
    EXPECT_LE(reason->text().count(QChar(u'\n')), kBlockLines);
    moderation.insert("a", accountBan(words, 90));
    click("restriction-check");
    ASSERT_TRUE(waitUntil([&] { return reason->text() == words; }));
  }
}

}  // namespace
}  // namespace veko::test
