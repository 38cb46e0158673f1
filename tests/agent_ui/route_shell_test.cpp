// The Agent tab as the session's root places it: from the demo account's home, the shell's agent
// screen is the tab over the real session, and its model button opens the provider list of the root.
#include <gtest/gtest.h>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/agent/agent_workspace.h"
#include "app/ui/ai/ai_settings.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/session_root.h"
#include "app/veko_app.h"
#include "tests/support/demo_root.h"

namespace {

using veko::test::waitUntil;

TEST(AgentTabRoute, TheShellsAgentScreenIsTheTabOverTheRealSession) {
  veko::test::DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  veko::VekoApp* root = demo.root;
  const auto& session = demo.session;

  QPointer<veko::AgentWorkspace> tab = root->findChild<veko::AgentWorkspace*>();
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->session(), session.get());
  // Every new tab starts at the setup view, with nothing connected.
  EXPECT_FALSE(tab->controller()->connected());
  EXPECT_FALSE(tab->setupProviderId().has_value());
  auto* manage = tab->findChild<QPushButton*>("agent-setup-manage");
  ASSERT_TRUE(manage);
  // The fourth destination of the shell.
  root->findChild<veko::VekoShell*>()->selectDestination(3);
  ASSERT_TRUE(waitUntil([&] { return manage->isVisible() && manage->isEnabled(); }));
  manage->click();
  EXPECT_TRUE(waitUntil([&] {
    auto* page = root->findChild<veko::AiProviderScreen*>();
    return page && page->isVisible();
  }));
  demo.close();
  EXPECT_FALSE(tab);
}

}  // namespace
