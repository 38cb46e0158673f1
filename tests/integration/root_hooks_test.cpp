// The real root over the real session: every hook that services built outside the session plug into
// (screen privacy, the chat of a clicked notification, the shell's routes) is reached, so that a
// service filling one later is known to be called.
#include <gtest/gtest.h>
#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <vector>

#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/session_root.h"
#include "app/veko_app.h"
#include "tests/support/demo_root.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/pace.h"

namespace {

using veko::test::waitUntil;

TEST(RealRoot, EveryHookOfTheRootAndTheShellIsCalled) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto store =
      std::make_shared<veko::ChatStore>(dir.filePath("veko_messages.db"), std::make_shared<veko::test::MemorySealer>());
  veko::SessionEnvironment environment;
  environment.secureStore = std::make_shared<veko::MemorySecureStore>();
  auto preferences = std::make_shared<veko::Preferences>(dir.filePath("preferences.ini"));
  environment.preferences = [preferences] { return preferences; };
  auto session = std::make_shared<veko::Session>(store, environment);

  QStringList calls;
  QString pending;
  veko::RootHooks hooks;
  hooks.loadScreenPrivacy = [&] { calls << "privacy:load"; };
  hooks.reapplyScreenPrivacy = [&] { calls << "privacy:reapply"; };
  hooks.pendingChatId = [&] { return pending; };
  hooks.clearPendingChat = [&] {
    calls << "pending:clear:" + pending;
    pending.clear();
  };
  hooks.routes.compose = [&] { calls << "route:compose"; };
  auto* adapter = new veko::SessionRootAdapter(session, dir.filePath("preferences.ini"), hooks);
  auto* root = new veko::VekoApp(adapter, /*desktop=*/true, veko::sessionScreens(adapter));
  adapter->setParent(root);
  root->resize(1280, 860);
  root->show();
  EXPECT_EQ(calls, QStringList{"privacy:load"});

  // The lifecycle reaches the session and screen privacy.
  calls.clear();
  root->didChangeAppLifecycleState(Qt::ApplicationInactive);
  EXPECT_TRUE(session->foreground());
  root->didChangeAppLifecycleState(Qt::ApplicationHidden);
  EXPECT_FALSE(session->foreground());
  root->didChangeAppLifecycleState(Qt::ApplicationActive);
  EXPECT_TRUE(session->foreground());
  EXPECT_EQ(calls, QStringList{"privacy:reapply"});

  // Into an account home (the demo's), where a notification's chat can open and the shell routes.
  adapter->restore();
  ASSERT_TRUE(waitUntil([&] { return root->findChild<QPushButton*>("EnterDemo") != nullptr; }));
  root->findChild<QPushButton*>("EnterDemo")->click();
  ASSERT_TRUE(waitUntil([&] { return root->findChild<veko::VekoShell*>() != nullptr && !session->chats().isEmpty(); }));

  calls.clear();
  pending = session->chats().first().value("id").toString();
  const QString chatId = pending;
  adapter->pendingChatArrived();
  ASSERT_TRUE(waitUntil([&] { return pending.isEmpty(); }));
  EXPECT_EQ(calls, QStringList{"pending:clear:" + chatId});

  calls.clear();
  auto* compose = root->findChild<QToolButton*>("compose-button");
  ASSERT_NE(compose, nullptr);
  compose->click();
  EXPECT_EQ(calls, QStringList{"route:compose"});

  delete root;
  session->dispose();
}

// On a desktop a window behind another one is still in use and its open chat keeps refreshing
// (the refresh runs only in the foreground); a minimized or hidden window stops it, and the window
// coming back starts it again.
TEST(RealRoot, TheForegroundFollowsTheWindowNotTheKeyboardFocus) {
  veko::test::DemoRoot demo(/*desktop=*/true);
  veko::VekoApp* root = demo.root;
  const std::shared_ptr<veko::Session>& session = demo.session;
  root->didChangeAppLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(session->foreground());

  struct Step {
    const char* what;
    std::function<void()> run;
    bool foreground;
  };
  const std::vector<Step> steps = {
      {"another window takes the keyboard", [&] { root->didChangeAppLifecycleState(Qt::ApplicationInactive); }, true},
      {"minimized", [&] { root->setWindowState(root->windowState() | Qt::WindowMinimized); }, false},
      {"restored", [&] { root->setWindowState(root->windowState() & ~Qt::WindowMinimized); }, true},
      {"hidden", [&] { root->hide(); }, false},
      {"shown again", [&] { root->show(); }, true},
      {"the system hides the application", [&] { root->didChangeAppLifecycleState(Qt::ApplicationHidden); }, false},
      {"active again", [&] { root->didChangeAppLifecycleState(Qt::ApplicationActive); }, true},
  };
  for (const Step& step : steps) {
    step.run();
    QTest::qWait(10);
    EXPECT_EQ(session->foreground(), step.foreground) << step.what;
    EXPECT_EQ(root->foreground(), step.foreground) << step.what;
  }
}

}  // namespace
