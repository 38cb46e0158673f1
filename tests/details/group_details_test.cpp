// The group page against the loopback server, with member and owner changes going through the
// session's router to the fixture's recorded encryption.
#include "tests/details/details_support.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_text.h"
#include "tests/support/widgets_made.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <functional>

#include "app/core/base/spawn.h"
#include "app/ui/chats/group_details.h"
#include "app/ui/chats/new_group.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/lazy_list.h"

namespace veko::test {
namespace {

class GroupDetailsTest : public DetailsTest {
 protected:
  GroupDetailsTest() { signIn("me"); }

  static QVariantMap groupAs(const QString& role, bool canManage) {
    QVariantMap chat = group();
    chat.insert("ownerId", role == "owner" ? "me" : "ann");
    if (!role.isEmpty()) chat.insert("role", role);
    chat.insert("canManage", canManage);
    chat.insert("members",
                QVariantList{QVariantMap{{"id", "me"}, {"name", "me"}, {"role", role.isEmpty() ? "member" : role}},
                             QVariantMap{{"id", "ann"}, {"name", "Ann"}, {"role", role == "owner" ? "admin" : "owner"}},
                             QVariantMap{{"id", "peer"}, {"name", "Peer"}}});
    return chat;
  }
  void routeGroup(const QVariantMap& chat) {
    server.route("GET", "/chats/g1", TestResponse::json({{"chat", QJsonObject::fromVariantMap(chat)}}));
  }
  GroupScreen* open(const QVariantMap& chat, QSize size = {1280, 860}, bool dark = false) {
    page = push(new GroupScreen(session.get(), chat, {}), size, dark);
    return page;
  }
  GroupScreen* openLoaded(const QVariantMap& chat, QSize size = {1280, 860}, bool dark = false) {
    routeGroup(chat);
    open(chat, size, dark);
    EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
    return page;
  }
  QStringList menuTexts(const QString& memberId) const {
    auto* button = find<QToolButton>("member-menu-" + memberId);
    if (!button) return {};
    QStringList out;
    for (QAction* a : button->findChild<QMenu*>()->actions()) out << a->text();
    return out;
  }
  void trigger(const QString& memberId, const QString& entry) {
    auto* button = find<QToolButton>("member-menu-" + memberId);
    ASSERT_NE(button, nullptr);
    for (QAction* a : button->findChild<QMenu*>()->actions())
      if (a->data().toString() == entry) a->trigger();
    settle();
  }
  QList<FakeCrypto::Call> controls() const {
    QList<FakeCrypto::Call> out;
    for (const auto& made : cryptos)
      for (const auto& c : made->calls)
        if (c.op == "control" || c.op == "settings") out.append(c);
    return out;
  }
  GroupScreen* page = nullptr;
};

TEST_F(GroupDetailsTest, MemberMenusFollowTheRoles) {
  struct Case {
    QString viewer;
    bool canManage;
    QString row;
    QStringList entries;
  };
  const QList<Case> cases{
      {"owner", true, "me", {}},  // the owner's own row
      {"owner", true, "ann", {"取消管理员", "转让群主", "移出群组"}},
      {"owner", true, "peer", {"设为管理员", "转让群主", "移出群组"}},
      {"admin", true, "me", {"取消管理员", "移出群组"}},  // an admin's own row
      {"admin", true, "ann", {}},
      {"admin", true, "peer", {"设为管理员", "移出群组"}},
      {"member", false, "peer", {}},
      {"member", false, "me", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.viewer + " sees " + c.row).toStdString());
    openLoaded(groupAs(c.viewer, c.canManage));
    EXPECT_EQ(menuTexts(c.row), c.entries);
    EXPECT_EQ(find("group-settings-button") != nullptr, c.canManage);
    EXPECT_EQ(find("group-delete") != nullptr, c.viewer == "owner");
    EXPECT_EQ(find("group-leave") != nullptr, c.viewer != "owner");
    window.reset();
  }
}

TEST_F(GroupDetailsTest, RoleAndCountFallBack) {
  QVariantMap opened = groupAs("", false);
  opened.remove("memberCount");
  // The loaded record has neither role, count nor members: the opened rows stay.
  QVariantMap loaded = opened;
  loaded.remove("members");
  routeGroup(loaded);
  open(opened);
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_EQ(page->myRole(), "member");
  EXPECT_EQ(find<QLabel>("group-role")->text(), "我的身份：成员 · 共 3 人");
  EXPECT_EQ(find<QLabel>("group-type")->text(), "基础群组");
  EXPECT_EQ(find<QLabel>("group-permissions")->text(), "成员可邀请：仅管理员 · 成员可发言：仅管理员");
  EXPECT_NE(find("member-peer"), nullptr);
  EXPECT_NE(find("group-leave"), nullptr);
  EXPECT_EQ(find("group-delete"), nullptr);
  EXPECT_EQ(find("group-invite"), nullptr) << "members may not invite here";
  // A member row without a role is the owner when its id is the owner's.
  EXPECT_EQ(find("member-ann")->findChild<QLabel*>("member-role")->text(), "群主");
  // The refresh key loads again.
  const int loads = server.count("GET", "/chats/g1");
  window->activateWindow();
  page->setFocus();
  QTest::keyClick(page, Qt::Key_F5);
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/g1", loads + 1));
}

TEST_F(GroupDetailsTest, MemberAndGroupNamesAreShownAsTypedNeverAsMarkup) {
  QVariantMap chat = groupAs("owner", true);
  chat.insert("name", "<b>群</b>");
  QVariantList members = chat.value("members").toList();
  QVariantMap ann = members[1].toMap();
  ann.insert("name", "<i>Ann</i>");
  members[1] = ann;
  chat.insert("members", members);
  openLoaded(chat);
  auto* title = find<QLabel>("group-details-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  auto* name = find("member-ann")->findChild<QLabel*>("member-name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "<i>Ann</i>");
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  // The removal question names the member as written too.
  trigger("ann", "移出群组");
  ASSERT_NE(dialog(), nullptr);
  QLabel* question = nullptr;
  for (QLabel* label : dialog()->findChildren<QLabel*>())
    if (label->text() == isolatedName("<i>Ann</i>") + " 将无法继续读取本群消息。") question = label;
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->textFormat(), Qt::PlainText);
  dialogButton("取消")->click();
  settle();
}

TEST_F(GroupDetailsTest, MuteWaitsForTheFirstLoadEvenWhenItFails) {
  server.route("GET", "/chats/g1", TestResponse::held());
  open(groupAs("member", false));
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/g1"));
  settle();
  EXPECT_FALSE(find<QCheckBox>("group-mute-switch")->isEnabled());
  server.answerHeld("/chats/g1", TestResponse::json({{"error", "服务器忙"}}, 500));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_EQ(toastText(), "服务器忙");
  EXPECT_TRUE(find<QCheckBox>("group-mute-switch")->isEnabled());
  // The switch moves on the answer.
  server.route("PATCH", "/chats/g1/preferences", TestResponse::held());
  find<QCheckBox>("group-mute-switch")->click();
  ASSERT_TRUE(server.waitForRequest("PATCH", "/chats/g1/preferences"));
  settle();
  EXPECT_FALSE(find<QCheckBox>("group-mute-switch")->isEnabled());
  EXPECT_FALSE(find<QCheckBox>("group-mute-switch")->isChecked());
  server.answerHeld("/chats/g1/preferences", TestResponse::json({{"preferences", QJsonObject{{"muted", true}}}}));
  ASSERT_TRUE(waitUntil([&] { return !page->muting(); }));
  EXPECT_TRUE(find<QCheckBox>("group-mute-switch")->isChecked());
}

TEST_F(GroupDetailsTest, InviteSendsTheFriendsInTickOrder) {
  SessionProbe::friends(*session) = {QJsonObject{{"id", "a"}, {"name", "Amy"}},
                                     QJsonObject{{"id", "bot"}, {"name", "Bot"}, {"isAi", true}, {"aiModel", "m-1"}},
                                     QJsonObject{{"id", "peer"}, {"name", "Peer"}}};
  openLoaded(groupAs("owner", true));
  find<QPushButton>("group-invite")->click();
  settle();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(find("invite-peer"), nullptr) << "already a member";
  auto* ok = find<QPushButton>("invite-confirm");
  EXPECT_FALSE(ok->isEnabled());
  find<QCheckBox>("invite-bot")->click();
  find<QCheckBox>("invite-a")->click();
  EXPECT_TRUE(ok->isEnabled());
  ok->click();
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  ASSERT_EQ(controls().size(), 1);
  EXPECT_EQ(controls()[0].action, "invite");
  EXPECT_EQ(controls()[0].data.value("userIds").toArray(), (QJsonArray{"bot", "a"}));
  EXPECT_EQ(toastText(), "已邀请 0 位好友") << "an answer without added counts none";

  SessionProbe::friends(*session) = {QJsonObject{{"id", "peer"}, {"name", "Peer"}}};
  find<QPushButton>("group-invite")->click();
  settle();
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return toastText() == "没有可邀请的好友，先添加好友再试"; }, 10000));
}

// Friends chose their own names: each invite box reads as the name is written, bounded, and answers to no
// Alt shortcut an "&" in it would otherwise make.
TEST_F(GroupDetailsTest, InviteBoxesShowTheNamesAsWritten) {
  const auto names = hostileNames();
  QList<QJsonObject> friends;
  for (int i = 0; i < names.size(); ++i) friends << QJsonObject{{"id", QString::number(i)}, {"name", names[i].second}};
  SessionProbe::friends(*session) = friends;
  openLoaded(groupAs("owner", true));
  find<QPushButton>("group-invite")->click();
  settle();
  ASSERT_NE(dialog(), nullptr);
  for (int i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].first);
    auto* box = find<QCheckBox>("invite-" + QString::number(i));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(shownButtonText(box->text()), shownName(names[i].second));
    EXPECT_TRUE(QKeySequence::mnemonic(box->text()).isEmpty()) << box->text().toStdString();
  }
}

// An AI friend's row notes its model, a text of the server's: a model of a hundred thousand letters is laid out
// as a name is, not whole in the row.
TEST_F(GroupDetailsTest, AnAiFriendsModelIsLaidOutAsANameIs) {
  const QString model(100000, QChar('m'));
  SessionProbe::friends(*session) = {QJsonObject{{"id", "bot"}, {"name", "Bot"}, {"isAi", true}, {"aiModel", model}}};
  openLoaded(groupAs("owner", true));
  find<QPushButton>("group-invite")->click();
  settle();
  ASSERT_NE(dialog(), nullptr);
  auto* note = find<QLabel>("invite-note-bot");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->text().endsWith(shownName(model))) << note->text().left(80).toStdString();
  EXPECT_LE(note->text().size(), 200);
}

QList<QJsonObject> manyFriends(int count) {
  QList<QJsonObject> people;
  for (int i = 0; i < count; ++i)
    people << QJsonObject{{"id", QStringLiteral("f%1").arg(i)}, {"name", QStringLiteral("Friend %1").arg(i)}};
  return people;
}

// The server lists as many friends as it likes, and both dialogs that tick friends (inviting them, a new
// group) list them all: opening either and going to its last friend makes about the rows in view, counted
// against twenty friends.
TEST_F(GroupDetailsTest, FriendDialogsMakeTheRowsInViewAtAnyLength) {
  struct Dialog {
    const char* name;
    std::function<void(int count)> open;
  };
  const QList<Dialog> dialogs{
      {"invite", [&](int) { find<QPushButton>("group-invite")->click(); }},
      {"new group",
       [&](int count) { spawn(nav->showDialog(new CreateGroupDialog(page, session.get(), manyFriends(count), {}))); }},
  };
  for (const Dialog& d : dialogs) {
    SCOPED_TRACE(d.name);
    const auto madeFor = [&](int count) -> qint64 {
      SessionProbe::friends(*session) = manyFriends(count);
      openLoaded(groupAs("owner", true));
      WidgetsMade made;
      d.open(count);
      settle();
      EXPECT_NE(dialog(), nullptr);
      if (!dialog()) return -1;
      // To the last friend and back, as a reader scrolls.
      for (auto* area : dialog()->findChildren<QAbstractScrollArea*>()) {
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        settle();
        area->verticalScrollBar()->setValue(0);
        settle();
      }
      const qint64 widgets = made.count;
      nav->maybePop();
      settle();
      window.reset();
      page = nullptr;
      return widgets;
    };
    const qint64 few = madeFor(20);
    EXPECT_GT(few, 0);
    for (int count : {2000, 20000}) {
      SCOPED_TRACE(count);
      EXPECT_LT(madeFor(count), few * 3);
    }
  }
}

// A friend far down the list, ticked by the keyboard once scrolled to, keeps the tick while its row is let go
// of and made again, and the invitation names exactly the friends ticked, in tick order.
TEST_F(GroupDetailsTest, AFriendFarDownTheInviteListIsSentOnce) {
  SessionProbe::friends(*session) = manyFriends(2000);
  openLoaded(groupAs("owner", true));
  find<QPushButton>("group-invite")->click();
  settle();
  ASSERT_NE(dialog(), nullptr);
  // The old dialog scrolled its whole content, the lazy list scrolls its rows: either way, to a friend.
  const auto scrollTo = [&](const QString& id) {
    if (auto* list = dialog()->findChild<ui::LazyList*>()) {
      list->scrollToKey(id);
    } else if (auto* box = find<QCheckBox>("invite-" + id)) {
      dialog()->findChild<QScrollArea*>()->ensureWidgetVisible(box);
    }
    settle();
    return find<QCheckBox>("invite-" + id);
  };
  QCheckBox* first = scrollTo("f3");
  ASSERT_NE(first, nullptr);
  first->click();
  QCheckBox* far = scrollTo("f1990");
  ASSERT_NE(far, nullptr);
  far->setFocus(Qt::TabFocusReason);
  QTest::keyClick(far, Qt::Key_Space);
  EXPECT_TRUE(far->isChecked());
  // Back to the top, the far row let go of (the keyboard leaves it for the confirm button), and down again.
  auto* ok = find<QPushButton>("invite-confirm");
  ASSERT_TRUE(ok->isEnabled());
  ok->setFocus(Qt::TabFocusReason);
  QCheckBox* again = scrollTo("f3");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isChecked());
  QCheckBox* farAgain = scrollTo("f1990");
  ASSERT_NE(farAgain, nullptr);
  EXPECT_TRUE(farAgain->isChecked());
  for (const QString& id : {QStringLiteral("f1989"), QStringLiteral("f1991")}) {
    QCheckBox* near = find<QCheckBox>("invite-" + id);
    EXPECT_TRUE(near && !near->isChecked()) << id.toStdString();
  }
  ok->click();
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  ASSERT_EQ(controls().size(), 1);
  EXPECT_EQ(controls()[0].action, "invite");
  EXPECT_EQ(controls()[0].data.value("userIds").toArray(), (QJsonArray{"f3", "f1990"}));
}

TEST_F(GroupDetailsTest, OwnerChangesGoThroughTheRouterAndRefusalsBecomeToasts) {
  openLoaded(groupAs("owner", true));
  trigger("peer", "设为管理员");
  ASSERT_TRUE(waitUntil([&] { return controls().size() == 1; }));
  EXPECT_EQ(controls()[0].action, "role");
  EXPECT_EQ(controls()[0].data, (QJsonObject{{"role", "admin"}, {"userId", "peer"}}));
  settle();
  EXPECT_NE(find("member-peer"), nullptr) << "an answer without a record keeps the page";

  trigger("peer", "移出群组");
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->titleLabel()->text(), "移出成员");
  dialogButton("确认")->click();
  ASSERT_TRUE(waitUntil([&] { return controls().size() == 2; }));
  EXPECT_EQ(controls()[1].action, "remove");
  EXPECT_EQ(controls()[1].data.value("userId").toString(), "peer");
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/g1", 2)) << "the page loads again";

  // A dismissed confirmation sends nothing.
  trigger("ann", "转让群主");
  dialogButton("取消")->click();
  settle();
  EXPECT_EQ(controls().size(), 2);

  crypto().failWith = ApiException("只有群主和管理员可以管理成员");
  trigger("peer", "设为管理员");
  ASSERT_TRUE(waitUntil([&] { return toastText() == "只有群主和管理员可以管理成员"; }));
}

TEST_F(GroupDetailsTest, AccountSwitchShowsTheNoticeAndDropsALateLoad) {
  server.route("GET", "/chats/g1", TestResponse::held());
  open(groupAs("owner", true));
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/g1"));
  signIn("other");
  emit session->changed();
  settle();
  EXPECT_FALSE(page->current());
  EXPECT_TRUE(page->record().isEmpty());
  ASSERT_NE(find("group-switched"), nullptr);
  EXPECT_EQ(find<QLabel>("group-details-title")->text(), "群组");
  EXPECT_EQ(find("member-peer"), nullptr);
  server.answerHeld("/chats/g1", TestResponse::json({{"chat", QJsonObject::fromVariantMap(groupAs("owner", true))}}));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_TRUE(page->record().isEmpty());
  EXPECT_EQ(find("member-peer"), nullptr);
}

// A question still open when another account signs in must not be answered for that account: leaving
// would take the new account out of the group, the others would act with its rights.
TEST_F(GroupDetailsTest, AnAnswerGivenAfterAnAccountSwitchSendsNothing) {
  struct Case {
    const char* name;
    QString role;
    std::function<void()> ask;
    QString answer;  // the dialog button that answers, or the sheet's save button
  };
  const QList<Case> cases{
      {"leave", "member", [&] { find<QPushButton>("group-leave")->click(); }, "确认"},
      {"delete", "owner", [&] { find<QPushButton>("group-delete")->click(); }, "确认"},
      {"remove", "owner", [&] { trigger("peer", "移出群组"); }, "确认"},
      {"transfer", "owner", [&] { trigger("ann", "转让群主"); }, "确认"},
      {"invite", "owner",
       [&] {
         find<QPushButton>("group-invite")->click();
         settle();
         if (auto* box = find<QCheckBox>("invite-a")) box->click();
       },
       "邀请"},
      {"settings", "owner", [&] { find<QToolButton>("group-settings-button")->click(); }, "保存设置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn("me");
    SessionProbe::friends(*session) = {QJsonObject{{"id", "a"}, {"name", "Amy"}}};
    openLoaded(groupAs(c.role, c.role == "owner"));
    const qsizetype requestsBefore = server.requests().size();
    const qsizetype controlsBefore = controls().size();
    c.ask();
    settle();
    QPushButton* answer = dialogButton(c.answer);
    if (!answer) answer = find<QPushButton>("group-settings-save");
    ASSERT_NE(answer, nullptr);
    signIn("other");
    emit session->changed();
    settle();
    ASSERT_NE(find("group-switched"), nullptr);
    answer->click();
    settle(6);
    QTest::qWait(50);
    settle();
    EXPECT_EQ(controls().size(), controlsBefore);
    for (qsizetype i = requestsBefore; i < server.requests().size(); ++i) {
      const TestRequest& request = server.requests().at(i);
      EXPECT_FALSE(request.method != "GET" && request.path().startsWith("/chats/g1"))
          << request.method.toStdString() << " " << request.path().toStdString();
    }
    window.reset();
    page = nullptr;
  }
}

TEST_F(GroupDetailsTest, LeavingClosesThePage) {
  openLoaded(groupAs("member", false));
  find<QPushButton>("group-leave")->click();
  settle();
  ASSERT_NE(dialog(), nullptr);
  dialogButton("确认")->click();
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
  ASSERT_EQ(controls().size(), 1);
  EXPECT_EQ(controls()[0].action, "remove");
  EXPECT_EQ(controls()[0].data.value("userId").toString(), "me");
}

// The page's sections change one at a time: a notice or a mute that changes nothing a section shows
// keeps the keyboard on its button and its menu open, and a changed member remakes only the list.
TEST_F(GroupDetailsTest, OnlyTheSectionWhoseFactsChangedIsMadeAgain) {
  QVariantMap owner = groupAs("owner", true);
  openLoaded(owner);
  window->activateWindow();
  auto* invite = find<QPushButton>("group-invite");
  auto* summary = find<QWidget>("group-summary");
  auto* menuButton = find<QToolButton>("member-menu-ann");
  ASSERT_TRUE(invite && summary && menuButton);
  invite->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == invite; }));
  const auto standing = [&] {
    return find<QPushButton>("group-invite") == invite && find<QWidget>("group-summary") == summary &&
           QApplication::focusWidget() == invite;
  };

  for (int i = 0; i < 5; ++i) emit session->changed();
  settle();
  EXPECT_TRUE(standing());
  EXPECT_EQ(find<QToolButton>("member-menu-ann"), menuButton);

  // Muting moves the switch in place; nothing else is made again.
  server.route("PATCH", "/chats/g1/preferences", TestResponse::json({{"preferences", QJsonObject{{"muted", true}}}}));
  auto muting = page->setMuted(true);
  await(muting);
  settle();
  EXPECT_TRUE(find<QCheckBox>("group-mute-switch")->isChecked());
  EXPECT_TRUE(standing());
  EXPECT_EQ(find<QToolButton>("member-menu-ann"), menuButton);

  // A member's menu stays open while the page takes an answer that changes none of the members.
  menuButton->findChild<QMenu*>()->popup(menuButton->mapToGlobal(QPoint(0, menuButton->height())));
  ASSERT_TRUE(waitUntil([&] { return menuButton->findChild<QMenu*>()->isVisible(); }));
  owner.insert("muted", true);
  page->apply(owner);
  settle();
  EXPECT_EQ(find<QToolButton>("member-menu-ann"), menuButton);
  EXPECT_TRUE(menuButton->findChild<QMenu*>()->isVisible());
  menuButton->findChild<QMenu*>()->close();
  settle();

  // Peer becomes an admin: the list shows it, the sections above stay as they were.
  QVariantList members = owner.value("members").toList();
  QVariantMap peer = members[2].toMap();
  peer.insert("role", "admin");
  members[2] = peer;
  owner.insert("members", members);
  invite->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == invite; }));
  page->apply(owner);
  settle();
  EXPECT_TRUE(standing());
  auto* peerRow = find<QWidget>("member-peer");
  ASSERT_NE(peerRow, nullptr);
  EXPECT_EQ(peerRow->findChild<QLabel*>("member-role")->text(), "管理员");
  EXPECT_EQ(menuTexts("peer"), (QStringList{"取消管理员", "转让群主", "移出群组"}));
}

// Another member's change leaves a member's row as it was, and the mute switch a save disables
// meanwhile has the keyboard again once the answer is in.
TEST_F(GroupDetailsTest, TheControlWithTheKeyboardStaysThroughAMemberChangeOrAMute) {
  QVariantMap owner = groupAs("owner", true);
  openLoaded(owner);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  server.route("PATCH", "/chats/g1/preferences", TestResponse::json({{"preferences", QJsonObject{{"muted", true}}}}));
  const struct {
    const char* control;
    std::function<void()> change;
  } cases[] = {
      {"member-menu-ann",
       [&] {
         QVariantList members = owner.value("members").toList();
         QVariantMap peer = members[2].toMap();
         peer.insert("role", "admin");
         members[2] = peer;
         owner.insert("members", members);
         page->apply(owner);
       }},
      {"group-mute-switch",
       [&] {
         auto muting = page->setMuted(true);
         await(muting);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    QPointer<QWidget> control = find(c.control);
    ASSERT_TRUE(control);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return control->hasFocus(); }));
    c.change();
    settle();
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->hasFocus());
  }
  EXPECT_EQ(find<QWidget>("member-peer")->findChild<QLabel*>("member-role")->text(), "管理员");
  EXPECT_TRUE(find<QCheckBox>("group-mute-switch")->isChecked());
}

TEST_F(GroupDetailsTest, Pictures) {
  for (bool dark : {false, true}) {
    for (const QString& language : {QString("zh"), QString("en")}) {
      setCurrentLanguage(language);
      const QString suffix = QStringLiteral("%1_%2").arg(language, dark ? "dark" : "light");
      QVariantMap owner = groupAs("owner", true);
      owner.insert("publisher",
                   QVariantMap{{"id", "pub1"}, {"accountNumber", "8001"}, {"canPost", true}, {"managerId", "peer"}});
      owner.insert("typeLabel", "高级群组＋");
      owner.insert("permissions", QVariantMap{{"invite", true}, {"post", false}});
      openLoaded(owner, {1280, 860}, dark);
      picture("group_owner_" + suffix);
      window.reset();
      openLoaded(groupAs("member", false), {1280, 860}, dark);
      picture("group_member_" + suffix);
      window.reset();
    }
  }
}

// The group page makes the rows of its first members: two thousand or twenty thousand members cost about
// what twenty do, and the rest are reached through the full member list.
// A role change, an owner transfer or new settings answer with the group as it stood then: a reload asked after it
// brings the newer group, and the older answer arriving last must not put the older group back.
TEST_F(GroupDetailsTest, AnActionsAnswerAfterANewerReloadKeepsTheNewerGroup) {
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const QList<Case> cases{
      {"role", [&] { trigger("peer", "设为管理员"); }},
      {"owner",
       [&] {
         trigger("ann", "转让群主");
         ASSERT_NE(dialogButton("确认"), nullptr);
         dialogButton("确认")->click();
       }},
      {"settings",
       [&] {
         find<QToolButton>("group-settings-button")->click();
         settle();
         ASSERT_NE(find<QPushButton>("group-settings-save"), nullptr);
         find<QPushButton>("group-settings-save")->click();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVariantMap older = groupAs("owner", true);
    openLoaded(older);
    session->crypto();  // made on first use; the test holds its answers
    const qsizetype before = controls().size();
    crypto().holdControls = true;
    older.insert("name", "Older");
    crypto().controlReply = QJsonObject{{"chat", QJsonObject::fromVariantMap(older)}};
    c.act();
    ASSERT_TRUE(waitUntil([&] { return controls().size() == before + 1; }));
    QVariantMap newer = groupAs("owner", true);
    newer.insert("name", "Newer");
    routeGroup(newer);
    auto reloading = page->load();
    await(reloading);
    ASSERT_EQ(page->record().value("name").toString(), "Newer");
    // The action refreshes the session's lists once its answer is in.
    const int lists = server.count("GET", "/chats");
    crypto().holdControls = false;
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/chats") > lists; }));
    QTest::qWait(50);
    settle();
    EXPECT_EQ(page->record().value("name").toString(), "Newer");
    crypto().controlReply.reset();
    window.reset();
    page = nullptr;
  }
}

// The mute switch's answer is an action's answer too: given after a newer reload of the group, it leaves the
// newer group's state standing, as a role change's does.
TEST_F(GroupDetailsTest, AMutesAnswerAfterANewerReloadKeepsTheNewerGroup) {
  openLoaded(groupAs("member", false));
  server.route("PATCH", "/chats/g1/preferences", TestResponse::held());
  find<QCheckBox>("group-mute-switch")->click();
  ASSERT_TRUE(server.waitForRequest("PATCH", "/chats/g1/preferences"));
  QVariantMap newer = groupAs("member", false);
  newer.insert("name", "Newer");
  newer.insert("muted", false);
  routeGroup(newer);
  auto reloading = page->load();
  await(reloading);
  ASSERT_EQ(page->record().value("name").toString(), "Newer");
  server.answerHeld("/chats/g1/preferences", TestResponse::json({{"preferences", QJsonObject{{"muted", true}}}}));
  ASSERT_TRUE(waitUntil([&] { return !page->muting(); }));
  settle();
  EXPECT_EQ(page->record().value("muted"), QVariant(false));
  EXPECT_FALSE(find<QCheckBox>("group-mute-switch")->isChecked());
}

TEST_F(GroupDetailsTest, ThePageMakesRowsForItsFirstMembers) {
  const auto widgetsFor = [&](int count) {
    QVariantMap chat = groupAs("owner", true);
    QVariantList members;
    for (int i = 0; i < count; ++i)
      members.append(QVariantMap{{"id", QStringLiteral("u%1").arg(i)}, {"name", QStringLiteral("U %1").arg(i)}});
    chat.insert("members", members);
    openLoaded(chat);
    settle();
    const bool more = find<QWidget>("group-members-more") != nullptr;
    EXPECT_EQ(more, count > GroupScreen::kShownMembers);
    return page->findChildren<QWidget*>().size();
  };
  const qsizetype few = widgetsFor(20);
  for (int count : {2000, 20000}) {
    SCOPED_TRACE(count);
    EXPECT_LT(widgetsFor(count), few * 10);
  }
}

}  // namespace
}  // namespace veko::test
