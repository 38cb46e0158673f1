// Pictures of the conversation for a person to look at (written when VEKO_GRAB_DIR is set): the shell
// split at 1280 x 860 and the pane alone at 860 x 860, light and dark, Chinese and English; direct and
// group chats with separators, a quote, a mention, an image, a file and a transfer row; the emoji and
// more panels, the floating actions panel and the message menu.
#include "tests/conversation/conversation_support.h"
#include "tests/support/session_probe.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "app/ui/chat_header.h"
#include "app/ui/chat_panels.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/shell/desktop_shell.h"

namespace veko::test {
namespace {

class ConversationPictures : public ConversationTest {
 protected:
  void SetUp() override {
    signIn("me");
    facts.setBackendIdentity("1");
    facts.setImageReader([](const QString&, ImageRead* read) {
      QImage image(420, 360, QImage::Format_RGB32);
      QPainter p(&image);
      QLinearGradient g(0, 0, 420, 360);
      g.setColorAt(0, QColor("#7fb3d5"));
      g.setColorAt(1, QColor("#f5cba7"));
      p.fillRect(image.rect(), g);
      p.end();
      QByteArray bytes;
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      image.save(&buffer, "PNG");
      read->finish(bytes);
    });
    routeSync("c1");
    routeSync("g1");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto at = [&](int minutesAgo) { return now.addSecs(-60 * minutesAgo).toString(Qt::ISODate); };
    QList<QJsonObject> directRows{
        message("d1", 1, "peer", "早上好！周末的读书会还去吗？",
                QDateTime(QDate(2026, 11, 30), QTime(8, 30), Qt::UTC).toString(Qt::ISODate)),
        message("d2", 2, "me", "去的，我把书带上。",
                QDateTime(QDate(2026, 11, 30), QTime(8, 32), Qt::UTC).toString(Qt::ISODate)),
        message("d3", 3, "peer", "[图片]", at(50)),
        message("d4", 4, "me", "[文件] 读书笔记.pdf", at(20)),
        message("d5", 5, "peer", "收到，谢谢！这份笔记写得很细，我晚上好好看一遍，有问题再问你。", at(19)),
    };
    directRows[2].insert("imageId", "img1");
    directRows[3].insert("file", QJsonObject{{"id", "f1"}, {"name", "读书笔记.pdf"}, {"size", 1572864}});
    session->mergeMessages("c1", directRows);
    QList<QJsonObject> groupRows{
        message("g1m1", 1, "peer", "这周读到第几章了？", at(90)),
        message("g1m2", 2, "ann", "第三章，关于时间的那一节。", at(88)),
        message("g1m3", 3, "me", "我也在第三章", at(30)),
        message("g1m4", 4, "peer", "@me 你觉得那一节怎么样？", at(29)),
    };
    groupRows[1].insert("sender", QJsonObject{{"id", "ann"}, {"name", "Ann"}});
    groupRows[2].insert("replyTo", "g1m2");
    groupRows[3].insert("mentions", QJsonArray{"me"});
    groupRows[3].insert("replyTo", "g1m3");
    session->mergeMessages("g1", groupRows);
    chatRows = QJsonArray{QJsonObject::fromVariantMap(direct()), QJsonObject::fromVariantMap(group())};
    SessionProbe::chats(*session) = {QJsonObject::fromVariantMap(direct()), QJsonObject::fromVariantMap(group())};
  }

  VekoShell* showShell(QSize size, bool dark) {
    ShellScreens screens;
    ChatLinks links;
    links.facts = &facts;
    Session* s = session.get();
    ShellFacts* f = &facts;
    screens.chats = [s, links](const ShellScreenContext& context) -> QWidget* {
      return new MessageListScreen(s, links, &context);
    };
    screens.conversation = [this, s, f](const QVariantMap& chat, QTextDocument* draft, std::function<void()> close,
                                        PaneActivity* activity) -> QWidget* {
      ChatScreen::Options options;
      options.input = draft;
      options.onClose = std::move(close);
      options.active = activity->active();
      screen = new ChatScreen(s, chat, f, options);
      return screen;
    };
    auto* shell = new VekoShell(&facts, ShellRoutes{}, screens);
    show(shell, size, dark);
    return shell;
  }

  void waitForScreen() {
    ASSERT_TRUE(waitUntil([&] { return screen && !screen->loading(); }));
    settle(6);
    QTest::qWait(30);
    settle(3);
  }
};

TEST_F(ConversationPictures, SplitAndPaneInBothThemesAndLanguages) {
  for (const char* language : {"zh", "en"}) {
    setCurrentLanguage(language);
    for (bool dark : {false, true}) {
      const QString suffix = QStringLiteral("%1-%2").arg(language, dark ? "dark" : "light");
      VekoShell* shell = showShell({1280, 860}, dark);
      DesktopChatScope::of(shell->tabs()->pane(2))->open(direct());
      waitForScreen();
      ASSERT_NE(screen, nullptr);
      EXPECT_TRUE(shell->splitView());
      // The bubbles stay inside the pane.
      for (const QString& id : {QString("d5"), QString("d2")}) {
        QWidget* row = screen->rowOf(id);
        ASSERT_NE(row, nullptr) << id.toStdString();
        auto* bubble = row->findChild<QWidget*>(id == "d5" ? "bubble-other" : "bubble-mine");
        ASSERT_NE(bubble, nullptr);
        EXPECT_LE(bubble->width(), static_cast<int>(row->width() * 0.7) + 1);
        EXPECT_TRUE(row->rect().contains(bubble->geometry()));
      }
      picture("conversation-split-direct-" + suffix);
      DesktopChatScope::of(shell->tabs()->pane(2))->open(group());
      settle();
      waitForScreen();
      screen->quote("g1m2");
      draft("g1").setPlainText("");
      settle();
      picture("conversation-split-group-" + suffix);
      window.reset();
      screen = nullptr;

      // The pane alone, 860 wide: a transfer row and the two composer panels.
      ChatScreen* pane = openScreen(group(), {}, {860, 860}, dark);
      waitForScreen();
      auto dialogs = std::make_shared<ScriptedDialogs>();
      dialogs->hold = true;
      useFileDialogs(dialogs);
      auto choosing = pane->attachFile();
      settle();
      ASSERT_NE(pane->transfer(), nullptr);
      screen->composer()->toggle(ChatComposer::Panel::emoji);
      settle();
      picture("conversation-pane-emoji-" + suffix);
      screen->composer()->toggle(ChatComposer::Panel::more);
      settle();
      picture("conversation-pane-more-" + suffix);
      screen->composer()->toggle(ChatComposer::Panel::more);
      auto menu = screen->messageActions(screen->messages().at(1));
      settle(6);
      picture("conversation-pane-menu-" + suffix);
      nav->pop();
      settle(6);
      auto actions = showChatActions(screen, ChatActions{[](ImageSource) {}, {}, {}, [] {}});
      settle(6);
      picture("conversation-pane-actions-" + suffix);
      dialogs->hold = false;
      ASSERT_TRUE(waitUntil([&] { return pane->transfer() == nullptr; }));
      window.reset();
      screen = nullptr;
      drafts.clear();
    }
  }
}

// Every strip over the composer at once: a restored draft brings the pending image, the file card and
// the quote; the group's AI members bring their note.
TEST_F(ConversationPictures, StripsOverTheComposer) {
  desktop = true;
  session->crypto();
  crypto().nextDraft = QJsonObject{{"body", "看这两份"},
                                   {"imageId", "img1"},
                                   {"file", QJsonObject{{"id", "f9"}, {"name", "读书笔记.pdf"}, {"size", 1572864}}},
                                   {"replyTo", "g1m2"},
                                   {"stillPending", true}};
  QVariantMap withAi = group();
  withAi.insert("aiMembers", QVariantList{QVariantMap{{"name", "小助手"}, {"aiService", "Local"}, {"aiModel", "m-1"}}});
  SessionProbe::chats(*session) = {QJsonObject::fromVariantMap(direct()), QJsonObject::fromVariantMap(withAi)};
  openScreen(withAi);
  waitForScreen();
  ASSERT_TRUE(waitUntil([&] { return screen->pendingFile().has_value(); }));
  settle(6);
  for (const char* name : {"chat-pending-image", "chat-ai-note", "chat-quote-tile"})
    EXPECT_NE(screen->findChild<QWidget*>(name), nullptr) << name;
  EXPECT_NE(screen->findChild<ChatFileCard*>(), nullptr);
  picture("conversation-strips-light");
  // The strips follow the theme as it changes under them.
  ui::applyTheme(window.get(), ui::buildVekoTheme(true, true));
  settle(6);
  picture("conversation-strips-dark");
}

// Read through the accessibility tree, as a screen reader would: every icon-only button of the split
// (rail, list title bar, header, strips, composer) has a name, and each bubble speaks its text.
TEST_F(ConversationPictures, IconOnlyButtonsAreNamedAndBubblesSpeakTheirText) {
  VekoShell* shell = showShell({1280, 860}, false);
  DesktopChatScope::of(shell->tabs()->pane(2))->open(group());
  waitForScreen();
  screen->quote("g1m2");
  auto dialogs = std::make_shared<ScriptedDialogs>();
  dialogs->hold = true;
  screen->setFileDialogs(dialogs);
  auto choosing = screen->attachFile();
  settle(6);
  int iconOnly = 0;
  for (QAbstractButton* button : shell->findChildren<QAbstractButton*>()) {
    if (!button->isVisible() || !button->text().trimmed().isEmpty()) continue;
    ++iconOnly;
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name).isEmpty())
        << button->objectName().toStdString();
  }
  EXPECT_GT(iconOnly, 0);
  for (const QString& id : {QString("g1m1"), QString("g1m4")}) {
    QWidget* row = screen->rowOf(id);
    ASSERT_NE(row, nullptr);
    auto* bubble = row->findChild<QWidget*>("bubble-other");
    ASSERT_NE(bubble, nullptr);
    const QJsonObject message = session->messagesOf("g1")->at(id == "g1m1" ? 0 : 3);
    const QString body = message.value("body").toString();
    // Who wrote it, the text, and when, as a sighted reader meets it.
    const QString name = QAccessible::queryAccessibleInterface(bubble)->text(QAccessible::Name);
    // The sender's name is set apart from the words after it (isolate marks a screen reader does not speak).
    const QString sender = message.value("sender").toObject().value("name").toString();
    EXPECT_TRUE(name.startsWith(QChar(0x2068) + sender + QChar(0x2069) + "，")) << name.toStdString();
    EXPECT_TRUE(name.contains("，" + body + "，")) << name.toStdString();
  }
  dialogs->hold = false;
  ASSERT_TRUE(waitUntil([&] { return screen->transfer() == nullptr; }));
}

}  // namespace
}  // namespace veko::test
