// The forward sheet over the loopback server: its targets, what a forward sends and where, and what
// holds the sheet while a send runs.

#include "tests/feed/publish_support.h"
#include "tests/support/accessibility.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_chinese.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "app/ui/feed/post_forward.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "tests/support/visual_tab_order.h"

using namespace veko;
using namespace veko::test;

// Drives the forward sheet through its own buttons and judges it by the requests, toasts and
// navigator depth that follow. The constructor sets a route, two friends and four AI
// conversations; open() then pushes the sheet over a fresh home, answer() presses a button of the
// confirming dialog, and forwards() lists what reached the server. The sheet takes its targets
// from the session, so a test that wants other friends or a held route changes them before open().
// In the navigator a depth of 1 is the home alone and 2 is the home with the sheet.
class PostForwardTest : public PublishTest {
 protected:
  PostForwardTest() {
    // One pattern serves both kinds of forward. The chat id is built from the request: userId "a"
    // gives "c-a", which lets a test tell that the share went to the chat the server named.
    server.route("POST", "/posts/*", [this](const TestRequest& request) {
      if (forwardStatus != 200) return TestResponse::json({{"error", "转发失败"}}, forwardStatus);
      return TestResponse::json(
          {{"chatId", "c-" + request.json().value("userId").toString()}, {"post", QJsonObject{{"id", "p01"}}}});
    });
    SessionProbe::friends(*session) = {person("a", "Alice"), person("b", "bob")};
    // One conversation for each case: named by its account, named by its title alone, flagged out
    // of the private chats, and without the flag. The last two must not become targets.
    SessionProbe::aiConversations(*session) = {
        QJsonObject{{"id", "ai1"}, {"accountName", "Aria"}, {"title", "t1"}, {"inPrivateChats", true}},
        QJsonObject{{"id", "ai2"}, {"title", "Bolt"}, {"inPrivateChats", true}},
        QJsonObject{{"id", "ai3"}, {"accountName", "Hidden"}, {"inPrivateChats", false}},
        QJsonObject{{"id", "ai4"}, {"accountName", "Absent"}}};
  }

  // The result of the wait is dropped, so a sheet that does not appear comes back as null and the
  // caller has to check for it.
  PostForwardSheet* open(const QJsonObject& post = feedPost(1)) {
    show(new QWidget());
    spawn(forwardPost(nav->home(), session.get(), &facts, post.toVariantMap()));
    waitUntil([&] { return window->findChild<PostForwardSheet*>() != nullptr; });
    settle();
    return window->findChild<PostForwardSheet*>();
  }
  ui::DialogCard* dialog() const { return window->findChild<ui::DialogCard*>(); }
  // Needs an open dialog, as the pointer is used unchecked. Wait for dialog() first.
  QString question() const {
    QStringList texts;
    for (auto* l : dialog()->findChildren<QLabel*>()) texts << l->text();
    return texts.join('|');
  }
  // Waits for the dialog itself, so it can follow a click directly. Its assertions end only this
  // helper: the calling test runs on after a failure here.
  void answer(const QString& text) {
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    for (auto* b : dialog()->findChildren<QPushButton*>())
      if (b->text() == text) return b->click();
    FAIL() << "no button " << text.toStdString();
  }
  QStringList ids(PostForwardSheet* sheet) const {
    QStringList out;
    for (const QJsonObject& t : sheet->targets()) out << t.value("id").toString();
    return out;
  }
  // Holds both the intent requests and the AI forwards, in the order the server recorded them, so
  // a retry is the second entry.
  QList<TestRequest> forwards() const {
    QList<TestRequest> out;
    for (const TestRequest& r : server.requests())
      if (r.method == "POST" && r.path().startsWith("/posts/")) out << r;
    return out;
  }
  // Read anew at each request, so a test can fail one send and let the next one through without
  // setting the route again.
  int forwardStatus = 200;
};

TEST_F(PostForwardTest, FriendsThenPrivateAiChatsFilteredBySearch) {
  PostForwardSheet* sheet = open();
  ASSERT_NE(sheet, nullptr);
  // Friends come first, then the AI chats, each group in the session's order. ai3 and ai4 are left
  // out.
  EXPECT_EQ(ids(sheet), QStringList({"a", "b", "ai1", "ai2"}));
  EXPECT_EQ(sheet->targets()[3].value("name").toString(), "Bolt");  // the title stands in for a name
  EXPECT_EQ(sheet->findChild<QPushButton*>("forward-target-ai1")->accessibleName(), isolatedName("Aria") + "，AI 私聊");
  struct Case {
    QString search;
    QStringList ids;
  };
  // The search is trimmed and ignores case: "   " filters nothing, " B" finds both bob and Bolt,
  // and "ARIA" finds Aria.
  for (const Case& c : QList<Case>{{"   ", {"a", "b", "ai1", "ai2"}}, {" B", {"b", "ai2"}}, {"ARIA", {"ai1"}}}) {
    sheet->searchField()->setText(c.search);
    EXPECT_EQ(ids(sheet), c.ids) << c.search.toStdString();
  }
}

TEST_F(PostForwardTest, NobodyToForwardToStillCopies) {
  // Both sources have to be empty before the sheet opens for it to show its empty state.
  SessionProbe::friends(*session).clear();
  SessionProbe::aiConversations(*session).clear();
  QJsonObject post = feedPost(1);
  post.insert("author", QJsonObject{{"id", "a"}, {"name", "Alice"}});
  PostForwardSheet* sheet = open(post);
  EXPECT_NE(sheet->findChild<QWidget*>("post-forward-empty"), nullptr);
  sheet->findChild<QPushButton*>("post-forward-copy")->click();
  // The copied text is the author's name, a line break and the post's body. Copying also closes
  // the sheet, which the depth below shows.
  EXPECT_EQ(QApplication::clipboard()->text(), "Alice\npost 1");
  EXPECT_EQ(toastText(), "动态文字已复制");
  EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
}

TEST_F(PostForwardTest, APersonGetsAnEncryptedShareAndARetryKeepsItsClientId) {
  QJsonObject post = feedPost(1);
  // The slash makes the encoding visible. Unencoded, this id would split into two path segments;
  // encoded it is "p%2F1".
  post.insert("id", "p/1");
  PostForwardSheet* sheet = open(post);
  // Cancelling sends nothing.
  sheet->findChild<QPushButton*>("forward-target-a")->click();
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  EXPECT_TRUE(question().contains("发送给" + isolatedName("Alice") + "？"));
  answer("取消");
  // Gives a wrongly started send time to reach the server; checking at once would pass too easily.
  settle();
  EXPECT_TRUE(forwards().isEmpty());

  forwardStatus = 500;
  sheet->findChild<QPushButton*>("forward-target-a")->click();
  answer("确认");
  // Not sending is also true before the send begins, so the recorded request is needed to show
  // that the attempt was made and has ended.
  ASSERT_TRUE(waitUntil([&] { return !sheet->sending() && forwards().size() == 1; }));
  settle();
  EXPECT_EQ(toastText(), "转发失败");
  // Clears the failure's toast so that the one read after the retry belongs to the retry. The
  // failed send left the sheet open, which is why the same pointer serves again.
  dismissToast();
  forwardStatus = 200;
  sheet->findChild<QPushButton*>("forward-target-a")->click();
  answer("确认");
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
  EXPECT_EQ(toastText(), "动态已转发");
  // Both went to the forward intent with the id as one segment and the same client id; the share
  // itself left through chat encryption, as a share message.
  const QList<TestRequest> sent = forwards();
  ASSERT_EQ(sent.size(), 2);
  for (const TestRequest& r : sent) {
    EXPECT_EQ(r.path(), "/posts/p%2F1/forward-intent");
    EXPECT_EQ(r.json().value("userId").toString(), "a");
  }
  EXPECT_EQ(sent[0].json().value("clientId"), sent[1].json().value("clientId"));
  EXPECT_TRUE(sent[0].json().value("clientId").toString().startsWith("forward-"));
  // The id ends in the target's id, so forwards to two different people from one sheet cannot
  // share a client id.
  EXPECT_TRUE(sent[0].json().value("clientId").toString().endsWith(":a"));
  ASSERT_FALSE(crypto().calls.isEmpty());
  EXPECT_EQ(crypto().calls.last().op, "send");
  // "c-a" is the route's answer for userId "a": the encrypted message goes to the chat the intent
  // returned.
  EXPECT_EQ(crypto().calls.last().chatId, "c-a");
  EXPECT_EQ(crypto().calls.last().data.value("body").toString(), "[动态分享]");
}

TEST_F(PostForwardTest, AnAiForwardStaysOffTheRouter) {
  PostForwardSheet* sheet = open();
  sheet->findChild<QPushButton*>("forward-target-ai2")->click();
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  EXPECT_TRUE(question().contains("将这条动态分享给 " + isolatedName("Bolt") +
                                  "？你在该私聊继续对话时，所选模型可以读取这条动态。"));
  answer("确认");
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
  const QList<TestRequest> sent = forwards();
  ASSERT_EQ(sent.size(), 1);
  // An AI forward has a path and query of its own and names a conversation, not a user.
  EXPECT_EQ(sent[0].path(), "/posts/p01/forward");
  EXPECT_EQ(sent[0].query(), "target=ai");
  EXPECT_EQ(sent[0].json().value("conversationId").toString(), "ai2");
  EXPECT_FALSE(sent[0].json().contains("userId"));
  // crypto() is reached only when a crypto object exists. None made, or one without calls, both
  // mean that nothing was encrypted for this forward.
  EXPECT_TRUE(cryptos.isEmpty() || crypto().calls.isEmpty());
}

// In English no text of the sheet stays Chinese: its targets, the question before a share with a
// person or a private AI chat, and the copy's toast. (The AI chat's question read Chinese.)
TEST_F(PostForwardTest, InEnglishNoTextOfTheSheetStaysChinese) {
  setCurrentLanguage("en");
  // Joined into one string so that a failure prints the texts that are still Chinese.
  const auto chinese = [&] { return chineseTextsShownIn(window.get(), true).join(u'\n').toStdString(); };
  PostForwardSheet* sheet = open();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(chinese(), "");
  for (const auto& [target, asked] :
       {std::pair{"forward-target-ai2",
                  "Share this post with " + isolatedName("Bolt") +
                      "? While you keep talking in that private chat, the chosen model can read this post."},
        std::pair{"forward-target-a", "Send to " + isolatedName("Alice") + "?"}}) {
    SCOPED_TRACE(target);
    // Taken anew for each target. The dialog has to raise the depth above this value, and
    // cancelling has to bring it back, so the second pass starts from the sheet alone.
    const int depth = nav->depth();
    sheet->findChild<QPushButton*>(target)->click();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr && nav->depth() > depth; }));
    settle();
    EXPECT_TRUE(question().contains(asked)) << question().toStdString();
    EXPECT_EQ(chinese(), "");
    answer("Cancel");
    ASSERT_TRUE(waitUntil([&] { return nav->depth() == depth; }));
    settle();
  }
  EXPECT_TRUE(forwards().isEmpty());
  sheet->findChild<QPushButton*>("post-forward-copy")->click();
  EXPECT_EQ(toastText(), "Post text copied");
}

TEST_F(PostForwardTest, WhileSendingTheSheetHoldsAndAnotherAccountStopsIt) {
  // Takes the place of the fixture's handler. The request stays unanswered, which keeps the sheet
  // in its sending state until answerHeld().
  server.route("POST", "/posts/*", TestResponse::held());
  PostForwardSheet* sheet = open();
  sheet->findChild<QPushButton*>("forward-target-b")->click();
  answer("确认");
  ASSERT_TRUE(server.waitForRequest("POST", "/posts/p01/forward-intent"));
  settle();
  EXPECT_TRUE(sheet->sending());
  EXPECT_FALSE(sheet->searchField()->isEnabled());
  EXPECT_FALSE(sheet->findChild<QPushButton*>("forward-target-a")->isEnabled());
  EXPECT_FALSE(sheet->findChild<QPushButton*>("post-forward-copy")->isEnabled());
  // Neither Escape nor the scrim closes it.
  QTest::keyClick(sheet->searchField(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(nav->isDismissible(sheet));
  EXPECT_NE(window->findChild<PostForwardSheet*>(), nullptr);
  // A point near the navigator's corner, away from the sheet, so the click lands on the scrim.
  QTest::mouseClick(nav, Qt::LeftButton, {}, QPoint(10, 10));
  settle();
  ASSERT_NE(window->findChild<PostForwardSheet*>(), nullptr);

  signIn("other");
  // The new account has a friend with the same id, so the row for "a" being disabled comes from
  // the change of account and not from a missing friend. The probe writes the list directly, so
  // changed() is emitted by hand.
  SessionProbe::friends(*session) = {person("a", "Alice")};
  emit session->changed();
  settle();
  EXPECT_FALSE(sheet->findChild<QPushButton*>("forward-target-a")->isEnabled());
  // The late answer ends the sending state but does not finish the forward: no success toast, the
  // sheet still open at depth 2, and its controls still off although nothing is being sent.
  ASSERT_TRUE(server.answerHeld("/posts/p01/forward-intent", TestResponse::json({{"chatId", "c1"}})));
  ASSERT_TRUE(waitUntil([&] { return !sheet->sending(); }));
  settle();
  EXPECT_NE(toastText(), "动态已转发");
  EXPECT_EQ(nav->depth(), 2);
  EXPECT_FALSE(sheet->findChild<QPushButton*>("forward-target-a")->isEnabled());
  EXPECT_FALSE(sheet->findChild<QPushButton*>("post-forward-copy")->isEnabled());
}

TEST_F(PostForwardTest, WorldControlRefusesBeforeTheSheet) {
  SessionProbe::worldControl(*session).paused = true;
  show(new QWidget());
  // Can be awaited because the forward is refused at once and ends by itself. With a sheet open
  // this would wait for someone to close it.
  await(forwardPost(nav->home(), session.get(), &facts, feedPost(1).toVariantMap()));
  settle();
  EXPECT_EQ(toastText(), "这条动态暂未开放转发。");
  EXPECT_EQ(window->findChild<PostForwardSheet*>(), nullptr);
}

// Tab walks the sheet as it is drawn, the targets that are made after the copy button in their place;
// Shift+Tab the other way.
TEST_F(PostForwardTest, TabWalksTheSheetAsItIsDrawn) {
  ui::installAccessibilityRules();
  PostForwardSheet* sheet = open();
  ASSERT_NE(sheet, nullptr);
  expectTabWalksAsDrawn(window.get(), sheet, "搜索友人或 AI | Alice | bob | Aria，AI 私聊 | Bolt，AI 私聊 | 复制文字");
}

// A person the server lists under the id of one of the account's own AI conversations takes no place of it:
// each is listed in its own row, and each row asks to forward to what it shows.
TEST_F(PostForwardTest, APersonListedUnderAnAiChatsIdTakesNoPlaceOfIt) {
  ui::installAccessibilityRules();
  // The friend's id equals that of the AI chat Aria, so a list keyed by id alone would lose one of
  // the two.
  SessionProbe::friends(*session) = {person("a", "Alice"), person("ai1", "Mallory")};
  PostForwardSheet* sheet = open();
  ASSERT_NE(sheet, nullptr);
  expectTabWalksAsDrawn(window.get(), sheet,
                        "搜索友人或 AI | Alice | Mallory | Aria，AI 私聊 | Bolt，AI 私聊 | 复制文字");
  // Finds a row by its spoken name, since the shared id cannot tell these two apart.
  const auto rowNamed = [&](const QString& name) -> QPushButton* {
    for (auto* b : sheet->findChildren<QPushButton*>())
      if (b->objectName().startsWith("forward-target-") && b->accessibleName() == name) return b;
    return nullptr;
  };
  // The two questions differ in wording, so each one shows which kind of target the row really
  // forwards to.
  for (const auto& [row, asked] : {std::pair{isolatedName("Aria") + "，AI 私聊", QString("将这条动态分享给")},
                                   std::pair{shownName("Mallory"), "发送给" + isolatedName("Mallory")}}) {
    SCOPED_TRACE(row.toStdString());
    QPushButton* target = rowNamed(row);
    ASSERT_NE(target, nullptr);
    target->click();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    EXPECT_TRUE(question().contains(asked)) << question().toStdString();
    answer("取消");
    // Without this wait the next pass could find the old dialog and read its question.
    ASSERT_TRUE(waitUntil([&] { return dialog() == nullptr; }));
  }
  EXPECT_TRUE(forwards().isEmpty());
}

// The sheet costs the rows in view, whatever the number of friends: two thousand make about the rows
// twenty make, and a change of the session that moves no target (a message, a presence line) remakes
// none of them.
TEST_F(PostForwardTest, TheSheetMakesTheRowsInView) {
  // Counts the row widgets that exist, while targets() counts what could be listed. The test rests
  // on the difference between the two.
  auto rows = [](PostForwardSheet* sheet) {
    QList<QPushButton*> out;
    for (auto* b : sheet->findChildren<QPushButton*>())
      if (b->objectName().startsWith("forward-target-")) out << b;
    return out;
  };
  std::map<int, qsizetype> made;
  for (const int count : {20, 2000}) {
    SCOPED_TRACE(count);
    QList<QJsonObject> friends;
    for (int i = 0; i < count; ++i) friends.append(person(QStringLiteral("f%1").arg(i), QStringLiteral("F %1").arg(i)));
    SessionProbe::friends(*session) = friends;
    PostForwardSheet* sheet = open();
    ASSERT_NE(sheet, nullptr);
    // The two extra targets are the fixture's AI chats flagged for private chats, so 20 friends
    // make 22 targets.
    EXPECT_EQ(sheet->targets().size(), count + 2);
    const QList<QPushButton*> shown = rows(sheet);
    ASSERT_FALSE(shown.isEmpty());
    for (int i = 0; i < 5; ++i) emit session->changed();
    settle();
    // Compares the widget pointers and their order. An equal number of rows would not show that
    // they were kept.
    EXPECT_EQ(rows(sheet), shown);
    made[count] = shown.size();
    nav->maybePop();
    ASSERT_TRUE(waitUntil([&] { return window->findChild<PostForwardSheet*>() == nullptr; }));
  }
  // The factor leaves room for small differences between the two lists. A row for every target
  // would make 2,002, far above three times the 22 that the short list could have at most.
  EXPECT_LT(made[2000], 3 * made[20]) << made[20] << " rows for 22 targets, " << made[2000] << " for 2,002";
}

// The keyboard through a forward: while it sends (every control of the sheet off, the sheet held open) no
// control outside the sheet takes it (it waits with no control, or on something named in the sheet), and once
// the sheet closes it is back on the control that opened it.
TEST_F(PostForwardTest, TheKeyboardStaysInTheSheetWhileItSendsAndReturnsToItsOpener) {
  server.route("POST", "/posts/*", TestResponse::held());
  // Builds its own home in place of open(), because the forward has to start from a focused
  // control that can be given the keyboard back.
  auto* home = new QWidget();
  auto* opener = new QPushButton(QStringLiteral("转发"), home);
  show(home);
  opener->setFocus(Qt::TabFocusReason);
  spawn(forwardPost(opener, session.get(), &facts, feedPost(1).toVariantMap()));
  ASSERT_TRUE(waitUntil([&] { return window->findChild<PostForwardSheet*>() != nullptr; }));
  settle();
  PostForwardSheet* sheet = window->findChild<PostForwardSheet*>();
  auto* row = sheet->findChild<QPushButton*>("forward-target-b");
  row->setFocus(Qt::TabFocusReason);
  // The row and the dialog's button are pressed with the space bar, so the keyboard focus moves as
  // it does for someone who uses no mouse.
  QTest::keyClick(row, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  settle();
  QPushButton* yes = nullptr;
  for (auto* b : dialog()->findChildren<QPushButton*>())
    if (b->text() == "确认") yes = b;
  ASSERT_TRUE(yes);
  yes->setFocus(Qt::TabFocusReason);
  QTest::keyClick(yes, Qt::Key_Space);
  ASSERT_TRUE(server.waitForRequest("POST", "/posts/p01/forward-intent"));
  settle();
  ASSERT_TRUE(sheet->sending());
  // No focused widget is accepted. If there is one, it must be the sheet or something inside it,
  // and it must have a name to be read out.
  if (QWidget* focus = QApplication::focusWidget()) {
    EXPECT_TRUE(focus == sheet || sheet->isAncestorOf(focus)) << focus->metaObject()->className();
    EXPECT_FALSE(accessibleStop(focus).name.trimmed().isEmpty()) << describe(accessibleStop(focus)).toStdString();
  }
  ASSERT_TRUE(server.answerHeld("/posts/p01/forward-intent", TestResponse::json({{"chatId", "c-b"}})));
  ASSERT_TRUE(waitUntil([&] { return window->findChild<PostForwardSheet*>() == nullptr; }));
  settle();
  // The sheet and its dialog are gone by now, so the focus has to come from the sheet's closing
  // and not from a click in the test.
  EXPECT_EQ(QApplication::focusWidget(), opener);
}
