// The restriction page shows the server's reason for a ban: however the server writes it, the page costs
// what a reason of ordinary words costs to lay out, and shows at most a reason's length of it.
#include "tests/account/account_root_fixture.h"

#include "app/core/reports/reports.h"
#include "app/ui/helpers.h"
#include "tests/support/quickest.h"

namespace veko::test {
namespace {

QString repeatedTo(const QString& piece, qsizetype units) {
  QString text;
  text.reserve(units);
  while (text.size() + piece.size() <= units) text += piece;
  return text;
}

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
  struct Case {
    const char* name;
    QString reason;
  };
  const QList<Case> cases = {
      {"a megabyte of mixed words", repeatedTo(QStringLiteral("很长的理由 long words "), 1 << 20)},
      {"line feeds", QString(100000, QChar(u'\n')) + QStringLiteral("x")},
      {"a letter under thousands of marks", QStringLiteral("a") + QString(6000, QChar(0x0301))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moderation.insert("a", accountBan(c.reason, 90));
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
