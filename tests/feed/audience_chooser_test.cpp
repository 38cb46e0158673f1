// The audience chooser over the loopback server: who is offered in which order, when the server is
// searched, the limit of the choice, and what it hands back to the composer.

#include "tests/feed/publish_support.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QPointer>
#include <QTest>

#include "app/ui/helpers.h"
#include "app/ui/kit/lazy_list.h"

using namespace veko;
using namespace veko::test;

class AudienceTest : public PublishTest {
 protected:
  AudienceTest() {
    server.route("GET", "/users", [this](const TestRequest&) { return TestResponse::json({{"users", found}}); });
  }
  PostAudienceScreen* chooser(QList<QJsonObject> chosen = {}) {
    return push(new PostAudienceScreen(session.get(), &facts, std::move(chosen)));
  }
  int searches() const { return server.count("GET", "/users"); }
  QJsonArray found;
};

TEST_F(AudienceTest, ChosenFirstThenFriendsFollowedFollowersAndFound) {
  SessionProbe::friends(*session) = {person("f1", "Fay"), person("both", "Old name")};
  SessionProbe::following(*session) = {person("g1", "Gus"), person("me", "me")};
  SessionProbe::followers(*session) = {person("both", "New name"), person("h1", "Hal", "9001")};
  PostAudienceScreen* page = chooser({person("h1", "Hal", "9001"), person("x", "Xia")});
  // The chosen lead in their order; a person listed twice keeps the first place and the later record;
  // the signed-in account is never offered.
  EXPECT_EQ(page->candidateIds(), QStringList({"h1", "x", "f1", "both", "g1"}));
  EXPECT_EQ(page->findChild<QWidget*>("exclude-both")->findChild<QLabel*>("exclude-name")->text(), "New name");
  auto* box = page->findChild<QWidget*>("exclude-h1")->findChild<QCheckBox*>();
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(box->accessibleName(), "Hal");
  EXPECT_EQ(page->findChild<QPushButton*>("post-audience-confirm")->text(), "确定 (2)");
  EXPECT_EQ(page->findChild<QLabel*>("post-audience-count")->text(), "已选 2 人");
  // One character filters the local lists by name (any case) or account number, and asks nothing.
  page->searchField()->setText("h");
  clock.advance(std::chrono::milliseconds(1000));
  settle();
  EXPECT_EQ(page->candidateIds(), QStringList({"h1"}));
  page->searchField()->setText("9");
  EXPECT_EQ(page->candidateIds(), QStringList({"h1"}));
  EXPECT_EQ(searches(), 0);
}

// People chose their own names: a row of the chooser shows one bounded and as plain text, and the
// composer's line of who is left out sets each apart, so an override in one never turns the names after
// it.
TEST_F(AudienceTest, NamesAreBoundedPlainAndSetApart) {
  for (const auto& [what, hostile] : hostileNames()) {
    SCOPED_TRACE(what);
    const QList<QJsonObject> chosen{person("h", hostile), person("b", "Bob Lee")};
    PostAudienceScreen* page = chooser(chosen);
    auto* name = page->findChild<QWidget*>("exclude-h")->findChild<QLabel*>("exclude-name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), shownName(hostile));
    EXPECT_EQ(markupLeaks(page, "<img"), QStringList{});
    ComposeScreen* composer = compose();
    composer->setExcluded(chosen);
    const QString line = composer->findChild<QLabel*>("post-audience-entry-subtitle")->text();
    EXPECT_EQ(line, "2 人 · " + isolatedName(hostile) + "、" + isolatedName("Bob Lee"));
    EXPECT_TRUE(inReadingOrder(line, "Bob Lee")) << line.toStdString();
    EXPECT_EQ(markupLeaks(composer, "<img"), QStringList{});
  }
}

// Ticking a box from the keyboard and narrowing the list set the rows standing: the box that has the
// keyboard is the same widget, still holding it.
TEST_F(AudienceTest, TickingAndFilteringKeepTheKeyboardOnTheSameBox) {
  SessionProbe::friends(*session) = {person("f1", "Fay"), person("f2", "Finn")};
  PostAudienceScreen* page = chooser();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  const QPointer<QCheckBox> box = page->findChild<QWidget*>("exclude-f1")->findChild<QCheckBox*>();
  ASSERT_TRUE(box);
  box->setFocus(Qt::TabFocusReason);
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"ticked", [&] { QTest::keyClick(box, Qt::Key_Space); }},
      {"filtered", [&] { page->searchField()->setText("fa"); }},
  };
  for (const auto& [what, change] : changes) {
    box->setFocus(Qt::TabFocusReason);
    change();
    clock.advance(std::chrono::milliseconds(1000));
    settle();
    ASSERT_TRUE(box) << what;
    EXPECT_TRUE(box->isChecked()) << what;
    EXPECT_EQ(QApplication::focusWidget(), box.data()) << what;
  }
  EXPECT_EQ(page->candidateIds(), QStringList({"f1"}));
}

TEST_F(AudienceTest, TwoCharactersAskTheServerAfterAPause) {
  found = QJsonArray{person("s1", "Sam"), person("me", "me")};
  PostAudienceScreen* page = chooser();
  page->searchField()->setText("s");
  page->searchField()->setText("sa");
  clock.advance(std::chrono::milliseconds(299));
  settle();
  EXPECT_EQ(searches(), 0);
  page->searchField()->setText("sam");  // typing on starts the pause again
  clock.advance(std::chrono::milliseconds(299));
  settle();
  EXPECT_EQ(searches(), 0);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(server.waitForRequest("GET", "/users"));
  EXPECT_EQ(server.last("GET", "/users")->query(), "search=sam");
  ASSERT_TRUE(waitUntil([&] { return page->candidateIds() == QStringList({"s1"}); }));
  EXPECT_FALSE(page->findChild<QProgressBar*>()->isVisibleTo(window.get()));
  // A failed search says so above the list; the next edit clears it.
  server.route("GET", "/users", TestResponse::json({{"error", "搜索暂不可用"}}, 500));
  page->searchField()->setText("sa m");
  clock.advance(std::chrono::milliseconds(300));
  auto* error = page->findChild<QLabel*>("post-audience-error");
  ASSERT_TRUE(waitUntil([&] { return error->isVisibleTo(window.get()); }));
  EXPECT_EQ(error->text(), "搜索暂不可用");
  EXPECT_EQ(server.last("GET", "/users")->query(), "search=sa%20m");
  page->searchField()->setText("x");
  EXPECT_FALSE(error->isVisibleTo(window.get()));
}

TEST_F(AudienceTest, TheTwoHundredAndFirstIsRefused) {
  QList<QJsonObject> chosen;
  for (int i = 0; i < PostAudienceScreen::kMaxChoice; ++i) chosen.append(person(QStringLiteral("p%1").arg(i)));
  SessionProbe::friends(*session) = {person("extra")};
  PostAudienceScreen* page = chooser(chosen);
  page->select(person("extra"), true);
  EXPECT_EQ(page->chosen().size(), 200);
  EXPECT_EQ(toastText(), "每条动态最多选择200人");
  // Unticking is always possible, and then there is room again.
  page->select(person("p0"), false);
  page->select(person("extra"), true);
  EXPECT_EQ(page->chosen().size(), 200);
  EXPECT_EQ(page->chosen().last().value("id").toString(), "extra");
}

TEST_F(AudienceTest, TheComposerTakesAConfirmedChoiceAndKeepsItsOwnOnBack) {
  SessionProbe::friends(*session) = {person("a", "Ann"), person("b", "Bo")};
  ComposeScreen* page = compose();
  page->setExcluded({person("a", "Ann")});
  // Back: nothing comes back, the earlier choice stays.
  spawn(page->chooseAudience());
  PostAudienceScreen* audience = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (audience = window->findChild<PostAudienceScreen*>()) != nullptr; }));
  audience->select(person("b", "Bo"), true);
  nav->maybePop();
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 2; }));
  settle();
  EXPECT_EQ(page->excluded().size(), 1);
  // Confirmed: the choice in its order.
  find<OptionRow>("post-audience-entry")->tap();
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 3; }));
  settle();
  audience = qobject_cast<PostAudienceScreen*>(nav->top());
  ASSERT_NE(audience, nullptr);
  audience->findChild<QWidget*>("exclude-b")->findChild<QCheckBox*>()->click();
  settle();
  ASSERT_EQ(audience->chosen().size(), 2);
  audience->findChild<QPushButton*>("post-audience-confirm")->click();
  ASSERT_TRUE(waitUntil([&] { return page->excluded().size() == 2; }));
  EXPECT_EQ(page->excluded()[1].value("id").toString(), "b");
  EXPECT_EQ(find<QLabel>("post-audience-entry-subtitle")->text(),
            "2 人 · " + isolatedName("Ann") + "、" + isolatedName("Bo"));
}

TEST_F(AudienceTest, AnotherAccountEmptiesTheChoice) {
  SessionProbe::friends(*session) = {person("a")};
  PostAudienceScreen* page = chooser({person("a")});
  page->searchField()->setText("ab");
  signIn("other");
  emit session->changed();
  settle();
  clock.advance(std::chrono::milliseconds(400));
  settle();
  EXPECT_EQ(searches(), 0);
  EXPECT_TRUE(page->chosen().isEmpty());
  EXPECT_TRUE(page->candidateIds().isEmpty());
  EXPECT_EQ(page->findChild<QLabel*>("post-audience-empty")->text(), "请返回发布页");
  EXPECT_EQ(page->findChild<QLabel*>("post-audience-error")->text(), "账号已切换，请返回后重新选择。");
  EXPECT_FALSE(page->findChild<QPushButton*>("post-audience-confirm")->isEnabled());
  EXPECT_FALSE(page->searchField()->isEnabled());
}

// The chooser costs the rows in view, whatever the number of friends, people followed, followers and
// found: two thousand of each make about the rows twenty make, and a change of the session while it is
// open (a message, a presence line) remakes none of them.
TEST_F(AudienceTest, ThePageMakesTheRowsInView) {
  auto many = [](const QString& prefix, int count) {
    QList<QJsonObject> list;
    for (int i = 0; i < count; ++i) list.append(person(prefix + QString::number(i), QStringLiteral("P %1").arg(i)));
    return list;
  };
  std::map<int, qsizetype> made;
  for (const int count : {20, 2000}) {
    SCOPED_TRACE(count);
    SessionProbe::friends(*session) = many("f", count);
    SessionProbe::following(*session) = many("g", count);
    SessionProbe::followers(*session) = many("h", count);
    PostAudienceScreen* page = chooser();
    settle();
    EXPECT_EQ(page->candidateIds().size(), 3 * count);
    const QList<QCheckBox*> boxes = page->findChildren<QCheckBox*>("exclude-box");
    ASSERT_FALSE(boxes.isEmpty());
    for (int i = 0; i < 5; ++i) emit session->changed();
    settle();
    EXPECT_EQ(page->findChildren<QCheckBox*>("exclude-box"), boxes);
    made[count] = boxes.size();
    nav->maybePop();
    settle();
  }
  EXPECT_LT(made[2000], 3 * made[20]) << made[20] << " rows for 60 people, " << made[2000] << " for 6,000";
}

// A tick, the search and a change of the lists go over the rows made to set their boxes, not over every person
// offered: 20,000 friends ask the list for about the rows 20 do.
TEST_F(AudienceTest, AChangeSetsTheRowsMadeAlone) {
  for (const int count : {20, 2000, 20000}) {
    SCOPED_TRACE(count);
    QList<QJsonObject> friends;
    for (int i = 0; i < count; ++i) friends.append(person("f" + QString::number(i), QStringLiteral("P %1").arg(i)));
    SessionProbe::friends(*session) = friends;
    PostAudienceScreen* page = chooser();
    settle();
    auto* list = page->findChild<ui::LazyList*>();
    ASSERT_NE(list, nullptr);
    const qint64 asked = list->rowsAskedFor();
    auto* box = page->findChild<QWidget*>("exclude-f0")->findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    box->click();
    settle();
    EXPECT_TRUE(page->findChild<QWidget*>("exclude-f0")->findChild<QCheckBox*>()->isChecked());
    page->searchField()->setText("P");
    settle();
    page->searchField()->clear();
    settle();
    EXPECT_LE(list->rowsAskedFor() - asked, 3 * (qint64(list->builtCount()) + 4));
    nav->maybePop();
    settle();
  }
}
