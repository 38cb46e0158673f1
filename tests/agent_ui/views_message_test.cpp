// The agent transcript's message bubble: the user's prompt on the right with its attachment names,
// the agent's Markdown answer on the left that loads nothing it names, copies links instead of
// opening them, and grows in place while it streams.

#include "app/core/agent/agent_attachment.h"
#include "app/ui/agent/agent_turn_views.h"
#include "app/ui/chat_bubble.h"
#include "tests/agent_ui/views_fixture.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

#include <QImage>
#include <QLabel>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>

namespace veko::test {
namespace {

// Drives the message bubble through a real window and reads back what a person would see, hear or
// copy. context() and answer() make the input, place() lays the view out so that positions and
// widths mean something, and later deltas go in through setMessage on the same view, the way a
// stream delivers them. Each place() call shows a new page, so the tests go on with the view
// placed last. The streaming tests compare the pieced-together document with the text rendered or
// written as a whole.
class MessageView : public ViewsTestOf<SessionTest> {
 protected:
  AgentMessageContext context() {
    AgentMessageContext c;
    // The context borrows the session as a raw pointer; the fixture keeps ownership.
    c.session = session.get();
    c.agentName = "小维";
    return c;
  }
  static AgentMessage answer(const QString& text, bool streaming = false) {
    AgentMessage m;
    m.id = "a1";
    m.role = "assistant";
    m.text = text;
    m.model = "deepseek-chat";
    m.streaming = streaming;
    return m;
  }
  // Places `view` in a page as wide as the window.
  AgentChatMessage* place(AgentChatMessage* view, int width = 1280) {
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    // Without margins the view is as wide as the window, which the left and right position checks
    // rely on; the stretch below takes the spare height.
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(view);
    column->addStretch();
    showHost(page, false, "zh", {width, 860});
    return view;
  }
};

TEST_F(MessageView, TheUsersPromptStandsRightWithTheAttachmentNamesAsPlainText) {
  const QString prompt = AgentAttachment::prompt("<b>看看</b> 这两个文件",
                                                 {AgentAttachment("/w/a.txt", 12), AgentAttachment("/w/报告.md", 3)});
  AgentMessage mine;
  mine.id = "u1";
  mine.role = "user";
  mine.text = prompt;
  signIn("u-1");
  // This user record carries the name that the avatar must announce further down.
  SessionProbe::signIn(*session, session->backend(), QJsonObject{{"id", "u-1"}, {"name", "林小雨"}});
  auto* view = place(new AgentChatMessage(context(), mine));
  EXPECT_EQ(view->objectName(), "agent-message-u1");
  EXPECT_EQ(AgentChatMessage::key("u1"), "agent-message-u1");
  EXPECT_TRUE(view->mine());
  ASSERT_NE(view->promptText(), nullptr);
  // Paths are cut to file names and the sizes dropped: "/w/a.txt" with 12 bytes shows as "a.txt".
  // The names are joined by "、" after a blank line, and the tags in the prompt stay literal.
  EXPECT_EQ(view->promptText()->text(), "<b>看看</b> 这两个文件\n\n附件：a.txt、报告.md");
  EXPECT_EQ(view->promptText()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(view->promptText()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(view->bubble()->mine());
  // The user's own message has neither an answer view nor a copy button, so both getters return
  // null and callers must check.
  EXPECT_EQ(view->answer(), nullptr);
  EXPECT_EQ(view->copyButton(), nullptr);
  EXPECT_EQ(view->avatar()->accessibleName(), "林小雨");
  EXPECT_EQ(view->avatar()->width(), 40);
  EXPECT_GT(view->bubble()->x(), 1280 / 2) << "on the right";
  EXPECT_GT(view->avatar()->x(), view->bubble()->x());

  // With no user in the session, a newly built view falls back to "你" for the avatar's name.
  SessionProbe::user(*session).reset();
  auto* signedOut = place(new AgentChatMessage(context(), mine));
  EXPECT_EQ(signedOut->avatar()->accessibleName(), "你");
}

TEST_F(MessageView, TheAnswerIsMarkdownWithoutHtmlAndCopiesWhenDone) {
  AgentMessage streaming = answer("## 结论\n\n- **第一**\n- <b>第二</b>", true);
  auto* view = place(new AgentChatMessage(context(), streaming));
  EXPECT_FALSE(view->mine());
  EXPECT_EQ(view->caption()->text(), "小维 · deepseek-chat");
  EXPECT_EQ(view->caption()->textFormat(), Qt::PlainText);
  const QString shown = view->answer()->document()->toPlainText();
  EXPECT_TRUE(shown.contains("结论"));
  EXPECT_TRUE(shown.contains("第一"));
  EXPECT_FALSE(shown.contains("**"));
  EXPECT_TRUE(shown.contains("<b>第二</b>")) << "HTML stays text";
  // The button exists from the start and is just hidden. isHidden() reads its own flag, whereas
  // isVisible() would also depend on its parents.
  EXPECT_TRUE(view->copyButton()->isHidden()) << "no copy while streaming";
  EXPECT_LT(view->bubble()->x(), 200) << "on the left";
  EXPECT_LE(view->bubble()->width(), AgentChatMessage::kColumnMax);

  // More text arrives: the same view grows; the stream ends: the copy button appears.
  const int before = view->heightForWidth(1280);
  // Sixty copies of eight characters add 480, enough to wrap over several lines, so the height
  // must grow while the width stays within kColumnMax.
  streaming.text += "\n\n" + QString("很长的一段说明。").repeated(60);
  view->setMessage(streaming);
  EXPECT_GT(view->heightForWidth(1280), before);
  EXPECT_LE(view->bubble()->width(), AgentChatMessage::kColumnMax);
  streaming.streaming = false;
  streaming.model.reset();
  view->setMessage(streaming);
  settle();
  EXPECT_FALSE(view->copyButton()->isHidden());
  EXPECT_EQ(view->copyButton()->toolTip(), "复制回答");
  EXPECT_EQ(view->copyButton()->accessibleName(), "复制回答");
  EXPECT_EQ(view->caption()->text(), "小维") << "no model, no separator";
  view->copyButton()->click();
  EXPECT_EQ(QApplication::clipboard()->text(), streaming.text) << "the Markdown text itself";

  // Renaming the agent updates the caption and the avatar's accessible name without another
  // setMessage.
  view->setAgent("Vera", std::nullopt);
  EXPECT_EQ(view->caption()->text(), "Vera");
  EXPECT_EQ(view->avatar()->accessibleName(), "Vera");
}

TEST_F(MessageView, ImagesAreNeverFetchedAndLinksAreCopied) {
  QTcpServer server;
  // Port 0 lets the system pick a free port, so an attempt to fetch one of the images below would
  // reach this counter.
  ASSERT_TRUE(server.listen(QHostAddress("127.0.0.1"), 0));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++connections; });
  QTemporaryDir dir;
  const QString local = dir.filePath("local.png");
  QImage red(8, 8, QImage::Format_RGB32);
  red.fill(Qt::red);
  // A real picture on disk, so a missing image below can't be put down to a missing file.
  ASSERT_TRUE(red.save(local));
  const QString base = QString("http://127.0.0.1:%1").arg(server.serverPort());
  const QString markdown = "结果如下：\n\n![远程](" + base + "/a.png)\n\n![本地](file://" + local +
                           ")\n\n![数据](data:image/png;base64,iVBORw0KGgo=)\n\n<img src=\"" + base +
                           "/b.png\">\n\n参见[来源](https://example.org/paper?id=7)。";
  std::optional<QString> madeName;
  AgentMessageContext c = context();
  // The view asks this maker for the agent's avatar instead of building its own. The lambda writes
  // to a local by reference, so madeName must live as long as the view may call it.
  c.agentAvatarMaker = [&](const QString& name, const std::optional<QString>&, qreal size) -> QWidget* {
    madeName = name;
    auto* avatar = new QWidget();
    avatar->setFixedSize(int(size), int(size));
    return avatar;
  };
  auto* view = place(new AgentChatMessage(c, answer(markdown)));
  EXPECT_EQ(madeName, QString("小维"));
  grab("agent-message-images");
  // newConnection is delivered by the event loop; without this wait the count could be zero merely
  // because nothing had been processed yet.
  QTest::qWait(150);
  EXPECT_EQ(connections, 0);
  EXPECT_FALSE(server.hasPendingConnections());
  EXPECT_EQ(view->answer()->resourceRequests(), 0) << "the images are gone before anything is laid out";

  QTextDocument* document = view->answer()->document();
  const QString text = document->toPlainText();
  // Remote, local file and data images each become the same label, which makes three; the HTML
  // image isn't counted because it stays text.
  EXPECT_EQ(text.count("[远程图片未自动加载]"), 3);
  EXPECT_TRUE(text.contains("<img src=")) << "an HTML image is only text";
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it) EXPECT_FALSE(it.fragment().charFormat().isImageFormat());

  // A tap on the link copies its target and says so; nothing opens.
  QTextCursor found = document->find("来源");
  ASSERT_FALSE(found.isNull());
  QTextCursor at(document);
  // One past the start puts the cursor between the two characters of the link, so the click lands
  // on the link and not on its edge. cursorRect is in viewport coordinates, which is why the
  // viewport gets the click.
  at.setPosition(found.selectionStart() + 1);
  const QPoint point = view->answer()->cursorRect(at).center();
  QTest::mouseClick(view->answer()->viewport(), Qt::LeftButton, {}, point);
  settle();
  EXPECT_EQ(QApplication::clipboard()->text(), "https://example.org/paper?id=7");
  EXPECT_EQ(toastText(), "来源链接已复制");
  EXPECT_EQ(connections, 0);
}

TEST_F(MessageView, AStreamedAnswerRendersBlockByBlockAndExactlyAtTheEnd) {
  const QString full =
      "## 计划\n\n先读取 `README`，再运行测试。\n\n```\nmake test\n\nctest -R parser\n```\n\n"
      "1. 修复解析器\n2. 补测试\n\n随后说明。\n\n- 一\n- "
      "二\n\n![图](http://127.0.0.1:9/x.png)\n\n参见[文档](https://example.org/d)。";
  // The yardstick: the same text rendered in one go with the same image label.
  QTextDocument reference;
  AgentMarkdownView::render(&reference, full, "[远程图片未自动加载]");
  AgentMessage m = answer("", true);
  auto* view = place(new AgentChatMessage(context(), m));
  // Cuts at 1, 8, 15 and so on fall inside markers, fences and links, so half-written Markdown
  // must render too. The last cut may stop short of the end, hence the full text afterwards.
  for (int end = 1; end <= full.size(); end += 7) {
    m.text = full.left(end);
    view->setMessage(m);
    EXPECT_GT(view->heightForWidth(1280), 0);
  }
  m.text = full;
  view->setMessage(m);
  EXPECT_EQ(view->answer()->document()->toPlainText().toStdString(), reference.toPlainText().toStdString())
      << "the pieces read as the whole";
  // Searches the document anew on each call, so no block is kept from an earlier rendering.
  const auto blockOf = [&](const QString& text) { return view->answer()->document()->find(text).block(); };
  EXPECT_NE(blockOf("修复解析器").textList(), nullptr);
  EXPECT_EQ(blockOf("随后说明").textList(), nullptr) << "a paragraph after a list does not join it";
  EXPECT_EQ(blockOf("ctest -R parser").blockFormat().nonBreakableLines(), true) << "the fence stays code";
  m.streaming = false;
  view->setMessage(m);
  EXPECT_EQ(view->answer()->document()->toPlainText(), reference.toPlainText());
  // toMarkdown also compares structure such as lists and code, which plain text can't show. It is
  // asked for after streaming ends; before that just the plain text has to match.
  EXPECT_EQ(view->answer()->document()->toMarkdown(), reference.toMarkdown()) << "the end renders the whole text";
  EXPECT_EQ(view->answer()->resourceRequests(), 0);
  grab("agent-message-streamed");
}

// An answer that never reaches a blank line (one endless paragraph) still renders only its end again on
// each delta, tells assistive technology its end, and is never laid out again for a height asked at
// another width; its end renders the whole text as one.
TEST_F(MessageView, AnEndlessStreamedParagraphKeepsEachDeltaBounded) {
  AgentMessage m = answer("", true);
  auto* view = place(new AgentChatMessage(context(), m));
  // Eleven characters 200 times make 2200 per delta, so forty deltas reach 88,000 characters
  // without one line break.
  const QString piece = QString("一段没有空行的长文字，").repeated(200);
  for (int i = 0; i < 40; ++i) {
    m.text += piece;
    view->setMessage(m);
  }
  AgentMarkdownView* text = view->answer();
  // While streaming, the accessible name holds a tail of at most kLiveTail characters, and it must
  // be the newest text.
  EXPECT_LE(text->accessibleName().size(), AgentMarkdownView::kLiveTail);
  EXPECT_TRUE(text->accessibleName().endsWith(piece.right(100)));
  const qreal shownWidth = text->document()->textWidth();
  // 300 comes up again after 700, so a return to an earlier width is covered as well. Measuring
  // must leave the shown document's own text width alone.
  for (const int width : {300, 700, 300}) EXPECT_GT(text->heightForWidth(width), 0);
  EXPECT_EQ(text->document()->textWidth(), shownWidth);
  m.streaming = false;
  view->setMessage(m);
  EXPECT_EQ(text->document()->toPlainText(), m.text);
  // Once the stream ends, the tail limit no longer applies and the name is the whole text.
  EXPECT_EQ(text->accessibleName(), m.text);
}

TEST_F(MessageView, RenderingReplacesEveryImageOfAnyDocument) {
  QTextDocument document;
  // render works on a bare document without a view. The relative and the remote target are both
  // replaced by the caller's label, and the words around them keep their places.
  AgentMarkdownView::render(&document, "a ![x](y.png) b ![z](https://127.0.0.1:9/z.png) c", "[img]");
  EXPECT_EQ(document.toPlainText(), "a [img] b [img] c");
}

}  // namespace
}  // namespace veko::test
