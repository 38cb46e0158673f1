// A forward from one account's sheet reaching another account's open conversation end to end
// encrypted: the share message arrives readable, and its post card opens the post there.
#include "tests/conversation/relay_screen_support.h"
#include "tests/support/session_probe.h"

#include <QPushButton>
#include <QTest>

#include "app/core/base/spawn.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/post_detail.h"
#include "app/ui/feed/post_forward.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"

namespace veko::test {
namespace {

// Runs two accounts side by side against one test server. The base fixture's account receives,
// with its conversation screen on chat d1, while a second session for "alice" sends from a
// navigator in a window of its own. The forward-intent route answers with d1, which has both
// accounts as members, so the share lands in the chat the receiver already has open. The test then
// follows that one message: decrypted row, ciphertext-only requests, card, and the detail filled
// from the post. Routes, session and chat must be in place before the screen opens.
class PostForwardRelayTest : public RelayScreenTest {
 protected:
  void SetUp() override {
    signInWithDevice();
    addSession("alice");
    addChat("d1", {"alice", "me"});
    server.route("POST", "/posts/p1/forward-intent", TestResponse::json({{"chatId", "d1"}, {"post", post}}));
    server.route("GET", "/posts/p1", TestResponse::json({{"post", post}}));
  }

  const QJsonObject post{{"id", "p1"},
                         {"body", "河边的日落"},
                         {"scope", "public"},
                         {"author", QJsonObject{{"id", "alice"}, {"name", "Alice"}}}};
};

TEST_F(PostForwardRelayTest, TheShareArrivesReadableAndOpensThePost) {
  // The receiving account's conversation, whose shared posts open their detail.
  ChatScreen::Options options;
  // The detail opens with the receiver's session, so the post is fetched as the account that got
  // the share and not as alice.
  Session* receiver = session.get();
  options.social.openPostDetail = [this, receiver](QWidget* from, QVariantMap shared, bool focus) -> QCoro::Task<void> {
    auto opening = openPostDetail(from, receiver, &facts, {}, shared, focus);
    co_await opening;
  };
  QVariantMap chat{{"id", "d1"},
                   {"kind", "direct"},
                   {"name", "Alice"},
                   {"members", QVariantList{QVariantMap{{"id", "me"}, {"name", "me"}},
                                            QVariantMap{{"id", "alice"}, {"name", "Alice"}}}}};
  openScreen(chat, std::move(options));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));

  // The sender's sheet, in a window of its own.
  Session& alice = sessionOf("alice");
  // The sheet builds its targets from the sender's friends. Without this entry there would be no
  // "forward-target-me" button to click.
  SessionProbe::friends(alice) = {QJsonObject{{"id", "me"}, {"name", "me"}}};
  QWidget sender;
  auto* layout = new QVBoxLayout(&sender);
  auto* senderNav = new ui::Navigator(&sender);
  layout->addWidget(senderNav);
  senderNav->setHome(new QWidget());
  ui::SnackBarHost::install(&sender);
  sender.resize(800, 700);
  sender.show();
  ShellFacts senderFacts;
  // Spawned and not awaited: the forward runs until its sheet closes, and the test has to click
  // through it meanwhile.
  spawn(forwardPost(senderNav->home(), &alice, &senderFacts, post.toVariantMap()));
  PostForwardSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = sender.findChild<PostForwardSheet*>()) != nullptr; }));
  sheet->findChild<QPushButton*>("forward-target-me")->click();
  ui::DialogCard* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (dialog = sender.findChild<ui::DialogCard*>()) != nullptr; }));
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == "确认") b->click();
  // Depth 1 is the home alone, so both the dialog and the sheet have closed. The wait spans the
  // intent request and the encrypted send, hence its own limit.
  ASSERT_TRUE(waitUntil([&] { return senderNav->depth() == 1; }, 15000));
  EXPECT_EQ(ui::SnackBarHost::of(&sender)->currentText(), "动态已转发");

  // The receiver's device reads the share.
  QString id;
  // The row is part of the condition because a message can be in the list before its row is made,
  // and the card is looked up through that row below.
  ASSERT_TRUE(refreshUntil([&] {
    for (const QJsonObject& m : screen->messages()) {
      if (m.value("decrypted") == QJsonValue(true) && m.value("body") == QJsonValue("[动态分享]") &&
          screen->rowOf(m.value("id").toString())) {
        id = m.value("id").toString();
        return true;
      }
    }
    return false;
  }));
  // Only requests under /chats/ are searched. Neither the share's marker text nor the post's body
  // may appear in what either account sent there.
  for (const TestRequest& r : server.requests())
    EXPECT_FALSE(r.path().startsWith("/chats/") && (r.body.contains("[动态分享]") || r.body.contains("河边的日落")))
        << "the server holds ciphertext only";
  auto* card = screen->rowOf(id)->findChild<SharedPostCard*>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title(), isolatedName("Alice") + "的动态");
  QTest::mouseClick(card, Qt::LeftButton);
  PostDetailScreen* detail = nullptr;
  // Loading must be over as well, since the post is read from the page straight after.
  ASSERT_TRUE(waitUntil([&] { return (detail = window->findChild<PostDetailScreen*>()) && !detail->loading(); }));
  ASSERT_TRUE(detail->shown().has_value());
  EXPECT_EQ(detail->shown()->value("body").toString(), "河边的日落");
}

}  // namespace
}  // namespace veko::test
