// The conversation search: what matches, one dialog at a time, following the session while open,
// opening the choice in the shell's pane, keeping the last text, and its size and entry motion.
#include <gtest/gtest.h>
#include <QAccessible>
#include <QAction>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>

#include "app/ui/chats/conversation_search.h"
#include "app/ui/kit/lazy_list.h"
#include "tests/chats_ui/chats_ui_support.h"

using namespace veko;
using namespace veko::test;

namespace {

class SearchTest : public ChatScreensTest {
 protected:
  // The chat list of `count` direct chats named "Ann <n>", loaded and shown.
  void showAnns(int count) {
    chatRows = QJsonArray();
    for (int i = 0; i < count; ++i)
      chatRows.append(QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                                  {"kind", "direct"},
                                  {"name", QStringLiteral("Ann %1").arg(i)},
                                  {"updatedAt", "2026-12-14T10:00:00Z"}});
    reload();
    showShell();
  }
  void SetUp() override {
    start();
    chatRows = {
        QJsonObject{{"id", "d1"}, {"kind", "direct"}, {"name", "Alice Wang"}, {"updatedAt", "2026-12-14T10:00:00Z"}},
        QJsonObject{{"id", "d2"},
                    {"kind", "direct"},
                    {"name", "bob"},
                    {"lastMessage", "alice says hi"},
                    {"members", QJsonArray{QJsonObject{{"id", "me"}}, QJsonObject{{"id", "z"}, {"name", "Zed"}}}},
                    {"updatedAt", "2026-12-14T09:00:00Z"}},
        QJsonObject{{"id", "g1"}, {"kind", "group"}, {"name", "Team Rocket"}, {"updatedAt", "2026-12-14T08:00:00Z"}}};
    aiRows = {QJsonObject{
        {"id", "c9"}, {"inPrivateChats", true}, {"title", "Helper"}, {"updatedAt", "2026-12-14T07:00:00Z"}}};
    reload();
  }

  ConversationSearch* openSearch() {
    searching = list->runSearch();
    settle();
    return window->findChild<ConversationSearch*>();
  }

  QCoro::Task<void> searching;
};

}  // namespace

TEST_F(SearchTest, MatchesNamesIgnoringBlanksAtTheEndsAndCase) {
  showShell();
  ConversationSearch* dialog = openSearch();
  ASSERT_NE(dialog, nullptr);
  const QList<std::pair<QString, QStringList>> cases{
      {"", {}},
      {"   ", {}},
      {"  ALICE ", {"d1"}},
      {"e w", {"d1"}},  // a blank inside the query must stand in the name
      {"ew", {}},
      {"zed", {}},   // member names are not searched
      {"says", {}},  // nor message texts
      {"helper", {"ai:c9"}},
      {"A", {"d1", "g1"}},
  };
  for (const auto& [query, ids] : cases) {
    dialog->field()->setText(query);
    EXPECT_EQ(dialog->matchIds(), ids) << query.toStdString();
  }
  dialog->field()->setText("");
  EXPECT_TRUE(texts(dialog).contains(QStringLiteral("输入名称，找到想聊的人或群组")));
  EXPECT_TRUE(texts(dialog).contains(QStringLiteral("按名称搜索私聊与群组")));
  dialog->field()->setText("nobody");
  EXPECT_TRUE(texts(dialog).contains(QStringLiteral("没有找到相关会话，试试其他名称")));
  dialog->field()->setText("o");
  EXPECT_TRUE(texts(dialog).contains(QStringLiteral("找到 2 个会话 · 私聊与群组")));
  // Each result is the chat row with its kind line.
  auto kindOf = [&](const QString& id) {
    auto* tile = dialog->findChild<ChatTile*>(QStringLiteral("conversation-result-") + id);
    return tile ? tile->kindText() : QStringLiteral("-");
  };
  EXPECT_EQ(kindOf("d2"), QStringLiteral("私聊"));
  EXPECT_EQ(kindOf("g1"), QStringLiteral("基础群组 · 0 人"));
  dialog->field()->setText("help");
  EXPECT_EQ(kindOf("ai:c9"), QStringLiteral("AI 对话"));
  nav->pop();
  await(searching);
}

TEST_F(SearchTest, ANewChatJoinsTheMatchesWhileOpen) {
  showShell();
  ConversationSearch* dialog = openSearch();
  dialog->field()->setText("rocket");
  EXPECT_EQ(dialog->matchIds(), QStringList{"g1"});
  chatRows.append(
      QJsonObject{{"id", "g2"}, {"kind", "group"}, {"name", "Rocket Club"}, {"updatedAt", "2026-12-14T11:00:00Z"}});
  reload();
  EXPECT_EQ(dialog->matchIds(), (QStringList{"g2", "g1"}));
  // Closed before the fixture goes: the search still waiting on it would be resumed from the window's
  // teardown after the test's own members are gone.
  nav->pop();
  await(searching);
}

TEST_F(SearchTest, TheResultWithTheKeyboardStaysWhenOtherChatsChange) {
  showShell();
  ConversationSearch* dialog = openSearch();
  dialog->field()->setText("o");
  settle();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QPointer<QWidget> result = dialog->findChild<QWidget*>("conversation-result-g1");
  ASSERT_TRUE(result);
  result->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(result->hasFocus());
  // Another match gets a message and a new one joins.
  QJsonObject bob = chatRows[1].toObject();
  bob.insert("lastMessage", "bye");
  chatRows[1] = bob;
  chatRows.append(
      QJsonObject{{"id", "g2"}, {"kind", "group"}, {"name", "Rocket Club"}, {"updatedAt", "2026-12-14T11:00:00Z"}});
  reload();
  EXPECT_EQ(dialog->matchIds(), (QStringList{"g2", "d2", "g1"}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->hasFocus());
  nav->pop();
  await(searching);
}

TEST_F(SearchTest, OneDialogAtATimeAndNoneUnderAnotherPage) {
  showShell();
  ConversationSearch* dialog = openSearch();
  ASSERT_NE(dialog, nullptr);
  auto second = list->runSearch();
  await(second);
  settle();
  EXPECT_EQ(window->findChildren<ConversationSearch*>().size(), 1);
  EXPECT_EQ(nav->depth(), 2);
  click(dialog->findChild<QToolButton*>("conversation-search-close"));
  await(searching);
  EXPECT_FALSE(list->searching());

  auto covering = nav->push(new QWidget());
  settle();
  auto covered = list->runSearch();
  await(covered);
  EXPECT_EQ(nav->depth(), 2);
  EXPECT_EQ(window->findChild<ConversationSearch*>(), nullptr);
}

TEST_F(SearchTest, AChoiceOpensInThePaneAndTheTextIsKept) {
  showShell();
  ConversationSearch* dialog = openSearch();
  dialog->field()->setText("bob");
  // Closing without a choice opens nothing and keeps the text for the next search.
  click(dialog->findChild<QToolButton*>("conversation-search-close"));
  await(searching);
  EXPECT_FALSE(shell->openConversation());
  EXPECT_EQ(list->lastQuery(), QStringLiteral("bob"));

  dialog = openSearch();
  EXPECT_EQ(dialog->field()->text(), QStringLiteral("bob"));
  EXPECT_EQ(dialog->matchIds(), QStringList{"d2"});
  picture(QStringLiteral("search-light-zh"));
  click(dialog->findChild<QWidget*>("conversation-result-d2"));
  await(searching);
  ASSERT_TRUE(shell->openConversation());
  EXPECT_EQ(shell->openConversation()->value("id").toString(), QStringLiteral("d2"));

  // The clear button empties the field and the kept text.
  dialog = openSearch();
  auto* clear = dialog->field()->findChild<QAction*>("conversation-search-clear");
  ASSERT_NE(clear, nullptr);
  EXPECT_TRUE(clear->isVisible());
  // Its button stands inside the field's frame, the field's padding in from its end: it stood on the border.
  QToolButton* clearButton = nullptr;
  for (auto* button : dialog->field()->findChildren<QToolButton*>())
    if (button->defaultAction() == clear) clearButton = button;
  ASSERT_NE(clearButton, nullptr);
  ASSERT_TRUE(waitUntil([&] { return clearButton->isVisible(); }, 10000));
  EXPECT_LE(clearButton->geometry().right(), dialog->field()->width() - 1 - 12);
  clear->trigger();
  EXPECT_EQ(list->lastQuery(), QString());
  EXPECT_FALSE(clear->isVisible());
  nav->pop();
  await(searching);
}

TEST_F(SearchTest, AtMost560By520GrowingFromItsTopRightCorner) {
  showShell({1280, 860});
  ui::Motion::setReduced(false);
  ConversationSearch* dialog = openSearch();
  ASSERT_NE(dialog, nullptr);
  EXPECT_LE(dialog->width(), 560);
  EXPECT_LE(dialog->height(), 520);
  QWidget* card = dialog->card();
  EXPECT_LT(card->width(), dialog->width());
  EXPECT_EQ(card->geometry().right(), dialog->rect().right());
  EXPECT_EQ(card->y(), 0);
  ASSERT_TRUE(waitUntil([&] { return card->size() == dialog->size(); }, 10000));
  EXPECT_EQ(card->graphicsEffect(), nullptr);
  nav->pop();
  await(searching);
  for (bool dark : {false, true}) {
    for (const QString& language : {QStringLiteral("zh"), QStringLiteral("en")}) {
      setCurrentLanguage(language);
      ui::Motion::setReduced(true);
      showShell({860, 860}, dark);
      dialog = openSearch();
      dialog->field()->setText("o");
      settle();
      auto* direct = dialog->findChild<ChatTile*>(QStringLiteral("conversation-result-d2"));
      ASSERT_NE(direct, nullptr);
      EXPECT_EQ(direct->kindText(), language == "en" ? QStringLiteral("Private chat") : QStringLiteral("私聊"));
      picture(QStringLiteral("search-%1-%2-860").arg(dark ? "dark" : "light", language));
      nav->pop();
      await(searching);
    }
  }
}

TEST_F(SearchTest, TheShellTitleBarButtonsReachTheListBySlot) {
  showShell();
  click(shell->findChild<QToolButton*>("conversation-search-button"));
  EXPECT_NE(window->findChild<ConversationSearch*>(), nullptr);
  EXPECT_TRUE(list->searching());
  nav->pop();
  settle();
  EXPECT_FALSE(list->searching());
  click(shell->findChild<QToolButton*>("conversation-filter-button"));
  EXPECT_NE(window->findChild<QWidget*>("chat-filter-sheet"), nullptr);
  nav->pop();
}

// The field's clear icon is a button with a name; the search mark in front is only a picture: pressing it
// did nothing, so no pointer, key or screen reader can press it.
TEST_F(SearchTest, TheFieldsIconButtonsHaveNames) {
  showShell();
  ConversationSearch* dialog = openSearch();
  dialog->field()->setText("b");
  int buttons = 0;
  for (auto* button : dialog->field()->findChildren<QToolButton*>()) {
    if (!button->isVisible()) continue;
    ++buttons;
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(spoken, nullptr);
    EXPECT_FALSE(spoken->text(QAccessible::Name).isEmpty());
  }
  auto* mark = dialog->field()->findChild<QLabel*>("search-mark");
  ASSERT_NE(mark, nullptr);
  EXPECT_TRUE(mark->isVisible());
  EXPECT_TRUE(mark->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_GE(dialog->field()->textMargins().left(), mark->width());
  EXPECT_EQ(buttons, 1);  // the clear button
  nav->pop();
  await(searching);
}

// While the search is open, a change that touches no chat (a message elsewhere, a piece of an AI answer)
// seeks no matches again (a pass costs every chat, thousands of them), at any length of the list.
TEST_F(SearchTest, AChangeThatTouchesNoChatCostsTheSameAtAnyLength) {
  const auto perChange = [&](int count) {
    showAnns(count);
    ConversationSearch* dialog = openSearch();
    EXPECT_NE(dialog, nullptr);
    if (!dialog) return -1;
    dialog->field()->setText("nobody");
    const int sought = dialog->matchesSought();
    for (int i = 0; i < 20; ++i) session->notifyChanged();
    const int again = dialog->matchesSought() - sought;
    // A chat that does change still joins the matches.
    chatRows.append(
        QJsonObject{{"id", "new"}, {"kind", "direct"}, {"name", "nobody else"}, {"updatedAt", "2026-12-14T11:00:00Z"}});
    reload();
    EXPECT_EQ(dialog->matchIds(), QStringList{"new"});
    nav->maybePop();
    settle();
    await(searching);
    return again;
  };
  for (int count : {20, 20000}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(perChange(count), 0) << "twenty changes that touch no chat sought the matches again among " << count
                                   << " chats";
  }
}

// Thousands of chats can match one letter: the dialog makes the rows in view, whatever the number of
// matches, and a change to a chat while it is open makes at most the rows in view again. Counted against
// twenty chats: the widgets under the dialog after a letter, and the widgets a change makes.
TEST_F(SearchTest, MatchesAndChangesCostTheRowsInViewAtAnyLength) {
  struct Cost {
    qsizetype widgets = 0;
    qsizetype madeByChange = 0;
  };
  const char* const seen = "veko-test-seen";
  const auto costFor = [&](int count) {
    showAnns(count);
    Cost cost;
    ConversationSearch* dialog = openSearch();
    EXPECT_NE(dialog, nullptr);
    if (!dialog) return cost;
    dialog->field()->setText("a");
    settle();
    EXPECT_EQ(dialog->matchIds().size(), count);
    cost.widgets = dialog->findChildren<QWidget*>().size();
    // The first chat, in view, and the last, far out of it, get a message.
    for (QWidget* widget : dialog->findChildren<QWidget*>()) widget->setProperty(seen, true);
    for (int i : {0, count - 1}) {
      QJsonObject chat = chatRows[i].toObject();
      chat.insert("lastMessage", "a new message");
      chatRows[i] = chat;
    }
    reload();
    for (QWidget* widget : dialog->findChildren<QWidget*>())
      if (!widget->property(seen).toBool()) ++cost.madeByChange;
    auto* first = dialog->findChild<ChatTile*>("conversation-result-d0");
    EXPECT_TRUE(first && first->chat().value("lastMessage").toString() == "a new message");
    nav->pop();
    await(searching);
    return cost;
  };
  const Cost few = costFor(20);
  EXPECT_GT(few.madeByChange, 0);
  for (int count : {2000, 20000}) {
    SCOPED_TRACE(count);
    const Cost many = costFor(count);
    EXPECT_LT(many.widgets, few.widgets * 2);
    EXPECT_LE(many.madeByChange, few.madeByChange);
  }
}

// A server chat whose id is the row id of one of the account's own AI conversations, and a chat the server
// lists twice: each conversation is one result in its own place, and the AI conversation is not hidden
// behind the server's chat.
TEST_F(SearchTest, ClashingIdsAreEachOneResultInItsOwnPlace) {
  chatRows.append(QJsonObject{
      {"id", "ai:c9"}, {"kind", "direct"}, {"name", "Helper Mallory"}, {"updatedAt", "2026-12-14T12:00:00Z"}});
  chatRows.append(chatRows.at(0));
  reload();
  showShell();
  ConversationSearch* dialog = openSearch();
  ASSERT_NE(dialog, nullptr);
  dialog->field()->setText("helper");
  settle();
  auto* results = dialog->findChild<ui::LazyList*>("conversation-search-content");
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(results->keys().size(), 2);
  QStringList kinds;
  for (const QString& key : results->keys()) {
    auto* tile = qobject_cast<ChatTile*>(results->rowWidget(key));
    kinds << (tile ? tile->kindText() : QStringLiteral("-"));
  }
  EXPECT_EQ(kinds, (QStringList{QStringLiteral("私聊"), QStringLiteral("AI 对话")}));
  dialog->field()->setText("alice");
  settle();
  EXPECT_EQ(results->keys().size(), 1);
  nav->pop();
  await(searching);
}
