// The group mention picker over the community client, against the loopback server: the query it
// sends, the newest answer winning over late ones, a "more" page dropped by typing, failures that keep
// the rows, and the account-switch refusal.
#include <gtest/gtest.h>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <functional>

#include "app/core/community/community_service.h"
#include "app/ui/chats/group_mention.h"
#include "tests/chats_ui/chats_ui_support.h"
#include "tests/support/widgets_made.h"

using namespace veko;
using namespace veko::test;

namespace {

const QString kMembersPath = QStringLiteral("/chats/g%2F1/community/members");

QJsonObject member(const QString& id, const QString& name, const QString& nickname = QString(),
                   const QString& account = QString()) {
  QJsonObject m{{"id", id}, {"name", name}};
  if (!nickname.isNull()) m.insert("nickname", nickname);
  if (!account.isNull()) m.insert("accountNumber", account);
  return m;
}

QStringList ids(const QList<QJsonObject>& rows) {
  QStringList out;
  for (const QJsonObject& row : rows) out << row.value("id").toString();
  return out;
}

class MentionTest : public ChatScreensTest {
 protected:
  void SetUp() override {
    start();
    showShell();
  }

  GroupMentionPicker* openPicker() {
    auto community = std::make_shared<CommunityService>(session, QStringLiteral("g/1"));
    picking = pickGroupMention(shell, community, {member("m0", "Start")});
    settle();
    return window->findChild<GroupMentionPicker*>();
  }

  QList<QString> queries() const {
    QList<QString> out;
    for (const TestRequest& r : server.requests())
      if (r.path() == kMembersPath) out << r.query();
    return out;
  }

  // "更多成员" after the last member, with the list scrolled to its end as a reader would; null when
  // there is none.
  static QPushButton* more(GroupMentionPicker* picker) {
    QScrollBar* bar = picker->list()->verticalScrollBar();
    bar->setValue(bar->maximum());
    return picker->moreButton();
  }

  QCoro::Task<std::optional<QVariantMap>> picking;
};

}  // namespace

TEST_F(MentionTest, QueriesAreFormEncodedAndTheEmptySearchIsBare) {
  server.route("GET", kMembersPath, TestResponse::json({{"items", QJsonArray{}}}));
  GroupMentionPicker* picker = openPicker();
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  for (const QString& typed : {QStringLiteral("a b"), QStringLiteral("&"), QStringLiteral("张")}) {
    picker->searchField()->setText(typed);
    ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  }
  EXPECT_EQ(queries(), (QList<QString>{"search&limit=50", "search=a+b&limit=50", "search=%26&limit=50",
                                       "search=%E5%BC%A0&limit=50"}));
  EXPECT_EQ(GroupMentionPicker::query("", QString()), QStringLiteral("search&after&limit=50"));
  EXPECT_EQ(GroupMentionPicker::query("x", QStringLiteral("c 1")), QStringLiteral("search=x&after=c+1&limit=50"));
  nav->pop();
  EXPECT_FALSE(await(picking));
}

// The picker's square content shows whole: the card leaves room for the themed button row, so no
// scroll bar narrows it and cuts the search field.
TEST_F(MentionTest, TheContentShowsWhole) {
  server.route("GET", kMembersPath, TestResponse::json({{"items", QJsonArray{member("a1", "Amy")}}}));
  GroupMentionPicker* picker = openPicker();
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  settle();
  auto* scroll = picker->findChild<QAbstractScrollArea*>("mention-list");
  ASSERT_NE(scroll, nullptr);
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
  EXPECT_EQ(picker->searchField()->visibleRegion().boundingRect(), picker->searchField()->rect());
  click(picker->findChild<QPushButton*>("mention-cancel"));
  EXPECT_FALSE(await(picking));
}

TEST_F(MentionTest, OnlyTheNewestAnswerCountsWhateverOrderTheyArriveIn) {
  // The first keystroke's answer is slow, the second's fast: the slow one lands last and is dropped.
  server.route("GET", kMembersPath, [](const TestRequest& r) {
    TestResponse response = TestResponse::json({{"items", QJsonArray{member("for-" + r.query(), "x")}}});
    if (r.query().startsWith("search=a&")) response.delayMs = 400;
    return response;
  });
  GroupMentionPicker* picker = openPicker();
  EXPECT_EQ(ids(picker->items()), QStringList{"m0"});  // the chat's members until the first answer
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  picker->searchField()->setText("a");
  picker->searchField()->setText("ab");
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  EXPECT_EQ(ids(picker->items()), QStringList{"for-search=ab&limit=50"});
  QTest::qWait(600);  // the late answer arrives and changes nothing
  EXPECT_EQ(ids(picker->items()), QStringList{"for-search=ab&limit=50"});
  EXPECT_FALSE(picker->loading());
}

TEST_F(MentionTest, TypingDropsAPendingMorePage) {
  server.route("GET", kMembersPath, [](const TestRequest& r) {
    if (r.query().contains("after=")) return TestResponse::held();
    if (r.query().startsWith("search=x")) return TestResponse::json({{"items", QJsonArray{member("x1", "Xi")}}});
    return TestResponse::json({{"items", QJsonArray{member("a1", "Amy", "", "1001"), member("a2", "Bo", "Bobby")}},
                               {"hasMore", true},
                               {"nextAfter", "cur 1"}});
  });
  GroupMentionPicker* picker = openPicker();
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  ASSERT_NE(picker->moreButton(), nullptr);
  // Titles: the nickname when there is one, else the name; the account number or nothing below.
  auto rowTexts = [&](const QString& id) {
    QWidget* row = picker->findChild<QWidget*>("mention-member-" + id);
    return row ? QStringList{row->findChild<QLabel*>("member-title")->text(),
                             row->findChild<QLabel*>("member-subtitle")->text()}
               : QStringList();
  };
  EXPECT_EQ(rowTexts("a1"), (QStringList{"Amy", "1001"}));
  EXPECT_EQ(rowTexts("a2"), (QStringList{"Bobby", ""}));
  picture(QStringLiteral("mention-picker-light-zh"));

  click(picker->moreButton());
  ASSERT_TRUE(server.waitForRequest("GET", kMembersPath, 2));
  EXPECT_TRUE(queries().last().contains("after=cur+1"));
  EXPECT_FALSE(picker->moreButton()->isEnabled());  // disabled while a request runs
  picker->searchField()->setText("x");
  ASSERT_TRUE(waitUntil([&] { return picker->items().size() == 1; }));
  ASSERT_TRUE(server.answerHeld(kMembersPath, TestResponse::json({{"items", QJsonArray{member("late", "L")}}})));
  QTest::qWait(200);
  EXPECT_EQ(ids(picker->items()), QStringList{"x1"});
  EXPECT_EQ(picker->moreButton(), nullptr);  // the answer had no "hasMore"

  click(picker->findChild<QWidget*>("mention-member-x1"));
  const auto chosen = await(picking);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->value("name").toString(), QStringLiteral("Xi"));
}

TEST_F(MentionTest, AFailureKeepsTheRowsAndTheNextKeystrokeTriesAgain) {
  server.route("GET", kMembersPath, TestResponse::json({{"error", "成员暂不可见"}}, 500));
  GroupMentionPicker* picker = openPicker();
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  EXPECT_EQ(picker->error(), QStringLiteral("成员暂不可见"));
  EXPECT_EQ(ids(picker->items()), QStringList{"m0"});
  server.route("GET", kMembersPath, TestResponse::json({{"items", QJsonArray{member("b1", "Bea")}}}));
  picker->searchField()->setText("b");
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  EXPECT_EQ(picker->error(), QString());
  EXPECT_EQ(ids(picker->items()), QStringList{"b1"});

  // Another account signed in since the picker's community client was made.
  signIn("someone-else");
  picker->searchField()->setText("c");
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  EXPECT_EQ(picker->error(), CommunityService::kSwitchedText);
  EXPECT_EQ(ids(picker->items()), QStringList{"b1"});
  click(picker->findChild<QPushButton*>("mention-cancel"));
  EXPECT_FALSE(await(picking));
}

// Nicknames, account numbers and the server's refusal are shown as written, never read as markup.
TEST_F(MentionTest, MembersTextAndRefusalsAreShownAsWritten) {
  server.route("GET", kMembersPath, TestResponse::json({{"error", "<b>暂不可见</b>"}}, 500));
  GroupMentionPicker* picker = openPicker();
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  server.route("GET", kMembersPath,
               TestResponse::json({{"items", QJsonArray{member("b1", "Bea", "<i>Bee</i>", "<u>42</u>")}}}));
  auto shownAsWritten = [](QLabel* label) {
    return label->isVisibleTo(label->window()) &&
           label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(label->text());
  };
  auto* error = picker->findChild<QLabel*>("mention-error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), QStringLiteral("<b>暂不可见</b>"));
  EXPECT_TRUE(shownAsWritten(error));

  picker->searchField()->setText("b");
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  settle();
  auto* title = picker->findChild<QLabel*>("member-title");
  auto* subtitle = picker->findChild<QLabel*>("member-subtitle");
  ASSERT_NE(title, nullptr);
  ASSERT_NE(subtitle, nullptr);
  EXPECT_EQ(title->text(), QStringLiteral("<i>Bee</i>"));
  EXPECT_EQ(subtitle->text(), QStringLiteral("<u>42</u>"));
  EXPECT_TRUE(shownAsWritten(title));
  EXPECT_TRUE(shownAsWritten(subtitle));
  click(picker->findChild<QPushButton*>("mention-cancel"));
  EXPECT_FALSE(await(picking));
}

// Without a member index (the offline demo) the picker searches the chat's members itself: no request,
// no error line, the nickname, name or account number found.
TEST_F(MentionTest, WithoutAnIndexTheChatsMembersAreSearchedHere) {
  picking = pickGroupMention(shell, nullptr,
                             {member("lin", "林小满", QString(), "2000000001"), member("mia", "Mia Chen", "小米")});
  settle();
  auto* picker = window->findChild<GroupMentionPicker*>();
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  EXPECT_EQ(ids(picker->items()), (QStringList{"lin", "mia"}));
  for (const auto& [typed, found] :
       {std::pair{QStringLiteral("mia"), QStringList{"mia"}},
        std::pair{QStringLiteral("小"), QStringList{"lin", "mia"}},
        std::pair{QStringLiteral("2000"), QStringList{"lin"}}, std::pair{QStringLiteral("nobody"), QStringList{}}}) {
    picker->searchField()->setText(typed);
    EXPECT_TRUE(waitUntil([&] { return ids(picker->items()) == found; })) << typed.toStdString();
    EXPECT_TRUE(picker->error().isEmpty());
  }
  EXPECT_TRUE(queries().isEmpty());
  nav->pop();
  EXPECT_FALSE(await(picking));
}

// The keyboard stays on the member it is on while the list changes under it (a keystroke's answer
// arriving after the user went down to the rows, another page): the member still listed keeps its row,
// a member no longer listed hands the keyboard to the row in its place, and "更多成员" gets it back
// once its page is in.
TEST_F(MentionTest, TheKeyboardStaysOnItsMemberWhileTheListChanges) {
  server.route("GET", kMembersPath, [](const TestRequest& r) {
    if (r.query().startsWith("search=a&") || r.query().contains("after=")) return TestResponse::held();
    if (r.query().startsWith("search=ab&"))
      return TestResponse::json({{"items", QJsonArray{member("a3", "Cy")}}, {"hasMore", true}, {"nextAfter", "c1"}});
    return TestResponse::json({{"items", QJsonArray{member("a1", "Amy"), member("a2", "Bo"), member("a3", "Cy")}}});
  });
  GroupMentionPicker* picker = openPicker();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  ASSERT_TRUE(waitUntil([&] { return ids(picker->items()) == QStringList({"a1", "a2", "a3"}); }));
  auto row = [&](const QString& id) { return picker->findChild<QWidget*>("mention-member-" + id); };

  // "a" is typed; its answer, without Amy, comes in while the keyboard is on Bo.
  picker->searchField()->setText("a");
  ASSERT_TRUE(server.waitForRequest("GET", kMembersPath, 2));
  QPointer<QWidget> bo = row("a2");
  bo->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(server.answerHeld(kMembersPath,
                                TestResponse::json({{"items", QJsonArray{member("a2", "Bo"), member("a3", "Cy")}}})));
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  settle();
  ASSERT_TRUE(bo) << "Bo's row was made again";
  EXPECT_EQ(QApplication::focusWidget(), bo.data());

  // Bo is no longer listed: the row in its place takes the keyboard.
  picker->searchField()->setText("ab");
  bo->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(waitUntil([&] { return ids(picker->items()) == QStringList({"a3"}); }));
  settle();
  EXPECT_EQ(QApplication::focusWidget(), row("a3"));

  // The next page from the keyboard: the button is off while it loads and has the keyboard again after.
  QPointer<QPushButton> more = picker->moreButton();
  ASSERT_TRUE(more);
  more->setFocus(Qt::TabFocusReason);
  QTest::keyClick(more, Qt::Key_Space);
  ASSERT_TRUE(server.waitForRequest("GET", kMembersPath, 4));
  EXPECT_FALSE(more->isEnabled());
  ASSERT_TRUE(server.answerHeld(
      kMembersPath,
      TestResponse::json({{"items", QJsonArray{member("a4", "Di")}}, {"hasMore", true}, {"nextAfter", "c2"}})));
  ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
  settle();
  EXPECT_EQ(ids(picker->items()), QStringList({"a3", "a4"}));
  ASSERT_TRUE(more) << "the more button was made again";
  EXPECT_EQ(QApplication::focusWidget(), more.data());
  click(picker->findChild<QPushButton*>("mention-cancel"));
  EXPECT_FALSE(await(picking));
}

// A page is no larger than the picker asked for, whatever the server sends: three thousand members in
// one answer make the rows of fifty, as twenty would make twenty.
TEST_F(MentionTest, APageIsNoLargerThanAsked) {
  for (int count : {20, 3000}) {
    SCOPED_TRACE(count);
    QJsonArray items;
    for (int i = 0; i < count; ++i) items.append(member(QStringLiteral("a%1").arg(i), QStringLiteral("A %1").arg(i)));
    server.route("GET", kMembersPath, TestResponse::json({{"items", items}, {"hasMore", true}}));
    GroupMentionPicker* picker = openPicker();
    ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
    settle();
    const int shown = std::min(count, int(GroupMentionPicker::kPageSize));
    EXPECT_EQ(picker->items().size(), shown);
    EXPECT_LE(picker->memberRows().size(), shown);
    click(picker->findChild<QPushButton*>("mention-cancel"));
    EXPECT_FALSE(await(picking));
  }
}

// What a page cut to fifty left out is still reachable: "更多成员" shows it before it asks the server for
// the page after, so no member between the fiftieth and the server's cursor is skipped; without a member
// index the chat's own members page the same way.
TEST_F(MentionTest, MembersLeftOutOfACutPageComeWithTheNextPage) {
  auto many = [](const QString& prefix, int count) {
    QList<QJsonObject> list;
    for (int i = 0; i < count; ++i) list.append(member(prefix + QString::number(i), QStringLiteral("A %1").arg(i)));
    return list;
  };
  QJsonArray first;
  for (const QJsonObject& m : many("a", 120)) first.append(m);
  server.route("GET", kMembersPath, [&](const TestRequest& r) {
    if (r.query().contains("after=c1"))
      return TestResponse::json({{"items", QJsonArray{member("b0", "B")}}, {"hasMore", false}});
    return TestResponse::json({{"items", first}, {"hasMore", true}, {"nextAfter", "c1"}});
  });
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    QStringList expected = ids(many("a", 120));
    if (indexed) {
      expected.append("b0");
      openPicker();
    } else {
      picking = pickGroupMention(shell, nullptr, many("a", 120));
      settle();
    }
    auto* picker = window->findChild<GroupMentionPicker*>();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !picker->loading() && !picker->items().isEmpty(); }));
    const qsizetype asked = queries().size();
    EXPECT_EQ(picker->items().size(), GroupMentionPicker::kPageSize);
    int more = 0;
    for (; this->more(picker) && more < 10; ++more) {
      click(picker->moreButton());
      ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
      EXPECT_LE(picker->items().size(), (more + 2) * GroupMentionPicker::kPageSize);
    }
    EXPECT_EQ(ids(picker->items()).join(','), expected.join(','));
    EXPECT_EQ(more, indexed ? 3 : 2);
    // The left-out members came without a request; only the server's own next page was asked for.
    EXPECT_EQ(queries().size() - asked, indexed ? 1 : 0);
    click(picker->findChild<QPushButton*>("mention-cancel"));
    EXPECT_FALSE(await(picking));
  }
}

// However many members the group lists (twenty, two thousand, twenty thousand, shown page after page to the
// last), each step of the picker makes about the rows in view: opening it, the pages shown after the first,
// Tab along the rows, End and a letter typed each make no more widgets than twice what the picker of twenty
// members holds, and the picker never holds more.
TEST_F(MentionTest, EveryStepMakesAboutTheRowsInViewAtAnyLength) {
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  qint64 bound = -1;
  for (const int count : {20, 2000, 20000}) {
    SCOPED_TRACE(count);
    QJsonArray items;
    for (int i = 0; i < count; ++i) items.append(member(QStringLiteral("a%1").arg(i), QStringLiteral("A %1").arg(i)));
    server.route("GET", kMembersPath, TestResponse::json({{"items", items}}));
    QList<std::pair<const char*, qint64>> steps;
    WidgetsMade made;
    GroupMentionPicker* picker = openPicker();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
    settle();
    steps.append({"opening", made.count});
    if (bound < 0) bound = 2 * picker->findChildren<QWidget*>().size();
    const auto step = [&](const char* name, const std::function<void()>& act) {
      const qint64 before = made.count;
      act();
      settle();
      steps.append({name, made.count - before});
    };
    step("the pages after the first", [&] {
      while (picker->hasMore()) {
        auto paging = picker->load(/*append=*/true);
        await(paging);
      }
    });
    EXPECT_EQ(picker->items().size(), count);
    step("Tab along", [&] {
      picker->searchField()->setFocus(Qt::TabFocusReason);
      for (int i = 0; i < 12; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    });
    EXPECT_TRUE(QApplication::focusWidget()->objectName().startsWith("mention-member-"))
        << QApplication::focusWidget()->objectName().toStdString();
    step("End", [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_End); });
    step("a letter typed", [&] {
      picker->searchField()->setText("A");
      EXPECT_TRUE(waitUntil([&] { return !picker->loading(); }));
    });
    for (const auto& [name, widgets] : steps) EXPECT_LE(widgets, bound) << name;
    EXPECT_LE(picker->findChildren<QWidget*>().size(), bound);
    click(picker->findChild<QPushButton*>("mention-cancel"));
    EXPECT_FALSE(await(picking));
  }
}

// A member the server lists twice (on one page or on two) is one row, a member without an id, which could
// not be named, is none, and a member whose id is written as the picker's own "更多成员" row is a member
// in its own place, the button after it.
TEST_F(MentionTest, EachMemberIsOneRowInItsOwnPlace) {
  const QString own = QStringLiteral("\u0001more");
  server.route("GET", kMembersPath, [own](const TestRequest& r) {
    if (r.query().contains("after=c1"))
      return TestResponse::json(
          {{"items", QJsonArray{member("a2", "Bo again"), member("a3", "Cy"), member(own, "Sly")}}, {"hasMore", true}});
    return TestResponse::json({{"items", QJsonArray{member("a1", "Amy"), member("a2", "Bo"), member("a1", "Amy again"),
                                                    QJsonObject{{"name", "Nobody"}}}},
                               {"hasMore", true},
                               {"nextAfter", "c1"}});
  });
  GroupMentionPicker* picker = openPicker();
  ASSERT_TRUE(waitUntil([&] { return !picker->loading() && picker->hasMore(); }));
  click(more(picker));
  ASSERT_TRUE(waitUntil([&] { return !picker->loading() && picker->items().size() == 4; }));
  settle();
  EXPECT_EQ(ids(picker->items()), (QStringList{"a1", "a2", "a3", own}));
  const QStringList keys = picker->list()->keys();
  ASSERT_EQ(keys.size(), 5);
  EXPECT_EQ(keys.first(3), (QStringList{"a1", "a2", "a3"}));
  EXPECT_EQ(ui::LazyList::itemId(keys.at(3)), own);
  EXPECT_TRUE(ui::LazyList::isOwnKey(keys.at(4)));
  EXPECT_NE(more(picker), nullptr);
  EXPECT_NE(picker->findChild<QWidget*>("mention-member-" + own), nullptr);
  EXPECT_EQ(picker->findChildren<QWidget*>("mention-member-a1").size(), 1);
  EXPECT_EQ(picker->findChild<QWidget*>("mention-member-a2")->findChild<QLabel*>("member-title")->text(), "Bo");
  click(picker->findChild<QWidget*>("mention-member-a2"));
  const auto chosen = await(picking);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->value("name").toString(), QStringLiteral("Bo"));
}

// Down and Up walk every member of a long list from the search field, the rows the list had not made
// among them (scrolled away from, or below the view), and Enter picks the one reached.
TEST_F(MentionTest, TheArrowsWalkEveryMemberOfALongList) {
  QList<QJsonObject> members;
  for (int i = 0; i < 300; ++i) members << member(QStringLiteral("m%1").arg(i), QStringLiteral("M %1").arg(i));
  picking = pickGroupMention(shell, nullptr, members);
  settle();
  auto* picker = window->findChild<GroupMentionPicker*>();
  ASSERT_NE(picker, nullptr);
  while (picker->hasMore()) {
    auto paging = picker->load(/*append=*/true);
    await(paging);
  }
  settle();
  QScrollBar* bar = picker->list()->verticalScrollBar();
  bar->setValue(bar->maximum());
  settle();
  ASSERT_EQ(picker->list()->rowWidget("m0"), nullptr);
  picker->searchField()->setFocus();
  QTest::keyClick(picker->searchField(), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "mention-member-m0");
  for (int i = 0; i < 30; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "mention-member-m30");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "mention-member-m29");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  const auto chosen = await(picking);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->value("id").toString(), QStringLiteral("m29"));
}
