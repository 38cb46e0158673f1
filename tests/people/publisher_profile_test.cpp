// A group's public account page over the loopback server: the header before the first reply, the
// post count, the query it sends, merging a later page, retrying what failed, and an account switch.

#include "tests/people/people_support.h"
#include "tests/support/retry_notice.h"

#include "app/ui/feed/people/publisher_profile.h"

using namespace veko;
using namespace veko::test;

namespace {

// Runs the public page of a group through its first load, paging, retry and account switch, with
// replies steered by publisherReply and postsReply from PeopleTest. A test fills authored through
// addPosts, opens the page with or without initial header data, waits in settled(), and then
// compares list keys, label texts and the queries as sent. In these tests load(true) reads again
// from the top and load(false) asks for the page after the cursor. Replies are chosen per request,
// so a hook set after the first load affects the later ones.
QString labelText(QWidget* root, const QString& name) {
  auto* label = root ? root->findChild<QLabel*>(name) : nullptr;
  return label ? label->text() : QString();
}

QStringList ids(const QList<QJsonObject>& posts) { return postIds(posts); }

}  // namespace

class PublisherProfileTest : public PeopleTest {
 protected:
  PublisherProfileScreen* open(const QString& id, QVariantMap initial = {}, bool dark = false) {
    return push(new PublisherProfileScreen(session.get(), &facts, links, id, initial), {1280, 860}, dark);
  }
  // Returns false if loading did not end in time, so callers assert on it before reading the page.
  // The extra settle() lets the widgets catch up with the loaded data.
  bool settled(PublisherProfileScreen* page) {
    const bool done = waitUntil([&] { return !page->loading(); });
    settle();
    return done;
  }
};

TEST_F(PublisherProfileTest, AKnownPublisherShowsAtOnceAnUnknownOneWaits) {
  // The publisher reply is held for the whole test, so what is on screen comes from the initial
  // map alone, or from nothing for the unknown group.
  publisherReply = [](const QString&) -> std::optional<TestResponse> { return TestResponse::held(); };
  auto* known = open("g", {{"name", "读书会"}, {"accountNumber", "8808"}});
  EXPECT_TRUE(known->loading());
  EXPECT_EQ(known->list()->keys(), (QStringList{PublisherProfileScreen::kHeaderKey, PublisherProfileScreen::kNoneKey}));
  EXPECT_EQ(labelText(known, "publisher-name"), "读书会");
  EXPECT_EQ(labelText(known, "publisher-number"), "@8808");
  EXPECT_EQ(labelText(known, "publisher-no-posts"), "这个群还没有公开动态");
  auto* unknown = open("g");
  EXPECT_EQ(unknown->list()->keys(), QStringList{PublisherProfileScreen::kProgressKey});
}

TEST_F(PublisherProfileTest, TheCountFallsBackToThePostsLoaded) {
  addPosts("g", 3);
  struct Case {
    const char* name;
    QJsonObject publisher;
    QString line;
  };
  // Three posts are loaded, so a line ending in 3 means the sent count was refused. Text is
  // refused even when it reads as a number, and so is -5; a number that is too large is instead
  // capped at 2^53 = 9007199254740992.
  const QList<Case> cases = {
      {"with a count", {{"id", "g"}, {"name", "g"}, {"postCount", 99}}, "群身份 · 公开动态 99"},
      {"without", {{"id", "g"}, {"name", "g"}}, "群身份 · 公开动态 3"},
      // What is no count is shown as none sent: never the server's own text.
      {"as text", {{"id", "g"}, {"name", "g"}, {"postCount", "12 万 · 官方认证"}}, "群身份 · 公开动态 3"},
      {"beyond a number", {{"id", "g"}, {"name", "g"}, {"postCount", "1e+300"}}, "群身份 · 公开动态 3"},
      {"negative", {{"id", "g"}, {"name", "g"}, {"postCount", -5}}, "群身份 · 公开动态 3"},
      {"huge", {{"id", "g"}, {"name", "g"}, {"postCount", 1e300}}, "群身份 · 公开动态 9007199254740992"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publisherReply = [&](const QString&) -> std::optional<TestResponse> {
      return TestResponse::json({{"publisher", c.publisher}});
    };
    auto* page = open("g");
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(labelText(page, "publisher-line"), c.line);
    EXPECT_EQ(ids(page->posts()), (QStringList{"p01", "p02", "p03"}));
  }
}

TEST_F(PublisherProfileTest, PagesAskInOrderAndMergeInPlace) {
  // The space and the slash make the encoding visible: the path must carry g%201%2F, while the
  // form-encoded query carries g+1%2F.
  addPosts("g 1/", 25);
  // The second page starts at the cursor itself: p20 sits at index 19, and 19 - 1 + 1 = 19, so it
  // brings p20 to p25. Six posts merged into 20 must give 25, not 26.
  repeatOnNextPage = 1;
  authored["g 1/"][19].insert("body", "edited before the next page");  // p20 as the next page will send it
  auto* page = open("g 1/", {{"name", "g"}});
  ASSERT_TRUE(settled(page));
  EXPECT_EQ(page->posts().size(), 20);
  EXPECT_EQ(page->posts().last().value("body").toString(), "edited before the next page");
  // Changed after the first page was read, so the two copies of p20 differ and the test can tell
  // which one the merge kept.
  authored["g 1/"][19].insert("body", "edited again");
  // The list builds rows as they are needed, so the row is scrolled into view before its button is
  // looked up.
  page->list()->scrollToKey(PublisherProfileScreen::kMoreKey);
  settle();
  auto* more = page->findChild<QPushButton*>("publisher-more");
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->text(), "加载更多");
  more->click();
  ASSERT_TRUE(waitUntil([&] { return page->posts().size() == 25; }));
  settled(page);
  // The repeated post kept its place and took the new content.
  EXPECT_EQ(page->posts().at(19).value("id").toString(), "p20");
  EXPECT_EQ(page->posts().at(19).value("body").toString(), "edited again");
  // removeDuplicates returns how many entries it removed, so 0 means that no post is listed twice.
  EXPECT_EQ(ids(page->posts()).removeDuplicates(), 0);
  EXPECT_EQ(*page->cursor(), "p25");
  EXPECT_EQ(queries("/posts"), (QStringList{"publisherId=g+1%2F&limit=20", "publisherId=g+1%2F&limit=20&before=p20"}));
  QStringList targets;
  for (const TestRequest& r : server.requests()) targets << QString::fromLatin1(r.target);
  EXPECT_TRUE(targets.contains("/publishers/g%201%2F"));
}

TEST_F(PublisherProfileTest, AnEmptyNextPageKeepsTheCursor) {
  addPosts("g", 20);
  auto* page = open("g", {{"name", "g"}});
  ASSERT_TRUE(settled(page));
  // Requests without a cursor fall through to the usual route; those with one get an empty page
  // that still claims more.
  postsReply = [](const QUrlQuery& query) -> std::optional<TestResponse> {
    if (!query.hasQueryItem("before")) return std::nullopt;
    return TestResponse::json({{"posts", QJsonArray{}}, {"hasMore", true}});
  };
  // The server said there was more.
  authored["g"].append(feedPost(21, "g"));
  // The first load saw exactly 20 posts and so no more. With the 21st added, 0 + 20 < 21 holds,
  // and this reload turns hasMore on, as the next-page request needs.
  await(page->load(true));
  ASSERT_TRUE(page->hasMore());
  await(page->load(false));
  // An empty page has no last post to take a cursor from, so the old one must stay for the next
  // attempt.
  EXPECT_EQ(*page->cursor(), "p20");
  EXPECT_TRUE(page->hasMore());
  EXPECT_EQ(page->posts().size(), 20);
}

TEST_F(PublisherProfileTest, RetryRepeatsTheKindThatFailed) {
  addPosts("g", 25);
  auto* page = open("g", {{"name", "g"}});
  ASSERT_TRUE(settled(page));
  bool failing = true;
  postsReply = [&](const QUrlQuery& query) -> std::optional<TestResponse> {
    // Fails next-page requests alone, so a retry that wrongly started from the top would succeed
    // and be caught by the query check at the end.
    if (!failing || !query.hasQueryItem("before")) return std::nullopt;
    return TestResponse::json({{"error", "服务暂时不可用"}}, 503);
  };
  await(page->load(false));
  settle();
  EXPECT_TRUE(page->failed());
  // What was shown stays, under the failure row.
  EXPECT_EQ(page->list()->keys().first(), PublisherProfileScreen::kFailedKey);
  EXPECT_EQ(page->posts().size(), 20);
  picture("publisher-failed");
  failing = false;
  page->findChild<QPushButton*>("publisher-retry")->click();
  ASSERT_TRUE(waitUntil([&] { return page->posts().size() == 25; }));
  EXPECT_EQ(queries("/posts").last(), "publisherId=g&limit=20&before=p20");
  EXPECT_FALSE(page->failed());
}

TEST_F(PublisherProfileTest, AFirstLoadFailureWithoutInitialLeavesOnlyTheRow) {
  // The status is a success but the publisher is a string, so a malformed body must count as a
  // failed load too.
  publisherReply = [](const QString&) -> std::optional<TestResponse> {
    return TestResponse::json({{"publisher", "not a map"}});
  };
  HeardAlerts alerts;
  auto* page = open("g");
  ASSERT_TRUE(settled(page));
  EXPECT_EQ(page->list()->keys(), QStringList{PublisherProfileScreen::kFailedKey});
  EXPECT_EQ(retryNoticeFaults(alerts, page->findChild<QPushButton*>("publisher-retry"), "群主页加载失败，请重试"), "");
  // With the hook empty again, the fixture's default publisher reply answers the retry.
  publisherReply = nullptr;
  page->findChild<QPushButton*>("publisher-retry")->click();
  ASSERT_TRUE(waitUntil([&] { return page->publisher().has_value() && !page->loading(); }));
  EXPECT_EQ(queries("/posts").last(), "publisherId=g&limit=20");
}

TEST_F(PublisherProfileTest, AnAccountSwitchLeavesOnlyTheNotice) {
  addPosts("g", 2);
  auto* page = open("g", {{"name", "g"}});
  ASSERT_TRUE(settled(page));
  // Counted before the switch, so the last check shows that load(true) under the other account
  // sends no publisher request.
  const int reads = server.count("GET", "/publishers/g");
  signIn("other");
  emit session->changed();
  settle();
  EXPECT_TRUE(page->findChild<QWidget*>("publisher-switched")->isVisible());
  EXPECT_FALSE(page->list()->isVisible());
  EXPECT_FALSE(page->publisher().has_value());
  EXPECT_TRUE(page->posts().isEmpty());
  picture("publisher-switched");
  await(page->load(true));
  EXPECT_EQ(server.count("GET", "/publishers/g"), reads);
}

TEST_F(PublisherProfileTest, PicturesLightAndDark) {
  addPosts("g", 3);
  for (bool dark : {false, true}) {
    auto* page = open("g", {{"name", "读书会"}, {"accountNumber", "8808"}, {"postCount", 3}}, dark);
    ASSERT_TRUE(settled(page));
    picture(dark ? "publisher-dark" : "publisher-light");
  }
}
