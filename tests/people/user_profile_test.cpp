// The person page over the loopback server: both reads at once, the relation controls, the identity
// lines, paging, the reloads it makes and those it must not, and blocking.

#include <tuple>

#include "tests/people/people_support.h"
#include "tests/support/retry_notice.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_text.h"
#include "tests/support/visual_tab_order.h"

#include "app/core/base/spawn.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/follow_controls.h"
#include "app/ui/feed/people/following_screen.h"
#include "app/ui/feed/people/user_profile.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"

#include <QScrollArea>
#include <QScrollBar>

using namespace veko;
using namespace veko::test;

namespace {

QString labelText(QWidget* root, const QString& name) {
  auto* label = root ? root->findChild<QLabel*>(name) : nullptr;
  return label ? label->text() : QString();
}

}  // namespace

class UserProfileTest : public PeopleTest {
 protected:
  UserProfileScreen* open(const QString& id, bool postsOnly = false, bool dark = false) {
    auto* page =
        new UserProfileScreen(session.get(), &facts, chatLinks(), QVariantMap{{"id", id}, {"name", id}}, postsOnly);
    return push(page, {1280, 860}, dark);
  }
  bool ready(UserProfileScreen* page) {
    return waitUntil([&] { return !page->loading(); });
  }
  int userReads(const QString& id) const { return server.count("GET", "/users/" + id); }
};

TEST_F(UserProfileTest, BothReadsGoAtOnceAndOnlyTheNewestLoadIsShown) {
  addPerson("x", "none");
  addPosts("x", 2);
  int reads = 0;
  userReply = [&](const QString&) -> std::optional<TestResponse> {
    // The first load waits; the second is answered at once.
    if (++reads == 1) return TestResponse::held();
    return TestResponse::json({{"user", QJsonObject{{"id", "x"}, {"name", "newest"}}}, {"relation", "none"}});
  };
  auto* page = open("x");
  // The posts were asked for while the person was still on its way.
  ASSERT_TRUE(server.waitForRequest("GET", "/posts"));
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  EXPECT_TRUE(page->loading());
  await(page->load());
  EXPECT_EQ(page->person().value("name").toString(), "newest");
  // The older load's answer arrives last and is dropped.
  server.answerHeld("/users/x", TestResponse::json(
                                    {{"user", QJsonObject{{"id", "x"}, {"name", "stale"}}}, {"relation", "accepted"}}));
  QTest::qWait(100);
  settle();
  EXPECT_EQ(page->person().value("name").toString(), "newest");
  EXPECT_EQ(page->relation(), "none");
  EXPECT_EQ(labelText(page, "user-profile-name"), "newest");
}

TEST_F(UserProfileTest, TheRelationDecidesTheControls) {
  struct Case {
    const char* id;
    QString relation;
    bool chip, follow, message, barButtons;
    QString caption;
  };
  const QList<Case> cases = {
      {"me", "self", true, false, false, false, "你的公开和好友动态"},
      {"friend", "accepted", false, true, true, true, "公开动态与对你可见的好友动态"},
      {"asker", "incoming", false, true, false, true, "互相关注成为友人后，可查看对方的友人动态"},
      {"stranger", "none", false, true, false, true, "互相关注成为友人后，可查看对方的友人动态"},
      {"odd", "something-new", false, true, false, true, "互相关注成为友人后，可查看对方的友人动态"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    addPerson(c.id, c.relation);
    auto* page = open(c.id);
    ASSERT_TRUE(ready(page));
    settle();
    EXPECT_EQ(page->findChild<QLabel*>("user-profile-self") != nullptr, c.chip);
    EXPECT_EQ(page->findChild<FollowButton*>("user-profile-follow") != nullptr, c.follow);
    EXPECT_EQ(page->findChild<QPushButton*>("user-profile-message") != nullptr, c.message);
    EXPECT_EQ(page->findChild<QToolButton*>("user-profile-block") != nullptr, c.barButtons);
    EXPECT_EQ(page->findChild<QToolButton*>("user-profile-report") != nullptr, c.barButtons);
    EXPECT_EQ(labelText(page, "user-profile-caption"), c.caption);
    EXPECT_EQ(labelText(page, "user-profile-count-following"),
              "<b>3</b> <span style=\"color:" + ui::VekoPalette::of(page).mutedText().name() + "\">关注</span>");
    if (c.barButtons) {
      // Icon-only buttons say what they do; the report form is not linked here, so it waits disabled.
      EXPECT_EQ(page->findChild<QToolButton*>("user-profile-block")->accessibleName(), "拉黑用户");
      EXPECT_FALSE(page->findChild<QToolButton*>("user-profile-report")->isEnabled());
    }
    if (QString(c.id) == "friend") picture("user-profile-friend");
  }
}

// The counts' words in both languages: in English the following count read "3 Follow", the follow
// button's verb, and the Chinese stays as it was.
TEST_F(UserProfileTest, TheCountsReadAsCountsInBothLanguages) {
  addPerson("x", "none");
  const struct {
    const char* language;
    QString following, followers;
  } cases[] = {{"zh", "关注", "粉丝"}, {"en", "Following", "Followers"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    setCurrentLanguage(QString::fromLatin1(c.language));
    auto* page = open("x");
    ASSERT_TRUE(ready(page));
    settle();
    const QString muted = ui::VekoPalette::of(page).mutedText().name();
    for (const auto& [name, count, word] : {std::tuple{"user-profile-count-following", 3, c.following},
                                            std::tuple{"user-profile-count-followers", 12, c.followers}}) {
      auto* label = page->findChild<QLabel*>(name);
      ASSERT_NE(label, nullptr) << name;
      EXPECT_EQ(label->text(),
                QStringLiteral("<b>%1</b> <span style=\"color:%2\">%3</span>").arg(count).arg(muted, word));
      EXPECT_EQ(label->accessibleName(), QString::number(count) + " " + word);
    }
  }
}

TEST_F(UserProfileTest, TheIdentityLinesShowWhatThePersonHas) {
  struct Case {
    const char* id;
    QJsonObject extra;
    QString number;
    QString joined;  // empty: no line
    QString status;  // empty: no line
  };
  const QList<Case> cases = {
      {"plain", {}, "VEKO · —", "", ""},
      // The month as the server wrote it, though it is already April in UTC.
      {"late",
       {{"accountNumber", "10086"}, {"joinedAt", "2024-03-31T23:30:00-05:00"}, {"statusText", "在路上"}},
       "VEKO · 10086",
       "2024年3月加入",
       "在路上"},
      {"garbled", {{"joinedAt", "last spring"}, {"statusText", ""}}, "VEKO · —", "", ""},
      {"typed", {{"joinedAt", 1700000000}, {"statusText", 5}}, "VEKO · —", "", ""},
      {"markup", {{"statusText", "<b>bold</b>"}}, "VEKO · —", "", "<b>bold</b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    addPerson(c.id, "none", c.extra);
    auto* page = open(c.id);
    ASSERT_TRUE(ready(page));
    settle();
    EXPECT_EQ(labelText(page, "user-profile-number"), c.number);
    EXPECT_EQ(labelText(page, "user-profile-joined"), c.joined);
    EXPECT_EQ(labelText(page, "user-profile-status"), c.status);
    if (auto* status = page->findChild<QLabel*>("user-profile-status")) {
      EXPECT_EQ(status->textFormat(), Qt::PlainText);
    }
  }
}

TEST_F(UserProfileTest, ThePostsCircleHasNoCardButPostsAndPaging) {
  addPerson("x", "accepted", {{"name", "小林"}});
  addPosts("x", 25);
  auto* page = open("x", /*postsOnly=*/true);
  ASSERT_TRUE(ready(page));
  settle();
  EXPECT_EQ(labelText(page, "look-app-bar-title"), isolatedName("小林") + "的动态圈");
  EXPECT_EQ(page->findChild<QWidget*>("user-profile-card"), nullptr);
  EXPECT_EQ(page->list()->keys().first(), UserProfileScreen::kHeadingKey);
  EXPECT_EQ(page->posts().size(), 20);
  EXPECT_TRUE(page->list()->keys().contains(UserProfileScreen::kMoreKey));
}

// The person's name and words are theirs: never markup, and a direction override in the name turns
// nothing of the program's own words after it.
TEST_F(UserProfileTest, ANameIsShownAsWrittenAndSetApart) {
  const QString hostile = "<img src=\"file:///etc/hosts\">Eve\u202E";
  addPerson("x", "accepted", {{"name", hostile}, {"bio", hostile}, {"status", hostile}});
  addPosts("x", 2);
  for (const bool postsOnly : {true, false}) {
    SCOPED_TRACE(postsOnly);
    auto* page = open("x", postsOnly);
    ASSERT_TRUE(ready(page));
    settle();
    EXPECT_EQ(markupLeaks(page, "<img"), QStringList{});
    if (postsOnly) {
      const QString title = labelText(page, "look-app-bar-title");
      EXPECT_EQ(title, isolatedName(hostile) + "的动态圈");
      EXPECT_TRUE(inReadingOrder(title, "的动态圈"));
    }
  }
}

TEST_F(UserProfileTest, ScrollingNearTheEndPagesOnceAndDropsRepeatedPosts) {
  addPerson("a b/c", "none");
  addPosts("a b/c", 30);
  repeatOnNextPage = 2;
  auto* page = open("a b/c", false);
  ASSERT_TRUE(ready(page));
  settle();
  // The id travels as one query value and one path segment.
  QStringList targets;
  for (const TestRequest& r : server.requests()) targets << QString::fromLatin1(r.target);
  EXPECT_TRUE(targets.contains("/users/a%20b%2Fc")) << targets.join(' ').toStdString();
  EXPECT_TRUE(queries("/posts").contains("authorId=a+b%2Fc")) << queries("/posts").join(" ").toStdString();
  QScrollBar* bar = page->list()->verticalScrollBar();
  for (int i = 0; i < 5 && page->posts().size() < 30; ++i) {
    bar->setValue(bar->maximum());
    settle();
    waitUntil([&] { return !page->loadingMore(); }, 2000);
  }
  ASSERT_EQ(page->posts().size(), 30);
  QStringList ids;
  for (const QJsonObject& post : page->posts()) ids << post.value("id").toString();
  EXPECT_EQ(ids.removeDuplicates(), 0);
  EXPECT_FALSE(page->hasMore());
  int older = 0;
  for (const QString& q : queries("/posts"))
    if (q.startsWith("authorId=a+b%2Fc&before=")) ++older;
  EXPECT_EQ(older, 1);
  EXPECT_TRUE(queries("/posts").contains("authorId=a+b%2Fc&before=p20"));
}

TEST_F(UserProfileTest, AnUnfollowElsewhereReloadsButAMessageDoesNot) {
  addPerson("x", "accepted");
  friendRows = {QJsonObject{{"id", "x"}, {"name", "x"}}};
  followingRows = friendRows;
  followerRows = friendRows;
  reload();
  auto* page = open("x");
  ASSERT_TRUE(ready(page));
  EXPECT_EQ(userReads("x"), 1);
  // A notification that leaves the relation alone (a new chat message, say).
  SessionProbe::chats(*session) = {QJsonObject{{"id", "c1"}}};
  emit session->changed();
  settle();
  EXPECT_EQ(userReads("x"), 1);
  // Unfollowed from another screen: the session's lists change.
  friendRows = {};
  followingRows = {};
  reload();
  EXPECT_TRUE(waitUntil([&] { return userReads("x") == 2; }));
  // Signed out, nothing reloads.
  SessionProbe::user(*session).reset();
  SessionProbe::followers(*session).clear();
  emit session->changed();
  settle();
  EXPECT_EQ(userReads("x"), 2);
}

TEST_F(UserProfileTest, ACardChangeReloadsWithoutTheIndicator) {
  addPerson("x", "none");
  addPosts("x", 1);
  feed.world = authored["x"];
  auto* page = open("x");
  ASSERT_TRUE(ready(page));
  settle();
  PostCard* card = page->card("p01");
  ASSERT_NE(card, nullptr);
  bool indicator = false;
  QObject::connect(session.get(), &Session::changed, page, [&] { indicator = indicator || page->loading(); });
  card->actionBar()->button("like")->click();
  ASSERT_TRUE(waitUntil([&] { return userReads("x") == 2; }));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_FALSE(indicator);
  EXPECT_TRUE(page->list()->keys().contains("p01"));
  // The card stayed and took the new record.
  EXPECT_EQ(page->card("p01"), card);
}

// The card changes in place: a quiet reload (a post of theirs changed) and one with new counts leave the
// relation controls the same widgets, and the one that has the keyboard keeps it.
TEST_F(UserProfileTest, AReloadKeepsTheKeyboardOnTheSameControlOfTheCard) {
  addPerson("x", "accepted");
  int followers = 12;
  userReply = [&](const QString& id) -> std::optional<TestResponse> {
    return TestResponse::json({{"user", people.value(id)},
                               {"relation", "accepted"},
                               {"counts", QJsonObject{{"following", 3}, {"followers", followers}}}});
  };
  auto* page = open("x");
  ASSERT_TRUE(ready(page));
  settle();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  for (const char* name : {"user-profile-follow", "user-profile-message"}) {
    const QPointer<QWidget> control = page->findChild<QWidget*>(name);
    ASSERT_TRUE(control) << name;
    control->setFocus(Qt::TabFocusReason);
    for (const bool newCounts : {false, true}) {
      if (newCounts) ++followers;
      await(page->load(false));
      settle();
      ASSERT_TRUE(control) << name << " " << newCounts;
      EXPECT_EQ(QApplication::focusWidget(), control.data()) << name << " " << newCounts;
      EXPECT_TRUE(labelText(page, "user-profile-count-followers").startsWith(QString("<b>%1</b>").arg(followers)));
    }
  }
}

// Tab walks a friend's page as it is drawn: the bar from left to right, the card's controls, then each post
// card; Shift+Tab the other way.
TEST_F(UserProfileTest, TabWalksThePageAsItIsDrawn) {
  ui::installAccessibilityRules();
  links.openPostDetail = [](QWidget*, QVariantMap, bool) -> QCoro::Task<void> { co_return; };
  links.forwardPost = [](QWidget*, QVariantMap) -> QCoro::Task<void> { co_return; };
  links.openReport = [](QWidget*, QString, QString) -> QCoro::Task<void> { co_return; };
  addPerson("x", "accepted");
  addPosts("x", 2);
  auto* page = open("x");
  ASSERT_TRUE(ready(page));
  settle();
  expectTabWalksAsDrawn(
      window.get(), page,
      "返回 | 举报用户 | 拉黑用户 | 关注 | 发消息 | x的动态 | 动态选项 | 回复，0 | 点赞，0 | 收藏动态 | 转发动态 "
      "| x的动态 | "
      "动态选项 | 回复，0 | 点赞，0 | 收藏动态 | 转发动态");
}

TEST_F(UserProfileTest, AFailedLoadShowsTheErrorAndRetries) {
  addPerson("x", "none");
  userReply = [](const QString&) -> std::optional<TestResponse> {
    return TestResponse::json({{"error", "服务暂时不可用"}}, 503);
  };
  HeardAlerts alerts;
  auto* page = open("x");
  ASSERT_TRUE(ready(page));
  settle();
  ASSERT_TRUE(page->error().has_value());
  EXPECT_EQ(*page->error(), "服务暂时不可用");
  EXPECT_EQ(retryNoticeFaults(alerts, page->findChild<QPushButton*>("people-retry"), "服务暂时不可用"), "");
  EXPECT_EQ(page->findChild<FollowButton*>("user-profile-follow"), nullptr);
  EXPECT_NE(page->findChild<QWidget*>("user-profile-card"), nullptr);
  picture("user-profile-error");
  userReply = nullptr;
  page->findChild<QPushButton*>("people-retry")->click();
  EXPECT_TRUE(waitUntil([&] { return !page->error() && !page->loading(); }));
}

TEST_F(UserProfileTest, BlockingAsksThenClosesThePageWithAToast) {
  addPerson("x", "none");
  auto* page = open("x");
  ASSERT_TRUE(ready(page));
  QPointer<UserProfileScreen> alive(page);
  page->findChild<QToolButton*>("user-profile-block")->click();
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  picture("user-profile-block-confirm");
  dialogButton("确认")->click();
  ASSERT_TRUE(waitUntil([&] { return alive.isNull() || !nav->isAncestorOf(alive); }));
  EXPECT_EQ(server.count("POST", "/blocks"), 1);
  EXPECT_EQ(server.last("POST", "/blocks")->json().value("userId").toString(), "x");
  EXPECT_EQ(toastText(), "已拉黑，可在黑名单管理中解除");
}

TEST_F(UserProfileTest, AFailedBlockStaysWithAToast) {
  addPerson("x", "none");
  server.route("POST", "/blocks", TestResponse::json({{"error", "拉黑失败"}}, 500));
  auto* page = open("x");
  ASSERT_TRUE(ready(page));
  page->findChild<QToolButton*>("user-profile-block")->click();
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  dialogButton("确认")->click();
  ASSERT_TRUE(waitUntil([&] { return toastText() == "拉黑失败"; }));
  EXPECT_FALSE(page->busy());
  EXPECT_TRUE(page->findChild<QToolButton*>("user-profile-block")->isEnabled());
}

// An empty state fills the page's width: held at its own preferred width, the empty state of one's own
// posts stood in a narrow column with a scroll bar of its own (met in English, dark).
TEST_F(UserProfileTest, TheEmptyStatesOfTheMePagesFillThePageWidth) {
  addPerson("me", "self");
  reload();
  setCurrentLanguage(QStringLiteral("en"));
  const struct {
    const char* empty;
    std::function<QWidget*()> page;
  } cases[] = {
      {"user-profile-empty",
       [&] {
         return new UserProfileScreen(session.get(), &facts, chatLinks(), QVariantMap{{"id", "me"}, {"name", "me"}},
                                      /*postsOnly=*/true);
       }},
      {"following-empty", [&] { return new FollowingScreen(session.get(), &facts, chatLinks(), false); }},
      {"following-empty", [&] { return new FollowingScreen(session.get(), &facts, chatLinks(), true); }},
  };
  for (const auto& c : cases) {
    for (const QSize size : {QSize(1280, 860), QSize(900, 600)}) {
      SCOPED_TRACE(std::string(c.empty) + " at " + std::to_string(size.width()));
      QWidget* page = push(c.page(), size, /*dark=*/true);
      QWidget* empty = nullptr;
      ASSERT_TRUE(waitUntil([&] {
        empty = page->findChild<QWidget*>(c.empty);
        return empty && empty->isVisible();
      }));
      settle();
      auto* list = page->findChild<ui::LazyList*>();
      ASSERT_TRUE(list);
      EXPECT_EQ(empty->width(), list->viewport()->width());
      auto* scroll = empty->findChild<QScrollArea*>();
      ASSERT_TRUE(scroll);
      EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
      EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    }
  }
}

TEST_F(UserProfileTest, PicturesLightAndDark) {
  addPerson("x", "accepted",
            {{"accountNumber", "10086"}, {"joinedAt", "2024-03-01T08:00:00Z"}, {"statusText", "周末去爬山"}});
  addPosts("x", 3);
  for (bool dark : {false, true}) {
    auto* page = open("x", false, dark);
    ASSERT_TRUE(ready(page));
    settle();
    picture(dark ? "user-profile-dark" : "user-profile-light");
  }
  setCurrentLanguage(QStringLiteral("en"));
  auto* page = open("x");
  ASSERT_TRUE(ready(page));
  settle();
  EXPECT_EQ(labelText(page, "look-app-bar-title"), "Profile page");
  picture("user-profile-en");
}

// What one account asked for never lands on the page once another is signed in: a next page or a reload
// answered after the switch is dropped, and the page loads again for the account now signed in, whose
// relation it shows.
TEST_F(UserProfileTest, AnswersAskedBeforeAnAccountSwitchAreDroppedAndThePageReloads) {
  addPerson("x", "accepted");
  addPosts("x", 25);
  struct Case {
    const char* name;
    QString heldPath;
    std::function<void(UserProfileScreen*)> ask;
    TestResponse late;
  };
  bool holdPage = false, holdPerson = false;
  postsReply = [&](const QUrlQuery& query) -> std::optional<TestResponse> {
    if (holdPage && query.hasQueryItem("before")) return TestResponse::held();
    return std::nullopt;
  };
  userReply = [&](const QString&) -> std::optional<TestResponse> {
    if (!std::exchange(holdPerson, false)) return std::nullopt;
    return TestResponse::held();
  };
  const QJsonObject stalePost{{"id", "stale"}, {"body", "asked by the other account"}};
  const QList<Case> cases{
      {"a next page", "/posts",
       [&](UserProfileScreen* page) {
         holdPage = true;
         spawn(page->loadMore());
       },
       TestResponse::json({{"posts", QJsonArray{stalePost}}, {"hasMore", false}})},
      {"a reload", "/users/x",
       [&](UserProfileScreen* page) {
         holdPerson = true;
         spawn(page->load(false));
       },
       TestResponse::json({{"user", QJsonObject{{"id", "x"}, {"name", "stale"}}}, {"relation", "accepted"}})},
  };
  int switches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn("me");
    emit session->changed();
    relations.insert("x", "accepted");
    auto* page = open("x");
    ASSERT_TRUE(ready(page));
    settle();
    ASSERT_EQ(page->relation(), "accepted");
    c.ask(page);
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
    holdPage = false;
    const int reads = userReads("x");
    relations.insert("x", "none");
    signIn(QStringLiteral("other-%1").arg(++switches));
    emit session->changed();
    // The page asks again for the account now signed in.
    ASSERT_TRUE(waitUntil([&] { return userReads("x") > reads && !page->loading(); }));
    ASSERT_TRUE(server.answerHeld(c.heldPath, c.late));
    QTest::qWait(100);
    settle();
    EXPECT_EQ(page->relation(), "none");
    EXPECT_EQ(page->person().value("name").toString(), "x");
    EXPECT_FALSE(postIds(page->posts()).contains("stale"));
  }
}

// Shows that the page's own rows are keyed where a post's id reaches them: a post whose id is "\u0001heading"
// or "\u0001more" (any JSON string is an id the server may give) is shown nowhere, or takes the place of the
// paging row, so the later posts cannot be asked for. Every post and every row of the page stands once.
TEST_F(UserProfileTest, APostsIdNeverTakesThePlaceOfThePagesOwnRows) {
  addPerson("x", "accepted");
  addPosts("x", 25);
  authored["x"][0].insert("id", UserProfileScreen::kHeadingKey);
  authored["x"][1].insert("id", UserProfileScreen::kMoreKey);
  auto* page = open("x");
  ASSERT_TRUE(ready(page));
  settle();
  ASSERT_EQ(page->posts().size(), 20);
  // The card, the heading, twenty posts and the paging row.
  EXPECT_EQ(page->list()->keys().size(), 23);
  EXPECT_EQ(page->list()->keys().last(), UserProfileScreen::kMoreKey);
}
