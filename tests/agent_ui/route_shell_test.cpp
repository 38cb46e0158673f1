// The Agent tab as the session's root places it: from the demo account's home, the shell's agent
// screen is the tab over the real session, and its model button opens the provider list of the root.
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/core/chat_store.h"
#include "app/core/session.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/agent/agent_workspace.h"
#include "app/ui/ai/ai_settings.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/session_root.h"
#include "app/veko_app.h"
#include "tests/support/memory_sealer.h"

namespace {

template <typename Predicate>
bool waitUntil(Predicate done, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(10);
  return done();
}

TEST(AgentTabRoute, TheShellsAgentScreenIsTheTabOverTheRealSession) {
  QTemporaryDir dir;
  auto store = std::make_shared<veko::ChatStore>(dir.filePath("veko_messages.db"),
                                                 std::make_shared<veko::test::MemorySealer>());
  veko::SessionEnvironment environment;
  environment.secureStore = std::make_shared<veko::MemorySecureStore>();
  auto preferences = std::make_shared<veko::Preferences>(dir.filePath("preferences.ini"));
  environment.preferences = [preferences] { return preferences; };
  auto session = std::make_shared<veko::Session>(store, environment);
  auto* adapter = new veko::SessionRootAdapter(session, dir.filePath("preferences.ini"));
  auto* root = new veko::VekoApp(adapter, /*desktop=*/true, veko::sessionScreens(adapter));
  adapter->setParent(root);
  root->resize(1280, 860);
  root->show();
  adapter->restore();
  ASSERT_TRUE(waitUntil([&] { return root->findChild<QPushButton*>("EnterDemo") != nullptr; }));
  root->findChild<QPushButton*>("EnterDemo")->click();
  ASSERT_TRUE(waitUntil([&] { return root->findChild<veko::VekoShell*>() != nullptr; }));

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
  delete root;
  EXPECT_FALSE(tab);
  session->dispose();
}

}  // namespace
