// The community page, its record lists, the record page and the editor, over a real session on the
// loopback server.
#include "tests/community_ui/community_ui_support.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/shown_chinese.h"
#include "tests/support/text_shaping.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTabBar>
#include <QTimeZone>
#include <QToolButton>

#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/pickers.h"

namespace veko::test {
namespace {

// Keeps the entries in their menu order, so that comparing the result with an expected list checks
// both which entries there are and how they are ordered. Labels and enabled flags play no part in
// the comparison.
QStringList values(const QList<CommunityScreen::MenuEntry>& entries) {
  QStringList out;
  for (const auto& entry : entries) out << entry.value;
  return out;
}

TEST_F(CommunityScreensTest, TabsMenuAndPublishFollowTheGroupAndTheViewer) {
  // An assignment given to a viewer who has canManage false. It is what separates the leader's
  // case from a plain member's.
  const QJsonObject leader{{"role", "leader"}, {"departmentId", "d1"}};
  struct Case {
    const char* name;
    QString type;
    QJsonObject summary;
    int tabs;
    QStringList menu;
    bool publish;
    bool requests;
  };
  // Each case pairs a group type and summary with what the page must offer. The advanced group's
  // leader has canManage false but an assignment, so the page has 3 tabs and publish buttons,
  // while its menu stops at "departments" and the 4 pending requests bring up no requests button.
  const QList<Case> cases{
      {"basic group, manager",
       "basic",
       {{"canManage", true}, {"pendingRequests", 2}},
       1,
       {"members", "requests", "audit"},
       true,
       true},
      {"basic group, member", "basic", {{"canManage", false}}, 1, {"members"}, false, false},
      {"advanced group, leader",
       "advanced",
       {{"canManage", false}, {"assignment", leader}, {"pendingRequests", 4}},
       3,
       {"members", "departments"},
       true,
       false},
      {"advanced group, manager without requests",
       "advanced",
       {{"canManage", true}, {"pendingRequests", 0}},
       3,
       {"members", "departments", "requests", "audit"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The summary has to be in place before the page is shown, since the page's rights and counts
    // are checked against it. Each pass makes a new page, so nothing carries over from the case
    // before.
    summary = c.summary;
    CommunityScreen* screen = showScreen(c.type);
    EXPECT_EQ(screen->tabs()->count(), c.tabs);
    EXPECT_EQ(values(screen->menuEntries()), c.menu);
    // isVisibleTo(list) asks whether the button would show if its list did. Plain isVisible()
    // would be false for the lists on the tabs that are not current, even where publishing is
    // allowed.
    for (CommunityRecordsList* list : screen->lists()) EXPECT_EQ(list->publishButton()->isVisibleTo(list), c.publish);
    // The button needs both canManage and a count above zero. The leader with 4 pending requests
    // does not get it, nor does the manager with 0, although that manager's menu still has the
    // "requests" entry.
    EXPECT_EQ(screen->requestsButton()->isVisible(), c.requests);
    // Numbers the summary does not give show as 0.
    EXPECT_EQ(screen->summaryLine()->text(), isolatedName("Hikers") + " · 0/0");
  }
}

TEST_F(CommunityScreensTest, AFailedFirstLoadShowsItsErrorAndNoPublishButton) {
  // The route is replaced before the page is made, so the very first load is the one that gets the
  // 503, and the page has no earlier summary to fall back on.
  server.route("GET", "/chats/g1/community", TestResponse::json({{"error", "服务暂不可用"}}, 503));
  CommunityScreen* screen = showScreen();
  EXPECT_EQ(screen->error(), "服务暂不可用");
  EXPECT_EQ(screen->summaryLine()->text(), isolatedName("Hikers") + " · 0/0");
  for (CommunityRecordsList* list : screen->lists()) {
    // Without a summary nothing says that the viewer may publish, so the button has to stay hidden
    // until a load succeeds.
    EXPECT_FALSE(list->publishButton()->isVisibleTo(list));
    // The failure is told once, by the page. The lists under it must not show an error of their
    // own for the same failed load.
    EXPECT_TRUE(list->error().isEmpty());
  }
}

TEST_F(CommunityScreensTest, TwoQuickLoadMorePressesSendOneRequest) {
  const QJsonObject first = record("r1", "announcement");
  // The first page ends with the cursor 7, and the second is registered under that cursor. The
  // list has to send 7 back to reach the record "Older".
  setPage("announcement", "", {first}, {message(first, "First")}, true, 7);
  const QJsonObject older = record("r0", "announcement");
  setPage("announcement", "7", {older}, {message(older, "Older")}, true);  // more, but no cursor: the end
  CommunityScreen* screen = showScreen();
  CommunityRecordsList* list = screen->list("announcement");
  ASSERT_TRUE(list->moreButton()->isVisible());
  // Counted after the first page is in, so the difference taken below covers the requests for more
  // and nothing else.
  const int before = server.count("GET", "/chats/g1/community/records");
  list->moreButton()->click();
  // No event loop runs between the two clicks, so the second arrives before the first can have
  // been answered. A list that did not note its running load would ask for cursor 7 twice and
  // could add "Older" twice.
  list->moreButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !list->loading(); }));
  EXPECT_EQ(server.count("GET", "/chats/g1/community/records") - before, 1);
  // The first record and the older one: the new page goes after what was there, so "Older" is at
  // index 1.
  ASSERT_EQ(list->items().size(), 2);
  EXPECT_EQ(list->items().at(1).value("content").toObject().value("title"), QJsonValue("Older"));
  settle();
  // The second page claims that there is more but gives no cursor to ask with. The list takes this
  // as its end, hides the button and says so in the footer.
  EXPECT_FALSE(list->moreButton()->isVisible());
  EXPECT_EQ(list->footerLabel()->text(), "已经看完了");
}

// A record list loaded again (pulled, or on coming back from a record) that shows the same records keeps their rows
// and the reader's place, also when someone published a record above them meanwhile: a row's key is its record's.
TEST_F(CommunityScreensTest, AListLoadedAgainKeepsItsRowsAndTheReadersPlace) {
  // Sixty records are far more than fit in the view, so the list can be scrolled to a place with
  // rows both above and below it. The two lists stay index for index together: the message at i
  // belongs to the row at i.
  QList<QJsonObject> rows, messages;
  for (int i = 0; i < 60; ++i) {
    const QJsonObject row = record(QString("r%1").arg(i), "announcement");
    rows << row;
    messages << message(row, QString("Record %1").arg(i));
  }
  setPage("announcement", "", rows, messages);
  CommunityScreen* screen = showScreen();
  CommunityRecordsList* list = screen->list("announcement");
  ASSERT_EQ(list->items().size(), 60);
  ui::LazyList* lazy = list->list();
  // Halfway down there are records above the reader. At the very top, a record added above could
  // not show whether the place is kept.
  lazy->verticalScrollBar()->setValue(lazy->verticalScrollBar()->maximum() / 2);
  settle();
  // The card at the top of the view, and where it stands.
  const auto cardAtTop = [&]() -> QWidget* {
    for (const QString& key : lazy->madeKeys()) {
      QWidget* row = lazy->rowWidget(key);
      // The point lies 10 pixels in and 1 pixel below the top edge, in the coordinates of the
      // row's parent, so the row found is the one that crosses the top of the view. A made row
      // that is hidden does not count.
      if (row && row->isVisible() && row->geometry().contains(10, 1)) return row;
    }
    return nullptr;
  };
  QWidget* read = cardAtTop();
  ASSERT_TRUE(read);
  // The name and position are kept as values rather than read from the widget later, because a
  // reload that rebuilt its rows could have replaced or moved that widget.
  const QString title = read->accessibleName();
  const int top = read->y();
  // The unchanged reload comes first. The second pass then puts one record in front, so a record
  // such as r30 moves from index 30 to 31. Rows matched by position would now show their
  // neighbour's record, while rows matched by the record's key stay right.
  for (const bool publishedAbove : {false, true}) {
    SCOPED_TRACE(publishedAbove ? "a record published above" : "the same records");
    if (publishedAbove) {
      const QJsonObject row = record("r-new", "announcement");
      rows.prepend(row);
      messages.prepend(message(row, "Newest"));
      setPage("announcement", "", rows, messages);
    }
    // Read just before the reload, so rows made for the first showing are left out. A difference
    // of 0 also means that no row was made for the new record, which is above the view.
    const qint64 made = lazy->rowsMade();
    auto loading = list->load();
    await(loading);
    settle();
    EXPECT_EQ(lazy->rowsMade() - made, 0) << "the rows in view stay as they are";
    QWidget* now = cardAtTop();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->accessibleName().toStdString(), title.toStdString());
    // The same y with a record added above means that the scroll position was moved along with the
    // content. Keeping the old scroll value would have pushed the card down.
    EXPECT_EQ(now->y(), top);
  }
}

TEST_F(CommunityScreensTest, ClosedAndUnreadableRecordsShowWhatTheyAre) {
  const QJsonObject closed = record("r1", "announcement", {{"state", "closed"}});
  const QJsonObject forged = record("r2", "announcement");
  QJsonObject forgedMessage = message(forged, "Forged");
  // The message itself is well formed, but its sender's role now reads "member". The list must
  // then not show the title "Forged" and has to treat the record as one it cannot read.
  forgedMessage.insert("senderRole", "member");
  setPage("announcement", "", {closed, forged}, {message(closed, "Closed one"), forgedMessage});
  CommunityScreen* screen = showScreen();
  CommunityRecordsList* list = screen->list("announcement");
  ASSERT_EQ(list->items().size(), 2);
  QStringList cards;
  for (QWidget* card : list->findChildren<QWidget*>("community-card")) cards << card->accessibleName();
  // The order in which the cards are found need not be the order on the page. Sorting puts the
  // Latin "Closed one" ahead of the Chinese placeholder, so the checks below can go by index.
  cards.sort();
  // value() gives an empty string for an index that is not there, so a missing card fails the
  // check with the list printed instead of stopping the program.
  EXPECT_TRUE(cards.value(0).startsWith("Closed one") && cards.value(0).endsWith("已关闭"))
      << cards.join("|").toStdString();
  EXPECT_TRUE(cards.value(1).startsWith("加密内容暂不可读，新设备需从可信设备恢复这段历史"))
      << cards.join("|").toStdString();
  picture("community-cards");

  // The unreadable record still opens, without responses.
  list->openRecord("r2");
  auto* page = qobject_cast<CommunityRecordScreen*>(nav->top());
  ASSERT_NE(page, nullptr);
  settle();
  EXPECT_TRUE(labelTexts(page).contains("加密历史不可读"));
  EXPECT_TRUE(labelTexts(page).contains("请从可信设备恢复历史后查看。"));
  // This holds for a page with no action buttons as well as for one that shows them disabled. What
  // it rules out is a button that could send a response to an unreadable record.
  for (QPushButton* button : page->actionButtons()) EXPECT_FALSE(button->isEnabled());
  picture("community-record-unreadable");
}

TEST_F(CommunityScreensTest, EventButtonsFollowTheViewersResponse) {
  // A capacity of 0 means no limit. The counts keep the two states apart, 2 registered and 1
  // checked in, and the page adds them: someone checked in is still registered, so it shows 3
  // registered and 1 checked in.
  const QJsonObject event = record("e1", "event",
                                   {{"capacity", 0},
                                    {"canParticipate", true},
                                    {"deadline", "2026-02-01T00:00:00Z"},
                                    {"myResponse", QJsonObject{{"status", "registered"}}},
                                    {"counts", QJsonObject{{"registered", 2}, {"checked-in", 1}}}});
  QJsonObject row = event;
  row.insert("content", message(event, "Hike").value("community"));
  server.route("POST", "/chats/g1/community/records/e1/respond", [&](const TestRequest& request) {
    QJsonObject item = event;
    // Cancelling is answered with a null myResponse, as if the viewer had never responded. The
    // page has to take its buttons from this returned item. Any other status would be echoed back
    // as the viewer's response.
    item.insert("myResponse", request.json().value("status") == QJsonValue("cancelled")
                                  ? QJsonValue()
                                  : QJsonValue(QJsonObject{{"status", request.json().value("status")}}));
    return TestResponse::json({{"item", item}});
  });
  auto* page = new CommunityRecordScreen(service(), row);
  show(page);
  EXPECT_TRUE(labelTexts(page).contains("名额：本群不限名额"));
  EXPECT_TRUE(labelTexts(page).contains("已报名 3 人 · 已签到 1 人"));
  ASSERT_EQ(page->actionButtons().size(), 2);
  EXPECT_EQ(page->actionButtons().at(0)->text(), "已报名");
  EXPECT_FALSE(page->actionButtons().at(0)->isEnabled());
  EXPECT_EQ(page->actionButtons().at(1)->text(), "取消报名");
  picture("community-event");
  page->actionButtons().at(1)->click();
  // The second click comes before the answer to the first can be handled. The page must ignore it
  // while it is busy, which the count of one POST below confirms.
  page->actionButtons().at(1)->click();
  ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
  settle();
  EXPECT_EQ(server.count("POST", "/chats/g1/community/records/e1/respond"), 1);
  // With the response gone, the state button and the cancel button give way to a single enabled
  // button for registering.
  ASSERT_EQ(page->actionButtons().size(), 1);
  EXPECT_EQ(page->actionButtons().at(0)->text(), "报名参加");
  EXPECT_TRUE(page->actionButtons().at(0)->isEnabled());
}

TEST_F(CommunityScreensTest, ClosedPollShowsItsVotesWithEveryButtonDisabled) {
  // The votes name choice 1 and leave out choice 0. Choices count from zero, so "rice" shows 4 and
  // is checked as the viewer's own vote, while "noodles", having no entry, shows 0.
  const QJsonObject poll = record("p1", "poll",
                                  {{"state", "closed"},
                                   {"optionCount", 2},
                                   {"canParticipate", false},
                                   {"canManage", true},
                                   {"myResponse", QJsonObject{{"status", "voted"}, {"choice", 1}}},
                                   {"votes", QJsonArray{QJsonObject{{"choice", 1}, {"count", 4}}}},
                                   {"counts", QJsonObject{{"voted", 4}}}});
  QJsonObject row = poll;
  row.insert("content", message(poll, "Lunch", {"noodles", "rice"}).value("community"));
  auto* page = new CommunityRecordScreen(service(), row);
  show(page);
  ASSERT_EQ(page->actionButtons().size(), 2);
  EXPECT_TRUE(page->actionButtons().at(0)->text().contains("noodles    0"));
  EXPECT_TRUE(page->actionButtons().at(1)->text().contains("rice    4"));
  EXPECT_TRUE(page->actionButtons().at(1)->isChecked());
  for (QPushButton* button : page->actionButtons()) EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(labelTexts(page).contains("已截止或关闭"));
  // The viewer may manage the poll, but it is closed already, so there is nothing left to close.
  // The responses can still be looked at.
  EXPECT_EQ(page->closeButton(), nullptr);
  ASSERT_NE(page->responsesButton(), nullptr);
  picture("community-poll-closed");
}

// A record's text and its poll's options are a member's own words: hostile ones open the page laying out
// what words of their length do.
TEST_F(CommunityScreensTest, ARecordsTextAndOptionsCostWhatWordsCost) {
  // Measures one whole opening of a page with the same text as its body and as both of its poll
  // options. The record is built afresh in every call, so two costs differ by their text alone.
  const auto cost = [&](const QString& text) {
    return laidOutBy([&] {
      QJsonObject poll = record("p1", "poll", {{"optionCount", 2}, {"canParticipate", true}});
      QJsonObject content = message(poll, "Lunch", {text, text}).value("community").toObject();
      content.insert("body", text);
      poll.insert("content", content);
      // The page lives on the stack and is never put in the window. It has to be sized by hand,
      // and grab() then makes it lay out and paint itself within the measured call.
      CommunityRecordScreen page(service(), poll);
      page.resize(480, 800);
      page.grab();
    });
  };
  struct Case {
    const char* name;
    QString text;
  };
  const QList<Case> cases = {
      {"a letter under 1,999 combining marks", QStringLiteral("a") + QString(1999, QChar(0x0301))},
      {"200,000 units of words", QStringLiteral("words and more ").repeated(200000 / 15)},
      {"50,000 line feeds", QString(50000, QLatin1Char('\n'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "word " has 5 units, so the plain text is as long as the hostile one, up to rounding down.
    // The letter with its 1,999 marks has 2,000 units and is compared with 400 words.
    const Shaped words = cost(QStringLiteral("word ").repeated(c.text.size() / 5));
    EXPECT_TRUE(laidOutWithin(cost(c.text), words, 1.5, 200, kLongestLetter));
  }
}

// A vote disables the options while it is sent; the option that had the keyboard is the same button
// with the keyboard once the answer is in, showing the new count.
TEST_F(CommunityScreensTest, AVoteKeepsTheOptionWithTheKeyboard) {
  const QJsonObject poll = record("p1", "poll",
                                  {{"optionCount", 2},
                                   {"canParticipate", true},
                                   {"canManage", true},
                                   {"votes", QJsonArray{}},
                                   {"counts", QJsonObject{{"voted", 0}}}});
  QJsonObject row = poll;
  row.insert("content", message(poll, "Lunch", {"noodles", "rice"}).value("community"));
  // The answer replaces the whole votes array with one entry for the choice just sent. After the
  // second vote "noodles" has the 1, and "rice" no longer has an entry.
  server.route("POST", "/chats/g1/community/records/p1/respond", [&](const TestRequest& request) {
    QJsonObject item = poll;
    const QJsonValue choice = request.json().value("choice");
    item.insert("myResponse", QJsonObject{{"status", "voted"}, {"choice", choice}});
    item.insert("votes", QJsonArray{QJsonObject{{"choice", choice}, {"count", 1}}});
    item.insert("counts", QJsonObject{{"voted", 1}});
    return TestResponse::json({{"item", item}});
  });
  auto* page = new CommunityRecordScreen(service(), row);
  show(page);
  window->activateWindow();
  // Keyboard focus exists only in an active window. Without this wait, hasFocus() below could be
  // false for reasons that have nothing to do with the page.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // Voting for option 1 and then for option 0 also covers changing a vote, where the page starts
  // with another option checked.
  for (const int option : {1, 0}) {
    SCOPED_TRACE(option);
    // A QPointer turns null when its button is destroyed. If the page rebuilt its options on the
    // answer, the check after the vote would fail cleanly instead of touching a deleted button.
    QPointer<QPushButton> button = page->actionButtons().at(option);
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    QTest::keyClick(button, Qt::Key_Space);
    // The start of the vote is awaited before its end. Waiting for "not busy" alone could pass at
    // once, before the key press had started anything.
    ASSERT_TRUE(waitUntil([&] { return page->busy(); }));
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
    settle();
    ASSERT_TRUE(button);
    EXPECT_EQ(page->actionButtons().at(option), button.data());
    EXPECT_TRUE(button->hasFocus());
    EXPECT_TRUE(button->isChecked());
    // The space after the digit keeps a count such as 10 from passing as 1.
    EXPECT_TRUE(button->text().contains("    1 "));
  }
  // The options are one choice of several: radio choices to a screen reader, the voted one checked.
  const QStringList faults = oneOfSeveralFaults([&] {
    QList<QAbstractButton*> options;
    // actionButtons() may hold buttons that are not options, so the choices are picked out by the
    // start of their object names.
    for (QPushButton* button : page->actionButtons())
      if (button->objectName().startsWith(QLatin1String("community-vote-"))) options << button;
    return options;
  });
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
}

// "放弃" while the retried publish waits for its index reply: the confirmation is asked, the discard is
// refused with a toast, the banner stays and nothing is reloaded; once the publish ends the banner goes.
TEST_F(CommunityScreensTest, DiscardDuringARunningPublishIsRefusedAndKeepsTheBanner) {
  const QJsonObject input{{"kind", "announcement"},
                          {"title", "未完成"},
                          {"body", ""},
                          {"options", QJsonArray()},
                          {"metadata", QJsonObject()}};
  const QString scope = ChatStore::scope(server.url(), "u1");
  // The unfinished publish is stored under this server and user and under the group's key before
  // the page is made, so the page finds it on its first load and shows the banner.
  await(chatStore->saveSnapshot(scope, "community-pending:g1", {{"id", "x"}, {"clientId", "y"}, {"input", input}}));
  // The held reply keeps the retried publish running for as long as the test needs. With a normal
  // answer it could be over before the discard is confirmed.
  server.route("POST", "/chats/g1/community/records", TestResponse::held());
  CommunityScreen* screen = showScreen("basic");
  ASSERT_TRUE(screen->pendingBanner()->isVisible());

  screen->findChild<QPushButton*>("community-retry-publish")->click();
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  // Taken once the retry is under way. The same number after the refusal shows that the page did
  // not load its summary again.
  const int summaries = server.count("GET", "/chats/g1/community");
  screen->findChild<QPushButton*>("community-discard-publish")->click();
  auto* card = qobject_cast<ui::DialogCard*>(nav->top());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->titleLabel()->text(), "放弃发布");
  card->findChildren<QPushButton*>().at(1)->click();
  ASSERT_TRUE(waitUntil([&] { return toastText() == CommunityService::kWaitPublishText; }));
  EXPECT_TRUE(screen->pendingBanner()->isVisible());
  EXPECT_EQ(server.count("GET", "/chats/g1/community"), summaries);
  // The stored publish must survive as well as the banner. Were it removed here, a failure of the
  // running request would leave nothing to retry.
  EXPECT_TRUE(await(service()->pending()).has_value());

  ASSERT_TRUE(
      server.answerHeld("/chats/g1/community/records", TestResponse::json({{"item", QJsonObject{{"id", "x"}}}})));
  ASSERT_TRUE(waitUntil([&] { return !screen->pending().has_value(); }));
  settle();
  EXPECT_FALSE(screen->pendingBanner()->isVisible());
  // The retry sent the id from the stored snapshot and did not make a new one, so trying again
  // refers to the same record.
  const std::optional<TestRequest> indexed = server.last("POST", "/chats/g1/community/records");
  ASSERT_TRUE(indexed.has_value());
  EXPECT_EQ(indexed->json().value("id"), QJsonValue("x"));
}

TEST_F(CommunityScreensTest, EditorChecksItsFieldsBeforePublishing) {
  // Sends the request's own body back as the stored item, which is enough for a publish to
  // succeed. The cases that are refused must never get this far.
  server.route("POST", "/chats/g1/community/records", [](const TestRequest& request) {
    return TestResponse::json(QJsonObject{{"item", request.json()}});
  });
  struct Case {
    const char* name;
    QString kind;
    QString title;
    QString capacity;
    QString options;
    QString failure;  // empty: published
  };
  // The limits are tried from both sides: capacity 0 passes and -1 does not, two options pass and
  // eleven do not. In the repeated case the second "rice" has spaces around it, so lines must be
  // trimmed before they are compared.
  const QList<Case> cases{
      {"blank title", "announcement", "   ", "", "", "请填写标题"},
      {"empty body is fine", "announcement", "Hello", "", "", ""},
      {"negative capacity", "event", "Hike", "-1", "", "请输入有效人数"},
      {"fractional capacity", "event", "Hike", "1.5", "", "请输入有效人数"},
      {"capacity in words", "event", "Hike", "ten", "", "请输入有效人数"},
      {"no limit", "event", "Hike", "0", "", ""},
      {"repeated option", "poll", "Lunch", "", "rice\n\n  rice \nnoodles", "请输入2到10个不重复选项，每行一个"},
      {"two options", "poll", "Lunch", "", "rice\nnoodles", ""},
      {"eleven options", "poll", "Lunch", "", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11", "请输入2到10个不重复选项，每行一个"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto community = service();
    await(community->call(QString()));
    auto* editor = new CommunityEditor(community, c.kind, {}, true, std::nullopt);
    show(editor);
    editor->titleField()->setText(c.title);
    // Which fields the editor has depends on its kind. The capacity or options field may be null,
    // and the case's value for it is then left unused.
    if (editor->capacityField()) editor->capacityField()->setText(c.capacity);
    if (editor->optionsField()) editor->optionsField()->setPlainText(c.options);
    const int before = server.count("POST", "/chats/g1/community/records");
    auto saving = editor->save();
    await(saving);
    // A refusal may show under a field or for the editor as a whole. The field's text is
    // preferred, and for a publish that went through both are empty, matching an empty failure.
    const QString shown = editor->fieldError()->text().isEmpty() ? editor->error() : editor->fieldError()->text();
    EXPECT_EQ(shown, c.failure);
    // Heard as it shows, and found again on what it is about.
    const QStringList unheard = unheardFaults(editor);
    EXPECT_TRUE(unheard.isEmpty()) << unheard.join(QStringLiteral("\n")).toStdString();
    // A refused input must be stopped in the editor: it adds no request, where a valid one adds
    // exactly one.
    EXPECT_EQ(server.count("POST", "/chats/g1/community/records") - before, c.failure.isEmpty() ? 1 : 0);
  }
}

TEST_F(CommunityScreensTest, EditorInputCarriesTheScopeAndTheDatesInUtc) {
  summary = QJsonObject{{"canManage", false},
                        {"depth", 1},
                        {"capacity", 50},
                        {"assignment", QJsonObject{{"role", "leader"}, {"departmentId", "d1"}}}};
  auto community = service();
  await(community->call(QString()));
  // A department whose content is null, as one that cannot be read. It still has its id, so it can
  // be chosen as a scope, but it has no title to show.
  const QList<QJsonObject> rows{QJsonObject{{"id", "d1"}, {"content", QJsonValue()}}};
  auto* editor = new CommunityEditor(community, "poll", rows, false, summary.value("assignment").toObject());
  show(editor);
  EXPECT_EQ(editor->scopeChooser(), nullptr);
  editor->titleField()->setText("  Lunch ");
  editor->optionsField()->setPlainText("rice\nnoodles");
  // The zone is 3600 seconds ahead of UTC, so 10:00 there has to go out as 09:00Z. A fixed offset
  // keeps the result independent of the zone of the machine running the test.
  editor->setDeadline(QDateTime(QDate(2026, 3, 1), QTime(10, 0), QTimeZone(3600)));
  const QJsonObject input = editor->input();
  EXPECT_EQ(input.value("title"), QJsonValue("Lunch"));
  // The leader had no scope to choose, so d1 comes from the assignment. The option count of 2
  // comes from the two lines typed.
  EXPECT_EQ(input.value("metadata").toObject(),
            (QJsonObject{{"departmentId", "d1"}, {"deadline", "2026-03-01T09:00:00Z"}, {"optionCount", 2}}));
  picture("community-editor-poll");

  // A manager of a group with departments chooses the scope; a department is shown by its own name.
  auto* managed = new CommunityEditor(community, "event", rows, true, std::nullopt);
  show(managed, true);
  ASSERT_NE(managed->scopeChooser(), nullptr);
  // One entry for the whole group and one for d1. As d1 has no readable title, the entry at index
  // 1 falls back to a general text.
  EXPECT_EQ(managed->scopeChooser()->count(), 2);
  EXPECT_EQ(managed->scopeChooser()->itemText(1), "加密部门");
  // isNull() is false for a key that is missing, so this also demands that departmentId is sent,
  // with null standing for the whole group chosen at first.
  EXPECT_TRUE(managed->input().value("metadata").toObject().value("departmentId").isNull());
  picture("community-editor-event-dark");
}

// In English no text of the group's records stays Chinese: the page's tabs and cards, the editor of each
// kind with its scope chooser and a field error, and a record's page of each kind, open and closed,
// readable or not. (The tabs, the record pages' titles, the editor's labels and the record's buttons
// read Chinese.)
TEST_F(CommunityScreensTest, InEnglishNoTextOfTheRecordsStaysChinese) {
  setCurrentLanguage("en");
  const auto chinese = [&] { return chineseTextsShownIn(window.get(), true).join(u'\n').toStdString(); };
  const QJsonObject announcement = record("a1", "announcement", {{"canParticipate", true}});
  setPage("announcement", "", {announcement}, {message(announcement, "Weekly meeting")});
  const QJsonObject event = record("e1", "event", {{"capacity", 20}});
  setPage("event", "", {event}, {message(event, "Hike", {}, {{"capacity", 20}})});
  const QJsonObject poll = record("p1", "poll", {{"optionCount", 2}});
  setPage("poll", "", {poll}, {message(poll, "Lunch", {"noodles", "rice"}, {{"optionCount", 2}})});
  CommunityScreen* screen = showScreen("advanced");
  for (int tab = 0; tab < screen->tabs()->count(); ++tab) {
    screen->tabs()->setCurrentIndex(tab);
    settle();
    EXPECT_EQ(chinese(), "") << "tab " << tab;
  }

  summary.insert("depth", 2);
  auto community = service();
  await(community->call(QString()));
  const QList<QJsonObject> rows{
      QJsonObject{{"id", "d1"}, {"content", QJsonObject{{"title", "Sales"}, {"body", "Selling"}}}}};
  for (const char* kind : {"announcement", "event", "poll", "department"}) {
    SCOPED_TRACE(kind);
    auto* editor = new CommunityEditor(community, kind, rows, true, std::nullopt);
    show(editor);
    EXPECT_NE(editor->scopeChooser(), nullptr);
    EXPECT_EQ(chinese(), "");
    // Nothing has been typed, so saving is refused and brings up the error texts, which are not on
    // the page until then.
    await(editor->save());
    settle();
    // Makes sure that an error really shows. Without it the language check that follows could pass
    // with no error text to look at.
    EXPECT_FALSE(editor->fieldError()->text().isEmpty() && editor->error().isEmpty());
    EXPECT_EQ(chinese(), "");
  }

  // Takes the row by value and returns the changed copy, so the record passed in stays without
  // content and can be used again.
  const auto withContent = [](QJsonObject row, const QString& title, QJsonArray options = {}) {
    row.insert("content", message(row, title, options).value("community"));
    return row;
  };
  // The rows are chosen for the different texts they bring up: open, answered and closed records,
  // one with no content, and a department, which is not among the kinds the page has lists for.
  const struct {
    const char* name;
    QJsonObject row;
  } pagesOfRecords[] = {
      {"announcement",
       withContent(record("a1", "announcement", {{"canParticipate", true}, {"canManage", true}}), "Weekly meeting")},
      {"acknowledged announcement",
       withContent(record("a2", "announcement",
                          {{"canParticipate", true}, {"myResponse", QJsonObject{{"status", "acknowledged"}}}}),
                   "Weekly meeting")},
      {"event", withContent(record("e1", "event",
                                   {{"capacity", 0},
                                    {"canParticipate", true},
                                    {"deadline", "2026-02-01T00:00:00Z"},
                                    {"startsAt", "2026-02-02T00:00:00Z"},
                                    {"counts", QJsonObject{{"registered", 2}, {"checked-in", 1}}}}),
                            "Hike")},
      {"registered event",
       withContent(record("e2", "event", {{"capacity", 5}, {"myResponse", QJsonObject{{"status", "registered"}}}}),
                   "Hike")},
      {"closed poll", withContent(record("p1", "poll", {{"state", "closed"}, {"canManage", true}, {"optionCount", 2}}),
                                  "Lunch", {"noodles", "rice"})},
      {"unreadable", record("x1", "announcement")},
      {"unknown kind", withContent(record("k1", "department"), "Sales")},
  };
  for (const auto& c : pagesOfRecords) {
    SCOPED_TRACE(c.name);
    auto* page = new CommunityRecordScreen(service(), c.row);
    show(page);
    EXPECT_EQ(chinese(), "");
  }
}

// In English the service's refusal of an input reads English under the editor (it showed as the service
// wrote it, in Chinese).
TEST_F(CommunityScreensTest, InEnglishTheServicesRefusalReadsEnglish) {
  setCurrentLanguage("en");
  auto community = service();
  await(community->call(QString()));
  auto* editor = new CommunityEditor(community, "poll", {}, true, std::nullopt);
  show(editor);
  editor->titleField()->setText("Lunch");
  editor->optionsField()->setPlainText("rice\nnoodles");
  // One day before the service's own clock, which need not agree with the computer's. The title
  // and options are valid, so the deadline is what the refusal is about.
  editor->setDeadline(community->now().addDays(-1));
  await(editor->save());
  settle();
  EXPECT_EQ(editor->error(), "The deadline must be in the future");
  EXPECT_EQ(chineseTextsShownIn(window.get(), true).join(u'\n').toStdString(), "");
}

// The deadline is a day between today and two years on, then an hour and minute; a cancel at either
// step keeps what was there. The pickers speak the window's language.
TEST_F(CommunityScreensTest, TheDeadlineIsADayWithinTwoYearsThenATimeAndACancelKeepsIt) {
  auto community = service();
  await(community->call(QString()));
  for (const bool english : {false, true}) {
    setCurrentLanguage(english ? QStringLiteral("en") : QStringLiteral("zh"));
    auto* editor = new CommunityEditor(community, "event", {}, true, std::nullopt);
    show(editor, english);
    // The picker deals in local days. Near midnight the UTC date can be a day off, which would
    // shift both limits of the calendar.
    const QDateTime now = community->now().toLocalTime();
    const QDateTime before = editor->deadline();

    // Looked up again on every call instead of being kept, because the picker goes away with its
    // page. A null result is how the test sees that it has closed.
    const auto datePicker = [&]() -> ui::DatePicker* {
      return nav->top() ? nav->top()->findChild<ui::DatePicker*>() : nullptr;
    };
    const auto timePicker = [&]() -> ui::TimePicker* {
      return nav->top() ? nav->top()->findChild<ui::TimePicker*>() : nullptr;
    };
    // Cancelled at the day, then at the time: nothing changes.
    editor->deadlineButton()->click();
    ASSERT_TRUE(waitUntil([&] { return datePicker() != nullptr; }));
    EXPECT_EQ(datePicker()->calendar()->minimumDate(), now.date());
    // 63072000 seconds are 730 days, twice 365, so with a leap day in between the last day is one
    // short of the same date two years on.
    EXPECT_EQ(datePicker()->calendar()->maximumDate(), now.addSecs(63072000).date());
    EXPECT_EQ(datePicker()->date(), before.date());
    picture(english ? "community-editor-date-en-dark" : "community-editor-date-zh-light");
    nav->maybePop();
    ASSERT_TRUE(waitUntil([&] { return datePicker() == nullptr; }));
    settle();
    EXPECT_EQ(editor->deadline(), before);

    editor->deadlineButton()->click();
    ASSERT_TRUE(waitUntil([&] { return datePicker() != nullptr; }));
    // Emitting the signal stands for a press on a day, three days on and so within the limits. The
    // editor should answer it by opening the time step.
    emit datePicker()->chosen(now.date().addDays(3));
    ASSERT_TRUE(waitUntil([&] { return timePicker() != nullptr; }));
    picture(english ? "community-editor-time-en-dark" : "community-editor-time-zh-light");
    nav->maybePop();
    ASSERT_TRUE(waitUntil([&] { return timePicker() == nullptr; }));
    settle();
    // The day was already chosen when the time was cancelled. It must be dropped too, as a
    // deadline changes as a whole or not at all.
    EXPECT_EQ(editor->deadline(), before);

    // Chosen: the day and the minute, with no seconds.
    editor->deadlineButton()->click();
    ASSERT_TRUE(waitUntil([&] { return datePicker() != nullptr; }));
    emit datePicker()->chosen(now.date().addDays(3));
    ASSERT_TRUE(waitUntil([&] { return timePicker() != nullptr; }));
    // The 30 seconds are given on purpose: the deadline must come out as 18:45:00.
    emit timePicker()->chosen(QTime(18, 45, 30));
    ASSERT_TRUE(waitUntil([&] { return editor->deadline() != before; }));
    EXPECT_EQ(editor->deadline(), QDateTime(now.date().addDays(3), QTime(18, 45, 0), Qt::LocalTime));
  }
}

}  // namespace
}  // namespace veko::test

namespace veko::test {
namespace {

// The page with a record of each kind and an unfinished publish, in both themes and both languages; the
// pictures go to VEKO_GRAB_DIR when it is set.
TEST_F(CommunityScreensTest, PageWithEachKindAndAnUnfinishedPublish) {
  const QJsonObject announcement = record("a1", "announcement");
  setPage("announcement", "", {announcement}, {message(announcement, "周五例会")});
  const QJsonObject event = record("e1", "event", {{"capacity", 20}});
  setPage("event", "", {event}, {message(event, "周末徒步", {}, {{"capacity", 20}})});
  const QJsonObject poll = record("p1", "poll", {{"optionCount", 2}});
  setPage("poll", "", {poll}, {message(poll, "午餐投票", {"面", "饭"}, {{"optionCount", 2}})});
  const QJsonObject input{{"kind", "announcement"},
                          {"title", "未完成"},
                          {"body", ""},
                          {"options", QJsonArray()},
                          {"metadata", QJsonObject()}};
  // This test neither retries nor discards the publish, so one snapshot serves every page shown
  // below and the banner has to be there in each language and theme.
  await(chatStore->saveSnapshot(ChatStore::scope(server.url(), "u1"), "community-pending:g1",
                                {{"id", "x"}, {"clientId", "y"}, {"input", input}}));
  summary.insert("pendingRequests", 2);
  for (const QString& language : {QStringLiteral("zh"), QStringLiteral("en")}) {
    setCurrentLanguage(language);
    for (const bool dark : {false, true}) {
      CommunityScreen* screen = showScreen("advanced", dark);
      ASSERT_TRUE(screen->pendingBanner()->isVisible());
      EXPECT_NE(screen->findChild<QPushButton*>("community-retry-publish"), nullptr);
      EXPECT_NE(screen->findChild<QPushButton*>("community-discard-publish"), nullptr);
      EXPECT_TRUE(screen->requestsButton()->isVisible());
      // Language and theme go into the picture's name, as in "-zh-light", so the four passes do
      // not overwrite one another's pictures.
      const QString suffix = language + (dark ? "-dark" : "-light");
      for (int tab = 0; tab < screen->tabs()->count(); ++tab) {
        screen->tabs()->setCurrentIndex(tab);
        // The lists are in the same order as the tabs, so one index serves for both.
        CommunityRecordsList* list = screen->lists().at(tab);
        ASSERT_EQ(list->items().size(), 1);
        // Content that is an object means that the record was matched with its message. Without
        // this the pictures could show unreadable cards and the test would still pass.
        EXPECT_TRUE(list->items().first().value("content").isObject());
        picture(QStringLiteral("community-%1-%2").arg(list->kind(), suffix));
      }
    }
  }
}

// Signed in as a manager: the group's management (each tab of records, the editor of each kind, a record's
// page of each kind) is whole for the keyboard and a screen reader, as the demo's screens are in the
// keyboard sweep: each control a named stop with a visible focus, no container as a stop.
TEST_F(CommunityScreensTest, GroupManagementIsWholeForTheKeyboardAndAScreenReader) {
  ui::installAccessibilityRules();  // as the program's root does
  // Walks the whole window rather than one page, and the name passed in tells which screen a
  // failure belongs to.
  const auto sweep = [&](const char* what) { expectWholeForTheKeyboard(window.get(), what); };
  // The rights are set so that the record's page has controls to walk: the viewer may both respond
  // and manage. The same row serves the tab here and the record page further down.
  const QJsonObject announcement = record("a1", "announcement", {{"canParticipate", true}, {"canManage", true}});
  setPage("announcement", "", {announcement}, {message(announcement, "Weekly meeting")});
  const QJsonObject event = record("e1", "event", {{"capacity", 20}, {"canParticipate", true}});
  setPage("event", "", {event}, {message(event, "Hike", {}, {{"capacity", 20}})});
  const QJsonObject poll = record("p1", "poll", {{"optionCount", 2}, {"canParticipate", true}});
  setPage("poll", "", {poll}, {message(poll, "Lunch", {"noodles", "rice"}, {{"optionCount", 2}})});
  CommunityScreen* screen = showScreen("advanced");
  for (int tab = 0; tab < screen->tabs()->count(); ++tab) {
    // The last walk left the keyboard on the window: the tab's walk starts from nothing, as Tab from the bar does.
    if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
    screen->tabs()->setCurrentIndex(tab);
    settle();
    sweep(qPrintable(QStringLiteral("tab %1").arg(tab)));
  }

  auto community = service();
  await(community->call(QString()));
  for (const char* kind : {"announcement", "event", "poll"}) {
    show(new CommunityEditor(community, kind, {}, true, std::nullopt));
    sweep(kind);
  }
  const auto withContent = [](QJsonObject row, const QString& title, QJsonArray options = {}) {
    row.insert("content", message(row, title, options).value("community"));
    return row;
  };
  // The event and the poll get rows of their own with canManage set, which the ones on the tabs
  // lack, so that their pages are walked as a manager sees them.
  const struct {
    const char* name;
    QJsonObject row;
  } records[] = {
      {"announcement page", withContent(announcement, "Weekly meeting")},
      {"event page", withContent(record("e2", "event",
                                        {{"capacity", 5},
                                         {"canParticipate", true},
                                         {"canManage", true},
                                         {"deadline", "2030-02-01T00:00:00Z"},
                                         {"startsAt", "2030-02-02T00:00:00Z"}}),
                                 "Hike")},
      {"poll page",
       withContent(record("p2", "poll", {{"canParticipate", true}, {"canManage", true}, {"optionCount", 2}}), "Lunch",
                   {"noodles", "rice"})},
  };
  for (const auto& c : records) {
    show(new CommunityRecordScreen(service(), c.row));
    sweep(c.name);
  }
}

}  // namespace
}  // namespace veko::test
