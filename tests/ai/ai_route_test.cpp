// The home's route to the AI provider list, as the session's root fills it: from the demo account's
// home the provider page opens on the root's navigator and shows the store of the session.
#include <gtest/gtest.h>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/ai/ai_provider_store.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/ai/ai_settings.h"
#include "app/ui/display_elements.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/session_root.h"
#include "app/veko_app.h"
#include "tests/support/demo_root.h"

namespace {

using veko::test::waitUntil;

TEST(AiProviderRoute, TheHomeOpensTheProviderList) {
  veko::test::DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  veko::VekoApp* root = demo.root;

  auto* shell = root->findChild<veko::VekoShell*>();
  ASSERT_TRUE(shell->routes().openAiProviders);
  shell->routes().openAiProviders();
  ASSERT_TRUE(waitUntil([&] {
    auto* page = root->findChild<veko::AiProviderScreen*>();
    return page && page->isVisible();
  }));
  // The demo's warning is on the page: it reads the session it was given.
  EXPECT_TRUE(waitUntil([&] { return root->findChildren<veko::Notice*>().size() >= 2; }));
}

}  // namespace
