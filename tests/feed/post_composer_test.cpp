// The composer over the loopback server: what it publishes (read from the server's request log), what
// it refuses, and how it keeps or drops the draft.

#include "tests/feed/publish_support.h"

#include <QApplication>
#include <QClipboard>
#include <QKeySequence>
#include <QMap>
#include <QTest>
#include <algorithm>

#include "app/ui/feed/post_text_limit.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/page_parts.h"
#include "tests/support/accessibility.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_text.h"
#include "tests/support/visual_tab_order.h"
#include "tests/support/widgets_made.h"

using namespace veko;
using namespace veko::test;

namespace {

void type(QPlainTextEdit* editor, const QString& text) {
  editor->setFocus();
  QTest::keyClicks(editor, text);
}

}  // namespace

class PostComposerTest : public PublishTest {};

TEST_F(PostComposerTest, BodiesFromTheRequestLog) {
  identities = QJsonArray{QJsonObject{{"id", "g1"}, {"name", "读书会"}, {"kind", "group"}, {"canPost", true}}};
  struct Case {
    const char* name;
    std::function<void(ComposeScreen*)> setUp;
    QJsonObject body;  // empty: refused with `toast`
    QString toast = QString();
  };
  const QList<Case> cases = {
      {"defaults, text untrimmed",
       [](ComposeScreen* c) { type(c->editor(), "  hello  "); },
       {{"body", "  hello  "}, {"scope", "friends"}, {"allowAiShare", false}, {"excludedUserIds", QJsonArray{}}}},
      {"friends post open to AI forwarding",
       [](ComposeScreen* c) {
         type(c->editor(), "x");
         c->findChild<QCheckBox*>("post-compose-ai-share")->click();
       },
       {{"body", "x"}, {"scope", "friends"}, {"allowAiShare", true}, {"excludedUserIds", QJsonArray{}}}},
      {"public never carries allowAiShare",
       [](ComposeScreen* c) {
         type(c->editor(), "x");
         c->findChild<QCheckBox*>("post-compose-ai-share")->click();
         c->selectScope("public");
       },
       {{"body", "x"}, {"scope", "public"}, {"excludedUserIds", QJsonArray{}}}},
      {"excluded people in the order chosen",
       [](ComposeScreen* c) {
         type(c->editor(), "x");
         c->setExcluded({person("b"), person("a")});
       },
       {{"body", "x"}, {"scope", "friends"}, {"allowAiShare", false}, {"excludedUserIds", QJsonArray{"b", "a"}}}},
      {"group identity: public, publisher, nobody excluded",
       [](ComposeScreen* c) {
         type(c->editor(), "x");
         c->setExcluded({person("b")});
         c->findChild<QPushButton*>("post-identity-g1")->click();
       },
       {{"body", "x"}, {"scope", "public"}, {"publisherId", "g1"}, {"excludedUserIds", QJsonArray{}}}},
      {"photo only",
       [this](ComposeScreen* c) {
         pickedPhoto = "img1";
         await(c->attach());
       },
       {{"body", ""},
        {"scope", "friends"},
        {"allowAiShare", false},
        {"imageId", "img1"},
        {"excludedUserIds", QJsonArray{}}}},
      {"blanks only", [](ComposeScreen* c) { c->editor()->insertPlainText("  \n\t "); }, {}, "先写一点内容吧"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pickedPhoto.reset();
    const auto before = publishBodies().size();
    ComposeScreen* page = compose();
    QPointer<ComposeScreen> alive(page);
    ASSERT_NE(find<QPushButton>("post-identity-g1"), nullptr);
    c.setUp(page);
    settle();
    await(page->publish());
    settle();
    if (c.body.isEmpty()) {
      EXPECT_EQ(publishBodies().size(), before);
      EXPECT_EQ(toastText(), c.toast);
      EXPECT_TRUE(alive);
      continue;
    }
    ASSERT_EQ(publishBodies().size(), before + 1);
    EXPECT_EQ(publishBodies().last(), c.body);
    // Published: the feeds reloaded and the page closed itself.
    EXPECT_TRUE(waitUntil([&] { return !alive; }));
    EXPECT_EQ(nav->depth(), 1);
  }
}

// A group's members named it: its identity button reads as the name is written, bounded, and answers to no
// Alt shortcut an "&" in it would otherwise make.
TEST_F(PostComposerTest, IdentityButtonsShowTheGroupNamesAsWritten) {
  const auto names = hostileNames();
  identities = QJsonArray{};
  for (int i = 0; i < names.size(); ++i)
    identities.append(
        QJsonObject{{"id", QString::number(i)}, {"name", names[i].second}, {"kind", "group"}, {"canPost", true}});
  compose();
  for (int i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].first);
    auto* button = find<QPushButton>("post-identity-" + QString::number(i));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(shownButtonText(button->text()), shownName(names[i].second));
    EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty()) << button->text().toStdString();
  }
}

// Who posts is one identity of several: each chip reads as a radio choice, one checked, chosen by Space, Enter
// or a screen reader's press (the picker is made again on each choice).
TEST_F(PostComposerTest, TheIdentityChipsAreOneChoiceOfSeveral) {
  identities = QJsonArray{QJsonObject{{"id", "g1"}, {"name", "读书会"}, {"kind", "group"}, {"canPost", true}},
                          QJsonObject{{"id", "g3"}, {"name", "跑步群"}, {"kind", "group"}, {"canPost", true}}};
  compose();
  const QStringList faults = oneOfSeveralFaults([&] {
    QList<QAbstractButton*> chips;
    for (const char* id : {"self", "g1", "g3"}) chips << find<QPushButton>(QStringLiteral("post-identity-") + id);
    chips.removeAll(nullptr);
    return chips;
  });
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
}

// Who sees the post is one of two: each reads as a radio choice, the chosen one checked, not as a page's tab.
TEST_F(PostComposerTest, TheAudienceIsOneChoiceOfTwo) {
  compose();
  QWidget* scope = find("post-compose-scope");
  ASSERT_NE(scope, nullptr);
  const QStringList faults = oneOfSeveralFaults([&] {
    QList<QAbstractButton*> choices;
    for (QAbstractButton* choice : scope->findChildren<QAbstractButton*>())
      if (choice->isVisible()) choices << choice;
    return choices;
  });
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
}

TEST_F(PostComposerTest, AGroupIdentityKeepsTheOwnChoicesAside) {
  identities = QJsonArray{QJsonObject{{"id", "g1"}, {"name", "读书会"}, {"kind", "group"}, {"canPost", true}},
                          QJsonObject{{"id", "g2"}, {"name", "不能发"}, {"kind", "group"}, {"canPost", false}},
                          QJsonObject{{"id", "u1"}, {"name", "个人"}, {"kind", "user"}, {"canPost", true}}};
  ComposeScreen* page = compose();
  // A new page: friends, no AI forwarding, nobody excluded.
  EXPECT_EQ(page->scope(), "friends");
  EXPECT_FALSE(page->allowAiShare());
  EXPECT_TRUE(page->excluded().isEmpty());
  EXPECT_EQ(find<QLabel>("post-audience-entry-subtitle")->text(), "未选择 · 仅对本条动态生效");
  // Only groups that may post are offered.
  EXPECT_NE(find<QPushButton>("post-identity-g1"), nullptr);
  EXPECT_EQ(find<QPushButton>("post-identity-g2"), nullptr);
  EXPECT_EQ(find<QPushButton>("post-identity-u1"), nullptr);

  page->selectScope("public");
  page->setExcluded({person("b", "小白"), person("a", "阿安")});
  EXPECT_EQ(find<QLabel>("post-audience-entry-subtitle")->text(),
            "2 人 · " + isolatedName("小白") + "、" + isolatedName("阿安"));
  // Tapping the own identity while it is chosen changes nothing.
  find<QPushButton>("post-identity-self")->click();
  EXPECT_EQ(page->scope(), "public");
  EXPECT_EQ(page->excluded().size(), 2);

  find<QPushButton>("post-identity-g1")->click();
  settle();
  EXPECT_EQ(page->scope(), "public");
  EXPECT_TRUE(page->excluded().isEmpty());
  EXPECT_FALSE(find("post-audience-entry")->isVisibleTo(window.get()));
  EXPECT_FALSE(find("post-compose-scope")->isVisibleTo(window.get()));
  EXPECT_TRUE(find("post-compose-group-note")->isVisibleTo(window.get()));
  EXPECT_EQ(find<QLabel>("post-compose-identity-name")->text(), "读书会");

  page->selectScope("friends");  // not offered to a group: ignored
  EXPECT_EQ(page->scope(), "public");
  find<QPushButton>("post-identity-self")->click();
  settle();
  EXPECT_EQ(page->scope(), "public");
  ASSERT_EQ(page->excluded().size(), 2);
  EXPECT_EQ(page->excluded().first().value("id").toString(), "b");
  EXPECT_EQ(find<QLabel>("post-compose-identity-name")->text(), "me");
}

// The server lists as many identities as the account has groups to post for, a chip each as its line comes
// into view: a change of anything else on the page (the audience, the people left out) makes no chip again,
// whether there are twenty identities or two hundred; choosing one makes the chips in view again.
TEST_F(PostComposerTest, AChangeElsewhereOnThePageMakesNoIdentityChip) {
  for (const int count : {20, 200}) {
    SCOPED_TRACE(count);
    identities = QJsonArray();
    for (int i = 0; i < count; ++i)
      identities.append(QJsonObject{{"id", QStringLiteral("g%1").arg(i)},
                                    {"name", QStringLiteral("组%1").arg(i)},
                                    {"kind", "group"},
                                    {"canPost", true}});
    ComposeScreen* page = compose();
    ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("post-identity-g1") != nullptr; }));
    settle();
    WidgetsMade made;
    page->selectScope("public");
    page->setExcluded({person("b", "小白")});
    page->selectScope("friends");
    settle();
    EXPECT_EQ(made.count, 0);
    find<QPushButton>("post-identity-g1")->click();
    settle();
    EXPECT_EQ(find<QLabel>("post-compose-identity-name")->text(), "组1");
    EXPECT_TRUE(find<QPushButton>("post-identity-g1")->isChecked());
    EXPECT_FALSE(find<QPushButton>("post-identity-self")->isChecked());
    window.reset();
  }
}

// The server lists as many identities as the account has groups to post for, a line each in a list that makes
// the lines in view: showing the composer, choosing one and walking the chips with Tab make as many widgets
// for twenty thousand identities as for two thousand, and about as many as for twenty. Tab and Shift+Tab reach
// the chips in their order, and the chosen one reads as the checked choice.
TEST_F(PostComposerTest, TheIdentityChipsCostTheLinesInViewAtAnyLength) {
  ui::installAccessibilityRules();
  struct Cost {
    qint64 showing = 0, choosing = 0, walking = 0;
  };
  QMap<int, Cost> costs;
  constexpr int kWalked = ComposeScreen::kIdentityLines + 4;
  for (const int count : {20, 2000, 20000}) {
    SCOPED_TRACE(count);
    identities = QJsonArray();
    for (int i = 0; i < count; ++i)
      identities.append(QJsonObject{{"id", QStringLiteral("g%1").arg(i)},
                                    {"name", QStringLiteral("组%1").arg(i)},
                                    {"kind", "group"},
                                    {"canPost", true}});
    Cost& cost = costs[count];
    WidgetsMade made;
    compose();
    ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("post-identity-g2") != nullptr; }));
    settle();
    cost.showing = made.count;

    made.count = 0;
    find<QPushButton>("post-identity-g1")->click();
    settle();
    cost.choosing = made.count;
    QStringList checked;
    for (const char* id : {"self", "g0", "g1", "g2"}) {
      auto* chip = find<QPushButton>(QStringLiteral("post-identity-") + id);
      ASSERT_NE(chip, nullptr) << id;
      const AccessibleStop read = accessibleStop(chip);
      EXPECT_EQ(read.role, QAccessible::RadioButton) << describe(read).toStdString();
      if (QAccessible::queryAccessibleInterface(chip)->state().checked) checked << id;
    }
    EXPECT_EQ(checked, QStringList{"g1"});
    EXPECT_EQ(find<QLabel>("post-compose-identity-name")->text(), "组1");

    made.count = 0;
    QStringList expected{"post-identity-self"};
    for (int i = 0; i < kWalked; ++i) expected << QStringLiteral("post-identity-g%1").arg(i);
    find<QPushButton>("post-identity-self")->setFocus(Qt::TabFocusReason);
    QStringList walked{QApplication::focusWidget()->objectName()};
    for (int i = 0; i < kWalked; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      walked << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(walked.join(' ').toStdString(), expected.join(' ').toStdString());
    QStringList back{QApplication::focusWidget()->objectName()};
    for (int i = 0; i < kWalked; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
      back << QApplication::focusWidget()->objectName();
    }
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(back.join(' ').toStdString(), expected.join(' ').toStdString());
    settle();
    cost.walking = made.count;
    window.reset();
  }
  for (const int count : {2000, 20000}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(costs[count].showing, costs[2000].showing);
    EXPECT_EQ(costs[count].choosing, costs[2000].choosing);
    EXPECT_EQ(costs[count].walking, costs[2000].walking);
    // Twenty identities are about a list's view: it holds every line of them or nearly.
    EXPECT_LE(costs[count].showing, costs[20].showing + 40);
    EXPECT_LE(costs[count].choosing, costs[20].choosing + 40);
    EXPECT_LE(costs[count].walking, costs[20].walking + 40);
  }
}

TEST_F(PostComposerTest, APausedWorldStillTakesFriendsPosts) {
  identities = QJsonArray{QJsonObject{{"id", "g1"}, {"name", "读书会"}, {"kind", "group"}, {"canPost", true}}};
  SessionProbe::worldControl(*session).paused = true;
  ComposeScreen* page = compose();
  auto* publish = find<QPushButton>("post-compose-publish");
  EXPECT_TRUE(find("post-compose-paused")->isVisibleTo(window.get()));
  type(page->editor(), "draft");
  EXPECT_TRUE(publish->isEnabled());
  page->selectScope("public");
  EXPECT_FALSE(publish->isEnabled());
  find<QPushButton>("post-identity-g1")->click();
  EXPECT_FALSE(publish->isEnabled());
  await(page->publish());
  EXPECT_EQ(toastText(), "世界动态暂时关闭，草稿已保留。");
  EXPECT_TRUE(publishBodies().isEmpty());
  EXPECT_EQ(page->editor()->toPlainText(), "draft");

  find<QPushButton>("post-identity-self")->click();
  page->selectScope("friends");
  EXPECT_TRUE(publish->isEnabled());
  await(page->publish());
  ASSERT_EQ(publishBodies().size(), 1);
  EXPECT_EQ(publishBodies().first().value("scope").toString(), "friends");
}

TEST_F(PostComposerTest, A403ReloadsTheIdentitiesAndShowsTheGroupRevoked) {
  identities = QJsonArray{QJsonObject{{"id", "g1"}, {"name", "读书会"}, {"kind", "group"}, {"canPost", true}}};
  ComposeScreen* page = compose();
  type(page->editor(), "draft");
  find<QPushButton>("post-identity-g1")->click();
  publishStatus = 403;
  publishError = "你已不能以该群身份发布";
  identities = QJsonArray{QJsonObject{{"id", "g1"}, {"name", "读书会"}, {"kind", "group"}, {"canPost", false}}};
  const int loads = server.count("GET", "/me/post-identities");
  await(page->publish());
  settle();
  EXPECT_EQ(server.count("GET", "/me/post-identities"), loads + 1);
  EXPECT_EQ(toastText(), "你已不能以该群身份发布");
  EXPECT_TRUE(page->revoked());
  EXPECT_TRUE(find("post-compose-revoked")->isVisibleTo(window.get()));
  EXPECT_EQ(page->editor()->toPlainText(), "draft");
  EXPECT_FALSE(page->publishing());
  EXPECT_TRUE(page->editor()->isEnabled());

  // Refused locally until another identity is chosen.
  dismissToast();
  await(page->publish());
  EXPECT_EQ(toastText(), "这个群已不能以群身份发布，请选择本人或重新加载权限");
  EXPECT_EQ(publishBodies().size(), 1);
  find<QPushButton>("post-identity-self")->click();
  EXPECT_FALSE(page->revoked());
  publishStatus = 200;
  await(page->publish());
  EXPECT_EQ(publishBodies().size(), 2);
}

TEST_F(PostComposerTest, AFailedIdentityLoadKeepsTheDraftAndOffersRetry) {
  server.route("GET", "/me/post-identities", TestResponse::json({{"error", "暂不可用"}}, 500));
  ComposeScreen* page = compose();
  type(page->editor(), "draft");
  auto* failed = find<QLabel>("post-compose-identities-failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text(), "身份加载失败，草稿已保留");
  server.route("GET", "/me/post-identities", [this](const TestRequest&) {
    return TestResponse::json({{"identities", identities}});
  });
  identities = QJsonArray{QJsonObject{{"id", "g1"}, {"name", "读书会"}, {"kind", "group"}, {"canPost", true}}};
  find<QPushButton>("post-compose-identities-retry")->click();
  EXPECT_TRUE(waitUntil([&] { return find<QPushButton>("post-identity-g1") != nullptr; }));
  EXPECT_EQ(page->editor()->toPlainText(), "draft");
  // The own identity publishes all along.
  await(page->publish());
  EXPECT_EQ(publishBodies().size(), 1);
}

TEST_F(PostComposerTest, OnlyTheNewestIdentityReplyCounts) {
  server.route("GET", "/me/post-identities", TestResponse::held());
  ComposeScreen* page = composeAsking();
  ASSERT_TRUE(server.waitForRequest("GET", "/me/post-identities", 1));
  spawn(page->loadIdentities());
  ASSERT_TRUE(server.waitForRequest("GET", "/me/post-identities", 2));
  const QJsonObject stale{
      {"identities", QJsonArray{QJsonObject{{"id", "old"}, {"name", "旧"}, {"kind", "group"}, {"canPost", true}}}}};
  const QJsonObject fresh{
      {"identities", QJsonArray{QJsonObject{{"id", "new"}, {"name", "新"}, {"kind", "group"}, {"canPost", true}}}}};
  // The newer request answers first; the older answer arrives after it.
  ASSERT_TRUE(server.answerHeld("/me/post-identities", TestResponse::json(stale)));
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  settle();
  EXPECT_EQ(find<QPushButton>("post-identity-old"), nullptr);
  ASSERT_TRUE(server.answerHeld("/me/post-identities", TestResponse::json(fresh)));
  EXPECT_TRUE(waitUntil([&] { return find<QPushButton>("post-identity-new") != nullptr; }));
  settle();
  EXPECT_EQ(find<QPushButton>("post-identity-old"), nullptr);
}

TEST_F(PostComposerTest, AnAccountSwitchWipesTheDraftAndSendsNothingMore) {
  ComposeScreen* page = compose();
  type(page->editor(), "draft");
  page->setExcluded({person("b")});
  server.route("POST", "/posts", TestResponse::held());
  spawn(page->publish());
  ASSERT_TRUE(server.waitForRequest("POST", "/posts"));
  const auto oldBackend = session->backend();
  signIn("other");
  session->changed();
  settle();
  EXPECT_TRUE(page->editor()->toPlainText().isEmpty());
  EXPECT_FALSE(page->editor()->isEnabled());
  EXPECT_TRUE(page->excluded().isEmpty());
  EXPECT_FALSE(find<QPushButton>("post-compose-publish")->isEnabled());
  EXPECT_TRUE(find("post-compose-switched")->isVisibleTo(window.get()));
  EXPECT_EQ(find<QLabel>("post-compose-switched")->text(), "账号已切换，请返回后重新发布。");
  // The held post answers for the old account: the page neither reloads the new account nor closes.
  const int reloads = server.count("GET", "/posts");
  ASSERT_TRUE(server.answerHeld("/posts", TestResponse::json({{"post", QJsonObject{{"id", "x"}}}})));
  settle();
  QTest::qWait(50);
  EXPECT_EQ(server.count("GET", "/posts"), reloads);
  EXPECT_EQ(nav->depth(), 2);
  // The post went to the backend captured at open, carrying the old account's token.
  EXPECT_EQ(server.requests().last().path(), QStringLiteral("/posts"));
  await(page->publish());
  EXPECT_EQ(server.count("POST", "/posts"), 1);
  Q_UNUSED(oldBackend);
}

TEST_F(PostComposerTest, LongTextIsClippedWhereItWasInserted) {
  ComposeScreen* page = compose();
  QPlainTextEdit* editor = page->editor();
  // A paste past the limit keeps what fits of the paste.
  editor->insertPlainText(QString(1990, QLatin1Char('a')));
  editor->insertPlainText(QString(20, QLatin1Char('b')));
  EXPECT_EQ(editor->toPlainText(), QString(1990, QLatin1Char('a')) + QString(10, QLatin1Char('b')));
  // Typing in the middle of a full text adds nothing and keeps the text around it.
  QTextCursor cursor = editor->textCursor();
  cursor.setPosition(5);
  editor->setTextCursor(cursor);
  QTest::keyClicks(editor, "zz");
  EXPECT_EQ(editor->toPlainText().size(), 2000);
  EXPECT_FALSE(editor->toPlainText().contains('z'));
  EXPECT_EQ(find<QLabel>("post-compose-counter")->text(), "2000/2000");
  // What is seen as one character counts as one and is never cut in two.
  editor->clear();
  const QString family = QString::fromUtf8("👨‍👩‍👧");
  editor->insertPlainText(QString(1999, QLatin1Char('a')));
  editor->insertPlainText(family + family);
  EXPECT_EQ(editor->toPlainText(), QString(1999, QLatin1Char('a')) + family);
  EXPECT_EQ(visibleLength(family), 1);
}

TEST_F(PostComposerTest, AttachingKeepsThePreviousPhotoOnCancel) {
  ComposeScreen* page = compose();
  pickedPhoto = "img1";
  find<QPushButton>("post-compose-photo")->click();
  EXPECT_TRUE(waitUntil([&] { return page->photoId() == std::optional<QString>("img1"); }));
  settle();
  EXPECT_TRUE(find("post-compose-photo-preview")->isVisibleTo(window.get()));
  pickedPhoto.reset();  // cancelled
  await(page->attach());
  EXPECT_EQ(page->photoId(), std::optional<QString>("img1"));
  find<QPushButton>("post-compose-remove-photo")->click();
  EXPECT_FALSE(page->photoId().has_value());
  EXPECT_FALSE(find("post-compose-photo-preview") && find("post-compose-photo-preview")->isVisibleTo(window.get()));
}

TEST_F(PostComposerTest, TheKeyboardWritesAndPublishes) {
  ComposeScreen* page = compose();
  // The text field has the keyboard when the page opens; Ctrl+Enter publishes.
  ASSERT_TRUE(waitUntil([&] { return page->editor()->hasFocus(); }));
  QTest::keyClicks(page->editor(), "typed");
  QTest::keyClick(page->editor(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return publishBodies().size() == 1; }));
  EXPECT_EQ(publishBodies().first().value("body").toString(), "typed");
  // The controls say what they are.
  for (const char* name : {"post-compose-input", "post-audience-entry"})
    EXPECT_FALSE(find(name) && find(name)->accessibleName().isEmpty()) << name;
}

// The audience chooser opened from the keyboard gives the keyboard back to the entry that opened it when it
// closes, as every page does, instead of to the top of the composer.
TEST_F(PostComposerTest, TheAudienceChooserGivesTheKeyboardBackToItsEntry) {
  ComposeScreen* page = compose();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  auto* entry = find<QWidget>("post-audience-entry");
  ASSERT_NE(entry, nullptr);
  entry->setFocus(Qt::TabFocusReason);
  QTest::keyClick(entry, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 3; }));
  nav->pop();
  ASSERT_TRUE(waitUntil([&] { return nav->top() && nav->top()->isAncestorOf(page); }));
  EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == entry; }))
      << "the keyboard is on "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
}

// Tab walks the page as it is drawn, the identities that arrive after it was made in their place; Shift+Tab
// the other way.
TEST_F(PostComposerTest, TabWalksThePageAsItIsDrawn) {
  ui::installAccessibilityRules();
  identities = QJsonArray{QJsonObject{{"id", "g1"}, {"name", "读书会"}, {"kind", "group"}, {"canPost", true}}};
  ComposeScreen* page = compose();
  expectTabWalksAsDrawn(window.get(), page,
                        "返回 | 发布 | 本人 | 读书会 | 刷新发布账号 | 分享此刻的想法… | 添加图片 | 仅好友可见 | 公开 | "
                        "允许友人转发给自己的 AI | "
                        "不给谁看，未选择 · 仅对本条动态生效");
}
