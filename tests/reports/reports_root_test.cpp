// The report pages as the real program reaches them: the root's social links over the offline demo.
#include <gtest/gtest.h>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/core/base/spawn.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/reports/report_form.h"
#include "app/ui/shell/shell_links.h"
#include "tests/support/demo_root.h"

namespace veko::test {
namespace {

// The demo works offline: the form says that reports need the service, and keeps what was typed.
TEST(ReportsOverTheRoot, TheReportLinkOpensTheFormAndTheDemoRefusesIt) {
  ui::Motion::setReduced(true);
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  const SocialLinks links = socialLinks(demo.adapter);
  ASSERT_TRUE(links.openReport);
  auto* shell = demo.root->findChild<VekoShell*>();
  spawn(links.openReport(shell, QStringLiteral("post"), QStringLiteral("p1")));
  ReportFormScreen* form = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (form = demo.root->findChild<ReportFormScreen*>()) != nullptr; }));
  EXPECT_EQ(demo.root->navigator()->top(), form);
  form->reasonField()->setPlainText("spam");
  form->submitButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !form->error().isEmpty(); }));
  EXPECT_EQ(form->error(), "举报工单需要登录并连接服务");
  EXPECT_EQ(form->reasonField()->toPlainText(), "spam");
  EXPECT_TRUE(form->submitButton()->isEnabled());
  ui::Motion::setReduced(false);
}

}  // namespace
}  // namespace veko::test
