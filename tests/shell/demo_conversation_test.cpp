// A conversation of the demo account as the real root shows it, used from the keyboard: sending,
// line breaks, quoting and mentioning without the mouse; what an opening chat shows before its
// history arrives; emoji drawn in colour; and the contrast of every text on its background.
#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cmath>

#include "app/core/services/appearance.h"
#include "app/ui/chat_bubble.h"
#include "app/ui/chat_composer.h"
#include "app/ui/chats/chat_screen.h"
#include "app/ui/chats/group_mention.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_context.h"
#include "tests/support/await.h"
#include "tests/support/demo_root.h"

namespace veko::test {
namespace {

// WCAG 2 relative luminance and contrast ratio; a translucent foreground is laid over its background.
double luminance(const QColor& c) {
  auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(QColor foreground, const QColor& background) {
  const double a = foreground.alphaF();
  foreground = QColor::fromRgbF(float(foreground.redF() * a + background.redF() * (1 - a)),
                                float(foreground.greenF() * a + background.greenF() * (1 - a)),
                                float(foreground.blueF() * a + background.blueF() * (1 - a)));
  const double x = luminance(foreground), y = luminance(background);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Pixels of an emoji's own colours: the saturated yellow of a face, which neither theme's text, its
// bubbles nor the empty box of a missing glyph ever draw.
int yellowPixels(const QImage& picture) {
  int count = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      if (c.red() > 200 && c.green() > 140 && c.blue() < 110) ++count;
    }
  return count;
}

// Records every label that is shown, however briefly, with the text it had then.
class ShownLabels : public QObject {
 public:
  ShownLabels() { qApp->installEventFilter(this); }
  ~ShownLabels() override { qApp->removeEventFilter(this); }
  QStringList texts;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (auto* label = qobject_cast<QLabel*>(watched)) texts.append(label->text());
    }
    return false;
  }
};

class DemoConversation : public ::testing::Test {
 protected:
  DemoConversation() { ui::Motion::setReduced(true); }
  ~DemoConversation() override { ui::Motion::setReduced(false); }

  void SetUp() override {
    ASSERT_TRUE(waitUntil([&] { return !demo.adapter->loading(); }));
    ASSERT_TRUE(demo.enter());
    demo.root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(demo.root));
  }

  void look(bool dark, const QString& language) {
    auto theming = demo.adapter->appearance()->setTheme(dark ? AppThemeStyle::blackDefault : AppThemeStyle::standard);
    await(theming);
    auto speaking = demo.adapter->appearance()->setLanguage(language);
    await(speaking);
    QTest::qWait(40);
  }

  // Opens a demo chat in the desktop pane; returns its screen as soon as it exists.
  ChatScreen* open(const QString& id) {
    auto* shell = demo.root->findChild<VekoShell*>();
    QVariantMap row;
    for (const QJsonObject& chat : demo.session->messageChats()) {
      if (chat.value("id").toString() == id) row = chat.toVariantMap();
    }
    EXPECT_FALSE(row.isEmpty()) << id.toStdString();
    DesktopChatScope::of(shell->findChild<MessageListScreen*>())->open(row);
    return screen(id);
  }
  // Opens the chat and waits until its history shows.
  ChatScreen* openLoaded(const QString& id) {
    open(id);
    ChatScreen* chat = nullptr;
    waitUntil([&] { return (chat = screen(id)) && !chat->loading() && !bubbles(chat, false).isEmpty(); });
    EXPECT_TRUE(chat && !bubbles(chat, false).isEmpty()) << id.toStdString();
    return chat && !bubbles(chat, false).isEmpty() ? chat : nullptr;
  }
  ChatScreen* screen(const QString& id) const {
    for (auto* s : demo.root->findChildren<ChatScreen*>()) {
      if (s->chatId() == id && s->isVisible()) return s;
    }
    return nullptr;
  }
  static QList<TailedBubble*> bubbles(ChatScreen* s, bool mine) {
    QList<TailedBubble*> found;
    for (auto* b : s->findChildren<TailedBubble*>()) {
      if (b->mine() == mine && b->isVisible()) found.append(b);
    }
    return found;
  }
  void grab(const QString& name) {
    const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
    const QImage picture = demo.root->grab().toImage();
    EXPECT_EQ(picture.size(), QSize(1280, 860));
    if (!dir.isEmpty()) picture.save(QStringLiteral("%1/%2.png").arg(dir, name));
  }
  static QWidget* focused() { return QApplication::focusWidget(); }

  DemoRoot demo{/*desktop=*/true};
};

TEST_F(DemoConversation, TheHistoryIsLoadingUntilItArrivesNeverAnEmptyChat) {
  ShownLabels shown;
  open("chat-lin");
  ChatScreen* chat = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (chat = screen("chat-lin")) && !bubbles(chat, false).isEmpty(); }));
  EXPECT_FALSE(shown.texts.contains(QStringLiteral("从一句问候开始"))) << "the empty state showed before the history";
  EXPECT_TRUE(shown.texts.contains(QStringLiteral("正在同步消息…")));
}

TEST_F(DemoConversation, CtrlEnterSendsAndShiftEnterBreaksTheLine) {
  ChatScreen* chat = openLoaded("chat-lin");
  ASSERT_NE(chat, nullptr);
  ComposerEdit* field = chat->composer()->field();
  ASSERT_FALSE(field->singleLine());  // a normal window: Enter breaks the line
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(field);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->text(QAccessible::Description).contains("Ctrl+Enter"))
      << node->text(QAccessible::Description).toStdString();

  field->setFocus();
  QTest::keyClicks(field, "hello");
  QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(field, "world");
  EXPECT_EQ(field->document()->blockCount(), 2);  // a line feed starts a paragraph; U+2028 would not
  EXPECT_FALSE(field->document()->toRawText().contains(QChar(QChar::LineSeparator)));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(field->document()->blockCount(), 3);  // plain Enter still breaks the line
  QTest::keyClick(field, Qt::Key_Backspace);

  QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return field->document()->isEmpty(); }));
  ASSERT_TRUE(waitUntil([&] {
    const auto messages = demo.session->messagesOf("chat-lin");
    return messages && !messages->isEmpty() && messages->constLast().value("body").toString() == "hello\nworld";
  }));
  // On the keypad's Enter too.
  QTest::keyClicks(field, "again");
  QTest::keyClick(field, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
  ASSERT_TRUE(waitUntil([&] { return field->document()->isEmpty(); }));

  for (bool dark : {false, true}) {
    for (const char* language : {"zh", "en"}) {
      look(dark, language);
      field->setPlainText(QStringLiteral("周末见\nSee you"));
      QTest::qWait(30);
      grab(QStringLiteral("composer-%1-%2").arg(dark ? "dark" : "light", language));
      if (dark) grab(QStringLiteral("conversation-dark-%1").arg(language));
    }
  }
  field->clear();
  look(false, "zh");
}

TEST_F(DemoConversation, QuotingAndMentioningHandTheKeyboardBackToTheComposer) {
  ChatScreen* chat = openLoaded("chat-group");
  ASSERT_NE(chat, nullptr);
  ComposerEdit* field = chat->composer()->field();
  field->setPlainText("好的");
  field->moveCursor(QTextCursor::Start);

  // "引用回复" from the message's sheet, opened from the message by the keyboard. The keyboard goes straight on
  // to the reply's words: back on the message first, a screen reader spoke the whole message on the way.
  TailedBubble* bubble = bubbles(chat, false).constFirst();
  bubble->setFocus(Qt::TabFocusReason);
  const QPoint centre = bubble->rect().center();
  QContextMenuEvent menu(QContextMenuEvent::Keyboard, centre, bubble->mapToGlobal(centre), Qt::NoModifier);
  QCoreApplication::sendEvent(bubble, &menu);
  QPushButton* quote = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] { return (quote = demo.root->findChild<QPushButton*>("message-action-quote")) && quote->isVisible(); }));
  QList<QWidget*> passed;
  QMetaObject::Connection watching =
      QObject::connect(qApp, &QApplication::focusChanged, qApp, [&passed](QWidget*, QWidget* now) { passed << now; });
  quote->setFocus(Qt::TabFocusReason);
  passed.clear();
  QTest::keyClick(quote, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return !demo.root->findChild<QPushButton*>("message-action-quote"); }));
  QTest::qWait(30);
  QObject::disconnect(watching);
  EXPECT_FALSE(passed.contains(bubble));
  EXPECT_EQ(focused(), field);
  EXPECT_EQ(field->textCursor().position(), 2);
  QTest::keyClicks(focused() ? focused() : demo.root, "!");
  EXPECT_EQ(field->toPlainText(), QStringLiteral("好的!"));

  // "@" opens the member picker; the keyboard walks its list and picks the second member.
  auto picker = [&] { return demo.root->findChild<GroupMentionPicker*>(); };
  QTest::keyClicks(field, "@");
  ASSERT_TRUE(waitUntil([&] { return picker() && picker()->isVisible() && !picker()->loading(); }));
  ASSERT_TRUE(waitUntil([&] { return focused() == picker()->searchField(); }));
  const QList<QWidget*> rows = picker()->memberRows();
  ASSERT_GE(rows.size(), 2);
  const QString second = rows.at(1)->accessibleName();
  QTest::keyClick(focused(), Qt::Key_Down);
  EXPECT_EQ(focused(), rows.at(0));
  QTest::keyClick(focused(), Qt::Key_Down);
  EXPECT_EQ(focused(), rows.at(1));
  QTest::keyClick(focused(), Qt::Key_Up);
  QTest::keyClick(focused(), Qt::Key_Down);
  QTest::keyClick(focused(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !picker(); }));
  QTest::qWait(30);
  EXPECT_EQ(focused(), field);
  EXPECT_TRUE(field->toPlainText().startsWith(QStringLiteral("好的!@") + second)) << field->toPlainText().toStdString();
  EXPECT_EQ(field->textCursor().position(), field->toPlainText().size());
  EXPECT_EQ(chat->composerSpans().size(), 1);

  // Escape leaves the picker with nothing picked; the "@" stays as typed.
  const QString before = field->toPlainText();
  QTest::keyClicks(field, "@");
  ASSERT_TRUE(waitUntil([&] { return picker() && picker()->isVisible(); }));
  ASSERT_TRUE(waitUntil([&] { return focused() == picker()->searchField(); }));
  QTest::keyClick(focused(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !picker(); }));
  QTest::qWait(30);
  EXPECT_EQ(focused(), field);
  EXPECT_EQ(field->toPlainText(), before + "@");
  EXPECT_EQ(chat->composerSpans().size(), 1);
}

TEST_F(DemoConversation, EmojiAreDrawnInColourInThePanelAndInASentMessage) {
  ChatScreen* chat = openLoaded("chat-lin");
  ASSERT_NE(chat, nullptr);
  QTest::mouseClick(chat->composer()->emojiButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return chat->composer()->panel() == ChatComposer::Panel::emoji; }));
  QTest::qWait(60);
  // The panel is built again when the theme changes: the cell is looked up each time.
  auto smile = [&]() -> QToolButton* {
    for (auto* cell : chat->composer()->findChildren<QToolButton*>("chat-emoji-cell")) {
      if (cell->text() == QStringLiteral("😀") && cell->isVisible()) return cell;
    }
    return nullptr;
  };
  ASSERT_NE(smile(), nullptr);
  EXPECT_GT(yellowPixels(smile()->grab().toImage()), 40) << "the panel's face is not drawn in colour";
  for (bool dark : {false, true}) {
    for (const char* language : {"zh", "en"}) {
      look(dark, language);
      grab(QStringLiteral("emoji-panel-%1-%2").arg(dark ? "dark" : "light", language));
    }
  }
  look(false, "zh");

  ASSERT_NE(smile(), nullptr);
  QTest::mouseClick(smile(), Qt::LeftButton);
  QTest::mouseClick(chat->composer()->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !bubbles(chat, true).isEmpty(); }));
  QTest::qWait(60);
  EXPECT_GT(yellowPixels(bubbles(chat, true).constLast()->grab().toImage()), 40)
      << "the sent face is not drawn in colour";
}

// The colour a bubble's message text is drawn in, as its style sheet left it.
QColor bodyColour(TailedBubble* bubble) {
  auto* body = bubble->findChild<QLabel*>("message-body");
  if (!body) return {};
  body->ensurePolished();
  return body->palette().color(QPalette::WindowText);
}

// Every text colour of the kit and of the bubbles on the backgrounds it is drawn on, in both themes.
TEST_F(DemoConversation, EveryTextReachesFourAndAHalfToOneOnItsBackground) {
  ChatScreen* chat = openLoaded("chat-lin");
  ASSERT_NE(chat, nullptr);
  chat->composer()->field()->setPlainText("hi");
  QTest::mouseClick(chat->composer()->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !bubbles(chat, true).isEmpty(); }));
  for (bool dark : {false, true}) {
    look(dark, "zh");
    const ui::VekoTheme t = ui::buildVekoTheme(dark, true);
    const ui::VekoPalette p(dark);
    TailedBubble* mine = bubbles(chat, true).constLast();
    TailedBubble* other = bubbles(chat, false).constFirst();
    ASSERT_EQ(ui::VekoPalette::of(mine).dark(), dark);
    struct Pair {
      const char* name;
      QColor text, background;
    };
    const std::vector<Pair> pairs = {
        {"text on background", t.text, t.background},
        {"text on surface", t.text, t.surface},
        {"text on highest surface", t.text, t.surfaceHighest},
        {"text in a field", t.text, t.inputFill},
        {"text on soft surface", p.text(), p.softSurface()},
        {"text on accent container", p.text(), p.accentContainer()},
        {"muted on background", t.muted, t.background},
        {"muted on surface", t.muted, t.surface},
        {"muted on highest surface", t.muted, t.surfaceHighest},
        {"placeholder in a field", t.muted, t.inputFill},
        {"muted on soft surface", p.mutedText(), p.softSurface()},
        {"text button on background", t.primary, t.background},
        {"text button on surface", t.primary, t.surface},
        {"hovered text button", t.primary, t.primaryContainer},
        {"accent on soft surface", p.accent(), p.softSurface()},
        {"filled button", t.onPrimary, t.primary},
        {"on primary container", t.onPrimaryContainer, t.primaryContainer},
        {"error on background", t.error, t.background},
        {"error on surface", t.error, t.surface},
        {"error in a field", t.error, t.inputFill},
        {"snack bar", t.snackText, t.snackBackground},
        {"own bubble", bodyColour(mine), mine->fill()},
        {"own bubble, second line", p.onAccentMuted(), mine->fill()},
        {"other bubble", bodyColour(other), other->fill()},
    };
    for (const Pair& pair : pairs) {
      EXPECT_GE(contrast(pair.text, pair.background), 4.5)
          << (dark ? "dark: " : "light: ") << pair.name << " " << pair.text.name().toStdString() << " on "
          << pair.background.name().toStdString();
    }
  }
  look(false, "zh");
}

}  // namespace
}  // namespace veko::test
