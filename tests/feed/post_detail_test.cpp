// Post detail over the loopback server: loading, the replies and their order, the writes and their
// failures, and what an account or world-control change leaves of the page.

#include "tests/feed/publish_support.h"
#include "tests/support/accessibility.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_text.h"
#include "tests/support/text_shaping.h"
#include "tests/support/visual_tab_order.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <limits>

#include "app/ui/feed/feed_text.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/lazy_list.h"

using namespace veko;
using namespace veko::test;

namespace {

QJsonObject withReplies(QJsonObject post, const QStringList& bodies) {
  QJsonArray comments;
  for (const QString& body : bodies)
    comments.append(QJsonObject{{"name", "n" + body}, {"userId", "u" + body}, {"body", body}});
  post.insert("comments", comments);
  return post;
}

}  // namespace

class PostDetailTest : public PublishTest {
 protected:
  QString message(PostDetailScreen* page) const {
    auto* label = page->findChild<QLabel*>("post-detail-message");
    return label && label->isVisibleTo(window.get()) ? label->text() : QString();
  }
  QToolButton* action(PostDetailScreen* page, const QString& key) const {
    return page->findChild<QToolButton*>("post-detail-" + key);
  }
};

TEST_F(PostDetailTest, RepliesInEitherOrderAndTheFocusOnce) {
  feed.world = {withReplies(feedPost(1), {"a", "b", "c"})};
  // Opened from a record without replies: the server's copy replaces it.
  PostDetailScreen* page = detail(feedPost(1), /*focusReply=*/true);
  EXPECT_EQ(page->replyBodies(), QStringList({"a", "b", "c"}));
  EXPECT_EQ(page->findChild<QLabel*>("post-detail-replies-heading")->text(), "回复 3");
  EXPECT_TRUE(waitUntil([&] { return page->replyInput()->hasFocus(); }));
  EXPECT_EQ(action(page, "comment")->accessibleName(), "回复，3");
  page->setNewestFirst(true);
  EXPECT_EQ(page->replyBodies(), QStringList({"c", "b", "a"}));
  EXPECT_TRUE(page->list()->keys().last().endsWith(":0"));
  // A later load leaves the focus where the user put it.
  page->findChild<QToolButton*>("post-detail-order")->setFocus();
  await(page->load());
  settle();
  EXPECT_FALSE(page->replyInput()->hasFocus());
}

// The post shown again, after a reload or a reply sent, keeps the rows it shows: no row in view is made again
// or measured anew, however long the thread, and the reply at the top of the view stays where it is on screen
// (every row had a new key each time: a reader in the middle of 300 replies was thrown 100 replies away).
TEST_F(PostDetailTest, ThePostShownAgainKeepsItsRowsAndTheReadersPlace) {
  const struct {
    const char* name;
    bool newestFirst;
    bool reply;
  } ways[] = {{"a reload", false, false}, {"a reply sent", false, true}, {"a reply sent, newest first", true, true}};
  for (const int n : {30, 300, 3000}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(n) + " replies");
      QJsonObject post = feedPost(1);
      QJsonArray comments;
      for (int i = 0; i < n; ++i)
        comments.append(QJsonObject{{"id", QString("c%1").arg(i)},
                                    {"name", QString("n%1").arg(i)},
                                    {"userId", QString("u%1").arg(i)},
                                    {"body", QString("reply %1").arg(i)}});
      post.insert("comments", comments);
      feed.world = {post};
      PostDetailScreen* page = detail(feedPost(1));
      page->setNewestFirst(way.newestFirst);
      settle();
      ui::LazyList* list = page->list();
      QScrollBar* bar = list->verticalScrollBar();
      bar->setValue(bar->maximum() / 2);
      settle();
      // The first row whose top is in view, and where it stands.
      QString read;
      for (const QString& key : list->madeKeys()) {
        const int top = list->rowTop(key) - bar->value();
        if (top >= 0 && (read.isEmpty() || top < list->rowTop(read) - bar->value())) read = key;
      }
      ASSERT_FALSE(read.isEmpty());
      const int at = list->rowTop(read) - bar->value();
      const qint64 made = list->rowsMade();
      if (way.reply) {
        page->replyInput()->setPlainText(QStringLiteral("one more"));
        await(page->act(true));
      } else {
        await(page->load());
      }
      settle();
      EXPECT_EQ(page->replyBodies().size(), n + (way.reply ? 1 : 0));
      EXPECT_EQ(list->rowsMade() - made, 0);
      EXPECT_EQ(list->rowTop(read) - bar->value(), at);
      nav->popRoute(page);
      settle();
    }
  }
}

// Tab walks the page as it is drawn: back, the author (top left), the post's options (top right), the text,
// the actions from left to right, the replies' order, each reply, and the reply field; Shift+Tab the other
// way.
TEST_F(PostDetailTest, TabWalksThePostAsItIsDrawn) {
  ui::installAccessibilityRules();
  links.openUserProfile = [](QWidget*, QVariantMap, bool) -> QCoro::Task<void> { co_return; };
  links.openReport = [](QWidget*, QString, QString) -> QCoro::Task<void> { co_return; };
  feed.world = {withReplies(feedPost(1), {"x"})};
  PostDetailScreen* page = detail(feedPost(1));
  expectTabWalksAsDrawn(
      window.get(), page,
      "返回 | 查看a的主页 | 动态选项 | post 1 | 回复，1 | 点赞，0 | 收藏动态 | 分享动态 | 回复排序，最早回复 | "
      "nx，x | 查看nx的主页 | 回复nx | 发布你的回复");
}

// Opened from 回复, the field has the keyboard and the style's border and padding: its text area still holds
// a whole line with the document's margins (it was a 28 px strip that cut its placeholder). Also when the
// page has its post before it joins the window with the style sheet, as the demo answers at once.
TEST_F(PostDetailTest, TheReplyFieldHoldsALineBesideTheSendButton) {
  for (const bool loadedFirst : {false, true}) {
    SCOPED_TRACE(loadedFirst ? "loaded before it is shown" : "loaded once shown");
    feed.world = {feedPost(1)};
    PostDetailScreen* page = nullptr;
    if (loadedFirst) {
      page = new PostDetailScreen(session.get(), &facts, links, feedPost(1), /*focusReply=*/true);
      ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
      push(page);
    } else {
      page = detail(feedPost(1), /*focusReply=*/true);
    }
    QPlainTextEdit* input = page->replyInput();
    // The focus the page asked for while it was still hidden went nowhere; the user clicks into the field.
    if (loadedFirst) input->setFocus();
    ASSERT_TRUE(waitUntil([&] { return input->hasFocus(); }));
    settle();
    const int line = input->fontMetrics().lineSpacing();
    const int margins = 2 * int(input->document()->documentMargin());
    EXPECT_GE(input->viewport()->height(), line + margins);
    EXPECT_GE(input->height(), page->findChild<QToolButton*>("post-reply-send")->height());
  }
}

TEST_F(PostDetailTest, APostWithoutRepliesAndAPictureOnlyBody) {
  QJsonObject post = feedPost(1);
  post.insert("body", "[图片]");
  post.insert("excludedUserIds", QJsonArray{"x", "y"});
  feed.world = {post};
  PostDetailScreen* page = detail(post);
  EXPECT_EQ(page->findChild<QLabel*>("post-detail-replies-heading")->text(), "回复 0");
  EXPECT_NE(page->findChild<QLabel*>("post-detail-no-replies"), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("post-detail-body"), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("post-detail-audience")->text(), "公开动态 · 不给2人看");
  EXPECT_EQ(page->findChild<QLabel*>("post-detail-time")->text(), postFullTime(post.value("createdAt").toVariant()));
  EXPECT_EQ(postFullTime("2026-03-04T05:06:00"), "2026年3月4日 · 05:06");
  EXPECT_EQ(postFullTime("not a time"), "");
}

// The page of one post is titled for one post: "Post" in English (it read "Posts", the feed tab's word),
// "动态" in Chinese as before.
TEST_F(PostDetailTest, ThePagesTitleNamesOnePostInBothLanguages) {
  const QJsonObject post = feedPost(1);
  feed.world = {post};
  for (const auto& [language, title] : {std::pair{"zh", "动态"}, std::pair{"en", "Post"}}) {
    SCOPED_TRACE(language);
    setCurrentLanguage(QString::fromLatin1(language));
    PostDetailScreen* page = detail(post);
    EXPECT_EQ(page->findChild<QLabel*>("look-app-bar-title")->text(), QString::fromUtf8(title));
  }
}

TEST_F(PostDetailTest, ARepliedPostReachesBothFeeds) {
  feed.world = {feedPost(1)};
  reload();
  PostDetailScreen* page = detail(feedPost(1));
  auto* send = page->findChild<QToolButton*>("post-reply-send");
  page->replyInput()->setPlainText("   ");
  EXPECT_FALSE(send->isEnabled());  // blanks cannot be sent
  page->replyInput()->setPlainText("  nice view  ");
  EXPECT_TRUE(send->isEnabled());
  send->click();
  ASSERT_TRUE(waitUntil([&] { return page->replyBodies() == QStringList({"nice view"}); }));
  EXPECT_EQ(server.last("POST", "/posts/p01/comments")->json(), QJsonObject({{"body", "nice view"}}));
  EXPECT_TRUE(page->replyInput()->toPlainText().isEmpty());
  // The feeds hold the replied post at once, before their reload.
  EXPECT_EQ(postReplyCount(session->worldPosts().first()), 1);
  EXPECT_TRUE(waitUntil([&] { return !page->busy(); }));
}

// A reply sent from the keyboard leaves the keyboard in the reply box, ready for the next one, whether it was
// sent from the box (Ctrl+Enter) or from its button; the box and the button are off while it is written.
TEST_F(PostDetailTest, AReplyKeepsTheKeyboardInTheReplyBox) {
  feed.world = {feedPost(1)};
  reload();
  PostDetailScreen* page = detail(feedPost(1));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  auto* send = page->findChild<QToolButton*>("post-reply-send");
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"Ctrl+Enter", [&] { QTest::keyClick(page->replyInput(), Qt::Key_Return, Qt::ControlModifier); }},
      {"the button",
       [&] {
         send->setFocus(Qt::TabFocusReason);
         QTest::keyClick(send, Qt::Key_Space);
       }},
  };
  int sent = 0;
  for (const auto& [way, sendIt] : ways) {
    page->replyInput()->setFocus(Qt::TabFocusReason);
    page->replyInput()->setPlainText(QStringLiteral("reply %1").arg(++sent));
    sendIt();
    ASSERT_TRUE(waitUntil([&] { return page->replyBodies().size() == sent && !page->busy(); })) << way;
    settle();
    EXPECT_EQ(QApplication::focusWidget(), page->replyInput())
        << way << ": the keyboard is on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  }
}

TEST_F(PostDetailTest, FailuresOfLoadsAndWrites) {
  feed.world = {feedPost(1)};
  // A post gone: the server's text in its place, with a retry.
  loadStatus = 404;
  loadError = "动态不存在或无权访问";
  PostDetailScreen* page = detail(feedPost(1));
  EXPECT_FALSE(page->shown().has_value());
  EXPECT_EQ(message(page), "动态不存在或无权访问");
  EXPECT_TRUE(page->findChild<QPushButton*>("post-detail-retry")->isVisibleTo(window.get()));
  loadStatus = 200;
  page->findChild<QPushButton*>("post-detail-retry")->click();
  ASSERT_TRUE(waitUntil([&] { return page->shown().has_value() && !page->loading(); }));

  // Offline: a like only shows a toast and keeps the post.
  writeStatus = 503;
  writeError = "网络不可用";
  page->replyInput()->setPlainText("half");
  await(page->act());
  settle();
  EXPECT_EQ(toastText(), "网络不可用");
  EXPECT_TRUE(page->shown().has_value());
  EXPECT_EQ(page->replyInput()->toPlainText(), "half");
  // A reply's failure stays under the field until the next edit.
  await(page->act(/*commenting=*/true));
  settle();
  auto* error = page->findChild<QLabel*>("post-reply-error");
  EXPECT_TRUE(error->isVisibleTo(window.get()));
  EXPECT_EQ(error->text(), "网络不可用");
  // Heard as it shows, and on the field whose words failed to go, until they change.
  EXPECT_EQ(errorHeardFaults(error), QStringList());
  EXPECT_EQ(page->replyInput()->accessibleDescription(), "网络不可用");
  QTest::keyClicks(page->replyInput(), "!");
  EXPECT_FALSE(error->isVisibleTo(window.get()));
  EXPECT_EQ(page->replyInput()->accessibleDescription(), "");
  // A 404 on like: the message in place of the post, the field cleared.
  writeStatus = 404;
  writeError = "动态已删除";
  await(page->act());
  settle();
  EXPECT_FALSE(page->shown().has_value());
  EXPECT_EQ(message(page), "动态已删除");
  EXPECT_TRUE(page->replyInput()->toPlainText().isEmpty());
}

TEST_F(PostDetailTest, AnsweringAReplyKeepsAHalfWrittenText) {
  feed.world = {withReplies(feedPost(1), {"a", "b"})};
  PostDetailScreen* page = detail(feedPost(1));
  page->answer(1);
  EXPECT_EQ(page->replyInput()->toPlainText(), "@nb ");
  EXPECT_TRUE(page->replyInput()->hasFocus());
  page->replyInput()->setPlainText("my own words");
  page->answer(0);
  EXPECT_EQ(page->replyInput()->toPlainText(), "my own words");
  // Replies hold at 500 characters, typed or pasted.
  page->replyInput()->clear();
  page->replyInput()->insertPlainText(QString(600, QLatin1Char('x')));
  EXPECT_EQ(page->replyInput()->toPlainText().size(), PostDetailScreen::kReplyMax);
}

TEST_F(PostDetailTest, WorldControlArchivesAndReloads) {
  feed.world = {feedPost(1)};
  PostDetailScreen* page = detail(feedPost(1));
  const int loads = server.count("GET", "/posts/p01");
  SessionProbe::worldControl(*session).revision = 5;
  emit session->changed();
  EXPECT_TRUE(waitUntil([&] { return server.count("GET", "/posts/p01") == loads + 1; }));
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_TRUE(page->shown().has_value());
  SessionProbe::worldControl(*session).paused = true;
  SessionProbe::worldControl(*session).archived = true;
  emit session->changed();
  settle();
  EXPECT_EQ(message(page), "这条世界动态已暂时封存，重新开放后可查看。");
}

TEST_F(PostDetailTest, AnUnfriendedAuthorHidesAFriendsPostAndStopsTheSpinner) {
  const QJsonObject post = feedPost(1, "a", "friends");
  feed.friends = {post};
  SessionProbe::friends(*session) = {QJsonObject{{"id", "a"}, {"name", "a"}}};
  PostDetailScreen* page = detail(post);
  ASSERT_TRUE(page->shown().has_value());
  // A load under way when the author goes.
  server.route("GET", "/posts/*", TestResponse::held());
  spawn(page->load());
  ASSERT_TRUE(server.waitForRequest("GET", "/posts/p01", 2));
  EXPECT_TRUE(page->loading());
  SessionProbe::friends(*session).clear();
  emit session->changed();
  settle();
  EXPECT_EQ(message(page), "这条动态已不可见。");
  EXPECT_FALSE(page->loading());
  EXPECT_FALSE(page->findChild<QProgressBar*>()->isVisibleTo(window.get()));
  server.answerHeld("/posts/p01", TestResponse::json({{"post", post}}));
  settle();
  QTest::qWait(30);
  EXPECT_FALSE(page->shown().has_value());
}

TEST_F(PostDetailTest, TheDemoKeepsAFriendsPostOfAStranger) {
  const QJsonObject post = feedPost(1, "a", "friends");
  feed.friends = {post};
  PostDetailScreen* page = detail(post);
  SessionProbe::demo(*session) = true;
  emit session->changed();
  settle();
  EXPECT_TRUE(page->shown().has_value());
  SessionProbe::demo(*session) = false;
}

TEST_F(PostDetailTest, AnotherAccountLeavesThePageInert) {
  feed.world = {feedPost(1)};
  PostDetailScreen* page = detail(feedPost(1));
  signIn("other");
  emit session->changed();
  settle();
  EXPECT_EQ(message(page), "会话已变更，请返回后重新打开。");
  EXPECT_FALSE(page->findChild<QPushButton*>("post-detail-retry")->isVisibleTo(window.get()));
  EXPECT_FALSE(page->replyInput()->isEnabled());
  EXPECT_FALSE(page->findChild<QToolButton*>("post-reply-send")->isEnabled());
  const int reads = server.count("GET", "/posts/p01");
  await(page->load());
  EXPECT_EQ(server.count("GET", "/posts/p01"), reads);
}

TEST_F(PostDetailTest, OtherAccountsTextIsNeverReadAsMarkup) {
  // Author, commenters and bodies carry a picture tag that would read the viewer's own disk.
  const QString hostile = "<img src=\"file:///etc/hosts\"><b>Eve</b>";
  QJsonObject post = feedPost(1);
  post.insert("author", QJsonObject{{"id", "a"}, {"name", hostile}});
  post.insert("body", hostile);
  post.insert("comments", QJsonArray{QJsonObject{{"name", hostile}, {"userId", "u1"}, {"body", hostile}},
                                     QJsonObject{{"name", hostile}, {"body", hostile}}});
  feed.world = {post};
  PostDetailScreen* page = detail(post);
  ASSERT_EQ(page->replyBodies().size(), 2);
  EXPECT_EQ(markupLeaks(page, "<img"), QStringList{});
  auto* avatar = page->findChild<QToolButton*>("post-reply-avatar");
  ASSERT_NE(avatar, nullptr);
  // The name is shown as written and set apart from the words around it.
  EXPECT_TRUE(shownToolTip(avatar).contains(hostile));
  EXPECT_EQ(avatar->accessibleName(), "查看" + isolatedName(hostile) + "的主页");
}

// A very long post opens laying out about what one block of text does: the page lays the text out in
// blocks, each as it scrolls into view.
TEST_F(PostDetailTest, AVeryLongPostOpensAsFastAsOneBlock) {
  const auto body = [](int letters) {
    QString text;
    while (text.size() < letters) text += QStringLiteral("很长的动态 long words\n");
    return text.left(letters);
  };
  const auto laidOut = [&](const QString& text) {
    QJsonObject post = feedPost(1);
    post.insert("body", text);
    feed.world = {post};
    PostDetailScreen* page = nullptr;
    const Shaped shaped = laidOutBy([&] {
      page = detail(post);
      page->grab();
    });
    nav->popRoute(page);
    settle();
    return shaped;
  };
  const QString block = body(kPostTextBlock), huge = body(300000);
  // The blocks in view, a screenful, against the one block of a short post.
  EXPECT_TRUE(laidOutWithin(laidOut(huge), laidOut(block), 5, 200, kLongestLetter));

  // Every letter is there, block after block, and the actions follow the last one.
  QJsonObject post = feedPost(1);
  post.insert("body", huge);
  feed.world = {post};
  PostDetailScreen* page = detail(post);
  const QStringList keys = page->list()->keys();
  const qsizetype blocks = postTextBlocks(huge).size();
  ASSERT_GT(blocks, 100);
  EXPECT_TRUE(keys.at(blocks - 1).startsWith(ui::LazyList::ownKey("b")));
  EXPECT_EQ(keys.at(blocks), ui::LazyList::ownKey("t"));
  EXPECT_LE(page->findChild<PostBodyText*>("post-detail-body")->accessibleName().size(), kPostTextBlock);
  EXPECT_LT(page->findChildren<PostBodyText*>("post-detail-body-more").size(), 20) << "only what is in view is made";
}

// What others and the server wrote reaches the page bounded: a reply, and the server's words when a load or
// a reply fails, each a megabyte of words, line feeds, letters of no width or one letter under thousands of
// marks, lay out about what a block of words does in the same place.
TEST_F(PostDetailTest, RepliesAndTheServersWordsCostWhatABlockOfWordsCosts) {
  const auto repeated = [](const QString& piece, int units) {
    QString text;
    while (text.size() + piece.size() <= units) text += piece;
    return text;
  };
  const QString words = repeated(QStringLiteral("很长的回复 long words "), kBlockLetters);
  struct Hostile {
    const char* name;
    QString text;
  };
  const QList<Hostile> hostiles = {
      {"a megabyte of words", repeated(QStringLiteral("今天在河边看到了日落 the river was calm "), 1 << 19)},
      {"line feeds", QString(100000, QLatin1Char('\n'))},
      {"zero-width spaces", QString(200000, QChar(0x200B))},
      {"stacked marks", QStringLiteral("a") + QString(6000, QChar(0x0301))},
  };
  struct Surface {
    const char* name;
    std::function<void(const QString&)> serve;
    std::function<void(PostDetailScreen*)> reach;
  };
  const QList<Surface> surfaces = {
      {"a reply", [&](const QString& text) { feed.world = {withReplies(feedPost(1), {text})}; }, {}},
      {"a load's failure",
       [&](const QString& text) {
         feed.world = {feedPost(1)};
         loadStatus = 404;
         loadError = text;
       },
       {}},
      {"a reply's failure",
       [&](const QString& text) {
         feed.world = {feedPost(1)};
         writeStatus = 503;
         writeError = text;
       },
       [&](PostDetailScreen* page) {
         page->replyInput()->setPlainText(QStringLiteral("half"));
         await(page->act(/*commenting=*/true));
       }},
  };
  for (const Surface& surface : surfaces) {
    SCOPED_TRACE(surface.name);
    const auto laidOut = [&](const QString& text) {
      surface.serve(text);
      PostDetailScreen* page = nullptr;
      const Shaped shaped = laidOutBy([&] {
        page = detail(feedPost(1));
        if (surface.reach) surface.reach(page);
        settle();
        page->grab();
      });
      nav->popRoute(page);
      settle();
      loadStatus = writeStatus = 200;
      return shaped;
    };
    const Shaped normal = laidOut(words);
    for (const Hostile& hostile : hostiles) {
      SCOPED_TRACE(hostile.name);
      // Letters of no width fill no line: a block keeps more of them than of words, twice at most.
      EXPECT_TRUE(laidOutWithin(laidOut(hostile.text), normal, 2, 200, kLongestLetter));
    }
  }
}

// The post's text as the page showed it before it laid the text out itself: a rich-text label.
namespace {

QLabel* richBodyLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  QString html = text.toHtmlEscaped();
  html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  label->setText(QStringLiteral("<div style=\"line-height:150%\">%1</div>").arg(html));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setStyleSheet(QStringLiteral("font-size:20px;"));
  return label;
}

QString mixedText(int letters, int paragraphEvery) {
  const QString sentence =
      QStringLiteral("今天在河边看到了很美的日落，天空从金色慢慢变成紫色。The river was calm and the light was soft. ");
  QString text;
  while (text.size() < letters) {
    text += sentence;
    if (paragraphEvery > 0 && text.size() / paragraphEvery != (text.size() - sentence.size()) / paragraphEvery)
      text += QStringLiteral("\n");
  }
  return text.left(letters);
}

}  // namespace

// The text measures and paints as the rich-text label did, at the widths a window gives it: one paragraph
// of the longest block, paragraphs with blank lines between them, a text ending in a line feed.
TEST(PostBodyTextTest, MeasuresAndPaintsAsTheLabelDid) {
  const struct {
    const char* name;
    QString text;
  } cases[] = {
      {"one paragraph", mixedText(kPostTextBlock, 0)},
      {"paragraphs", mixedText(900, 200)},
      {"blank lines and a last line feed", QStringLiteral("第一段 first\n\n第三段 third line\n")},
      {"short", QStringLiteral("河边的日落")},
  };
  QWidget window;
  ui::applyTheme(&window, ui::buildVekoTheme(false, true));
  for (const auto& c : cases) {
    for (const int width : {648, 311}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width));
      QLabel* before = richBodyLabel(c.text, &window);
      auto* after = new PostBodyText(c.text, 20, &window);
      for (QWidget* w : {static_cast<QWidget*>(before), static_cast<QWidget*>(after)}) {
        w->ensurePolished();
        w->resize(width, w->heightForWidth(width));
      }
      ASSERT_EQ(after->heightForWidth(width), before->heightForWidth(width));
      ASSERT_EQ(after->heightForWidth(width), after->heightForWidth(width)) << "measured again";
      // Plain, then with a selection from the second letter to the one before the last, across line feeds.
      for (const bool selecting : {false, true}) {
        if (selecting) {
          before->setSelection(1, int(c.text.size()) - 2);
          after->select(1, int(c.text.size()) - 2);
        }
        const QImage was = before->grab().toImage(), now = after->grab().toImage();
        int differ = 0, inked = 0;
        for (int y = 0; y < was.height(); ++y) {
          for (int x = 0; x < was.width(); ++x) {
            differ += was.pixel(x, y) != now.pixel(x, y);
            inked += now.pixel(x, y) != now.pixel(0, 0);
          }
        }
        EXPECT_EQ(differ, 0) << "pixels of " << was.width() << "x" << was.height() << (selecting ? ", selected" : "");
        EXPECT_GT(inked, 100) << "the text is drawn at all";
      }
      EXPECT_EQ(after->accessibleName(), c.text);
      delete before;
      delete after;
    }
  }
}

// A selection made by the mouse or the keyboard across paragraphs holds exactly the letters between its
// ends, line feeds included, and Ctrl+C copies that.
TEST(PostBodyTextTest, ASelectionAcrossParagraphsCopiesItsText) {
  QWidget window;
  ui::applyTheme(&window, ui::buildVekoTheme(false, true));
  const QString text = mixedText(1500, 300);
  auto* body = new PostBodyText(text, 20, &window);
  window.resize(660, 2000);
  body->ensurePolished();
  body->setGeometry(10, 10, 640, body->heightForWidth(640));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A point that puts the cursor at `position`, found by walking the widget's own hit test.
  const auto pointOf = [&](int position) {
    for (int y = 1; y < body->height(); y += 3)
      for (int x = 1; x < body->width(); ++x)
        if (body->positionAt(QPointF(x, y)) == position) return QPoint(x, y);
    return QPoint(-1, -1);
  };
  const int from = int(text.indexOf(QStringLiteral("金色"), 100));
  const int to = int(text.indexOf(QStringLiteral("river"), 1000));
  ASSERT_GT(text.mid(from, to - from).count('\n'), 1);
  const QPoint start = pointOf(from), end = pointOf(to);
  ASSERT_NE(start, QPoint(-1, -1));
  ASSERT_NE(end, QPoint(-1, -1));
  QTest::mousePress(body, Qt::LeftButton, {}, start);
  QTest::mouseMove(body, (start + end) / 2);
  QTest::mouseMove(body, end);
  QTest::mouseRelease(body, Qt::LeftButton, {}, end);
  EXPECT_EQ(body->selection(), text.mid(from, to - from));
  QTest::keyClick(body, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text.mid(from, to - from));

  // The keyboard: Shift+End from a paragraph's start selects its first line; Ctrl+A selects everything.
  const int paragraph = int(text.indexOf('\n', 400)) + 1;
  body->select(paragraph, 0);
  QTest::keyClick(body, Qt::Key_End, Qt::ShiftModifier);
  const QString line = body->selection();
  EXPECT_FALSE(line.isEmpty());
  EXPECT_TRUE(text.mid(paragraph).startsWith(line));
  EXPECT_FALSE(line.contains('\n'));
  QTest::keyClick(body, Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_GT(body->selection().size(), line.size());
  EXPECT_TRUE(text.mid(paragraph).startsWith(body->selection()));
  QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(body->selection(), text);
}
