// World search over the loaded posts: the matching rule, the debounce on the session's clock, submit,
// blanks, the feed loading more, an account switch, and opening from a covered route.

#include "tests/people/people_support.h"

#include <QLineEdit>
#include <QProgressBar>

#include "app/core/feed/post_search.h"
#include "app/ui/feed/people/world_search.h"

using namespace veko;
using namespace veko::test;

namespace {

// The author's id doubles as the name, so a query can match a post by its author through the same
// string. Scope is public unless given.
QJsonObject post(const QString& id, const QString& body, const QString& author, const QString& scope = "public") {
  return {{"id", id}, {"body", body}, {"scope", scope}, {"author", QJsonObject{{"id", author}, {"name", author}}}};
}

}  // namespace

TEST(SearchLoadedWorldPosts, MatchesPublicBodiesOrAuthorsIgnoringCase) {
  // Posts 1 and 2 both contain "sunset" and differ in scope, so the first query shows the scope
  // filter. Posts 5 and 6 have no author, 5 has no body either, and 6 has a number for a body:
  // records with missing or oddly typed fields must be passed over or matched without failing.
  const QList<QJsonObject> posts = {
      post("1", "Sunset by the river", "lin"), post("2", "sunset again", "mia", "friends"),
      post("3", "morning", "Sunny"),           post("4", "", "x"),
      {{"id", "5"}, {"scope", "public"}},      {{"id", "6"}, {"scope", "public"}, {"body", 2026}}};
  // The ids are compared as a list, so their order counts as well as which posts are found.
  struct Case {
    QString query;
    QStringList ids;
  };
  const QList<Case> cases = {
      {"SUNSET", {"1"}},       // friends posts never, whatever they say
      {"  sun ", {"1", "3"}},  // author names too, in the list's order
      {"   ", {}},             // blanks search nothing
      {"20", {"6"}},           // a number body matches as written
      {"nobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.toStdString());
    QStringList ids;
    for (const QJsonObject& found : searchLoadedWorldPosts(posts, c.query)) ids << found.value("id").toString();
    EXPECT_EQ(ids, c.ids);
  }
}

class WorldSearchTest : public PeopleTest {
 protected:
  // The feed is filled before a test opens its page. p2 holds the same word as p1 but is for
  // friends, so a search for 日落 must give p1 alone; p3 can be found by "sunny" only through its
  // author.
  WorldSearchTest() {
    feed.world = {post("p1", "河边的日落", "lin"), post("p2", "日落之后", "mia", "friends"),
                  post("p3", "早安", "Sunny")};
    reload();
  }
  WorldSearchScreen* open(bool dark = false) {
    return push(new WorldSearchScreen(session.get(), &facts, links), {1280, 860}, dark);
  }
  // Replaces the whole text in one step and leaves the clock where it is, so a delayed search is
  // still waiting when this returns.
  void type(WorldSearchScreen* page, const QString& text) {
    page->field()->setText(text);
    settle();
  }
  // Moves the test's clock instead of sleeping, then lets the work that came due finish.
  void advance(int ms) {
    clock.advance(std::chrono::milliseconds(ms));
    settle();
  }
  static QStringList ids(WorldSearchScreen* page) {
    QStringList out;
    for (const QJsonObject& found : page->results()) out << found.value("id").toString();
    return out;
  }
};

TEST_F(WorldSearchTest, ResultsComeTwoHundredMillisecondsAfterTheLastKey) {
  auto* page = open();
  EXPECT_TRUE(page->field()->hasFocus());
  EXPECT_EQ(page->state(), "idle");
  type(page, "日");
  // The bar at once, the results only after the pause.
  EXPECT_TRUE(page->findChild<QProgressBar*>("world-search-progress")->isVisible());
  EXPECT_EQ(page->state(), "searching");
  advance(150);
  type(page, "日落");
  // 300 ms have now passed since the first key but only 150 since the second. Still searching here
  // means the second key restarted the wait; the next 50 ms complete its 200.
  advance(150);
  EXPECT_EQ(page->state(), "searching");
  advance(50);
  EXPECT_EQ(page->state(), "results");
  EXPECT_EQ(ids(page), QStringList{"p1"});
  EXPECT_EQ(page->findChild<QLabel*>("world-search-count")->text(), "1 条动态");
  EXPECT_FALSE(page->findChild<QProgressBar*>("world-search-progress")->isVisible());
  picture("world-search-results");
  // Moving the cursor starts nothing.
  page->field()->setCursorPosition(0);
  settle();
  EXPECT_EQ(page->state(), "results");
  // The state alone could hide a newly started wait, so the clock must have nothing scheduled
  // either.
  EXPECT_EQ(clock.pending(), 0);
}

TEST_F(WorldSearchTest, EnterSearchesAtOnceAndBlanksStayIdle) {
  auto* page = open();
  // The clock is not advanced before Return, so the result below can come only from the key press.
  type(page, "sunny");
  QTest::keyClick(page->field(), Qt::Key_Return);
  settle();
  EXPECT_EQ(ids(page), QStringList{"p3"});
  // The keyboard stays in the field to search again: letting it go left it nowhere.
  EXPECT_TRUE(page->field()->hasFocus());
  // Blank text drops the earlier result with no wait, whereas a query without matches ends as
  // "empty" after the full delay.
  type(page, "   ");
  EXPECT_EQ(page->state(), "idle");
  EXPECT_FALSE(page->findChild<QProgressBar*>("world-search-progress")->isVisible());
  EXPECT_EQ(page->findChild<QLabel*>("world-search-message-title")->text(), "发现世界里的新想法");
  type(page, "不存在");
  advance(200);
  EXPECT_EQ(page->state(), "empty");
  EXPECT_EQ(page->findChild<QLabel*>("world-search-message-title")->text(), "没有找到相关动态");
}

TEST_F(WorldSearchTest, ANewFeedPageRerunsTheStandingQuery) {
  auto* page = open();
  type(page, "日落");
  advance(200);
  EXPECT_EQ(ids(page), QStringList{"p1"});
  // Nothing is typed and the clock stays still after this, so p4 can appear only because the
  // reload ran the query again.
  feed.world.append(post("p4", "又是日落", "lin"));
  reload();
  EXPECT_EQ(ids(page), (QStringList{"p1", "p4"}));
}

TEST_F(WorldSearchTest, AnAccountSwitchLeavesThePageInert) {
  auto* page = open();
  type(page, "日落");
  advance(200);
  // The new user is in place before the signal goes out, so whoever handles it already sees the
  // other account.
  signIn("other");
  emit session->changed();
  settle();
  EXPECT_EQ(page->state(), "error");
  EXPECT_TRUE(page->field()->text().isEmpty());
  EXPECT_FALSE(page->field()->isEnabled());
  EXPECT_TRUE(page->results().isEmpty());
  EXPECT_EQ(page->findChild<QLabel*>("world-search-message-title")->text(), "搜索未完成");
  EXPECT_EQ(page->findChild<QLabel*>("world-search-message-text")->text(), "会话已变更，请返回后重新搜索。");
  EXPECT_FALSE(page->findChild<QPushButton*>("world-search-retry")->isVisible());
  picture("world-search-switched");
}

TEST_F(WorldSearchTest, OnlyTheRouteOnTopOpensIt) {
  auto* home = new QWidget();
  show(home);
  auto* cover = new QWidget();
  auto covering = nav->push(cover);
  settle();
  // The same call is made from both routes, the covered one first: the lookup spans the whole
  // window, so a screen opened from the top would hide a wrong one from below.
  auto fromBelow = openWorldSearch(home, session.get(), &facts, links);
  settle();
  EXPECT_EQ(window->findChild<WorldSearchScreen*>(), nullptr);
  auto fromTop = openWorldSearch(cover, session.get(), &facts, links);
  settle();
  EXPECT_NE(window->findChild<WorldSearchScreen*>(), nullptr);
}

TEST_F(WorldSearchTest, PicturesLightAndDark) {
  for (bool dark : {false, true}) {
    auto* page = open(dark);
    picture(dark ? "world-search-idle-dark" : "world-search-idle-light");
    type(page, "日落");
    advance(200);
    picture(dark ? "world-search-results-dark" : "world-search-results-light");
  }
  // The language changes after the loop, so the light and dark pictures keep the starting one. The
  // query stays Chinese because the posts are.
  setCurrentLanguage(QStringLiteral("en"));
  auto* page = open();
  type(page, "日落");
  advance(200);
  picture("world-search-en");
}
