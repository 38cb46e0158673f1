// The composer: which trailing button shows and when it works, the 4000-unit limit for typing,
// pasting and emoji, the emoji grid and panel sizes, the panel transitions, and Enter on short windows.
#include "tests/conversation/conversation_support.h"

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QToolButton>

namespace veko::test {
namespace {

class ComposerTest : public ::testing::Test {
 protected:
  ComposerTest() {
    doc.setDocumentLayout(new QPlainTextDocumentLayout(&doc));
    ComposerActions actions;
    actions.onSend = [this] { ++sends; };
    actions.chat.onUploadFile = [this] { ++uploads; };
    composer = std::make_unique<ChatComposer>(&doc, actions);
    composer->resize(600, 200);
  }
  QTextDocument doc;
  std::unique_ptr<ChatComposer> composer;
  int sends = 0;
  int uploads = 0;
};

TEST_F(ComposerTest, TrailingButtonTable) {
  struct Case {
    const char* name;
    QString text;
    bool attachment, sending, uploading;
    bool sendShown, sendEnabled;
  };
  const std::vector<Case> cases = {
      {"empty", "", false, false, false, false, false},
      {"spaces only", "   ", false, false, false, true, false},
      {"text", "hi", false, false, false, true, true},
      {"attachment alone", "", true, false, false, true, true},
      {"sending with nothing typed", "", false, true, false, true, false},
      {"uploading", "hi", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    doc.setPlainText(c.text);
    composer->setFlags(c.sending, c.uploading, c.attachment);
    EXPECT_EQ(composer->sendShown(), c.sendShown) << c.name;
    EXPECT_EQ(!composer->moreButton()->isHidden(), !c.sendShown) << c.name;
    if (c.sendShown) {
      EXPECT_EQ(composer->sendButton()->isEnabled(), c.sendEnabled) << c.name;
    }
    // While uploading the field and the emoji entry stay usable; while sending they do not.
    EXPECT_EQ(composer->field()->isEnabled(), !c.sending) << c.name;
    EXPECT_EQ(composer->emojiButton()->isEnabled(), !c.sending) << c.name;
    composer->setFlags(false, false, false);
  }
  EXPECT_EQ(composer->sendButton()->accessibleName(), "发送");
  EXPECT_EQ(composer->moreButton()->accessibleName(), "更多功能");
}

TEST_F(ComposerTest, TheLimitHoldsForTypingPastingAndEmoji) {
  const QString full(ComposerEdit::kLimit - 1, QChar('a'));
  // Typed: the 4000th unit goes in, the 4001st is refused.
  doc.setPlainText(full);
  QTextCursor end(&doc);
  end.movePosition(QTextCursor::End);
  composer->field()->setTextCursor(end);
  QTest::keyClicks(composer->field(), "bc");
  EXPECT_EQ(doc.toPlainText().size(), ComposerEdit::kLimit);
  EXPECT_TRUE(doc.toPlainText().endsWith("ab"));
  // Pasted: cut to what fits, never splitting a surrogate pair.
  doc.setPlainText(full);
  composer->field()->setTextCursor(end);
  composer->field()->moveCursor(QTextCursor::End);
  QApplication::clipboard()->setText(QStringLiteral("😀xyz"));
  composer->field()->paste();
  EXPECT_EQ(doc.toPlainText(), full);  // one unit free: half an emoji is not inserted
  doc.setPlainText(QString(ComposerEdit::kLimit - 3, QChar('a')));
  composer->field()->moveCursor(QTextCursor::End);
  composer->field()->paste();
  EXPECT_EQ(doc.toPlainText().size(), ComposerEdit::kLimit);
  EXPECT_TRUE(doc.toPlainText().endsWith(QStringLiteral("😀x")));
  // Emoji: a two-unit emoji does not fit in one free unit; a one-unit emoji does.
  doc.setPlainText(full);
  composer->addEmoji(QStringLiteral("😀"));
  EXPECT_EQ(doc.toPlainText(), full);
  composer->addEmoji(QStringLiteral("☕"));
  EXPECT_EQ(doc.toPlainText().size(), ComposerEdit::kLimit);
}

TEST_F(ComposerTest, EmojiGoesToTheEndOrReplacesTheSelection) {
  doc.setPlainText("hello");
  composer->addEmoji(QStringLiteral("👍"));
  EXPECT_EQ(doc.toPlainText(), QStringLiteral("hello👍"));
  EXPECT_EQ(composer->field()->textCursor().position(), 7);
  QTextCursor selection(&doc);
  selection.setPosition(1);
  selection.setPosition(3, QTextCursor::KeepAnchor);
  composer->field()->setTextCursor(selection);
  composer->addEmoji(QString(QChar(0x2764)) + QChar(0xFE0F));
  EXPECT_EQ(doc.toPlainText(), QStringLiteral("h❤️lo👍"));
  EXPECT_EQ(composer->field()->textCursor().position(), 3);
  EXPECT_EQ(ChatComposer::emojis().size(), 24);
}

TEST(ComposerSizes, EmojiColumnsAndPanelHeight) {
  const std::vector<std::pair<int, int>> columns = {{0, 1}, {99, 1}, {100, 2}, {411, 7}, {412, 8}, {900, 8}};
  for (const auto& [width, count] : columns) EXPECT_EQ(ChatComposer::emojiColumns(width), count) << width;
  EXPECT_EQ(ChatComposer::panelHeight(100), 48);
  EXPECT_EQ(ChatComposer::panelHeight(250), 138);
  EXPECT_EQ(ChatComposer::panelHeight(860), 172);
}

TEST_F(ComposerTest, PanelTransitionsAndTheUploadEntryClosingFirst) {
  using P = ChatComposer::Panel;
  composer->toggle(P::emoji);
  EXPECT_EQ(composer->panel(), P::emoji);
  EXPECT_EQ(composer->emojiButton()->toolTip(), "键盘");
  composer->toggle(P::more);
  EXPECT_EQ(composer->panel(), P::more);
  composer->toggle(P::more);
  EXPECT_EQ(composer->panel(), P::none);
  composer->toggle(P::emoji);
  composer->toggle(P::emoji);
  EXPECT_EQ(composer->panel(), P::none);
  EXPECT_EQ(composer->emojiButton()->toolTip(), "表情");
  composer->toggle(P::more);
  auto* upload = composer->panelSlot()->findChild<QToolButton*>("chat-action-file");
  ASSERT_NE(upload, nullptr);
  upload->click();
  EXPECT_EQ(composer->panel(), P::none);
  EXPECT_EQ(uploads, 1);
}

TEST_F(ComposerTest, EnterSendsOnlyInAShortWindow) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  composer->setParent(&window);
  layout->addWidget(composer.get());
  window.resize(600, 390);
  window.show();
  QCoreApplication::processEvents();
  doc.setPlainText("hi");
  QTest::keyClick(composer->field(), Qt::Key_Return);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(doc.toPlainText(), "hi");
  window.resize(600, 400);
  QCoreApplication::processEvents();
  QTest::keyClick(composer->field(), Qt::Key_Return);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(doc.blockCount(), 2);
  composer->setParent(nullptr);
}

// The open panel stays through the changes around it: the control with the keyboard keeps it, and one
// disabled for a moment (a message sending, a file uploading) gets it back.
TEST_F(ComposerTest, TheControlWithTheKeyboardKeepsItWhileTheOpenPanelChanges) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  composer->setParent(&window);
  layout->addWidget(composer.get());
  ComposerActions actions;
  actions.chat.onAttach = [](ImageSource) {};
  actions.chat.onUploadFile = [this] { ++uploads; };
  composer->setActions(actions);
  window.resize(600, 500);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto resize = [&](int width) {
    window.resize(width, 500);
    return waitUntil([&] { return composer->width() == width; });
  };
  struct Change {
    const char* name;
    std::function<bool()> make;
  };
  const std::vector<Change> changes = {
      {"the window narrows", [&] { return resize(300); }},
      {"the window widens", [&] { return resize(640); }},
      {"a picture is attached",
       [&] {
         composer->setFlags(false, false, true);
         return true;
       }},
      {"a file uploads",
       [&] {
         composer->setFlags(false, true, true);
         composer->setFlags(false, false, false);
         return true;
       }},
      {"a message sends",
       [&] {
         composer->setFlags(true, false, false);
         composer->setFlags(false, false, false);
         return true;
       }},
  };
  using P = ChatComposer::Panel;
  for (const P panel : {P::emoji, P::more}) {
    composer->toggle(panel);
    ASSERT_EQ(composer->panel(), panel);
    QCoreApplication::processEvents();
    QPointer<QToolButton> control = panel == P::emoji
                                        ? composer->panelSlot()->findChildren<QToolButton*>("chat-emoji-cell").value(5)
                                        : composer->panelSlot()->findChild<QToolButton*>("chat-action-photos");
    ASSERT_TRUE(control);
    for (const Change& change : changes) {
      control->setFocus(Qt::TabFocusReason);
      ASSERT_EQ(QApplication::focusWidget(), control.data()) << change.name;
      ASSERT_TRUE(change.make()) << change.name;
      QCoreApplication::processEvents();
      ASSERT_TRUE(control) << change.name << " made the panel again";
      EXPECT_EQ(QApplication::focusWidget(), control.data()) << change.name;
      EXPECT_TRUE(control->isEnabled()) << change.name;
    }
    composer->toggle(panel);
  }
  composer->setParent(nullptr);
}

// A message sends with the text off for a moment: the keyboard waits with no control (none is heard, not the
// composer's unnamed panel slot) and comes back to the control the user sent from, instead of going on to the
// next stop of the window (the chat list's search).
TEST_F(ComposerTest, TheTextAndTheEmojiButtonKeepTheKeyboardAcrossASend) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* elsewhere = new QPushButton(QStringLiteral("elsewhere"), &window);
  layout->addWidget(elsewhere);
  composer->setParent(&window);
  layout->addWidget(composer.get());
  window.resize(600, 500);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  doc.setPlainText(QStringLiteral("hello"));
  for (QWidget* control : {static_cast<QWidget*>(composer->field()), static_cast<QWidget*>(composer->emojiButton())}) {
    control->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control);
    composer->setFlags(true, false, false);
    EXPECT_EQ(QApplication::focusWidget(), nullptr) << control->objectName().toStdString();
    composer->setFlags(false, false, false);
    EXPECT_EQ(QApplication::focusWidget(), control) << control->objectName().toStdString();
  }
  composer->setParent(nullptr);
}

// Tab walks the composer as it is drawn: the emoji button, the text, the trailing button.
TEST_F(ComposerTest, TabWalksTheComposerAsItIsDrawn) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* before = new QPushButton(QStringLiteral("before"), &window);
  layout->addWidget(before);
  composer->setParent(&window);
  layout->addWidget(composer.get());
  window.resize(600, 500);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  before->setFocus(Qt::TabFocusReason);
  QStringList walked;
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    walked << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString());
  }
  EXPECT_EQ(walked, (QStringList{"chat-emoji-button", "chat-input", "chat-more-button"}));
  composer->setParent(nullptr);
}

}  // namespace
}  // namespace veko::test
