// The members page with real encryption: owner, admin and member each on a whole session over the relay.
// The page's member menu goes through the session's router to the device's signed group controls, the
// relay takes them only when the group's policy allows, and the other devices apply them.
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/community/community_service.h"
#include "app/ui/community/community_members_screen.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "tests/support/community_index.h"
#include "tests/support/community_join.h"
#include "tests/support/community_members.h"
#include "tests/support/relay_sessions.h"

namespace veko::test {
namespace {

class CommunityMembersOverTheRelay : public ::testing::Test {
 protected:
  TestServer server;
  ManualClock clock;
  RelaySessions world{server, clock};
  std::unique_ptr<CommunityIndex> index;
  std::unique_ptr<CommunityJoin> join;
  std::unique_ptr<CommunityMembers> members;
  std::unique_ptr<QWidget> window;
  ui::Navigator* nav = nullptr;
  const QStringList names{"owner", "admin", "member"};

  void SetUp() override {
    ui::Motion::setReduced(true);
    for (const QString& name : names) world.addSession(name);
    const QJsonObject roles{{"owner", "owner"}, {"admin", "admin"}, {"member", "member"}};
    world.addChat("g1", names,
                  QJsonObject{{"version", 1}, {"owner", "owner"}, {"invite", false}, {"post", true}, {"roles", roles}});
    index = std::make_unique<CommunityIndex>(world.relay, [this] { return world.serverRows("g1"); });
    join = std::make_unique<CommunityJoin>(world.relay, *index);
    members = std::make_unique<CommunityMembers>(world.relay, *index, *join);
  }
  void TearDown() override {
    window.reset();
    ui::Motion::setReduced(false);
  }

  std::shared_ptr<CommunityService> service(const QString& name) {
    return std::make_shared<CommunityService>(world.sessionOf(name).shared_from_this(), "g1");
  }
  // The page as `name` opens it, with the rights the group's record gives that account.
  CommunityMembersScreen* open(const QString& name) {
    const QString role = world.relay.policy("g1").value("roles").toObject().value(name).toString();
    window = std::make_unique<QWidget>();
    ui::applyTheme(window.get(), ui::buildVekoTheme(false, true));
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new ui::Navigator(window.get());
    layout->addWidget(nav);
    auto* screen = new CommunityMembersScreen(
        service(name), QVariantMap{{"canManage", role == "owner" || role == "admin"}, {"role", role}}, {});
    nav->setHome(screen);
    ui::SnackBarHost::install(window.get());
    window->resize(1280, 860);
    window->show();
    EXPECT_TRUE(RelaySessions::waitUntil([&] { return !screen->loading() && !screen->rows().isEmpty(); }, 60000));
    return screen;
  }
  QJsonObject rowOf(CommunityMembersScreen* screen, const QString& id) {
    for (const QJsonObject& row : screen->rows()) {
      if (row.value("id") == QJsonValue(id)) return row;
    }
    return {};
  }
  ui::DialogCard* dialog() {
    ui::DialogCard* card = nullptr;
    RelaySessions::waitUntil([&] { return (card = qobject_cast<ui::DialogCard*>(nav->top())) != nullptr; });
    return card;
  }
  static QPushButton* button(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  QString toastText() {
    auto* host = ui::SnackBarHost::of(window.get());
    return host ? host->currentText() : QString();
  }
  void dismissToast() {
    auto* host = ui::SnackBarHost::of(window.get());
    while (host && !host->currentText().isEmpty()) host->dismissCurrent();
  }
  // Runs a member action from the page, answering its dialog with the button of that text (none: no dialog).
  void act(CommunityMembersScreen* screen, const QString& id, const QString& action, const QString& answer = {}) {
    auto acting = screen->act(rowOf(screen, id), action);
    if (!answer.isEmpty()) {
      ui::DialogCard* card = dialog();
      ASSERT_NE(card, nullptr);
      QPushButton* chosen = button(card, answer);
      ASSERT_NE(chosen, nullptr) << answer.toStdString();
      chosen->click();
    }
    await(acting, 60000);
  }
  QJsonObject announce(const QString& name, const QString& title) {
    const QJsonObject input{{"kind", "announcement"},
                            {"title", title},
                            {"body", ""},
                            {"options", QJsonArray()},
                            {"metadata", QJsonObject{{"departmentId", QJsonValue()}}}};
    return await(service(name)->publish(input), 60000).value("item").toObject();
  }
  // A record as `name`'s device reads it, with the role its sender held there.
  QJsonObject read(const QString& name, const QString& id, QString* senderRole = nullptr) {
    auto community = service(name);
    const QJsonObject reply = await(community->call("/records?kind=announcement"), 60000);
    for (const QJsonObject& row : community->withContent(reply, "items")) {
      if (row.value("id") != QJsonValue(id)) continue;
      for (const QJsonValue& message : reply.value("messages").toArray()) {
        if (senderRole && message.toObject().value("id") == row.value("messageId"))
          *senderRole = message.toObject().value("senderRole").toString();
      }
      return row;
    }
    return {};
  }
  QStringList auditActions() {
    QStringList out;
    for (const QJsonObject& entry : join->audit("g1")) out << entry.value("action").toString();
    return out;
  }
};

TEST_F(CommunityMembersOverTheRelay, TheMenusFollowTheRolesAndTheAdminSilencesAMemberForTenMinutes) {
  auto* owners = open("owner");
  const QStringList five{"member", "owner", "silence", "unsilence", "remove"};
  EXPECT_EQ(owners->menuFor(rowOf(owners, "admin")), five);
  EXPECT_EQ(owners->menuFor(rowOf(owners, "member")),
            (QStringList{"admin", "owner", "silence", "unsilence", "remove"}));
  EXPECT_FALSE(owners->hasMenu(rowOf(owners, "owner")));

  auto* admins = open("admin");
  EXPECT_FALSE(admins->hasMenu(rowOf(admins, "owner")));
  EXPECT_FALSE(admins->hasMenu(rowOf(admins, "admin")));
  EXPECT_EQ(admins->menuFor(rowOf(admins, "member")), (QStringList{"silence", "unsilence", "remove"}));

  act(admins, "member", "silence", "禁言 10分钟");
  EXPECT_EQ(toastText(), "已设置成员禁言");
  const QJsonObject silenced = world.relay.policy("g1").value("silenced").toObject();
  EXPECT_EQ(silenced.value("member"), QJsonValue(clock.now().toUTC().addSecs(600).toString(Qt::ISODateWithMs)));
  dismissToast();
  act(admins, "member", "unsilence");
  EXPECT_EQ(toastText(), "已解除成员禁言");
  EXPECT_FALSE(world.relay.policy("g1").value("silenced").toObject().contains("member"));

  // The admin may not silence the owner: the device's own policy check refuses before anything is sent.
  dismissToast();
  const qint64 version = qint64(world.relay.policy("g1").value("version").toDouble());
  act(admins, "owner", "silence", "禁言 1小时");
  EXPECT_EQ(toastText(), "加密群管理权限验证失败");
  EXPECT_EQ(qint64(world.relay.policy("g1").value("version").toDouble()), version);
  EXPECT_EQ(auditActions(), (QStringList{"group-silence", "group-silence"}));
  EXPECT_EQ(join->audit("g1").first().value("actor").toObject().value("id"), QJsonValue("admin"));
}

TEST_F(CommunityMembersOverTheRelay, TheOwnerHandsOverAndTheRemovedMemberReadsNothingNew) {
  auto* owners = open("owner");
  act(owners, "admin", "owner", "确认");
  EXPECT_EQ(world.relay.policy("g1").value("owner"), QJsonValue("admin"));
  // The page reloaded: the new owner's row says so, and the former owner is an admin.
  EXPECT_EQ(rowOf(owners, "admin").value("role"), QJsonValue("owner"));
  EXPECT_EQ(rowOf(owners, "owner").value("role"), QJsonValue("admin"));

  // Every device applied the hand-over: what the former owner says now comes from an admin.
  const QString after = announce("owner", "After").value("id").toString();
  for (const QString& reader : names) {
    SCOPED_TRACE(reader.toStdString());
    QString role;
    EXPECT_EQ(read(reader, after, &role).value("content").toObject().value("title"), QJsonValue("After"));
    EXPECT_EQ(role, "admin");
  }

  // The new owner removes the member; the member's device reads nothing said after it.
  auto* newOwners = open("admin");
  act(newOwners, "member", "remove", "确认");
  EXPECT_FALSE(world.relay.members("g1").contains("member"));
  EXPECT_TRUE(rowOf(newOwners, "member").isEmpty());
  const QString next = announce("admin", "Next").value("id").toString();
  EXPECT_EQ(read("owner", next).value("content").toObject().value("title"), QJsonValue("Next"));
  // Even a server that goes on listing the member hands it only what it cannot open.
  world.relay.setMembers("g1", world.relay.members("g1") + QStringList{"member"});
  const QJsonObject unread = read("member", next);
  ASSERT_FALSE(unread.isEmpty());
  EXPECT_TRUE(unread.value("content").isNull());
  EXPECT_EQ(auditActions(), (QStringList{"group-remove", "group-owner"}));
}

}  // namespace
}  // namespace veko::test
