// The home's route to the AI provider list, as the session's root fills it: from the demo account's
// home the provider page opens on the root's navigator and shows the store of the session.
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/core/ai_provider_store.h"
#include "app/core/chat_store.h"
#include "app/core/session.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/ai/ai_settings.h"
#include "app/ui/display_elements.h"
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

TEST(AiProviderRoute, TheHomeOpensTheProviderList) {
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

  auto* shell = root->findChild<veko::VekoShell*>();
  ASSERT_TRUE(shell->routes().openAiProviders);
  shell->routes().openAiProviders();
  ASSERT_TRUE(waitUntil([&] {
    auto* page = root->findChild<veko::AiProviderScreen*>();
    return page && page->isVisible();
  }));
  // The demo's warning is on the page: it reads the session it was given.
  EXPECT_TRUE(waitUntil([&] { return root->findChildren<veko::Notice*>().size() >= 2; }));
  delete root;
  session->dispose();
}

}  // namespace
