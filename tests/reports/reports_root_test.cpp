// The report pages as the real program reaches them: the root's links over the offline demo.
#include <gtest/gtest.h>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/core/base/spawn.h"
#include "app/ui/agent/agent_modules.h"
#include "app/ui/agent/agent_workspace.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/reports/notification_center.h"
#include "app/ui/reports/report_form.h"
#include "app/ui/reports/report_tickets.h"
#include "app/ui/shell/shell_links.h"
#include "tests/support/demo_root.h"

namespace veko::test {
namespace {

struct ReducedMotion {
  ReducedMotion() { ui::Motion::setReduced(true); }
  ~ReducedMotion() { ui::Motion::setReduced(false); }
};

// The demo works offline: the form says that reports need the service, and keeps what was typed.
TEST(ReportsOverTheRoot, TheReportLinkOpensTheFormAndTheDemoRefusesIt) {
  ReducedMotion reduced;
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  const SocialLinks links = socialLinks(demo.adapter);
  ASSERT_TRUE(links.openReport);
  auto* shell = demo.root->findChild<VekoShell*>();
  spawn(links.openReport(shell, QStringLiteral("post"), QStringLiteral("p1")));
  ReportFormScreen* form = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (form = demo.root->findChild<ReportFormScreen*>()) != nullptr; }));
  EXPECT_EQ(demo.root->navigator()->top(), form);
  EXPECT_EQ(form->type(), "post");
  EXPECT_EQ(form->targetId(), "p1");
  form->reasonField()->setPlainText("spam");
  form->submitButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !form->error().isEmpty(); }));
  EXPECT_EQ(form->error(), "举报工单需要登录并连接服务");
  EXPECT_EQ(form->reasonField()->toPlainText(), "spam");
  EXPECT_TRUE(form->submitButton()->isEnabled());
}

// The module page of the Agent tab gets the same report link, and it opens the form for the module.
TEST(ReportsOverTheRoot, AModulesReportOpensTheFormForTheModule) {
  ReducedMotion reduced;
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<VekoShell*>();
  shell->selectDestination(3);
  AgentWorkspace* workspace = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (workspace = shell->findChild<AgentWorkspace*>()) != nullptr; }));
  spawn(workspace->skills());
  AgentModuleScreen* modules = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (modules = demo.root->findChild<AgentModuleScreen*>()) != nullptr; }));
  ASSERT_TRUE(modules->actions().openReport);
  spawn(modules->actions().openReport(modules, QStringLiteral("agent-module"), QStringLiteral("writer@1")));
  ReportFormScreen* form = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (form = demo.root->findChild<ReportFormScreen*>()) != nullptr; }));
  EXPECT_EQ(demo.root->navigator()->top(), form);
  EXPECT_EQ(form->type(), "agent-module");
  EXPECT_EQ(form->targetId(), "writer@1");
  EXPECT_EQ(form->accountField(), nullptr);
}

// The world feed's bell opens the center; the demo keeps no notification and no ticket, and each tab
// opens on its empty list, not on an error.
TEST(ReportsOverTheRoot, TheBellOpensTheCenterWithTheDemosEmptyLists) {
  ReducedMotion reduced;
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<VekoShell*>();
  shell->selectDestination(0);
  QToolButton* bell = nullptr;
  ASSERT_TRUE(
      waitUntil([&] { return (bell = shell->findChild<QToolButton*>("social-notifications-button")) != nullptr; }));
  EXPECT_EQ(bell->accessibleName(), "通知管理");
  bell->click();
  NotificationCenterScreen* center = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (center = demo.root->findChild<NotificationCenterScreen*>()) != nullptr; }));
  EXPECT_EQ(demo.root->navigator()->top(), center);
  NotificationList* likes = center->list(0);
  ASSERT_NE(likes, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !likes->loading(); }));
  EXPECT_EQ(likes->error(), "");
  EXPECT_TRUE(likes->records().isEmpty());
  EXPECT_FALSE(likes->hasMore());
  EXPECT_EQ(likes->footerText()->text(), "还没有这类通知");
  center->setIndex(4);
  auto* tickets = qobject_cast<ReportTicketsScreen*>(center->page(4));
  ASSERT_NE(tickets, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !tickets->loading(); }));
  EXPECT_EQ(tickets->error(), "");
  EXPECT_TRUE(tickets->tickets().isEmpty());
  EXPECT_FALSE(tickets->hasMore());
  // The friends screen's bell is the same control.
  const SocialLinks links = socialLinks(demo.adapter);
  ASSERT_TRUE(links.notificationButton);
  std::unique_ptr<QWidget> other(links.notificationButton());
  EXPECT_EQ(other->objectName(), "social-notifications-button");
}

}  // namespace
}  // namespace veko::test
