// Group administration from the group page with real encryption: the page's member menu goes through the
// session's router to the device's signed controls on the relay, and the other members' devices apply
// them. The server's group record is read from what the relay holds, so the page shows the outcome.
#include "tests/conversation/relay_screen_support.h"

#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "app/core/crypto/group_crypto_policy.h"
#include "app/ui/chats/group_details.h"
#include "app/ui/kit/dialog.h"

namespace veko::test {
namespace {

class GroupRelayTest : public RelayScreenTest {
 protected:
  void SetUp() override {
    signInWithDevice();
    addPeer("peer");
    addPeer("carol");
  }

  // The group record as the server lists it from the relay; `claimedRole` overrides this account's role,
  // as a server that disagrees with the signed policy would.
  void routeRecord(const QString& chatId, const QString& claimedRole = {}) {
    server.route("GET", "/chats/" + chatId, [this, chatId, claimedRole](const TestRequest&) {
      return TestResponse::json({{"chat", record(chatId, claimedRole)}});
    });
  }
  QJsonObject record(const QString& chatId, const QString& claimedRole = {}) const {
    const QJsonObject policy = relay.policy(chatId);
    const QJsonObject roles = policy.value("roles").toObject();
    const auto roleOf = [&](const QString& id) {
      return policy.value("owner") == QJsonValue(id) ? QString("owner") : roles.value(id).toString("member");
    };
    QJsonArray members;
    QJsonArray ids;
    for (const QString& id : relay.members(chatId)) {
      members.append(QJsonObject{{"id", id}, {"name", id}, {"role", roleOf(id)}});
      ids.append(id);
    }
    const QString mine = claimedRole.isEmpty() ? roleOf("me") : claimedRole;
    return QJsonObject{{"id", chatId},
                       {"kind", "group"},
                       {"name", "Relay group"},
                       {"ownerId", policy.value("owner")},
                       {"role", mine},
                       {"canManage", mine == "owner" || mine == "admin"},
                       {"memberCount", ids.size()},
                       {"memberIds", ids},
                       {"members", members}};
  }

  GroupScreen* openPage(const QString& chatId) {
    show(new QWidget(), {1280, 860});
    page = new GroupScreen(session.get(), record(chatId).toVariantMap(), {});
    auto pushing = nav->push(page);
    Q_UNUSED(pushing);
    settle();
    EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
    settle();
    return page;
  }
  void trigger(const QString& memberId, const QString& entry) {
    auto* button = window->findChild<QToolButton*>("member-menu-" + memberId);
    ASSERT_NE(button, nullptr) << memberId.toStdString();
    bool found = false;
    for (QAction* a : button->findChild<QMenu*>()->actions()) {
      if (a->data().toString() == entry) {
        found = true;
        a->trigger();
      }
    }
    ASSERT_TRUE(found) << entry.toStdString();
    settle();
  }
  void confirm() {
    auto* card = qobject_cast<ui::DialogCard*>(nav->top());
    ASSERT_NE(card, nullptr);
    for (auto* b : card->findChildren<QPushButton*>()) {
      if (b->text() == "确认") {
        b->click();
        settle();
        return;
      }
    }
    FAIL() << "no confirm button";
  }
  int postedControls(const QString& chatId) const {
    int count = 0;
    for (const TestRequest& request : relay.requests()) {
      if (request.method == "POST" && request.path() == "/e2ee/chats/" + chatId + "/controls") ++count;
    }
    return count;
  }
  // Every member device synced and holding the relay's policy.
  void expectAppliedEverywhere(const QString& chatId, const QStringList& users) {
    for (const QString& user : users) {
      await(peers[user].device->sync(), 60000);
      const QJsonObject held = peers[user].device->group(chatId).value("policy").toObject();
      EXPECT_TRUE(samePolicy(held, relay.policy(chatId)))
          << user.toStdString() << ": " << canonicalPolicy(held).toStdString() << " vs "
          << canonicalPolicy(relay.policy(chatId)).toStdString();
    }
  }
  bool memberRowShown(const QString& id) const { return window->findChild<QWidget*>("member-" + id) != nullptr; }

  GroupScreen* page = nullptr;
};

TEST_F(GroupRelayTest, TheOwnerPromotesAndRemovesAMemberFromThePage) {
  addChat("g1", {"me", "peer", "carol"});
  routeRecord("g1");
  // The group comes up with the first message from this account's device.
  await(session->api("/chats/g1/messages", "POST", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", "hello"}}),
        60000);
  expectAppliedEverywhere("g1", {"peer", "carol"});

  openPage("g1");
  const qint64 version = qint64(relay.policy("g1").value("version").toDouble());
  trigger("peer", "设为管理员");
  ASSERT_TRUE(
      waitUntil([&] { return relay.policy("g1").value("roles").toObject().value("peer") == QJsonValue("admin"); }));
  EXPECT_EQ(qint64(relay.policy("g1").value("version").toDouble()), version + 1);
  expectAppliedEverywhere("g1", {"peer", "carol"});
  // The promoted member's own device now lets it do what admins do.
  await(peers["peer"].device->control("g1", "silence", {{"userId", "carol"}, {"until", "2030-01-01T00:00:00Z"}}),
        60000);
  expectAppliedEverywhere("g1", {"carol"});

  trigger("peer", "移出群组");
  confirm();
  ASSERT_TRUE(waitUntil([&] { return !relay.members("g1").contains("peer"); }));
  ASSERT_TRUE(waitUntil([&] { return !memberRowShown("peer"); })) << "the page loads the group again";
  EXPECT_TRUE(memberRowShown("carol"));
  expectAppliedEverywhere("g1", {"carol"});
  EXPECT_FALSE(
      peers["carol"].device->group("g1").value("policy").toObject().value("roles").toObject().contains("peer"));
  // What is written after the removal reaches carol and not the removed member.
  const QJsonObject after =
      await(session->api("/chats/g1/messages", "POST",
                         QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", "without peer"}}),
            60000)
          .value("message")
          .toObject();
  await(peers["carol"].device->sync(), 60000);
  expectNoRefusals();
  try {
    await(peers["peer"].device->sync(), 60000);
  } catch (const ApiException&) {
    // A removed member's device may no longer read the chat at all; either way it learns nothing.
  }
  for (const QString& refusal : relay.refusals()) {
    EXPECT_EQ(refusal, "GET /e2ee/chats/g1: not a member") << "only the removed member is turned away";
  }
  const auto carolCopy =
      await(peers["carol"].store->message(ChatStore::scope(server.url(), "carol"), "g1", after.value("id").toString()));
  ASSERT_TRUE(carolCopy.has_value());
  EXPECT_EQ(carolCopy->value("body"), QJsonValue("without peer"));
  const auto peerCopy =
      await(peers["peer"].store->message(ChatStore::scope(server.url(), "peer"), "g1", after.value("id").toString()));
  EXPECT_FALSE(peerCopy.has_value() && peerCopy->value("decrypted") == QJsonValue(true));
}

// The server's record calls this account an admin, but the signed policy says member: the page offers the
// action, the device refuses to sign it, and the page says why.
TEST_F(GroupRelayTest, AMembersAttemptShowsThePolicyRefusal) {
  addChat("g2", {"peer", "me", "carol"});
  routeRecord("g2", "admin");
  sendFrom("peer", "g2", {{"body", "welcome"}});
  await(session->api("/chats/g2/messages?markRead=false"), 60000);

  openPage("g2");
  const int posted = postedControls("g2");
  trigger("carol", "移出群组");
  confirm();
  ASSERT_TRUE(waitUntil([&] { return toastText() == kGroupPolicyRefusedText; })) << toastText().toStdString();
  EXPECT_EQ(postedControls("g2"), posted) << "nothing signed or posted";
  EXPECT_TRUE(relay.members("g2").contains("carol"));
  EXPECT_TRUE(memberRowShown("carol"));
  expectNoRefusals();
}

}  // namespace
}  // namespace veko::test
