// The chat list against the loopback server: which rows each page shows under the filters and in
// which order, what a row says, the empty states, opening a chat in the shell's pane or on a page,
// rows that follow the session by id, pull-to-refresh, and the stored list shown before /chats answers.
#include <gtest/gtest.h>
#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <iostream>
#include <memory>

#include "app/core/session/chats_walked.h"
#include "app/core/session/presence.h"
#include "app/platform/glyphs/colour_glyphs.h"
#include "app/ui/chats/chat_tile.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/swipe_view.h"
#include "app/ui/relative_times.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/shell_facts.h"
#include "tests/chats_ui/chats_ui_support.h"
#include "tests/support/text_shaping.h"
#include "tests/support/visual_tab_order.h"

using namespace veko;
using namespace veko::test;

namespace {

QJsonObject direct(const QString& id, const QString& name, int unread, const QString& at,
                   const QString& peer = QString()) {
  QJsonArray members{QJsonObject{{"id", "me"}, {"name", "me"}}};
  if (!peer.isEmpty()) members.append(QJsonObject{{"id", peer}, {"name", name}});
  return {{"id", id},        {"kind", "direct"}, {"name", name},      {"lastMessage", "hi " + name},
          {"updatedAt", at}, {"unread", unread}, {"members", members}};
}

QJsonObject group(const QString& id, const QString& name, int unread, const QString& at) {
  return {{"id", id},        {"kind", "group"}, {"name", name}, {"lastMessage", "group " + name},
          {"updatedAt", at}, {"unread", unread}};
}

class ChatListTest : public ChatScreensTest {
 protected:
  void SetUp() override {
    start();
    chatRows = {direct("d-carl", "Carl", 2, "2026-12-14T10:00:00Z", "carl"),
                direct("d-alice", "alice", 12345, "2026-12-14T09:00:00Z", "alice"),
                direct("d-zhang", QStringLiteral("张三"), 0, "2026-12-14T11:00:00Z", "zhang"),
                group("g-team", "Team", 3, "2026-12-14T08:00:00Z"), group("g-book", "Book", 0, "2026-12-14T12:00:00Z")};
    aiRows = {QJsonObject{{"id", "c9"},
                          {"inPrivateChats", true},
                          {"title", "Helper"},
                          {"providerId", "p1"},
                          {"vendor", "v"},
                          {"updatedAt", "2026-12-14T13:00:00Z"}}};
    reload();
  }

  // The row of a chat the server lists, or of an AI conversation ("ai:" and its id).
  ChatTile* tile(int page, const QString& id) {
    const QString key =
        id.startsWith(QLatin1String("ai:")) ? MessageListScreen::ownKey(id) : MessageListScreen::chatKey(id);
    return qobject_cast<ChatTile*>(list->list(page)->rowWidget(key));
  }
};

}  // namespace

TEST_F(ChatListTest, PagesFiltersAndSortOrder) {
  showShell();
  ASSERT_NE(list, nullptr);
  struct Case {
    bool unread, byName;
    QStringList page0, page1;
  };
  const QList<Case> cases{
      {false, false, {"ai:c9", "d-zhang", "d-carl", "d-alice"}, {"g-book", "g-team"}},
      // AI rows carry no unread count, so they go with the unread filter.
      {true, false, {"d-carl", "d-alice"}, {"g-team"}},
      // Code units: capitals, then lower case, then Chinese.
      {false, true, {"d-carl", "ai:c9", "d-alice", "d-zhang"}, {"g-book", "g-team"}},
      {true, true, {"d-carl", "d-alice"}, {"g-team"}},
      {false, false, {"ai:c9", "d-zhang", "d-carl", "d-alice"}, {"g-book", "g-team"}},
  };
  for (const Case& c : cases) {
    list->setUnreadOnly(c.unread);
    list->setSortByName(c.byName);
    EXPECT_EQ(list->rowIds(0), c.page0) << c.unread << c.byName;
    EXPECT_EQ(list->rowIds(1), c.page1) << c.unread << c.byName;
  }
}

TEST_F(ChatListTest, RowsSayKindCountsAndTheBadgeInFull) {
  chatRows.append(QJsonObject{{"id", "g-sized"},
                              {"kind", "group"},
                              {"name", "Sized"},
                              {"memberCount", 42},
                              {"typeLabel", QStringLiteral("公司群组")},
                              {"updatedAt", "2026-12-14T07:00:00Z"},
                              {"members", QJsonArray{QJsonObject{{"id", "a"}}}}});
  chatRows.append(QJsonObject{{"id", "g-listed"},
                              {"kind", "group"},
                              {"name", "Listed"},
                              {"updatedAt", "2026-12-14T06:00:00Z"},
                              {"members", QJsonArray{QJsonObject{{"id", "a"}}, QJsonObject{{"id", "b"}}}}});
  reload();
  showShell({1280, 1400});
  list->selectPage(1);
  settle();
  ASSERT_NE(tile(0, "d-alice"), nullptr);
  EXPECT_EQ(tile(0, "d-alice")->badgeText(), QStringLiteral("12345"));
  EXPECT_EQ(tile(0, "d-zhang")->badgeText(), QString());
  EXPECT_EQ(tile(0, "d-carl")->kindText(), QString());  // direct rows say their kind only in search
  EXPECT_EQ(tile(0, "ai:c9")->kindText(), QStringLiteral("AI 对话"));
  EXPECT_EQ(tile(1, "g-book")->kindText(), QStringLiteral("基础群组 · 0 人"));
  EXPECT_EQ(tile(1, "g-sized")->kindText(), QStringLiteral("公司群组 · 42 人"));
  EXPECT_EQ(tile(1, "g-listed")->kindText(), QStringLiteral("基础群组 · 2 人"));
  EXPECT_TRUE(tile(0, "d-alice")->accessibleName().contains(QStringLiteral("alice")));
}

TEST_F(ChatListTest, EmptyStatesOfEachPageAndOfTheUnreadFilter) {
  chatRows = {};
  aiRows = {};
  reload();
  showShell();
  auto emptyTexts = [&](int page) {
    QWidget* empty = list->list(page)->emptyWidget();
    return empty && empty->isVisibleTo(list->list(page)) ? texts(empty) : QStringList();
  };
  EXPECT_TRUE(emptyTexts(0).contains(QStringLiteral("开始一段对话")));
  EXPECT_TRUE(emptyTexts(1).contains(QStringLiteral("和大家一起聊")));
  EXPECT_TRUE(emptyTexts(0).contains(QStringLiteral("点击右上角＋，添加好友或创建群组。")));
  list->setUnreadOnly(true);
  for (int page : {0, 1}) {
    EXPECT_TRUE(emptyTexts(page).contains(QStringLiteral("暂时没有未读会话"))) << page;
    EXPECT_TRUE(emptyTexts(page).contains(QStringLiteral("可在右上角筛选中关闭「只看未读」。"))) << page;
  }
  // A chat arriving replaces the empty state.
  list->setUnreadOnly(false);
  chatRows = {direct("d-new", "New", 0, "2026-12-14T10:00:00Z", "n")};
  reload();
  EXPECT_EQ(list->rowIds(0), QStringList{"d-new"});
  EXPECT_TRUE(emptyTexts(0).isEmpty());
}

TEST_F(ChatListTest, FilterSheetSwitchesChangeTheListBehindIt) {
  showShell();
  auto filtering = list->runFilters();
  settle();
  auto* unread = window->findChild<QCheckBox*>(QStringLiteral("unread-only-switch"));
  auto* byName = window->findChild<QCheckBox*>(QStringLiteral("sort-by-name-switch"));
  ASSERT_TRUE(unread && byName);
  picture(QStringLiteral("chatlist-filter-sheet"));
  unread->setChecked(true);
  EXPECT_TRUE(list->unreadOnly());
  EXPECT_EQ(list->rowIds(0), (QStringList{"d-carl", "d-alice"}));
  nav->pop();
  await(filtering);
  EXPECT_TRUE(list->unreadOnly());  // closing keeps the values
}

TEST_F(ChatListTest, OpenChatFillsThePaneInsideTheShellAndPushesAbove) {
  showShell({1280, 860});
  click(tile(0, "d-carl"));
  ASSERT_TRUE(shell->openConversation());
  EXPECT_EQ(shell->openConversation()->value("id").toString(), QStringLiteral("d-carl"));
  EXPECT_TRUE(pushedChats.isEmpty());
  EXPECT_EQ(nav->depth(), 1);

  // The same list on a page of its own above the shell pushes the conversation page.
  auto* alone = new MessageListScreen(session.get(), links());
  auto pushing = nav->push(alone);
  settle();
  click(alone->list(0)->rowWidget(MessageListScreen::chatKey("d-alice")));
  ASSERT_EQ(pushedChats.size(), 1);
  EXPECT_EQ(pushedChats[0].value("id").toString(), QStringLiteral("d-alice"));
  EXPECT_EQ(nav->depth(), 3);
  click(alone->list(0)->rowWidget(MessageListScreen::ownKey("ai:c9")));
  EXPECT_EQ(pushedAi, QStringList{"c9"});
}

// The bar and the tabs are drawn over the top of the rows: Tab reaches them before the rows, as they are
// drawn (the rows were made inside the screen before the bar, and stood first in the focus chain).
TEST_F(ChatListTest, TabWalksTheListAsItIsDrawn) {
  ui::installAccessibilityRules();
  showShell();
  ASSERT_NE(list, nullptr);
  expectTabWalksAsDrawn(
      window.get(), list,
      "搜索会话 | 筛选会话 | 添加 | 私聊 | 群组 | Helper，AI 对话，12月14日 | 张三，hi 张三，12月14日 | "
      "Carl，hi Carl，12月14日，2 条未读 | alice，hi alice，12月14日，12345 条未读");
}

// Ids that clash: a chat the server lists twice is one row in one place (its first), and a server chat
// whose id is that of an AI conversation's row ("ai:c9") is a row of its own beside that conversation.
// Tab walks every row once each way, and each row opens its own chat.
TEST_F(ChatListTest, ClashingIdsAreEachOneRowInItsOwnPlace) {
  ui::installAccessibilityRules();
  chatRows.append(direct("ai:c9", "Mallory", 0, "2026-12-14T12:30:00Z", "mallory"));
  chatRows.append(direct("d-carl", "Carl2", 0, "2026-12-14T07:00:00Z", "carl"));
  reload();
  showShell();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->rowIds(0), (QStringList{"ai:c9", "ai:c9", "d-zhang", "d-carl", "d-alice"}));
  // Every listed row is made and stands in its own place: none is left blank.
  const QStringList keys = list->list(0)->keys();
  QList<int> tops;
  for (const QString& key : keys) {
    QWidget* row = list->list(0)->rowWidget(key);
    ASSERT_NE(row, nullptr) << key.toStdString();
    EXPECT_TRUE(row->isVisible()) << key.toStdString();
    EXPECT_FALSE(tops.contains(row->y())) << key.toStdString();
    tops << row->y();
  }
  expectTabWalksAsDrawn(window.get(), list,
                        "搜索会话 | 筛选会话 | 添加 | 私聊 | 群组 | Helper，AI 对话，12月14日 | "
                        "Mallory，hi Mallory，12月14日 | 张三，hi 张三，12月14日 | Carl，hi Carl，12月14日，2 条未读 | "
                        "alice，hi alice，12月14日，12345 条未读");

  auto* alone = new MessageListScreen(session.get(), links());
  auto pushing = nav->push(alone);
  settle();
  click(alone->list(0)->rowWidget(MessageListScreen::ownKey("ai:c9")));
  EXPECT_EQ(pushedAi, QStringList{"c9"});
  EXPECT_TRUE(pushedChats.isEmpty());
  click(alone->list(0)->rowWidget(MessageListScreen::chatKey("ai:c9")));
  ASSERT_EQ(pushedChats.size(), 1);
  EXPECT_EQ(pushedChats[0].value("name").toString(), QStringLiteral("Mallory"));
  EXPECT_EQ(pushedAi, QStringList{"c9"});
}

TEST_F(ChatListTest, SessionChangesRemakeOnlyTheChangedRow) {
  showShell();
  ui::LazyList* rows = list->list(0);
  QWidget* carl = rows->rowWidget(MessageListScreen::chatKey("d-carl"));
  QWidget* alice = rows->rowWidget(MessageListScreen::chatKey("d-alice"));
  ASSERT_TRUE(carl && alice);
  const qint64 made = rows->rowsMade();
  QJsonObject changed = chatRows[0].toObject();
  changed["lastMessage"] = "a new preview";
  chatRows[0] = changed;
  reload();
  EXPECT_EQ(rows->rowsMade(), made + 1);
  EXPECT_EQ(rows->rowWidget(MessageListScreen::chatKey("d-alice")), alice);
  ASSERT_NE(tile(0, "d-carl"), nullptr);
  EXPECT_NE(rows->rowWidget(MessageListScreen::chatKey("d-carl")), carl);
  EXPECT_TRUE(tile(0, "d-carl")->accessibleName().contains(QStringLiteral("a new preview")));
  // A notification without a change remakes nothing.
  emit session->changed();
  EXPECT_EQ(rows->rowsMade(), made + 1);
}

TEST_F(ChatListTest, PagesSwipeWithTheTabsAndKeepTheirOffsets) {
  for (int i = 0; i < 30; ++i)
    chatRows.append(direct(QStringLiteral("x%1").arg(i), QStringLiteral("P%1").arg(i), 0, "2026-12-01T00:00:00Z", "p"));
  reload();
  showShell({1280, 860});
  list->list(0)->verticalScrollBar()->setValue(300);
  list->selectPage(1);  // reduced motion: a jump
  settle();
  EXPECT_EQ(list->page(), 1);
  EXPECT_DOUBLE_EQ(list->pager()->position(), 1.0);
  list->selectPage(0);
  settle();
  EXPECT_EQ(list->page(), 0);
  EXPECT_EQ(list->list(0)->verticalScrollBar()->value(), 300);

  // A sideways drag on a row moves to the groups page, and is no tap.
  QWidget* row = list->list(0)->rowWidget(MessageListScreen::chatKey("d-carl"));
  ASSERT_NE(row, nullptr);
  const QPoint at = row->rect().center();
  QTest::mousePress(row, Qt::LeftButton, Qt::NoModifier, at);
  for (int dx = 20; dx <= 200; dx += 20) QTest::mouseMove(row, at - QPoint(dx, 0));
  QTest::mouseRelease(row, Qt::LeftButton, Qt::NoModifier, at - QPoint(200, 0));
  settle();
  EXPECT_EQ(list->page(), 1);
  EXPECT_FALSE(shell->openConversation());
}

TEST_F(ChatListTest, SelectingBeforeLayoutOnlyRevealsTheToolbar) {
  int reveals = 0;
  ShellScreenContext context;
  auto* header = new QWidget();
  ui::ToolbarController toolbar;
  context.header = header;
  context.toolbar = &toolbar;
  context.reveal = [&] { ++reveals; };
  MessageListScreen screen(session.get(), links(), &context);
  screen.selectPage(1);
  EXPECT_EQ(reveals, 1);
  EXPECT_EQ(screen.page(), 0);
  EXPECT_DOUBLE_EQ(screen.pager()->position(), 0.0);
}

TEST_F(ChatListTest, PullToRefreshReloadsAndEndsItsRingEvenOnFailure) {
  showShell();
  ui::LazyList* rows = list->list(0);
  const int before = server.count("GET", "/chats");
  server.route("GET", "/chats", TestResponse::held());
  rows->startRefresh();
  ASSERT_TRUE(server.waitForRequest("GET", "/chats", before + 1));
  EXPECT_TRUE(rows->refreshing());
  EXPECT_TRUE(rows->ring()->isVisible());
  server.answerHeld("/chats", TestResponse::json({{"error", "boom"}}, 500));
  ASSERT_TRUE(waitUntil([&] { return !rows->refreshing(); }, 5000));
  EXPECT_FALSE(rows->ring()->isVisible());
  EXPECT_EQ(list->rowIds(0).size(), 4);  // the list stays as it was
}

TEST_F(ChatListTest, Pictures) {
  for (bool dark : {false, true}) {
    for (const QString& language : {QStringLiteral("zh"), QStringLiteral("en")}) {
      setCurrentLanguage(language);
      for (QSize size : {QSize(1280, 860), QSize(860, 860)}) {
        showShell(size, dark);
        if (size.width() >= 1280) DesktopChatScope::of(list)->open(chatRows[0].toObject().toVariantMap());
        settle();
        const QString name =
            QStringLiteral("chatlist-%1-%2-%3").arg(dark ? "dark" : "light", language).arg(size.width());
        picture(name + "-private");
        list->selectPage(1);
        settle();
        picture(name + "-groups");
        EXPECT_EQ(list->width(), size.width() >= 880 ? 380 : list->width());
        window.reset();
      }
    }
  }
}

// After a restart the stored list shows while /chats has not answered.
TEST_F(ChatScreensTest, StoredChatsShowBeforeTheServerAnswers) {
  secure->values.insert("veko_session", "tok");
  storeCachedAccount("tok", "u1");
  server.route("GET", "/me", TestResponse::held());
  server.route("GET", "/chats", TestResponse::held());
  showShell();
  auto restoring = session->restore();
  ASSERT_TRUE(waitUntil([&] { return list->rowIds(0) == QStringList{"c1"}; }, 5000));
  Q_UNUSED(restoring);  // the restore goes on waiting for the server; disposal ends it
}

TEST(PrivateChatPerson, TheOtherMemberElseTheChatItself) {
  const QVariantMap me{{"id", "me"}, {"name", "Me"}};
  const QVariantMap other{{"id", "p"}, {"name", "Pat"}};
  const QVariantMap bare{{"id", "c"}, {"name", "Chat"}};
  struct Case {
    QVariantList members;
    QString userId;
    QString expected;
  };
  const QList<Case> cases{
      {{me, other}, "me", "p"},
      {{other, me}, "me", "p"},
      {{me}, "me", "c"},  // only the user: the chat stands in for the person
      {{}, "me", "c"},
      {{me, other}, QString(), "me"},  // nobody signed in: the first member
      {{QVariant("not a map"), other}, "me", "p"},
  };
  for (const Case& c : cases) {
    QVariantMap chat = bare;
    chat.insert("members", c.members);
    EXPECT_EQ(privateChatPerson(chat, c.userId).value("id").toString(), c.expected);
  }
  QVariantMap broken = bare;
  broken.insert("members", "oops");
  EXPECT_EQ(privateChatPerson(broken, QStringLiteral("me")).value("id").toString(), QStringLiteral("c"));
}

TEST_F(ChatListTest, PagesAnimateOverTheirTimeUnlessMotionIsReduced) {
  showShell();
  ui::Motion::setReduced(false);
  list->selectPage(1);
  EXPECT_TRUE(list->pager()->animating());
  EXPECT_EQ(list->page(), 0);
  ASSERT_TRUE(waitUntil([&] { return list->page() == 1; }, 10000));
  EXPECT_DOUBLE_EQ(list->pager()->position(), 1.0);
  ui::Motion::setReduced(true);
  list->selectPage(0);
  EXPECT_FALSE(list->pager()->animating());
  EXPECT_EQ(list->page(), 0);
}

TEST_F(ChatListTest, AChangeOfLanguageRetellsTabsRowsAndEmptyStates) {
  showShell();
  setCurrentLanguage(QStringLiteral("en"));
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(list, &change);
  settle();
  EXPECT_EQ(list->findChild<QPushButton*>("chat-tab-1")->text(), QStringLiteral("Groups"));
  EXPECT_EQ(tile(0, "ai:c9")->kindText(), QStringLiteral("AI chat"));
}

// A row standing in the list keeps its age current: the time it shows and the one a reader hears move
// on with the clock, on the row that is there (the list is not made again for it).
TEST_F(ChatListTest, RowTimesMoveOnWhileTheRowStands) {
  setRelativeTimeClock(&clock);
  struct Restore {
    ~Restore() { setRelativeTimeClock(nullptr); }
  } restore;
  chatRows = {direct("d-fresh", "Fresh", 0, clock.now().toString(Qt::ISODate), "fresh")};
  reload();
  showShell();
  QPointer<ChatTile> row = tile(0, "d-fresh");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->timeText(), QStringLiteral("刚刚"));
  struct Step {
    int minutes;
    const char* shown;
  };
  int passed = 0;
  for (const Step& step : {Step{5, "5分钟前"}, Step{61, "1小时前"}}) {
    clock.advance(std::chrono::minutes(step.minutes - passed));
    passed = step.minutes;
    ASSERT_EQ(tile(0, "d-fresh"), row.data()) << step.minutes;
    EXPECT_EQ(row->timeText(), QString::fromUtf8(step.shown)) << step.minutes;
    EXPECT_TRUE(row->accessibleName().contains(QString::fromUtf8(step.shown))) << row->accessibleName().toStdString();
  }
}

// A colour emoji's picture is decoded again each time its text is shaped (Qt keeps no glyph cache for a
// colour bitmap font), so a row's name and last message are cut for their width once and later paints
// draw what was kept: once rows of 400 joined emoji are shown, each later paint lays out what a paint of
// rows of words of that length does, and decodes no picture.
TEST_F(ChatListTest, EmojiInARowCostWhatWordsCostAtEveryLaterPaint) {
  const auto rows = [](const QString& text) {
    QList<QJsonObject> out;
    for (int i = 0; i < 5; ++i) {
      QJsonObject row = direct("d" + QString::number(i), text.left(128), 0, "2026-12-14T09:00:00Z");
      row.insert("lastMessage", text);
      out << row;
    }
    return out;
  };
  struct Later {
    Shaped shaped;
    long long pictures = 0;
  };
  const auto cost = [&](const QString& text) {
    QWidget window;
    window.resize(420, 600);
    auto* column = new QVBoxLayout(&window);
    QList<ElideLabel*> labels;
    for (const QJsonObject& row : rows(text)) {
      for (const QString& key : {QStringLiteral("name"), QStringLiteral("lastMessage")}) {
        auto* label = new ElideLabel(key == QLatin1String("name") ? shownName(row.value(key).toString())
                                                                  : excerptText(row.value(key).toString(), 200, 3));
        column->addWidget(label);
        labels << label;
      }
    }
    window.grab();
    Later later;
    const long long pictures = platform::colourGlyphPicturesDecoded();
    later.shaped = laidOutBy([&] {
      for (int i = 0; i < 3; ++i) window.grab();
    });
    later.pictures = platform::colourGlyphPicturesDecoded() - pictures;
    return later;
  };
  const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
  const QString emoji = family.repeated(400);
  const Later words = cost(QStringLiteral("word ").repeated(emoji.size() / 5));
  const Later emojiLater = cost(emoji);
  EXPECT_TRUE(laidOutWithin(emojiLater.shaped, words.shaped, 1.5, 200, kLongestLetter));
  EXPECT_EQ(emojiLater.pictures, 0) << "decoded " << emojiLater.pictures
                                    << " colour glyph pictures in three later paints of rows already shown";
}

// A row reads as one sentence in its language: only the parts it has, joined by that language's comma;
// and as a button that opens the chat, not as a container nothing opens.
TEST_F(ChatListTest, RowsReadAsOneCleanSentence) {
  QJsonObject quiet = direct("d-quiet", "Quiet", 3, "2026-12-14T10:00:00Z", "quiet");
  quiet.insert("lastMessage", QStringLiteral("  "));
  QJsonObject undated = direct("d-undated", "Undated", 0, QString(), "undated");
  undated.remove("updatedAt");
  // A name ending in a right-to-left override turns none of the words after it: it is set apart.
  QJsonObject turning = direct("d-turn", QStringLiteral("Eve\u202E"), 1, "2026-12-14T08:00:00Z", "turn");
  turning.insert("lastMessage", QStringLiteral("see you"));
  chatRows = {quiet, undated, direct("d-full", "Full", 2, "2026-12-14T09:00:00Z", "full"), turning};
  reload();
  showShell();
  struct Case {
    const char* language;
    const char* id;
    QString spoken;
  };
  const QString open = QStringLiteral("\u2068"), close = QStringLiteral("\u2069");
  const QList<Case> cases{
      {"zh", "d-quiet", open + QStringLiteral("Quiet") + close + QStringLiteral("，12月14日，3 条未读")},
      {"zh", "d-undated", open + QStringLiteral("Undated") + close + QStringLiteral("，hi Undated")},
      {"zh", "d-full", open + QStringLiteral("Full") + close + QStringLiteral("，hi Full，12月14日，2 条未读")},
      {"zh", "d-turn",
       open + QStringLiteral("Eve\u202E\u202C") + close + QStringLiteral("，see you，12月14日，1 条未读")},
      {"en", "d-quiet", open + QStringLiteral("Quiet") + close + QStringLiteral(", 12/14, 3 unread")},
      {"en", "d-full", open + QStringLiteral("Full") + close + QStringLiteral(", hi Full, 12/14, 2 unread")},
  };
  for (const Case& c : cases) {
    if (currentLanguage() != QLatin1String(c.language)) {
      setCurrentLanguage(QString::fromLatin1(c.language));
      QEvent change(QEvent::LanguageChange);
      QCoreApplication::sendEvent(list, &change);
      settle();
    }
    ChatTile* row = tile(0, QString::fromLatin1(c.id));
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ(row->accessibleName(), c.spoken) << c.language << ' ' << c.id;
  }
  // Read as the button it is, which a screen reader can press to open the chat.
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(tile(0, "d-full"));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->role(), QAccessible::Button);
  ASSERT_NE(read->actionInterface(), nullptr);
  read->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  ASSERT_TRUE(shell->openConversation());
  EXPECT_EQ(shell->openConversation()->value("id").toString(), QStringLiteral("d-full"));
}

// A change that touches no chat (a message elsewhere, a presence line, a piece of an AI answer) costs
// the same with twenty thousand chats as with twenty: neither the chat list nor the root's presence copy
// walks them. Counted: the chats walked one by one for twenty changes.
TEST_F(ChatListTest, AChangeThatTouchesNoChatCostsTheSameAtAnyLength) {
  struct Change {
    const char* name;
    std::function<void(int)> make;
  };
  const QList<Change> changes{
      {"a change elsewhere", [&](int) { session->notifyChanged(); }},
      {"a presence line",
       [&](int i) {
         session->presence().event({{"userId", QStringLiteral("p%1").arg(2 * (i % 5))}, {"online", i % 2}});
       }},
  };
  const auto perChange = [&](int count, const Change& change) {
    chatRows = QJsonArray();
    for (int i = 0; i < count; ++i) {
      const QString at = QStringLiteral("2026-12-14T10:%1:00Z").arg(i % 60, 2, 10, QLatin1Char('0'));
      chatRows.append(i % 2 ? group(QStringLiteral("g%1").arg(i), QStringLiteral("G %1").arg(i), 0, at)
                            : direct(QStringLiteral("d%1").arg(i), QStringLiteral("D %1").arg(i), 1, at,
                                     QStringLiteral("p%1").arg(i)));
    }
    reload();
    showShell();
    std::unique_ptr<ShellFacts> rootFacts(sessionFacts(session.get()));
    settle();
    const qint64 walkedBefore = chatsWalked();
    for (int i = 0; i < 20; ++i) change.make(i);
    settle();
    const qint64 walked = chatsWalked() - walkedBefore;
    // VEKO_SHOW_WORK prints every count held to its bound, to see how far within it each stays.
    if (qEnvironmentVariableIsSet("VEKO_SHOW_WORK")) std::cout << count << " chats: walked " << walked << '\n';
    // The root's copy still follows the lines it no longer walks every chat for.
    for (const QString& peer : {QStringLiteral("p0"), QStringLiteral("p8")}) {
      EXPECT_EQ(rootFacts->presenceAvailable(peer), session->presence().available(peer));
      EXPECT_EQ(rootFacts->online(peer), session->presence().online(peer));
    }
    return walked;
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const qint64 few = perChange(20, change);
    for (int count : {2000, 20000}) {
      SCOPED_TRACE(count);
      EXPECT_LE(perChange(count, change), few) << "walked the chats for changes that touch none";
    }
  }
}
