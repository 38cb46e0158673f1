// The notification center against the loopback server: tabs with the inbox's counts, lists read page by
// page, marking a kind read, greetings only from their sender, the unread settings and an account switch.
#include <gtest/gtest.h>
#include <QScrollBar>
#include <QToolButton>
#include <QUrlQuery>

#include "app/core/session/social_inbox.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/reports/notification_center.h"
#include "app/ui/reports/report_parts.h"
#include "app/ui/reports/report_tickets.h"
#include "tests/reports/reports_ui_support.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/shown_chinese.h"
#include "tests/support/shown_text.h"

namespace veko::test {
namespace {

// Sets up a notification screen on a stubbed server and checks what it shows, asks for and opens.
// The routes read the fixture's members at request time, so a test fills `pages`, `messages` or
// `unread` first, then makes a screen with `center` and picks a tab with `ready`, which waits for
// the list to finish loading. `asked` logs each list request's query, even one left unanswered
// through `hold`. Posts and profiles don't open real screens: the link stubs note them in
// `opened`.
class CenterTest : public ReportsTest {
 protected:
  CenterTest() {
    server.route("GET", "/social/notifications/unread", [this](const TestRequest&) {
      return TestResponse::json({{"counts", unread}});
    });
    server.route("GET", "/social/notifications/settings", [this](const TestRequest&) {
      return TestResponse::json({{"settings", settings}});
    });
    server.route("PATCH", "/social/notifications/settings", [this](const TestRequest&) { return patchReply; });
    // Zeroes the likes whichever kind is sent, so unread counts fetched afterwards agree with a
    // likes tab marked read.
    server.route("POST", "/social/notifications/read", [this](const TestRequest&) {
      unread.insert("likes", 0);
      return TestResponse::json({{"ok", true}});
    });
    // The query is logged as sent, but the page is looked up by decoded values: `before=n%2F29`
    // finds the page stored under "likes:n/29". A key no test stored gives an empty object, which
    // the list shows as having no notifications.
    server.route("GET", "/social/notifications", [this](const TestRequest& r) {
      const QUrlQuery query(r.query());
      asked << r.query();
      if (hold) return TestResponse::held();
      return TestResponse::json(
          pages.value(query.queryItemValue("kind") + ":" + query.queryItemValue("before", QUrl::FullyDecoded)));
    });
    server.route("GET", "/chats/*", [this](const TestRequest&) {
      return TestResponse::json({{"messages", messages}});
    });
    // Strips the 7 characters of "/posts/" and decodes the rest, so "/posts/p%2F1" answers with
    // the id "p/1".
    server.route("GET", "/posts/*", [](const TestRequest& r) {
      return TestResponse::json({{"post", QJsonObject{{"id", QUrl::fromPercentEncoding(r.path().mid(7).toUtf8())}}}});
    });
    // The flag is written as 1 or 0, so a post opened with the reply field in focus reads
    // "post:p/1:1".
    links.openPostDetail = [this](QWidget*, QVariantMap post, bool focusReply) -> QCoro::Task<void> {
      opened << QStringLiteral("post:%1:%2").arg(post.value("id").toString()).arg(focusReply);
      co_return;
    };
    links.openUserProfile = [this](QWidget*, QVariantMap person, bool) -> QCoro::Task<void> {
      opened << "person:" + person.value("id").toString();
      co_return;
    };
  }

  // An unread notification from Ann, 120 seconds old, which rows show as two minutes ago. Keys in
  // `extra` replace the defaults whole: an `actor` given there must bring its own id and name.
  static QJsonObject record(const QString& id, QJsonObject extra = {}) {
    QJsonObject r{{"id", id},
                  {"actor", QJsonObject{{"id", "a1"}, {"name", "Ann"}}},
                  {"read", false},
                  {"createdAt", QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r.insert(it.key(), it.value());
    return r;
  }
  // An empty `before` stands for the first page. Storing the same kind and `before` again replaces
  // the page, which tests rely on when they loop.
  void page(const QString& kind, const QString& before, const QList<QJsonObject>& records, bool more = false) {
    QJsonArray items;
    for (const QJsonObject& r : records) items.append(r);
    pages.insert(kind + ":" + before, {{"items", items}, {"hasMore", more}});
  }
  NotificationCenterScreen* center() {
    auto* screen = new NotificationCenterScreen(session.get(), links);
    show(screen);
    return screen;
  }
  // A list that has not begun to load isn't `loading` either, hence the second condition, that
  // some request has been logged. `asked` keeps entries from earlier tabs, so a test that clears
  // it first makes this wait for a new request.
  NotificationList* ready(NotificationCenterScreen* screen, int index) {
    screen->setIndex(index);
    NotificationList* list = screen->list(index);
    EXPECT_NE(list, nullptr);
    EXPECT_TRUE(waitUntil([&] { return !list->loading() && !asked.isEmpty(); }));
    settle();
    return list;
  }
  // Rows are keyed by their index as text. The cast gives null for anything but a NotificationRow,
  // null included, so check the result where the row might not be made.
  NotificationRow* row(NotificationList* list, int index) {
    return qobject_cast<NotificationRow*>(list->list()->rowWidget(QString::number(index)));
  }

  SocialLinks links;
  QStringList opened, asked;
  QMap<QString, QJsonObject> pages;
  // The total is 3 + 0 + 1 + 0 = 4, and the two zeros are kinds whose badge must stay hidden.
  QJsonObject unread{{"likes", 3}, {"followers", 0}, {"comments", 1}, {"messages", 0}};
  // `followers` is the text "true", not a boolean, and its switch is expected to show as off.
  QJsonObject settings{{"likes", true}, {"followers", "true"}, {"comments", false}, {"messages", true}};
  QJsonArray messages;
  // What the server answers to a changed setting; a test swaps it to have the change refused.
  TestResponse patchReply = TestResponse::json({{"ok", true}});
  // While true, list requests are logged but stay unanswered until `answerHeld`.
  bool hold = false;
};

TEST_F(CenterTest, TabsCarryTheInboxCountsAndAnEmptyKindSaysSo) {
  auto* screen = center();
  NotificationList* likes = ready(screen, 0);
  // The counts come from a request of their own, so a loaded list doesn't mean that the badges are
  // filled yet.
  ASSERT_TRUE(waitUntil([&] { return session->socialInbox().total() == 4; }));
  settle();
  const QStringList titles{"收到的赞", "新关注", "评论", "私信", "举报工单"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(screen->tab(i)->findChild<QLabel*>("notification-tab-label")->text(), titles.at(i));
  }
  EXPECT_TRUE(screen->badge(0)->isVisibleTo(screen));
  EXPECT_EQ(screen->badge(0)->text(), "3");
  EXPECT_EQ(screen->tab(0)->accessibleName(), "收到的赞，3");
  EXPECT_FALSE(screen->badge(1)->isVisibleTo(screen));
  EXPECT_TRUE(screen->badge(2)->isVisibleTo(screen));
  EXPECT_FALSE(screen->badge(4)->isVisibleTo(screen));
  EXPECT_EQ(screen->settingsButton()->accessibleName(), "通知设置");
  // Only the shown tab's list was made.
  EXPECT_EQ(screen->page(1), nullptr);
  EXPECT_EQ(screen->page(4), nullptr);
  // No page is stored in this test, so the single request is answered with an empty object and the
  // list shows its empty text.
  EXPECT_EQ(asked, QStringList{"kind=likes"});
  EXPECT_EQ(likes->footerText()->text(), "还没有这类通知");
  EXPECT_FALSE(likes->markReadButton()->isEnabled());
  // The fifth tab is the ticket list; a tab shown again keeps its list.
  screen->setIndex(4);
  EXPECT_NE(qobject_cast<ReportTicketsScreen*>(screen->page(4)), nullptr);
  screen->setIndex(0);
  // The same pointer, so returning to a tab neither rebuilds its list nor loads it again.
  EXPECT_EQ(screen->list(0), likes);
}

TEST_F(CenterTest, RowsShowWhatTheirKindCarries) {
  // The second record has an empty time and is already read, so its row falls back to the text for
  // an older interaction and shows neither dot nor bold title.
  page("comments", "",
       {record("c1", {{"comment", "nice"}, {"postPreview", "my post"}}),
        record("c2", {{"createdAt", ""}, {"read", true}})});
  page("followers", "", {record("f1")});
  auto* screen = center();
  NotificationList* comments = ready(screen, 2);
  NotificationRow* first = row(comments, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->title()->text(), isolatedName("Ann") + " 评论了你的动态");
  // The lines run from the comment through the post's preview to the time, which is last.
  EXPECT_EQ(first->lines().mid(0, 2), (QStringList{"nice", "my post"}));
  EXPECT_EQ(first->lines().last(), "2分钟前");
  EXPECT_TRUE(first->dot()->isVisibleTo(first));
  EXPECT_EQ(first->dot()->accessibleName(), "未读");
  EXPECT_TRUE(first->title()->font().bold());
  NotificationRow* second = row(comments, 1);
  EXPECT_EQ(second->lines().last(), "较早互动");
  EXPECT_FALSE(second->dot()->isVisibleTo(second));
  EXPECT_FALSE(second->title()->font().bold());
  // Empties the log so that `ready` waits for the followers' own request instead of accepting the
  // one for the comments.
  asked.clear();
  NotificationList* followers = ready(screen, 1);
  EXPECT_EQ(row(followers, 0)->title()->text(), isolatedName("Ann") + " 关注了你");
  // A new follower brings no comment or preview, which leaves the time as the only line.
  EXPECT_EQ(row(followers, 0)->lines().size(), 1);
}

// Another account's name and words are theirs: never markup, and a right-to-left override at the end of
// a name turns nothing of the program's own words after it.
TEST_F(CenterTest, ANameIsShownAsWrittenAndSetApart) {
  // Carries an image tag, which must not be taken for markup, and ends in U+202E, which would
  // reverse the words after the name if nothing closed it off.
  const QString hostile = "<img src=\"file:///etc/hosts\">Eve\u202E";
  page("likes", "",
       {record("l1", {{"actor", QJsonObject{{"id", "e"}, {"name", hostile}}}, {"postPreview", hostile}}),
        // A closing isolate of the name's own closes nothing of ours.
        record("l2", {{"actor", QJsonObject{{"id", "e"}, {"name", "Eve\u2069\u202E"}}}})});
  auto* screen = center();
  NotificationList* likes = ready(screen, 0);
  EXPECT_EQ(markupLeaks(screen, "<img"), QStringList{});
  for (int i = 0; i < 2; ++i) {
    NotificationRow* shown = row(likes, i);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(inReadingOrder(shown->title()->text(), "赞了你的动态")) << i;
  }
}

TEST_F(CenterTest, TheNextPageComesNearTheEndAndTheLastPageAsksNothing) {
  QList<QJsonObject> first, second;
  // The slash in the ids makes the next request show whether the id is encoded in the query.
  for (int i = 0; i < 30; ++i) first << record(QStringLiteral("n/%1").arg(i));
  for (int i = 30; i < 33; ++i) second << record(QStringLiteral("n/%1").arg(i));
  page("likes", "", first, true);
  page("likes", "n/29", second, false);
  auto* screen = center();
  NotificationList* likes = ready(screen, 0);
  EXPECT_EQ(likes->footerText()->text(), "继续下拉加载");
  QScrollBar* bar = likes->list()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 240);
  // Well above the end of the list, so no second page may be asked for. QScrollBar clamps a
  // negative result to its minimum.
  bar->setValue(bar->maximum() / 2 - 300);
  settle();
  EXPECT_EQ(asked.size(), 1);
  bar->setValue(bar->maximum());
  ASSERT_TRUE(waitUntil([&] { return likes->records().size() == 33 && !likes->loading(); }));
  // The next page is asked for by the last id received, n/29, and its three records bring the list
  // from 30 to 33.
  EXPECT_EQ(asked.last(), "kind=likes&before=n%2F29");
  settle();
  EXPECT_EQ(likes->footerText()->text(), "已经看完了");
  // Moving away and back makes the bar report a change although it already stood at the end. The
  // last page said `hasMore` false, so the count of requests has to stay at two.
  bar->setValue(bar->maximum() - 1);
  bar->setValue(bar->maximum());
  // Gives an unwanted request time to arrive; without the wait the check could pass too early.
  QTest::qWait(50);
  EXPECT_EQ(asked.size(), 2);
}

TEST_F(CenterTest, NewWordsOrColoursKeepTheReadersPlace) {
  QList<QJsonObject> records;
  // Every row gets a different name, so the row at the reader's place can be told from its
  // neighbours.
  for (int i = 0; i < 40; ++i)
    records << record(QStringLiteral("n%1").arg(i),
                      {{"actor", QJsonObject{{"id", "a1"}, {"name", QStringLiteral("Ann %1").arg(i)}}}});
  page("likes", "", records);
  auto* screen = center();
  NotificationList* likes = ready(screen, 0);
  expectPlaceKeptOnNewLook(likes, likes->list());
}

TEST_F(CenterTest, MarkingAKindReadSendsTheNewestIdAndRestylesTheRowsInPlace) {
  page("likes", "", {record("l2", {{"postPreview", "p"}}), record("l1")});
  auto* screen = center();
  NotificationList* likes = ready(screen, 0);
  ASSERT_TRUE(waitUntil([&] { return screen->badge(0)->isVisibleTo(screen); }));
  NotificationRow* kept = row(likes, 0);
  ASSERT_TRUE(kept && likes->markReadButton()->isEnabled());
  // Together with the pointer in `kept`, this count shows that rows are restyled and not made
  // again.
  const qint64 made = likes->list()->rowsMade();
  likes->markReadButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !kept->dot()->isVisibleTo(kept); }));
  // The first record is the newest, so `through` is "l2" and covers l1 below it as well.
  EXPECT_EQ(server.last("POST", "/social/notifications/read")->json(),
            (QJsonObject{{"kind", "likes"}, {"through", "l2"}}));
  EXPECT_EQ(row(likes, 0), kept);
  EXPECT_EQ(likes->list()->rowsMade(), made);
  EXPECT_FALSE(kept->title()->font().bold());
  // The records change along with the rows, so a row made later from them comes out read.
  EXPECT_TRUE(likes->records().at(1).value("read").toBool());
  EXPECT_TRUE(waitUntil([&] { return !screen->badge(0)->isVisibleTo(screen); }));
}

// Marking a kind read restyles the rows made and leaves the others to be made read: the rows made are asked for,
// not every notification listed.
TEST_F(CenterTest, MarkingAKindReadAsksForTheRowsMadeAlone) {
  for (const int count : {20, 2000, 20000}) {
    SCOPED_TRACE(count);
    QList<QJsonObject> records;
    // Ids count down from `count` to 1, so the newest stands first, as in the other lists.
    for (int i = count; i > 0; --i) records << record(QStringLiteral("l%1").arg(i));
    page("likes", "", records);
    // Entries from the previous count would otherwise satisfy `ready` before this list's request
    // arrived.
    asked.clear();
    auto* screen = center();
    NotificationList* likes = ready(screen, 0);
    ASSERT_EQ(likes->records().size(), count);
    NotificationRow* kept = row(likes, 0);
    ASSERT_NE(kept, nullptr);
    const qint64 before = likes->list()->rowsAskedFor();
    likes->markReadButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !kept->dot()->isVisibleTo(kept); }));
    // The limit depends on the rows built and not on the records: with 30 rows built it is 2 * 30
    // + 4 = 64, for 20 notifications as for 20000.
    EXPECT_LE(likes->list()->rowsAskedFor() - before, 2 * qint64(likes->list()->builtCount()) + 4);
    // The oldest record is checked because in a long list it has no reason to have a row, yet it
    // must count as read.
    EXPECT_TRUE(likes->records().last().value("read").toBool());
  }
}

// A greeting opens only when the chat holds the actor's own message of that id; ids go into the path
// as one encoded segment each.
TEST_F(CenterTest, AGreetingOpensOnlyFromItsSender) {
  struct Case {
    const char* name;
    QJsonObject message;
    bool opens;
  };
  // Each refused case breaks one condition: "missing" has the right sender but another id, and
  // "another sender" has the right id but comes from u1.
  const QList<Case> cases{
      {"found",
       {{"id", "m1"}, {"senderId", "a1"}, {"body", "hello there"}, {"encryption", QJsonObject{{"c", 1}}}},
       true},
      {"missing", {{"id", "m2"}, {"senderId", "a1"}, {"body", "other"}}, false},
      {"another sender", {{"id", "m1"}, {"senderId", "u1"}, {"body", "my own words"}}, false},
  };
  // Unencoded, the slash would split the chat's id into two path segments and the question mark
  // would start a query.
  page("messages", "", {record("g1", {{"chatId", "c/1?x"}, {"messageId", "m1"}})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages = QJsonArray{c.message};
    auto* screen = center();
    NotificationList* list = ready(screen, 3);
    // The row says only that the greeting is encrypted; its text appears in the sheet after
    // opening.
    EXPECT_EQ(row(list, 0)->lines().first(), "端到端加密，点击查看");
    // `open` is a coroutine; spawning it lets the test go on and watch for the request and the
    // result.
    spawn(list->open(0));
    ASSERT_TRUE(server.waitForRequest("GET", "/chats/c%2F1%3Fx/messages"));
    if (c.opens) {
      QLabel* body = nullptr;
      ASSERT_TRUE(
          waitUntil([&] { return (body = window->findChild<QLabel*>("notification-greeting-body")) != nullptr; }));
      EXPECT_EQ(body->text(), "hello there");
      EXPECT_EQ(nav->topKind(), ui::Navigator::RouteKind::sheet);
    } else {
      ASSERT_TRUE(waitUntil([&] { return toastText() == "私信暂不可用，请稍后重试"; }));
      EXPECT_EQ(window->findChild<QLabel*>("notification-greeting-body"), nullptr);
    }
    // Both refused cases show the same toast, so one left over from the second case would satisfy
    // the third before it had done anything.
    ui::SnackBarHost::of(window.get())->dismissCurrent();
  }
}

// The keyboard reaches every row and control: Enter opens a row, Escape closes its sheet, and every
// control has a name a screen reader can say.
TEST_F(CenterTest, RowsOpenFromTheKeyboardAndEveryControlIsNamed) {
  page("messages", "", {record("g1", {{"chatId", "c1"}, {"messageId", "m1"}})});
  messages = QJsonArray{QJsonObject{{"id", "m1"}, {"senderId", "a1"}, {"body", "hi"}}};
  auto* screen = center();
  NotificationList* list = ready(screen, 3);
  // Hidden controls are skipped, and a button's visible text counts as its name when it has no
  // accessible name.
  for (auto* button : screen->findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(screen)) {
      EXPECT_FALSE(button->accessibleName().isEmpty() && button->text().isEmpty())
          << button->objectName().toStdString();
    }
  }
  NotificationRow* first = row(list, 0);
  // The name stays set apart in what is said, as in what is shown.
  EXPECT_EQ(first->accessibleName(), isolatedName("Ann") + " 发来一条私信，端到端加密，点击查看，2分钟前，未读");
  EXPECT_EQ(first->focusPolicy(), Qt::StrongFocus);
  first->setFocus();
  QTest::keyClick(first, Qt::Key_Return);
  QLabel* body = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (body = window->findChild<QLabel*>("notification-greeting-body")) != nullptr; }));
  QTest::keyClick(nav->top(), Qt::Key_Escape);
  // The top route is a page again, so Escape closed the sheet and not the screen below it.
  EXPECT_TRUE(waitUntil([&] { return nav->topKind() == ui::Navigator::RouteKind::page; }));
}

// A row is one control to a screen reader as to the mouse: it reads as what it is (not the frame that holds its
// texts), a screen reader's press opens it as Enter does, and the keyboard on it shows.
TEST_F(CenterTest, ARowIsAControlAScreenReaderPressesAndItsFocusShows) {
  page("messages", "", {record("g1", {{"chatId", "c1"}, {"messageId", "m1"}})});
  messages = QJsonArray{QJsonObject{{"id", "m1"}, {"senderId", "a1"}, {"body", "hi"}}};
  auto* screen = center();
  // Qt reports a focus widget only while one of the application's windows is active, so the focus
  // checks below depend on this wait.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  NotificationList* list = ready(screen, 3);
  NotificationRow* first = row(list, 0);
  ASSERT_NE(first, nullptr);
  const AccessibleStop stop = accessibleStop(first);
  EXPECT_FALSE(containerRole(stop.role)) << describe(stop).toStdString();
  // The helper returns its finding as text, and empty text means that nothing was found; the focus
  // check below reads the same way.
  EXPECT_EQ(pressableFault(first, stop).toStdString(), "");
  // Focus is given as if by the Tab key, because a style may draw the focus differently for
  // keyboard and mouse.
  first->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(QApplication::focusWidget(), first);
  EXPECT_EQ(focusSeen(window.get(), first, false).toStdString(), "");
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(first);
  QAccessibleActionInterface* actions = read ? read->actionInterface() : nullptr;
  // Stops here if the row offers no press action, before the pointer is used.
  ASSERT_TRUE(actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(waitUntil([&] { return window->findChild<QLabel*>("notification-greeting-body") != nullptr; }));
}

TEST_F(CenterTest, PostsAndPeopleOpenThroughTheFeedsLinks) {
  // The slash and the question mark check that a post's id travels as one encoded path segment.
  page("comments", "", {record("c1", {{"postId", "p/1"}})});
  page("likes", "", {record("l1", {{"postId", "p?2"}})});
  page("followers", "", {record("f1")});
  auto* screen = center();
  spawn(ready(screen, 2)->open(0));
  // Waiting for each entry before opening the next fixes the order of `opened`, which is compared
  // as a whole at the end.
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(server.count("GET", "/posts/p%2F1"), 1);
  spawn(ready(screen, 0)->open(0));
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(server.count("GET", "/posts/p%3F2"), 1);
  spawn(ready(screen, 1)->open(0));
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 3; }));
  // A comment opens its post with the reply flag set (1), a like opens it without (0), and a
  // follower opens the person.
  EXPECT_EQ(opened, (QStringList{"post:p/1:1", "post:p?2:0", "person:a1"}));
}

// A switch flips only once the server took the change; a refused change keeps it and says why.
TEST_F(CenterTest, ASettingSwitchFlipsOnlyOnceTheServerAccepted) {
  auto* screen = center();
  ready(screen, 0);
  screen->settingsButton()->click();
  ConfirmedSwitch* likes = nullptr;
  // The assignment inside the condition keeps the switch for the checks below as soon as it is
  // found.
  ASSERT_TRUE(waitUntil([&] { return (likes = window->findChild<ConfirmedSwitch*>("notification-setting-likes")); }));
  auto* followers = window->findChild<ConfirmedSwitch*>("notification-setting-followers");
  EXPECT_TRUE(likes->isChecked());
  EXPECT_FALSE(followers->isChecked());
  EXPECT_EQ(likes->accessibleName(), "收到的赞");
  EXPECT_TRUE(shownTexts(window.get()).contains("未读提醒"));

  patchReply = TestResponse::json({{"error", "设置失败"}}, 500);
  likes->click();
  // Checked right after the click, before the reply can be handled: the switch must not flip ahead
  // of the answer and then jump back.
  EXPECT_TRUE(likes->isChecked());
  ASSERT_TRUE(waitUntil([&] { return toastText() == "设置失败"; }));
  EXPECT_TRUE(likes->isChecked());
  // The request asks for the opposite of the state shown, so a switch that is on sends false.
  EXPECT_EQ(server.last("PATCH", "/social/notifications/settings")->json(),
            (QJsonObject{{"kind", "likes"}, {"enabled", false}}));

  patchReply = TestResponse::json({{"ok", true}});
  const int refreshes = server.count("GET", "/social/notifications/unread");
  followers->click();
  EXPECT_FALSE(followers->isChecked());
  ASSERT_TRUE(waitUntil([&] { return followers->isChecked(); }));
  // An accepted change also fetches the unread counts again; the number noted before the click
  // tells the new request from earlier ones.
  EXPECT_TRUE(waitUntil([&] { return server.count("GET", "/social/notifications/unread") > refreshes; }));
}

// Another account signs in: every list and the open greeting say so, and a reply still on its way
// for the old account is dropped.
TEST_F(CenterTest, AnAccountSwitchTurnsTheListsAndTheOpenSheetIntoTheSwitchedText) {
  page("messages", "", {record("g1", {{"chatId", "c1"}, {"messageId", "m1"}})});
  messages = QJsonArray{QJsonObject{{"id", "m1"}, {"senderId", "a1"}, {"body", "hi"}}};
  auto* screen = center();
  NotificationList* greetings = ready(screen, 3);
  spawn(greetings->open(0));
  QLabel* body = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (body = window->findChild<QLabel*>("notification-greeting-body")) != nullptr; }));
  // Set only after the greeting is open, so its list and message were answered and just the next
  // list request stays pending.
  hold = true;
  // `ready` can't be used here: it waits for loading to end, and a held request doesn't let it.
  screen->setIndex(0);
  NotificationList* likes = screen->list(0);
  // The greetings' page was the first list request; the held one for the likes is the second.
  ASSERT_TRUE(server.waitForRequest("GET", "/social/notifications", 2));
  signIn("u2");
  emit session->changed();
  settle();
  // The sheet stays open, but the old account's greeting is replaced by the notice.
  EXPECT_EQ(body->text(), "账号已切换，请重新打开通知");
  for (NotificationList* list : {greetings, likes}) {
    EXPECT_TRUE(list->switchedText()->isVisibleTo(list));
    EXPECT_EQ(list->switchedText()->text(), "账号已切换，请重新打开通知");
  }
  // Stored only now, so the late answer below carries a record that would show if the list still
  // accepted it.
  page("likes", "", {record("stale")});
  // The old account's connection may be gone already; an answer that still arrives is dropped.
  server.answerHeld("/social/notifications", TestResponse::json(pages.value("likes:")));
  QTest::qWait(100);
  EXPECT_TRUE(likes->records().isEmpty());
  // Nothing more is asked under the new account.
  const int before = asked.size();
  spawn(likes->load());
  spawn(likes->markRead());
  QTest::qWait(50);
  EXPECT_EQ(asked.size(), before);
}

// In English no text of the center stays Chinese: its tabs, a greeting's row, a greeting that is not
// there, the greeting's sheet, and the lists and sheet after an account switch. (The missing greeting's
// toast and the switched text read Chinese.)
TEST_F(CenterTest, InEnglishNoTextOfTheCenterStaysChinese) {
  // Set before the screen is made, so its texts are built in English from the start.
  setCurrentLanguage("en");
  // Scans the window anew at each call and joins what it finds, so a failure names the texts left
  // in Chinese.
  const auto chinese = [&] { return chineseTextsShownIn(window.get(), true).join(u'\n').toStdString(); };
  page("messages", "", {record("g1", {{"chatId", "c1"}, {"messageId", "m1"}})});
  // The id m9 doesn't match the notification's m1, so the first opening ends in the toast for a
  // missing greeting.
  messages = QJsonArray{QJsonObject{{"id", "m9"}, {"senderId", "a1"}, {"body", "other"}}};
  auto* screen = center();
  NotificationList* greetings = ready(screen, 3);
  EXPECT_EQ(chinese(), "");
  // The tabs name kinds of notices: the messages' tab read "Message".
  QStringList tabs;
  for (auto* label : screen->findChildren<QLabel*>("notification-tab-label")) tabs << label->text();
  EXPECT_EQ(tabs.join(" | ").toStdString(), "Likes | New followers | Comments | Messages | Report tickets");

  spawn(greetings->open(0));
  // Waits for any toast and compares its wording afterwards, so a toast in the wrong language
  // fails with its text and not with a timeout.
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  EXPECT_EQ(toastText(), "This message is not available right now. Try again later");
  EXPECT_EQ(chinese(), "");
  ui::SnackBarHost::of(window.get())->dismissCurrent();

  // Now the id matches, and opening the same row again leads to the sheet.
  messages = QJsonArray{QJsonObject{{"id", "m1"}, {"senderId", "a1"}, {"body", "hi"}}};
  spawn(greetings->open(0));
  QLabel* body = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (body = window->findChild<QLabel*>("notification-greeting-body")) != nullptr; }));
  settle();
  EXPECT_EQ(chinese(), "");

  signIn("u2");
  emit session->changed();
  settle();
  EXPECT_EQ(body->text(), "The account changed. Open the notifications again");
  EXPECT_EQ(greetings->switchedText()->text(), "The account changed. Open the notifications again");
  EXPECT_EQ(chinese(), "");
}

}  // namespace
}  // namespace veko::test
