// The friends page and the two ways a conversation starts, against the loopback server: answering
// requests, removing friends only after a confirmation, the user search's encoding and its results,
// the direct chat, and the group-creation dialog with its refusals and failures.
#include <gtest/gtest.h>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <functional>

#include "app/ui/chats/friends_screen.h"
#include "app/ui/chats/new_group.h"
#include "app/ui/feed/follow_controls.h"
#include "tests/chats_ui/chats_ui_support.h"
#include "tests/support/themed_buttons.h"

using namespace veko;
using namespace veko::test;

namespace {

// Drives the friends page, the direct chat and the group dialog inside a real shell window, then
// compares what the loopback server received with the widgets found on screen. The row arrays are
// shared state: the routes read them at each request, so a test changes an array and calls
// reload() to bring the change to the session. Widgets are looked up by object names that end in a
// person's id, such as "friend-f1", so the ids in SetUp() are part of what the tests rely on.
// Tasks that open a dialog are kept unawaited until the test has answered it.
class FriendsTest : public ChatScreensTest {
 protected:
  void SetUp() override {
    start();
    friendRows = {QJsonObject{{"id", "f1"}, {"name", "Fay"}}, QJsonObject{{"id", "f2"}, {"name", "Gus"}},
                  QJsonObject{{"id", "ai1"}, {"name", "Bot"}, {"isAi", true}, {"aiModel", "model-x"}}};
    // The slash and the space in this id are deliberate: they show whether an id is escaped when
    // it becomes part of a path.
    incomingRows = {QJsonObject{{"id", "r/1 x"}, {"name", "Rae"}}};
    outgoingRows = {QJsonObject{{"id", "o1"}, {"name", "Oz"}}};
    // This is the id that the tests' POST /chats routes answer with for a direct chat, so the
    // session already holds a matching row.
    chatRows = {QJsonObject{{"id", "c-fay"}, {"kind", "direct"}, {"name", "Fay"}}};
    // Signing in came before the arrays were filled, so the session needs this second load to hold
    // the rows above.
    reload();
  }

  // Builds a new shell and a new page on each call and points `friends` at the new page. Pointers
  // to widgets of an earlier page must not be used after it.
  FriendsScreen* showFriends() {
    showShell();
    friends = new FriendsScreen(session.get(), links());
    auto pushing = nav->push(friends);
    Q_UNUSED(pushing);
    settle();
    return friends;
  }

  // The button of the open dialog with this text.
  QPushButton* dialogButton(const QString& text) {
    // The search starts at the top route, so a button with the same text on the page below the
    // dialog is not picked. The text must match exactly; with no match the null result makes
    // click() record a failure.
    for (auto* b : nav->top()->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }

  FriendsScreen* friends = nullptr;
};

}  // namespace

// Both cases use the same request row. The server's incomingRows never change here, so the refresh
// after accepting brings Rae's row back for the reject case.
TEST_F(FriendsTest, AnsweringARequestSendsAnEmptyObjectToTheEncodedPathAndRefreshes) {
  showFriends();
  server.route("POST", "/friends/*", TestResponse::json({}));
  server.route("DELETE", "/friends/*", TestResponse::json({}));
  struct Case {
    QString button;
    QByteArray method;
    QString target;
  };
  for (const Case& c : {Case{"request-accept-r/1 x", "POST", "/friends/r%2F1%20x/accept"},
                        Case{"request-reject-r/1 x", "DELETE", "/friends/r%2F1%20x"}}) {
    // Counted before the press, because SetUp() has already fetched the chats. Only a higher count
    // shows that the answer led to a refresh.
    const int reloads = server.count("GET", "/chats");
    auto* button = friends->findChild<QAbstractButton*>(c.button);
    ASSERT_NE(button, nullptr) << c.button.toStdString();
    button->click();
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/chats") > reloads; }, 5000));
    std::optional<TestRequest> request;
    // The loop runs to the end and keeps the last match, which is the request of the current
    // press. The method tells the accept from the reject.
    for (const TestRequest& r : server.requests())
      if (r.method == c.method && r.path().startsWith("/friends/")) request = r;
    ASSERT_TRUE(request);
    // The raw target is compared because escaping is the point: "r/1 x" must arrive as
    // "r%2F1%20x". An unescaped slash would split the id into two path segments.
    EXPECT_EQ(QString::fromUtf8(request->target), c.target);
    EXPECT_EQ(request->body, QByteArray("{}"));
    settle();
  }
}

// Each way of removing is tried twice, first declined and then confirmed. Block and remove use
// different methods and paths, so the count for each case starts at 0 and must end at 1.
TEST_F(FriendsTest, RemovingAFriendAsksFirstAndSendsNothingWhenDeclined) {
  showFriends();
  server.route("POST", "/blocks", TestResponse::json({}));
  server.route("DELETE", "/follows/*", TestResponse::json({}));
  struct Case {
    QString how, title;
    QByteArray method;
    QString path;
  };
  for (const Case& c : {Case{"block", QStringLiteral("拉黑友人"), "POST", "/blocks"},
                        Case{"remove", QStringLiteral("取消关注"), "DELETE", "/follows/f2"}}) {
    // The task is not awaited yet, since it needs an answer from the dialog. Awaiting it before
    // the click would leave nothing to press the button.
    auto declined = friends->removeFriend(friendRows[1].toObject(), c.how);
    settle();
    ASSERT_NE(dialogButton(QStringLiteral("取消")), nullptr);
    EXPECT_TRUE(texts(nav->top()).contains(c.title));
    click(dialogButton(QStringLiteral("取消")));
    await(declined);
    EXPECT_EQ(server.count(c.method, c.path), 0);

    auto confirmed = friends->removeFriend(friendRows[1].toObject(), c.how);
    settle();
    click(dialogButton(QStringLiteral("确认")));
    await(confirmed);
    EXPECT_EQ(server.count(c.method, c.path), 1);
  }
  // Unfollowing names the person in its path, which the count above already checked. Blocking
  // carries the id in the body, so it needs this separate look.
  EXPECT_EQ(server.last("POST", "/blocks")->json().value("userId").toString(), QStringLiteral("f2"));
}

TEST_F(FriendsTest, UserSearchSendsTheTextFormEncodedAndShowsItsResults) {
  showFriends();
  server.route("GET", "/users", [](const TestRequest& r) {
    // Only the exact query "search=Ann" finds people. The encoded searches below get an empty
    // list, which is what brings up the no-results note.
    if (r.query() == "search=Ann")
      return TestResponse::json(
          {{"users", QJsonArray{QJsonObject{{"id", "f1"}, {"name", "Fay"}, {"relation", "accepted"}},
                                QJsonObject{{"id", "n1"}, {"name", "Ann"}}}}});
    return TestResponse::json({{"users", QJsonArray{}}});
  });
  // Form encoding turns a space into "+", escapes "&" so that it cannot begin another parameter,
  // and writes 张 as its three UTF-8 bytes. An empty text still sends "search=", and spaces at the
  // ends are kept, not trimmed.
  const QList<std::pair<QString, QString>> cases{{"a b", "search=a+b"},
                                                 {"&", "search=%26"},
                                                 {QStringLiteral("张"), "search=%E5%BC%A0"},
                                                 {"", "search="},
                                                 {" x ", "search=+x+"}};
  for (const auto& [typed, query] : cases) {
    friends->searchField()->setText(typed);
    auto finding = friends->find();
    await(finding);
    EXPECT_EQ(server.last("GET", "/users")->query(), query) << typed.toStdString();
  }
  // No users: the note, with the friends and requests still below.
  settle();
  EXPECT_NE(friends->findChild<QLabel*>("friends-no-results"), nullptr);
  EXPECT_NE(friends->findChild<QWidget*>("friend-f1"), nullptr);
  EXPECT_NE(friends->findChild<QAbstractButton*>("request-accept-r/1 x"), nullptr);

  friends->searchField()->setText("Ann");
  auto finding = friends->find();
  await(finding);
  settle();
  EXPECT_NE(friends->findChild<QPushButton*>("result-chat-f1"), nullptr);  // a friend: "私聊"
  EXPECT_EQ(friends->findChild<QPushButton*>("result-chat-n1"), nullptr);  // anyone else: the follow button
  EXPECT_FALSE(friends->searching());
  picture(QStringLiteral("friends-light-zh"));
}

TEST_F(FriendsTest, AFriendsRowStartsTheDirectChatOnAPushedPage) {
  showFriends();
  server.route("POST", "/chats", TestResponse::json({{"id", "c-fay"}}));
  click(friends->findChild<QWidget*>("friend-f1"));
  // The request and the page push finish in the event loop after the click. Without this wait the
  // next line could index an empty list.
  ASSERT_TRUE(waitUntil([&] { return !pushedChats.isEmpty(); }, 5000));
  EXPECT_EQ(pushedChats[0].value("id").toString(), QStringLiteral("c-fay"));
  const QJsonObject sent = server.last("POST", "/chats")->json();
  EXPECT_EQ(sent.value("kind").toString(), QStringLiteral("direct"));
  // The list names just the friend; the signed-in user is not sent as a member.
  EXPECT_EQ(sent.value("memberIds").toArray(), QJsonArray{"f1"});
}

// Each row is opened once through the accessibility press action and once with Return, and its own
// counter must rise both times.
TEST_F(FriendsTest, AFriendsRowAndASearchResultOpenFromTheKeyboardAndAScreenReader) {
  // Both rows were the mouse's only: no Tab stop, nothing a screen reader could press.
  QList<QString> profiles;
  ChatLinks withProfiles = links();
  withProfiles.social.openUserProfile = [&profiles](QWidget*, QVariantMap person, bool) -> QCoro::Task<void> {
    profiles << person.value("id").toString();
    co_return;
  };
  showShell();
  // The page is built here and not by showFriends(), because it needs the links that carry the
  // profile recorder.
  friends = new FriendsScreen(session.get(), withProfiles);
  auto pushing = nav->push(friends);
  Q_UNUSED(pushing);
  settle();
  server.route("POST", "/chats", TestResponse::json({{"id", "c-fay"}}));
  server.route("GET", "/users",
               TestResponse::json({{"users", QJsonArray{QJsonObject{{"id", "n1"}, {"name", "Ann"}}}}}));
  friends->searchField()->setText("Ann");
  auto finding = friends->find();
  await(finding);
  settle();
  window->activateWindow();
  // A widget gets keyboard focus only in an active window, so hasFocus() below would fail without
  // this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  struct Case {
    const char* row;
    const char* name;
    // Returns how often the row's target has been opened: a friend's row adds a pushed chat, a
    // search result adds a profile.
    std::function<int()> opened;
  };
  const Case cases[] = {{"friend-f1", "Fay", [&] { return int(pushedChats.size()); }},
                        {"result-n1", "Ann", [&] { return int(profiles.size()); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    QWidget* row = friends->findChild<QWidget*>(c.row);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->focusPolicy() & Qt::TabFocus);
    QAccessibleInterface* reading = QAccessible::queryAccessibleInterface(row);
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(reading->role(), QAccessible::Button);
    EXPECT_EQ(reading->text(QAccessible::Name), c.name);
    ASSERT_NE(reading->actionInterface(), nullptr);
    int before = c.opened();
    reading->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(waitUntil([&] { return c.opened() > before; }, 5000));
    // The press action has already raised the count, so it is read again; otherwise the wait after
    // Return would pass without the key doing anything.
    before = c.opened();
    row->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(row->hasFocus());
    QTest::keyClick(row, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return c.opened() > before; }, 5000));
    while (nav->top() != friends) nav->pop();
    settle();
  }
  // One entry comes from the press action and one from Return. A third would mean that one of them
  // opened the profile twice.
  EXPECT_EQ(profiles, (QList<QString>{"n1", "n1"}));
}

// Each case puts the focus on one control, changes the lists around it, and expects the very same
// widget to survive with the focus.
TEST_F(FriendsTest, TheControlWithTheKeyboardStaysWhenTheListsChange) {
  showFriends();
  server.route("GET", "/users",
               TestResponse::json(
                   {{"users", QJsonArray{QJsonObject{{"id", "f1"}, {"name", "Fay"}, {"relation", "accepted"}}}}}));
  friends->searchField()->setText("Fay");
  auto finding = friends->find();
  await(finding);
  settle();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  struct Case {
    QString control;
    std::function<void()> change;
    QString shown;  // a text the change brings
  };
  // The order matters because the cases share one page. The third needs Fay's search result from
  // above, and the last one replaces the /users answer with Hal, which takes that result away.
  const QList<Case> cases{
      {"friend-menu-f1",
       [&] {
         friendRows[1] = QJsonObject{{"id", "f2"}, {"name", "Gwen"}};
         reload();
       },
       "Gwen"},
      {"request-accept-r/1 x",
       [&] {
         outgoingRows.append(QJsonObject{{"id", "o2"}, {"name", "Ola"}});
         reload();
       },
       "Ola"},
      {"result-chat-f1",
       [&] {
         incomingRows.append(QJsonObject{{"id", "r2"}, {"name", "Rob"}});
         // The result rows come from the search and the request rows from the session, so both are
         // renewed while the chat button holds the focus.
         auto again = friends->find();
         await(again);
         reload();
       },
       "Rob"},
      // The arrow waits while its search runs: the keyboard that pressed it is back on it after.
      {"friends-search-button",
       [&] {
         server.route("GET", "/users",
                      TestResponse::json({{"users", QJsonArray{QJsonObject{{"id", "h1"}, {"name", "Hal"}}}}}));
         QTest::keyClick(friends->searchButton(), Qt::Key_Space);
         // The search must already be running when the key event returns. If it were not, the wait
         // below would end at once and prove nothing.
         ASSERT_TRUE(friends->searching());
         ASSERT_TRUE(waitUntil([&] { return !friends->searching(); }, 5000));
       },
       "Hal"},
  };
  for (const Case& c : cases) {
    // The guarded pointer turns null if the widget is deleted. That tells a control that was kept
    // from a new one with the same name, which a plain pointer could not.
    QPointer<QWidget> control = friends->findChild<QWidget*>(c.control);
    ASSERT_TRUE(control) << c.control.toStdString();
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    c.change();
    settle();
    // Shows that the change really reached the page; without it the focus check would also pass
    // when nothing was redrawn.
    EXPECT_TRUE(texts(friends).contains(c.shown)) << c.control.toStdString();
    ASSERT_TRUE(control) << c.control.toStdString();
    EXPECT_TRUE(control->hasFocus()) << c.control.toStdString();
  }
}

TEST_F(FriendsTest, CreateGroupRefusesBlankNamesSendsTheNameAsTypedAndKeepsTickOrder) {
  showShell();
  server.route("POST", "/chats", [this](const TestRequest&) {
    // The group joins the list before the answer goes out, so the refresh that follows finds
    // "g-new" and the shell can open it.
    chatRows.append(QJsonObject{{"id", "g-new"}, {"kind", "group"}, {"name", " Team "}});
    return TestResponse::json({{"id", "g-new"}});
  });
  // This one task covers the whole life of the dialog, including the refused attempt, so it is
  // awaited only after the attempt that succeeds.
  auto creating = createGroup(shell, session.get(), links());
  settle();
  auto* dialog = window->findChild<CreateGroupDialog*>();
  ASSERT_NE(dialog, nullptr);
  picture(QStringLiteral("create-group-light-zh"));
  EXPECT_EQ(dialog->typeBox()->count(), 7);
  EXPECT_FALSE(dialog->createButton()->isEnabled());
  dialog->nameField()->setText("   ");
  EXPECT_FALSE(dialog->createButton()->isEnabled());  // no member ticked yet, whatever the name

  // Tick, untick, tick again: the member moves to the end.
  dialog->memberBox("f1")->setChecked(true);
  dialog->memberBox("ai1")->setChecked(true);
  dialog->memberBox("f1")->setChecked(false);
  dialog->memberBox("f1")->setChecked(true);
  EXPECT_EQ(dialog->chosen(), (QStringList{"ai1", "f1"}));
  EXPECT_TRUE(dialog->createButton()->isEnabled());

  // The name is still three spaces. Ticked members are enough to enable the button, so the blank
  // name is refused at the press, with a toast and no request.
  click(dialog->createButton());
  EXPECT_EQ(toastText(), QStringLiteral("请输入群名称"));
  EXPECT_EQ(server.count("POST", "/chats"), 0);

  // The field cuts what it is given: 60 characters go in and 50 stay.
  dialog->nameField()->setText(QString(60, QLatin1Char('n')));
  EXPECT_EQ(dialog->nameField()->text().size(), 50);
  dialog->nameField()->setText(" Team ");
  // Index 3 of the seven types is the one sent as "company", so reordering the box changes what
  // this test sees.
  dialog->typeBox()->setCurrentIndex(3);
  click(dialog->createButton());
  await(creating);
  const QJsonObject sent = server.last("POST", "/chats")->json();
  EXPECT_EQ(sent.value("name").toString(), QStringLiteral(" Team "));
  EXPECT_EQ(sent.value("kind").toString(), QStringLiteral("group"));
  EXPECT_EQ(sent.value("type").toString(), QStringLiteral("company"));
  // The members follow the order of ticking. In the friends list f1 comes before ai1, so a list
  // built from the rows would give the reverse.
  EXPECT_EQ(sent.value("memberIds").toArray(), (QJsonArray{"ai1", "f1"}));
  settle();
  EXPECT_EQ(window->findChild<CreateGroupDialog*>(), nullptr);
  ASSERT_TRUE(shell->openConversation());
  EXPECT_EQ(shell->openConversation()->value("id").toString(), QStringLiteral("g-new"));
}

TEST_F(FriendsTest, CreateGroupFailureKeepsTheDialogAndAMissingChatToasts) {
  showShell();
  server.route("POST", "/chats", TestResponse::json({{"error", "群组数量已达上限"}}, 400));
  auto creating = createGroup(shell, session.get(), links());
  settle();
  auto* dialog = window->findChild<CreateGroupDialog*>();
  ASSERT_NE(dialog, nullptr);
  dialog->nameField()->setText("Team");
  dialog->memberBox("f2")->setChecked(true);
  // create() is called directly and left unawaited, so the checks below see the dialog between the
  // request and its answer, with its controls locked.
  auto first = dialog->create();
  EXPECT_TRUE(dialog->creating());
  EXPECT_FALSE(dialog->typeBox()->isEnabled());
  EXPECT_FALSE(dialog->cancelButton()->isEnabled());
  EXPECT_FALSE(dialog->createButton()->isEnabled());
  EXPECT_EQ(dialog->createButton()->text(), QStringLiteral("创建中"));
  await(first);
  settle();
  // Comparing the pointers shows that the refused dialog itself stayed open, not that a second one
  // took its place.
  ASSERT_EQ(window->findChild<CreateGroupDialog*>(), dialog);
  EXPECT_FALSE(dialog->creating());
  EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("Team"));
  EXPECT_EQ(toastText(), QStringLiteral("群组数量已达上限"));

  // Created, but the refreshed list does not hold it: the dialog closes and a toast says so.
  ui::SnackBarHost::of(window.get())->dismissCurrent();
  // chatRows is left alone here, so the id in this answer matches no row after the refresh.
  server.route("POST", "/chats", TestResponse::json({{"id", "g-ghost"}}));
  auto second = dialog->create();
  await(second);
  // The outer task was still pending after the refusal; it ends once the second attempt closes the
  // dialog.
  await(creating);
  settle();
  EXPECT_EQ(window->findChild<CreateGroupDialog*>(), nullptr);
  EXPECT_EQ(toastText(), QStringLiteral("会话已创建，但暂时无法打开，请刷新后重试"));
  EXPECT_FALSE(shell->openConversation());
}

// People name themselves and the server names the AI's model: such text is shown as written, never
// read as markup (a label that did would draw "<b>Fay</b>" as a bold "Fay").
TEST_F(FriendsTest, PeoplesOwnTextIsShownAsWritten) {
  friendRows = {QJsonObject{{"id", "f1"}, {"name", "<b>Fay</b>"}},
                QJsonObject{{"id", "ai1"}, {"name", "Bot"}, {"isAi", true}, {"aiModel", "<i>model</i>"}}};
  incomingRows = {QJsonObject{{"id", "r1"}, {"name", "<u>Rae</u>"}}};
  reload();
  showFriends();
  auto shownAsWritten = [](QLabel* label, const QString& written) {
    // The font metrics measure the string with its tags as plain characters. A label that read
    // them as markup would ask for roughly the width of "Fay" alone and fall short.
    return label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(written);
  };
  QStringList names;
  for (auto* label : friends->findChildren<QLabel*>(QStringLiteral("person-name"))) {
    names << label->text();
    EXPECT_TRUE(shownAsWritten(label, label->text())) << label->text().toStdString();
  }
  // These two checks also guard the loop above, which would pass if it found no labels.
  EXPECT_TRUE(names.contains(QStringLiteral("<b>Fay</b>")));
  EXPECT_TRUE(names.contains(QStringLiteral("<u>Rae</u>")));

  auto creating = createGroup(friends, session.get(), links());
  settle();
  auto* dialog = window->findChild<CreateGroupDialog*>();
  ASSERT_NE(dialog, nullptr);
  auto* note = dialog->findChild<QLabel*>(QStringLiteral("group-member-note-ai1"));
  ASSERT_NE(note, nullptr);
  // The note has other text before the model's name, so only its end is compared.
  EXPECT_TRUE(note->text().endsWith(QStringLiteral("<i>model</i>")));
  note->setWordWrap(false);  // measured on one line
  EXPECT_TRUE(shownAsWritten(note, note->text()));
  click(dialog->cancelButton());
  await(creating);
}

// The dialog fits the window easily: every member row shows, no scroll bar narrows the content and
// cuts the fields at their right edge.
TEST_F(FriendsTest, TheCreateGroupDialogShowsWholeWhenItFits) {
  showShell();
  auto creating = createGroup(shell, session.get(), links());
  settle();
  auto* dialog = window->findChild<CreateGroupDialog*>();
  ASSERT_NE(dialog, nullptr);
  // Only a direct child counts, so a scroll area nested deeper in the dialog is not measured by
  // mistake.
  auto* scroll = dialog->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_NE(scroll, nullptr);
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
  for (QWidget* part : {static_cast<QWidget*>(dialog->nameField()), static_cast<QWidget*>(dialog->typeBox()),
                        static_cast<QWidget*>(dialog->memberBox("ai1"))}) {
    // The visible region leaves out whatever a parent clips. It equals the widget's own rectangle
    // only when no edge is cut off.
    EXPECT_EQ(part->visibleRegion().boundingRect(), part->rect()) << part->objectName().toStdString();
  }
  click(dialog->cancelButton());
  await(creating);
}

// Every icon button of the page has a name for assistive tools (the search field's mark is no button).
TEST_F(FriendsTest, IconButtonsHaveNames) {
  showFriends();
  int buttons = 0;
  for (auto* button : friends->findChildren<QToolButton*>()) {
    // Hidden buttons are skipped, since a user cannot reach them and they need no name here.
    if (!button->isVisibleTo(friends)) continue;
    ++buttons;
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(spoken, nullptr);
    EXPECT_FALSE(spoken->text(QAccessible::Name).isEmpty()) << button->objectName().toStdString();
  }
  EXPECT_GE(buttons, 4);  // back, create group, search, a request's reject, friends' menus
}

// The session answers at once, so the page makes its rows in its constructor, before it is placed in the
// themed window (a request's 接受, the title bar's 申请入群); the results and their follow buttons come
// later. Made either way, each button fits its text in the theme's weight for buttons, as the following
// list's did not.
TEST_F(FriendsTest, ButtonsMadeBeforeThePageIsThemedFitTheirText) {
  server.route(
      "GET", "/users",
      TestResponse::json({{"users", QJsonArray{QJsonObject{{"id", "f1"}, {"name", "Fay"}, {"relation", "accepted"}},
                                               QJsonObject{{"id", "n1"}, {"name", "Ann"}}}}}));
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh")}) {
    // The language is set before the shell and the page are built, because the page makes its
    // texts in its constructor.
    setCurrentLanguage(language);
    for (const QSize size : {QSize(900, 600), QSize(1600, 1000)}) {
      SCOPED_TRACE(testing::Message() << language.toStdString() << " " << size.width());
      showShell(size, /*dark=*/true);
      ChatLinks made = links();
      made.social.requestJoinCommunity = [](QWidget*) {};
      // links() sets no follow button, so the test supplies the real one. Without it the results
      // would have no such button to measure.
      made.social.followButton = [this](const QVariantMap& person, std::function<void()> changed) -> QWidget* {
        return new FollowButton(session.get(), person, std::move(changed));
      };
      friends = new FriendsScreen(session.get(), made);
      // Checked before the push, to show that the row was made while the page was still outside
      // the themed window.
      ASSERT_NE(friends->findChild<QPushButton*>("request-accept-r/1 x"), nullptr);
      auto pushing = nav->push(friends);
      settle();
      EXPECT_EQ(buttonsNotFittingTheTheme(friends, window.get()), "");
      friends->searchField()->setText("Ann");
      auto finding = friends->find();
      await(finding);
      settle();
      // Makes sure the late button exists, so that the second measurement really includes it.
      ASSERT_NE(friends->findChild<QWidget*>("result-n1")->findChild<FollowButton*>(), nullptr);
      EXPECT_EQ(buttonsNotFittingTheTheme(friends, window.get()), "");
    }
  }
}

TEST_F(FriendsTest, CreateGroupWithoutFriendsOnlyToasts) {
  friendRows = {};
  reload();
  showShell();
  auto creating = createGroup(shell, session.get(), links());
  // Awaited at once, with nobody to press a button: with no friends the task must end by itself.
  await(creating);
  EXPECT_EQ(toastText(), QStringLiteral("先添加一位好友，再创建群组"));
  // Dialogs are routes of the navigator, so a depth of 1 means that just the shell is there and no
  // dialog was opened.
  EXPECT_EQ(nav->depth(), 1);
}

// The offline demo answers the same requests: its chats fill the list, its people are found by their
// account number, and a friend found that way opens the direct chat.
TEST_F(ChatScreensTest, TheDemoBackendAnswersTheListSearchAndDirectChat) {
  auto entering = session->enterDemo();
  await(entering);
  showShell();
  settle();
  EXPECT_FALSE(list->rowIds(0).isEmpty() && list->rowIds(1).isEmpty());
  QString account;
  for (const QJsonObject& person : session->friends()) {
    const QJsonValue number = person.value("accountNumber");
    // The number may arrive as a JSON number or as a string. Going through an integer keeps each
    // digit: 12345678 formatted as a double would become "1.23457e+07" and find nobody.
    account = number.isDouble() ? QString::number(number.toInteger()) : number.toString();
    if (!account.isEmpty()) break;
  }
  ASSERT_FALSE(account.isEmpty());
  auto* friends = new FriendsScreen(session.get(), links());
  auto pushing = nav->push(friends);
  settle();
  friends->searchField()->setText(account);
  auto finding = friends->find();
  await(finding);
  settle();
  ASSERT_TRUE(friends->results());
  ASSERT_EQ(friends->results()->size(), 1);
  const QString id = friends->results()->first().value("id").toString();
  auto* chat = friends->findChild<QPushButton*>("result-chat-" + id);
  ASSERT_NE(chat, nullptr);
  chat->click();
  ASSERT_TRUE(waitUntil([&] { return !pushedChats.isEmpty(); }, 5000));
  EXPECT_EQ(pushedChats[0].value("kind").toString(), QStringLiteral("direct"));
}

TEST_F(FriendsTest, Pictures) {
  // Written for a person to look at when VEKO_GRAB_DIR is set.
  server.route(
      "GET", "/users",
      TestResponse::json({{"users", QJsonArray{QJsonObject{{"id", "f1"}, {"name", "Fay"}, {"relation", "accepted"}},
                                               QJsonObject{{"id", "n1"}, {"name", "Ann"}}}}}));
  for (bool dark : {false, true}) {
    for (const QString& language : {QStringLiteral("zh"), QStringLiteral("en")}) {
      setCurrentLanguage(language);
      const QString suffix = QStringLiteral("%1-%2").arg(dark ? "dark" : "light", language);
      for (QSize size : {QSize(1280, 860), QSize(860, 860)}) {
        showShell(size, dark);
        friends = new FriendsScreen(session.get(), links());
        auto pushing = nav->push(friends);
        friends->searchField()->setText("Ann");
        auto finding = friends->find();
        await(finding);
        settle();
        // One person: the button speaks of a message to them, not of the chats tab.
        auto* chat = friends->findChild<QPushButton*>("result-chat-f1");
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(chat->text(), language == "en" ? QStringLiteral("Message") : QStringLiteral("私聊"));
        picture(QStringLiteral("friends-%1-%2").arg(suffix).arg(size.width()));
        // Takes the friends page away first, so that the group dialog is pictured over the shell.
        nav->pop();
        auto creating = createGroup(shell, session.get(), links());
        settle();
        EXPECT_LE(window->findChild<CreateGroupDialog*>()->width(), 360);
        picture(QStringLiteral("create-group-%1-%2").arg(suffix).arg(size.width()));
        // The dialog is closed by popping its route, not with its cancel button. The await that
        // follows shows that createGroup() ends this way too.
        nav->pop();
        await(creating);
      }
    }
  }
}

// A search's answer lands only while it is the newest search, its text is still in the field and the
// account that asked is still signed in: never the first account's friend, with its chat button, on the
// page of another.
TEST_F(FriendsTest, ALateSearchAnswerLandsOnlyForItsTextAndItsAccount) {
  showFriends();
  server.route("GET", "/users", [](const TestRequest& r) {
    // A held request stays open until answerHeld(), which lets the test decide what happens
    // between the question and its answer.
    if (r.query() == "search=ann") return TestResponse::held();
    return TestResponse::json({{"users", QJsonArray{QJsonObject{{"id", "b1"}, {"name", "Bob"}}}}});
  });
  const QJsonObject annFound{
      {"users", QJsonArray{QJsonObject{{"id", "f1"}, {"name", "Ann"}, {"relation", "accepted"}}}}};
  struct Case {
    const char* name;
    std::function<void()> between;
  };
  // The account case stands last because it leaves "other" signed in, and the earlier cases are
  // meant to run under "me".
  const QList<Case> cases{
      {"a newer search",
       [&] {
         friends->searchField()->setText("bob");
         auto finding = friends->find();
         await(finding);
       }},
      {"another text typed", [&] { friends->searchField()->setText("annie"); }},
      {"another account",
       [&] {
         signIn("other");
         emit session->changed();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    friends->searchField()->setText("ann");
    auto asking = friends->find();
    // Waits until the server has the request, so the change in between() surely falls after the
    // question and before the answer.
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
    c.between();
    ASSERT_TRUE(server.answerHeld("/users", TestResponse::json(annFound)));
    ASSERT_TRUE(waitUntil([&] { return !friends->searching(); }));
    // In the newer-search case searching() may be false already, and a result that must not appear
    // gives nothing to wait for. The short pause gives a late answer time to show up.
    QTest::qWait(50);
    settle();
    // No results and a list without f1 are both fine here. In the first case, for example, Bob's
    // result may stay.
    const QList<QJsonObject> shown = friends->results().value_or(QList<QJsonObject>());
    EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), [](const QJsonObject& p) { return p.value("id") == "f1"; }));
    EXPECT_EQ(friends->findChild<QPushButton*>("result-chat-f1"), nullptr);
  }
  // Results the first account had on the page go with it as well.
  signIn("me");
  emit session->changed();
  friends->searchField()->setText("bob");
  auto finding = friends->find();
  await(finding);
  // Without results on the page at this point, their absence after the change of account would
  // prove nothing.
  ASSERT_TRUE(friends->results().has_value());
  signIn("other");
  emit session->changed();
  settle();
  EXPECT_FALSE(friends->results().has_value());
}

// The newest search's answer, dropped because the text moved on, takes what an older search found with
// it: those results would stand under a text they were never asked for.
TEST_F(FriendsTest, ADroppedAnswerTakesTheOlderResultsWithIt) {
  showFriends();
  server.route("GET", "/users", [](const TestRequest& r) {
    if (r.query() == "search=bob") return TestResponse::held();
    return TestResponse::json({{"users", QJsonArray{QJsonObject{{"id", "a1"}, {"name", "Ann"}}}}});
  });
  friends->searchField()->setText("ann");
  auto first = friends->find();
  await(first);
  settle();
  ASSERT_TRUE(friends->results().has_value());
  ASSERT_NE(friends->findChild<QWidget*>("result-a1"), nullptr);
  friends->searchField()->setText("bob");
  auto asking = friends->find();
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  // Only the text changes and no new search starts, so the held one is still the newest and is
  // dropped for its text alone.
  friends->searchField()->setText("bobby");
  ASSERT_TRUE(server.answerHeld(
      "/users", TestResponse::json({{"users", QJsonArray{QJsonObject{{"id", "b1"}, {"name", "Bob"}}}}})));
  ASSERT_TRUE(waitUntil([&] { return !friends->searching(); }));
  settle();
  // The results must be unset, not an empty list, which would mean that a search had run and found
  // nobody.
  EXPECT_FALSE(friends->results().has_value());
  EXPECT_EQ(friends->findChild<QWidget*>("result-a1"), nullptr);
  EXPECT_EQ(friends->findChild<QWidget*>("result-b1"), nullptr);
}

// The page makes the rows in view: two thousand or twenty thousand friends, requests and results cost
// about what twenty do.
TEST_F(FriendsTest, ThePageMakesTheRowsInView) {
  // Fills the three lists and the search answer with `count` people each, builds a fresh page and
  // returns how many widgets it holds, so each size is measured from the start.
  const auto widgetsFor = [&](int count) {
    friendRows = QJsonArray();
    incomingRows = QJsonArray();
    outgoingRows = QJsonArray();
    QJsonArray found;
    for (int i = 0; i < count; ++i) {
      friendRows.append(QJsonObject{{"id", QStringLiteral("f%1").arg(i)}, {"name", QStringLiteral("F %1").arg(i)}});
      incomingRows.append(QJsonObject{{"id", QStringLiteral("r%1").arg(i)}, {"name", QStringLiteral("R %1").arg(i)}});
      outgoingRows.append(QJsonObject{{"id", QStringLiteral("o%1").arg(i)}, {"name", QStringLiteral("O %1").arg(i)}});
      found.append(QJsonObject{{"id", QStringLiteral("n%1").arg(i)}, {"name", QStringLiteral("N %1").arg(i)}});
    }
    server.route("GET", "/users", TestResponse::json({{"users", found}}));
    reload();
    showFriends();
    friends->searchField()->setText("N");
    auto finding = friends->find();
    await(finding);
    settle();
    return friends->findChildren<QWidget*>().size();
  };
  const qsizetype few = widgetsFor(20);
  for (int count : {2000, 20000}) {
    SCOPED_TRACE(count);
    // One widget per person would make 2000 people cost around a hundred times the 20-person page.
    // A limit of ten times leaves room for a fuller view but catches that growth.
    EXPECT_LT(widgetsFor(count), few * 10);
  }
}
