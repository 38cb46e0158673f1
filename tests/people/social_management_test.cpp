// Bookmarks, blacklist and personal status over the loopback server.

#include "tests/people/people_support.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/core/base/spawn.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/people/social_management.h"
#include "app/ui/kit/swipe_view.h"
#include "tests/support/session_probe.h"

using namespace veko;
using namespace veko::test;

namespace {

// Exercises the bookmarks, blacklist and personal status pages against lists the fixture holds in
// memory. The GET routes build their replies from savedPosts, savedMessages and blocked at the
// time of the request, and the POST and DELETE routes remove entries, so a page that reloads after
// a write sees its effect. Tests fill the lists, push a page, wait for its first load and then act
// on it. Calls that stop at a dialog are started without await, answered through dialogButton, and
// awaited afterwards.
QJsonObject savedMessage(const QString& id, const QString& chatId, const QString& body) {
  return {{"id", id},
          {"chatId", chatId},
          {"chatName", "周末小组"},
          {"body", body},
          {"sender", QJsonObject{{"id", "lin"}, {"name", "林小满"}}},
          {"createdAt", "2026-01-01T08:00:00Z"}};
}

// Returns the text of the first label in the empty view, or an empty string when the list shows no
// empty view or the view has no labels.
QString emptyTitle(ui::LazyList* list) {
  QWidget* empty = list->emptyWidget();
  if (!empty) return {};
  QStringList texts;
  for (auto* label : empty->findChildren<QLabel*>()) texts << label->text();
  return texts.value(0);
}

}  // namespace

class SocialManagementTest : public PeopleTest {
 protected:
  SocialManagementTest() {
    server.route("GET", "/bookmarks", [this](const TestRequest&) {
      QJsonArray posts, messages;
      for (const QJsonObject& p : savedPosts) posts.append(p);
      for (const QJsonObject& m : savedMessages) messages.append(m);
      return TestResponse::json({{"posts", posts}, {"messages", messages}});
    });
    server.route("POST", "/chats/*", [this](const TestRequest& request) {
      // Decoded first, since an id such as "m 1" travels as m%201 and would not be found in the
      // raw target.
      const QString target = QUrl::fromPercentEncoding(request.target);
      // Matches by substring: with both m1 and m10 saved, removing m10 would drop m1 as well. Keep
      // the ids in a test from containing one another.
      savedMessages.removeIf([&](const QJsonObject& m) { return target.contains(m.value("id").toString()); });
      return TestResponse::json({{"ok", true}});
    });
    server.route("GET", "/blocks", [this](const TestRequest&) {
      QJsonArray users;
      for (const QJsonObject& u : blocked) users.append(u);
      return TestResponse::json({{"users", users}});
    });
    server.route("DELETE", "/blocks/*", [this](const TestRequest& request) {
      // Compares the end of the path with the id, so ids here should need no encoding and none
      // should be the ending of another.
      blocked.removeIf([&](const QJsonObject& u) { return request.path().endsWith(u.value("id").toString()); });
      return TestResponse::json({{"ok", true}});
    });
    server.route("PATCH", "/me", [](const TestRequest& request) {
      QJsonObject user{{"id", "me"}, {"name", "me"}};
      user.insert("statusText", request.json().value("statusText"));
      return TestResponse::json({{"user", user}});
    });
  }
  QList<QJsonObject> savedPosts, savedMessages, blocked;
};

TEST_F(SocialManagementTest, TheSearchFiltersBothTabsButTheCountsStayWhole) {
  savedPosts = {feedPost(1, "lin"), feedPost(2, "mia")};
  auto* page = push(new BookmarksScreen(session.get(), &facts, chatLinks()));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  settle();
  EXPECT_EQ(page->tabLabels(), (QStringList{"动态 (2)", "消息 (0)"}));
  EXPECT_EQ(emptyTitle(page->list(1)), "暂无收藏");
  // Blanks match everything, yet an empty tab says nothing matched, since the field is not empty.
  page->search()->setText("   ");
  settle();
  EXPECT_EQ(page->list(0)->keys(), (QStringList{"p01", "p02"}));
  EXPECT_EQ(emptyTitle(page->list(1)), "没有匹配的收藏");
  // Post p02 is by mia, so finding it takes both trimming the blanks and ignoring case.
  page->search()->setText(" MIA ");
  settle();
  EXPECT_EQ(page->list(0)->keys(), QStringList{"p02"});
  // The labels count what is saved, not what matches: one post is listed, but the tab still says
  // 2.
  EXPECT_EQ(page->tabLabels(), (QStringList{"动态 (2)", "消息 (0)"}));
  picture("bookmarks-search");
}

TEST_F(SocialManagementTest, SavedItemsMatchOnEveryField) {
  const QJsonObject message{{"body", "明天见"},
                            {"sender", QJsonObject{{"name", "Lin"}}},
                            {"chatName", "周末小组"},
                            {"file", QJsonObject{{"name", "Plan.PDF"}}}};
  // The searches are already in lower case, so the case folding tested here is that of the record:
  // "lin" has to find "Lin", and "plan.pdf" the file "Plan.PDF". An empty search matches.
  for (const auto& [search, matches] : std::vector<std::pair<QString, bool>>{
           {"", true}, {"明天", true}, {"lin", true}, {"周末", true}, {"plan.pdf", true}, {"后天", false}}) {
    SCOPED_TRACE(search.toStdString());
    EXPECT_EQ(savedItemMatches(message, search), matches);
  }
}

TEST_F(SocialManagementTest, RemovingAMessageEncodesItsIdsAndReloads) {
  savedMessages = {savedMessage("m 1", "c/1", "明天见")};
  auto* page = push(new BookmarksScreen(session.get(), &facts, chatLinks()));
  ASSERT_TRUE(waitUntil([&] { return page->messages().size() == 1; }));
  page->selectTab(1);
  settle();
  await(page->remove(page->messages().first()));
  settle();
  QStringList targets;
  for (const TestRequest& r : server.requests())
    if (r.method == "POST") targets << QString::fromLatin1(r.target);
  // The slash in c/1 must become %2F, or it would split the path into an extra segment.
  EXPECT_EQ(targets, QStringList{"/chats/c%2F1/messages/m%201/bookmark"});
  // One read when the page opened and one after the removal. The list empties through that second
  // reply, since the POST route dropped the message on the server's side.
  EXPECT_EQ(server.count("GET", "/bookmarks"), 2);
  EXPECT_TRUE(page->messages().isEmpty());
}

TEST_F(SocialManagementTest, TheDialogCopiesAndOpensTheConversation) {
  savedMessages = {savedMessage("m1", "c1", "明天见")};
  server.route("GET", "/chats/c1", TestResponse::json({{"chat", QJsonObject{{"id", "c1"}, {"name", "周末小组"}}}}));
  ChatLinks chats = chatLinks();
  QVariantMap opened;
  // Stands in for the chat page: it records the chat it was given and returns a named widget that
  // can be found in the window.
  chats.chatPage = [&](const QVariantMap& chat) -> QWidget* {
    opened = chat;
    auto* page = new QWidget();
    page->setObjectName("opened-chat");
    return page;
  };
  auto* page = push(new BookmarksScreen(session.get(), &facts, chats));
  ASSERT_TRUE(waitUntil([&] { return page->messages().size() == 1; }));
  // Kept as a running task: it ends when the dialog closes, so awaiting it here would block before
  // a button could be pressed.
  auto reading = page->openSaved(page->messages().first());
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->titleLabel()->text(), "林小满");
  picture("bookmarks-dialog");
  dialogButton("复制")->click();
  settle();
  EXPECT_EQ(QApplication::clipboard()->text(), "明天见");
  EXPECT_EQ(toastText(), "已复制");
  ASSERT_NE(dialog(), nullptr);  // still open
  dialogButton("打开原会话")->click();
  await(reading);
  settle();
  EXPECT_EQ(opened.value("id").toString(), "c1");
  EXPECT_NE(window->findChild<QWidget*>("opened-chat"), nullptr);
}

TEST_F(SocialManagementTest, AnEncryptedSavedMessageIsReadThroughTheRouter) {
  // The body is empty and an encryption field is present, so the message needs the decrypting
  // path. The check is on the decrypted flag alone, not on a text.
  QJsonObject sealed = savedMessage("m1", "c1", "");
  sealed.insert("encryption", QJsonObject{{"v", 1}});
  savedMessages = {sealed};
  auto* page = push(new BookmarksScreen(session.get(), &facts, chatLinks()));
  ASSERT_TRUE(waitUntil([&] { return page->messages().size() == 1; }));
  EXPECT_TRUE(page->messages().first().value("decrypted").toBool());
}

TEST_F(SocialManagementTest, UnblockingReloadsBeforeTheToastAndTakesOnePressAtATime) {
  blocked = {QJsonObject{{"id", "x"}, {"name", "x"}, {"accountNumber", "7"}}, QJsonObject{{"id", "y"}, {"name", "y"}}};
  auto* page = push(new BlacklistScreen(session.get(), &facts));
  ASSERT_TRUE(waitUntil([&] { return page->users().size() == 2; }));
  settle();
  picture("blacklist");
  auto first = page->unblock(blocked[0]);
  ASSERT_TRUE(waitUntil([&] { return dialogButton("确认") != nullptr; }));
  // Replaced once the first read is over, so the toast check applies to the reload alone. The 100
  // ms delay keeps the unblocking in progress long enough for a second press.
  server.route("GET", "/blocks", [this](const TestRequest&) {
    // By the time the list is read again no toast has shown yet.
    EXPECT_EQ(toastText(), QString());
    QJsonArray users;
    for (const QJsonObject& u : blocked) users.append(u);
    TestResponse reply = TestResponse::json({{"users", users}});
    reply.delayMs = 100;
    return reply;
  });
  dialogButton("确认")->click();
  // Waits until the first press is marked as running. The server may already have removed x by
  // then, leaving y at index 0; value(1) then gives an empty object where operator[] would be out
  // of range.
  ASSERT_TRUE(waitUntil([&] { return page->unblocking().has_value(); }));
  // A second press while one runs does nothing: it returns at once, asking nothing.
  await(page->unblock(blocked.value(1)));
  await(first);
  settle();
  EXPECT_EQ(toastText(), "已解除拉黑");
  EXPECT_EQ(server.count("DELETE", "/blocks/x"), 1);
  EXPECT_EQ(server.count("DELETE", "/blocks/y"), 0);
  // The count comes from the reload: x is gone and y, whose press was ignored, remains.
  EXPECT_EQ(page->users().size(), 1);
  EXPECT_FALSE(page->unblocking().has_value());
}

// Each row's one stop names whom it unblocks, and so does the question it asks: two blocked people read alike
// before, "解除拉黑" and a confirmation that named no one.
TEST_F(SocialManagementTest, EachUnblockNamesWhomItUnblocksAndSoDoesItsQuestion) {
  blocked = {QJsonObject{{"id", "x"}, {"name", "林小满"}}, QJsonObject{{"id", "y"}, {"name", "周一"}}};
  auto* page = push(new BlacklistScreen(session.get(), &facts));
  ASSERT_TRUE(waitUntil([&] { return page->users().size() == 2; }));
  settle();
  QStringList read;
  // The rows' buttons share one object name, so what tells them apart is the accessible name a
  // screen reader would speak. Hidden buttons are left out.
  for (QWidget* button : page->findChildren<QWidget*>("blacklist-unblock"))
    if (button->isVisible()) read << QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name);
  // Sorted so that the order of the widgets does not matter. QString compares by code unit, and 周
  // (U+5468) comes before 林 (U+6797), hence the reverse of the order in blocked.
  read.sort();
  EXPECT_EQ(read, (QStringList{QStringLiteral("解除拉黑 周一"), QStringLiteral("解除拉黑 林小满")}));
  auto asking = page->unblock(blocked[1]);
  ASSERT_TRUE(waitUntil([&] { return dialogButton("取消") != nullptr; }));
  EXPECT_TRUE(dialog()->question().contains(QStringLiteral("周一"))) << dialog()->question().toStdString();
  dialogButton("取消")->click();
  // Cancelling ends the task as well, so this returns, and the count below can be taken with
  // nothing still under way.
  await(asking);
  EXPECT_EQ(server.count("DELETE", "/blocks/y"), 0);
}

TEST_F(SocialManagementTest, TheStatusStopsAt120AndAnEmptyOneClears) {
  // Set before the page is made, because the field takes its starting text from the session's
  // user.
  SessionProbe::user(*session)->insert("statusText", "在路上");
  auto* page = push(new PersonalStatusScreen(session.get(), &facts, chatLinks()));
  EXPECT_EQ(page->field()->toPlainText(), "在路上");
  // 130 characters are put in and 120 stay. The limit holds for text set from code, not just for
  // typing.
  page->field()->setPlainText(QString(130, QChar(u'字')));
  EXPECT_EQ(page->field()->toPlainText().size(), PersonalStatusScreen::kStatusLimit);
  EXPECT_EQ(page->findChild<QLabel*>("personal-status-counter")->text(), "120/120");
  // Two blanks are trimmed to nothing, and the empty string is still sent, since that is what
  // clears the status on the server.
  page->field()->setPlainText("  ");
  await(page->save());
  settle();
  EXPECT_EQ(server.last("PATCH", "/me")->json().value("statusText"), QJsonValue(""));
  EXPECT_EQ(toastText(), "个人状态已更新");
  EXPECT_EQ(session->user()->value("statusText").toString(), "");
  EXPECT_FALSE(page->saving());
  picture("personal-status");
}

// The field and the button are off while the status saves: the keyboard waits on the page and comes back to
// whichever of them the user saved from, instead of going on down the window or nowhere.
TEST_F(SocialManagementTest, SavingTheStatusKeepsTheKeyboardWhereTheUserSavedFrom) {
  // The delay leaves 100 ms in which the page is saving, enough to look at the focus before the
  // reply arrives.
  server.route("PATCH", "/me", [](const TestRequest& request) {
    TestResponse reply =
        TestResponse::json({{"user", QJsonObject{{"id", "me"}, {"statusText", request.json().value("statusText")}}}});
    reply.delayMs = 100;
    return reply;
  });
  auto* page = push(new PersonalStatusScreen(session.get(), &facts, chatLinks()));
  window->activateWindow();
  // Qt reports a focus widget only while a window of the application is active, so without this
  // wait the focus checks would fail for the wrong reason.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  auto* save = page->findChild<QPushButton*>("personal-status-save");
  // Each control is paired with a way to save while it has the focus: Space presses the button,
  // and for the field save() is called directly.
  const std::pair<QWidget*, std::function<void()>> ways[] = {
      {save, [&] { QTest::keyClick(save, Qt::Key_Space); }},
      {page->field(), [&] { spawn(page->save()); }},
  };
  int saved = 0;
  for (const auto& [control, saveIt] : ways) {
    SCOPED_TRACE(control->objectName().toStdString());
    page->field()->setPlainText(QStringLiteral("近况 %1").arg(++saved));
    control->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control);
    saveIt();
    ASSERT_TRUE(waitUntil([&] { return page->saving(); }));
    // No control is heard meanwhile: the page itself would be an unnamed container.
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    // The count must match the round as well: one PATCH after the first save, two after the
    // second. Otherwise a save that ended without a request would pass.
    ASSERT_TRUE(waitUntil([&] { return !page->saving() && server.count("PATCH", "/me") == saved; }));
    EXPECT_EQ(QApplication::focusWidget(), control)
        << "the keyboard is on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  }
}

TEST_F(SocialManagementTest, TheStatusPageShowsOwnPostsUnderTheAccountsEncodedId) {
  // Signed in before the page is made, so it asks for the posts of this account. The slash shows
  // whether the id is encoded.
  signIn("me/1");
  addPosts("me/1", 2);
  auto* page = push(new PersonalStatusScreen(session.get(), &facts, chatLinks()));
  ASSERT_TRUE(waitUntil([&] { return page->posts().size() == 2; }));
  // contains() on a string list compares whole entries, so this also pins down that authorId is
  // sent with no other parameter.
  EXPECT_TRUE(queries("/posts").contains("authorId=me%2F1"));
  // Without a composer in this build, writing a post waits disabled.
  EXPECT_FALSE(page->findChild<QPushButton*>("personal-status-write")->isEnabled());
}

TEST_F(SocialManagementTest, AfterASwitchResultsAndWritesAreDropped) {
  blocked = {QJsonObject{{"id", "x"}, {"name", "x"}}};
  auto* page = push(new BlacklistScreen(session.get(), &facts));
  ASSERT_TRUE(waitUntil([&] { return page->users().size() == 1; }));
  signIn("other");
  // The server now has nobody blocked, so if the reply were taken the page would drop to 0 users.
  // Still showing 1 proves the result was discarded.
  blocked.clear();
  await(page->load());
  EXPECT_EQ(page->users().size(), 1);
  // Returns without an answer from the test, so no question was waiting; under the old account
  // this call would have stopped at the dialog.
  await(page->unblock(QJsonObject{{"id", "x"}}));
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(server.count("DELETE", "/blocks/x"), 0);
}

// A letter of the search goes over the rows made to follow their records, not over every saved item: 20,000
// saved messages ask the list for about the rows 20 do.
TEST_F(SocialManagementTest, TheSearchAsksForTheRowsMadeAlone) {
  for (const int count : {20, 2000, 20000}) {
    SCOPED_TRACE(count);
    savedMessages.clear();
    for (int i = 0; i < count; ++i)
      savedMessages << savedMessage(QStringLiteral("s%1").arg(i), "c1", QStringLiteral("note %1").arg(i));
    auto* page = push(new BookmarksScreen(session.get(), &facts, chatLinks()));
    ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
    page->selectTab(1);
    settle();
    ui::LazyList* list = page->list(1);
    ASSERT_EQ(list->keys().size(), count);
    // Makes sure the rows are really there: with none built, the bound below would say nothing
    // about updating them.
    ASSERT_GT(list->builtCount(), 0);
    // rowsAskedFor keeps adding up, so the cost of filling the list is taken off and just the two
    // searches are measured.
    const qint64 before = list->rowsAskedFor();
    page->search()->setText("note");
    settle();
    // Narrows the result: with 20 messages, "note 1" matches note 1 and note 10 to note 19, 11 in
    // all, while "note" matched all 20.
    page->search()->setText("note 1");
    settle();
    // The bound grows with the rows built, not with those saved: with 20 built it is 3 * 24 = 72,
    // whether 20 or 20,000 messages are saved.
    EXPECT_LE(list->rowsAskedFor() - before, 3 * (qint64(list->builtCount()) + 4));
    // Closes this page before the next size, so that the rounds do not pile up pages with
    // thousands of records.
    nav->maybePop();
    settle();
  }
}
