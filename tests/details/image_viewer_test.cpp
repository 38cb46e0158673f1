// The image viewer: footer shapes by height, zoom rules, leaving on an account switch or a post that
// became invisible, and saving through the desktop's image actions with a scripted save dialog.
#include "tests/details/details_support.h"
#include "tests/support/session_probe.h"
#include "tests/support/text_shaping.h"

#include <QAccessible>
#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointer>
#include <QPointingDevice>
#include <QToolButton>
#include <QWheelEvent>

#include "app/desktop/services.h"
#include "app/ui/chats/chat_message_row.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/image_viewer.h"
#include "app/ui/zoomable_photo.h"

namespace veko::test {
namespace {

// Paints a diagonal gradient from the top-left to the bottom-right corner and encodes it in
// memory. A QImage made from a size starts with undefined pixels, so the fill covers the whole
// rectangle. The painter is ended before saving, so that the encoder reads finished pixels. The
// default 640x480 is 4:3, the same shape as the 400x300 views of the zoom tests.
QByteArray png(QSize size = {640, 480}) {
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, size.width(), size.height());
  g.setColorAt(0, QColor("#2e86c1"));
  g.setColorAt(1, QColor("#f5b041"));
  p.fillRect(image.rect(), g);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A post in the shape the viewer reads. It has no "comments" and no "liked" key, so tests that
// need them insert them. The id has to stay "p1", since the like tests route "/posts/p1/like".
QVariantMap post(const QString& authorId = "peer", const QString& kind = "user", const QString& scope = "public") {
  return {{"id", "p1"},
          {"author", QVariantMap{{"id", authorId}, {"name", "Peer"}, {"kind", kind}, {"accountNumber", "10086"}}},
          {"body", "周末去看了海，风很大，但天特别蓝。"},
          {"likes", 4},
          {"scope", scope}};
}

// The server's answer to a like of post(): the post, liked, with five likes.
TestResponse likedPostAnswer(const TestRequest&) {
  // Starting from the same post() leaves only the like mark and the count different, 4 becoming 5,
  // so a change seen after a like comes from this answer.
  QJsonObject answered = QJsonObject::fromVariantMap(post());
  answered.insert("liked", true);
  answered.insert("likes", 5);
  return TestResponse::json({{"post", answered}});
}

// Signs in as "me", which makes the default author "peer" someone else and lets a test pass "me"
// for a post of one's own. open() replaces the window, the pending task and the viewer pointer
// together, so a pointer kept from an earlier open() must not be used after it.
class ImageViewerTest : public DetailsTest {
 protected:
  ImageViewerTest() { signIn("me"); }
  // The viewer with the post families there (their pages do nothing here) unless `bare`.
  ImageViewerScreen* open(ViewerOptions options, QSize size = {1280, 860}, QByteArray bytes = png(),
                          bool bare = false) {
    // These links decide whether the comment and forward buttons exist and whether the author can
    // be pressed. Each stub completes at once, which is enough for the controls to be offered.
    if (!bare) {
      options.links.openPostDetail = [](QWidget*, QVariantMap, bool) -> QCoro::Task<void> { co_return; };
      options.links.forwardPost = [](QWidget*, QVariantMap) -> QCoro::Task<void> { co_return; };
      options.links.openUserProfile = [](QWidget*, QVariantMap, bool) -> QCoro::Task<void> { co_return; };
      options.links.openPublisherProfile = [](QWidget*, QString, QVariantMap) -> QCoro::Task<void> { co_return; };
    }
    show(new QWidget(), size);
    // The task stays pending while the viewer is open and becomes ready once it has been left,
    // which is what the closing tests wait for. The options arrive by value and are moved on here,
    // so a caller can reuse its own copy for another open().
    viewing.emplace(openImageViewer(nav->home(), session.get(), bytes, std::move(options)));
    settle();
    // The cast gives null when the top page is no image viewer, so tests assert on the result
    // before using it. It is a plain pointer and dangles once the page is deleted; a test that
    // outlives the page needs a QPointer.
    viewer = qobject_cast<ImageViewerScreen*>(nav->top());
    return viewer;
  }
  // Reads the entries in menu order, so comparing the list checks order as well as presence. It
  // needs an open viewer whose options button owns a menu.
  QStringList menuItems() const {
    QStringList out;
    for (QAction* a : find<QToolButton>("viewer-options")->findChild<QMenu*>()->actions()) out << a->text();
    return out;
  }
  std::optional<QCoro::Task<void>> viewing;
  ImageViewerScreen* viewer = nullptr;
};

TEST_F(ImageViewerTest, TitleMenuAndPanelFollowThePost) {
  struct Case {
    QString chatTitle;
    bool withPost;
    QString title;
    QStringList menu;
  };
  // A chat title wins over everything. Without one, a post gives "动态图片" and a bare image "图片". The
  // entry that leads to the post appears only when there is one, whatever the title.
  const QList<Case> cases{
      {"", false, "图片", {"保存图片", "复制图片以分享"}},
      {"读书会", false, "读书会", {"保存图片", "复制图片以分享"}},
      {"读书会", true, "读书会", {"保存图片", "复制图片以分享", "查看动态"}},
      {"", true, "动态图片", {"保存图片", "复制图片以分享", "查看动态"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    ViewerOptions options;
    options.chatTitle = c.chatTitle;
    if (c.withPost) options.post = post();
    ASSERT_NE(open(options), nullptr);
    EXPECT_EQ(viewer->title(), c.title);
    EXPECT_EQ(menuItems(), c.menu);
    // The save button and the like button exclude each other: an image without a post offers
    // saving directly, while with a post saving remains in the menu.
    EXPECT_EQ(find("viewer-save") != nullptr, !c.withPost);
    EXPECT_EQ(find("viewer-like") != nullptr, c.withPost);
    EXPECT_EQ(find<QToolButton>("viewer-share")->accessibleName(), "复制图片以分享");
    window.reset();
  }
}

// The options button opens its menu for a screen reader too: each pressing action its reading offers
// opens it, as the mouse and the keyboard do.
TEST_F(ImageViewerTest, TheOptionsMenuOpensForAScreenReader) {
  ASSERT_NE(open({}), nullptr);
  auto* options = find<QToolButton>("viewer-options");
  auto* menu = options->findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(options);
  ASSERT_TRUE(read && read->actionInterface());
  QStringList actions = read->actionInterface()->actionNames();
  // Setting the focus opens nothing, so it is taken out; left in, it would fail the loop below,
  // which expects the menu after each action.
  actions.removeAll(QAccessibleActionInterface::setFocusAction());
  ASSERT_FALSE(actions.isEmpty());
  for (const QString& action : std::as_const(actions)) {
    read->actionInterface()->doAction(action);
    EXPECT_TRUE(waitUntil([&] { return menu->isVisible(); })) << action.toStdString();
    // The menu has to be gone before the next action, or its being visible would prove nothing
    // about that action.
    menu->hide();
    ASSERT_TRUE(waitUntil([&] { return !menu->isVisible(); }));
  }
}

TEST_F(ImageViewerTest, TheAuthorAndTitleAreShownAsTypedNeverAsMarkup) {
  ViewerOptions options;
  options.chatTitle = "<b>读书会</b>";
  QVariantMap shown = post();
  QVariantMap author = shown.value("author").toMap();
  author.insert("name", "<i>Peer</i>");
  shown.insert("author", author);
  options.post = shown;
  ASSERT_NE(open(options), nullptr);
  for (const char* key : {"viewer-title", "viewer-author-name"}) {
    auto* label = find<QLabel>(key);
    ASSERT_NE(label, nullptr) << key;
    // The format is checked as well as the text because text() returns the string as it was set,
    // tags included, even when a label renders it as markup. QLabel's default format guesses, and
    // would take these tags for rich text.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << key;
  }
  EXPECT_EQ(find<QLabel>("viewer-author-name")->text(), "<i>Peer</i>");
}

// The viewer shows two lines of a post's text, found in one layout of a bounded part of it: letters of no
// width (which never fill a line) and a letter under thousands of marks open the viewer laying out what a
// post of ordinary words of their length does.
TEST_F(ImageViewerTest, APostsTextCostsTheViewerWhatWordsCost) {
  // Opens a whole viewer on the given body and returns the layout work counted meanwhile. Both
  // sides of the comparison go through here, so the work for the title and the other labels is in
  // both.
  const auto cost = [&](const QString& body) {
    ViewerOptions options;
    QVariantMap shown = post();
    shown.insert("body", body);
    options.post = shown;
    const Shaped shaped = laidOutBy([&] { open(options); });
    EXPECT_NE(find("viewer-body"), nullptr);
    return shaped;
  };
  struct Case {
    const char* name;
    QString body;
  };
  // The lengths are 6,000 units, then 1 + 1,999 = 2,000, then 13,333 repeats of 15 units, which is
  // 199,995.
  const QList<Case> cases = {
      {"6,000 zero-width spaces", QString(6000, QChar(0x200B))},
      {"a letter under 1,999 combining marks", QStringLiteral("a") + QString(1999, QChar(0x0301))},
      {"200,000 units of words", QStringLiteral("words and more ").repeated(200000 / 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The yardstick is ordinary words of the same length: "word " has five units, so 6,000 units
    // take 1,200 repeats and 2,000 take 400. Only the kind of letters then differs between the two
    // measurements.
    const Shaped words = cost(QStringLiteral("word ").repeated(c.body.size() / 5));
    EXPECT_TRUE(laidOutWithin(cost(c.body), words, 1.5, 200, kLongestLetter));
  }
}

TEST_F(ImageViewerTest, FooterControlsSitInTheMiddleOfEqualShares) {
  ViewerOptions options;
  options.post = post();
  ASSERT_NE(open(options), nullptr);
  settle();
  QList<int> widths;
  for (const char* key : {"viewer-comment", "viewer-forward", "viewer-like", "viewer-bookmark", "viewer-share"}) {
    SCOPED_TRACE(key);
    auto* button = find<QToolButton>(key);
    ASSERT_NE(button, nullptr);
    QWidget* share = button->parentWidget();
    widths << share->width();
    // With or without a count beside the icon, the control is centred in its share.
    const QPoint middle = button->mapTo(share, button->rect().center());
    EXPECT_LE(std::abs(middle.x() - share->width() / 2), 2) << "left " << button->x() << " of " << share->width();
  }
  // A width that is no multiple of five cannot be split evenly in whole pixels, so the shares may
  // differ by one: 1283 would give three shares of 257 and two of 256.
  EXPECT_LE(*std::max_element(widths.begin(), widths.end()) - *std::min_element(widths.begin(), widths.end()), 1);
}

TEST_F(ImageViewerTest, FooterShapeFollowsTheHeight) {
  struct Case {
    int height;
    bool compact;
    int radius;
    int atMost;
  };
  // The footer changes shape between 499 and 500. The last column is its greatest height, half the
  // window's and never above 360: 499 / 2 gives 249, 600 / 2 gives 300, and 1000 is held at 360
  // instead of 500.
  const QList<Case> cases{{499, true, 18, 249}, {500, false, 23, 250}, {600, false, 23, 300}, {1000, false, 23, 360}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    ViewerOptions options;
    QVariantMap shown = post();
    // The comment count is the length of this list, so two empty maps are enough to be read out as
    // 2.
    shown.insert("comments", QVariantList{QVariantMap{}, QVariantMap{}});
    options.post = shown;
    open(options, {1280, c.height});
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(find("viewer-footer-compact") != nullptr, c.compact);
    EXPECT_EQ(find("viewer-body") != nullptr, !c.compact);
    EXPECT_EQ(find("viewer-author-avatar")->property("radius").toInt(), c.radius);
    EXPECT_LE(viewer->bottomPanel()->height(), c.atMost);
    EXPECT_EQ(find("viewer-comment")->accessibleName(), "评论，2");
    EXPECT_EQ(find("viewer-like")->accessibleName(), "点赞，4");
    window.reset();
  }
}

TEST_F(ImageViewerTest, ImageOnlyBodyAndMissingCounts) {
  ViewerOptions options;
  QVariantMap shown = post("g1", "group");
  // A body that is only the image placeholder gets no text label. The counts are both absent here,
  // since post() has no comments and the likes are removed, and each is still read out as 0.
  shown.insert("body", "[图片]");
  shown.remove("likes");
  options.post = shown;
  open(options);
  EXPECT_EQ(find("viewer-body"), nullptr);
  EXPECT_EQ(find("viewer-comment")->accessibleName(), "评论，0");
  EXPECT_EQ(find("viewer-like")->accessibleName(), "点赞，0");
  EXPECT_NE(find("group-identity-badge"), nullptr);
}

// The like count is the server's: what is no count of zero or more shows as none, and beyond any count it
// is held at 2^53.
TEST_F(ImageViewerTest, TheLikeCountIsAWholeNumberOfZeroOrMore) {
  struct Case {
    QVariant likes;
    QString spoken;
  };
  // Text is not searched for a number: "12 万" starts with digits and still counts as none.
  const QList<Case> cases = {
      {7, "点赞，7"}, {-5, "点赞，0"}, {QStringLiteral("12 万"), "点赞，0"}, {1e300, "点赞，9007199254740992"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoken.toStdString());
    ViewerOptions options;
    QVariantMap shown = post();
    shown.insert("likes", c.likes);
    options.post = shown;
    open(options);
    EXPECT_EQ(find("viewer-like")->accessibleName(), c.spoken);
    window.reset();
  }
}

TEST_F(ImageViewerTest, DoubleTapZoomsInOrOutAndResizeResets) {
  // The view has the picture's own 4:3 shape, so at scale 1 the picture fills it, and the limits
  // below follow from the view's size alone.
  ZoomablePhoto photo(png(), {});
  photo.resize(400, 300);
  photo.show();
  settle();
  struct Case {
    qreal before;
    QPointF at;
    qreal after;
    QPointF translation;
  };
  // Zooming to 3 keeps the tapped point in place, so the translation is the point times (1 - 3):
  // (100, 50) gives (-200, -100). A scale of 1.04 still counts as not zoomed and zooms in, while
  // 1.06 counts as zoomed and goes back to 1. The corner gives (-800, -600), exactly the furthest
  // pan, 400 - 1200 and 300 - 900.
  const QList<Case> cases{
      {1.0, {100, 50}, 3.0, {-200, -100}},  {1.04, {100, 50}, 3.0, {-200, -100}}, {1.06, {100, 50}, 1.0, {0, 0}},
      {1.0, {400, 300}, 3.0, {-800, -600}},  // a corner: clamped so that no empty space shows
      {1.0, {0, 0}, 3.0, {0, 0}},           {3.0, {200, 150}, 1.0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    photo.setTransformation(QTransform::fromScale(c.before, c.before));
    photo.doubleTap(c.at);
    EXPECT_NEAR(photo.scale(), c.after, 1e-9);
    EXPECT_EQ(QPointF(photo.transformation().dx(), photo.transformation().dy()), c.translation);
  }
  // Zoom stays within 1..6 and pans never uncover the background.
  photo.zoomBy(100, {200, 150});
  EXPECT_NEAR(photo.scale(), 6.0, 1e-9);
  // At scale 6 the picture is 2400x1800 in a 400x300 view, so dx may run from -2000 to 0 and dy
  // from -1500 to 0. The 500 is pulled back to 0 and the -5000 to -1500.
  photo.setTransformation(QTransform(6, 0, 0, 6, 500, -5000));
  EXPECT_EQ(QPointF(photo.transformation().dx(), photo.transformation().dy()), QPointF(0, -1500));
  photo.zoomBy(0.01, {0, 0});
  EXPECT_NEAR(photo.scale(), 1.0, 1e-9);
  // Zooms in first, so that the resize has a transformation to reset; at scale 1 the last check
  // would pass without any reset.
  photo.doubleTap({10, 10});
  photo.resize(500, 300);
  settle();
  EXPECT_TRUE(photo.transformation().isIdentity());
}

TEST_F(ImageViewerTest, WheelPinchAndDragStayWithinTheLimits) {
  ZoomablePhoto photo(png(), {});
  photo.resize(400, 300);
  photo.show();
  settle();
  // Sends the event straight to the photo at the middle of its view. Only the vertical angle and
  // the modifiers vary, so the Control key alone decides between scrolling and zooming.
  auto wheel = [&](int delta, Qt::KeyboardModifiers modifiers) {
    QWheelEvent event(QPointF(200, 150), photo.mapToGlobal(QPointF(200, 150)), {}, QPoint(0, delta), Qt::NoButton,
                      modifiers, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&photo, &event);
  };
  wheel(120, Qt::NoModifier);
  EXPECT_NEAR(photo.scale(), 1.0, 1e-9) << "a plain wheel scrolls, it does not zoom";
  wheel(120, Qt::ControlModifier);
  EXPECT_GT(photo.scale(), 1.0);
  // Many more notches than are needed, so the result shows the upper limit and not the size of a
  // step. The thirty pinches below do the same for the lower limit.
  for (int i = 0; i < 30; ++i) wheel(120, Qt::ControlModifier);
  EXPECT_NEAR(photo.scale(), 6.0, 1e-9);
  auto pinch = [&](qreal value) {
    QNativeGestureEvent event(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(100, 100),
                              QPointF(100, 100), photo.mapToGlobal(QPointF(100, 100)), value, QPointF(), 0);
    QCoreApplication::sendEvent(&photo, &event);
  };
  for (int i = 0; i < 30; ++i) pinch(-0.5);
  EXPECT_NEAR(photo.scale(), 1.0, 1e-9);
  // From scale 1, a single pinch of 1.0 doubles the picture. The drag below starts from this scale
  // of 2, where dx may run from -400 to 0 and dy from -300 to 0.
  pinch(1.0);
  EXPECT_NEAR(photo.scale(), 2.0, 1e-9);
  // A drag pans, never past the picture's edges.
  QTest::mousePress(&photo, Qt::LeftButton, {}, QPoint(200, 150));
  QTest::mouseMove(&photo, QPoint(260, 150));
  // Far beyond what the picture can follow: 1800 to the right of the press, where at most 400
  // could be free. The pan stops at 0, with the picture's left edge on the view's.
  QTest::mouseMove(&photo, QPoint(2000, 150));
  QTest::mouseRelease(&photo, Qt::LeftButton, {}, QPoint(2000, 150));
  EXPECT_EQ(photo.transformation().dx(), 0);
  EXPECT_GE(photo.transformation().dy(), -300);
}

TEST_F(ImageViewerTest, UndecodableBytesShowTheNoticeAndSaveReportsTheRefusal) {
  ViewerOptions options;
  open(options, {1280, 860}, QByteArray("not an image"));
  EXPECT_FALSE(viewer->photo()->decoded());
  picture("viewer_undecodable");
  find<QToolButton>("viewer-save")->click();
  ASSERT_TRUE(waitUntil([&] { return toastText() == "仅支持 PNG、JPEG、WebP 图片"; }));
  // The notice can appear before the save has finished, so the button is checked only after the
  // viewer is idle again.
  ASSERT_TRUE(waitUntil([&] { return !viewer->busy(); }));
  EXPECT_TRUE(find<QToolButton>("viewer-save")->isEnabled()) << "the viewer stays, ready again";
}

TEST_F(ImageViewerTest, LeavesWhenThePostIsNoLongerVisible) {
  struct Case {
    QString name;
    QString authorId, kind, scope;
    bool block, demo, closes;
  };
  // Two things close the viewer: the author is blocked, or the post is for friends only and its
  // author is no friend. A group as author, one's own post and the demo account are exempt from
  // the friendship rule, and a group from the block too.
  const QList<Case> cases{
      {"blocked author", "peer", "user", "public", true, false, true},
      {"lost friendship, friends-only", "peer", "user", "friends", false, false, true},
      {"group author, even blocked", "peer", "group", "friends", true, false, false},
      {"own friends-only post", "me", "user", "friends", false, false, false},
      {"demo ignores friendship", "peer", "user", "friends", false, true, false},
      {"public post of a stranger", "peer", "user", "public", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    // The session lives on through the loop, so what one case put there is cleared before the
    // next. With no friends at all, "peer" is a stranger in each case.
    SessionProbe::blockedUserIds(*session).clear();
    SessionProbe::friends(*session).clear();
    SessionProbe::demo(*session) = c.demo;
    ViewerOptions options;
    options.post = post(c.authorId, c.kind, c.scope);
    int changed = 0;
    options.onChanged = [&changed]() -> QCoro::Task<void> {
      ++changed;
      co_return;
    };
    open(options);
    ASSERT_NE(viewer, nullptr);
    // The block comes after the viewer has opened, and the signal is what makes the viewer look
    // again. The friends-only cases need no change here: their friendship is missing from the
    // start, and the viewer still opens and leaves only at the signal.
    if (c.block) SessionProbe::blockedUserIds(*session).insert(c.authorId);
    emit session->changed();
    settle();
    EXPECT_EQ(nav->depth() == 1, c.closes);
    if (c.closes) {
      // The page can be gone before the task has ended, so the task is awaited before its callback
      // is counted.
      ASSERT_TRUE(waitUntil([&] { return viewing->isReady(); }));
    }
    EXPECT_EQ(changed, c.closes ? 1 : 0) << "the same account still gets its reload";
    window.reset();
  }
}

// In English the notice left by another account's sign-in reads English (it had no translation).
TEST_F(ImageViewerTest, InEnglishTheAccountSwitchNoticeReadsEnglish) {
  setCurrentLanguage(QStringLiteral("en"));
  open(ViewerOptions{});
  // findChild also finds hidden widgets, so the text can be read without switching the account.
  auto* notice = viewer->findChild<QLabel*>("viewer-switched");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), "The chat changed");
}

TEST_F(ImageViewerTest, AnAccountSwitchShowsTheNoticeAndSkipsOnChanged) {
  ViewerOptions options;
  options.post = post();
  int changed = 0;
  options.onChanged = [&changed]() -> QCoro::Task<void> {
    ++changed;
    co_return;
  };
  open(options);
  // The page is deleted before the test ends, and this pointer turns null then, while `viewer`
  // would dangle.
  QPointer<ImageViewerScreen> page(viewer);
  signIn("other");
  emit session->changed();
  // These checks run straight after the signal, without settling: the page has to drop the old
  // account's post and its top bar within the signal itself, before the event loop can paint or
  // deliver anything.
  EXPECT_TRUE(page->closed());
  EXPECT_FALSE(page->post().has_value());
  EXPECT_TRUE(find("viewer-switched")->isVisible());
  EXPECT_EQ(page->topBar(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return viewing->isReady(); }));
  EXPECT_EQ(changed, 0);
  // Nothing brings it back, and actions do nothing.
  EXPECT_FALSE(page);
}

TEST_F(ImageViewerTest, LikeTakesTheAnswersPostIntoTheFeedsAndRefreshes) {
  server.route("POST", "/posts/p1/like", likedPostAnswer);
  ViewerOptions options;
  options.post = post();
  open(options);
  // The post's card sits in the world feed beyond the first page, which a reload reads again.
  const QJsonObject newer{{"id", "p0"}, {"createdAt", "2026-12-14T10:00:00Z"}, {"author", QJsonObject{{"id", "peer"}}}};
  server.route("GET", "/posts", TestResponse::json({{"posts", QJsonArray{newer}}, {"hasMore", true}}));
  QJsonObject older = QJsonObject::fromVariantMap(post());
  older.insert("createdAt", "2026-12-14T09:00:00Z");
  // The feed holds the post unliked with four likes, and the routed first page holds only "p0". A
  // liked post with five likes in the feed can therefore come only from the like's answer, and a
  // reload must not drop the older post.
  SessionProbe::worldPosts(*session) = {newer, older};
  // Counted just before the press, so that requests made while opening are not taken for the
  // refresh that follows the like.
  const int refreshes = server.count("GET", "/chats");
  find<QToolButton>("viewer-like")->click();
  ASSERT_TRUE(waitUntil([&] { return !viewer->busy(); }));
  EXPECT_EQ(server.last("POST", "/posts/p1/like")->json(), QJsonObject());
  EXPECT_EQ(find("viewer-like")->accessibleName(), "取消点赞，5");
  EXPECT_GT(server.count("GET", "/chats"), refreshes);
  ASSERT_EQ(session->worldPosts().size(), 2);
  EXPECT_TRUE(session->worldPosts()[1].value("liked").toBool());
  EXPECT_EQ(session->worldPosts()[1].value("likes").toInt(), 5);
}

// The bars stay and change what changed: a like pressed from the keyboard (the controls held back
// while it runs, the count and mark changing after) and a new height that keeps the footer's shape
// leave the keyboard on the same control.
TEST_F(ImageViewerTest, TheBarsKeepTheKeyboardOnTheSameControlThroughChanges) {
  server.route("POST", "/posts/p1/like", likedPostAnswer);
  ViewerOptions options;
  options.post = post();
  open(options);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  for (const char* name : {"viewer-like", "viewer-back"}) {
    // If a bar were rebuilt, an equal button could take the old one's place. The QPointer would
    // then be null, so the checks below hold only for the very same widget.
    const QPointer<QToolButton> control = find<QToolButton>(name);
    ASSERT_TRUE(control) << name;
    control->setFocus(Qt::TabFocusReason);
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"liked",
         [&] {
           // The key goes directly to the like button, also in the round where the focus is on the
           // back button. That round shows that a like does not draw the focus away from another
           // control.
           QTest::keyClick(find<QToolButton>("viewer-like"), Qt::Key_Space);
           ASSERT_TRUE(waitUntil([&] { return !viewer->busy(); }));
         }},
        {"height", [&] { window->resize(window->width(), window->height() == 860 ? 820 : 860); }},
    };
    for (const auto& [what, change] : changes) {
      change();
      settle();
      ASSERT_TRUE(control) << name << " " << what;
      EXPECT_EQ(QApplication::focusWidget(), control.data()) << name << " " << what;
    }
  }
  EXPECT_EQ(find("viewer-like")->accessibleName(), "取消点赞，5");
}

TEST_F(ImageViewerTest, SaveGoesThroughTheDesktopDialogAndACancelSaysNothing) {
  QTemporaryDir data;
  // Set before the services start, so that they find the temporary directory, and removed at the
  // end so that later tests in this process do not see it.
  qputenv("VEKO_DESKTOP_DATA_DIR", data.path().toUtf8());
  auto services = await(DesktopServices::initialize());
  auto dialogs = std::make_shared<ScriptedDialogs>();
  services->setFileDialogs(dialogs);
  ViewerOptions options;
  open(options);
  find<QToolButton>("viewer-save")->click();
  ASSERT_TRUE(waitUntil([&] { return dialogs->asked == 1 && !viewer->busy(); }));
  // Waits a little longer, to give a notice that came late the chance to appear; the check that
  // there is none would otherwise prove little.
  settle(6);
  EXPECT_EQ(toastText(), "");
  // With no path set the scripted dialog acted as cancelled; with one it answers as if the user
  // had chosen this file.
  dialogs->save = data.filePath("saved.png");
  find<QToolButton>("viewer-save")->click();
  ASSERT_TRUE(waitUntil([&] { return toastText() == "图片已保存"; }));
  EXPECT_TRUE(QFile::exists(data.filePath("saved.png")));
  qunsetenv("VEKO_DESKTOP_DATA_DIR");
}

TEST_F(ImageViewerTest, ConversationImagesOpenTheViewer) {
  facts.setBackendIdentity("1");
  const QByteArray bytes = png();
  // Each read is answered with the same bytes whatever image is asked for, so the id in the
  // message only has to be present.
  facts.setImageReader([bytes](const QString&, ImageRead* read) { read->finish(bytes); });
  routeSync("c1");
  QJsonObject row = message("d1", 1, "peer", "[图片]");
  row.insert("imageId", "img1");
  session->mergeMessages("c1", {row});
  openScreen(direct(), {}, {1280, 860});
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && window->findChild<RemotePhoto*>("message-image"); }));
  auto* photo = window->findChild<RemotePhoto*>("message-image");
  // The widget exists before its picture does, so a second wait makes sure that the click meets a
  // shown image.
  ASSERT_TRUE(waitUntil([&] { return photo->shown() == RemotePhoto::Shown::image; }));
  QTest::mouseClick(photo, Qt::LeftButton);
  settle();
  auto* page = qobject_cast<ImageViewerScreen*>(nav->top());
  ASSERT_NE(page, nullptr);
  // The conversation hands its title on; without it the viewer would be called "图片".
  EXPECT_EQ(page->title(), "Peer");
}

TEST_F(ImageViewerTest, Pictures) {
  for (const QString& language : {QString("zh"), QString("en")}) {
    setCurrentLanguage(language);
    ViewerOptions options;
    options.post = post("g1", "group");
    open(options, {1280, 860});
    picture("viewer_post_" + language);
    viewer->toggleChrome();
    settle();
    picture("viewer_hidden_" + language);
    window.reset();
    // A height of 480 is below 500, which gives the compact footer. The options were copied by the
    // first open(), so the post is still in them.
    open(options, {1280, 480});
    picture("viewer_compact_" + language);
    window.reset();
    open(ViewerOptions{}, {1280, 860});
    picture("viewer_plain_" + language);
    window.reset();
  }
}

}  // namespace
// Without the feed family a post's comment and forward buttons are not offered and its author is
// plain text; like, bookmark and share stay, they need no other page.
TEST_F(ImageViewerTest, PostControlsOfAMissingFamilyAreNotOffered) {
  ViewerOptions options;
  options.chatTitle = "读书会";
  options.post = post();
  open(std::move(options), {1280, 860}, png(), /*bare=*/true);
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(find("viewer-comment"), nullptr);
  EXPECT_EQ(find("viewer-forward"), nullptr);
  for (const char* key : {"viewer-like", "viewer-bookmark", "viewer-share"}) EXPECT_NE(find(key), nullptr) << key;
  // The author's row is still there, only disabled, while the comment and forward buttons are not
  // created at all.
  EXPECT_FALSE(find("viewer-author")->isEnabled());
}

}  // namespace veko::test
