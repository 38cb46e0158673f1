// The AI private chat against the loopback server: the page's loading, waiting and account guards,
// the streamed answer growing in place, stop and retry, and the compact layouts.

#include "tests/aichat/ai_chat_fixture.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_chinese.h"
#include "tests/support/visual_tab_order.h"

#include "app/core/backend/api.h"
#include "app/ui/ai/ai_whole_text.h"
#include "app/ui/shell_facts.h"
#include "tests/support/accessibility.h"

#include <QFile>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTemporaryDir>

using namespace veko;
using namespace veko::test;

TEST_F(AiChatTest, StreamsAnAnswerIntoOneGrowingRowAndKeepsOtherRows) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(server.count("GET", "/ai/messages"), 1);
  EXPECT_EQ(server.last("GET", "/ai/messages")->query(), QStringLiteral("conversationId=k1"));
  grab("ai-chat-history");

  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  type(view, "  再推荐一个？ ");
  auto sending = view->send();
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  EXPECT_EQ(server.last("POST", "/ai/messages")->json().value("body").toString(), QStringLiteral("再推荐一个？"));
  EXPECT_EQ(view->pendingText(), QStringLiteral("再推荐一个？"));
  EXPECT_TRUE(view->statusLabel()->isVisibleTo(host.get()));
  EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("正在等待回答…"));

  deliver({{"type", "reasoning"}, {"delta", "先想想"}});
  ASSERT_TRUE(waitUntil([&] { return !session->aiChat().reasoning.isEmpty(); }));
  repaint();
  AiMessageRow* live = liveRow(view);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->statusLine()->text(), QStringLiteral("正在思考…"));
  EXPECT_TRUE(live->reasoning()->isOpen());  // the live row's reasoning is open at first
  EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("正在接收思考…"));
  EXPECT_TRUE(view->stopButton()->isVisibleTo(host.get()));

  const qint64 madeBefore = view->list()->rowsMade();
  QWidget* firstRow = view->list()->rowWidget("m:a1");
  ASSERT_NE(firstRow, nullptr);
  // Model text is never read as markup.
  for (const QString& piece : {QStringLiteral("<b>x</b>"), QStringLiteral(" 灵隐寺"), QStringLiteral("\n第二行")}) {
    deliver({{"type", "content"}, {"delta", piece}});
    ASSERT_TRUE(waitUntil([&] { return session->aiChat().body.endsWith(piece); }));
    repaint();
  }
  EXPECT_EQ(liveRow(view), live);  // the same row grew; nothing was made again
  EXPECT_EQ(view->list()->rowsMade(), madeBefore);
  EXPECT_EQ(view->list()->rowWidget("m:a1"), firstRow);
  EXPECT_EQ(live->body()->toPlainText(), QStringLiteral("<b>x</b> 灵隐寺\n第二行"));
  // The growing answer is readable to assistive technology, not only the stored ones.
  EXPECT_EQ(live->body()->accessibleName(), QStringLiteral("<b>x</b> 灵隐寺\n第二行"));
  EXPECT_EQ(live->statusLine()->text(), QStringLiteral("正在回答…"));
  EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("正在接收回答…"));
  grab("ai-chat-streaming-reasoning-open");

  // Closing the live reasoning is remembered for the row.
  live->reasoning()->toggle()->click();
  repaint();
  EXPECT_FALSE(liveRow(view)->reasoning()->isOpen());
  grab("ai-chat-streaming-reasoning-closed");

  QJsonArray after = history;
  after.append(aiMessage("a3", "user", "再推荐一个？"));
  after.append(aiMessage("a4", "assistant", "<b>x</b> 灵隐寺\n第二行", "先想想"));
  deliver(done("k1", after));
  server.endChunks("/ai/messages");
  await(sending);
  settle();
  EXPECT_FALSE(view->pendingText());
  EXPECT_EQ(view->list()->rowWidget(AiScreen::kLiveKey), nullptr);
  EXPECT_EQ(view->input()->toPlainText(), QString());
  EXPECT_FALSE(view->statusLabel()->isVisibleTo(host.get()));
  // Kept rows stayed; the stored answer's reasoning is closed at first.
  EXPECT_EQ(view->list()->rowWidget("m:a1"), firstRow);
  view->list()->verticalScrollBar()->setValue(view->list()->verticalScrollBar()->maximum());
  settle();
  auto* stored = qobject_cast<AiMessageRow*>(view->list()->rowWidget("m:a4"));
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->reasoning()->isOpen());
  EXPECT_EQ(stored->body()->toPlainText(), QStringLiteral("<b>x</b> 灵隐寺\n第二行"));
  expectNamedIconButtons();
}

// A streamed answer in a long conversation, listed after many others: each delta shown costs the growing row,
// not the history (every repaint walked every stored message into keys, a look-up and a compare: 266-299 ms a
// delta at 400,000), nor the list of conversations (the header looked the shown one up at every repaint), and
// a row made costs no walk of the owned AI accounts (each answer's row walked them all).
TEST_F(AiChatTest, AStreamedDeltaWalksNoStoredMessageOrConversationAtAnyLength) {
  const QJsonArray pinned = conversations;
  for (const int n : {2, 2000, 20000}) {
    SCOPED_TRACE(std::to_string(n) + " messages and conversations");
    history = QJsonArray();
    for (int i = 0; i < n; ++i)
      history.append(aiMessage(QString("a%1").arg(i), i % 2 ? "assistant" : "user", QString("text %1").arg(i)));
    conversations = QJsonArray();
    // Conversations of the user's own AI accounts: each answer's row asks which of them the shown one is.
    for (int i = 0; i < n; ++i)
      conversations.append(
          QJsonObject{{"id", QString("x%1").arg(i)}, {"title", "other"}, {"aiAccountId", QString("a%1").arg(i)}});
    for (const QJsonValue& row : pinned) conversations.append(row);
    routeHistory();
    auto* page = open();
    AiScreen* view = page->view();
    ASSERT_NE(view, nullptr);
    server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
    const int asked = server.count("POST", "/ai/messages");
    type(view, "再来一个");
    auto sending = view->send();
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/ai/messages") > asked; }));
    deliver({{"type", "content"}, {"delta", "第一"}});
    ASSERT_TRUE(waitUntil([&] { return session->aiChat().body == QStringLiteral("第一"); }));
    repaint();
    ASSERT_NE(liveRow(view), nullptr);
    const qint64 walked = view->messagesWalked();
    const qint64 listed = view->conversationsWalked();
    QString body = QStringLiteral("第一");
    for (const QString& piece : {QStringLiteral("二"), QStringLiteral("三"), QStringLiteral("四")}) {
      deliver({{"type", "content"}, {"delta", piece}});
      body += piece;
      ASSERT_TRUE(waitUntil([&] { return session->aiChat().body == body; }));
      repaint();
    }
    ASSERT_NE(liveRow(view), nullptr);
    EXPECT_EQ(liveRow(view)->body()->toPlainText(), body);
    EXPECT_EQ(view->messagesWalked() - walked, 0);
    EXPECT_EQ(view->conversationsWalked() - listed, 0);
    // Rows of earlier answers made as the reader goes up: the owned accounts walked once at most, not per row.
    const qint64 made = view->list()->rowsMade();
    const qint64 before = view->conversationsWalked();
    view->list()->verticalScrollBar()->setValue(0);
    settle();
    if (n > 2) {
      EXPECT_GT(view->list()->rowsMade(), made + 1);
    }
    EXPECT_LE(view->conversationsWalked() - before, n);
    EXPECT_EQ(view->person().value("name").toString(), QStringLiteral("旅行计划"));
    view->stopButton()->click();
    await(sending);
    settle();
  }
}

TEST_F(AiChatTest, StopWithAndWithoutTextAndRetryAfterAFailure) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));

  // Stopped before any text: no live row, the stop message and the typed text back.
  type(view, " 第一问 ");
  auto first = view->send();
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  settle();
  view->stopButton()->click();
  await(first);
  settle();
  EXPECT_EQ(view->list()->rowWidget(AiScreen::kLiveKey), nullptr);
  EXPECT_FALSE(view->list()->keys().contains(AiScreen::kLiveKey));
  EXPECT_EQ(view->errorLabel()->text(), QStringLiteral("未发送：已停止生成，部分内容未保存到历史"));
  EXPECT_EQ(view->input()->toPlainText(), QStringLiteral(" 第一问 "));  // as typed, not trimmed
  EXPECT_TRUE(view->list()->keys().contains(AiScreen::kPendingKey));

  // Stopped after part of the answer: the partial row stays with its status.
  auto second = view->send();
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages", 2));
  deliver({{"type", "content"}, {"delta", "一部分"}});
  ASSERT_TRUE(waitUntil([&] { return !session->aiChat().body.isEmpty(); }));
  repaint();
  view->stopButton()->click();
  await(second);
  repaint();
  AiMessageRow* live = liveRow(view);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->statusLine()->text(), QStringLiteral("已停止 · 部分内容"));
  EXPECT_EQ(live->body()->toPlainText(), QStringLiteral("一部分"));
  EXPECT_TRUE(view->retryButton()->isEnabled());
  grab("ai-chat-stopped-partial");

  // A failed send keeps the pending message above the error; retry sends again.
  server.route("POST", "/ai/messages", TestResponse::json({{"error", "额度不足"}}, 429));
  view->retryButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view->sendError() == QStringLiteral("额度不足") && !session->aiChat().sending; }));
  settle();
  EXPECT_TRUE(view->list()->keys().contains(AiScreen::kPendingKey));
  EXPECT_EQ(view->input()->toPlainText(), QStringLiteral(" 第一问 "));
  grab("ai-chat-failed-send");
  show(new QWidget());  // the English picture of the same failure
  auto* english = show(new AiPrivateChatScreen(session.get(), "k1", {}), true, "en");
  ASSERT_TRUE(waitUntil([&] { return english->view() != nullptr; }));
  grab("ai-chat-history-dark-en");
}

// A long stream keeps the live row's work bounded: the texts it lays out on each delta stay near their
// shown tail however long the answer grows, heights asked at other widths never lay the shown text out
// again, and once the stream stopped short of being stored its head and tail show with the whole a click away.
TEST_F(AiChatTest, ALongStreamShowsItsTailWhileItGrowsAndTheWholeTextOnceStopped) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  type(view, "写长一点");
  auto sending = view->send();
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  // Reasoning without a single line feed, then an answer in lines.
  const QString thought = QStringLiteral("想").repeated(20000);
  const QString line = QStringLiteral("一行回答 words 12345\n").repeated(1000);
  for (int i = 0; i < 10; ++i) {
    deliver({{"type", "reasoning"}, {"delta", thought}});
    deliver({{"type", "content"}, {"delta", line}});
    const qsizetype want = (i + 1) * thought.size();
    ASSERT_TRUE(waitUntil([&] { return session->aiChat().reasoning.size() == want; }));
    repaint();
  }
  ASSERT_TRUE(waitUntil([&] { return session->aiChat().body.size() == 10 * line.size(); }));
  repaint();
  AiMessageRow* live = liveRow(view);
  ASSERT_NE(live, nullptr);
  for (AiSelectableText* text : {live->reasoning()->text(), live->body()}) {
    const QString shown = text->toPlainText();
    EXPECT_LE(shown.size(), 2 * AiSelectableText::kLiveTail + 2);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("…\n")));
    const QString& whole = text == live->body() ? session->aiChat().body : session->aiChat().reasoning;
    EXPECT_TRUE(whole.endsWith(shown.mid(2))) << "the tail shown is the text's own end";
    // Heights at other widths leave the shown layout as it is.
    const qreal shownWidth = text->document()->textWidth();
    for (const int width : {300, 420, 300}) EXPECT_GT(text->heightForWidth(width), 0);
    EXPECT_EQ(text->document()->textWidth(), shownWidth);
  }
  EXPECT_EQ(live->body()->accessibleName(), live->body()->toPlainText());

  view->stopButton()->click();
  await(sending);
  repaint();
  live = liveRow(view);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->statusLine()->text(), QStringLiteral("已停止 · 部分内容"));
  // Stopped, the texts show their heads and tails, and the whole of each is a click away.
  for (AiSelectableText* text : {live->reasoning()->text(), live->body()}) {
    const QString& whole = text == live->body() ? session->aiChat().body : session->aiChat().reasoning;
    const QString shown = text->toPlainText().remove(QChar(0x200B));
    EXPECT_LE(shown.size(), kAiTextShown + 100);
    EXPECT_TRUE(shown.startsWith(whole.left(1000)));
    EXPECT_TRUE(shown.endsWith(whole.right(1000)));
  }
  ASSERT_NE(live->bodyWholeLink(), nullptr);
  ASSERT_NE(live->reasoning()->wholeLink(), nullptr);
  live->reasoning()->wholeLink()->findChild<QPushButton*>("ai-whole-text-all")->click();
  QPlainTextEdit* whole = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    whole = find<QPlainTextEdit>("ai-whole-text-view");
    return whole && whole->property("vekoFilled").toBool();
  }));
  EXPECT_EQ(whole->toPlainText().remove('\n'), session->aiChat().reasoning);
}

// The input empties when a send starts; in the desktop pane that text is the pane's own, so a send that
// fails after the view was closed puts it back there instead of losing it.
TEST_F(AiChatTest, AFailedSendAfterThePaneClosedPutsTheTextBackIntoThePanesDraft) {
  QTextDocument draft;
  draft.setDocumentLayout(new QPlainTextDocumentLayout(&draft));
  AiPrivateChatScreen::Options options;
  options.input = &draft;
  auto* page = show(new AiPrivateChatScreen(session.get(), "k1", options));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  ASSERT_NE(page->view(), nullptr);
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  draft.setPlainText(" 路上问 ");
  auto sending = page->view()->send();
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  EXPECT_TRUE(draft.isEmpty());
  show(new QWidget());  // the pane closed: the page and its view are gone
  server.endChunks("/ai/messages", /*drop=*/true);
  await(sending);
  EXPECT_FALSE(session->aiChat().sending);
  EXPECT_EQ(draft.toPlainText(), QStringLiteral(" 路上问 "));
}

TEST_F(AiChatTest, WaitsForAnotherConversationAndLoadsByItselfOnceItEnds) {
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  await(session->selectAiConversation("k2"));
  auto other = session->sendAi("别的问题", {});
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  const int reads = server.count("GET", "/ai/messages");

  auto* page = open("k1");
  EXPECT_TRUE(page->waiting());
  EXPECT_EQ(page->view(), nullptr);
  EXPECT_EQ(page->messageLabel()->text(), QStringLiteral("另一个 AI 会话正在生成，请稍候"));
  EXPECT_FALSE(page->retryButton()->isEnabled());
  EXPECT_EQ(server.count("GET", "/ai/messages"), reads);
  grab("ai-chat-waiting");

  deliver(done("k2", QJsonArray{aiMessage("b1", "assistant", "好")}));
  server.endChunks("/ai/messages");
  await(other);
  ASSERT_TRUE(waitUntil([&] { return page->view() != nullptr && page->view()->isVisible(); }));
  EXPECT_EQ(session->aiChat().conversationId, QStringLiteral("k1"));
  EXPECT_EQ(server.count("GET", "/ai/messages"), reads + 1);
}

TEST_F(AiChatTest, OpeningTheConversationThatIsStreamingShowsTheLiveAnswerWithoutReloading) {
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  await(session->selectAiConversation("k1"));
  auto sending = session->sendAi("q", {});
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  const int reads = server.count("GET", "/ai/messages");
  auto* page = open("k1");
  ASSERT_NE(page->view(), nullptr);
  EXPECT_EQ(server.count("GET", "/ai/messages"), reads);
  EXPECT_TRUE(page->view()->stopButton()->isVisibleTo(host.get()));
  deliver({{"type", "content"}, {"delta", "正在写"}});
  ASSERT_TRUE(waitUntil([&] { return !session->aiChat().body.isEmpty(); }));
  repaint();
  AiMessageRow* live = liveRow(page->view());
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->body()->toPlainText(), QStringLiteral("正在写"));
  session->stopAi();
  EXPECT_THROW(await(sending), ApiException);
}

TEST_F(AiChatTest, RetryAfterAnAccountSwitchNeverShowsTheOtherAccount) {
  auto* page = open();
  ASSERT_NE(page->view(), nullptr);
  type(page->view(), "草稿");
  signIn("someone-else", "tok2");
  emit session->changed();
  settle();
  EXPECT_EQ(page->view()->input()->toPlainText(), QString());  // the view dropped the old account's text
  page->retryButton()->click();
  settle();
  EXPECT_EQ(page->error(), QStringLiteral("账号已切换，请重新打开会话"));
  EXPECT_TRUE(page->messageLabel()->isVisibleTo(host.get()));
  EXPECT_FALSE(page->view()->isVisibleTo(host.get()));
  expectNamedIconButtons();
}

TEST_F(AiChatTest, AttachmentsSendTheFixedPromptAndAnAnalysisErrorBlocks) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  QTemporaryDir files;
  const QString path = files.filePath("notes.txt");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hello");
  }
  QJsonObject record{{"id", "f1"}, {"name", "notes.txt"}, {"mime", "text/plain"}, {"size", 5}};
  server.route("POST", "/ai/attachments", TestResponse::json({{"attachment", record}}));
  view->setPicker([path](bool, ImageSource) -> QCoro::Task<std::optional<platform::PickedFile>> {
    co_return platform::PickedFile{path, "notes.txt", "text/plain"};
  });
  await(view->addAttachment(false));
  ASSERT_EQ(view->pendingAttachments().size(), 1);
  const QJsonObject upload = server.last("POST", "/ai/attachments")->json();
  EXPECT_EQ(upload.value("conversationId").toString(), QStringLiteral("k1"));
  EXPECT_EQ(QByteArray::fromBase64(upload.value("base64").toString().toLatin1()), QByteArray("hello"));

  // An attachment that cannot be analysed blocks the send with no request.
  record = QJsonObject{
      {"id", "f2"}, {"name", "scan.pdf"}, {"mime", "application/pdf"}, {"size", 5}, {"analysisError", "无法识别文字"}};
  server.route("POST", "/ai/attachments", TestResponse::json({{"attachment", record}}));
  await(view->addAttachment(false));
  ASSERT_EQ(view->pendingAttachments().size(), 2);
  settle();
  grab("ai-chat-pending-tiles");
  expectNamedIconButtons();
  await(view->send());
  EXPECT_EQ(toastText(), QStringLiteral("有附件暂不能分析，请点击查看原因或移除后发送。"));
  EXPECT_EQ(server.count("POST", "/ai/messages"), 0);

  server.route("DELETE", "/ai/attachments/f2", TestResponse::json({{"ok", true}}));
  await(view->removeAttachment("f2"));
  EXPECT_EQ(server.count("DELETE", "/ai/attachments/f2"), 1);
  ASSERT_EQ(view->pendingAttachments().size(), 1);

  QJsonArray after = history;
  QJsonObject sent = aiMessage("a3", "user", "请阅读这些附件，并告诉我其中的主要内容。");
  sent.insert("attachments",
              QJsonArray{QJsonObject{{"id", "f1"}, {"name", "notes.txt"}, {"mime", "text/plain"}, {"size", 5}}});
  after.append(sent);
  after.append(aiMessage("a4", "assistant", "这是一段问候。"));
  server.route("POST", "/ai/messages", TestResponse::raw(200, aiEvent(done("k1", after)), "text/event-stream"));
  await(view->send());
  const QJsonObject body = server.last("POST", "/ai/messages")->json();
  EXPECT_EQ(body.value("body").toString(), QStringLiteral("请阅读这些附件，并告诉我其中的主要内容。"));
  EXPECT_EQ(body.value("attachmentIds").toArray(), QJsonArray{"f1"});
  EXPECT_TRUE(view->pendingAttachments().isEmpty());
  settle();
  view->list()->verticalScrollBar()->setValue(view->list()->verticalScrollBar()->maximum());
  settle();
  grab("ai-chat-bubble-tiles");
}

TEST_F(AiChatTest, ShortWindowsShowThePlainHeaderAndHideTheTiles) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  struct Case {
    int height;
    bool plain, compact;
  };
  for (const Case& c :
       {Case{249, true, true}, Case{250, false, true}, Case{319, false, true}, Case{320, false, false}}) {
    SCOPED_TRACE(c.height);
    host->resize(860, c.height);
    settle();
    EXPECT_EQ(view->plainHeader(), c.plain);
    EXPECT_EQ(view->plainHeaderRow()->isVisibleTo(host.get()), c.plain);
    EXPECT_EQ(view->header()->isVisibleTo(host.get()), !c.plain);
    EXPECT_EQ(view->compact(), c.compact);
  }
  host->resize(860, 860);
  settle();
  grabAny("ai-chat-860");
  host->resize(860, 240);
  grabAny("ai-chat-compact-header");
  expectNamedIconButtons();
}

TEST_F(AiChatTest, TextLargerThanTwiceItsSizeMakesTheViewCompact) {
  auto facts = std::make_unique<ShellFacts>();
  AiPrivateChatScreen::Options options;
  options.view.facts = facts.get();
  auto* page = show(new AiPrivateChatScreen(session.get(), "k1", options));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  settle();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  // A pending attachment (its tiles show outside compact mode) and a failed send (its error line).
  QTemporaryDir files;
  const QString path = files.filePath("notes.txt");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hello");
  }
  server.route(
      "POST", "/ai/attachments",
      TestResponse::json(
          {{"attachment", QJsonObject{{"id", "f1"}, {"name", "notes.txt"}, {"mime", "text/plain"}, {"size", 5}}}}));
  view->setPicker([path](bool, ImageSource) -> QCoro::Task<std::optional<platform::PickedFile>> {
    co_return platform::PickedFile{path, "notes.txt", "text/plain"};
  });
  await(view->addAttachment(false));
  ASSERT_EQ(view->pendingAttachments().size(), 1);
  settle();
  ASSERT_TRUE(view->tilesArea()->isVisibleTo(host.get()));
  const struct {
    double scale;
    bool compact;
  } cases[] = {{1.3, false}, {2.0, false}, {2.01, true}, {1.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    facts->setTextScale(c.scale);
    settle();
    EXPECT_EQ(view->compact(), c.compact);
    EXPECT_EQ(view->tilesArea()->isVisibleTo(host.get()), !c.compact);
  }

  server.route("POST", "/ai/messages", TestResponse::json({{"error", "额度不足"}}, 429));
  type(view, "你好");
  await(view->send());
  settle();
  const int line = view->errorLabel()->fontMetrics().lineSpacing();
  EXPECT_EQ(view->errorLabel()->maximumHeight(), line * 8 + 2);
  facts->setTextScale(2.5);
  settle();
  EXPECT_EQ(view->errorLabel()->maximumHeight(), line * 4 + 2);
  host.reset();  // the view goes before the facts it reads
}

// An answer and its reasoning are read at the text size the user chose, as messages are, and take a new one
// while they stand: the bubble and the row grow round them instead of cutting their last lines.
TEST_F(AiChatTest, AnAnswerAndItsReasoningFollowALiveTextSize) {
  history = QJsonArray{aiMessage("a1", "user", "明天去哪里？"),
                       aiMessage("a2", "assistant", "可以去西湖走走。\n也可以去灵隐寺。", "用户想出游")};
  routeHistory();
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  const auto answer = [&] { return qobject_cast<AiMessageRow*>(view->list()->rowWidget("m:a2")); };
  ASSERT_NE(answer(), nullptr);
  answer()->reasoning()->toggle()->click();
  ASSERT_TRUE(waitUntil([&] { return answer() && answer()->reasoning()->text()->isVisible(); }));
  const auto px = [](QWidget* text) {
    text->ensurePolished();
    return text->fontInfo().pixelSize();
  };
  // Each text as high as its lines at its width, and the row where the list measures it.
  const auto whole = [&] {
    AiMessageRow* row = answer();
    if (!row) return false;
    for (AiSelectableText* text : {row->body(), row->reasoning()->text()})
      if (text->height() < text->heightForWidth(text->width())) return false;
    return row->height() == row->heightForWidth(row->width());
  };
  const struct {
    double factor;
    int body, reasoning;
  } steps[] = {{1.0, 14, 12}, {1.3, 18, 16}, {0.85, 12, 10}, {1.0, 14, 12}};
  QMap<double, int> heights;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.factor);
    ui::applyTheme(host.get(), ui::buildVekoTheme(false, true), ui::PreferenceTextScaler(1.0, step.factor), true);
    ASSERT_TRUE(waitUntil([&] {
      return answer() && px(answer()->body()) == step.body && px(answer()->reasoning()->text()) == step.reasoning;
    }));
    EXPECT_TRUE(waitUntil(whole));
    heights.insert(step.factor, answer()->height());
  }
  EXPECT_GT(heights.value(1.3), heights.value(1.0));
  EXPECT_LT(heights.value(0.85), heights.value(1.0));
}

TEST_F(AiChatTest, AnEmptyConversationShowsTheGreetingAndDraftsFollowSwitches) {
  history = QJsonArray();
  routeHistory();
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->greeting()->isVisibleTo(host.get()));
  grab("ai-chat-greeting");
  type(view, "k1 的草稿");
  await(session->selectAiConversation("k2"));
  settle();
  EXPECT_EQ(view->shownId(), QStringLiteral("k2"));
  EXPECT_EQ(view->input()->toPlainText(), QString());
  type(view, "k2 的草稿");
  await(session->selectAiConversation("k1"));
  settle();
  EXPECT_EQ(view->input()->toPlainText(), QStringLiteral("k1 的草稿"));
  await(session->newAiConversation());
  settle();
  EXPECT_TRUE(view->newConversation());
  EXPECT_EQ(view->input()->toPlainText(), QString());
}

TEST_F(AiChatTest, ConversationTitlesAndModelsInTheHeaderAreNeverMarkup) {
  conversations = QJsonArray{
      QJsonObject{{"id", "k1"}, {"title", "<b>旅行</b>"}, {"boundModel", "<i>m1</i>"}, {"inPrivateChats", true}}};
  routeHistory();
  auto* page = open();
  ASSERT_NE(page->view(), nullptr);
  const QList<std::pair<QString, QString>> shown{{"chat-header-name", "<b>旅行</b>"},
                                                 {"chat-header-subtitle", "AI · <i>m1</i>"}};
  for (const auto& [key, text] : shown) {
    auto* label = page->view()->header()->findChild<QLabel*>(key);
    ASSERT_NE(label, nullptr) << key.toStdString();
    EXPECT_EQ(label->text(), text);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << key.toStdString();
  }
}

TEST_F(AiChatTest, RemovingFromPrivateChatsConfirmsThenCloses) {
  bool closed = false;
  AiPrivateChatScreen::Options options;
  options.onClose = [&closed] { closed = true; };
  auto* page = show(new AiPrivateChatScreen(session.get(), "k1", options));
  ASSERT_TRUE(waitUntil([&] { return page->view() != nullptr; }));
  server.route("PUT", "/ai/conversations/k1/private-chat", TestResponse::json({{"ok", true}}));
  server.route("GET", "/ai/conversations", TestResponse::json({{"conversations", conversations}}));
  auto removing = page->view()->removeFromPrivateChats();
  ASSERT_TRUE(waitUntil([&] { return buttonWithText(QStringLiteral("取消")) != nullptr; }));
  buttonWithText(QStringLiteral("取消"))->click();
  await(removing);
  EXPECT_EQ(server.count("PUT", "/ai/conversations/k1/private-chat"), 0);
  EXPECT_FALSE(closed);

  auto again = page->view()->removeFromPrivateChats();
  ASSERT_TRUE(waitUntil([&] { return buttonWithText(QStringLiteral("确认")) != nullptr; }));
  buttonWithText(QStringLiteral("确认"))->click();
  await(again);
  EXPECT_EQ(server.last("PUT", "/ai/conversations/k1/private-chat")->json(), QJsonObject({{"enabled", false}}));
  EXPECT_TRUE(closed);
}

// The actions sheet and the voice call's refusal read in the page's language: in English neither the
// sheet's lines and note nor the dialog's text and button stay Chinese (all of them did).
TEST_F(AiChatTest, ActionsSheetAndVoiceCallAnswerInThePagesLanguage) {
  const struct {
    const char* language;
    const char* details;
    const char* unsupported;
    const char* gotIt;
  } looks[] = {
      {"zh", "AI 资料与设置", "当前模型不支持实时语音通话", "知道了"},
      {"en", "AI profile and settings", "The current model does not support realtime voice calls", "Got it"},
  };
  const QString serverModel = SessionProbe::aiServerModel(*session);
  for (const auto& look : looks) {
    SCOPED_TRACE(look.language);
    const bool english = QLatin1String(look.language) == QLatin1String("en");
    auto* page = open("k1", english, look.language);
    AiScreen* view = page->view();
    ASSERT_NE(view, nullptr);
    auto sheet = view->privateActions();
    ASSERT_TRUE(waitUntil([&] { return find<QAbstractButton>("ai-actions-remove") != nullptr; }));
    EXPECT_EQ(find<QAbstractButton>("ai-actions-details")->text(), QString::fromUtf8(look.details));
    if (english) {
      EXPECT_EQ(chineseTextsShownIn(find<QWidget>("ai-actions-sheet"), false), QStringList());
      grab("ai-chat-actions-sheet-dark-en");
    }
    nav->pop();
    await(sheet);

    view->voiceCall();
    ASSERT_TRUE(waitUntil([&] { return buttonWithText(QString::fromUtf8(look.gotIt)) != nullptr; }));
    EXPECT_TRUE(readableTexts().contains(QString::fromUtf8(look.unsupported)));
    if (english) {
      EXPECT_EQ(chineseTextsShownIn(find<QWidget>("ai-voice-unsupported"), false), QStringList());
    }
    buttonWithText(QString::fromUtf8(look.gotIt))->click();
    settle();

    // A realtime model of the server without a provider on this device: the key hint, no call page.
    SessionProbe::aiServerModel(*session) = "GPT-Realtime";
    view->voiceCall();
    settle();
    EXPECT_EQ(toastText(), english ? QStringLiteral("Configure this model's key on this device first")
                                   : QStringLiteral("请先在本机配置该模型的密钥"));
    EXPECT_EQ(nav->findChild<QWidget*>("AiVoiceCall"), nullptr);
    SessionProbe::aiServerModel(*session) = serverModel;
  }
}

TEST_F(AiChatTest, AnOpenedReasoningStaysOpenAcrossConversationSwitches) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  auto* row = qobject_cast<AiMessageRow*>(view->list()->rowWidget("m:a2"));
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->reasoning()->isOpen());
  row->reasoning()->toggle()->click();
  await(session->selectAiConversation("k2"));
  settle();
  await(session->selectAiConversation("k1"));
  settle();
  row = qobject_cast<AiMessageRow*>(view->list()->rowWidget("m:a2"));
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->reasoning()->isOpen());
  EXPECT_EQ(row->reasoning()->text()->toPlainText(), QStringLiteral("用户想出游"));
}

// A keyboard and screen reader user walks the page with Tab: every stop is shown and says what it is,
// the messages among them (Tab onto the list goes on into its rows).
TEST_F(AiChatTest, EveryTabStopIsShownAndNamed) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  view->findChild<ComposerEdit*>()->setFocus(Qt::TabFocusReason);
  QString trapped;
  const QList<AccessibleStop> stops = tabOrder(&trapped);
  EXPECT_TRUE(trapped.isEmpty()) << "Tab stays on " << trapped.toStdString();
  QWidget* list = view->findChild<QWidget*>(QStringLiteral("ai-message-list"));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(std::any_of(stops.begin(), stops.end(), [list](const AccessibleStop& s) {
    return list->isAncestorOf(s.widget) && s.widget->objectName() == QStringLiteral("ai-message-body");
  }));
  EXPECT_TRUE(unannouncedStops(stops).isEmpty()) << unannouncedStops(stops).join(u'\n').toStdString();
}

// The header floats over the history: the keyboard meets it first and the history next, both ways.
TEST_F(AiChatTest, TabAndShiftTabWalkTheConversationAsDrawn) {
  auto* page = open();
  ASSERT_NE(page->view(), nullptr);
  expectTabWalksAsDrawn(
      host.get(), page->view(),
      "返回 | 聊天资料 | 语音通话 | 明天去哪里？ | 思考过程 | 可以去西湖走走。 | 复制回答 | 表情 | 发消息… | 更多功能");
}
