// The whole path a new user takes without a server: the real session over a real store, the root,
// the sign-in home, the demo action, and the account home that follows.
#include <gtest/gtest.h>
#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/chats/friends_screen.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell_facts.h"
#include "app/veko_app.h"
#include "tests/support/demo_root.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/pace.h"

namespace {

using veko::test::waitUntil;

TEST(DemoEntry, SignInHomeOffersTheDemoAndLeadsToTheAccountHome) {
  veko::test::DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.dir.isValid());
  veko::VekoApp* root = demo.root;
  const std::shared_ptr<veko::Session>& session = demo.session;
  const std::shared_ptr<veko::Preferences>& preferences = demo.preferences;

  ASSERT_TRUE(waitUntil([&] { return root->findChild<QPushButton*>("EnterDemo") != nullptr; }))
      << "the sign-in home did not appear";
  root->findChild<QPushButton*>("EnterDemo")->click();

  ASSERT_TRUE(waitUntil([&] { return root->findChild<veko::VekoShell*>() != nullptr; }))
      << "the account home did not follow the demo entry";
  EXPECT_TRUE(session->demo());
  ASSERT_TRUE(session->user().has_value());
  EXPECT_FALSE(session->user()->value("id").toString().isEmpty());
  EXPECT_FALSE(session->loading());
  // The home shows the session's account: its name, its lists' sizes, the demo flag.
  auto* facts = root->findChild<veko::ShellFacts*>();
  ASSERT_NE(facts, nullptr);
  EXPECT_TRUE(
      waitUntil([&] { return facts->counts().chats == session->chats().size() && !session->chats().isEmpty(); }));
  EXPECT_EQ(facts->user().value("name").toString(), session->user()->value("name").toString());
  EXPECT_TRUE(facts->demo());
  EXPECT_EQ(facts->counts().following, session->following().size());
  // The demo keeps its own document in this computer's preferences.
  EXPECT_TRUE(waitUntil([&] { return preferences->string("veko_demo_state_v1").has_value(); }));
  // The conversations destination lists the demo's chats; its add menu leads to friends and groups.
  auto* list = root->findChild<veko::MessageListScreen*>();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(
      waitUntil([&] { return list->rowIds(0).size() + list->rowIds(1).size() == session->messageChats().size(); }));
  auto* shell = root->findChild<veko::VekoShell*>();
  shell->addAction(QStringLiteral("friends"));
  EXPECT_TRUE(waitUntil([&] { return root->findChild<veko::FriendsScreen*>() != nullptr; }));
  if (qEnvironmentVariableIsSet("VEKO_GRAB_DIR")) {
    QTest::qWait(300);
    root->grab().save(qEnvironmentVariable("VEKO_GRAB_DIR") + "/demo_friends.png");
  }
  veko::ui::Navigator::of(shell)->popToFirst();
  if (qEnvironmentVariableIsSet("VEKO_GRAB_DIR")) {
    QTest::qWait(300);  // scroll bars settle after the first layout pass
    root->grab().save(qEnvironmentVariable("VEKO_GRAB_DIR") + "/demo_home.png");
  }
}

}  // namespace
