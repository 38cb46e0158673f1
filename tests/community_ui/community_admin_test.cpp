// The join-request and audit pages of a group, and asking to join with a code, over a real session on
// the loopback server (the approval reaches the recorded chat encryption as its signed invite control).
#include "tests/community_ui/community_ui_support.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>

#include "app/ui/community/community_audit_screen.h"
#include "app/ui/community/community_paged_list.h"
#include "app/ui/community/departments_screen.h"
#include "app/ui/community/join_community.h"
#include "app/ui/community/join_requests_screen.h"
#include "app/ui/community/record_responses_screen.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "tests/support/shown_text.h"

namespace veko::test {
namespace {

// Runs a group's admin screens (join requests, invite codes, audit log, departments, responses to
// records) and the join-by-code dialog as real widgets against canned server replies. A typical
// test stores replies, shows a screen, waits for loading to end, then compares rows, labels and
// buttons with the requests the server recorded. The join-request and audit routes are shared and
// read the fixture's maps and flags at each request, so changing a member between loads changes
// the next answer. Replies must be in place before those screens are shown, because they start
// their first load by themselves. Dialogs are answered by clicking their buttons while the
// operation that opened them is still pending.
class CommunityAdminTest : public CommunityScreensTest {
 protected:
  CommunityAdminTest() {
    // The handler captures this and looks the page up when the request arrives, not when the route
    // is registered. A request without a cursor gets the page stored for the first load, and a
    // cursor with no stored page gets an empty last page, so a test that stores nothing still sees
    // a valid reply.
    server.route("GET", "/chats/g1/community/requests", [this](const TestRequest& request) {
      const QString before = QUrlQuery(request.query()).queryItemValue("before");
      if (failRequests) return TestResponse::json({{"error", "列表暂不可用"}}, 503);
      return TestResponse::json(requestPages.value(before, QJsonObject{{"items", QJsonArray()}, {"hasMore", false}}));
    });
    server.route("GET", "/chats/g1/community/audit", [this](const TestRequest& request) {
      const QString before = QUrlQuery(request.query()).queryItemValue("before");
      // The failure flag is tested before the page lookup, so a stored page stays untouched while
      // the flag is set and is served again once the flag is cleared. That lets a test fail a page
      // and then retry the same one.
      if (failAudit) return TestResponse::json({{"error", "日志暂不可用"}}, 503);
      return TestResponse::json(auditPages.value(before));
    });
  }
  static QJsonObject person(const QString& id) { return QJsonObject{{"id", id}, {"name", "Name " + id}}; }
  static QJsonObject request(const QString& id, const QString& userId) {
    return QJsonObject{{"id", id}, {"user", person(userId)}};
  }
  // Keyed by the text of the before parameter. A reply whose nextBefore is the number 5 leads to a
  // request with before=5, so the following page has to be stored under the string "5".
  QMap<QString, QJsonObject> requestPages, auditPages;
  bool failRequests = false;
  bool failAudit = false;
};

TEST_F(CommunityAdminTest, RequestsPageFooterFollowsThePagingAndNeverShowsAPageTwice) {
  // An empty first page: only the refresh invitation.
  auto* empty = new JoinRequestsScreen(service());
  show(empty);
  ASSERT_TRUE(waitUntil([&] { return !empty->loading(); }));
  EXPECT_TRUE(empty->rows().isEmpty());
  EXPECT_EQ(empty->list()->footerButton()->text(), "暂无申请，点击刷新");

  // A server that says there is more but names no cursor: the page ends, the footer offers "刷新", and
  // pressing it brings the first page in place of the rows shown, not after them.
  requestPages.insert("", QJsonObject{{"items", QJsonArray{request("r1", "n1")}}, {"hasMore", true}});
  auto* screen = new JoinRequestsScreen(service());
  show(screen);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  EXPECT_FALSE(screen->hasMore());
  EXPECT_EQ(screen->list()->footerButton()->text(), "刷新");
  screen->list()->footerButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(screen->rows().size(), 1);
  // An empty query shows that the refresh asked for the first page again without a cursor.
  // Together with the row count of 1 it proves that the same page replaced the rows instead of
  // being added to them.
  EXPECT_EQ(server.last("GET", "/chats/g1/community/requests")->query(), QString());

  // With a cursor the next page is appended.
  requestPages.insert("",
                      QJsonObject{{"items", QJsonArray{request("r2", "n2")}}, {"hasMore", true}, {"nextBefore", 5}});
  requestPages.insert("5", QJsonObject{{"items", QJsonArray{request("r1", "n1")}}, {"hasMore", false}});
  await(screen->load());
  EXPECT_EQ(screen->list()->footerButton()->text(), "加载更多");
  screen->list()->footerButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->rows().size() == 2; }));
  EXPECT_EQ(screen->list()->footerButton()->text(), "刷新");

  // A failed load keeps the rows and shows the failure above the button.
  failRequests = true;
  // The footer reads "刷新" at this point, so the click asks for the first page, which holds one
  // request. Finding two rows afterwards shows that the old rows are dropped only when a reply
  // succeeds, not when the request starts.
  screen->list()->footerButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(screen->rows().size(), 2);
  EXPECT_EQ(screen->list()->errorLabel()->text(), "列表暂不可用");
  picture("community-requests");
}

TEST_F(CommunityAdminTest, ApproveAndRejectGoWhereTheyBelongWithTheirIdsAsOneSegment) {
  // The id holds a slash and a question mark on purpose. Put into a path as they stand, they would
  // add a segment and begin a query; encoded as a%2Fb%3Fc they stay one segment. The signed
  // control carries the id in its data, so there it must appear unencoded.
  requestPages.insert("", QJsonObject{{"items", QJsonArray{request("a/b?c", "n1")}}, {"hasMore", false}});
  server.route("POST", "/chats/g1/community/requests/a%2Fb%3Fc/reject", TestResponse::json({}));
  auto* screen = new JoinRequestsScreen(service());
  show(screen);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->rows().size() == 1; }));

  // The approval is the chat's signed invite control, carrying the request's id; the page reloads.
  const int loads = server.count("GET", "/chats/g1/community/requests");
  await(screen->approve(screen->rows().first()));
  bool found = false;
  // The whole record is searched because other encryption calls may stand in it. The found flag is
  // needed as well: without a matching call the expectations inside the loop would never run and
  // the test would pass with nothing checked.
  for (const FakeCrypto::Call& call : crypto().calls) {
    if (call.op == "control" && call.action == "invite" && call.data.value("joinRequestId") == QJsonValue("a/b?c")) {
      EXPECT_EQ(call.chatId, "g1");
      EXPECT_EQ(call.data.value("userIds"), (QJsonArray{"n1"}));
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_GT(server.count("GET", "/chats/g1/community/requests"), loads);

  // A refused control shows as a toast; the list is not reloaded.
  crypto().failWith = ApiException("加密群管理权限验证失败", 0);
  const int before = server.count("GET", "/chats/g1/community/requests");
  // The stored page still contains the request, so the reload after the first approval brought the
  // same row back and first() has a row to return.
  await(screen->approve(screen->rows().first()));
  EXPECT_EQ(toastText(), "加密群管理权限验证失败");
  EXPECT_EQ(screen->rows().size(), 1);
  EXPECT_EQ(server.count("GET", "/chats/g1/community/requests"), before);
  // Cleared before the rejection so that the forced failure cannot reach the steps that follow.
  crypto().failWith.reset();

  await(screen->reject(screen->rows().first()));
  EXPECT_EQ(server.count("POST", "/chats/g1/community/requests/a%2Fb%3Fc/reject"), 1);
}

// A request that names no one has no one to approve: its row would be empty and its approve would send
// an empty id. Such requests are not listed.
TEST_F(CommunityAdminTest, ARequestNamingNoOneIsNotListed) {
  // Each of the first three entries lacks the requester's id in its own way: no user at all, a
  // user with only a name, and a user whose id is empty. Only r3 names someone and may be listed.
  requestPages.insert(
      "", QJsonObject{
              {"items", QJsonArray{QJsonObject{{"id", "r0"}},
                                   QJsonObject{{"id", "r1"}, {"user", QJsonObject{{"name", "No id"}}}},
                                   QJsonObject{{"id", "r2"}, {"user", QJsonObject{{"id", ""}}}}, request("r3", "n3")}},
              {"hasMore", false}});
  auto* screen = new JoinRequestsScreen(service());
  show(screen);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  ASSERT_EQ(screen->rows().size(), 1);
  EXPECT_EQ(screen->rows().first().value("id").toString(), "r3");
  settle();
  // Counts the row widgets as well as the data rows, since an unusable request could be left out
  // of rows() and still leave an empty row on the page. settle() comes first so that the list has
  // built its rows.
  EXPECT_EQ(screen->findChildren<QWidget*>("join-request").size(), 1);
}

TEST_F(CommunityAdminTest, TheCodeDialogCopiesAndStaysAndRevokingAsksFirst) {
  server.route("POST", "/chats/g1/community/invites", TestResponse::json({{"code", "AbC-123"}}));
  server.route("DELETE", "/chats/g1/community/invites", TestResponse::json({}));
  auto* screen = new JoinRequestsScreen(service());
  show(screen);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  screen->newCodeButton()->click();
  ui::DialogCard* card = nullptr;
  // The lambda assigns card while it polls, so once the wait succeeds card points to the dialog on
  // top. The same pattern is used wherever a test waits for a dialog.
  ASSERT_TRUE(waitUntil([&] { return (card = qobject_cast<ui::DialogCard*>(nav->top())) != nullptr; }));
  EXPECT_EQ(card->titleLabel()->text(), "入群邀请码");
  ASSERT_NE(card->findChild<QLineEdit*>("join-code-text"), nullptr);
  EXPECT_EQ(card->findChild<QLineEdit*>("join-code-text")->text(), "AbC-123");
  EXPECT_TRUE(card->findChild<QLineEdit*>("join-code-text")->isReadOnly());
  picture("community-invite-code");
  card->findChild<QPushButton*>("join-code-copy")->click();
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "AbC-123");
  EXPECT_EQ(nav->top(), card);

  // Closing the code, then cancelling the revocation: nothing is sent.
  for (QPushButton* button : card->findChildren<QPushButton*>()) {
    if (button->text() == "完成") button->click();
  }
  ASSERT_TRUE(waitUntil([&] { return nav->top() == screen; }));
  screen->revokeButton()->click();
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<ui::DialogCard*>(nav->top()) != nullptr; }));
  // Button 0 cancels and button 1 confirms, as the DELETE counts show: none after this click, one
  // after the later click on button 1. The dialogs answered by index further down rely on the same
  // order, so a button added in front would change what these clicks do.
  qobject_cast<ui::DialogCard*>(nav->top())->findChildren<QPushButton*>().at(0)->click();
  ASSERT_TRUE(waitUntil([&] { return nav->top() == screen; }));
  EXPECT_EQ(server.count("DELETE", "/chats/g1/community/invites"), 0);
  screen->revokeButton()->click();
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<ui::DialogCard*>(nav->top()) != nullptr; }));
  qobject_cast<ui::DialogCard*>(nav->top())->findChildren<QPushButton*>().at(1)->click();
  ASSERT_TRUE(server.waitForRequest("DELETE", "/chats/g1/community/invites"));
}

TEST_F(CommunityAdminTest, AuditRowsNameTheActionAndPeopleAndAFailedPageIsAskedAgain) {
  // The three entries cover a known action with both people named, an unknown action with a null
  // actor, and a known action whose actor has an id but no name. The last two must both read as a
  // deleted account, and the unknown action is shown by its raw name.
  const QJsonArray first{
      QJsonObject{{"action", "group-silence"},
                  {"createdAt", "2026-01-01T08:00:00Z"},
                  {"actor", person("o")},
                  {"targetUser", person("m")}},
      QJsonObject{{"action", "future-thing"}, {"createdAt", "2026-01-01T08:00:00Z"}, {"actor", QJsonValue()}},
      QJsonObject{
          {"action", "invite-create"}, {"createdAt", "2026-01-01T08:00:00Z"}, {"actor", QJsonObject{{"id", "x"}}}},
  };
  auditPages.insert("", QJsonObject{{"items", first}, {"hasMore", true}, {"nextBefore", 9}});
  auditPages.insert("9",
                    QJsonObject{{"items", QJsonArray{QJsonObject{{"action", "group-owner"}}}}, {"hasMore", false}});
  auto* screen = new CommunityAuditScreen(service());
  show(screen);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  settle();
  QStringList titles, details;
  for (auto* label : screen->findChildren<QLabel*>("community-audit-title")) titles << label->text();
  // Only the text after the first line break is kept, so the comparison covers the people and
  // leaves the first line of the label out.
  for (auto* label : screen->findChildren<QLabel*>("community-audit-detail")) details << label->text().section('\n', 1);
  EXPECT_EQ(titles, (QStringList{"调整成员禁言", "future-thing", "生成入群邀请"}));
  EXPECT_EQ(details, (QStringList{"操作者 " + isolatedName("Name o") + " · " + isolatedName("Name m"), "操作者 已注销",
                                  "操作者 已注销"}));
  picture("community-audit");

  // The failure hits the second page. The three entries must stay and the cursor must not move, so
  // the next click asks for before=9 again and brings the total to 3 + 1 = 4. Had the cursor been
  // dropped, the retry would have fetched the first page.
  failAudit = true;
  screen->list()->footerButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(screen->list()->errorLabel()->text(), "日志暂不可用");
  EXPECT_EQ(screen->entries().size(), 3);
  failAudit = false;
  screen->list()->footerButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->entries().size() == 4; }));
  EXPECT_EQ(QUrlQuery(server.last("GET", "/chats/g1/community/audit")->query()).queryItemValue("before"), "9");
  // After the last page the footer shows nothing.
  EXPECT_FALSE(screen->list()->footerButton()->isVisible());
  EXPECT_TRUE(screen->list()->errorLabel()->text().isEmpty());
}

// A long log is walked by the keyboard at the cost of the rows in view: Tab onto it (its rows have nothing to
// press) leaves the keyboard with the list, whose keys scroll it, and the next Tab goes to "加载更多" after
// its last row, making only the rows around each view.
TEST_F(CommunityAdminTest, TabThroughALongAuditLogMakesOnlyTheRowsInView) {
  QJsonArray items;
  for (int i = 0; i < 4000; ++i)
    items.append(QJsonObject{{"action", "group-role"}, {"createdAt", "2026-01-01T08:00:00Z"}, {"actor", person("o")}});
  auditPages.insert("", QJsonObject{{"items", items}, {"hasMore", true}, {"nextBefore", 9}});
  auto* screen = new CommunityAuditScreen(service());
  show(screen);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->entries().size() == 4000; }));
  settle();
  ui::LazyList* list = screen->list()->list();
  // Serves as the unit for the limits below: the number of rows the list keeps built for one view,
  // so the test does not depend on window size or row height. It must be above zero, or the limits
  // would be zero too.
  const qint64 around = list->builtCount();
  ASSERT_GT(around, 0);
  // The control before the list in the keyboard's order.
  QWidget* before = list->previousInFocusChain();
  // Walks backwards past the list, its own children, hidden widgets and widgets that do not take
  // focus by Tab. What remains is the control from which one real Tab press should land on the
  // list.
  while (before && (before == list || list->isAncestorOf(before) || !before->isVisible() ||
                    !(before->focusPolicy() & Qt::TabFocus)))
    before = before->previousInFocusChain();
  ASSERT_TRUE(before);
  before->setFocus(Qt::TabFocusReason);
  const qint64 made = list->rowsMade();
  QTest::keyClick(before, Qt::Key_Tab);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), list);
  // rowsMade() is a running total, so the difference counts rows made and discarded as well as
  // those still present. With 20 rows around a view, the first Tab may make 60 and both together
  // 120, because the later limit is measured from the same start. Building the whole log would
  // take 4000.
  EXPECT_LE(list->rowsMade() - made, 3 * around);
  QTest::keyClick(list, Qt::Key_Tab);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), screen->list()->footerButton());
  EXPECT_LE(list->rowsMade() - made, 6 * around);
}

TEST_F(CommunityAdminTest, DepartmentsShowTheirContentParentsAndTheManagersMenu) {
  const auto row = [](const QString& id, QJsonValue parent, QJsonValue content, int members) {
    return QJsonObject{{"id", id}, {"parentId", parent}, {"memberCount", members}, {"content", content}};
  };
  const QJsonObject sales{{"title", "Sales"}, {"body", "Sells"}};
  // d1 is a root with readable content and d2 lies under it, so d2 shows "Sales" as its parent. d3
  // has null content and a parent id that is not in the list, so it gets the generic title and no
  // parent. d4 lies under d3, a parent that exists but has no title to show, so it gets the
  // generic "上级部门".
  const QList<QJsonObject> rows{
      row("d1", QJsonValue(), sales, 3),
      row("d2", "d1", QJsonObject{{"title", "East"}, {"body", ""}}, 1),
      row("d3", "gone", QJsonValue(), 0),
      row("d4", "d3", QJsonObject{{"title", "Night"}, {"body", ""}}, 0),
  };
  for (const bool manager : {true, false}) {
    SCOPED_TRACE(manager ? "manager" : "member");
    auto* screen = new DepartmentsScreen(service(), rows, manager);
    show(screen, manager);
    QStringList titles, seconds;
    for (auto* label : screen->findChildren<QLabel*>("department-title")) titles << label->text();
    for (auto* label : screen->findChildren<QLabel*>("department-detail")) seconds << label->text().section('\n', 1);
    EXPECT_EQ(titles, (QStringList{"Sales", "East", "加密部门", "Night"}));
    EXPECT_EQ(seconds, (QStringList{"成员 3", "成员 1 · " + isolatedName("Sales"), "成员 0", "成员 0 · 上级部门"}));
    EXPECT_EQ(screen->createButton() != nullptr, manager);
    EXPECT_EQ(screen->findChildren<QToolButton*>("department-menu").size(), manager ? 4 : 0);
    // Without content there is nothing to edit, so d3 offers a manager only deletion, while d1
    // offers both entries. A plain member gets no entries for either.
    EXPECT_EQ(screen->menuEntries(rows.at(2)), manager ? QStringList{"删除空部门"} : QStringList{});
    EXPECT_EQ(screen->menuEntries(rows.at(0)), manager ? (QStringList{"编辑部门", "删除空部门"}) : QStringList{});
    picture(manager ? "community-departments-dark" : "community-departments-light");
  }
  auto* empty = new DepartmentsScreen(service(), {}, true);
  show(empty);
  EXPECT_TRUE(labelTexts(empty).contains("还没有部门，先创建组织结构，再分配成员与负责人。"));
  // A member count beyond any integer is held at 2^53.
  auto* huge =
      new DepartmentsScreen(service(), {QJsonObject{{"id", "d9"}, {"memberCount", 1e300}, {"content", sales}}}, false);
  show(huge);
  EXPECT_EQ(huge->findChild<QLabel*>("department-detail")->text().section('\n', 1), "成员 9007199254740992");

  // A refused delete shows the server's reason and keeps the rows.
  server.route("DELETE", "/chats/g1/community/departments/d1", TestResponse::json({{"error", "部门仍有成员"}}, 409));
  auto* screen = new DepartmentsScreen(service(), rows, true);
  show(screen);
  // The returned operation waits for the confirmation dialog, so it is kept and awaited only after
  // the click. Awaiting it here would block before anyone could answer the dialog.
  auto removing = screen->remove(rows.at(0));
  ui::DialogCard* card = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (card = qobject_cast<ui::DialogCard*>(nav->top())) != nullptr; }));
  card->findChildren<QPushButton*>().at(1)->click();
  await(removing);
  EXPECT_EQ(toastText(), "部门仍有成员");
  EXPECT_EQ(screen->rows().size(), 4);
  // The screens in this test get their rows through the constructor, so any GET counted here would
  // be a reload after the refused delete.
  EXPECT_EQ(server.count("GET", "/chats/g1/community/departments"), 0);
}

// A department added elsewhere joins the list without making the other rows again, so the menu button
// a keyboard user is on keeps the keyboard.
TEST_F(CommunityAdminTest, AFreshDepartmentListKeepsTheMenuButtonWithTheKeyboard) {
  departments = {QJsonObject{{"id", "d1"}, {"memberCount", 2}}};
  auto* screen = new DepartmentsScreen(service(), {}, true);
  show(screen);
  auto loading = screen->refresh();
  await(loading);
  settle();
  // A widget has focus only while its window is active, so without this step the hasFocus() checks
  // could fail whatever the list does.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // QPointer turns null when the button is destroyed. The check after the second refresh therefore
  // fails if the row was rebuilt, even if a new button in the same place had taken the focus.
  QPointer<QToolButton> menu = screen->findChild<QToolButton*>("department-menu");
  ASSERT_TRUE(menu);
  menu->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(menu->hasFocus());
  departments.append(QJsonObject{{"id", "d2"}, {"memberCount", 0}});
  auto again = screen->refresh();
  await(again);
  settle();
  EXPECT_EQ(screen->rows().size(), 2);
  EXPECT_EQ(screen->findChildren<QToolButton*>("department-menu").size(), 2);
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->hasFocus());
}

TEST(CommunityCheckInRate, OneDecimalOrZero) {
  // The arguments are those still registered and those checked in, and the rate is the second over
  // their sum: 1 / (3 + 1) gives 25.0%. With both at zero there is nothing to divide by, and the
  // result is a plain "0%" without a decimal.
  EXPECT_EQ(communityCheckInRate(3, 1), "25.0%");
  EXPECT_EQ(communityCheckInRate(2, 1), "33.3%");
  EXPECT_EQ(communityCheckInRate(0, 0), "0%");
  EXPECT_EQ(communityCheckInRate(0, 2), "100.0%");
}

// A status this program does not know and a member's name are shown as written, never as markup.
TEST_F(CommunityAdminTest, ResponsesShowOtherAccountsTextAsWritten) {
  // A QLabel on its automatic text format would take a string like this for rich text and render
  // the tags. It is used both as a status and as a name because the two reach the page through
  // different fields.
  const QString hostile = "<img src=\"file:///etc/hosts\"><b>x</b>";
  server.route("GET", "/chats/g1/community/records/e1",
               TestResponse::json({{"item", QJsonObject{{"id", "e1"}, {"kind", "event"}, {"canManage", true}}}}));
  server.route(
      "GET", "/chats/g1/community/records/e1/responses",
      TestResponse::json({{"items", QJsonArray{QJsonObject{{"status", hostile},
                                                           {"user", QJsonObject{{"id", "x"}, {"name", hostile}}}}}},
                          {"hasMore", false}}));
  auto* screen = new RecordResponsesScreen(service(), QJsonObject{{"id", "e1"}, {"kind", "event"}});
  show(screen);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  settle();
  ASSERT_EQ(screen->findChildren<QLabel*>("response-status").size(), 1);
  EXPECT_EQ(markupLeaks(screen, "<img"), QStringList{});
}

TEST_F(CommunityAdminTest, ResponsesShowTheFiguresAndCheckRegisteredMembersIn) {
  QJsonObject item{{"id", "e1"},
                   {"kind", "event"},
                   {"canManage", true},
                   {"counts", QJsonObject{{"registered", 3}, {"checked-in", 1}}}};
  bool failRecord = false;
  // item and failRecord are captured by reference, so each later change to them shows in the next
  // reply without registering the route again.
  server.route("GET", "/chats/g1/community/records/e1", [&](const TestRequest&) {
    if (failRecord) return TestResponse::json({{"error", "网络不稳定"}}, 503);
    return TestResponse::json({{"item", item}});
  });
  server.route("GET", "/chats/g1/community/records/e1/responses", [&](const TestRequest&) {
    return TestResponse::json({{"items", QJsonArray{QJsonObject{{"status", "registered"}, {"user", person("m")}},
                                                    QJsonObject{{"status", "checked-in"}, {"user", person("n")}},
                                                    QJsonObject{{"status", "future"}, {"user", person("x")}}}},
                               {"hasMore", true}});
  });
  server.route("POST", "/chats/g1/community/records/e1/respond", [&](const TestRequest&) {
    // Plays the server's part in a check-in: one member moves from registered to checked-in,
    // turning 3 and 1 into 2 and 2. The new figure can then only come from data sent after the
    // click.
    item.insert("counts", QJsonObject{{"registered", 2}, {"checked-in", 2}});
    return TestResponse::json({{"item", item}});
  });
  auto* screen = new RecordResponsesScreen(service(), QJsonObject{{"id", "e1"}, {"kind", "event"}});
  show(screen);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  settle();
  // The registered count covers only members not yet checked in, so the sign-ups are 3 + 1 = 4,
  // with 1 checked in, 3 waiting and a rate of 1 / 4. The figures come from the record's counts,
  // not from the three rows listed.
  EXPECT_EQ(screen->figures(), (QStringList{"报名人数：4", "已签到：1", "待签到：3", "签到率：25.0%"}));
  QStringList statuses;
  for (auto* label : screen->findChildren<QLabel*>("response-status")) statuses << label->text();
  EXPECT_EQ(statuses, (QStringList{"已报名", "已签到", "future"}));
  auto checkIns = screen->findChildren<QPushButton*>("response-check-in");
  // Only the row with status "registered" gets the button. The member already checked in and the
  // one with an unknown status get none, so the click below can only concern m.
  ASSERT_EQ(checkIns.size(), 1);
  // More without a cursor: the list ends and offers a fresh first page.
  EXPECT_FALSE(screen->hasMore());
  EXPECT_EQ(screen->list()->footerButton()->text(), "刷新");
  picture("community-responses");

  checkIns.first()->click();
  ASSERT_TRUE(server.waitForRequest("POST", "/chats/g1/community/records/e1/respond"));
  // value(1) returns an empty string when the list is too short, so polling does not fail if the
  // figures are briefly absent during the reload.
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->figures().value(1) == "已签到：2"; }));
  EXPECT_EQ(server.last("POST", "/chats/g1/community/records/e1/respond")->json(),
            (QJsonObject{{"userId", "m"}, {"status", "checked-in"}}));

  // A failed refresh keeps the last figures, marked.
  failRecord = true;
  screen->refreshButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(screen->error(), "网络不稳定");
  EXPECT_EQ(screen->figures().value(1), "已签到：2");
  ASSERT_NE(screen->hintLabel(), nullptr);
  EXPECT_EQ(screen->hintLabel()->text(), "显示上次成功加载的结果，请刷新后再核对。");

  // A reply that no longer lets this viewer manage the record empties the page.
  failRecord = false;
  item.insert("canManage", false);
  await(screen->load());
  EXPECT_EQ(screen->error(), RecordResponsesScreen::kRefusedText);
  EXPECT_TRUE(screen->rows().isEmpty());
  EXPECT_TRUE(screen->figures().isEmpty());

  // An account switch empties it with no request.
  item.insert("canManage", true);
  // The refusal emptied the page, so it is filled again first. Otherwise the emptiness after the
  // account switch would prove nothing.
  await(screen->load());
  ASSERT_FALSE(screen->rows().isEmpty());
  // Counted after that reload, so any further request for the record must come from the account
  // switch.
  const int requests = server.count("GET", "/chats/g1/community/records/e1");
  signIn("u2");
  session->changed();
  settle();
  EXPECT_EQ(screen->error(), CommunityService::kSwitchedText);
  EXPECT_TRUE(screen->rows().isEmpty());
  EXPECT_EQ(server.count("GET", "/chats/g1/community/records/e1"), requests);
}

TEST_F(CommunityAdminTest, PollAndAnnouncementShowTheirOneFigure) {
  // The cases cover a fraction, cut from 5.7 to 5, a missing count, shown as 0, and a value far
  // too large for an integer. Both routes are registered anew on each pass, so the test relies on
  // the latest registration answering.
  for (const auto& [kind, counts, figure] :
       {std::tuple{QString("poll"), QJsonObject{{"voted", 5.7}}, QString("已投票：5")},
        std::tuple{QString("announcement"), QJsonObject{}, QString("已确认：0")},
        // Beyond any count: held at 2^53, never the undefined conversion's figure.
        std::tuple{QString("poll"), QJsonObject{{"voted", 1e300}}, QString("已投票：9007199254740992")}}) {
    server.route("GET", "/chats/g1/community/records/r1",
                 TestResponse::json(
                     {{"item", QJsonObject{{"id", "r1"}, {"kind", kind}, {"canManage", true}, {"counts", counts}}}}));
    server.route("GET", "/chats/g1/community/records/r1/responses", TestResponse::json({{"items", QJsonArray()}}));
    auto* screen = new RecordResponsesScreen(service(), QJsonObject{{"id", "r1"}, {"kind", kind}});
    show(screen);
    ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
    EXPECT_EQ(screen->figures(), QStringList{figure});
  }
}

TEST_F(CommunityAdminTest, AskingToJoinSendsTheTrimmedCodeOrNothing) {
  server.route("POST", "/communities/join", TestResponse::json({{"ok", true}}));
  auto* home = new QWidget();
  show(home);
  struct Case {
    const char* name;
    QString typed;
    bool confirm;
    int sent;
  };
  // The server's count runs on across both cases, so the cancelled one has to come first: it
  // expects 0 in total and the confirmed one 1. In the other order the cancelled case would
  // already find 1.
  for (const Case& c : {Case{"cancelled", "abc", false, 0}, Case{"trimmed", "  abc  ", true, 1}}) {
    SCOPED_TRACE(c.name);
    auto asking = requestJoinCommunity(home, session.get());
    ui::DialogCard* card = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (card = qobject_cast<ui::DialogCard*>(nav->top())) != nullptr; }));
    auto* field = card->findChild<QLineEdit*>("join-code");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->maxLength(), 43);
    field->setText(c.typed);
    card->findChildren<QPushButton*>().at(c.confirm ? 1 : 0)->click();
    await(asking);
    EXPECT_EQ(server.count("POST", "/communities/join"), c.sent);
  }
  EXPECT_EQ(server.last("POST", "/communities/join")->json().value("code"), QJsonValue("abc"));
  EXPECT_EQ(toastText(), "申请已提交，等待管理员批准");
}

}  // namespace
}  // namespace veko::test

namespace veko::test {
namespace {

// The departments page makes the rows in view, and finds each row's parent once: two thousand or twenty
// thousand departments, each under the one before, cost about what twenty do.
TEST_F(CommunityAdminTest, DepartmentsMakeTheRowsInView) {
  // Builds a chain in which d0 is the root and every later department names the one before it, the
  // deepest nesting the count allows. The result is the number of widgets under the screen at any
  // depth, which measures rows built, not time.
  const auto widgetsFor = [&](int count) {
    QList<QJsonObject> rows;
    for (int i = 0; i < count; ++i) {
      rows.append(QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                              {"parentId", i ? QJsonValue(QStringLiteral("d%1").arg(i - 1)) : QJsonValue()},
                              {"memberCount", i},
                              {"content", QJsonObject{{"title", QStringLiteral("Dept %1").arg(i)}, {"body", "b"}}}});
    }
    auto* screen = new DepartmentsScreen(service(), rows, true);
    show(screen);
    return screen->findChildren<QWidget*>().size();
  };
  const qsizetype few = widgetsFor(20);
  for (int count : {2000, 20000}) {
    SCOPED_TRACE(count);
    // The limit is relative to the page of 20, so it holds whatever number of widgets a row needs.
    // One row per department would give about a hundred times as many at 2000 and a thousand times
    // at 20000.
    EXPECT_LT(widgetsFor(count), few * 10);
  }
}

// What the server names is laid out bounded: an invite code, an audit action this version does not
// know, a department's description.
TEST_F(CommunityAdminTest, CodesActionsAndDescriptionsFromTheServerAreBounded) {
  const QString huge(200000, QChar('x'));
  // One character above the limit is allowed for shortened text. The short unknown action on the
  // next line must come back unchanged, so the bound may not touch names that fit.
  EXPECT_LE(communityAuditLabel(huge).size(), kNameLetters + 1);
  EXPECT_EQ(communityAuditLabel("future-thing"), "future-thing");

  server.route("POST", "/chats/g1/community/invites", TestResponse::json({{"code", huge}}));
  auto* requests = new JoinRequestsScreen(service());
  show(requests);
  ASSERT_TRUE(waitUntil([&] { return !requests->loading(); }));
  requests->newCodeButton()->click();
  QLineEdit* code = nullptr;
  // Until the dialog opens, the top page has no field of this name and findChild returns null, so
  // the wait goes on until the code is shown.
  ASSERT_TRUE(waitUntil([&] { return (code = nav->top()->findChild<QLineEdit*>("join-code-text")) != nullptr; }));
  EXPECT_LE(code->text().size(), kNameLetters + 1);

  auto* departments = new DepartmentsScreen(
      service(),
      {QJsonObject{{"id", "d1"}, {"memberCount", 1}, {"content", QJsonObject{{"title", "T"}, {"body", huge}}}}}, false);
  show(departments);
  auto* detail = departments->findChild<QLabel*>("department-detail");
  ASSERT_NE(detail, nullptr);
  // The limit applies to the whole label, including the line with the member count, so it is set
  // looser than the one for names.
  EXPECT_LT(detail->text().size(), 1000);
}

}  // namespace
}  // namespace veko::test
