// The members page of a group over a real session on the loopback server: what each viewer may do to
// whom, the search and paging, batch selection with its assignment, the nickname, and the member
// controls reaching the recorded chat encryption.
#include "tests/community_ui/community_ui_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>

#include "app/ui/community/community_members_screen.h"
#include "app/ui/community/community_page.h"
#include "app/ui/community/community_paged_list.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "tests/support/keyboard_sweep.h"

namespace veko::test {
namespace {

class CommunityMembersTest : public CommunityScreensTest {
 protected:
  CommunityMembersTest() {
    server.route("GET", "/chats/g1/community/members", [this](const TestRequest& request) {
      const QUrlQuery query(request.query());
      if (failMembers) return TestResponse::json({{"error", "成员暂不可用"}}, 503);
      return TestResponse::json(memberPages.value(query.queryItemValue("after", QUrl::FullyDecoded),
                                                  QJsonObject{{"items", QJsonArray()}, {"hasMore", false}}));
    });
    server.route("POST", "/chats/g1/community/assignments", TestResponse::json({}));
    server.route("PATCH", "/chats/g1/community/profile", TestResponse::json({}));
  }

  static QJsonObject member(const QString& id, const QString& role, QJsonObject extra = {}) {
    QJsonObject row{{"id", id}, {"name", "Name " + id}, {"nickname", ""}, {"role", role}};
    for (auto it = extra.begin(); it != extra.end(); ++it) row.insert(it.key(), it.value());
    return row;
  }
  void setMembers(const QList<QJsonObject>& rows, const QString& after = QString(), bool hasMore = false,
                  QJsonValue next = {}) {
    QJsonArray items;
    for (const QJsonObject& row : rows) items.append(row);
    memberPages.insert(after, QJsonObject{{"items", items}, {"hasMore", hasMore}, {"nextAfter", next}});
  }
  CommunityMembersScreen* open(const QVariantMap& rights, const QList<QJsonObject>& departments = {},
                               bool dark = false) {
    auto* screen = new CommunityMembersScreen(service(), rights, departments);
    show(screen, dark);
    EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
    settle();
    return screen;
  }
  static QVariantMap ownerRights() { return {{"canManage", true}, {"role", "owner"}}; }
  static QVariantMap adminRights() { return {{"canManage", true}, {"role", "admin"}}; }

  QList<FakeCrypto::Call> controls() const {
    QList<FakeCrypto::Call> out;
    if (cryptos.isEmpty()) return out;
    for (const FakeCrypto::Call& call : cryptos.last()->calls) {
      if (call.op == "control") out << call;
    }
    return out;
  }
  // Done with the message shown, so the next one can be read.
  void dismissToast() {
    auto* host = ui::SnackBarHost::of(window.get());
    while (host && !host->currentText().isEmpty()) host->dismissCurrent();
  }
  ui::DialogCard* dialog() {
    ui::DialogCard* card = nullptr;
    waitUntil([&] { return (card = qobject_cast<ui::DialogCard*>(nav->top())) != nullptr; });
    return card;
  }
  static QPushButton* button(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  QWidget* rowOf(CommunityMembersScreen* screen, const QString& id) {
    for (int i = 0; i < screen->rows().size(); ++i) {
      if (screen->rows().at(i).value("id") == QJsonValue(id))
        return screen->list()->list()->rowWidget(QString::number(i));
    }
    return nullptr;
  }

  QMap<QString, QJsonObject> memberPages;
  bool failMembers = false;
};

TEST_F(CommunityMembersTest, EachViewerGetsTheMenuEntriesItsRoleAllows) {
  // u1 is signed in: its own row never has a menu, nor has the owner's.
  const QList<QJsonObject> rows{member("o", "owner"), member("a", "admin"), member("m", "member"),
                                member("u1", "admin")};
  setMembers(rows);
  const QStringList all{"silence", "unsilence", "remove"};
  struct Case {
    const char* name;
    QVariantMap rights;
    QList<QStringList> menus;  // per row; an empty list with a button is "{}"
    QList<bool> buttons;
  };
  const QList<Case> cases{
      {"owner",
       ownerRights(),
       {{}, QStringList{"member", "owner"} + all, QStringList{"admin", "owner"} + all, {}},
       {false, true, true, false}},
      {"admin", adminRights(), {{}, {}, all, {}}, {false, true, true, false}},
      {"member", {{"canManage", false}, {"role", "owner"}}, {{}, {}, {}, {}}, {false, false, false, false}},
      // A rights map without a role is no owner's.
      {"no role", {{"canManage", true}}, {{}, {}, all, {}}, {false, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* screen = open(c.rights);
    ASSERT_EQ(screen->rows().size(), 4);
    for (int i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows.at(i).value("id").toString().toStdString());
      EXPECT_EQ(screen->menuFor(rows.at(i)), c.menus.at(i));
      QWidget* row = rowOf(screen, rows.at(i).value("id").toString());
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->findChild<QToolButton*>("community-member-menu")->isVisibleTo(row), c.buttons.at(i));
    }
    EXPECT_EQ(screen->selectButton() != nullptr, c.rights.value("canManage").toBool());
    EXPECT_EQ(screen->assignButton() != nullptr, c.rights.value("canManage").toBool());
  }
  auto* screen = qobject_cast<CommunityMembersScreen*>(nav->top());
  EXPECT_EQ(screen->menuLabel(rows.at(1), "member"), "取消管理员");
  EXPECT_EQ(screen->menuLabel(rows.at(2), "admin"), "设为管理员");
}

TEST_F(CommunityMembersTest, TitlesAndSubtitlesNameTheNicknameRoleDepartmentAndLeader) {
  const QList<QJsonObject> departments{
      QJsonObject{{"id", "d1"}, {"content", QJsonObject{{"title", "Sales"}}}},
      QJsonObject{{"id", "d2"}, {"content", QJsonValue()}},
  };
  const QList<QJsonObject> rows{
      member("o", "owner", {{"nickname", "Boss"}}),
      member("a", "admin", {{"departmentId", "d2"}}),
      member("m", "member", {{"departmentId", "d1"}, {"departmentRole", "leader"}}),
      member("x", "member", {{"departmentId", "gone"}}),
      member("y", "guest", {{"departmentId", QJsonValue()}}),
  };
  setMembers(rows);
  auto* screen = open(ownerRights(), departments);
  QStringList titles, subtitles;
  for (auto* label : screen->findChildren<QLabel*>("community-member-title")) titles << label->text();
  for (auto* label : screen->findChildren<QLabel*>("community-member-subtitle")) subtitles << label->text();
  EXPECT_EQ(titles, (QStringList{"Boss", "Name a", "Name m", "Name x", "Name y"}));
  EXPECT_EQ(subtitles, (QStringList{"群主", "管理员 · 加密部门", "成员 · " + isolatedName("Sales") + " · 负责人",
                                    "成员", "成员"}));
  EXPECT_EQ(screen->list()->noteLabel()->text(), "已经看完了");
}

TEST_F(CommunityMembersTest, TheSearchIsSentWholeAndPagesFollowTheCursor) {
  setMembers({member("a", "member")}, QString(), true, "a");
  setMembers({member("b", "member")}, "a", true);
  auto* screen = open(ownerRights());
  // An empty search still names the parameter.
  EXPECT_EQ(server.last("GET", "/chats/g1/community/members")->query(), "search=");
  EXPECT_EQ(screen->list()->footerButton()->text(), "加载更多");

  // The next page goes after the cursor; more without a cursor ends the paging.
  screen->list()->footerButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->rows().size() == 2; }));
  EXPECT_EQ(QUrlQuery(server.last("GET", "/chats/g1/community/members")->query()).queryItemValue("after"), "a");
  EXPECT_FALSE(screen->hasMore());
  EXPECT_FALSE(screen->list()->footerButton()->isVisible());
  EXPECT_EQ(screen->list()->noteLabel()->text(), "已经看完了");

  // What is typed reaches the server as typed, "&", "+" and "#" included, and starts from the first page.
  memberPages.clear();
  screen->searchField()->setText("  a&b+c#d ");
  screen->searchButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->rows().isEmpty(); }));
  const QUrlQuery sent(server.last("GET", "/chats/g1/community/members")->query());
  EXPECT_EQ(sent.queryItemValue("search", QUrl::FullyDecoded), "a&b+c#d");
  EXPECT_FALSE(sent.hasQueryItem("after"));
  EXPECT_EQ(screen->list()->noteLabel()->text(), "没有找到成员");

  // A failed load shows its text in the header and keeps the rows.
  setMembers({member("a", "member")});
  QTest::keyClick(screen->searchField(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->rows().size() == 1; }));
  failMembers = true;
  screen->searchButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(screen->errorLabel()->text(), "成员暂不可用");
  EXPECT_TRUE(screen->errorLabel()->isVisible());
  EXPECT_EQ(screen->rows().size(), 1);
}

TEST_F(CommunityMembersTest, SelectionStopsAtAHundredAndTheBatchGoesToADepartment) {
  QList<QJsonObject> rows;
  for (int i = 0; i < 101; ++i) rows << member(QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), "member");
  setMembers(rows);
  const QList<QJsonObject> departments{QJsonObject{{"id", "d1"}, {"content", QJsonObject{{"title", "Sales"}}}}};
  auto* screen = open(adminRights(), departments);
  EXPECT_FALSE(screen->assignButton()->isEnabled());

  // A plain tap selects nothing until something is selected; a hold does, and then taps do too.
  QWidget* first = rowOf(screen, "m000");
  ASSERT_NE(first, nullptr);
  QTest::mouseClick(first, Qt::LeftButton, {}, QPoint(40, 20));
  settle();
  EXPECT_TRUE(screen->selected().isEmpty());
  QTest::mousePress(first, Qt::LeftButton, {}, QPoint(40, 20));
  // Held until the hold has taken: a fixed hold longer than the row's a busy machine can outlast, the
  // row's timer not yet run, and the release then reads as a tap.
  ASSERT_TRUE(waitUntil([&] { return screen->selected() == QStringList{"m000"}; }));
  QTest::mouseRelease(first, Qt::LeftButton, {}, QPoint(40, 20));
  settle();
  EXPECT_EQ(screen->selected(), QStringList{"m000"});
  QWidget* second = rowOf(screen, "m001");
  QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(40, 20));
  settle();
  EXPECT_EQ(screen->selected(), (QStringList{"m000", "m001"}));
  // Space is the keyboard's hold.
  second->setFocus();
  QTest::keyClick(second, Qt::Key_Space);
  settle();
  EXPECT_EQ(screen->selected(), QStringList{"m000"});
  EXPECT_TRUE(second->hasFocus());

  // The selection mode shows check boxes bound to the selection; the 101st member is refused.
  screen->selectButton()->click();
  settle();
  EXPECT_TRUE(first->findChild<QCheckBox*>("community-member-check")->isChecked());
  for (int i = 1; i < 100; ++i) screen->toggle(rows.at(i).value("id").toString());
  EXPECT_EQ(screen->selected().size(), 100);
  EXPECT_EQ(screen->assignButton()->text(), "分配部门 (100)");
  screen->toggle("m100");
  EXPECT_EQ(toastText(), "每批最多100人");
  EXPECT_EQ(screen->selected().size(), 100);
  // Taking one out makes room; selection order is kept.
  screen->toggle("m050");
  screen->toggle("m100");
  EXPECT_EQ(screen->selected().size(), 100);
  EXPECT_EQ(screen->selected().last(), "m100");
  picture("community-members-selection");

  // The department with its leader switch, then back to no department with the switch still on.
  for (const bool takeOut : {false, true}) {
    SCOPED_TRACE(takeOut ? "out of the department" : "into Sales");
    if (screen->selected().isEmpty()) screen->toggle("m000");
    const QStringList chosen = screen->selected();
    auto assigning = screen->assign();
    ui::DialogCard* card = dialog();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("分配 %1 位成员").arg(chosen.size()));
    auto* department = card->findChild<QComboBox*>("members-assign-department");
    auto* leader = card->findChild<QCheckBox*>("members-assign-leader");
    EXPECT_EQ(department->itemText(0), "移出部门");
    EXPECT_FALSE(leader->isEnabled());
    department->setCurrentIndex(1);
    ASSERT_TRUE(leader->isEnabled());
    leader->setChecked(true);
    if (takeOut) department->setCurrentIndex(0);
    if (!takeOut) picture("community-members-assign");
    button(card, "确定")->click();
    await(assigning);
    const QJsonObject body = server.last("POST", "/chats/g1/community/assignments")->json();
    QJsonArray ids;
    for (const QString& id : chosen) ids.append(id);
    EXPECT_EQ(body.value("userIds"), ids);
    EXPECT_EQ(body.value("departmentId"), takeOut ? QJsonValue() : QJsonValue("d1"));
    EXPECT_EQ(body.value("role"), takeOut ? "member" : "leader");
    // The selection is cleared; selection mode stays.
    EXPECT_TRUE(screen->selected().isEmpty());
    EXPECT_TRUE(screen->selecting());
  }
  // Turning selection mode off clears the selection.
  screen->toggle("m003");
  screen->selectButton()->click();
  EXPECT_FALSE(screen->selecting());
  EXPECT_TRUE(screen->selected().isEmpty());
  EXPECT_EQ(server.count("POST", "/chats/g1/community/assignments"), 2);
}

// A member's row is one control to a screen reader as to the mouse and the keyboard: it reads as what it is (not
// a container of its texts), shows the keyboard on it, and a screen reader's press selects as Space does.
TEST_F(CommunityMembersTest, ARowIsAControlAScreenReaderPressesAndItsFocusShows) {
  setMembers({member("m1", "member"), member("m2", "member")});
  auto* screen = open(adminRights());
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QWidget* row = rowOf(screen, "m2");
  ASSERT_NE(row, nullptr);
  const AccessibleStop stop = accessibleStop(row);
  EXPECT_FALSE(containerRole(stop.role)) << describe(stop).toStdString();
  EXPECT_EQ(pressableFault(row, stop).toStdString(), "");
  row->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(QApplication::focusWidget(), row);
  EXPECT_EQ(focusSeen(window.get(), row, false).toStdString(), "");
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(rowOf(screen, "m2"));
  QAccessibleActionInterface* actions = read ? read->actionInterface() : nullptr;
  ASSERT_TRUE(actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  actions->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(screen->selected(), QStringList{"m2"});
}

// A member the server lists with no id, or an empty one, is not listed: its controls would act on the members'
// own path ("/members/"), and a batch would send an empty id. The members around it stand.
TEST_F(CommunityMembersTest, AMemberNamingNoIdIsNotListed) {
  QJsonObject nameless = member("x", "member");
  nameless.remove("id");
  setMembers({member("", "member"), member("m", "member"), nameless, member("n", "member")});
  auto* screen = open(ownerRights());
  QStringList ids;
  for (const QJsonObject& row : screen->rows()) ids << row.value("id").toString();
  EXPECT_EQ(ids, (QStringList{"m", "n"}));
}

// A group of any number of departments: each member's row names its department in one look-up, and a change of
// the selection mode goes over the rows made, not over every member listed. Every member is in the last
// department, which a search of the list would reach last.
TEST_F(CommunityMembersTest, ARowCostsWhatItShowsHoweverManyDepartmentsAndMembers) {
  for (const int count : {20, 2000, 20000}) {
    SCOPED_TRACE(count);
    QList<QJsonObject> departments, rows;
    for (int i = 0; i < count; ++i) {
      departments << QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                                 {"content", QJsonObject{{"title", QStringLiteral("Team %1").arg(i)}}}};
      rows << member(QStringLiteral("m%1").arg(i), "member", {{"departmentId", QStringLiteral("d%1").arg(count - 1)}});
    }
    setMembers(rows);
    auto* screen = open(ownerRights(), departments);
    ui::LazyList* list = screen->list()->list();
    const qint64 made = list->rowsMade();
    ASSERT_GT(made, 0);
    EXPECT_LT(made, 100);
    EXPECT_LE(screen->departmentsLookedAt(), made);
    auto* subtitle = screen->findChild<QLabel*>("community-member-subtitle");
    ASSERT_NE(subtitle, nullptr);
    EXPECT_EQ(subtitle->text(), "成员 · " + isolatedName(QStringLiteral("Team %1").arg(count - 1)));

    const qint64 asked = list->rowsAskedFor();
    screen->setSelecting(true);
    screen->setSelecting(false);
    settle();
    EXPECT_LE(list->rowsAskedFor() - asked, 4 * qint64(list->builtCount()) + 8);
  }
}

// The two choosers of a department (a batch's department, a record's scope) make a name for a row shown: neither
// the box's width nor its list's layout measures every name, and no name is elided ahead of being shown. Opening
// the list reads each name once more, for the width Qt gives a list drawn over the box: that pass is Qt's own.
TEST_F(CommunityMembersTest, DepartmentChoosersMakeTheNamesOfTheRowsInView) {
  for (const int count : {20, 2000, 20000}) {
    SCOPED_TRACE(count);
    QList<QJsonObject> departments;
    for (int i = 0; i < count; ++i) {
      departments << QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                                 {"content", QJsonObject{{"title", QStringLiteral("Team %1").arg(i)}}}};
    }
    const auto check = [&](QComboBox* box) {
      auto* choices = dynamic_cast<DepartmentChoices*>(box->model());
      ASSERT_NE(choices, nullptr);
      ASSERT_EQ(box->count(), count + 1);
      const qint64 rowsInView = box->maxVisibleItems() + 2;
      EXPECT_LE(choices->namesShown(), 2 * rowsInView);
      box->showPopup();
      settle();
      box->hidePopup();
      settle();
      EXPECT_LE(choices->namesShown(), count + 5 * rowsInView);
    };

    setMembers({member("m1", "member")});
    auto* screen = open(ownerRights(), departments);
    screen->toggle("m1");
    auto assigning = screen->assign();
    ui::DialogCard* card = dialog();
    ASSERT_NE(card, nullptr);
    auto* department = card->findChild<QComboBox*>("members-assign-department");
    ASSERT_NE(department, nullptr);
    check(department);
    EXPECT_EQ(department->itemText(count), QStringLiteral("Team %1").arg(count - 1));
    EXPECT_EQ(department->itemData(count), QStringLiteral("d%1").arg(count - 1));
    button(card, "取消")->click();
    await(assigning);

    auto* editor = new CommunityEditor(service(), "event", departments, true, std::nullopt);
    show(editor);
    ASSERT_NE(editor->scopeChooser(), nullptr);
    check(editor->scopeChooser());
    EXPECT_EQ(editor->scopeChooser()->findData(QStringLiteral("d%1").arg(count - 1)), count);
  }
}

TEST_F(CommunityMembersTest, MemberControlsAskFirstThenGoToTheEncryptedGroupAndReload) {
  setMembers({member("o", "owner"), member("a", "admin"), member("m", "member", {{"nickname", "Mo"}})});
  auto* screen = open(ownerRights());
  const QJsonObject m = screen->rows().at(2);
  const QJsonObject a = screen->rows().at(1);

  // Silence: the duration dialog names the member; a cancel sends nothing and shows nothing.
  auto acting = screen->act(m, "silence");
  ui::DialogCard* card = dialog();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->titleLabel()->text(), "禁言时长");
  EXPECT_TRUE(
      labelTexts(card).contains("为 " + isolatedName("Mo") + " 选择时长。到期后解除本次禁言，仍遵循群内发言设置。"));
  QStringList options;
  for (auto* option : card->findChildren<QPushButton*>("members-silence-option")) options << option->text();
  EXPECT_EQ(options, (QStringList{"禁言 10分钟", "禁言 1小时", "禁言 24小时", "禁言 7天", "禁言 30天"}));
  picture("community-members-silence");
  button(card, "取消")->click();
  await(acting);
  EXPECT_TRUE(controls().isEmpty());
  EXPECT_EQ(toastText(), QString());
  EXPECT_FALSE(screen->busy());

  // Ten minutes from the session's clock, in UTC with milliseconds; then the list is loaded again.
  const int loads = server.count("GET", "/chats/g1/community/members");
  acting = screen->act(m, "silence");
  card = dialog();
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(screen->busy());
  button(card, "禁言 10分钟")->click();
  await(acting);
  ASSERT_EQ(controls().size(), 1);
  EXPECT_EQ(controls().last().action, "silence");
  EXPECT_EQ(controls().last().data.value("userId"), "m");
  EXPECT_EQ(controls().last().data.value("until"), clock.now().toUTC().addSecs(600).toString(Qt::ISODateWithMs));
  EXPECT_TRUE(controls().last().data.value("until").toString().endsWith("Z"));
  EXPECT_EQ(toastText(), "已设置成员禁言");
  EXPECT_GT(server.count("GET", "/chats/g1/community/members"), loads);
  EXPECT_FALSE(screen->busy());

  dismissToast();
  await(screen->act(m, "unsilence"));
  EXPECT_EQ(controls().last().data.value("until"), "");
  EXPECT_EQ(toastText(), "已解除成员禁言");

  // Removal and the hand-over ask first; a "取消" sends nothing.
  struct Case {
    QString action, title, message, sent;
  };
  for (const Case& c : {Case{"remove", "移出成员", "移出后该成员无法接收新的加密消息，已保存的记录仍保留。", "remove"},
                        Case{"owner", "转让群主", "转让后你将成为管理员。", "owner"}}) {
    SCOPED_TRACE(c.action.toStdString());
    for (const bool sure : {false, true}) {
      const int before = int(controls().size());
      acting = screen->act(a, c.action);
      card = dialog();
      ASSERT_NE(card, nullptr);
      EXPECT_EQ(card->titleLabel()->text(), c.title);
      EXPECT_TRUE(labelTexts(card).contains(c.message));
      card->findChildren<QPushButton*>().at(sure ? 1 : 0)->click();
      await(acting);
      EXPECT_EQ(int(controls().size()), before + (sure ? 1 : 0));
    }
    EXPECT_EQ(controls().last().action, c.sent);
    EXPECT_EQ(controls().last().data.value("userId"), "a");
  }

  await(screen->act(a, "member"));
  EXPECT_EQ(controls().last().action, "role");
  EXPECT_EQ(controls().last().data.value("role"), "member");
  // A server's id goes into the path as one segment and comes out whole in the control.
  await(screen->act(member("m/1?x#y", "member"), "admin"));
  EXPECT_EQ(controls().last().action, "role");
  EXPECT_EQ(controls().last().data.value("userId"), "m/1?x#y");

  // The group's policy refuses: its text as a toast, and the page is free again.
  dismissToast();
  crypto().failWith = ApiException("加密群管理权限验证失败", 0);
  await(screen->act(m, "admin"));
  EXPECT_EQ(toastText(), "加密群管理权限验证失败");
  EXPECT_FALSE(screen->busy());
}

TEST_F(CommunityMembersTest, TheNicknameStartsFromTheOwnRowAndIsSentAsTyped) {
  setMembers({member("o", "owner"), member("u1", "member", {{"nickname", "Old"}})});
  auto* screen = open({{"canManage", false}});
  screen->nicknameButton()->click();
  ui::DialogCard* card = dialog();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->titleLabel()->text(), "我的群昵称");
  auto* field = card->findChild<QLineEdit*>("members-nickname-field");
  EXPECT_EQ(field->text(), "Old");
  EXPECT_EQ(field->maxLength(), 30);
  picture("community-members-nickname");
  field->setText(" New ");
  const int loads = server.count("GET", "/chats/g1/community/members");
  button(card, "保存")->click();
  ASSERT_TRUE(server.waitForRequest("PATCH", "/chats/g1/community/profile"));
  EXPECT_EQ(server.last("PATCH", "/chats/g1/community/profile")->json(), (QJsonObject{{"nickname", " New "}}));
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/chats/g1/community/members") > loads; }));
}

TEST_F(CommunityMembersTest, AnAccountSwitchEmptiesTheListAndSendsNothingMore) {
  setMembers({member("o", "owner"), member("m", "member")});
  auto* screen = open(ownerRights());
  screen->toggle("m");
  ASSERT_EQ(screen->rows().size(), 2);
  const int loads = server.count("GET", "/chats/g1/community/members");
  signIn("u2");
  session->changed();
  settle();
  EXPECT_TRUE(screen->rows().isEmpty());
  EXPECT_TRUE(screen->selected().isEmpty());
  EXPECT_EQ(screen->error(), CommunityService::kSwitchedText);
  EXPECT_EQ(screen->errorLabel()->text(), "账号已切换，请重新打开群组");
  await(screen->load());
  await(screen->act(member("m", "member"), "remove"));
  EXPECT_EQ(server.count("GET", "/chats/g1/community/members"), loads);
  EXPECT_EQ(screen->error(), CommunityService::kSwitchedText);
  EXPECT_EQ(toastText(), "账号已切换，请重新打开群组");
}

}  // namespace
}  // namespace veko::test
