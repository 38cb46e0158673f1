// The conversation's details action: which page it opens, and the reload when that page closes.
#include "tests/details/details_support.h"
#include "tests/support/session_probe.h"

#include "app/ui/chats/contact_details.h"
#include "app/ui/chats/group_details.h"

namespace veko::test {
namespace {

class DetailsEntryTest : public DetailsTest {
 protected:
  // Signing in here gives both test bodies an account before they open a screen or hand over the
  // session.
  DetailsEntryTest() { signIn("me"); }
};

TEST_F(DetailsEntryTest, ConversationOpensTheContactPageAndLoadsAfterIt) {
  routeSync("c1");
  server.route("GET", "/users/peer", TestResponse::json({{"user", QJsonObject{{"id", "peer"}, {"name", "Peer"}}}}));
  server.route("GET", "/chats/c1/preferences", TestResponse::json({{"preferences", QJsonObject{}}}));
  openScreen(direct(), {}, {1280, 860});
  // The first load has to end before its requests are counted below, or it could pass for the
  // reload.
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  // Held, not awaited: it is expected to finish once the page closes, which this test does itself
  // further down.
  auto opening = screen->details();
  settle();
  // The cast gives null for any other kind of page, so the next check also proves which page
  // opened.
  auto* page = qobject_cast<ContactDetailsScreen*>(nav->top());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->person().value("id").toString(), "peer");
  ASSERT_TRUE(server.waitForRequest("GET", "/users/peer"));
  // Taken with the page still open: if one sync was made so far, the last wait needs a second.
  const int syncs = server.count("GET", "/chats/c1/messages");
  nav->popRoute(page);
  ASSERT_TRUE(waitUntil([&] { return opening.isReady(); }));
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/c1/messages", syncs + 1)) << "the conversation loads again";
}

TEST_F(DetailsEntryTest, GroupsOpenTheGroupPageAndTheDemoASheet) {
  routeSync("g1");
  server.route("GET", "/chats/g1", TestResponse::json({{"chat", QJsonObject::fromVariantMap(group())}}));
  show(new QWidget());
  auto opening = openChatDetails(nav->home(), session.get(), group(), {});
  settle();
  auto* page = qobject_cast<GroupScreen*>(nav->top());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->chatId(), "g1");
  nav->popRoute(page);
  ASSERT_TRUE(waitUntil([&] { return opening.isReady(); }));

  // The page's own read may reach the server after it closed: count from after it.
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/g1"));
  settle();
  const int asked = server.count("GET", "/chats/g1");
  // Session and group stay the same, so the sheet in place of the page comes from this flag alone.
  SessionProbe::demo(*session) = true;
  auto sheet = openChatDetails(nav->home(), session.get(), group(), {});
  settle();
  ASSERT_EQ(nav->topKind(), ui::Navigator::RouteKind::sheet);
  // The whole list is compared, so an extra label or another order fails too.
  QStringList labels;
  for (auto* label : nav->top()->findChildren<QLabel*>()) labels << label->text();
  EXPECT_EQ(labels, (QStringList{"读书会", "me", "Peer", "Ann"}));
  EXPECT_EQ(server.count("GET", "/chats/g1"), asked) << "the demo never asks the server";
  nav->pop();
  ASSERT_TRUE(waitUntil([&] { return sheet.isReady(); }));
}

}  // namespace
}  // namespace veko::test
