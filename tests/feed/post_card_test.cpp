// The post card's parts on their own: counts, bodies, warnings, what the bar and the menu allow.

#include "tests/feed/feed_ui_support.h"
#include "tests/support/text_shaping.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QStyleHints>
#include <QToolButton>
#include <QVBoxLayout>
#include <limits>
#include <memory>

#include "app/ui/feed/feed_text.h"
#include "app/ui/helpers.h"
#include "app/ui/relative_times.h"
#include "tests/support/shown_text.h"

using namespace veko;
using namespace veko::test;

namespace {

// Builds post cards from small JSON posts and checks what they draw, say and allow, along with the
// text helpers that cut bodies and names to size. Most tests adjust the fixture's post, feed or
// links first, then make the card, then read its labels, action bar or menu. Tests of a running
// like also go through the fixture's server, which can hold an answer back. Layout cost is judged
// by comparing two measured runs rather than against a fixed time.
QStringList labels(QWidget* root) {
  QStringList out;
  for (auto* l : root->findChildren<QLabel*>()) out << l->text();
  return out;
}

}  // namespace

class PostCardTest : public FeedScreensTest {
 protected:
  // Returns the card already shown at 860 by 400. It is handed the links as they stand at this
  // call, so a test sets its handlers before calling.
  PostCard* card(const QJsonObject& post, bool feedText = true) {
    PostCard::Options options;
    options.feedText = feedText;
    auto* made = new PostCard(session.get(), &facts, links, post, options);
    show(made, {860, 400});
    return made;
  }
};

TEST_F(PostCardTest, CountsAsTheBarShowsThem) {
  struct Case {
    // An undefined value stands for a post with no likes key at all; the loop then leaves the key
    // out.
    QJsonValue likes;
    QString text;
    // The spoken form keeps the whole number where the button shortens it: 12345 is drawn as 12.3k
    // but read out as 12345.
    QString spoken;
  };
  // The short form rounds to one decimal. 2^53 is 9007199254740992, which over a thousand is
  // 9007199254740.992, hence 9007199254741.0k. Shortening starts at exactly 1000.
  const QList<Case> cases = {{999, "999", "点赞，999"},
                             {1000, "1.0k", "点赞，1000"},
                             {12345, "12.3k", "点赞，12345"},
                             {QJsonValue(QJsonValue::Undefined), "0", "点赞，0"},
                             // Beyond any count: held at 2^53, never the undefined conversion's figure.
                             {1e300, "9007199254741.0k", "点赞，9007199254740992"},
                             // Nothing counted is below zero.
                             {-1e300, "0", "点赞，0"},
                             {-5, "0", "点赞，0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    QJsonObject post = feedPost(1);
    // The key is removed first so that the undefined case tests a missing count and not the one
    // feedPost may have set.
    post.remove("likes");
    if (!c.likes.isUndefined()) post.insert("likes", c.likes);
    QToolButton* like = card(post)->actionBar()->button("like");
    EXPECT_EQ(like->text(), c.text);
    EXPECT_EQ(like->accessibleName(), c.spoken);
  }
  EXPECT_EQ(postCountText(999), "999");
  EXPECT_EQ(postCountText(1000), "1.0k");
}

// A very long post lays out in a card what a post of one excerpt's length does: the card shows a bounded
// excerpt.
TEST_F(PostCardTest, AVeryLongPostLaysOutAsFastAsAnExcerpt) {
  // Repeats the phrase past the length and then cuts to it exactly. The phrase is 17 code units,
  // so 20 letters take two copies, 34 units, cut back to 20.
  const auto body = [](int letters) {
    QString text;
    while (text.size() < letters) text += QStringLiteral("很长的动态 long words ");
    return text.left(letters);
  };
  const auto laidOut = [&](const QString& text) {
    QJsonObject post = feedPost(1);
    post.insert("body", text);
    PostCard* made = nullptr;
    // Making, showing and grabbing the card all happen inside the measured call; the grab forces
    // layout and painting at once instead of leaving them to a later event.
    const Shaped shaped = laidOutBy([&] {
      made = card(post);
      made->grab();
    });
    // Deleted after the measurement, so taking the card down is not counted and the next run does
    // not share the window with it.
    delete made;
    return shaped;
  };
  // The excerpt is exactly as long as a block may be, the longest text that still needs no
  // ellipsis.
  const QString excerpt = body(kPostTextBlock), huge = body(300000);
  EXPECT_TRUE(laidOutWithin(laidOut(huge), laidOut(excerpt), 1.5, 200, kLongestLetter));
  // What the card holds: the start of the text and an ellipsis.
  QJsonObject post = feedPost(1);
  post.insert("body", huge);
  auto* shown = card(post)->findChild<QLabel*>();
  ASSERT_NE(shown, nullptr);
  // The ellipsis comes on top of the limit, so a cut excerpt is kPostTextBlock + 1 code units
  // long.
  EXPECT_EQ(postExcerpt(huge), huge.left(kPostTextBlock) + QChar(0x2026));
  EXPECT_EQ(postExcerpt(excerpt), excerpt);
  // A letter of two code units at the cut stays whole.
  const QString emoji = QString(kPostTextBlock - 1, 'a') + QStringLiteral("\U0001F600tail");
  // The emoji's two units sit on either side of the limit. It is dropped whole, which leaves the
  // excerpt one letter short of the block rather than ending in half a pair.
  EXPECT_EQ(postExcerpt(emoji), QString(kPostTextBlock - 1, 'a') + QChar(0x2026));
}

// Not every code unit costs the same to lay out: one letter (grapheme cluster) of hundreds of joined emoji,
// or of stacked marks, holds the text engine for seconds. Ten cards of such posts, with authors named the
// same way, lay out what ten cards of words of the same length do, and no letter longer than a letter.
TEST_F(PostCardTest, JoinedEmojiAndStackedMarksCostWhatWordsCost) {
  // Adds whole pieces only and may stop short of the limit: a piece of 3 units with a limit of 8
  // gives 6. No emoji or joiner is split by the test's own text.
  const auto repeated = [](const QString& piece, int units) {
    QString text;
    while (text.size() + piece.size() <= units) text += piece;
    return text;
  };
  const QString words = repeated(QStringLiteral("很长的动态 long words "), kPostTextBlock);
  const QString joined = repeated(QStringLiteral("\U0001F468\u200D"), kPostTextBlock);
  // One base letter carrying kPostTextBlock - 1 accents is a single grapheme cluster as long as a
  // whole block.
  const QString marks = QStringLiteral("a") + QString(kPostTextBlock - 1, QChar(0x0301));
  const auto laidOut = [&](const QString& text) {
    std::unique_ptr<QWidget> holder;
    return laidOutBy([&] {
      holder = std::make_unique<QWidget>();
      auto* column = new QVBoxLayout(holder.get());
      for (int i = 0; i < 10; ++i) {
        QJsonObject post = feedPost(i);
        post.insert("body", text);
        // The same text is used as the name, so the author line is measured under the same load as
        // the body.
        post.insert("author", QJsonObject{{"id", "a"}, {"name", text}});
        PostCard::Options options;
        options.feedText = true;
        column->addWidget(new PostCard(session.get(), &facts, links, post, options));
      }
      holder->resize(860, 4000);
      holder->show();
      holder->grab();
      // The cards are destroyed inside the measured call, so their teardown counts too, unlike in
      // the test of one long post.
      holder.reset();
    });
  };
  const Shaped normal = laidOut(words);
  for (const QString& hostile : {joined, marks}) {
    EXPECT_TRUE(laidOutWithin(laidOut(hostile), normal, 1.5, 200, kLongestLetter));
  }
  // What is laid out: every letter cut to a bounded length, ordinary letters (emoji sequences of a family,
  // a flag, a skin tone) whole; a name also to a bounded number of letters.
  struct Case {
    const char* name;
    QString text;
    // -1 sets no limit on the number of letters; the bound on each letter's own length still
    // holds.
    int letters;
    QString shown;
  };
  const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
  // A flag built from tags is 7 code points of two units each, 14 units in one letter. It must
  // come through whole, so kLongestLetter cannot be less than 14.
  const QString flag = QStringLiteral("\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F");
  // An ellipsis marks letters left out, not a letter cut short. The joined emoji alone is one
  // letter and gets none; with a "b" after it and a limit of one letter, the "b" is dropped and
  // the ellipsis appears.
  const QList<Case> cases = {
      {"words", words, -1, words},
      {"emoji sequences", family + flag + QStringLiteral("\U0001F44B\U0001F3FD"), -1,
       family + flag + QStringLiteral("\U0001F44B\U0001F3FD")},
      {"joined emoji", joined, -1, joined.left(kLongestLetter)},
      {"stacked marks", marks, -1, marks.left(kLongestLetter)},
      {"letters", QStringLiteral("abcdef"), 4, QStringLiteral("abcd\u2026")},
      {"joined emoji as a name", joined + QStringLiteral("b"), 1, joined.left(kLongestLetter) + QChar(0x2026)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boundedText(c.text, c.letters), c.shown);
  }
  EXPECT_EQ(shownName(QString(500, 'x')), QString(kNameLetters, 'x') + QChar(0x2026));
  // A name cut beforehand and one passed in full give the same result, so callers need not shorten
  // names themselves.
  EXPECT_EQ(isolatedName(joined), isolatedName(joined.left(kLongestLetter)));
}

// The blocks must give back the exact text when joined, since a reader sees them one after
// another; each cut may fall at a line feed, at a space or, failing those, inside a run of
// letters.
TEST(PostTextBlocks, BoundedBlocksThatJoinToTheText) {
  // A cut after the first line feed leaves 1501 units and then 1511, so the second line feed stays
  // inside the second block.
  const QString lines = QString(1500, 'a') + "\n" + QString(1500, 'b') + "\n" + QString(10, 'c');
  const QString spaced = QString(1500, 'a') + " " + QString(1500, 'b');
  const QString unbroken = QString(4500, 'x');
  // This is kPostTextBlock + 2 units with the emoji across the limit. The first block has to stop
  // before it, leaving the emoji and the "y", 3 units, for the second.
  const QString pairs = QString(kPostTextBlock - 1, 'x') + QStringLiteral("\U0001F600") + "y";
  struct Case {
    const char* name;
    QString text;
    int blocks;
  };
  for (const Case& c : {Case{"short", "hello", 1}, Case{"empty", "", 1}, Case{"line feeds", lines, 2},
                        Case{"spaces", spaced, 2}, Case{"unbroken", unbroken, 3}, Case{"pair at the cut", pairs, 2}}) {
    SCOPED_TRACE(c.name);
    const QStringList blocks = postTextBlocks(c.text);
    EXPECT_EQ(blocks.size(), c.blocks);
    // Joined with nothing in between, so the space or line feed at a cut has to stay in one of the
    // blocks.
    EXPECT_EQ(blocks.join(QString()), c.text);
    for (const QString& block : blocks) {
      EXPECT_LE(block.size(), kPostTextBlock);
      // Empty text gives one empty block, not an empty list, and back() must not be called on an
      // empty string.
      if (!block.isEmpty()) {
        // A block ending in a high surrogate would mean that a pair was split between two blocks.
        EXPECT_FALSE(block.back().isHighSurrogate());
      }
    }
  }
  EXPECT_TRUE(postTextBlocks(lines).first().endsWith('\n'));
}

// The author's name, handle, the body and a warning's reason are another account's or the server's
// words: shown as written in either body form, never read as markup.
TEST_F(PostCardTest, OtherAccountsTextIsNeverReadAsMarkup) {
  const QString hostile = "<img src=\"file:///etc/hosts\"><b>Eve</b>";
  QJsonObject post = feedPost(1);
  post.insert("author", QJsonObject{{"id", "a"}, {"name", hostile}, {"handle", hostile}});
  post.insert("body", hostile);
  post.insert("moderation", QJsonObject{{"state", "warning"}, {"reason", hostile}});
  // The card has two body forms, chosen by feedText, and each has to show the text as plain words.
  for (const bool feedText : {true, false}) {
    SCOPED_TRACE(feedText);
    // Compared with an empty list rather than tested for emptiness, so a failure prints what was
    // found.
    EXPECT_EQ(markupLeaks(card(post, feedText), "<img"), QStringList{});
  }
}

TEST_F(PostCardTest, RepliesCountOnlyAList) {
  // The count is the length of the array, whatever its elements hold. A string "3" is not read as
  // a number and a null counts as none.
  for (const auto& [comments, count] : std::vector<std::pair<QJsonValue, QString>>{
           {QJsonArray{QJsonObject{}, QJsonObject{}}, "2"}, {QJsonValue("3"), "0"}, {QJsonValue(), "0"}}) {
    QJsonObject post = feedPost(1);
    post.insert("comments", comments);
    EXPECT_EQ(card(post)->actionBar()->button("reply")->text(), count);
  }
}

TEST_F(PostCardTest, BodiesPhotosAndWarnings) {
  QJsonObject imageOnly = feedPost(1);
  // This body together with an image id stands only for the photo, so the card makes no text
  // widget for it.
  imageOnly.insert("body", "[图片]");
  imageOnly.insert("imageId", "img1");
  PostCard* shown = card(imageOnly);
  EXPECT_EQ(shown->findChild<FeedText*>(), nullptr);
  EXPECT_FALSE(labels(shown).contains("[图片]"));
  EXPECT_NE(shown->findChild<QWidget*>("post-photo"), nullptr);

  QJsonObject nothing = feedPost(2);
  // With neither body nor image the card still has to be made, just without a text or photo part.
  nothing.remove("body");
  shown = card(nothing);
  EXPECT_EQ(shown->findChild<FeedText*>(), nullptr);
  EXPECT_EQ(shown->findChild<QWidget*>("post-photo"), nullptr);

  QJsonObject warned = feedPost(3);
  warned.insert("moderation", QJsonObject{{"state", "warning"}, {"reason", "引战"}});
  shown = card(warned);
  auto* warning = shown->findChild<QLabel*>("post-warning");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->text(), "此动态已被警告：引战");
  EXPECT_EQ(shown->findChild<FeedText*>()->text(), "post 3");
  EXPECT_EQ(shown->accessibleName(), isolatedName("a") + "的动态");
  // The description is the body alone; the warning's reason is not mixed into it.
  EXPECT_EQ(shown->accessibleDescription(), "post 3");
}

TEST_F(PostCardTest, WhoMayDelete) {
  struct Case {
    const char* name;
    QJsonObject extra;
    QString author;
    bool may;
  };
  // The author decides only while the server is silent: canDelete overrides that either way, and a
  // post published as a group is not its author's to delete.
  const QList<Case> cases = {
      {"own post", {}, "me", true},
      {"someone else's", {}, "a", false},
      {"server says no on an own post", {{"canDelete", false}}, "me", false},
      {"server says yes on another's", {{"canDelete", true}}, "a", true},
      {"own post under a group's account", {{"publisherId", "g1"}}, "me", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QJsonObject post = feedPost(1, c.author);
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) post.insert(it.key(), it.value());
    // The rule and the menu are checked side by side, so the menu cannot drift from canDeletePost.
    // This relies on the fixture's session being signed in as "me".
    EXPECT_EQ(canDeletePost(post, "me"), c.may);
    EXPECT_EQ(card(post)->menu()->entries().contains("delete"), c.may);
  }
  // With no signed-in user id nobody counts as the author.
  EXPECT_FALSE(canDeletePost(feedPost(1, "me"), QString()));
  // The world announcement is never deleted from here; interactions.delete false neither.
  QJsonObject announcement = feedPost(1, "me");
  announcement.insert("isWorldAnnouncement", true);
  // These last two refusals are checked on the menu, on posts that "me" wrote and could otherwise
  // delete.
  EXPECT_FALSE(card(announcement)->menu()->entries().contains("delete"));
  QJsonObject refused = feedPost(1, "me");
  refused.insert("interactions", QJsonObject{{"delete", false}});
  EXPECT_FALSE(card(refused)->menu()->entries().contains("delete"));
}

TEST_F(PostCardTest, ARefusedInteractionIsShownDisabled) {
  // Reply and forward get handlers before the card is made, so a missing link cannot be why one of
  // them is off.
  links.openPostDetail = [](QWidget*, QVariantMap, bool) -> QCoro::Task<void> { co_return; };
  links.forwardPost = [](QWidget*, QVariantMap) -> QCoro::Task<void> { co_return; };
  QJsonObject post = feedPost(1);
  post.insert("interactions", QJsonObject{{"like", false}});
  PostActionBar* bar = card(post)->actionBar();
  EXPECT_FALSE(bar->button("like")->isEnabled());
  // isHidden asks whether the button was explicitly hidden, so the refused action has to keep its
  // place in the bar.
  EXPECT_FALSE(bar->button("like")->isHidden());
  for (const char* kind : {"reply", "bookmark", "forward"}) EXPECT_TRUE(bar->button(kind)->isEnabled()) << kind;
}

TEST_F(PostCardTest, WhileALikeRunsNoOtherActionStarts) {
  int opened = 0;
  links.openPostDetail = [&](QWidget*, QVariantMap, bool) -> QCoro::Task<void> {
    ++opened;
    co_return;
  };
  feed.world = {feedPost(1)};
  await(session->refresh());
  // Holding every post action keeps the like in flight for as long as the test needs, and would
  // record a stray bookmark as well.
  server.route("POST", "/posts/*", TestResponse::held());
  PostActionBar* bar = card(feedPost(1))->actionBar();
  bar->button("like")->click();
  ASSERT_TRUE(server.waitForRequest("POST", "/posts/p01/like"));
  EXPECT_TRUE(bar->busy());
  for (const char* kind : {"like", "bookmark", "forward", "reply"}) {
    EXPECT_FALSE(bar->button(kind)->isEnabled()) << kind;
    // The like button is clicked again too: a second click must not send a second request.
    bar->button(kind)->click();
  }
  // Gives anything wrongly started time to reach the server or the link before the counts are
  // read.
  QTest::qWait(30);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(server.count("POST", "/posts/p01/like"), 1);
  EXPECT_EQ(server.count("POST", "/posts/p01/bookmark"), 0);
  // The like ends in a refusal here, so the bar has to be released on failure as well as on
  // success.
  server.answerHeld("/posts/p01/like", TestResponse::json({{"error", "操作过于频繁"}}, 429));
  ASSERT_TRUE(waitUntil([&] { return !bar->busy(); }));
  EXPECT_TRUE(bar->button("like")->isEnabled());
}

TEST_F(PostCardTest, AClickOnTheTextOpensThePostOnlyWithNothingSelected) {
  int opened = 0;
  links.openPostDetail = [&](QWidget*, QVariantMap post, bool focusReply) -> QCoro::Task<void> {
    EXPECT_EQ(post.value("id").toString(), "p01");
    EXPECT_FALSE(focusReply);
    ++opened;
    co_return;
  };
  QJsonObject post = feedPost(1);
  post.insert("body", "第一句话。第二句话，还有更多的字。");
  auto* text = card(post)->findChild<FeedText*>();
  ASSERT_NE(text, nullptr);
  const QPoint at(10, text->height() / 2);
  QTest::mouseClick(text, Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_TRUE(waitUntil([&] { return opened == 1; }));

  // A double click as the window system delivers it: its first click opens, its second selects a word.
  const auto send = [&](QEvent::Type type, QPoint p) {
    // On a release the button is the one that changed, but it is no longer among those held, so
    // the held set is empty.
    QMouseEvent e(type, QPointF(p), text->mapToGlobal(QPointF(p)), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(text, &e);
  };
  // Waiting past the double click interval keeps the click before from being taken together with
  // the next press.
  QTest::qWait(QApplication::styleHints()->mouseDoubleClickInterval() + 50);
  send(QEvent::MouseButtonPress, at);
  send(QEvent::MouseButtonRelease, at);
  // Qt delivers the second press of a double click as this event in place of a plain press, so the
  // sequence has two releases but one press.
  send(QEvent::MouseButtonDblClick, at);
  send(QEvent::MouseButtonRelease, at);
  QTest::qWait(30);
  // One from the earlier click and one from this first click; the release after the double click
  // must not add a third.
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(text->hasSelectedText());

  // With text selected, a click only changes the selection.
  QTest::qWait(QApplication::styleHints()->mouseDoubleClickInterval() + 50);
  text->setFocus();
  text->setSelection(0, 3);
  // The click lands near the right edge, away from the three selected letters at the start.
  QTest::mouseClick(text, Qt::LeftButton, Qt::NoModifier, QPoint(text->width() - 5, text->height() / 2));
  QTest::qWait(30);
  EXPECT_EQ(opened, 2);

  // A drag selects and opens nothing.
  QTest::qWait(QApplication::styleHints()->mouseDoubleClickInterval() + 50);
  const int before = opened;
  QTest::mousePress(text, Qt::LeftButton, Qt::NoModifier, at);
  // A move changes no button, so the first button argument is empty while the left one is reported
  // as held; that is what makes it a drag.
  QMouseEvent move(QEvent::MouseMove, QPointF(at + QPoint(80, 0)), text->mapToGlobal(QPointF(at + QPoint(80, 0))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(text, &move);
  QTest::mouseRelease(text, Qt::LeftButton, Qt::NoModifier, at + QPoint(80, 0));
  QTest::qWait(30);
  EXPECT_EQ(opened, before);
  EXPECT_TRUE(text->hasSelectedText());
  // Focus elsewhere clears the selection.
  auto* other = new QLineEdit(window.get());
  // Placed in the same window, so the focus moves between two widgets while the window stays
  // active.
  other->show();
  other->setFocus(Qt::OtherFocusReason);
  settle();
  EXPECT_FALSE(text->hasSelectedText());
}

TEST_F(PostCardTest, TheActionButtonHoldingTheKeyboardShowsIt) {
  // The flat buttons drew nothing for the keyboard: after Space on 点赞 the keyboard stayed on the button
  // and nothing showed where it was.
  links.openPostDetail = [](QWidget*, QVariantMap, bool) -> QCoro::Task<void> { co_return; };
  links.forwardPost = [](QWidget*, QVariantMap) -> QCoro::Task<void> { co_return; };
  links.openReport = [](QWidget*, QString, QString) -> QCoro::Task<void> { co_return; };
  feed.world = {feedPost(1)};
  await(session->refresh());
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    auto* made = new PostCard(session.get(), &facts, links, feedPost(1), PostCard::Options{});
    show(made, {860, 400}, dark);
    window->activateWindow();
    // A widget has the keyboard focus only in an active window, so the hasFocus checks below
    // depend on this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    PostActionBar* bar = made->actionBar();
    QList<QToolButton*> buttons{made->menu()};
    for (const char* kind : {"reply", "like", "bookmark", "forward"}) buttons << bar->button(kind);
    const auto looks = [](QWidget* w) {
      // Pending style and focus changes are let through before the picture is taken.
      settle();
      return w->grab().toImage();
    };
    for (QToolButton* button : buttons) {
      SCOPED_TRACE(button->objectName().toStdString());
      ASSERT_TRUE(button->isEnabled());
      // Focus goes to the window itself first, so each button's idle picture is taken without it.
      window->setFocus(Qt::OtherFocusReason);
      const QImage idle = looks(button);
      button->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(button->hasFocus());
      EXPECT_NE(looks(button), idle);
    }

    // A like from the keyboard: the keyboard stays on the button, and the button shows it.
    QToolButton* like = bar->button("like");
    like->setFocus(Qt::TabFocusReason);
    // The dark pass runs against the same server as the light one, whose like is already counted,
    // so the wait is for one more than this.
    const int likes = server.count("POST", "/posts/p01/like");
    QTest::keyClick(like, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/posts/p01/like") > likes && !bar->busy(); }));
    // The bar turns its buttons off while a like runs, and Qt takes the focus from a widget that
    // is disabled, so staying here is not a given.
    ASSERT_TRUE(like->hasFocus());
    const QImage focused = looks(like);
    window->setFocus(Qt::OtherFocusReason);
    // Both pictures are taken after the like, so the changed count and icon are in each and only
    // the focus can tell them apart.
    EXPECT_NE(focused, looks(like));
  }
}

// A card standing in the feed keeps its age current: its author line moves on with the clock, in place.
TEST_F(PostCardTest, ItsAgeMovesOnWhileItStands) {
  setRelativeTimeClock(&clock);
  // The clock is set for the whole process. The destructor puts the default back even when an
  // ASSERT leaves the test early, so later tests do not read this one.
  struct Restore {
    ~Restore() { setRelativeTimeClock(nullptr); }
  } restore;
  QJsonObject post = feedPost(1);
  post["createdAt"] = clock.now().toString(Qt::ISODate);
  PostCard* made = card(post);
  auto* line = made->findChild<QLabel*>("post-author-line");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text(), QStringLiteral("刚刚 · 公开动态"));
  clock.advance(std::chrono::minutes(3));
  // Read from the same label with no wait in between: the text has to change within advance
  // itself, without the card being made again.
  EXPECT_EQ(line->text(), QStringLiteral("3分钟前 · 公开动态"));
}
