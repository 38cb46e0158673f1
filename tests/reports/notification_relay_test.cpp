// A follow greeting between two accounts: B's device writes it end to end encrypted through the relay,
// and A's notification center opens it decrypted on A's device. The server only holds ciphertext.
#include <gtest/gtest.h>
#include <QLabel>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "app/ui/reports/notification_center.h"
#include "tests/support/relay_sessions.h"

namespace veko::test {
namespace {

// Peer b's message goes into chat d1 first, and the id taken from the send's result is put into
// the single notification record the server lists. The list widget of session a loads that record,
// and opening it must bring up a label with exactly the sent text. Finally the recorded request
// bodies are searched for the greeting in plain form.
TEST(NotificationRelay, BsGreetingOpensDecryptedForA) {
  ui::Motion::setReduced(true);
  TestServer server;
  ManualClock clock;
  RelaySessions world(server, clock);
  Session& a = world.addSession("a");
  world.addPeer("b");
  world.addChat("d1", {"b", "a"});
  const QJsonObject sent = world.sendFrom("b", "d1", {{"body", "很高兴认识你"}});
  const QString messageId = sent.value("id").toString();
  ASSERT_FALSE(messageId.isEmpty());
  // This route has to follow the send, because the handler keeps its own copy of messageId for the
  // record.
  server.route("GET", "/social/notifications", [messageId](const TestRequest&) {
    const QJsonObject record{{"id", "n1"},     {"actor", QJsonObject{{"id", "b"}, {"name", "B"}}},
                             {"read", false},  {"createdAt", ""},
                             {"chatId", "d1"}, {"messageId", messageId}};
    return TestResponse::json({{"items", QJsonArray{record}}, {"hasMore", false}});
  });
  server.route("GET", "/social/notifications/unread", TestResponse::json({{"counts", QJsonObject()}}));

  QWidget window;
  ui::applyTheme(&window, ui::buildVekoTheme(false, true));
  auto* layout = new QVBoxLayout(&window);
  auto* nav = new ui::Navigator(&window);
  layout->addWidget(nav);
  auto* list = new NotificationList(&a, "messages", {});
  nav->setHome(list);
  ui::SnackBarHost::install(&window);
  window.resize(1000, 700);
  window.show();
  ASSERT_TRUE(RelaySessions::waitUntil([&] { return list->records().size() == 1 && !list->loading(); }));
  // Spawned instead of awaited, so the test can poll for the label while open is still running.
  spawn(list->open(0));
  QLabel* body = nullptr;
  // The condition also stores the label it finds, so body is non-null once this assertion passes.
  ASSERT_TRUE(RelaySessions::waitUntil(
      [&] { return (body = window.findChild<QLabel*>("notification-greeting-body")) != nullptr; }, 60000));
  EXPECT_EQ(body->text(), "很高兴认识你");
  for (const TestRequest& request : server.requests()) EXPECT_FALSE(request.body.contains("很高兴认识你"));
  nav->maybePop();
  ui::Motion::setReduced(false);
}

}  // namespace
}  // namespace veko::test
