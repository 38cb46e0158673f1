// The shared conversation pieces by themselves: sizes, separators and time labels, the actions grid,
// the header's right-hand button, the tail, the transfer row; and the screen's own edges: a send that
// ends after the screen went away, an account switch during a file pick.
#include "tests/conversation/conversation_support.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/session_probe.h"
#include "tests/support/text_shaping.h"
#include "tests/support/wait_until.h"

#include <unistd.h>
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>

#include <sys/inotify.h>
#include <memory>

#include "app/ui/chat_bubble.h"
#include "app/ui/chat_header.h"
#include "app/ui/chat_panels.h"
#include "app/ui/chats/chat_message_row.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/plain_reading.h"
#include "app/ui/kit/theme.h"
#include "app/ui/root_screens.h"
#include "app/ui/shell/session_root.h"

namespace veko::test {
namespace {

TEST(ChatFileSize, OneDecimalAbove1024Bytes) {
  const std::vector<std::pair<qint64, QString>> cases = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},       {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"}, {-5, "-5 B"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(chatFileSize(bytes), text) << bytes;
}

TEST(ShowTime, SeparatorsFiveMinutesApartOrUnreadable) {
  auto rowAt = [](const QString& at) { return QJsonObject{{"createdAt", at}}; };
  struct Case {
    const char* name;
    QString previous, current;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"4:59 apart", "2026-12-01T09:00:00Z", "2026-12-01T09:04:59Z", false},
      {"5:00 apart", "2026-12-01T09:00:00Z", "2026-12-01T09:05:00Z", true},
      {"older than the one before, by 4 min", "2026-12-01T09:04:00Z", "2026-12-01T09:00:00Z", false},
      {"older by 6 min", "2026-12-01T09:06:00Z", "2026-12-01T09:00:00Z", true},
      {"unreadable time", "2026-12-01T09:00:00Z", "soon", true},
      {"previous missing", "", "2026-12-01T09:00:00Z", true},
  };
  for (const Case& c : cases) {
    const QList<QJsonObject> rows{rowAt(c.previous), rowAt(c.current)};
    EXPECT_TRUE(ChatScreen::showTime(rows, 0)) << c.name;
    EXPECT_EQ(ChatScreen::showTime(rows, 1), c.shown) << c.name;
  }
}

TEST(TimeLabel, ClockTodayElseMonthAndDayWithoutTheYear) {
  setCurrentLanguage("zh");
  const QDateTime now = QDateTime(QDate(2026, 12, 14), QTime(18, 0));
  EXPECT_EQ(
      ChatScreen::timeLabel(nullptr, QDateTime(QDate(2026, 12, 14), QTime(7, 5)).toUTC().toString(Qt::ISODate), now),
      "07:05");
  EXPECT_EQ(
      ChatScreen::timeLabel(nullptr, QDateTime(QDate(2026, 12, 13), QTime(23, 59)).toUTC().toString(Qt::ISODate), now),
      "12月13日 23:59");
  EXPECT_EQ(
      ChatScreen::timeLabel(nullptr, QDateTime(QDate(2025, 3, 2), QTime(8, 0)).toUTC().toString(Qt::ISODate), now),
      "3月2日 08:00");
  EXPECT_EQ(ChatScreen::timeLabel(nullptr, QJsonValue("later"), now), "");
}

TEST(MessageBody, PlaceholdersOfImagesAndFilesAreNotShownTwice) {
  const QJsonObject file{{"name", "a.pdf"}, {"size", 3}};
  EXPECT_TRUE(ChatScreen::bodyIsPlaceholder({{"body", "[图片]"}, {"imageId", "i"}}));
  EXPECT_TRUE(ChatScreen::bodyIsPlaceholder({{"body", "[文件] a.pdf"}, {"file", file}}));
  EXPECT_FALSE(ChatScreen::bodyIsPlaceholder({{"body", "[文件] b.pdf"}, {"file", file}}));
  EXPECT_FALSE(ChatScreen::bodyIsPlaceholder({{"body", "look"}, {"imageId", "i"}}));
}

// Photos and files, and the calls where a chat has them; no camera entry: this computer takes pictures
// from files, which "照片" already says.
TEST(ChatActionPanel, ColumnsFollowTheWidthAndTheCalls) {
  EXPECT_EQ(ChatActionPanel::columnsFor(320), 4);
  EXPECT_EQ(ChatActionPanel::columnsFor(280), 4);
  EXPECT_EQ(ChatActionPanel::columnsFor(279), 2);
  ChatActions group{[](ImageSource) {}, {}, {}, [] {}};
  ChatActionPanel panel(group, false);
  EXPECT_EQ(panel.entries().size(), 2);
  ChatActions direct{[](ImageSource) {}, [] {}, [] {}, [] {}};
  ChatActionPanel busy(direct, true);
  ASSERT_EQ(busy.entries().size(), 4);
  QStringList names;
  for (QToolButton* entry : busy.entries()) names << entry->objectName();
  EXPECT_EQ(names, (QStringList{"chat-action-photos", "chat-action-voice", "chat-action-file", "chat-action-video"}));
  for (QToolButton* entry : busy.entries()) {
    EXPECT_FALSE(entry->isEnabled());
    EXPECT_FALSE(entry->accessibleName().isEmpty());
  }
}

TEST(FloatingChatHeader, RightButtonFollowsTheTextAndTheKind) {
  QTextDocument input;
  const QVariantMap direct{{"id", "c1"}, {"kind", "direct"}, {"name", "Peer"}};
  FloatingChatHeader header(nullptr, direct, {{"id", "peer"}}, &input, {{}, [] {}, [] {}, {}});
  EXPECT_EQ(header.trailingButton()->toolTip(), "语音通话");
  EXPECT_TRUE(header.showsOnlineDot());
  input.setPlainText("h");
  EXPECT_EQ(header.trailingButton()->toolTip(), "聊天功能");
  // No actions while busy: the button is there but disabled.
  header.setChat(direct, {{"id", "peer"}}, {{}, {}, {}, {}});
  EXPECT_FALSE(header.trailingButton()->isEnabled());
  input.clear();
  const QVariantMap group{{"id", "g1"}, {"kind", "group"}, {"name", "G"}};
  header.setChat(group, {}, {{}, [] {}, [] {}, {}});
  EXPECT_EQ(header.trailingButton()->toolTip(), "聊天功能");
  EXPECT_FALSE(header.showsOnlineDot());
  EXPECT_EQ(FloatingChatHeader::subtitle(nullptr, group, {}), "0 人 · 基础群组");
  header.setChat({{"id", "a"}, {"kind", "ai"}, {"name", "AI"}}, {}, {});
  EXPECT_FALSE(header.showsOnlineDot());
  EXPECT_EQ(FloatingChatHeader::subtitle(nullptr, direct, {{"statusText", "  "}}), "未设置状态");
}

// The header's raised parts cast a soft shadow onto what shows between them: there beside each part, never
// darker there than a fifth of full black (the shadow's colour is black at a fifth of full alpha).
TEST(FloatingChatHeader, RaisedPartsCastASoftShadowBetweenThem) {
  QTextDocument input;
  FloatingChatHeader header(nullptr, {{"id", "c1"}, {"kind", "direct"}, {"name", "Peer"}}, {{"id", "peer"}}, &input,
                            {{}, [] {}, [] {}, {}});
  header.resize(600, 60);
  header.show();
  QCoreApplication::processEvents();
  QImage image(header.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  header.render(&image);
  const QRect back = header.backButton()->geometry();
  const QRect card = header.card()->geometry();
  const QRect trailing = header.trailingButton()->geometry();
  ASSERT_GT(card.left() - back.right(), 4);
  const auto shade = [&](int x, int y) { return 255 - qRed(image.pixel(x, y)); };
  for (const QPoint& at :
       {QPoint(back.right() + 2, back.center().y()), QPoint(card.left() - 2, back.center().y()),
        QPoint(card.right() + 2, trailing.center().y()), QPoint(trailing.left() - 2, trailing.center().y())}) {
    EXPECT_GT(shade(at.x(), at.y()), 0) << at.x();
    EXPECT_LE(shade(at.x(), at.y()), 51) << at.x();
  }
}

// A bubble measures its words as its label reads them: a label whose format nobody chose reads plain (the
// kit's rule), so measuring one never parses another account's words as markup, which would open the files
// markup names (a picture, a table's background, a style sheet) at once.
TEST(MessageBubble, MeasuringALabelNeverOpensTheFilesItsWordsName) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString picture = dir.filePath(QStringLiteral("probe.png"));
  QImage(8, 8, QImage::Format_RGB32).save(picture);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_OPEN), 0);
  const auto opened = [watch] {
    int count = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        count += (event->mask & IN_OPEN) ? 1 : 0;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  };
  opened();
  for (const QString& words : {QStringLiteral("<table background=\"%1\"><tr><td>look</td></tr></table>").arg(picture),
                               QStringLiteral("<link rel=\"stylesheet\" href=\"%1\">look").arg(picture)}) {
    SCOPED_TRACE(words.toStdString());
    auto* label = new QLabel(words);
    label->setWordWrap(true);
    TailedBubble bubble(false, label, {});
    bubble.widthFor(400);
    EXPECT_EQ(opened(), 0);
  }
  // Nor does a label measured by itself before it is polished (a row measured before it is shown), given its
  // words when made or later, wrapping or not: the kit's rule takes hold as soon as its words look like
  // markup.
  ui::installPlainReading();
  for (const QString& words :
       {QStringLiteral("<img src=\"%1\">").arg(picture),
        QStringLiteral("<table background=\"%1\"><tr><td>look</td></tr></table>").arg(picture)}) {
    SCOPED_TRACE(words.toStdString());
    QWidget parent;
    auto* made = new QLabel(words, &parent);
    auto* given = new QLabel(&parent);
    given->setWordWrap(true);
    given->setText(words);
    for (const QLabel* label : {made, given}) {
      ASSERT_FALSE(label->testAttribute(Qt::WA_WState_Polished));
      label->heightForWidth(400);
      label->sizeHint();
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(opened(), 0);
  }
  close(watch);
}

TEST(BubbleTail, RepaintsOnlyWhenColourOrSideChange) {
  const BubbleTail tail(true, Qt::blue);
  EXPECT_FALSE(BubbleTail(true, Qt::blue).shouldRepaint(tail));
  EXPECT_TRUE(BubbleTail(false, Qt::blue).shouldRepaint(tail));
  EXPECT_TRUE(BubbleTail(true, Qt::red).shouldRepaint(tail));
}

// A message with actions is a stop of the keyboard that Shift+F10 opens as a right-click does, and reads to a
// screen reader as an item named by who wrote what and when, whose menu it can open; a bubble without
// actions stays out of the way.
TEST(MessageBubble, AMessageWithActionsIsReachedAndOpenedFromTheKeyboard) {
  ui::installAccessibilityRules();
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* before = new QPushButton(QStringLiteral("before"), &window);
  column->addWidget(before);
  int opened = 0;
  MessageRowParts parts;
  parts.message = QJsonObject{{"id", "m1"}, {"body", "see you at ten"}, {"sender", QJsonObject{{"name", "Ann"}}}};
  parts.timeText = QStringLiteral("09:41");
  parts.onMenu = [&opened] { ++opened; };
  auto* row = new MessageRow(parts, nullptr, &window);
  column->addWidget(row);
  auto* plain = new TailedBubble(false, new QLabel(QStringLiteral("no actions")), {}, &window);
  column->addWidget(plain);
  window.resize(500, 400);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  TailedBubble* bubble = row->bubble();
  before->setFocus(Qt::TabFocusReason);
  QTest::keyClick(before, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), bubble);
  QTest::keyClick(bubble, Qt::Key_F10, Qt::ShiftModifier);
  EXPECT_EQ(opened, 1);

  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(bubble);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->role(), QAccessible::ListItem);
  const QString name = read->text(QAccessible::Name);
  for (const char* part : {"Ann", "see you at ten", "09:41"}) EXPECT_TRUE(name.contains(QLatin1String(part))) << part;
  ASSERT_NE(read->actionInterface(), nullptr);
  EXPECT_TRUE(read->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
  read->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
  EXPECT_EQ(opened, 2);

  EXPECT_EQ(plain->focusPolicy(), Qt::NoFocus);
  EXPECT_NE(QAccessible::queryAccessibleInterface(plain)->role(), QAccessible::ListItem);
}

// A message row measures its parts once per width; a new font (a live switch to English, drawn in another
// face) measures them again, places them, and the row's height then is that of a row made under the new font.
TEST(MessageBubble, ARowIsMeasuredAgainInANewFont) {
  QWidget window;
  ui::applyTheme(&window, ui::buildVekoTheme(false, true, QStringLiteral("zh")));
  window.resize(500, 600);
  MessageRowParts parts;
  parts.message = QJsonObject{
      {"id", "m1"},
      {"body", "A longer message whose lines wrap: “quoted words” — and an ellipsis… at the end of it all."},
      {"sender", QJsonObject{{"name", "Ann"}}}};
  parts.timeText = QStringLiteral("09:41");
  parts.time = true;
  auto* row = new MessageRow(parts, nullptr, &window);
  row->setGeometry(0, 0, 500, row->heightForWidth(500));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const int before = row->heightForWidth(500);

  ui::applyTheme(&window, ui::buildVekoTheme(false, true, QStringLiteral("en")), ui::PreferenceTextScaler(1.0, 1.3));
  auto* fresh = new MessageRow(parts, nullptr, &window);
  fresh->show();
  // Each placed at its height at the width, as the list places its rows.
  const auto placed = [](MessageRow* r) {
    r->setGeometry(0, 0, 500, r->heightForWidth(500));
    return r->heightForWidth(500);
  };
  ASSERT_TRUE(test::waitUntil([&] { return placed(fresh) != before; }, test::Waiting{}))
      << "the new font leaves a row's height as it was";
  EXPECT_TRUE(test::waitUntil(
      [&] { return placed(row) == placed(fresh) && row->bubble()->geometry() == fresh->bubble()->geometry(); },
      test::Waiting{}))
      << row->heightForWidth(500) << " against " << fresh->heightForWidth(500);
}

// The bubble's text is markup only for its line height: the words in it read as written, with the runs of
// spaces, the indents and the tabs they were sent with (code, a table typed with spaces), as plain text shows
// them.
TEST(MessageBubble, SpacesIndentsAndTabsAreShownAsWritten) {
  QWidget window;
  ui::applyTheme(&window, ui::buildVekoTheme(false, true, QStringLiteral("zh")));
  const QStringList bodies = {QStringLiteral("name:    value\n    indented\tand\ttabbed"),
                              QStringLiteral("  two leading, two trailing  "), QStringLiteral("a\n\n\nb")};
  for (const QString& body : bodies) {
    SCOPED_TRACE(body.toStdString());
    MessageRowParts parts;
    parts.message = QJsonObject{{"id", "m1"}, {"body", body}, {"sender", QJsonObject{{"name", "Ann"}}}};
    MessageRow row(parts, nullptr, &window);
    ASSERT_NE(row.bodyLabel(), nullptr);
    QTextDocument shown;
    shown.setHtml(row.bodyLabel()->text());
    EXPECT_EQ(shown.toPlainText().count(QLatin1Char(' ')), body.count(QLatin1Char(' ')));
    EXPECT_EQ(shown.toPlainText().toStdString(), body.toStdString());
  }
}

// A message has no length limit, and a row is measured again at every relayout of the list: a row lays out
// one block of a long text and offers the rest a block at a time. Each hostile body lays out in a row what
// one block of the same text does (made, measured and painted), and its text as sent stays whole for
// copying and reading out.
TEST(MessageBubble, ALongMessageLaysOutABlockAndTheRestOnRequest) {
  QWidget window;
  ui::applyTheme(&window, ui::buildVekoTheme(false, true, QStringLiteral("zh")));
  window.resize(500, 600);
  // A message's text, or (with `file`) the name of the file it carries.
  const auto rowOf = [&](const QString& body, bool file = false) {
    MessageRowParts parts;
    parts.message = QJsonObject{{"id", "m1"}, {"body", body}, {"sender", QJsonObject{{"name", "Ann"}}}};
    if (file) {
      parts.message.insert("body", QStringLiteral("[文件]"));
      parts.message.insert("file", QJsonObject{{"name", body}, {"size", 1024}});
    }
    return std::make_unique<MessageRow>(parts, nullptr, &window);
  };
  const auto cost = [&](const QString& body, bool file = false) {
    return test::laidOutBy([&] {
      const auto row = rowOf(body, file);
      row->setGeometry(0, 0, 500, row->heightForWidth(500));
      row->grab();
    });
  };
  const QString words = QStringLiteral("words and more words ");
  struct Case {
    const char* name;
    QString body;
  };
  const QList<Case> cases = {
      {"200,000 units of words", words.repeated(200000 / words.size())},
      {"100,000 line feeds", QString(100000, QLatin1Char('\n'))},
      {"mixed Chinese and English words", QStringLiteral("汉字 and words 混合 ").repeated(20000)},
      {"zero-width spaces", QString(100000, QChar(0x200B))},
      {"letters under combining marks", (QStringLiteral("a") + QString(40, QChar(0x0301))).repeated(5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Against a block of the same letters: what grows with the length shows.
    const test::Shaped same = cost(excerptText(c.body, kBlockLetters, kBlockLines));
    EXPECT_TRUE(test::laidOutWithin(cost(c.body), same, 1.5, 200, kLongestLetter));
    EXPECT_TRUE(test::laidOutWithin(cost(c.body, true), same, 1.5, 200, kLongestLetter)) << "as a file's name";
  }
  // The rest comes a block at a time; the text as sent is what is copied and read out.
  const QString body = words.repeated(3 * kBlockLetters / words.size());
  const auto row = rowOf(body);
  ASSERT_TRUE(row->moreLabel());
  EXPECT_FALSE(row->moreLabel()->isHidden());
  const QString first = row->bodyLabel()->text();
  QTest::mouseClick(row->moreLabel(), Qt::LeftButton);
  EXPECT_GT(row->bodyLabel()->text().size(), first.size());
  QTest::mouseClick(row->moreLabel(), Qt::LeftButton);
  EXPECT_TRUE(row->moreLabel()->isHidden());
  EXPECT_EQ(row->text(), body);
  EXPECT_EQ(row->bodyLabel()->accessibleName(), body);
  // An ordinary message offers nothing more.
  EXPECT_TRUE(rowOf(words)->moreLabel()->isHidden());
}

// A bubble shows a block of lines at first, whatever breaks them: a line separator or a paragraph separator
// is a line as a line feed is (each counted in the lines the bubble lays out), and a long message of them
// offers the rest on request.
TEST(MessageBubble, ShowsABlockOfLinesWhateverBreaksThem) {
  QWidget window;
  ui::applyTheme(&window, ui::buildVekoTheme(false, true, QStringLiteral("zh")));
  window.resize(500, 600);
  QList<test::HostileText> texts = test::lineBrokenTexts(660);
  texts.prepend({"line feeds", QStringLiteral("line\n").repeated(660)});
  for (const test::HostileText& text : texts) {
    SCOPED_TRACE(text.name);
    MessageRowParts parts;
    parts.message = QJsonObject{{"id", "m1"}, {"body", text.text}, {"sender", QJsonObject{{"name", "Ann"}}}};
    MessageRow row(parts, nullptr, &window);
    row.setGeometry(0, 0, 500, row.heightForWidth(500));
    // The lines the bubble's text lays out, however wide the bubble: as the label shows it, and as the
    // bubble measures its width by (its plain text, line feeds as line separators).
    QString measured = row.bodyLabel()->property("plainText").toString();
    QTextLayout measuring(measured.replace(QLatin1Char('\n'), QChar::LineSeparator), row.bodyLabel()->font());
    measuring.beginLayout();
    for (QTextLine line = measuring.createLine(); line.isValid(); line = measuring.createLine())
      line.setLineWidth(100000);
    measuring.endLayout();
    EXPECT_LE(measuring.lineCount(), kBlockLines) << "measured";
    QTextDocument shown;
    shown.setHtml(row.bodyLabel()->text());
    shown.setTextWidth(100000);
    (void)shown.size();  // laid out now
    int lines = 0;
    for (QTextBlock block = shown.begin(); block.isValid(); block = block.next()) lines += block.layout()->lineCount();
    EXPECT_LE(lines, kBlockLines);
    EXPECT_GT(lines, 0);
    EXPECT_EQ(row.text(), text.text) << "the message as sent stays whole";
  }
}

// A tab lays out to the next stop, as wide as several letters: a message of tabs, or of tabs between
// letters, is laid out no taller than a block of words, in a bubble to one person or in a group and in a
// reply's quote (counted in pixels of height); honest indentation still reads indented, each line of code
// on a line of its own.
TEST(MessageBubble, TabsCostTheHeightTheyLayOut) {
  QWidget window;
  ui::applyTheme(&window, ui::buildVekoTheme(false, true, QStringLiteral("zh")));
  window.resize(500, 600);
  enum class Where { alone, group, quote };
  const auto heightOf = [&](const QString& text, Where where) {
    MessageRowParts parts;
    parts.group = where == Where::group;
    parts.message = QJsonObject{{"id", "m1"},
                                {"body", where == Where::quote ? QStringLiteral("ok") : text},
                                {"sender", QJsonObject{{"name", "Ann"}}}};
    if (where == Where::quote) parts.quote = text;
    MessageRow row(parts, nullptr, &window);
    return row.heightForWidth(500);
  };
  const QStringList ordinary = {test::repeatedTo(QStringLiteral("很长的消息 "), 20000),
                                test::repeatedTo(QStringLiteral("words and more words "), 20000)};
  const QList<test::HostileText> tabbed = {{"tabs", QString(20000, QChar(u'\t'))},
                                           {"tabs between letters", test::repeatedTo(QStringLiteral("a\t"), 20000)},
                                           {"tabs between words", test::repeatedTo(QStringLiteral("word\t"), 20000)}};
  for (const Where where : {Where::alone, Where::group, Where::quote}) {
    SCOPED_TRACE(int(where));
    int tallest = 0;
    for (const QString& words : ordinary) tallest = std::max(tallest, heightOf(words, where));
    for (const test::HostileText& hostile : tabbed) {
      SCOPED_TRACE(hostile.name);
      EXPECT_LE(heightOf(hostile.text, where), tallest) << "px, against " << tallest << " px of words";
    }
  }
  MessageRowParts parts;
  const QString code = QStringLiteral("int main() {\n\tif (ready) {\n\t\treturn launch(\"now\");\n\t}\n}");
  parts.message = QJsonObject{{"id", "m1"}, {"body", code}, {"sender", QJsonObject{{"name", "Ann"}}}};
  MessageRow row(parts, nullptr, &window);
  row.setGeometry(0, 0, 500, row.heightForWidth(500));
  window.show();
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTextDocument shown;
  shown.setHtml(row.bodyLabel()->text());
  EXPECT_EQ(shown.toPlainText(), code);
  const QLabel* body = row.bodyLabel();
  EXPECT_EQ(body->heightForWidth(body->width()), body->heightForWidth(10000))
      << "each line of code on a line of its own, in a bubble " << body->width() << " px wide";
}

TEST(ChatTransferStatus, SizesOnceKnownAndCancelling) {
  ChatTransfer transfer(nullptr, [] { return true; });
  transfer.update("正在上传");
  ChatTransferStatus row(&transfer, "a.zip");
  EXPECT_EQ(row.statusLine(), "正在上传");
  EXPECT_EQ(row.bar()->maximum(), 0);  // indeterminate
  transfer.updateProgress(1536, 1048576);
  EXPECT_EQ(row.statusLine(), "正在上传 · 1.5 KB / 1.0 MB");
  EXPECT_GT(row.bar()->maximum(), 0);
  row.cancelButton()->click();
  EXPECT_TRUE(transfer.cancelled());
  EXPECT_EQ(row.statusLine(), "正在取消");
  EXPECT_FALSE(row.cancelButton()->isEnabled());
}

TEST_F(ConversationTest, ASendThatEndsAfterTheScreenWentAwayLeavesNoUnsentCopy) {
  signIn("me");
  routeSync("c1");
  openScreen(direct());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  draft("c1").setPlainText("see you");
  session->crypto();
  crypto().holdSends = true;
  auto sending = screen->send();
  ASSERT_TRUE(waitUntil([&] { return !crypto().calls.isEmpty() && crypto().calls.last().op == "send"; }));
  ASSERT_TRUE(screen->sending());  // still on its way
  window.reset();
  screen = nullptr;
  crypto().holdSends = false;
  await(sending);
  settle();
  // The pane's text model outlives the screen: the sent text is not left there to be sent twice.
  EXPECT_TRUE(draft("c1").isEmpty());
  const auto cached = session->messagesOf("c1");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->last().value("id").toString(), "m-new");
}

// The same in a group with a quote: the reference snapshot written as the screen closed holds the sent
// text too, and must not bring it back with the quote when the conversation opens again.
TEST_F(ConversationTest, AQuotedSendThatEndsAfterTheScreenWentAwayLeavesNoSnapshotBehind) {
  signIn("me");
  routeSync("g1", QJsonArray{message("m1", 1, "peer", "the quoted one")});
  openScreen(group());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && !screen->messages().isEmpty(); }));
  draft("g1").setPlainText("about this");
  screen->quote("m1");
  session->crypto();
  crypto().holdSends = true;
  auto sending = screen->send();
  ASSERT_TRUE(waitUntil([&] { return !crypto().calls.isEmpty() && crypto().calls.last().op == "send"; }));
  window.reset();
  screen = nullptr;
  settle(6);
  crypto().holdSends = false;
  await(sending);
  settle(6);
  EXPECT_TRUE(draft("g1").isEmpty());
  openScreen(group());
  settle(10);
  EXPECT_FALSE(screen->quotedId().has_value());
  EXPECT_TRUE(draft("g1").isEmpty());
}

// Switching accounts takes the screen away while the send is still on its way: its reply belongs to
// the account that sent it, never to the memory and store of the one signed in now.
TEST_F(ConversationTest, ASendThatEndsAfterAnAccountSwitchStaysOutOfTheOtherAccount) {
  FakeCrypto& sender = openWithSendsHeld("c1", "see you");
  auto sending = screen->send();
  ASSERT_TRUE(waitUntil([&] { return !sender.calls.isEmpty() && sender.calls.last().op == "send"; }));
  signIn("other");
  emit session->changed();
  window.reset();  // the root pops its pages when another account signs in
  screen = nullptr;
  settle();
  sender.holdSends = false;
  await(sending);
  settle();
  expectChatHoldsNothingFor("other", "c1", "the sent message");
}

// The conversation closes while its message is on its way and the same text is sent again from the
// reopened screen: it goes under the identity of the send in flight, so the server keeps one message.
// A new text afterwards gets an identity of its own.
TEST_F(ConversationTest, SendingAgainFromAReopenedScreenKeepsTheIdentityOfTheSendOnItsWay) {
  FakeCrypto& sender = openWithSendsHeld("c1", "see you");
  const auto sentIds = [&] {
    QStringList ids;
    for (const auto& call : sender.calls)
      if (call.op == "send") ids << call.data.value("clientId").toString();
    return ids;
  };
  auto first = screen->send();
  ASSERT_TRUE(waitUntil([&] { return sentIds().size() == 1; }));
  window.reset();
  screen = nullptr;
  settle();
  openScreen(direct());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  ASSERT_EQ(draft("c1").toPlainText(), "see you");
  auto second = screen->send();
  ASSERT_TRUE(waitUntil([&] { return sentIds().size() == 2; }));
  EXPECT_EQ(sentIds().at(1), sentIds().at(0));
  sender.holdSends = false;
  await(first);
  await(second);
  settle();

  draft("c1").setPlainText("see you");
  await(screen->send());
  ASSERT_EQ(sentIds().size(), 3);
  EXPECT_NE(sentIds().at(2), sentIds().at(0)) << "a send that ended passes its identity on";
}

// The same for a page of older history: it belongs to the account that asked for it.
TEST_F(ConversationTest, AnOlderPageArrivingAfterAnAccountSwitchStaysOutOfTheOtherAccount) {
  signIn("me");
  routeSync("c1", QJsonArray{message("m010", 10)}, true);
  openScreen(direct());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->olderAvailable(); }));
  server.route("GET", "/chats/c1/messages", [this](const TestRequest&) {
    signIn("other");  // while the page is on its way
    return TestResponse::json({{"messages", QJsonArray{message("m009", 9)}}, {"hasMore", true}});
  });
  auto paging = screen->loadOlder();
  await(paging);
  settle();
  EXPECT_FALSE(screen->loadingOlder());
  expectChatHoldsNothingFor("other", "c1", "the old page");
}

// The conversation of a clicked notification stands above the shell; it brings facts of its own that
// follow the session, or its avatars and pictures would never load.
TEST_F(ConversationTest, TheConversationOfAClickedNotificationHasFactsThatFollowTheSession) {
  signIn("me");
  routeSync("c1");
  QTemporaryDir dir;
  SessionRootAdapter adapter(session, dir.filePath("preferences.ini"));
  const RootScreens screens = sessionScreens(&adapter);
  auto* page = qobject_cast<ChatScreen*>(screens.chat(&adapter, QJsonObject::fromVariantMap(direct())));
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->facts(), nullptr);
  EXPECT_EQ(page->facts()->userId(), "me");
  screen = page;
  show(page);
  SessionProbe::signIn(*session, session->backend(), QJsonObject{{"id", "me"}, {"name", "me again"}});
  emit session->changed();
  settle();
  EXPECT_EQ(page->facts()->user().value("name").toString(), "me again");
  window.reset();  // the facts go with the page
  screen = nullptr;
  settle();
}

TEST_F(ConversationTest, ARestoredFileIsDiscardedOnCloseUnlessItsMessageIsStillBeingSent) {
  signIn("me");
  routeSync("c1");
  desktop = true;
  session->crypto();
  server.route("DELETE", "/e2ee/objects/f7", TestResponse::json({}));
  for (const bool stillPending : {false, true}) {
    SCOPED_TRACE(stillPending);
    QJsonObject draft{
        {"chatId", "c1"},
        {"body", ""},
        {"file", QJsonObject{{"id", "f7"}, {"name", "a.txt"}, {"size", 5}, {"encryption", "tink-stream-v1"}}}};
    if (stillPending) draft.insert("stillPending", true);
    crypto().nextDraft = draft;
    const int before = server.count("DELETE", "/e2ee/objects/f7");
    openScreen(direct());
    ASSERT_TRUE(waitUntil([&] { return screen->pendingFile().has_value(); }));
    window.reset();
    screen = nullptr;
    // The discard is awaited as long as it takes; a kept upload gets a short look that nothing is sent.
    waitUntil([&] { return server.count("DELETE", "/e2ee/objects/f7") > before; }, stillPending ? 500 : 20000);
    EXPECT_EQ(server.count("DELETE", "/e2ee/objects/f7") - before, stillPending ? 0 : 1);
  }
}

TEST_F(ConversationTest, AnAccountSwitchDuringAFilePickDropsTheFile) {
  signIn("me");
  routeSync("c1");
  openScreen(direct());
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  file.write("hello");
  file.flush();
  auto dialogs = std::make_shared<ScriptedDialogs>();
  dialogs->hold = true;
  dialogs->open = platform::PickedFile{file.fileName(), "hello.txt", "text/plain"};
  useFileDialogs(dialogs);
  auto attaching = screen->attachFile();
  settle();
  ASSERT_NE(screen->transfer(), nullptr);
  EXPECT_TRUE(screen->uploading());
  ChatTransfer* transfer = screen->transfer();
  signIn("other");
  emit session->changed();
  EXPECT_TRUE(transfer->cancelled());
  dialogs->hold = false;
  await(attaching);
  settle();
  EXPECT_FALSE(screen->pendingFile().has_value());
  EXPECT_FALSE(screen->uploading());
  EXPECT_EQ(screen->transfer(), nullptr);
}

// Descriptors of this process open on `path`.
int openDescriptors(const QString& path) {
  const QByteArray wanted = QFile::encodeName(QFileInfo(path).canonicalFilePath());
  int open = 0;
  for (const QString& fd :
       QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    char target[4096];
    const QByteArray link = QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd);
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    if (length > 0 && QByteArray(target, int(length)) == wanted) ++open;
  }
  return open;
}

TEST_F(ConversationTest, AFilePickedAfterTheScreenClosedIsNotLeftOpen) {
  signIn("me");
  routeSync("c1");
  openScreen(direct());
  QTemporaryDir dir;
  QFile file(dir.filePath("hello.txt"));
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  file.write("hello");
  file.flush();
  ASSERT_EQ(openDescriptors(file.fileName()), 1);  // the test's own
  auto dialogs = std::make_shared<ScriptedDialogs>();
  dialogs->hold = true;
  dialogs->open = platform::PickedFile{file.fileName(), "hello.txt", "text/plain"};
  useFileDialogs(dialogs);
  auto attaching = screen->attachFile();
  settle();
  window.reset();
  screen = nullptr;
  dialogs->hold = false;
  await(attaching);
  settle();
  EXPECT_EQ(openDescriptors(file.fileName()), 1);
}

TEST_F(ConversationTest, FilesAndImagesWaitForEachOther) {
  signIn("me");
  routeSync("c1");
  openScreen(direct());
  // Pictures are refused with the picture pick's own words, before any upload: a picked file over
  // 5 MiB, an empty one, and bytes over the limit from any source.
  QTemporaryFile large, empty;
  ASSERT_TRUE(large.open() && empty.open());
  ASSERT_TRUE(large.resize(ChatScreen::kImageLimit + 1));
  struct Case {
    QString name;
    QString path;                     // a picked file, or
    std::optional<QByteArray> bytes;  // bytes from the photo source
    QString refusal;
  };
  const qsizetype requestsBefore = server.requests().size();
  const QList<Case> cases{
      {"file over 5 MiB", large.fileName(), std::nullopt, "请选择小于5MB的图片"},
      {"empty file", empty.fileName(), std::nullopt, "图片为空或超过5MB，请重新选择"},
      {"bytes over 5 MiB", {}, QByteArray(ChatScreen::kImageLimit + 1, 'x'), "图片为空或超过5MB，请重新选择"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    if (c.bytes) {
      const QByteArray bytes = *c.bytes;
      screen->setPhotoPicker([bytes](ImageSource) -> QCoro::Task<std::optional<QByteArray>> { co_return bytes; });
    } else {
      auto dialogs = std::make_shared<ScriptedDialogs>();
      dialogs->open = platform::PickedFile{c.path, "picture.png", "image/png"};
      screen->setPhotoPicker({});
      screen->setFileDialogs(dialogs);
    }
    auto attaching = screen->attach(ImageSource::gallery);
    await(attaching);
    settle();
    EXPECT_EQ(toastText(), c.refusal);
    EXPECT_FALSE(screen->pendingImageId().has_value());
    EXPECT_FALSE(screen->uploading());
    ui::SnackBarHost::of(window.get())->dismissCurrent();
  }
  for (qsizetype i = requestsBefore; i < server.requests().size(); ++i)
    EXPECT_EQ(server.requests().at(i).method, "GET") << "nothing is uploaded";
  screen->setFileDialogs(nullptr);

  // A file one byte over 1 GB (sparse, so nothing is written) is refused before any upload.
  QTemporaryFile big;
  ASSERT_TRUE(big.open());
  ASSERT_TRUE(big.resize(ChatScreen::kFileLimit + 1));
  auto dialogs = std::make_shared<ScriptedDialogs>();
  dialogs->open = platform::PickedFile{big.fileName(), "big.bin", {}};
  useFileDialogs(dialogs);
  auto picking = screen->attachFile();
  await(picking);
  settle();
  EXPECT_EQ(dialogs->asked, 1);
  // The file channel refuses it at the pick, before the screen sees a handle.
  EXPECT_EQ(toastText(), "文件最大 1GB");
  EXPECT_FALSE(screen->pendingFile().has_value());
  EXPECT_EQ(screen->transfer(), nullptr);
}

TEST_F(ConversationTest, ReferencesAreWrittenOnce250MsAfterTheLastChange) {
  signIn("me");
  routeSync("g1");
  openScreen(group());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  auto saved = [&] {
    auto reading = chatStore->snapshot(scope(), "composer-refs:g1");
    return await(reading);
  };
  screen->quote("m1");
  clock.advance(std::chrono::milliseconds(200));
  draft("g1").setPlainText("a burst of edits");
  clock.advance(std::chrono::milliseconds(249));
  settle();
  EXPECT_FALSE(saved().has_value());
  clock.advance(std::chrono::milliseconds(1));
  settle();
  ASSERT_TRUE(waitUntil([&] { return saved().has_value(); }));
  EXPECT_EQ(saved()->value("body").toString(), "a burst of edits");
  // Dropping the quote writes the empty snapshot.
  screen->findChild<QToolButton*>("chat-quote-cancel")->click();
  clock.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(waitUntil([&] { return saved() && saved()->isEmpty(); }));
}

}  // namespace
}  // namespace veko::test
