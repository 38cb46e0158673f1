// Report tickets, one ticket's page, the protected pictures and the post review, against the loopback
// server.
#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUrlQuery>
#include <algorithm>
#include <functional>
#include <iostream>

#include "app/core/reports/reports.h"
#include "app/ui/helpers.h"
#include "app/ui/image_viewer.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/page_parts.h"
#include "app/ui/picture_decoder.h"
#include "app/ui/reports/moderation.h"
#include "app/ui/reports/notification_center.h"
#include "app/ui/reports/report_form.h"
#include "app/ui/reports/report_photo.h"
#include "app/ui/reports/report_tickets.h"
#include "tests/reports/reports_ui_support.h"
#include "tests/support/inflated.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/large_png.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_chinese.h"

namespace veko::test {
namespace {

// Paints an 80 by 60 picture in one colour and encodes it to PNG in memory, so a reply carries
// bytes that really decode. The callers tell the pictures apart by colour: dark magenta by default
// for screenshots, dark green for a reported post's own picture.
QByteArray pngBytes(QColor colour = Qt::darkMagenta) {
  QImage image(80, 60, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return data;
}

// The loopback server answers from the fields below, and its handlers read them when a request
// arrives, not when the route is set. A test can therefore change a ticket, a page or a failure
// between two requests, and the next read sees the change. The post review's tests build on this
// class and share its fields.
class TicketsTest : public ReportsTest {
 protected:
  TicketsTest() {
    // One route serves the list, the pictures and the single tickets, so the order of the checks
    // matters. A failure set by a test wins over all of them, and the picture paths are taken out
    // before the end, where what is left of the path is read as a ticket's id.
    server.route("GET", "/reports*", [this](const TestRequest& r) {
      if (!failure.isEmpty()) return TestResponse::json({{"error", failure}}, 503);
      if (r.path() == "/reports") {
        const QUrlQuery query(r.query());
        // Written down before the hold is looked at, so a request that is still held already
        // counts as a load of the list.
        lists << r.query();
        if (holdList) return TestResponse::held();
        // The key joins the two query values with a colon: "manage=false&before=a%2F1" looks up
        // "false:a/1", and a first page, which has no "before", looks up "false:". A key no test
        // filled in answers an empty last page rather than an error.
        return TestResponse::json(
            pages.value(query.queryItemValue("manage") + ":" + query.queryItemValue("before", QUrl::FullyDecoded),
                        QJsonObject{{"reports", QJsonArray()}, {"hasMore", false}}));
      }
      if (r.path().startsWith("/reports/images/")) return imageReply;
      if (r.path().endsWith("/post-image")) return TestResponse::raw(200, pngBytes(Qt::darkGreen), "image/png");
      // Dropping the 9 characters of "/reports/" leaves the encoded id, which is decoded before
      // the lookup: "/reports/r%2F1" finds the ticket stored as "r/1". An id that is not in the
      // map answers an empty report object with status 200.
      const QString id = QUrl::fromPercentEncoding(r.path().mid(9).toUtf8());
      return TestResponse::json({{"report", tickets.value(id)}});
    });
    // Answers with the field's value at the time of the request, so a test can turn a resolution
    // into a refusal after the page is open.
    server.route("POST", "/reports/*", [this](const TestRequest&) { return resolveReply; });
  }

  // Copies the signed-in user, sets the role in the copy and signs in again with it on the same
  // backend, so the account stays the same one. There must be a signed-in user already, since the
  // value is dereferenced. The tests call it before making a screen, which then starts out with
  // the role.
  void moderate(const QString& role) {
    QJsonObject user = *session->user();
    user.insert("moderation", QJsonObject{{"role", role}});
    SessionProbe::signIn(*session, session->backend(), user);
  }
  // Opens a ticket's page and comes back once the load has ended either way, with a ticket or with
  // an error. A test that needs the ticket still has to check for it, because a refused or failed
  // read also satisfies the wait.
  ReportDetailScreen* detail(const QString& id) {
    auto* page = new ReportDetailScreen(session.get(), id);
    show(page);
    EXPECT_TRUE(waitUntil([&] { return page->ticket() || !page->error().isEmpty(); }));
    settle();
    return page;
  }
  // Builds an open post report and lays the extra values over it. Inserting a key that is already
  // there replaces its value, so an extra status of "resolved" takes the place of "open", while
  // new keys such as "canResolve" are added.
  static QJsonObject ticket(const QString& id, QJsonObject extra = {}) {
    QJsonObject t{{"id", id}, {"type", "post"}, {"reason", "reason of " + id}, {"status", "open"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) t.insert(it.key(), it.value());
    return t;
  }
  // The texts of the action buttons a reader of the page could press, in the order the buttons are
  // found among its children. Tests compare the whole list, so both a missing action and a changed
  // order fail. Visibility is asked relative to the page, so hiding a parent inside it also
  // counts.
  QStringList actions(QWidget* page) const {
    QStringList out;
    for (auto* b : page->findChildren<QPushButton*>()) {
      if (b->objectName().startsWith("report-action-") && b->isVisibleTo(page)) out << b->text();
    }
    return out;
  }
  // Null while the top of the navigation is something other than a dialog card, which lets the
  // tests poll it until a dialog has come up.
  ui::DialogCard* dialog() const { return qobject_cast<ui::DialogCard*>(nav->top()); }

  // Replies of the list, keyed by the "manage" value, a colon and the id after which the page
  // starts.
  QMap<QString, QJsonObject> pages;
  // Replies of the single tickets, keyed by the decoded id that is asked for. The key and the id
  // inside the ticket may differ, which is how a test makes the server answer with the wrong
  // ticket.
  QMap<QString, QJsonObject> tickets;
  // The query of each list request in order of arrival; its size is the number of times the list
  // was loaded.
  QStringList lists;
  // While set, list requests stay open until a test answers them with answerHeld, which makes the
  // time during a load something a test can look at.
  bool holdList = false;
  QString failure;  // what the server says when it fails every read, when set
  // What a screenshot request gets. Tests swap it for an error, for bytes that do not decode or
  // for a held reply.
  TestResponse imageReply = TestResponse::raw(200, pngBytes(), "image/png");
  TestResponse resolveReply = TestResponse::json({{"ok", true}});
};

TEST(ReportLabels, StatusTypeAndOutcomeFollowTheirTables) {
  struct Case {
    QJsonObject ticket;
    QString status, outcome;
  };
  // The first case has a hand-off time as well, and "resolved" still wins. For an open ticket
  // either a hand-off time or the decision "escalate" gives the senior status, while a hand-off
  // time of JSON null counts as none. The outcome is asked for open tickets too and gives the
  // general word, as it does for the unknown decision "archived".
  const QList<Case> cases{
      {{{"status", "resolved"}, {"handoffAt", "t"}, {"decision", "dismiss"}}, "已处理", "不予处罚"},
      {{{"status", "open"}, {"handoffAt", "2026-01-01T00:00:00Z"}}, "待高级处理", "已处理"},
      {{{"status", "open"}, {"decision", "escalate"}}, "待高级处理", "已处理"},
      {{{"status", "open"}, {"handoffAt", QJsonValue::Null}}, "待处理", "已处理"},
      {{{"status", "resolved"}, {"type", "agent-module"}, {"decision", "remove"}}, "已处理", "已下架 Agent 模块"},
      {{{"status", "resolved"}, {"type", "post"}, {"decision", "remove"}}, "已处理", "已删除动态"},
      {{{"status", "resolved"}, {"decision", "restrict"}}, "已处理", "账号处罚"},
      {{{"status", "resolved"}, {"decision", "warning"}}, "已处理", "已警告动态"},
      {{{"status", "resolved"}, {"decision", "handled"}}, "已处理", "已处理"},
      {{{"status", "resolved"}, {"decision", "archived"}}, "已处理", "已处理"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QJsonDocument(c.ticket).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_EQ(ticketStatus(c.ticket), c.status);
    EXPECT_EQ(ticketOutcome(c.ticket), c.outcome);
  }
  EXPECT_EQ(ticketTypeLabel("post"), "动态举报");
  EXPECT_EQ(ticketTypeLabel("message"), "消息举报");
  EXPECT_EQ(ticketTypeLabel("agent-module"), "Agent 模块举报");
  EXPECT_EQ(ticketTypeLabel("user"), "用户举报");
  // A type outside the table gets the label of a report about a user, the same as the line above.
  EXPECT_EQ(ticketTypeLabel("other"), "用户举报");
}

TEST_F(TicketsTest, AModeratorSwitchesBetweenTheQueueAndTheirOwnReports) {
  moderate("p0");
  EXPECT_EQ(moderationRole(*session), "p0");
  // Each view has one ticket of its own, so the row found later also proves which of the two
  // replies is on show. The hand-off time on q1 gives the senior status that its subtitle is
  // compared with.
  pages.insert("true:", {{"reports", QJsonArray{ticket("q1", {{"handoffAt", "2026-01-01T00:00:00Z"}})}}});
  pages.insert("false:", {{"reports", QJsonArray{ticket("m1", {{"type", "agent-module"}, {"status", "resolved"}})}}});
  auto* list = new ReportTicketsScreen(session.get());
  show(list);
  ASSERT_TRUE(waitUntil([&] { return !list->loading() && !list->tickets().isEmpty(); }));
  settle();
  // Exactly one load, and of the queue: a moderator starts there, without a first read of their
  // own reports.
  EXPECT_EQ(lists, QStringList{"manage=true"});
  auto* manage = list->findChild<QPushButton*>("report-chip-manage");
  auto* mine = list->findChild<QPushButton*>("report-chip-mine");
  ASSERT_TRUE(manage && mine);
  EXPECT_TRUE(manage->isChecked());
  EXPECT_NE(list->findChild<QPushButton*>("report-moderation"), nullptr);
  auto* row = qobject_cast<OptionRow*>(list->list()->rowWidget("q1"));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->titleLabel()->text(), "reason of q1");
  EXPECT_EQ(row->subtitleLabel()->text(), "待高级处理 · 动态举报");
  mine->click();
  // Waiting for the second request as well as for the end of loading matters, because right after
  // the click the screen might not be loading yet and the old rows would be examined.
  ASSERT_TRUE(waitUntil([&] { return lists.size() == 2 && !list->loading(); }));
  settle();
  EXPECT_EQ(lists.last(), "manage=false");
  EXPECT_TRUE(mine->isChecked());
  EXPECT_FALSE(manage->isChecked());
  row = qobject_cast<OptionRow*>(list->list()->rowWidget("m1"));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->subtitleLabel()->text(), "已处理 · Agent 模块举报");
  // The selected chip reloads too.
  mine->click();
  EXPECT_TRUE(waitUntil([&] { return lists.size() == 3; }));
}

// The queue and the moderator's own reports are two views of which one shows: radio choices to a screen
// reader, one checked, chosen by Space, Enter or a press.
TEST_F(TicketsTest, TheViewChipsAreOneChoiceOfTwo) {
  moderate("p0");
  pages.insert("true:", {{"reports", QJsonArray{ticket("q1")}}});
  pages.insert("false:", {{"reports", QJsonArray{ticket("m1")}}});
  auto* list = new ReportTicketsScreen(session.get());
  show(list);
  ASSERT_TRUE(waitUntil([&] { return !list->loading(); }));
  // The chips are looked up again whenever the check asks for them, so it holds no button pointers
  // from before a choice that might rebuild the row.
  const QStringList faults = oneOfSeveralFaults([&] {
    return QList<QAbstractButton*>{list->findChild<QPushButton*>("report-chip-manage"),
                                   list->findChild<QPushButton*>("report-chip-mine")};
  });
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
}

TEST_F(TicketsTest, AUserWithoutARoleSeesTheirOwnReportsPageByPage) {
  // Holding the first answer keeps the screen in its loading state long enough to see the progress
  // bar.
  holdList = true;
  auto* list = new ReportTicketsScreen(session.get());
  show(list);
  ASSERT_TRUE(server.waitForRequest("GET", "/reports"));
  EXPECT_TRUE(list->findChild<QProgressBar*>()->isVisibleTo(list));
  // Switched off before the held request is answered, so the retry further down gets its reply at
  // once instead of being held too.
  holdList = false;
  ASSERT_TRUE(server.answerHeld("/reports", TestResponse::json({{"error", "服务繁忙"}}, 503)));
  ASSERT_TRUE(waitUntil([&] { return !list->loading(); }));
  settle();
  EXPECT_EQ(list->error(), "服务繁忙");
  // Without a role neither the queue's chip nor the way into the post review is made at all,
  // rather than being made and hidden, and the one request asks for the user's own reports.
  EXPECT_EQ(list->findChild<QPushButton*>("report-chip-manage"), nullptr);
  EXPECT_EQ(list->findChild<QPushButton*>("report-moderation"), nullptr);
  EXPECT_EQ(lists, QStringList{"manage=false"});
  auto* retry = list->findChild<QToolButton*>("report-tickets-retry");
  ASSERT_TRUE(retry && retry->isVisibleTo(list));
  EXPECT_EQ(retry->accessibleName(), "重试");

  // The first page holds only a/1 and promises more. The next page is stored under "false:a/1", so
  // it is found only if the screen sends the id of the last ticket it has, encoded as a%2F1.
  pages.insert("false:", {{"reports", QJsonArray{ticket("a/1")}}, {"hasMore", true}});
  pages.insert("false:a/1", {{"reports", QJsonArray{ticket("b")}}, {"hasMore", "yes"}});
  retry->click();
  ASSERT_TRUE(waitUntil([&] { return list->tickets().size() == 1 && !list->loading(); }));
  settle();
  EXPECT_TRUE(list->error().isEmpty());
  auto* more = list->findChild<QPushButton*>("report-tickets-more");
  ASSERT_TRUE(more && more->isVisibleTo(list));
  more->click();
  ASSERT_TRUE(waitUntil([&] { return list->tickets().size() == 2 && !list->loading(); }));
  EXPECT_EQ(lists.last(), "manage=false&before=a%2F1");
  // The second page said "yes" as a string. Only a JSON true counts as more to come, so the list
  // ends here.
  EXPECT_FALSE(list->hasMore());

  // The first page is now empty, and a fresh load replaces the two tickets instead of adding to
  // them, leaving the text for an empty list.
  pages.insert("false:", {{"reports", QJsonArray{}}});
  spawn(list->load());
  ASSERT_TRUE(waitUntil([&] { return list->tickets().isEmpty() && !list->loading(); }));
  settle();
  EXPECT_TRUE(shownTexts(list).contains("暂无举报工单"));
}

// Updates while a load is held give exactly one more load; an update for another ticket reloads the
// list but not an open ticket; one without an id (the stream reconnected) reloads both.
TEST_F(TicketsTest, UpdatesReloadTheListOnceMoreAndOnlyTheirOwnTicket) {
  tickets.insert("r1", ticket("r1"));
  holdList = true;
  auto* list = new ReportTicketsScreen(session.get());
  show(list);
  ASSERT_TRUE(server.waitForRequest("GET", "/reports"));
  // Three updates, r0, r1 and r2, while the first load is still open. They are remembered as one
  // pending reload, not as a queue of three.
  for (int i = 0; i < 3; ++i) emit session->reportUpdates(QStringLiteral("r%1").arg(i));
  EXPECT_TRUE(list->reloadPending());
  ASSERT_TRUE(server.answerHeld("/reports", TestResponse::json({{"reports", QJsonArray{ticket("r1")}}})));
  // Holding is still on, so the follow-up load stops at the server too. One held request here
  // shows that it began by itself once the first was answered.
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  holdList = false;
  ASSERT_TRUE(server.answerHeld("/reports", TestResponse::json({{"reports", QJsonArray{ticket("r1")}}})));
  ASSERT_TRUE(waitUntil([&] { return !list->loading(); }));
  // Gives a third load the time to show up. Without this pause the count of two could be read
  // before an extra request had arrived.
  QTest::qWait(50);
  EXPECT_EQ(lists.size(), 2);

  // The ticket's page over the list.
  spawn(list->openTicket("r1"));
  ReportDetailScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (page = qobject_cast<ReportDetailScreen*>(nav->top())) && page->ticket(); }));
  // The baseline for the steps below. The update for r2 takes the list to 3 loads and leaves the
  // ticket at this count, the one without an id gives 4 and one more, and the one for r1 gives 5
  // and two more.
  const int loads = server.count("GET", "/reports/r1");
  emit session->reportUpdates(QStringLiteral("r2"));
  ASSERT_TRUE(waitUntil([&] { return lists.size() == 3 && !list->loading(); }));
  QTest::qWait(50);
  EXPECT_EQ(server.count("GET", "/reports/r1"), loads);
  emit session->reportUpdates(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return lists.size() == 4 && server.count("GET", "/reports/r1") == loads + 1; }));
  emit session->reportUpdates(QStringLiteral("r1"));
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/reports/r1") == loads + 2; }));
  // The list's fifth load has to finish before the ticket is closed, so that the sixth can only
  // come from the closing.
  ASSERT_TRUE(waitUntil([&] { return lists.size() == 5 && !list->loading(); }));
  // Closing the ticket reloads the list.
  nav->maybePop();
  EXPECT_TRUE(waitUntil([&] { return lists.size() == 6; }));
}

// A report filed or changed anywhere reloads the list while its reader is down in it: the same tickets keep their
// rows, the reader their place and the keyboard its card, also when a new ticket came above them.
TEST_F(TicketsTest, AReloadKeepsTheRowsTheReadersPlaceAndTheKeyboard) {
  // Sixty tickets are used so that the scroll bar has a range and its middle leaves rows both
  // above and below the view.
  QJsonArray reports;
  for (int i = 0; i < 60; ++i) reports.append(ticket(QString("r%1").arg(i)));
  pages.insert("false:", QJsonObject{{"reports", reports}, {"hasMore", false}});
  auto* screen = new ReportTicketsScreen(session.get());
  show(screen);
  ASSERT_TRUE(waitUntil([&] { return screen->tickets().size() == 60 && !screen->loading(); }));
  settle();
  auto* lazy = screen->findChild<ui::LazyList*>();
  ASSERT_TRUE(lazy);
  lazy->verticalScrollBar()->setValue(lazy->verticalScrollBar()->maximum() / 2);
  settle();
  // Finds the row that covers a point one pixel below the top edge, looking only among the rows
  // the list has actually made. It gives null when no visible row covers that point, so the
  // callers assert on it.
  const auto cardAtTop = [&]() -> QWidget* {
    for (const QString& key : lazy->madeKeys()) {
      QWidget* row = lazy->rowWidget(key);
      if (row && row->isVisible() && row->geometry().contains(10, 1)) return row;
    }
    return nullptr;
  };
  QWidget* read = cardAtTop();
  ASSERT_TRUE(read);
  // The keyboard on it shows it whole.
  read->setFocus(Qt::TabFocusReason);
  settle();
  // The card is remembered by its spoken name, its position and later the focus, because together
  // they tell whether the reader still has the same ticket in the same place. The row's number in
  // the list would not do, since a ticket filed above moves it by one.
  const QString name = read->accessibleName();
  const int top = read->y();
  // The first round reloads an unchanged list. The second puts r-new in front, so every ticket the
  // reader had moves down by one in the data while nothing may move on the screen.
  for (const bool filedAbove : {false, true}) {
    SCOPED_TRACE(filedAbove ? "a ticket filed above" : "the same tickets");
    if (filedAbove) {
      reports.prepend(ticket("r-new"));
      pages.insert("false:", QJsonObject{{"reports", reports}, {"hasMore", false}});
    }
    const qint64 made = lazy->rowsMade();
    const int asked = static_cast<int>(lists.size());
    // The id belongs to no ticket in the list; the list reloads on an update about another ticket
    // as well.
    emit session->reportUpdates(QStringLiteral("r-other"));
    ASSERT_TRUE(waitUntil([&] { return lists.size() > asked && !screen->loading(); }));
    settle();
    // The count covers rows made since just before the update. It stays at zero in the second
    // round too, because r-new lies far above the view and needs no row yet.
    EXPECT_EQ(lazy->rowsMade() - made, 0) << "the rows in view stay as they are";
    QWidget* now = cardAtTop();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->accessibleName().toStdString(), name.toStdString());
    EXPECT_EQ(now->y(), top);
    // The focus has to be on the very card at the top of the view, not merely somewhere in the
    // list.
    EXPECT_EQ(QApplication::focusWidget(), now);
  }
  expectPlaceKeptOnNewLook(screen, lazy);
}

// A ticket changed elsewhere: the server's "report-update" event reaches the open page through the
// session, which shows the ticket fresh.
TEST_F(TicketsTest, AReportUpdateEventShowsTheOpenTicketFresh) {
  tickets.insert("r1", ticket("r1"));
  auto* page = detail("r1");
  EXPECT_EQ(page->findChild<QLabel*>("report-detail-status")->text(), "待处理");
  // Only the server's copy changes here. The open page goes on showing the old state until the
  // event below tells it to read again.
  tickets.insert("r1", ticket("r1", {{"status", "resolved"}, {"decision", "dismiss"}}));
  // Feeds the event in where the session handles what the server sends, so the whole way from the
  // event to the page is exercised, unlike the tests that emit the session's signal themselves.
  await(SessionProbe::onEvent(*session, QJsonObject{{"type", "report-update"}, {"reportId", "r1"}}));
  ASSERT_TRUE(waitUntil([&] { return page->ticket()->value("status") == "resolved"; }));
  settle();
  EXPECT_EQ(page->findChild<QLabel*>("report-detail-status")->text(), "已处理");
}

TEST_F(TicketsTest, TheTicketPageShowsItsStateRowsAndTheActionsItAllows) {
  // One ticket as the server would send it, with everything the page should derive from it. Empty
  // lists are expectations too: no such row and no action may be there.
  struct Case {
    const char* name;
    QJsonObject ticket;
    QString status;
    QStringList rows;  // the titles and texts of the hand-off and result rows
    QStringList actions;
    bool messageNote = false;
  };
  // A public post that may be moderated, which is what adds the warning to the other two actions.
  const QJsonObject post{{"scope", "public"}, {"body", "the post"}, {"canModerate", true}};
  // The cases also fix what wins when values meet. A handed-off ticket offers no action although
  // "canResolve" is true. An escalated one shows the decision's reason, "needs a senior", and not
  // the hand-off reason "x". After a resolution the hand-off row shows the hand-off reason and the
  // result row the decision's. "canResolve" as the string "true" allows nothing.
  const QList<Case> cases{
      {"handed off", ticket("t", {{"handoffAt", "2026-01-01T00:00:00Z"}, {"canResolve", true}}), "待高级处理", {}, {}},
      {"removed module",
       ticket("t",
              {{"type", "agent-module"}, {"status", "resolved"}, {"decision", "remove"}, {"decisionReason", "bad"}}),
       "已处理",
       {"处理结果", "已下架 Agent 模块\nbad"},
       {}},
      {"escalated",
       ticket("t", {{"decision", "escalate"}, {"decisionReason", "needs a senior"}, {"handoffReason", "x"}}),
       "待高级处理",
       {"转交说明", "needs a senior"},
       {}},
      {"resolved after a hand-off",
       ticket("t", {{"status", "resolved"},
                    {"decision", "warning"},
                    {"decisionReason", "warned"},
                    {"handoffAt", "2026-01-01T00:00:00Z"},
                    {"handoffReason", "look again"}}),
       "已处理",
       {"转交说明", "look again", "处理结果", "已警告动态\nwarned"},
       {}},
      {"unknown decision",
       ticket("t", {{"status", "resolved"}, {"decision", "archived"}, {"decisionReason", "r"}}),
       "已处理",
       {"处理结果", "已处理\nr"},
       {}},
      {"message", ticket("t", {{"type", "message"}}), "待处理", {}, {}, true},
      {"moderatable post",
       ticket("t", {{"canResolve", true}, {"post", post}}),
       "待处理",
       {},
       {"警告动态", "不予处罚", "转高级处理"}},
      {"post not moderatable",
       ticket("t", {{"canResolve", true}, {"post", QJsonObject{{"scope", "friends"}, {"body", "b"}}}}),
       "待处理",
       {},
       {"不予处罚", "转高级处理"}},
      {"resolve not allowed", ticket("t", {{"canResolve", "true"}}), "待处理", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tickets.insert("t", c.ticket);
    auto* page = detail("t");
    ASSERT_TRUE(page->ticket().has_value());
    EXPECT_EQ(page->findChild<QLabel*>("report-detail-status")->text(), c.status);
    QStringList rows;
    // The hand-off card is read before the result card, so a ticket with both gives four texts in
    // that order: title and text of the one, then title and text of the other. A card that is
    // absent adds nothing.
    for (const char* key : {"report-detail-handoff", "report-detail-decision"}) {
      if (auto* card = page->findChild<QWidget*>(key)) {
        for (auto* label : card->findChildren<QLabel*>()) rows << label->text();
      }
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(actions(page), c.actions);
    // The note has to be there for a reported message and absent in all the other cases, so its
    // presence is compared with the flag instead of only being looked for.
    EXPECT_EQ(page->findChild<QLabel*>("report-detail-message-note") != nullptr, c.messageNote);
  }
  tickets.insert("t", ticket("t", {{"post", QJsonObject{{"scope", "friends"}, {"body", "b"}}}}));
  auto* page = detail("t");
  EXPECT_TRUE(shownTexts(page).contains("被举报友人动态"));
}

// A reply about another ticket is not shown (nor resolved) under this page's id.
TEST_F(TicketsTest, AReplyAboutAnotherTicketIsRefused) {
  // The server is asked for r/1 and answers with r9. That ticket even allows resolving, so showing
  // it would offer actions which then go to a different ticket's address.
  tickets.insert("r/1", ticket("r9", {{"canResolve", true}}));
  auto* page = detail("r/1");
  // The slash inside the id is sent as %2F; unencoded it would split the id into two parts of the
  // path.
  EXPECT_EQ(server.count("GET", "/reports/r%2F1"), 1);
  EXPECT_FALSE(page->ticket().has_value());
  EXPECT_EQ(page->error(), "加载失败");
  EXPECT_TRUE(actions(page).isEmpty());
  auto* retry = page->findChild<QPushButton*>("report-detail-retry");
  ASSERT_NE(retry, nullptr);
  // Now the reply carries the id that was asked for, and the retry on the same page both shows the
  // ticket and clears the error.
  tickets.insert("r/1", ticket("r/1"));
  retry->click();
  EXPECT_TRUE(waitUntil([&] { return page->ticket().has_value() && page->error().isEmpty(); }));
}

// In English a ticket's page that could not load and the resolving dialog read English: the load
// failure and the dialog's title had no English rows.
TEST_F(TicketsTest, InEnglishTheLoadFailureAndTheResolvingDialogReadEnglish) {
  setCurrentLanguage("en");
  // Joins the Chinese texts found in the window, so an untranslated label fails the comparison
  // with the empty string and is named in the message.
  const auto chinese = [&] { return chineseTextsShownIn(window.get(), true).join(u'\n').toStdString(); };
  // A ticket with the wrong id under this key is refused by the page, which is a simple way to its
  // load failure without a server error whose own text would be shown.
  tickets.insert("r/1", ticket("r9", {{"canResolve", true}}));
  auto* page = detail("r/1");
  EXPECT_FALSE(page->ticket().has_value());
  EXPECT_TRUE(shownTexts(page).contains("Couldn't load")) << shownTexts(page).join(" | ").toStdString();
  EXPECT_EQ(chinese(), "");

  tickets.insert("r/1", ticket("r/1", {{"canResolve", true}}));
  page = detail("r/1");
  page->findChild<QPushButton*>("report-action-dismiss")->click();
  ui::DialogCard* card = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (card = dialog()) != nullptr; }));
  settle();
  EXPECT_EQ(card->titleLabel()->text(), "Resolve report ticket");
  EXPECT_EQ(chinese(), "");
}

TEST_F(TicketsTest, ResolvingAsksForAReasonPostsItAndShowsTheTicketAgain) {
  tickets.insert("r/1", ticket("r/1", {{"canResolve", true}}));
  auto* page = detail("r/1");
  page->findChild<QPushButton*>("report-action-dismiss")->click();
  ui::DialogCard* card = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (card = dialog()) != nullptr; }));
  EXPECT_EQ(card->titleLabel()->text(), "处理举报工单");
  EXPECT_EQ(card->findChild<QLabel*>("moderation-reason-hint")->text(), "处理说明会展示给举报人。");
  auto* confirm = card->findChild<QPushButton*>("moderation-reason-confirm");
  // Three spaces are a reason of no length once trimmed. The same dialog must stay open and show
  // its error instead of posting.
  card->findChild<QPlainTextEdit*>("moderation-reason")->setPlainText("   ");
  confirm->click();
  settle();
  EXPECT_EQ(dialog(), card);
  EXPECT_TRUE(card->findChild<QLabel*>("moderation-reason-error")->isVisibleTo(card));
  EXPECT_EQ(card->findChild<QLabel*>("moderation-reason-error")->text(), "请填写处理理由");
  card->findChild<QPlainTextEdit*>("moderation-reason")->setPlainText("  no breach  ");
  // The spaces around the reason are there to be trimmed: the request below must carry "no
  // breach". The server's ticket is replaced before the confirmation, because the page reads it
  // again after the post.
  tickets.insert("r/1",
                 ticket("r/1", {{"status", "resolved"}, {"decision", "dismiss"}, {"decisionReason", "no breach"}}));
  confirm->click();
  // The status alone can change while the page is still working, so the wait also covers the end
  // of the busy state, after which the actions are examined.
  ASSERT_TRUE(waitUntil([&] { return page->ticket()->value("status") == "resolved" && !page->busy(); }));
  const auto posted = server.last("POST", "/reports/r%2F1/resolve");
  ASSERT_TRUE(posted.has_value());
  // The whole body is compared, so a further field sent along would fail as well.
  EXPECT_EQ(posted->json(), (QJsonObject{{"decision", "dismiss"}, {"reason", "no breach"}}));
  settle();
  EXPECT_TRUE(actions(page).isEmpty());

  // A refused resolution is a toast; the ticket is not loaded again and the actions come back.
  tickets.insert("r/1", ticket("r/1", {{"canResolve", true}}));
  page = detail("r/1");
  resolveReply = TestResponse::json({{"error", "无权处理"}}, 403);
  // Taken after the page has loaded, so the later comparison shows whether the refusal caused
  // another read.
  const int loads = server.count("GET", "/reports/r%2F1");
  page->findChild<QPushButton*>("report-action-escalate")->click();
  ASSERT_TRUE(waitUntil([&] { return (card = dialog()) != nullptr; }));
  EXPECT_EQ(card->titleLabel()->text(), "转高级处理");
  card->findChild<QPlainTextEdit*>("moderation-reason")->setPlainText("senior please");
  card->findChild<QPushButton*>("moderation-reason-confirm")->click();
  ASSERT_TRUE(waitUntil([&] { return toastText() == "无权处理"; }));
  ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
  EXPECT_EQ(server.count("GET", "/reports/r%2F1"), loads);
  // The buttons are greyed while the resolution runs. After a refusal the ticket is still open, so
  // they have to be usable again.
  for (auto* b : page->findChildren<QPushButton*>()) {
    if (b->objectName().startsWith("report-action-")) {
      EXPECT_TRUE(b->isEnabled());
    }
  }
}

// Screenshots: a failed read, bytes that are no picture, and a picture that opens the viewer; another
// account signed in shows none of them.
TEST_F(TicketsTest, ProtectedPicturesFailDecodeAndOpenTheViewer) {
  // One reply to a screenshot's request with the state the photo must end in. The text is empty
  // for the picture that shows, and the message is then not compared.
  struct Case {
    const char* name;
    TestResponse reply;
    ProtectedReportPhoto::State state;
    QString text;
  };
  const QList<Case> cases{
      {"failed", TestResponse::json({{"error", "gone"}}, 404), ProtectedReportPhoto::State::failed, "图片暂时无法加载"},
      {"undecodable", TestResponse::raw(200, "not a picture", "image/png"), ProtectedReportPhoto::State::undecodable,
       "无法显示图片"},
      {"shown", TestResponse::raw(200, pngBytes(), "image/png"), ProtectedReportPhoto::State::shown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imageReply = c.reply;
    tickets.insert("t", ticket("t", {{"images", QJsonArray{QJsonObject{{"id", "i/1"}}}}}));
    auto* page = detail("t");
    auto* photo = page->findChild<ProtectedReportPhoto*>();
    ASSERT_NE(photo, nullptr);
    // The id i/1 stays one part of the path, with its slash encoded.
    EXPECT_EQ(photo->path(), "/reports/images/i%2F1");
    ASSERT_TRUE(waitUntil([&] { return photo->state() == c.state; }));
    if (!c.text.isEmpty()) {
      EXPECT_EQ(photo->message()->text(), c.text);
    }
  }
  auto* photo = window->findChild<ProtectedReportPhoto*>();
  EXPECT_EQ(photo->button()->accessibleName(), "查看举报相关图片");
  photo->button()->click();
  EXPECT_TRUE(waitUntil([&] { return qobject_cast<ImageViewerScreen*>(nav->top()) != nullptr; }));
  nav->maybePop();
  settle();
  // Signing in alone does not tell the widgets here, so the change is signalled by hand. The photo
  // has to react to the new account even though its picture is already loaded.
  signIn("u2");
  emit session->changed();
  settle();
  EXPECT_EQ(photo->state(), ProtectedReportPhoto::State::hidden);
  EXPECT_FALSE(photo->isVisibleTo(window.get()));
}

// A ticket listing thousands of screenshots shows a bounded number and counts the rest; of those shown it
// asks the server only for the ones near the view, a few at a time; scrolling brings the rest.
TEST_F(TicketsTest, ScreenshotsAreReadAsTheyComeIntoView) {
  QJsonArray images;
  for (int i = 0; i < 2000; ++i) images.append(QJsonObject{{"id", QStringLiteral("i%1").arg(i)}});
  tickets.insert("t", ticket("t", {{"images", images}}));
  // Counts the picture requests that reached the server, which can be fewer than the photos
  // started, since a started one may still be waiting for its turn.
  const auto reads = [&] {
    return std::count_if(server.requests().begin(), server.requests().end(),
                         [](const TestRequest& r) { return r.path().startsWith("/reports/images/"); });
  };
  auto* page = detail("t");
  const QList<ProtectedReportPhoto*> photos = page->findChildren<ProtectedReportPhoto*>();
  // The page makes no more photos than its limit out of the 2000 listed, and the label below has
  // to name the difference between the two numbers.
  ASSERT_EQ(photos.size(), ReportDetailScreen::kShownScreenshots);
  auto* unshown = page->findChild<QLabel*>("report-detail-unshown");
  ASSERT_NE(unshown, nullptr);
  EXPECT_TRUE(unshown->text().contains(QString::number(2000 - ReportDetailScreen::kShownScreenshots)));
  ASSERT_TRUE(waitUntil([&] { return photos.first()->state() == ProtectedReportPhoto::State::shown; }));
  settle();
  const auto started = [&] {
    return std::count_if(photos.begin(), photos.end(), [](ProtectedReportPhoto* p) { return p->started(); });
  };
  EXPECT_GT(started(), 0);
  EXPECT_LT(started(), ReportDetailScreen::kShownScreenshots);
  EXPECT_LE(reads(), started());
  // The last photo lies far below the view, so it must not have started before the scrolling.
  EXPECT_FALSE(photos.last()->started());
  auto* scroll = page->findChild<QScrollArea*>("look-scroll");
  ASSERT_NE(scroll, nullptr);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  settle();
  ASSERT_TRUE(waitUntil([&] { return photos.last()->state() == ProtectedReportPhoto::State::shown; }));
  // Jumping to the end brings in the photos there without starting all those passed over on the
  // way.
  EXPECT_LT(started(), 120);
}

// Behind the desktop lock a ticket's screenshots read nothing of the account: those waiting for their turn
// when the lock comes down stay waiting, one answered behind it is neither shown nor kept but read again
// after the unlock, and the server's own word that this computer is locked brings the lock down and waits
// with them rather than failing for good.
TEST_F(TicketsTest, ScreenshotsWaitBehindTheDesktopLock) {
  // Twice as many pictures as may be read together, so that one group can be at the server while
  // others wait for a turn.
  constexpr int kAtOnce = ProtectedReportPhoto::kReadsAtOnce;
  QJsonArray images;
  for (int i = 0; i < 2 * kAtOnce; ++i) images.append(QJsonObject{{"id", QStringLiteral("i%1").arg(i)}});
  tickets.insert("t", ticket("t", {{"images", images}}));
  const auto reads = [&] {
    return std::count_if(server.requests().begin(), server.requests().end(),
                         [](const TestRequest& r) { return r.path().startsWith("/reports/images/"); });
  };
  // Held replies keep the first group open until the lock is down; answered at once, they would
  // let the waiting ones go ahead before it.
  imageReply = TestResponse::held();
  auto* page = detail("t");
  const QList<ProtectedReportPhoto*> photos = page->findChildren<ProtectedReportPhoto*>();
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == kAtOnce; }));
  const auto started = [&] {
    return std::count_if(photos.begin(), photos.end(), [](ProtectedReportPhoto* p) { return p->started(); });
  };
  // The photos near enough to the view to have started, both those at the server and those
  // waiting. After the unlock at least this many have to show.
  const qsizetype asked = started();
  ASSERT_GT(asked, kAtOnce);  // some wait for a turn

  await(SessionProbe::setDesktopLock(*session, true));
  // From here on a new picture request is answered straight away. If a waiting photo went ahead
  // behind the lock, it would raise the count of reads instead of staying unnoticed as a held
  // request.
  imageReply = TestResponse::raw(200, pngBytes(), "image/png");
  for (int i = 0; i < kAtOnce; ++i)
    ASSERT_TRUE(server.answerHeld(QStringLiteral("/reports/images/i%1").arg(i), imageReply));
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 0; }));
  EXPECT_FALSE(waitUntil([&] { return reads() > kAtOnce; }, 1000));  // no turn passed on behind the lock
  // Both ends are ruled out: the answers that came in behind the lock may not be shown, and they
  // may not be taken for failures either, since a failed photo would not be read again by itself.
  for (ProtectedReportPhoto* photo : photos) {
    EXPECT_NE(photo->state(), ProtectedReportPhoto::State::shown);
    EXPECT_NE(photo->state(), ProtectedReportPhoto::State::failed);
  }

  // The unlock shows the ticket afresh, its screenshots read again.
  await(SessionProbe::setDesktopLock(*session, false));
  EXPECT_TRUE(waitUntil([&] {
    // The photos are looked up afresh, because the page shows the ticket anew after the unlock and
    // the earlier pointers may no longer be the ones on it.
    const QList<ProtectedReportPhoto*> shown = page->findChildren<ProtectedReportPhoto*>();
    return std::count_if(shown.begin(), shown.end(), [](ProtectedReportPhoto* p) {
             return p->state() == ProtectedReportPhoto::State::shown;
           }) >= asked;
  }));

  // The server says the computer is locked when the picture is asked.
  tickets.insert("u", ticket("u", {{"images", QJsonArray{QJsonObject{{"id", "j0"}}}}}));
  // The status 423 is the server's word for a locked computer. The session is not locked
  // beforehand, so the lock waited for below can only come from this reply.
  imageReply = TestResponse::json({{"error", "locked"}}, 423);
  auto* locked = detail("u");
  auto* photo = locked->findChild<ProtectedReportPhoto*>();
  ASSERT_NE(photo, nullptr);
  ASSERT_TRUE(server.waitForRequest("GET", "/reports/images/j0"));
  ASSERT_TRUE(waitUntil([&] { return session->desktopLocked(); }));
  // The picture would be served from now on. The count staying at one shows that the photo waits
  // for the unlock and does not keep trying behind the lock.
  imageReply = TestResponse::raw(200, pngBytes(), "image/png");
  settle();
  EXPECT_EQ(server.count("GET", "/reports/images/j0"), 1);
  EXPECT_NE(photo->state(), ProtectedReportPhoto::State::failed);
  await(SessionProbe::setDesktopLock(*session, false));
  EXPECT_TRUE(waitUntil([&] {
    auto* shown = locked->findChild<ProtectedReportPhoto*>();
    return shown && shown->state() == ProtectedReportPhoto::State::shown;
  }));
}

// What the reporter, the reported post and the moderators wrote is laid out bounded on the ticket's
// page and on its card in the list, however long the server hands it over.
TEST_F(TicketsTest, TicketTextsAreLaidOutBounded) {
  // 400,000 copies of one Chinese character without a space, so no limit that depends on finding
  // word breaks can help.
  const QString huge(400000, QChar(0x4e00));
  tickets.insert("t", ticket("t", {{"reason", huge},
                                   {"post", QJsonObject{{"body", huge}, {"scope", "public"}}},
                                   {"handoffReason", huge},
                                   {"status", "resolved"},
                                   {"decision", "dismiss"},
                                   {"decisionReason", huge}}));
  auto* page = detail("t");
  ASSERT_TRUE(page->ticket().has_value());
  qsizetype longest = 0;
  // The longest text of any label on the page stands for them all; if one of the four long values
  // were laid out whole, this would be 400,000.
  for (auto* label : page->findChildren<QLabel*>()) longest = std::max(longest, label->text().size());
  EXPECT_LT(longest, 4000);

  pages.insert("false:", {{"reports", QJsonArray{ticket("c1", {{"reason", huge}})}}});
  auto* list = new ReportTicketsScreen(session.get());
  show(list);
  ASSERT_TRUE(waitUntil([&] { return !list->loading() && !list->tickets().isEmpty(); }));
  settle();
  auto* row = qobject_cast<OptionRow*>(list->list()->rowWidget("c1"));
  ASSERT_NE(row, nullptr);
  // The card in the list keeps to a tighter limit than the page, measured on its title, which
  // shows the reason.
  EXPECT_LT(row->titleLabel()->text().size(), 1000);
}

// Five screenshots declaring 23 million pixels each cost the moderator what they show: each is decoded
// off the UI thread at the size of its button, and the session's changes (one every poll) decode nothing
// again. Counted on every thread, against ordinary pictures in the same run: the pixels the readers
// produced and the bytes inflated by the changes.
TEST_F(TicketsTest, LargeScreenshotsCostWhatTheyShow) {
  // What the session's changes cost, as differences between two readings of running totals; the
  // first loading of the pictures is not part of it.
  struct Work {
    qint64 pixels = 0;
    qint64 inflated = 0;
  };
  // Every decode asked for has run: what a step started is counted in that step.
  const auto drained = [&] {
    EXPECT_TRUE(waitUntil([] { return PictureDecoder::shared()->decodesPending() == 0; }, 30000));
    settle();
  };
  // Runs the same steps for whichever picture it is given: five screenshots shown, then five
  // changes of the session. Only the picture differs between the two runs, so their costs can be
  // compared directly.
  const auto changes = [&](const QByteArray& picture) {
    imageReply = TestResponse::raw(200, picture, "image/png");
    QJsonArray images;
    for (int i = 0; i < 5; ++i) images.append(QJsonObject{{"id", QStringLiteral("i%1").arg(i)}});
    tickets.insert("t", ticket("t", {{"images", images}}));
    auto* page = detail("t");
    const QList<ProtectedReportPhoto*> photos = page->findChildren<ProtectedReportPhoto*>();
    EXPECT_EQ(photos.size(), 5);
    EXPECT_TRUE(waitUntil(
        [&] {
          return std::all_of(photos.begin(), photos.end(),
                             [](ProtectedReportPhoto* p) { return p->state() == ProtectedReportPhoto::State::shown; });
        },
        30000));
    for (ProtectedReportPhoto* photo : photos) {
      // The limit is in device pixels: with a device pixel ratio of 2 the 800 by 200 box becomes
      // 1600 by 400. The decoded picture has to fit into it in both directions.
      const QSize box = QSize(800, 200) * photo->devicePixelRatioF();
      EXPECT_LE(photo->decodedSize().width(), box.width());
      EXPECT_LE(photo->decodedSize().height(), box.height());
    }
    // Decodes still pending from the loading would otherwise finish after the baseline below and
    // be counted as work of the changes.
    drained();
    const qint64 pixels = picturePixelsRead();
    const qint64 inflated = inflatedSoFar();
    // The events are processed after each signal, so the five changes are handled one by one and
    // work put off to the event loop gets started.
    for (int i = 0; i < 5; ++i) {
      emit session->changed();
      QCoreApplication::processEvents();
    }
    // A decode set off by the last change may still be running on another thread; reading the
    // totals before it ends would miss it.
    drained();
    return Work{picturePixelsRead() - pixels, inflatedSoFar() - inflated};
  };
  const Work ordinary = changes(pngBytes());
  // 4800 by 4800 is 23,040,000 pixels, against 80 by 60, or 4,800, in the ordinary picture. One
  // repeated decode would stand out clearly.
  const Work large = changes(largePng(4800, 4800, 4800 * 4800 / 16));
  if (qEnvironmentVariableIsSet("VEKO_SHOW_WORK"))
    std::cout << "read " << large.pixels << " pixels and inflated " << large.inflated << " bytes against "
              << ordinary.pixels << " and " << ordinary.inflated << '\n';
  EXPECT_LE(large.pixels, ordinary.pixels) << "the changes decoded the screenshots again";
  // A decode of one screenshot again inflates 69 MB.
  EXPECT_LE(large.inflated, ordinary.inflated + (1 << 20)) << "the changes inflated the screenshots again";
}

// ---- post review ----

class ModerationTest : public TicketsTest {
 protected:
  // Adds the post review's routes to the ticket routes, which stay in place. The list route notes
  // the whole target before it looks at the failure, so refused reads are counted too. Pages are
  // found by the decoded "before" value, which is empty for the first page.
  ModerationTest() {
    server.route("GET", "/moderation/posts", [this](const TestRequest& r) {
      reviews << QString::fromUtf8(r.target);
      if (!failure.isEmpty()) return TestResponse::json({{"error", failure}}, 503);
      return TestResponse::json(reviewPages.value(QUrlQuery(r.query()).queryItemValue("before", QUrl::FullyDecoded)));
    });
    server.route("GET", "/moderation/posts/*", TestResponse::raw(200, pngBytes(), "image/png"));
    server.route("POST", "/moderation/posts/*", TestResponse::json({{"ok", true}}));
  }
  // Opens the review and waits for its first read. The request count guards against a page that is
  // not loading only because it has not begun; it works while the record is empty, so tests that
  // open a second review and depend on its read clear the record first.
  ModerationPostsScreen* review() {
    auto* page = new ModerationPostsScreen(session.get());
    show(page);
    EXPECT_TRUE(waitUntil([&] { return !page->loading() && reviews.size() >= 1; }));
    settle();
    return page;
  }
  // Builds a public post by Ann whose extra values replace the defaults of the same name, as for
  // the tickets.
  static QJsonObject post(const QString& id, QJsonObject extra = {}) {
    QJsonObject p{{"id", id}, {"author", QJsonObject{{"name", "Ann"}}}, {"scope", "public"}, {"body", "body " + id}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p.insert(it.key(), it.value());
    return p;
  }
  // Presses the warning button on the first card, whose row has the key "0", and waits for the
  // dialog. It gives back null when none comes up in time, so the callers assert on the result.
  ui::DialogCard* openWarning(ModerationPostsScreen* page) {
    page->list()->rowWidget("0")->findChild<QPushButton*>("moderation-warn")->click();
    ui::DialogCard* card = nullptr;
    waitUntil([&] { return (card = dialog()) != nullptr; });
    return card;
  }
  // The targets of the review's list requests in order of arrival; tests read its size as the
  // number of loads.
  QStringList reviews;
  QMap<QString, QJsonObject> reviewPages;
};

TEST_F(ModerationTest, NewWordsOrColoursKeepTheReadersPlace) {
  QJsonArray posts;
  // Forty posts, so that there is a place further down to be kept while the look changes.
  for (int i = 0; i < 40; ++i) posts.append(post(QString("p%1").arg(i)));
  reviewPages.insert("", QJsonObject{{"posts", posts}, {"hasMore", false}});
  ModerationPostsScreen* page = review();
  expectPlaceKeptOnNewLook(page, page->list());
}

TEST_F(ModerationTest, TheRoleLineTheCardsAndTheNextPage) {
  // The two roles get different lines: the founder may review friends' posts as well, p0 only the
  // public ones.
  for (const auto& [role, line] : QList<std::pair<QString, QString>>{
           {"founder", "可审核世界与友人动态；不能调取他人私聊或群组消息。"}, {"p0", "仅可审核世界公开动态。"}}) {
    moderate(role);
    EXPECT_EQ(review()->roleLine()->text(), line);
  }
  // The first post's state is "removed" and reads as deleted. The second has the state "x", and
  // any moderation other than a removal reads as a warning there. Only the second has a picture id
  // and so a photo.
  reviewPages.insert(
      "", {{"posts", QJsonArray{post("p/1", {{"moderation", QJsonObject{{"state", "removed"}, {"reason", "spam"}}}}),
                                post("p2", {{"scope", "friends"},
                                            {"imageId", "img"},
                                            {"moderation", QJsonObject{{"state", "x"}, {"reason", "rude"}}}})}},
           {"hasMore", true}});
  // This page leaves "hasMore" out, which counts as the end of the list. It is stored under the id
  // of the last post on the first page.
  reviewPages.insert("p2", {{"posts", QJsonArray{post("p3")}}});
  // The two role checks above have already read the list, so the record is emptied to make its
  // first entry belong to the page opened next.
  reviews.clear();
  auto* page = review();
  EXPECT_EQ(reviews.first(), "/moderation/posts?");
  QWidget* first = page->list()->rowWidget("0");
  QWidget* second = page->list()->rowWidget("1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->findChild<QLabel*>("moderation-post-title")->text(), isolatedName("Ann") + " · 世界动态");
  EXPECT_EQ(first->findChild<QLabel*>("moderation-post-state")->text(), "已删除：spam");
  EXPECT_EQ(second->findChild<QLabel*>("moderation-post-title")->text(), isolatedName("Ann") + " · 友人动态");
  EXPECT_EQ(second->findChild<QLabel*>("moderation-post-state")->text(), "已警告：rude");
  auto* photo = second->findChild<ProtectedReportPhoto*>();
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->path(), "/moderation/posts/p2/image");
  EXPECT_EQ(first->findChild<ProtectedReportPhoto*>(), nullptr);
  page->findChild<QPushButton*>("moderation-more")->click();
  ASSERT_TRUE(waitUntil([&] { return page->posts().size() == 3 && !page->loading(); }));
  EXPECT_EQ(reviews.last(), "/moderation/posts?before=p2");
  EXPECT_FALSE(page->hasMore());
}

TEST_F(ModerationTest, ACancelledWarningSendsNothingButReloads) {
  reviewPages.insert("", {{"posts", QJsonArray{post("p/1")}}});
  auto* page = review();
  ui::DialogCard* card = openWarning(page);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->titleLabel()->text(), "警告此动态");
  card->findChildren<QPushButton*>().first()->click();  // 取消
  // Cancelling reloads the review as a sent warning would, so the second request is waited for
  // before the absence of a post is checked.
  ASSERT_TRUE(waitUntil([&] { return reviews.size() == 2 && !page->loading(); }));
  EXPECT_EQ(server.count("POST", "/moderation/posts/p%2F1"), 0);
  EXPECT_EQ(toastText(), "");
}

// The warning's reload greys every card's button and makes the cards again: the keyboard goes from the warn
// button that acted straight to the same card's button made anew, with no stop in between.
TEST_F(ModerationTest, AWarningSentLeavesTheKeyboardOnItsCardsButton) {
  ui::installAccessibilityRules();  // as the program's root does
  reviewPages.insert("", {{"posts", QJsonArray{post("p/1"), post("p2")}}});
  auto* page = review();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // This pointer is good only until the reload, which makes the cards again; the check at the end
  // looks the button up anew.
  auto* warn = page->list()->rowWidget("0")->findChild<QPushButton*>("moderation-warn");
  warn->setFocus(Qt::TabFocusReason);
  // Recording starts once the button has the focus, so it holds only the stops that follow from
  // the key press.
  FocusPath path;
  // Space is pressed on the focused button instead of calling click, because the way of the
  // keyboard is what is being tested.
  QTest::keyClick(warn, Qt::Key_Space);
  ui::DialogCard* card = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (card = dialog()) != nullptr; }));
  QTest::qWait(50);  // the dialog gives its field the keyboard once shown
  card->findChild<QPlainTextEdit*>("moderation-reason")->setPlainText("rude");
  QWidget* confirm = card->findChild<QPushButton*>("moderation-reason-confirm");
  confirm->setFocus(Qt::TabFocusReason);
  QTest::keyClick(confirm, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return reviews.size() == 2 && !page->loading(); }));
  settle();
  QWidget* focus = QApplication::focusWidget();
  EXPECT_TRUE(focus && focus == page->list()->rowWidget("0")->findChild<QPushButton*>("moderation-warn"));
  QStringList others;
  // The warn button and the reason dialog's own controls are expected stops. Any other name means
  // that the focus strayed while the buttons were grey or the cards were being remade.
  for (const QString& name : std::as_const(path.names))
    if (!name.contains("moderation-warn") && !name.contains("moderation-reason")) others << name;
  EXPECT_TRUE(others.isEmpty()) << "passes through:\n  " << others.join("\n  ").toStdString();
}

TEST_F(ModerationTest, AWarningSendsTheTrimmedReasonOfAtMostAThousandCharacters) {
  reviewPages.insert("", {{"posts", QJsonArray{post("p/1")}}});
  auto* page = review();
  ui::DialogCard* card = openWarning(page);
  ASSERT_NE(card, nullptr);
  auto* field = card->findChild<QPlainTextEdit*>("moderation-reason");
  EXPECT_TRUE(field->hasFocus() || waitUntil([&] { return field->hasFocus(); }, 500));
  // Two spaces and 1000 letters are 1002 characters. The field cuts them to its first 1000, spaces
  // included, so the limit applies to what is typed and not to the trimmed reason.
  field->setPlainText(QStringLiteral("  ") + QString(1000, u'w'));
  EXPECT_EQ(field->toPlainText().size(), 1000);
  // One letter too many at the end: the x is dropped and the first 1000 characters stay. Having no
  // spaces around them, they are sent unchanged below.
  field->setPlainText(QString(1000, u'w') + QStringLiteral("x"));
  EXPECT_EQ(field->toPlainText(), QString(1000, u'w'));
  card->findChild<QPushButton*>("moderation-reason-confirm")->click();
  ASSERT_TRUE(waitUntil([&] { return toastText() == "处理已保存"; }));
  const auto posted = server.last("POST", "/moderation/posts/p%2F1");
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->json(), (QJsonObject{{"action", "warning"}, {"reason", QString(1000, u'w')}}));
  EXPECT_TRUE(waitUntil([&] { return reviews.size() == 2; }));
}

// The post menu's warning under one account, and another account signed in while the dialog is open.
TEST_F(ModerationTest, AWarningAskedUnderAnotherAccountIsDropped) {
  // No page is needed on top, since the warning is asked for from the home page and not from the
  // review.
  show(nullptr);
  auto warning = warnPost(nav->home(), session.get(), "p1");
  ui::DialogCard* card = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (card = dialog()) != nullptr; }));
  card->findChild<QPlainTextEdit*>("moderation-reason")->setPlainText("why");
  // The account changes between the opening of the dialog and its confirmation. The reason was
  // written under the first account and must not be posted under the second.
  signIn("u2");
  card->findChild<QPushButton*>("moderation-reason-confirm")->click();
  // The count below is read only after the whole warning has run to its end, so a request sent
  // late could not slip past it.
  await(std::move(warning));
  EXPECT_EQ(server.count("POST", "/moderation/posts/p1"), 0);
  EXPECT_EQ(toastText(), "");
}

// What the server and other accounts write reaches these pages as failures, a reported post's body and
// its moderation note; each is laid out as at most a block of words, however it is built.
TEST_F(ModerationTest, OutsideTextsAreLaidOutAsAtMostABlock) {
  // Filled below to at least 1,048,576 characters, mixing Chinese and Latin words with spaces
  // between them.
  QString words;
  while (words.size() < 1 << 20) words += QStringLiteral("汉字与 words 混排 mixed ");
  QString feeds;
  // 100,000 lines of one letter, 200,000 characters in all. This text tests the limit on lines,
  // which a limit on letters alone would let through many times over.
  for (int i = 0; i < 100000; ++i) feeds += QStringLiteral("a\n");
  // One letter carrying 6000 combining accents: by what is seen it is a single character, by its
  // length it is 6001, so counting visible letters would not bound it.
  const QString marks = QStringLiteral("a") + QString(6000, QChar(0x0301));
  // An ordinary text of 400 characters goes through the same surfaces as the extreme ones.
  const QString block = words.left(400);
  moderate("founder");
  server.route("POST", "/reports", [this](const TestRequest&) {
    return TestResponse::json({{"error", failure}}, 503);
  });
  QString greeting;
  server.route("GET", "/social/notifications", [](const TestRequest&) {
    const QJsonObject actor{{"id", "a1"}, {"name", "Ann"}};
    return TestResponse::json(
        {{"items", QJsonArray{QJsonObject{{"id", "g1"}, {"chatId", "c1"}, {"messageId", "m1"}, {"actor", actor}}}}});
  });
  // Takes the greeting by reference, so each round's message carries the text set just before its
  // list was opened.
  server.route("GET", "/chats/*", [&greeting](const TestRequest&) {
    return TestResponse::json(
        {{"messages", QJsonArray{QJsonObject{{"id", "m1"}, {"senderId", "a1"}, {"body", greeting}}}}});
  });
  // Each surface shows `text` and gives back the page it is laid out on.
  const QList<std::pair<const char*, std::function<QWidget*(const QString&)>>> surfaces{
      {"the tickets' failure",
       [&](const QString& text) -> QWidget* {
         failure = text;
         auto* list = new ReportTicketsScreen(session.get());
         show(list);
         EXPECT_TRUE(waitUntil([&] { return !list->loading() && !list->error().isEmpty(); }));
         return list;
       }},
      {"a ticket's failure",
       [&](const QString& text) -> QWidget* {
         failure = text;
         return detail("t");
       }},
      {"a report's failure",
       [&](const QString& text) -> QWidget* {
         failure = text;
         auto* form = new ReportFormScreen(session.get(), "message", "m1");
         show(form);
         form->reasonField()->setPlainText("spam");
         await(form->submit());
         return form;
       }},
      {"the review's failure",
       [&](const QString& text) -> QWidget* {
         failure = text;
         // Emptied so that review waits for the request of the page it opens now and not for one
         // from an earlier round.
         reviews.clear();
         return review();
       }},
      {"a follow greeting",
       [&](const QString& text) -> QWidget* {
         greeting = text;
         // The sheets of earlier rounds may still be in the window. Renaming them leaves the name
         // to the new sheet, which the search below would otherwise mix up with an old one.
         for (auto* old : window->findChildren<QWidget*>("notification-greeting")) old->setObjectName("shown before");
         auto* list = new NotificationList(session.get(), "messages", {});
         show(list);
         EXPECT_TRUE(waitUntil([&] { return !list->loading() && !list->records().isEmpty(); }));
         spawn(list->open(0));
         QWidget* sheet = nullptr;
         EXPECT_TRUE(
             waitUntil([&] { return (sheet = window->findChild<QWidget*>("notification-greeting")) != nullptr; }));
         // If no sheet came up, the list is returned so that the caller has a page to examine; the
         // wait above has already marked the test as failed.
         return sheet ? sheet : list;
       }},
      {"a reported post's body",
       [&](const QString& text) -> QWidget* {
         reviewPages.insert("", {{"posts", QJsonArray{post("p", {{"body", text}})}}});
         reviews.clear();
         return review();
       }},
      {"a moderation note",
       [&](const QString& text) -> QWidget* {
         reviewPages.insert(
             "",
             {{"posts", QJsonArray{post("p", {{"moderation", QJsonObject{{"state", "removed"}, {"reason", text}}}})}}});
         reviews.clear();
         return review();
       }},
  };
  const QList<std::pair<const char*, QString>> texts{
      {"a block of words", block}, {"a megabyte of words", words}, {"line feeds", feeds}, {"marks", marks}};
  // Seven surfaces with four texts each make 28 rounds in one window.
  for (const auto& [surface, showText] : surfaces) {
    for (const auto& [kind, text] : texts) {
      SCOPED_TRACE(std::string(surface) + " / " + kind);
      // A failure left over from the round before would refuse the reads of the surfaces that need
      // a proper reply, such as the greeting and the reported post.
      failure.clear();
      QWidget* page = showText(text);
      settle();
      qsizetype letters = 0;
      qsizetype lines = 0;
      bool shown = false;
      // The largest letter count and the largest line count may come from different labels; each
      // is held to its own limit.
      for (auto* label : page->findChildren<QLabel*>()) {
        letters = std::max(letters, label->text().size());
        lines = std::max(lines, label->text().count(QLatin1Char('\n')));
        // Looks for the first two characters of the text in some label. Without this an empty page
        // would pass both limits.
        shown = shown || label->text().contains(text.left(2));
      }
      EXPECT_TRUE(shown);
      // The extra 200 letters leave room for words that a surface puts around the outside text in
      // the same label.
      EXPECT_LE(letters, kBlockLetters + 200);
      EXPECT_LE(lines, kBlockLines);
    }
  }
}

}  // namespace
}  // namespace veko::test

namespace veko::test {
namespace {

// Signed in as a moderator: the report screens (the queue, a ticket with its actions, a new report's form)
// are whole for the keyboard and a screen reader, as the demo's screens are in the keyboard sweep.
// A control that greys while its work runs (a queue chosen, a resolution the server refuses) keeps the keyboard:
// it comes back to that control with no other stop on the way, which a screen reader would speak.
TEST_F(TicketsTest, AControlGreyedWhileItWorksKeepsTheKeyboard) {
  ui::installAccessibilityRules();  // as the program's root does
  moderate("p0");
  pages.insert("true:", {{"reports", QJsonArray{ticket("q1"), ticket("q2")}}});
  pages.insert("false:", {{"reports", QJsonArray{ticket("m1")}}});
  // One control and the work it sets off: prepare opens the page and finds the control, act
  // presses it by key, and done says when the work is over.
  struct Case {
    const char* name;
    // Shows the page and gives the keyboard to the control that acts; returns it.
    std::function<QWidget*()> prepare;
    std::function<void(QWidget*)> act;
    std::function<bool()> done;
  };
  // These pointers become null when their page is deleted, and the conditions waited on check for
  // that before they use them.
  QPointer<ReportTicketsScreen> list;
  QPointer<ReportDetailScreen> page;
  const Case cases[] = {
      {"a queue chosen",
       [&]() -> QWidget* {
         list = new ReportTicketsScreen(session.get());
         show(list);
         if (!waitUntil([&] { return !list->loading() && !list->tickets().isEmpty(); })) return nullptr;
         return list->findChild<QPushButton*>("report-chip-mine");
       },
       [](QWidget* chip) { QTest::keyClick(chip, Qt::Key_Space); },
       [&] { return lists.size() == 2 && list && !list->loading(); }},
      {"a resolution refused",
       [&]() -> QWidget* {
         tickets.insert("r", ticket("r", {{"canResolve", true}}));
         resolveReply = TestResponse::json({{"error", "无权处理"}}, 403);
         page = detail("r");
         return page->findChild<QPushButton*>("report-action-escalate");
       },
       [&](QWidget* escalate) {
         QTest::keyClick(escalate, Qt::Key_Space);
         ui::DialogCard* card = nullptr;
         // An assertion that fails in here leaves only this function. The test is marked as
         // failed, and the loop goes on to wait for the end of the work.
         ASSERT_TRUE(waitUntil([&] { return (card = dialog()) != nullptr; }));
         auto* field = card->findChild<QPlainTextEdit*>("moderation-reason");
         QTest::qWait(50);  // the dialog gives its field the keyboard once shown
         // Makes sure that the dialog has taken the keyboard before the test moves it on; a later
         // grab by the field would pull it away from the confirm button.
         ASSERT_EQ(QApplication::focusWidget(), field);
         field->setPlainText("senior please");
         QWidget* confirm = card->findChild<QPushButton*>("moderation-reason-confirm");
         confirm->setFocus(Qt::TabFocusReason);
         QTest::keyClick(confirm, Qt::Key_Space);
       },
       [&] { return toastText() == "无权处理" && page && !page->busy(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case counts two loads, the queue's on opening and the chosen view's after it, so
    // earlier requests have to be cleared before prepare runs.
    lists.clear();
    QWidget* control = c.prepare();
    ASSERT_NE(control, nullptr);
    // A widget becomes the application's focus widget only in an active window, so the focus
    // checks below depend on this.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    settle();
    control->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control);
    // Begins after the control has the focus, so that giving it the keyboard is not itself
    // recorded as a stop.
    FocusPath path;
    c.act(control);
    ASSERT_TRUE(waitUntil(c.done));
    settle();
    // The same widget as before is expected, not one made anew in its place: here the control is
    // only greyed for a time, unlike the warn button on the review's cards.
    EXPECT_EQ(QApplication::focusWidget(), control);
    QStringList others;
    // The stops and their names are two lists running in step, so the index picks the widget and
    // its name together.
    for (qsizetype i = 0; i < path.stops.size(); ++i)
      // The reason dialog's own controls, on the way to the action.
      if (path.stops[i] != control && !path.names[i].contains("moderation-reason")) others << path.names[i];
    EXPECT_TRUE(others.isEmpty()) << c.name << " passes through:\n  " << others.join("\n  ").toStdString();
  }
}

TEST_F(TicketsTest, TheReportScreensAreWholeForTheKeyboardAndAScreenReader) {
  ui::installAccessibilityRules();  // as the program's root does
  // Checks the whole window and not just the page, with a name that tells in a failure which
  // screen was open.
  const auto sweep = [&](const char* what) { expectWholeForTheKeyboard(window.get(), what); };
  moderate("p0");
  pages.insert("true:", {{"reports", QJsonArray{ticket("q1", {{"handoffAt", "2026-01-01T00:00:00Z"}}), ticket("q2")}}});
  auto* list = new ReportTicketsScreen(session.get());
  show(list);
  ASSERT_TRUE(waitUntil([&] { return !list->loading() && !list->tickets().isEmpty(); }));
  settle();
  sweep("queue");
  // A ticket that may be resolved, with a post that may be moderated, shows all three actions, so
  // the sweep meets the page with the most controls.
  tickets.insert(
      "t", ticket("t", {{"canResolve", true},
                        {"post", QJsonObject{{"scope", "public"}, {"body", "the post"}, {"canModerate", true}}}}));
  detail("t");
  sweep("ticket");
  show(new ReportFormScreen(session.get(), "user", std::nullopt, {}));
  sweep("new report");
}

}  // namespace
}  // namespace veko::test
