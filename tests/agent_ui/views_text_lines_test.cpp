// Cutting text to a number of wrapped lines, as the Agent tab's history titles and lists show it.
#include <gtest/gtest.h>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QTextDocument>

#include "app/ui/agent/agent_text_lines.h"
#include "app/ui/kit/plain_reading.h"
#include "tests/support/shown_text.h"

namespace veko {
namespace {

TEST(FirstLines, KeepsAtMostTheGivenLinesAndMarksTheCut) {
  QFont font;
  font.setPixelSize(14);
  const QFontMetrics metrics(font);
  const int width = 180;
  const QString shortTitle = QStringLiteral("整理文件");
  const QString twoLines = QStringLiteral("把这个目录里的报告按日期整理好再生成摘要");
  QString long_;
  for (int i = 0; i < 6; ++i) long_ += twoLines;

  EXPECT_EQ(firstLines(shortTitle, font, width, 2), shortTitle);
  // The cases need a title wider than one line and well within two.
  ASSERT_GT(metrics.horizontalAdvance(twoLines), width);
  ASSERT_LT(metrics.horizontalAdvance(twoLines), width * 7 / 4);

  const struct {
    QString text;
    int lines;
    int shownLines;
    bool cut;
  } cases[] = {
      {twoLines, 1, 1, true},   // one line only: the rest is elided
      {twoLines, 2, 2, false},  // fits in two lines: whole
      {long_, 2, 2, true},      // far too long: two lines, the second ends in an ellipsis
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.left(12).toStdString() + " / " + std::to_string(c.lines));
    const QString shown = firstLines(c.text, font, width, c.lines);
    const QStringList lines = shown.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.size(), c.shownLines);
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), width);
    EXPECT_EQ(shown.endsWith(QChar(0x2026)), c.cut);
    if (!c.cut) {
      EXPECT_EQ(QString(shown).remove(QLatin1Char('\n')), c.text);
    }
  }
}

// The tool names, paths and titles the agent views put in tool tips are shown as written: the kit reads
// every tool tip, and every label whose format nobody chose, as plain text.
TEST(PlainToolTip, ShowsEveryTextAsWrittenAndLeavesPlainOnesAlone) {
  ui::installPlainReading();
  const QString cases[] = {
      "make -j2",                            // plain
      "第一行\n第二行",                      // plain with a line break
      "<b>bold</b>",                         // markup shown as written
      "<img src=\"file:///etc/hosts\"> x",   // an image is never loaded
      "a < b && c > d\n<i>second</i> line",  // escapes and the line break survive
  };
  QWidget holder;
  holder.resize(200, 100);
  holder.show();
  for (const QString& text : cases) {
    SCOPED_TRACE(text.toStdString());
    holder.setToolTip(text);
    const QLabel* tip = test::shownToolTipLabel(&holder);
    ASSERT_NE(tip, nullptr);
    EXPECT_FALSE(test::readsMarkup(tip));
    EXPECT_EQ(test::shownToolTip(&holder), text);
    // A label left to guess reads plain once it is shown; one the program told to read markup still does.
    QLabel guessing(text, &holder);
    QLabel told(&holder);
    told.setTextFormat(Qt::RichText);
    told.setText(text);
    guessing.show();
    told.show();
    EXPECT_FALSE(test::readsMarkup(&guessing));
    EXPECT_EQ(guessing.text(), text);
    EXPECT_EQ(told.textFormat(), Qt::RichText);
  }
  QToolTip::hideText();
}

}  // namespace
}  // namespace veko
